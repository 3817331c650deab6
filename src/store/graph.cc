/*
 * Edits patch the id, file and edge maps at once, but a removal leaves its slot in the node or
 * edge array, so positions held in the maps stay valid. The dirty flag then stands until rebuild
 * closes the gaps and renumbers, or settle accepts the arrays as they are. Adjacency is derived
 * from the edge array by a counting sort, either at the end of rebuild or on the first neighbour
 * query after it was marked stale. Indices held by a caller must be translated through the table
 * rebuild returns.
 */
#include "store/graph.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace ostrel {

namespace {

void erase_from_file_entry(std::unordered_map<std::string, std::vector<NodeIndex>>& file_to_nodes,
                           const std::string& file, NodeIndex v) {
  if (file.empty()) return;
  auto it = file_to_nodes.find(file);
  if (it == file_to_nodes.end()) return;
  auto& list = it->second;
  list.erase(std::remove(list.begin(), list.end(), v), list.end());
  // An emptied list is dropped with its key, so a file without nodes has no entry.
  if (list.empty()) file_to_nodes.erase(it);
}

}  // namespace

NodeIndex Graph::index_of(const std::string& id) const {
  auto it = id_to_index.find(id);
  return it == id_to_index.end() ? INVALID_NODE : it->second;
}

void Graph::count_status(const NodeData& node, int sign) {
  // The counter is unsigned: adding -1 wraps around and so subtracts one, which holds as long as
  // each decrement matches an earlier increment.
  if (node.status == kStatusDeleted) deleted_status_nodes_ += sign;
}

NodeIndex Graph::upsert_node(NodeData record) {
  auto found = id_to_index.find(record.id);
  if (found != id_to_index.end()) {
    const NodeIndex i = found->second;
    NodeData& stored = nodes[i];
    // The file lists change only when the file does; pushing unconditionally would list the node
    // twice.
    if (stored.source_file != record.source_file) {
      erase_from_file_entry(file_to_nodes, stored.source_file, i);
      if (!record.source_file.empty()) file_to_nodes[record.source_file].push_back(i);
    }
    // The old status must be counted out before the move overwrites it.
    count_status(stored, -1);
    stored = std::move(record);
    count_status(stored, +1);
    dirty = true;
    return i;
  }
  // NodeIndex is 32-bit and its all-ones value means "no node".
  if (nodes.size() >= INVALID_NODE) throw std::length_error("upsert_node: node table is full");
  const auto i = static_cast<NodeIndex>(nodes.size());
  // The maps copy the id and file name here, before the record is moved from below.
  id_to_index.emplace(record.id, i);
  if (!record.source_file.empty()) file_to_nodes[record.source_file].push_back(i);
  count_status(record, +1);
  nodes.push_back(std::move(record));
  dirty = true;
  return i;
}

void Graph::add_edge(Edge edge) {
  const EdgeKey key = key_of(edge);
  auto found = edge_index.find(key);
  if (found != edge_index.end()) {
    // The key and position are unchanged, so edge_index needs no update.
    edges[found->second] = std::move(edge);
  } else {
    if (edges.size() >= 0xFFFFFFFFu) throw std::length_error("upsert_edge: edge table is full");
    edge_index.emplace(key, static_cast<std::uint32_t>(edges.size()));
    edges.push_back(std::move(edge));
  }
  adjacency_stale_ = true;
  dirty = true;
}

bool Graph::needs_compaction() const {
  return !removed_nodes.empty() || deleted_status_nodes_ > 0 || tombstoned_edges_ > 0;
}

void Graph::settle() {
  // Inserting a node does not mark the adjacency stale, so its offsets may still cover fewer nodes
  // than the table holds.
  adjacency_stale_ = true;
  dirty = false;
}

std::vector<NodeIndex> Graph::rebuild() {
  const std::size_t n0 = nodes.size();
  // With nothing to drop, compaction is the identity and the maps, kept exact
  // by every edit, already hold what a rebuild would recompute: only the
  // adjacency is rebuilt.
  const bool edges_in_range = std::all_of(
      edges.begin(), edges.end(), [n0](const Edge& e) { return e.source < n0 && e.target < n0; });
  // The range test is separate because needs_compaction does not count edges whose endpoints were
  // never inserted.
  if (!needs_compaction() && edges_in_range) {
    std::vector<NodeIndex> identity(n0);
    for (std::size_t j = 0; j < n0; ++j) identity[j] = static_cast<NodeIndex>(j);
    build_adjacency();
    dirty = false;
    return identity;
  }
  // Survivors keep their order. With four nodes and node 1 removed, remap becomes {0,
  // INVALID_NODE, 1, 2}, and an edge 3 to 2 becomes 2 to 1.
  std::vector<NodeIndex> remap(n0, INVALID_NODE);
  std::vector<NodeData> kept;
  kept.reserve(n0);
  for (std::size_t j = 0; j < n0; ++j) {
    if (removed_nodes.count(static_cast<NodeIndex>(j)) != 0) continue;
    if (nodes[j].status == kStatusDeleted) continue;
    remap[j] = static_cast<NodeIndex>(kept.size());
    kept.push_back(std::move(nodes[j]));
  }
  nodes = std::move(kept);
  removed_nodes.clear();

  std::vector<Edge> kept_edges;
  kept_edges.reserve(edges.size());
  for (Edge& e : edges) {
    // Endpoints are still old indices, so they are checked against the old count before they index
    // remap.
    if (e.source == INVALID_NODE || e.source >= n0 || e.target >= n0) continue;
    if (remap[e.source] == INVALID_NODE || remap[e.target] == INVALID_NODE) continue;
    e.source = remap[e.source];
    e.target = remap[e.target];
    kept_edges.push_back(std::move(e));
  }
  edges = std::move(kept_edges);

  id_to_index.clear();
  file_to_nodes.clear();
  edge_index.clear();
  for (std::size_t k = 0; k < nodes.size(); ++k) {
    const auto idx = static_cast<NodeIndex>(k);
    id_to_index.emplace(nodes[k].id, idx);
    if (!nodes[k].source_file.empty()) file_to_nodes[nodes[k].source_file].push_back(idx);
  }
  for (std::size_t i = 0; i < edges.size(); ++i)
    edge_index.emplace(key_of(edges[i]), static_cast<std::uint32_t>(i));

  deleted_status_nodes_ = 0;
  tombstoned_edges_ = 0;
  build_adjacency();
  dirty = false;
  return remap;
}

void Graph::build_adjacency() {
  const std::size_t n = nodes.size();
  // Counts go one slot late, so the running sum turns them into start positions. For three nodes
  // and edge sources 2, 0, 2, the counts {0, 1, 0, 2} sum to {0, 1, 1, 3} and ids becomes {1, 0,
  // 2}: node 2 owns positions 1 and 2, edges 0 and 2. Every endpoint must be below n, so
  // tombstones have to be gone first.
  auto group = [&](std::vector<std::uint32_t>& offsets, std::vector<std::uint32_t>& ids,
                   NodeIndex Edge::*end) {
    offsets.assign(n + 1, 0);
    for (const Edge& e : edges) ++offsets[e.*end + 1];
    for (std::size_t k = 1; k <= n; ++k) offsets[k] += offsets[k - 1];
    ids.resize(edges.size());
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < edges.size(); ++i)
      ids[cursor[edges[i].*end]++] = static_cast<std::uint32_t>(i);
  };
  group(out_offsets, out_edge_ids, &Edge::source);
  group(in_offsets, in_edge_ids, &Edge::target);
  adjacency_stale_ = false;
}

std::vector<NodeIndex> Graph::neighbor_indices(NodeIndex v, std::uint8_t direction,
                                               std::optional<std::uint8_t> edge_type) {
  if (adjacency_stale_) build_adjacency();
  const bool outgoing = direction == 0;
  const auto& offsets = outgoing ? out_offsets : in_offsets;
  const auto& ids = outgoing ? out_edge_ids : in_edge_ids;
  std::vector<NodeIndex> result;
  // A node added since the last build has no range yet and yields an empty result.
  if (v + std::size_t{1} >= offsets.size()) return result;
  result.reserve(offsets[v + 1] - offsets[v]);
  for (std::uint32_t p = offsets[v]; p < offsets[v + 1]; ++p) {
    const Edge& e = edges[ids[p]];
    if (edge_type && e.type != *edge_type) continue;
    // A neighbour reached by edges of several types appears once per edge when no type is given.
    result.push_back(outgoing ? e.target : e.source);
  }
  return result;
}

void Graph::tombstone_edge(Edge& edge) {
  // The key is built from the source, so it must be erased before the source is overwritten.
  edge_index.erase(key_of(edge));
  edge.source = INVALID_NODE;
  ++tombstoned_edges_;
}

void Graph::remove_node(NodeIndex v) {
  if (v >= nodes.size() || removed_nodes.count(v) != 0) return;
  const NodeData& node = nodes[v];
  id_to_index.erase(node.id);
  erase_from_file_entry(file_to_nodes, node.source_file, v);
  removed_nodes.insert(v);
  // The counter covers live nodes; the entry in removed_nodes already forces compaction.
  count_status(node, -1);
  for (Edge& e : edges) {
    if (e.source == INVALID_NODE) continue;
    if (e.source == v || e.target == v) tombstone_edge(e);
  }
  dirty = true;
}

void Graph::remove_nodes_for_file(const std::string& file) {
  std::unordered_set<NodeIndex> removed;
  auto entry = file_to_nodes.find(file);
  if (entry != file_to_nodes.end()) {
    // The indices are copied out because the entry holding them is erased next; the set also makes
    // the endpoint tests below cheap, so one pass over the edges serves the whole file.
    removed.insert(entry->second.begin(), entry->second.end());
    file_to_nodes.erase(entry);
  }
  for (NodeIndex v : removed) {
    id_to_index.erase(nodes[v].id);
    removed_nodes.insert(v);
    count_status(nodes[v], -1);
  }
  bool edge_removed = false;
  for (Edge& e : edges) {
    if (e.source == INVALID_NODE) continue;
    // An edge recorded from this file goes even when both its endpoints belong to other files and
    // stay.
    if (e.source_file == file || removed.count(e.source) != 0 || removed.count(e.target) != 0) {
      tombstone_edge(e);
      edge_removed = true;
    }
  }
  if (!removed.empty() || edge_removed) dirty = true;
}

}  // namespace ostrel
