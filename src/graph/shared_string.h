// SharedString: an immutable string held once and shared by its copies.
//
// A node record has thirteen string fields, most of them short or empty, and
// the store hands out copies of records (get_node, neighbors) far more often
// than it changes them. A SharedString is one pointer: null when empty, else a
// reference-counted block holding the size and the bytes. Copying it shares
// the block, so a copied record costs no string copy, and equal values the
// graph sees again and again (a node's file, a commit's sha, the model's
// name) can be kept once for many records and edges. Giving a field another
// value means assigning a new SharedString, never writing into the shared
// block. Copies may be made and dropped on several threads at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace ostrel {

class SharedString {
  template <typename S>
  using OtherString = std::enable_if_t<std::is_convertible_v<const S&, std::string_view> &&
                                       !std::is_same_v<std::decay_t<S>, SharedString>>;

 public:
  SharedString() noexcept = default;
  // Copies the bytes (an empty value allocates nothing). Values of 4 GiB and
  // more raise a limit Error.
  SharedString(std::string_view value);  // NOLINT: a record field set from a string
  SharedString(const std::string& value) : SharedString(std::string_view(value)) {}  // NOLINT
  SharedString(const char* value) : SharedString(std::string_view(value)) {}         // NOLINT

  SharedString(const SharedString& other) noexcept : block_(other.block_) { retain(); }
  SharedString(SharedString&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  SharedString& operator=(const SharedString& other) noexcept;
  SharedString& operator=(SharedString&& other) noexcept;
  ~SharedString() { release(); }

  std::string_view view() const noexcept {
    return block_ == nullptr ? std::string_view() : std::string_view(block_->bytes(), block_->size);
  }
  operator std::string_view() const noexcept { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return block_ == nullptr ? 0 : block_->size; }
  bool empty() const noexcept { return block_ == nullptr; }
  // True when both share one block (or both are empty).
  bool shares(const SharedString& other) const noexcept { return block_ == other.block_; }
  // Heap bytes of the block (0 when empty), whoever else shares it.
  std::size_t storage_bytes() const noexcept;

  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend bool operator!=(const SharedString& a, const SharedString& b) noexcept {
    return !(a == b);
  }
  // Against any other string (std::string, string_view, a literal).
  template <typename S, typename = OtherString<S>>
  friend bool operator==(const SharedString& a, const S& b) noexcept {
    return a.view() == std::string_view(b);
  }
  template <typename S, typename = OtherString<S>>
  friend bool operator==(const S& a, const SharedString& b) noexcept {
    return b == a;
  }
  template <typename S, typename = OtherString<S>>
  friend bool operator!=(const SharedString& a, const S& b) noexcept {
    return !(a == b);
  }
  template <typename S, typename = OtherString<S>>
  friend bool operator!=(const S& a, const SharedString& b) noexcept {
    return !(b == a);
  }

 private:
  // One allocation: the reference count, the size, then the bytes.
  struct Block {
    std::atomic<std::uint32_t> refs{1};
    std::uint32_t size = 0;

    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  void retain() const noexcept {
    if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept {
    if (block_ != nullptr) drop();
  }
  // Gives up this reference to a block, freeing it with the last one.
  void drop() noexcept;

  Block* block_ = nullptr;
};

// Makes `value` share the block of `recent` when both hold the same bytes,
// else remembers `value` as the recent one: equal values that come in runs
// (the file and commit of a file's nodes and edges) are then kept once.
inline void share_if_equal(SharedString& value, SharedString& recent) {
  if (value.shares(recent)) return;
  if (value == recent) {
    value = recent;
  } else {
    recent = value;
  }
}

}  // namespace ostrel
