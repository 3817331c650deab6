/*
 * Allocates a block holding one reference, moves references between strings on assignment, and
 * frees the block in drop, which the inline release calls for non-null pointers.
 */
#include "graph/shared_string.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/error.h"

namespace ostrel {

static_assert(sizeof(SharedString) == sizeof(void*), "a SharedString is one pointer");

SharedString::SharedString(std::string_view value) {
  if (value.empty()) return;
  if (value.size() > std::numeric_limits<std::uint32_t>::max())
    fail(ErrorKind::limit, "string field too long: 4 GiB or more");
  void* memory = ::operator new(sizeof(Block) + value.size());
  block_ = new (memory) Block();
  block_->size = static_cast<std::uint32_t>(value.size());
  std::memcpy(block_->bytes(), value.data(), value.size());
}

SharedString& SharedString::operator=(const SharedString& other) noexcept {
  if (block_ != other.block_) {
    other.retain();
    release();
    block_ = other.block_;
  }
  return *this;
}

SharedString& SharedString::operator=(SharedString&& other) noexcept {
  // The test is on the object, not the block: two strings sharing a block go from two references
  // to one, while a self-move would release its own value.
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

std::size_t SharedString::storage_bytes() const noexcept {
  return block_ == nullptr ? 0 : sizeof(Block) + block_->size;
}

void SharedString::drop() noexcept {
  // fetch_sub returns the count before the decrement, so 1 means the last reference; acq_rel
  // orders other threads' earlier uses before the free.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

}  // namespace ostrel
