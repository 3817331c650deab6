// VectorIndex: the HNSW index of node embeddings (cosine over 32-bit floats),
// keyed by NodeIndex, plus the NodeType of every indexed key for filtered search.
// The index holds no copy of the vectors: each slot points into the storage of
// an Embedding (the node record's own) and keeps a reference to it for as long
// as the slot exists, hidden slots included.
//
// Promises: every key that has a vector has a type; a key holds at most one
// vector; a full index grows its reservation instead of refusing an insertion;
// vectors of the wrong length are refused before anything changes.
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

#include "graph/node_data.h"

namespace ostrel {

struct VectorHit {
  NodeIndex node = 0;
  float score = 0.0f;
};

class VectorIndex {
 public:
  // `capacity`: the slots the first insertion into the empty index reserves.
  VectorIndex(std::uint64_t dims, std::uint64_t capacity);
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
  // is still valid, else a new slot.
  void insert(NodeIndex key, const Embedding& vector, std::uint8_t type,
              std::optional<Vacancy> vacancy = std::nullopt);
  // Removes the vector of `key`, if any, and returns the slot it leaves.
  std::optional<Vacancy> remove(NodeIndex key);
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

  // Writes the index file; keys are written as `renumber[key]` when
  // `renumber` is not empty (every key must map to a node index).
  void save(const std::string& path, const std::vector<NodeIndex>& renumber = {}) const;
  // The size of the file save() writes.
  std::size_t file_size() const;
  // Replaces the index by the file's. Loaded keys carry no type until
  // `adopt_types` gives them one, and are not replaced by insert before.
  void load(const std::string& path);
  // As load, from the file's bytes (read or mapped; they need not outlive
  // the call). `vector_for(key, row)` gives the storage of the slot holding
  // `key` (as stored in the file; ~0 for a removed slot), whose stored
  // vector is at `row` (dims() floats, possibly unaligned); without it, every
  // row is copied.
  using VectorSource = std::function<Embedding(std::uint64_t key, const char* row)>;
  void load_bytes(std::string_view bytes, const VectorSource& vector_for = {});
  // After a load: keeps the vector of every key k with type_by_key[k] in
  // 0..255 (that value becomes its type) and drops every other vector.
  void adopt_types(const std::vector<std::int16_t>& type_by_key);

  // Moves every key to remap[key] in one pass; keys that map to INVALID_NODE
  // (or fall outside remap) lose their vector. Kept keys must stay distinct.
  void remap_keys(const std::vector<NodeIndex>& remap);

  std::size_t size() const;                       // live vectors
  std::size_t capacity() const;                   // reserved slots
  std::size_t hidden() const { return hidden_; }  // removed slots kept for routing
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
  struct Impl;
  void set_type(NodeIndex key, std::optional<std::uint8_t> type);
  void rebuild_if_mostly_hidden() noexcept;
  // Builds the index again from the live vectors alone; on failure the index
  // is as it was.
  void rebuild();
  std::vector<VectorHit> exact_search(const float* query, std::size_t wanted,
                                      std::optional<std::uint8_t> type_filter) const;

  void add_slot(NodeIndex key, const Embedding& vector);
  // Makes room in the per-key tables for `key`, so that filling them later
  // cannot fail.
  void room_for_key(NodeIndex key);
  // Gives a slot that hide() left hidden back to its key.
  void unhide(std::uint32_t slot, NodeIndex key, std::uint8_t type);
  // Removes key's vector, keeping its slot hidden; returns the slot or kNoSlot.
  std::uint32_t hide(NodeIndex key);
  // Re-links `slot`, which holds no key, for `key`'s vector.
  void relink_slot(std::uint32_t slot, NodeIndex key, const Embedding& vector);

  std::uint64_t dims_ = 0;
  std::size_t first_capacity_ = 0;  // reserved by the first insertion into an empty index
  std::unique_ptr<Impl> impl_;
  // slot_by_key_[k] is the index slot holding k's vector, kNoSlot if none.
  static constexpr std::uint32_t kNoSlot = ~std::uint32_t{0};
  std::vector<std::uint32_t> slot_by_key_;
  // type_by_key_[k] is 0 when k has no vector, else its type + 1.
  std::vector<std::uint16_t> type_by_key_;
  std::array<std::size_t, 256> typed_count_{};  // live vectors per type
  std::size_t hidden_ = 0;
  std::size_t relinked_ = 0;          // slots re-linked in place since the last rebuild
  std::size_t retry_rebuild_at_ = 0;  // after a rebuild failed: the wear to wait for
  std::uint64_t generation_ = 0;
};

}  // namespace ostrel
