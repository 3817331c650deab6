// VectorIndex: the HNSW index of node embeddings (cosine over 32-bit floats),
// keyed by NodeIndex, plus the NodeType of every indexed key for filtered search.
// It is built on USearch's public graph core (hnsw_graph.h) and owns what the
// graph does not hold: the slot of each key, the type of each key, and the
// vector of each slot. It keeps no copy of the vectors: each slot points into
// the storage of an Embedding (the node record's own) and keeps a reference
// to it for as long as the slot exists, hidden slots included. Its file,
// vectors.usearch, is a plain USearch 2.16.5 dense index keyed by node index
// (index_file_layout.h), which the library's own packages can load.
//
// Promises: every key that has a vector has a type; a key holds at most one
// vector; a full index grows its reservation instead of refusing an insertion;
// vectors of the wrong length are refused before anything changes. insert and
// remove either complete or throw (std::bad_alloc for memory) with the index
// as it was: whatever the graph may need is reserved before it is changed
// (graph_memory.h). A rebuild that finds no memory leaves the index as it was
// and is tried again later; it never makes the edit that started it fail.
//
// Memory stays in proportion to the live vectors however often they change. A
// key whose vector is replaced keeps its slot: the slot is re-linked in place
// for the new vector, and the links other slots hold to it still lead to the
// same node. A removed vector keeps its slot as a hidden routing node instead of
// handing it to an unrelated insertion (which would inherit links meant for
// another vector); the caller may hand that vacancy to the key that takes the
// removed node's place (a node deleted and upserted again), which then reuses
// the slot in place. When hidden slots outnumber live ones, the index is
// rebuilt from the live vectors, so the cost is amortised over the removals,
// and a rebuild reserves for the live vectors, never more than the index had.
// A search whose graph walk finds fewer hits than exist (an unreachable
// vector, or k near the index size) completes its answer by an exact scan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "graph/node_data.h"

namespace ostrel {

struct VectorHit {
  NodeIndex node = 0;
  float score = 0.0f;
};

class VectorIndex {
 public:
  // The most slots an index holds: a slot number is 32 bits in the graph and
  // in the vector file, and the highest one means "no slot".
  static constexpr std::size_t kMaxSlots = 0xFFFFFFFFu;

  // `capacity`: the slots the first insertion into the empty index reserves.
  // `max_slots` (at most kMaxSlots; smaller only in tests): an edit that needs
  // a slot beyond it is refused (a limit Error, naming the need) with the
  // index as it was.
  VectorIndex(std::uint64_t dims, std::uint64_t capacity, std::size_t max_slots = kMaxSlots);
  ~VectorIndex();
  VectorIndex(VectorIndex&&) noexcept;
  VectorIndex& operator=(VectorIndex&&) noexcept;
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  std::uint64_t dims() const { return dims_; }

  // The hidden slot a removal left behind, valid until the index is rebuilt or
  // replaced (a later generation) or the slot is taken over.
  struct Vacancy {
    std::uint64_t generation = 0;
    std::uint32_t slot = 0;
  };

  // Enters or replaces the vector of `key`: the embedding's floats, which must
  // be exactly dims(). The index shares the embedding's storage instead of
  // copying it. Re-entering the vector a key already holds only updates its
  // type (and the storage the slot shares); a different vector re-links the
  // key's slot in place. A key that has no vector takes over `vacancy` when it
  // is still valid, else a new slot; a vacated slot that holds exactly this
  // vector takes the key back with the links it has, the graph unchanged.
  void insert(NodeIndex key, const Embedding& vector, std::uint8_t type,
              std::optional<Vacancy> vacancy = std::nullopt);
  // Removes the vector of `key`, if any, and returns the slot it leaves.
  std::optional<Vacancy> remove(NodeIndex key);

  // Several vectors at once, each entered as insert() enters it (the same
  // vector only retyped; a replacement re-linking its slot or taking a new
  // one; a vacancy taken over, or given back its own vector), with the graph work of all of them
  // spread over threads() threads unless the batch is small against the graph (the graph holds 64
  // slots or more per entry): the links then depend on the order the threads take the entries in,
  // so the graph may differ from the one insert() would build one entry after another (the keys,
  // vectors and types do not). Threads leave a few entered vectors where no search reaches them
  // (far more than one entry after another would): each such one is re-linked before the call
  // returns. Entries name distinct keys, with vectors of exactly dims() components.
  struct Entry {
    NodeIndex key = 0;
    Embedding vector;
    std::uint8_t type = 0;
    std::optional<Vacancy> vacancy;
  };
  // Reserves everything insert_many(entries) needs: throws (std::bad_alloc;
  // a usage Error for a vector of the wrong length) with nothing observable changed. After it,
  // and before any other edit, insert_many of the same entries or of some of
  // them cannot fail.
  void reserve_many(const std::vector<Entry>& entries);
  // The same for any `entries` entries with keys up to `highest`, at most
  // `new_slots` of them in new slots (every entry, to be sure of it).
  void reserve_many(std::size_t entries, std::size_t new_slots, NodeIndex highest);
  // reserve_many, then the entries.
  void insert_many(const std::vector<Entry>& entries);
  // The threads insert_many, search_many's callers and a rebuild use: 0 (the
  // default) for chosen_threads() (cpu_count.h: the CPUs the process may use,
  // or fewer as the environment variable OSTREL_THREADS says). Never more run
  // than search_contexts(), one per CPU the process could use when the index
  // was made. A rebuild re-inserts the live vectors one after another as insert()
  // would, the same bits every time, unless it has more than one thread and
  // 8 192 live vectors or more: then the graph it builds depends on the
  // threads' timing (and what they left unreached is re-linked).
  void set_threads(std::size_t threads);
  std::size_t threads() const;
  // Changes whenever the slots are renumbered or replaced (rebuild, load).
  std::uint64_t generation() const { return generation_; }
  // True when the next insert or remove may rebuild the index from its live
  // vectors (work in proportion to the whole index, not to the change).
  bool next_change_may_rebuild() const;
  // Lets the library pick a free thread context for a search.
  static constexpr std::size_t kAnyContext = ~std::size_t{0};

  // Nearest keys to `query`, best first, optionally only keys of one type.
  // Searches may run concurrently (with no writer) when each passes its own
  // `context` below search_contexts(); kAnyContext is only for a lone search.
  std::vector<VectorHit> search(const std::vector<float>& query, std::uint64_t k,
                                std::optional<std::uint8_t> type_filter,
                                std::size_t context = kAnyContext) const;
  // Number of thread contexts the index keeps for searches (at least 1).
  std::size_t search_contexts() const;
  // Several queries, each answered as search() answers it, on one thread per
  // context given (each below search_contexts() and used by no other search
  // meanwhile). The queries are taken in the order of the part of the graph
  // their walks begin in, neighbouring ones on one thread: that changes the
  // time they take, not their answers.
  std::vector<std::vector<VectorHit>> search_many(const std::vector<std::vector<float>>& queries,
                                                  std::uint64_t k,
                                                  std::optional<std::uint8_t> type_filter,
                                                  const std::vector<std::size_t>& contexts) const;
  // The same, each answer handed to `answered(query, hits)` on the thread
  // that found it, as soon as it is found, so that the caller's own work on
  // an answer runs on those threads too. The first exception a thread meets
  // (its search's or `answered`'s) stops that thread and is rethrown once all
  // have stopped.
  using Answered = std::function<void(std::size_t query, std::vector<VectorHit>& hits)>;
  void search_each(const std::vector<std::vector<float>>& queries, std::uint64_t k,
                   std::optional<std::uint8_t> type_filter,
                   const std::vector<std::size_t>& contexts, const Answered& answered) const;

  // Writes the index file; keys are written as `renumber[key]` when
  // `renumber` is not empty (every key must map to a node index). Only reads
  // the index: searches may run beside it.
  void save(const std::string& path, const std::vector<NodeIndex>& renumber = {}) const;
  // The size of the file save() writes.
  std::size_t file_size() const;
  // Replaces the index by the file's. Loaded keys carry no type until
  // `adopt_types` gives them one.
  void load(const std::string& path);
  // As load, from the file's bytes (read or mapped; they need not outlive
  // the call). `vector_for(key, row)` gives the storage of the slot holding
  // `key` (as stored in the file; ~0 for a removed slot), whose stored
  // vector is at `row` (dims() floats, possibly unaligned); without it, every
  // row is copied. A refused file is a corruption Error, "VectorIndex::load
  // failed: " + the reason, and ": " + `file` when that names it.
  using VectorSource = std::function<Embedding(std::uint64_t key, const char* row)>;
  void load_bytes(std::string_view bytes, const VectorSource& vector_for = {},
                  const std::string& file = {});
  // The load failure for the vector file `file` that could not be opened:
  // `error` is the open's errno, 0 for a file that is missing (corruption:
  // the snapshot is incomplete); any other is an I/O Error.
  [[noreturn]] static void refuse_unopened(const std::string& file, int error);
  // After a load: keeps the vector of every key k with type_by_key[k] in
  // 0..255 (that value becomes its type) and drops every other vector.
  void adopt_types(const std::vector<std::int16_t>& type_by_key);

  // Moves every key to remap[key] in one pass; keys that map to INVALID_NODE
  // (or fall outside remap) lose their vector. Kept keys must stay distinct.
  void remap_keys(const std::vector<NodeIndex>& remap);

  std::size_t size() const;      // live vectors
  std::size_t capacity() const;  // reserved slots
  std::size_t hidden() const;    // removed slots kept for routing
  bool contains(NodeIndex key) const;
  std::optional<std::uint8_t> type_of(NodeIndex key) const;
  std::vector<NodeIndex> keys() const;
  // Copy of the stored vector of key (empty when the key has none).
  std::vector<float> vector_of(NodeIndex key) const;
  // The storage the key's vector lives in (empty when the key has none).
  Embedding storage_of(NodeIndex key) const;

  // Empty when keys, types and counts agree, else the first disagreement.
  std::string check_invariants() const;

 private:
  // The graph of the current generation, its slots and their vectors.
  struct Impl;

  void prepare_type(NodeIndex key);
  void set_type(NodeIndex key, std::optional<std::uint8_t> type) noexcept;
  // Grows the capacity, when needed, for one slot more.
  void grow_for_one_more();
  // Re-links `slot` (hidden, or the key's own) for `key`'s new vector.
  void relink(std::uint32_t slot, NodeIndex key, const Embedding& vector);
  void rebuild_if_worn();
  // A graph of the live vectors alone, in the order of their slots, on one
  // thread (the same bits every time) or several.
  std::unique_ptr<Impl> rebuilt() const;
  std::unique_ptr<Impl> rebuilt_together(std::size_t threads) const;
  std::size_t worker_count(std::size_t work) const;
  // Plans insert_many(entries) into the index's own lists; returns the new
  // slots it needs.
  std::size_t plan_many(const std::vector<Entry>& entries);
  [[noreturn]] static void refuse_load(ErrorKind kind, const std::string& reason,
                                       const std::string& file);
  std::vector<VectorHit> exact_search(const float* query, std::size_t wanted,
                                      std::optional<std::uint8_t> type_filter) const;
  // search(), its walk beginning at `start` (the query's own, as the walk
  // would find it) when given.
  struct WalkStart;
  std::vector<VectorHit> search_from(const std::vector<float>& query, std::uint64_t k,
                                     std::optional<std::uint8_t> type_filter, std::size_t context,
                                     const WalkStart* start) const;
  void check_query(const std::vector<float>& query) const;

  std::uint64_t dims_ = 0;
  std::size_t first_capacity_ = 0;  // reserved by the first insertion into an empty index
  std::size_t max_slots_ = kMaxSlots;
  // Throws a limit Error unless `new_slots` more slots fit.
  void check_room_for(std::size_t new_slots) const;
  std::unique_ptr<Impl> impl_;
  // type_by_key_[k] is 0 when k has no vector, else its type + 1.
  std::vector<std::uint16_t> type_by_key_;
  std::array<std::size_t, 256> typed_count_{};  // live vectors per type
  std::size_t relinked_ = 0;                    // slots re-linked in place since the last rebuild
  // A rebuild that found no memory is tried again once this many slots wore.
  std::size_t rebuild_retry_at_ = 0;
  std::uint64_t generation_ = 0;
  std::size_t threads_ = 0;  // see set_threads
};

}  // namespace ostrel
