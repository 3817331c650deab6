// Edge, its key, and EdgeIndex: the graph's lookup from an edge's key
// (source, target, type) to its edge id, holding no copy of the keys.
//
// EdgeIndex is a HashSlots table of (32 hash bits, edge id) pairs; a lookup
// reads the keys it compares from the edge array it is given, so a live edge
// costs the table about 16 bytes and no allocation of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/hash_slots.h"
#include "graph/node_data.h"
#include "graph/shared_string.h"

namespace ostrel {

struct Edge {
  NodeIndex source = 0;  // INVALID_NODE marks a tombstone
  NodeIndex target = 0;
  std::uint8_t type = 0;
  SharedString source_file;
  SharedString git_sha;
  std::int64_t indexed_at = 0;
};

struct EdgeKey {
  NodeIndex source = 0;
  NodeIndex target = 0;
  std::uint8_t type = 0;

  bool operator==(const EdgeKey& other) const {
    return source == other.source && target == other.target && type == other.type;
  }
};

struct EdgeKeyHash {
  std::size_t operator()(const EdgeKey& key) const noexcept { return hash_value(key); }

  static std::uint64_t hash_value(const EdgeKey& key) noexcept {
    std::uint64_t h = key.source;
    h ^= std::uint64_t{key.target} + 0x9e3779b9u + (h << 6) + (h >> 2);
    h ^= std::uint64_t{key.type} + 0x9e3779b9u + (h << 6) + (h >> 2);
    return h;
  }
};

inline EdgeKey key_of(const Edge& edge) {
  return {edge.source, edge.target, edge.type};
}

class EdgeIndex {
 public:
  // Id of the edge with this key in `edges`, or HashSlots::kNone.
  std::uint32_t find(const EdgeKey& key, const std::vector<Edge>& edges) const {
    return slots_.find(hash_of(key), [&](std::uint32_t id) { return key_of(edges[id]) == key; });
  }
  // Adds edge `id` under `key`, which must not be present.
  // Makes room for one more key, so that the next `insert` cannot throw.
  void prepare_insert() { slots_.prepare_insert(); }
  void insert(const EdgeKey& key, std::uint32_t id) { slots_.insert(hash_of(key), id); }
  // Removes edge `id`, whose key is `key`.
  void erase(const EdgeKey& key, std::uint32_t id) { slots_.erase(hash_of(key), id); }
  void reserve(std::size_t count) { slots_.reserve(count); }
  void clear() { slots_.clear(); }
  std::size_t size() const { return slots_.size(); }

 private:
  // The key's hash, mixed (its low bits pick the first slot) and folded.
  static std::uint32_t hash_of(const EdgeKey& key) {
    std::uint64_t h = EdgeKeyHash::hash_value(key);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return HashSlots::fold(h);
  }

  HashSlots slots_;
};

}  // namespace ostrel
