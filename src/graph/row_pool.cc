#include "graph/row_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstdint>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_ROW_POOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_ROW_POOL_ASAN 1
#endif
#endif
#ifdef OSTREL_ROW_POOL_ASAN
#include <sanitizer/asan_interface.h>
#define OSTREL_POISON(at, bytes) ASAN_POISON_MEMORY_REGION(at, bytes)
#define OSTREL_UNPOISON(at, bytes) ASAN_UNPOISON_MEMORY_REGION(at, bytes)
#else
#define OSTREL_POISON(at, bytes) ((void)(at), (void)(bytes))
#define OSTREL_UNPOISON(at, bytes) ((void)(at), (void)(bytes))
#endif

namespace ostrel::row_pool {

namespace {

constexpr std::uintptr_t kSlabBytes = std::uintptr_t{2} << 20;
constexpr std::size_t kSlabHead = 64;  // the Slab record; the headers follow
constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kPage = 4096;
constexpr std::size_t kRowAlignment = 64;
constexpr std::size_t kMaxRowBytes = kSlabBytes / 16;  // wider rows are not pooled
constexpr std::size_t kMaxWidths = 16;                 // nor rows of further widths

std::size_t round_up(std::size_t value, std::size_t to) {
  return (value + to - 1) / to * to;
}

struct Width;

// The first 64 bytes of a slab. Only `width`, `capacity`, `rows_offset` and
// `row_bytes` are read without the lock: they never change.
struct Slab {
  Width* width;
  Slab* prev;  // in the width's list of slabs with a free row
  Slab* next;
  void* free_headers;  // given back, each holding the next one's address
  std::uint32_t capacity;
  std::uint32_t bumped;  // headers handed out from the slab's start so far
  std::uint32_t live;
  std::uint32_t rows_offset;
  std::uint32_t row_bytes;
  bool listed;
};
static_assert(sizeof(Slab) <= kSlabHead, "the slab record fits before the headers");

struct Width {
  std::size_t count = 0;
  std::size_t row_bytes = 0;
  Slab* with_room = nullptr;  // head of the list
  std::size_t listed = 0;
};

struct Pool {
  std::mutex mutex;
  Width widths[kMaxWidths];
  std::size_t width_count = 0;
  std::size_t rows_in_use = 0;
};

// Initialised before any code runs (its constructor is constexpr) and with
// nothing to do at exit, so that no first use races another thread or a fork,
// and embeddings may still be given back while the process exits.
Pool the_pool;

// A fork waits for the pool's lock, so that the child never inherits it held.
void lock_for_fork() {
  the_pool.mutex.lock();
}
void unlock_after_fork() {
  the_pool.mutex.unlock();
}
[[maybe_unused]] const int fork_handlers =
    pthread_atfork(lock_for_fork, unlock_after_fork, unlock_after_fork);

Slab* slab_of(const void* header) {
  return reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(header) & ~(kSlabBytes - 1));
}

unsigned char* headers_of(Slab* slab) {
  return reinterpret_cast<unsigned char*>(slab) + kSlabHead;
}

std::size_t index_of(const Slab* slab, const void* header) {
  return (reinterpret_cast<std::uintptr_t>(header) - reinterpret_cast<std::uintptr_t>(slab) -
          kSlabHead) /
         kHeaderBytes;
}

unsigned char* row_at(Slab* slab, std::size_t index) {
  return reinterpret_cast<unsigned char*>(slab) + slab->rows_offset + index * slab->row_bytes;
}

void link(Width& width, Slab* slab) {
  slab->prev = nullptr;
  slab->next = width.with_room;
  if (width.with_room != nullptr) width.with_room->prev = slab;
  width.with_room = slab;
  slab->listed = true;
  ++width.listed;
}

void unlink(Width& width, Slab* slab) {
  if (slab->prev != nullptr) slab->prev->next = slab->next;
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  if (width.with_room == slab) width.with_room = slab->next;
  slab->prev = slab->next = nullptr;
  slab->listed = false;
  --width.listed;
}

// The most headers and rows that fit: the rows start on the first page
// boundary after the headers.
std::uint32_t capacity_for(std::size_t row_bytes) {
  std::size_t count = (kSlabBytes - kSlabHead) / (row_bytes + kHeaderBytes);
  while (count > 0 &&
         round_up(kSlabHead + count * kHeaderBytes, kPage) + count * row_bytes > kSlabBytes)
    --count;
  return static_cast<std::uint32_t>(count);
}

// A new slab for rows of `width`, mapped on a boundary of its size; nullptr
// when the system gives no memory.
Slab* new_slab(Width& width) {
  void* mapped = ::mmap(nullptr, 2 * kSlabBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t start = (begin + kSlabBytes - 1) & ~(kSlabBytes - 1);
  if (start != begin) ::munmap(mapped, start - begin);
  if (start + kSlabBytes != begin + 2 * kSlabBytes)
    ::munmap(reinterpret_cast<void*>(start + kSlabBytes),
             begin + 2 * kSlabBytes - start - kSlabBytes);
  auto* slab = new (reinterpret_cast<void*>(start)) Slab();
  slab->width = &width;
  slab->capacity = capacity_for(width.row_bytes);
  slab->rows_offset =
      static_cast<std::uint32_t>(round_up(kSlabHead + slab->capacity * kHeaderBytes, kPage));
  slab->row_bytes = static_cast<std::uint32_t>(width.row_bytes);
  OSTREL_POISON(row_at(slab, 0), std::size_t{slab->capacity} * slab->row_bytes);
  return slab;
}

void drop_slab(Slab* slab) {
  OSTREL_UNPOISON(slab, kSlabBytes);
  ::munmap(slab, kSlabBytes);
}

Width* width_for(Pool& p, std::size_t count) {
  for (std::size_t i = 0; i < p.width_count; ++i)
    if (p.widths[i].count == count) return &p.widths[i];
  if (p.width_count == kMaxWidths) return nullptr;
  Width& made = p.widths[p.width_count++];
  made.count = count;
  made.row_bytes = row_bytes_for(count);
  return &made;
}

}  // namespace

std::size_t row_bytes_for(std::size_t count) noexcept {
  return round_up(count * sizeof(float), kRowAlignment);
}

void* take(std::size_t count) noexcept {
  if (count == 0 || count > kMaxRowBytes / sizeof(float)) return nullptr;
  Pool& p = the_pool;
  std::lock_guard<std::mutex> lock(p.mutex);
  Width* width = width_for(p, count);
  if (width == nullptr) return nullptr;
  if (width->with_room == nullptr) {
    Slab* slab = new_slab(*width);
    if (slab == nullptr) return nullptr;
    link(*width, slab);
  }
  Slab* slab = width->with_room;
  void* header;
  if (slab->free_headers != nullptr) {
    header = slab->free_headers;
    slab->free_headers = *static_cast<void**>(header);
  } else {
    header = headers_of(slab) + std::size_t{slab->bumped++} * kHeaderBytes;
  }
  ++slab->live;
  ++p.rows_in_use;
  if (slab->free_headers == nullptr && slab->bumped == slab->capacity) unlink(*width, slab);
  OSTREL_UNPOISON(row_at(slab, index_of(slab, header)), slab->row_bytes);
  return header;
}

float* row_of(const void* header) noexcept {
  Slab* slab = slab_of(header);
  return reinterpret_cast<float*>(row_at(slab, index_of(slab, header)));
}

void give_back(void* header) noexcept {
  Pool& p = the_pool;
  std::lock_guard<std::mutex> lock(p.mutex);
  Slab* slab = slab_of(header);
  Width& width = *slab->width;
  OSTREL_POISON(row_at(slab, index_of(slab, header)), slab->row_bytes);
  *static_cast<void**>(header) = slab->free_headers;
  slab->free_headers = header;
  --slab->live;
  --p.rows_in_use;
  if (!slab->listed) link(width, slab);
  if (slab->live != 0) return;
  if (width.listed > 1) {
    unlink(width, slab);
    drop_slab(slab);
  } else {
    // The one slab kept for this width starts over from its first row, so
    // that rows taken one after another lie in order again.
    slab->free_headers = nullptr;
    slab->bumped = 0;
  }
}

std::size_t rows_in_use() noexcept {
  Pool& p = the_pool;
  std::lock_guard<std::mutex> lock(p.mutex);
  return p.rows_in_use;
}

}  // namespace ostrel::row_pool
