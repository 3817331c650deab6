// IdIndex: the graph's lookup from node id to node index, holding no copy of
// the ids.
//
// A HashSlots table of (32 bits of the id's hash, node index) pairs; a lookup
// reads the ids it compares from the node table it is given. Next to a map
// keyed by copies of the ids this saves about 120 bytes a node, and the
// allocation of two of them.
//
// The table never reads a record except to compare ids in `find`: entries are
// added with their id at hand and removed by index, so the records may be
// moved or rewritten (with the same id) at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "graph/hash_slots.h"
#include "graph/node_data.h"

namespace ostrel {

class IdIndex {
 public:
  // Index of the entry with this id (nodes[i].id == id), or INVALID_NODE.
  NodeIndex find(std::string_view id, const std::vector<NodeData>& nodes) const {
    return slots_.find(HashSlots::hash_of(id), [&](std::uint32_t v) { return nodes[v].id == id; });
  }
  // Makes room for one more entry, so that the next `insert` cannot throw.
  void prepare_insert() { slots_.prepare_insert(); }
  // Adds node v under `id`, which must not be present.
  void insert(std::string_view id, NodeIndex v) { slots_.insert(HashSlots::hash_of(id), v); }
  // Removes the entry of node v, whose id is `id`.
  void erase(std::string_view id, NodeIndex v) { slots_.erase(HashSlots::hash_of(id), v); }
  // Moves every entry from node i to remap[i] (no entry may map to INVALID_NODE).
  void renumber(const std::vector<NodeIndex>& remap) { slots_.renumber(remap); }
  // Room for `count` entries without growing.
  void reserve(std::size_t count) { slots_.reserve(count); }
  std::size_t size() const { return slots_.size(); }

  // Calls visit(node) for every entry.
  template <typename Visit>
  void for_each(Visit visit) const {
    slots_.for_each(visit);
  }

 private:
  static_assert(INVALID_NODE == HashSlots::kNone, "a node index is a slot's entry");

  HashSlots slots_;
};

}  // namespace ostrel
