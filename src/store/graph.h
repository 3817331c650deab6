// Graph: the in-memory node table, edge array and compressed adjacency of a
// Store.
//
// Nodes are addressed by NodeIndex (their position in `nodes`). Deletions leave
// tombstones that are dropped, and the survivors renumbered, by `rebuild`. Edits
// only set `dirty`; readers call Store::rebuild_if_dirty first, which runs the
// full rebuild when something must be dropped and otherwise only marks the
// adjacency stale, so that a long run of edge upserts costs linear time.
//
// Invariants between operations:
//  - `id_to_index` maps every live id to its index; that index is not in
//    `removed_nodes` and the record at it carries the id.
//  - every live node with a non-empty source_file is listed once in the entry of
//    `file_to_nodes` for that file and nowhere else.
//  - `edge_index` maps the key of every non-tombstone edge to its position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/node_data.h"

namespace ostrel {

struct Edge {
  NodeIndex source = 0;  // INVALID_NODE marks a tombstone
  NodeIndex target = 0;
  std::uint8_t type = 0;
  std::string source_file;
  std::string git_sha;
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

class Graph {
 public:
  std::vector<NodeData> nodes;
  std::vector<Edge> edges;
  std::vector<std::uint32_t> out_offsets;
  std::vector<std::uint32_t> out_edge_ids;
  std::vector<std::uint32_t> in_offsets;
  std::vector<std::uint32_t> in_edge_ids;
  std::unordered_map<std::string, NodeIndex> id_to_index;
  std::unordered_map<std::string, std::vector<NodeIndex>> file_to_nodes;
  std::unordered_map<EdgeKey, std::uint32_t, EdgeKeyHash> edge_index;
  std::unordered_set<NodeIndex> removed_nodes;
  bool dirty = false;

  // Index of the live node with this id, or INVALID_NODE.
  NodeIndex index_of(const std::string& id) const;

  // Inserts a record under a new index, or overwrites the live node with the
  // same id in place. Returns the node's index.
  NodeIndex upsert_node(NodeData record);

  // Inserts an edge, or overwrites the provenance of the edge with the same key.
  void add_edge(Edge edge);

  // Compacts nodes and edges (dropping removed nodes, nodes whose status is
  // deleted, tombstones and edges with an endpoint out of range), renumbers the
  // survivors, rebuilds every map and the adjacency, and clears `dirty`.
  // Returns remap[old index] = new index (INVALID_NODE for dropped nodes).
  std::vector<NodeIndex> rebuild();

  // True when a rebuild would drop or renumber something.
  bool needs_compaction() const;

  // Clears `dirty` without compaction; valid only when !needs_compaction().
  // The adjacency is recomputed on the next read.
  void settle();

  // Neighbours of v in edge-id order. Requires a clean graph and v < nodes.size().
  std::vector<NodeIndex> neighbor_indices(NodeIndex v, std::uint8_t direction,
                                          std::optional<std::uint8_t> edge_type);

  void remove_node(NodeIndex v);
  // Removes every node of the file and every edge touching them or recorded
  // from the file. Returns the indices of the removed nodes.
  void remove_nodes_for_file(const std::string& file);

 private:
  void build_adjacency();
  void tombstone_edge(Edge& edge);
  void count_status(const NodeData& node, int sign);

  bool adjacency_stale_ = false;
  std::size_t deleted_status_nodes_ = 0;  // live nodes whose status is deleted
  std::size_t tombstoned_edges_ = 0;
};

}  // namespace ostrel
