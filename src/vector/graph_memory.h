// The memory of the HNSW graph: the two allocators USearch's `index_gt` is
// instantiated with (hnsw_graph.h), and the reserve that keeps an edit of the
// graph from ever seeing a failed allocation.
//
// USearch 2.16.5 does not survive a failed allocation in the middle of an
// edit: `index_gt::add` ignores the out-of-memory result of its walk and then
// reads the first element of an empty candidate list, and `update` returns
// half-way with some levels re-linked. So an edit starts only when it can
// finish:
//  - Nodes come from a NodeTape, a bump arena of mapped chunks. Before an edit
//    the caller makes room for the largest node the edit may add
//    (NodeTape::make_room), so that the edit's own node needs no new chunk.
//  - The working buffers of a walk (the visited set, the candidate heap) grow
//    on demand through LibraryAllocator. When the system refuses such an
//    allocation inside an edit, it is served from the Reserve the edit runs
//    with (see Scope): address space mapped beforehand, large enough for the
//    buffers of a walk over the whole graph, and untouched (so not resident)
//    until used. The edit then completes; the owner replaces a spent reserve
//    before its next edit, and refuses that edit, before it changes anything,
//    when it cannot.
//  - A search runs with no reserve: a refused allocation is recorded in its
//    Scope, and the caller reports it instead of returning what the library
//    found without the memory it asked for.
//
// The read past `top()`: USearch 2.16.5 reads the element before its
// candidate buffer when a filtered search has found no candidate yet
// (search_to_find_in_base_ sets its radius from `top.top()` of an empty
// buffer; the value is never used while the buffer is not full). Every block
// LibraryAllocator hands out is therefore preceded by 64 bytes that belong to
// the same allocation and are initialised, so that read stays inside memory
// of ours.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace ostrel::graph_memory {

// Address space set aside for the working buffers of one edit.
class Reserve {
 public:
  // Maps `bytes` (rounded up to whole pages); null when the system refuses.
  static Reserve* make(std::size_t bytes) noexcept;
  // The owner is done with it: it is unmapped once the blocks it served are
  // given back (at once when it served none).
  void retire() noexcept;

  // A block of `bytes` aligned to 64, or null when the rest is too small.
  void* take(std::size_t bytes) noexcept;
  // One block taken from it was freed.
  void give_back() noexcept;

  std::size_t size() const noexcept { return size_; }
  bool spent() const noexcept { return used_ != 0; }

 private:
  Reserve() = default;
  void unmap() noexcept;

  std::size_t size_ = 0;                    // mapped bytes, this header included
  std::size_t used_ = 0;                    // bytes taken after the header
  std::atomic<std::size_t> references_{1};  // the owner's and one a block
  std::atomic<bool> retired_{false};
};

// The reserve large enough for the buffers that an edit of a graph of
// `slots` slots, at most `connectivity_base` neighbours a node, may grow.
std::size_t reserve_bytes_for(std::size_t slots, std::size_t connectivity_base) noexcept;

// Marks the calling thread as inside one call into the library for its
// lifetime: allocations refused by the system are recorded here, and served
// from `reserve` when there is one. Scopes do not nest.
class Scope {
 public:
  explicit Scope(Reserve* reserve) noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  // The system refused an allocation (the reserve may have served it).
  bool refused() const noexcept { return refused_; }
  // An allocation failed: the library saw a null pointer.
  bool failed() const noexcept { return failed_; }
  // Records, in the calling thread's scope if any, an allocation that failed.
  static void note_failure() noexcept;

 private:
  friend void* allocate_bytes(std::size_t bytes) noexcept;
  Reserve* reserve_;
  Scope* outer_;
  bool refused_ = false;
  bool failed_ = false;
};

// The block functions behind LibraryAllocator: 64-byte aligned, preceded by
// 64 initialised bytes of the same allocation.
void* allocate_bytes(std::size_t bytes) noexcept;
void free_bytes(void* block) noexcept;

// The allocator of the graph's tables and per-thread buffers (`index_gt`'s
// dynamic allocator, rebound by the library to every element type it needs).
template <typename T>
class LibraryAllocator {
 public:
  using value_type = T;
  using size_type = std::size_t;
  using pointer = T*;
  using const_pointer = const T*;
  template <typename U>
  struct rebind {
    using other = LibraryAllocator<U>;
  };

  LibraryAllocator() noexcept = default;
  template <typename U>
  LibraryAllocator(const LibraryAllocator<U>&) noexcept {}  // NOLINT: stateless rebinding

  T* allocate(std::size_t count) const noexcept {
    if (count > static_cast<std::size_t>(-1) / 2 / sizeof(T)) return nullptr;
    return static_cast<T*>(allocate_bytes(count * sizeof(T)));
  }
  void deallocate(T* block, std::size_t) const noexcept { free_bytes(block); }

  friend bool operator==(const LibraryAllocator&, const LibraryAllocator&) noexcept { return true; }
  friend bool operator!=(const LibraryAllocator&, const LibraryAllocator&) noexcept {
    return false;
  }
};

// The nodes of the graph (`index_gt`'s tape allocator): blocks of 64-byte
// multiples bumped out of mapped chunks, each chunk twice the size of the one
// before (as the library's own memory_mapping_allocator_gt), given back all
// at once. Single blocks are never freed.
class NodeTape {
 public:
  using value_type = char;
  using size_type = std::size_t;
  using pointer = char*;
  using const_pointer = const char*;

  NodeTape() noexcept = default;
  NodeTape(NodeTape&& other) noexcept;
  NodeTape& operator=(NodeTape&& other) noexcept;
  // The library copies allocators only when it copies or forks an index,
  // which this layer never does: a copy starts empty.
  NodeTape(const NodeTape&) noexcept {}
  NodeTape& operator=(const NodeTape& other) noexcept;
  ~NodeTape() { reset(); }

  // Null when a chunk is needed and the system refuses it.
  char* allocate(std::size_t bytes) noexcept;
  // Nodes are not freed one by one; (nullptr, 0) gives back everything (the
  // library's `clear` of an index whose tape can reset).
  void deallocate(char* block, std::size_t bytes) noexcept;
  void reset() noexcept;

  // Makes sure blocks totalling `bytes` (each rounded up to 64) can be
  // allocated without mapping another chunk; false when the chunk they need
  // cannot be mapped. Const, as the graph hands out its tape: what the tape
  // holds does not change, only the room ahead of it.
  bool make_room(std::size_t bytes) const noexcept;
  // Bytes of the chunks mapped.
  std::size_t mapped() const noexcept;

 private:
  bool map_chunk(std::size_t at_least) const noexcept;

  mutable std::mutex mutex_;
  mutable char* chunk_ = nullptr;  // the newest chunk; each starts with the one before
  mutable std::size_t chunk_size_ = 0;
  mutable std::size_t used_ = 0;  // bytes of the newest chunk handed out (or its header)
};

}  // namespace ostrel::graph_memory
