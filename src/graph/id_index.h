// IdIndex: the graph's lookup from node id to node index, holding no copy of
// the ids.
//
// An open-addressing table of (32 bits of the id's hash, node index) pairs,
// eight bytes a slot, probed linearly; a lookup compares ids only where the
// hash bits agree, reading the id from the node table it is given. Next to a
// map keyed by copies of the ids (a node, the copy and a bucket each) this
// saves about 120 bytes a node, and the allocation of two of them.
//
// The table never reads a record except to compare ids in `find`: entries are
// added with their id at hand and removed by index, so the records may be
// moved or rewritten (with the same id) at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/node_data.h"

namespace ostrel {

class IdIndex {
 public:
  // Index of the entry with this id (nodes[i].id == id), or INVALID_NODE.
  NodeIndex find(std::string_view id, const std::vector<NodeData>& nodes) const;
  // Makes room for one more entry, so that the next `insert` cannot throw.
  void prepare_insert();
  // Adds node v under `id`, which must not be present.
  void insert(std::string_view id, NodeIndex v);
  // Removes the entry of node v, whose id is `id`.
  void erase(std::string_view id, NodeIndex v);
  // Moves every entry from node i to remap[i] (no entry may map to INVALID_NODE).
  void renumber(const std::vector<NodeIndex>& remap);
  // Room for `count` entries without growing.
  void reserve(std::size_t count);
  std::size_t size() const { return size_; }

  // Calls visit(node) for every entry.
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const Slot& slot : slots_)
      if (slot.node != INVALID_NODE) visit(slot.node);
  }

 private:
  // A slot without a node is empty (hash 0) or a tombstone (hash 1), which
  // lookups probe past.
  struct Slot {
    std::uint32_t hash = 0;
    NodeIndex node = INVALID_NODE;
  };
  static constexpr std::uint32_t kTombstone = 1;

  static std::uint32_t hash_of(std::string_view id);
  void rehash(std::size_t capacity);

  std::vector<Slot> slots_;  // a power of two in size, or empty
  std::size_t size_ = 0;
  std::size_t tombstones_ = 0;
};

}  // namespace ostrel
