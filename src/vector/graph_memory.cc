#include "vector/graph_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace ostrel::graph_memory {

namespace {

constexpr std::size_t kAlign = 64;
// The bytes before every block of LibraryAllocator: the reserve that served
// it (null for the system's), then zeros up to the block.
constexpr std::size_t kLead = 64;
// The first chunk of a NodeTape, as the library's own tape allocator maps.
constexpr std::size_t kFirstChunk = std::size_t{8} << 20;

constexpr std::size_t round_up(std::size_t n, std::size_t to) {
  return (n + to - 1) / to * to;
}

std::size_t page_size() noexcept {
  static const std::size_t size = [] {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

void* map_anonymous(std::size_t bytes, bool reserve_swap) noexcept {
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (reserve_swap ? 0 : MAP_NORESERVE);
  void* mapped = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
}

thread_local Scope* current_scope = nullptr;

}  // namespace

void Scope::note_failure() noexcept {
  if (Scope* scope = current_scope) {
    scope->refused_ = true;
    scope->failed_ = true;
  }
}

// ---- Reserve

Reserve* Reserve::make(std::size_t bytes) noexcept {
  const std::size_t size = round_up(round_up(sizeof(Reserve), kAlign) + bytes, page_size());
  void* mapped = map_anonymous(size, false);
  if (mapped == nullptr) return nullptr;
  Reserve* reserve = new (mapped) Reserve();
  reserve->size_ = size;
  return reserve;
}

void* Reserve::take(std::size_t bytes) noexcept {
  const std::size_t start = round_up(sizeof(Reserve), kAlign) + used_;
  const std::size_t length = round_up(bytes, kAlign);
  if (length > size_ || start > size_ - length) return nullptr;
  used_ += length;
  references_.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<char*>(this) + start;
}

// The owner holds one reference until it retires the reserve, each block taken
// holds one until it is freed; the mapping goes with the last.
void Reserve::retire() noexcept {
  if (!retired_.exchange(true)) give_back();
}

void Reserve::give_back() noexcept {
  if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) unmap();
}

void Reserve::unmap() noexcept {
  const std::size_t size = size_;
  this->~Reserve();
  ::munmap(this, size);
}

std::size_t reserve_bytes_for(std::size_t slots, std::size_t connectivity_base) noexcept {
  // The visited set of a walk grows to ceil2(5/3 of the slots it may hold:
  // every slot and one node's neighbours), the candidate heap to at most four
  // times the slots (it doubles), and each growth leaves the last buffer
  // behind: less than 27 + 64 bytes a slot for a walk over every slot, plus
  // the lead of each block and the small buffers reserved before the walk.
  const std::size_t counted = slots + connectivity_base + 2;
  if (counted > static_cast<std::size_t>(-1) / 128) return static_cast<std::size_t>(-1);
  return 96 * counted + (std::size_t{64} << 10);
}

// ---- Scope

Scope::Scope(Reserve* reserve) noexcept : reserve_(reserve), outer_(current_scope) {
  current_scope = this;
}

Scope::~Scope() {
  current_scope = outer_;
}

// ---- LibraryAllocator's blocks

void* allocate_bytes(std::size_t bytes) noexcept {
  if (bytes > static_cast<std::size_t>(-1) - kLead - kAlign) return nullptr;
  const std::size_t total = kLead + round_up(bytes, kAlign);
  Reserve* owner = nullptr;
  void* base = std::aligned_alloc(kAlign, total);
  if (base == nullptr) {
    Scope* scope = current_scope;
    if (scope == nullptr) return nullptr;
    scope->refused_ = true;
    if (scope->reserve_ != nullptr) base = scope->reserve_->take(total);
    if (base == nullptr) {
      scope->failed_ = true;
      return nullptr;
    }
    owner = scope->reserve_;
  }
  std::memset(base, 0, kLead);
  std::memcpy(base, &owner, sizeof owner);
  return static_cast<char*>(base) + kLead;
}

void free_bytes(void* block) noexcept {
  if (block == nullptr) return;
  char* base = static_cast<char*>(block) - kLead;
  Reserve* owner = nullptr;
  std::memcpy(&owner, base, sizeof owner);
  if (owner != nullptr)
    owner->give_back();
  else
    std::free(base);
}

// ---- NodeTape

NodeTape::NodeTape(NodeTape&& other) noexcept
    : chunk_(std::exchange(other.chunk_, nullptr)),
      chunk_size_(std::exchange(other.chunk_size_, 0)),
      used_(std::exchange(other.used_, 0)) {}

NodeTape& NodeTape::operator=(NodeTape&& other) noexcept {
  if (this != &other) {
    std::swap(chunk_, other.chunk_);
    std::swap(chunk_size_, other.chunk_size_);
    std::swap(used_, other.used_);
  }
  return *this;
}

NodeTape& NodeTape::operator=(const NodeTape& other) noexcept {
  if (this != &other) reset();
  return *this;
}

namespace {

struct ChunkHead {
  char* previous;
  std::size_t size;
};
static_assert(sizeof(ChunkHead) <= kAlign, "a chunk's head fits its first 64 bytes");

}  // namespace

bool NodeTape::map_chunk(std::size_t at_least) const noexcept {
  std::size_t size = chunk_size_ == 0 ? kFirstChunk : chunk_size_ * 2;
  while (size < at_least + kAlign) {
    if (size > static_cast<std::size_t>(-1) / 2) return false;
    size *= 2;
  }
  void* mapped = map_anonymous(size, true);
  if (mapped == nullptr) return false;
  const ChunkHead head{chunk_, size};
  std::memcpy(mapped, &head, sizeof head);
  chunk_ = static_cast<char*>(mapped);
  chunk_size_ = size;
  used_ = kAlign;
  return true;
}

char* NodeTape::allocate(std::size_t bytes) noexcept {
  const std::size_t length = round_up(bytes, kAlign);
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunk_ == nullptr || length > chunk_size_ - used_) {
    if (!map_chunk(length)) {
      Scope::note_failure();
      return nullptr;
    }
  }
  char* block = chunk_ + used_;
  used_ += length;
  return block;
}

void NodeTape::deallocate(char* block, std::size_t bytes) noexcept {
  if (block == nullptr && bytes == 0) reset();
}

bool NodeTape::make_room(std::size_t bytes) const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  if (chunk_ != nullptr && bytes <= chunk_size_ - used_) return true;
  return map_chunk(bytes);
}

void NodeTape::reset() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  char* chunk = chunk_;
  while (chunk != nullptr) {
    ChunkHead head;
    std::memcpy(&head, chunk, sizeof head);
    ::munmap(chunk, head.size);
    chunk = head.previous;
  }
  chunk_ = nullptr;
  chunk_size_ = 0;
  used_ = 0;
}

std::size_t NodeTape::mapped() const noexcept {
  std::size_t total = 0;
  for (const char* chunk = chunk_; chunk != nullptr;) {
    ChunkHead head;
    std::memcpy(&head, chunk, sizeof head);
    total += head.size;
    chunk = head.previous;
  }
  return total;
}

}  // namespace ostrel::graph_memory
