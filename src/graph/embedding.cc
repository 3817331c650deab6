/*
 * Keeps an embedding behind a single pointer to a reference-counted block, with a null pointer for
 * the empty one. Construction gets a block from allocate, fills it, and only then lets it be
 * shared; from there on it is only read. The shape word in the header records the size and the
 * layout, and the accessors use it to find the floats and any doubles. Copies add a reference, and
 * the last release returns the memory by the route it came from, the row pool or operator delete.
 */
#include "graph/embedding.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "base/error.h"
#include "graph/row_pool.h"

namespace ostrel {

// An exact embedding takes its header and its row of floats from the row
// pool, whose rows lie back to back as the library lays out its own vectors
// (see row_pool.h). Otherwise (doubles kept, or rows too wide for the pool)
// it is one allocation: this header, the floats, then (when not exact) the
// doubles at the next 8-byte boundary. The floats start on a 64-byte boundary
// there too, so that a 384-component vector is 24 cache lines and not 25; the
// header fills the last 8 bytes of the line before, the 56 before it unused.
struct Embedding::Block {
  // In `shape`, beside the size.
  static constexpr std::uint32_t kInexact = 0x80000000u;
  static constexpr std::uint32_t kPooled = 0x40000000u;

  // Starts at 1 for the Embedding that receives the new block, so a constructor must not call
  // retain as well.
  std::atomic<std::uint32_t> refs{1};
  std::uint32_t shape = 0;

  std::size_t size() const { return shape & ~(kInexact | kPooled); }
  bool exact() const { return (shape & kInexact) == 0; }
  bool pooled() const { return (shape & kPooled) != 0; }
};

namespace {

constexpr std::size_t kHeader = 8;
constexpr std::align_val_t kAlignment{64};
constexpr std::size_t kLead = 64 - kHeader;  // unused bytes before the header
// The 30 bits left below the two flags in shape. A larger count would set a flag bit and be read
// back as another size and layout.
constexpr std::size_t kMaxSize = 0x3FFFFFFFu;

// Rounds the floats up to a multiple of 8 bytes. Three floats take 12 bytes, rounded to 16, so the
// doubles start at 8 + 16 = 24, after 4 bytes of padding.
std::size_t doubles_offset(std::size_t count) {
  return kHeader + (count * sizeof(float) + 7) / 8 * 8;
}

// Counted from the header, without the lead. For three components: 8 + 12 = 20 bytes when exact,
// 24 + 24 = 48 with doubles.
std::size_t bytes_for(std::size_t count, bool exact) {
  return exact ? kHeader + count * sizeof(float) : doubles_offset(count) + count * sizeof(double);
}

}  // namespace

static_assert(sizeof(Embedding) == sizeof(void*), "an Embedding is one pointer");

Embedding::Block* Embedding::allocate(std::size_t count, bool exact) {
  static_assert(sizeof(Block) == kHeader, "the header is 8 bytes");
  if (count > kMaxSize) fail(ErrorKind::limit, "embedding: too many components");
  if (exact) {
    // A null result means the pool gave no row for this width, and the block then gets its own
    // allocation below.
    if (void* header = row_pool::take(count)) {
      Block* block = new (header) Block();
      block->shape = static_cast<std::uint32_t>(count) | Block::kPooled;
      return block;
    }
  }
  auto* memory =
      static_cast<unsigned char*>(::operator new(kLead + bytes_for(count, exact), kAlignment));
  // The memory is 64-byte aligned, so the header lands at offset 56 and the floats at 64.
  Block* block = new (memory + kLead) Block();
  block->shape = static_cast<std::uint32_t>(count) | (exact ? 0 : Block::kInexact);
  return block;
}

float* Embedding::floats_of(Block* block) noexcept {
  if (block->pooled()) return row_pool::row_of(block);
  return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(block) + kHeader);
}

// Valid only for a block that is not exact; any other has no doubles behind its floats.
double* Embedding::doubles_of(Block* block) noexcept {
  return reinterpret_cast<double*>(reinterpret_cast<unsigned char*>(block) +
                                   doubles_offset(block->size()));
}

Embedding::Embedding(const double* values, std::size_t count)
    : Embedding(build(count, [values](std::size_t i) { return values[i]; })) {}

Embedding::Embedding(const std::vector<double>& values) : Embedding(values.data(), values.size()) {}

Embedding::Embedding(std::initializer_list<double> values)
    : Embedding(values.begin(), values.size()) {}

Embedding::Embedding(const std::vector<float>& values)
    : Embedding(from_floats(values.data(), values.size())) {}

Embedding Embedding::from_floats(const void* values, std::size_t count) {
  Embedding made;
  if (count == 0) return made;
  made.block_ = allocate(count, true);
  // memcpy, because the source may be unaligned.
  std::memcpy(floats_of(made.block_), values, count * sizeof(float));
  return made;
}

void Embedding::retain() const noexcept {
  // Relaxed order is enough: the caller already holds a reference, so the count cannot reach zero
  // meanwhile.
  if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
}

void Embedding::release() noexcept {
  Block* block = std::exchange(block_, nullptr);
  // Acquire-release order makes every other thread's use of the block happen before the last owner
  // frees it.
  if (block == nullptr || block->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Read before the destructor ends the header's lifetime.
  const bool pooled = block->pooled();
  block->~Block();
  if (pooled)
    row_pool::give_back(block);
  else
    ::operator delete(reinterpret_cast<unsigned char*>(block) - kLead, kAlignment);
}

Embedding& Embedding::operator=(const Embedding& other) noexcept {
  // Covers self-assignment and two handles on one block, where the count would end up unchanged
  // anyway.
  if (block_ == other.block_) return *this;
  other.retain();
  release();
  block_ = other.block_;
  return *this;
}

Embedding& Embedding::operator=(Embedding&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

std::size_t Embedding::size() const noexcept {
  return block_ == nullptr ? 0 : block_->size();
}

bool Embedding::exact() const noexcept {
  return block_ == nullptr || block_->exact();
}

const float* Embedding::floats() const noexcept {
  return block_ == nullptr ? nullptr : floats_of(block_);
}

double Embedding::operator[](std::size_t i) const noexcept {
  // Neither i nor emptiness is checked: the embedding must have a block and i must be below
  // size().
  return block_->exact() ? static_cast<double>(floats_of(block_)[i]) : doubles_of(block_)[i];
}

void Embedding::copy_doubles(double* out) const noexcept {
  if (block_ == nullptr) return;
  const std::size_t n = block_->size();
  if (block_->exact()) {
    const float* floats = floats_of(block_);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<double>(floats[i]);
  } else {
    std::memcpy(out, doubles_of(block_), n * sizeof(double));
  }
}

std::vector<double> Embedding::doubles() const {
  std::vector<double> out(size());
  copy_doubles(out.data());
  return out;
}

std::size_t Embedding::storage_bytes() const noexcept {
  if (block_ == nullptr) return 0;
  // A pooled embedding is charged its header and its row, with no lead.
  if (block_->pooled()) return kHeader + row_pool::row_bytes_for(block_->size());
  return kLead + bytes_for(block_->size(), block_->exact());
}

bool operator==(const Embedding& a, const Embedding& b) noexcept {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  if (a.exact() && b.exact()) {
    const float* x = a.floats();
    const float* y = b.floats();
    for (std::size_t i = 0; i < n; ++i)
      if (!(x[i] == y[i])) return false;
    return true;
  }
  for (std::size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

}  // namespace ostrel
