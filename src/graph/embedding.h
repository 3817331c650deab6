// Embedding: the embedding of a node record, held once and shared.
//
// Models produce 32-bit floats, so an embedding is nearly always a list of
// doubles that are each exactly a 32-bit float. Such an embedding is kept as
// 32-bit floats only, the form the vector index searches, and its doubles are
// rebuilt from them exactly (bit for bit) when read. An embedding with any
// component that a 32-bit float cannot hold exactly keeps its doubles as well,
// beside the floats rounded to nearest, which are what the index gets.
//
// The storage is immutable and reference-counted: copying an Embedding shares
// it (a record handed out by the store, the vector index's slot), and giving a
// record another embedding means assigning a new Embedding, never writing into
// the shared one. Copies may be made and dropped on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

namespace ostrel {

class Embedding {
 public:
  Embedding() noexcept = default;
  // From doubles; empty values give an empty embedding.
  Embedding(const std::vector<double>& values);  // NOLINT: a record field set from a list
  Embedding(std::initializer_list<double> values);
  Embedding(const std::vector<float>& values);  // NOLINT: exact, as from_floats
  Embedding(const double* values, std::size_t count);
  // From `count` 32-bit floats in native byte order at `values`, aligned or
  // not (every such embedding is exact).
  static Embedding from_floats(const void* values, std::size_t count);
  // From `count` doubles that `get(i)` returns (e.g. unaligned stored
  // bytes); `get` only reads, and may be asked for a component twice.
  template <typename Get>
  static Embedding build(std::size_t count, Get get);

  Embedding(const Embedding& other) noexcept : block_(other.block_) { retain(); }
  Embedding(Embedding&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  Embedding& operator=(const Embedding& other) noexcept;
  Embedding& operator=(Embedding&& other) noexcept;
  ~Embedding() { release(); }

  std::size_t size() const noexcept;
  bool empty() const noexcept { return block_ == nullptr; }
  // Component i as the double it was given as.
  double operator[](std::size_t i) const noexcept;
  std::vector<double> doubles() const;
  // Writes the size() doubles to `out`.
  void copy_doubles(double* out) const noexcept;
  // The components as 32-bit floats (rounded to nearest where not exact);
  // null when empty.
  const float* floats() const noexcept;
  // True when the floats hold every component exactly, so no doubles are kept.
  bool exact() const noexcept;
  // True when both share one storage (or both are empty).
  bool shares(const Embedding& other) const noexcept { return block_ == other.block_; }
  // Heap bytes of the storage (0 when empty), whoever else shares it.
  std::size_t storage_bytes() const noexcept;

  // Component-wise ==, as for std::vector<double>.
  friend bool operator==(const Embedding& a, const Embedding& b) noexcept;
  friend bool operator!=(const Embedding& a, const Embedding& b) noexcept { return !(a == b); }

 private:
  struct Block;
  static Block* allocate(std::size_t count, bool exact);
  // Bit for bit, so that -0.0, NaN payloads and every other value come back
  // exactly as given.
  static bool exact_float(double value) noexcept {
    const double back = static_cast<double>(narrow(value));
    return std::memcmp(&back, &value, sizeof value) == 0;
  }
  static float narrow(double value) noexcept { return static_cast<float>(value); }
  static std::uint64_t bits_of(double value) noexcept {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
  }
  static float* floats_of(Block* block) noexcept;
  static double* doubles_of(Block* block) noexcept;
  void retain() const noexcept;
  void release() noexcept;

  Block* block_ = nullptr;
};

template <typename Get>
Embedding Embedding::build(std::size_t count, Get get) {
  Embedding made;
  if (count == 0) return made;
  // One pass while every component is an exact float (the usual case); the
  // first that is not moves what was read into storage that keeps doubles.
  made.block_ = allocate(count, true);
  float* floats = floats_of(made.block_);
  std::size_t i = 0;
  // A run of components at a time, with no branch inside, so that the
  // compiler narrows, widens back and compares them in vector registers; the
  // run holding the first inexact component is done again one by one.
  constexpr std::size_t kRun = 8;
  for (; i + kRun <= count; i += kRun) {
    double values[kRun];
    for (std::size_t k = 0; k < kRun; ++k) values[k] = get(i + k);
    std::uint64_t differ = 0;
    for (std::size_t k = 0; k < kRun; ++k) {
      floats[i + k] = narrow(values[k]);
      differ |= bits_of(static_cast<double>(floats[i + k])) ^ bits_of(values[k]);
    }
    if (differ != 0) break;
  }
  for (; i < count; ++i) {
    const double value = get(i);
    floats[i] = narrow(value);
    if (!exact_float(value)) break;
  }
  if (i == count) return made;
  Embedding kept;
  kept.block_ = allocate(count, false);
  float* kept_floats = floats_of(kept.block_);
  double* doubles = doubles_of(kept.block_);
  for (std::size_t j = 0; j < i; ++j) {
    kept_floats[j] = floats[j];
    doubles[j] = static_cast<double>(floats[j]);  // exact, so bit for bit the value read
  }
  for (; i < count; ++i) {
    doubles[i] = get(i);
    kept_floats[i] = narrow(doubles[i]);
  }
  return kept;
}

}  // namespace ostrel
