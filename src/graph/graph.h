// Graph: the in-memory node table, edge array and adjacency of a Store.
//
// Nodes are addressed by NodeIndex, their slot in `nodes()`. A deletion is
// logical at once (the id stops resolving, the node's edges become tombstones)
// and physical later: `compact` drops removed slots and tombstones and
// renumbers the survivors, keeping their order. Every edit costs time in
// proportion to what it touches: edges are indexed by endpoint and by source
// file, and the per-node adjacency lists are appended to in edge-id order;
// the ids of tombstoned edges stay in them, skipped by reads, until compaction
// (so that reads only read, and may run on several threads at once).
//
// Nodes upserted with the deleted status stay readable until the next
// `drop_deleted_status` (which the Store runs wherever a reader needs a
// consistent graph), and are removed then exactly like a deleted node.
//
// Counts and lists by type cost what they return: every live node is listed
// under its type (in no order; readers sort), and live edges are counted by
// type.
//
// Invariants between operations (see check_invariants):
//  - `id_to_index_` maps every live id to its slot; that slot is not removed and
//    the record at it carries the id.
//  - every live node with a non-empty source_file is listed once in the entry of
//    `file_to_nodes_` for that file and nowhere else.
//  - `edge_index_` maps the key of every live edge to its position; live edges
//    join live nodes; tombstones have source == INVALID_NODE.
//  - `by_type_[t]` lists every live node of type t once, at the position
//    `type_position_` gives for it; `edges_by_type_[t]` counts the live edges
//    of type t.
//  - once built, `file_to_edges_` lists every live edge under its source file.
//    A load leaves it unbuilt: only a removal by file reads it, so it is made
//    there, the first time, and kept up to date from then on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "graph/edge_index.h"
#include "graph/file_lists.h"
#include "graph/id_index.h"
#include "graph/node_data.h"

namespace ostrel {

class Graph {
 public:
  // Every slot, in index order; a removed slot holds an empty record.
  const std::vector<NodeData>& nodes() const { return nodes_; }
  const NodeData& node(NodeIndex v) const { return nodes_[v]; }
  // Every edge, in edge-id order; tombstones have source == INVALID_NODE.
  const std::vector<Edge>& edges() const { return edges_; }
  // Number of live nodes and of live edges, in all and of one type.
  std::size_t live_nodes() const { return id_to_index_.size(); }
  std::size_t live_edges() const { return edge_index_.size(); }
  std::size_t live_nodes(std::uint8_t type) const { return by_type_[type].size(); }
  std::size_t live_edges(std::uint8_t type) const { return edges_by_type_[type]; }
  // The live nodes of one type, in no particular order.
  const std::vector<NodeIndex>& nodes_of_type(std::uint8_t type) const { return by_type_[type]; }
  // Live nodes recorded from `file`, in the order they were first upserted
  // there (nullptr when there are none).
  const std::vector<NodeIndex>* nodes_of_file(std::string_view file) const;
  // Edge id of the live edge with this key, or nullopt.
  std::optional<std::uint32_t> edge_id(const EdgeKey& key) const;
  // Set by every edit of nodes or edges; cleared by drop_deleted_status.
  bool dirty() const { return dirty_; }

  // Room for this many nodes and edges without rehashing (a load knows both).
  void reserve(std::size_t nodes, std::size_t edges);

  // Index of the live node with this id, or INVALID_NODE.
  NodeIndex index_of(std::string_view id) const;
  bool is_removed(NodeIndex v) const { return v < removed_.size() && removed_[v] != 0; }

  // Inserts a record under a new index, or overwrites the live node with the
  // same id in place. Returns the node's index.
  NodeIndex upsert_node(NodeData record);

  // upsert_node in two steps, for a caller with work of its own in between
  // that may fail (the Store's vector step). `stage_upsert` does all that may
  // fail, and on failure leaves the graph as it was; it may adjust the
  // record's shared strings, and a new node's record is moved in. Then
  // exactly one of `finish_upsert` or `cancel_upsert` follows, with the same
  // record, before any other edit; neither can fail, and cancelling leaves
  // the graph as before the stage.
  struct StagedUpsert {
    NodeIndex index = INVALID_NODE;
    bool appended = false;  // a new node, already in place
    bool joined = false;    // listed under the record's file, which is new to it
    bool retyped = false;   // the record changes the node's type
    bool marked = false;    // given the deleted-status mark by the stage
    bool was_dirty = false;
  };
  StagedUpsert stage_upsert(NodeData& record);
  void finish_upsert(const StagedUpsert& staged, NodeData&& record) noexcept;
  void cancel_upsert(const StagedUpsert& staged, const NodeData& record) noexcept;

  // Inserts an edge, or overwrites the provenance of the edge with the same
  // key. Both endpoints must be live nodes.
  void add_edge(Edge edge);
  // The same for every edge in order, into a graph that has no edge yet (a
  // load): the adjacency and the file lists are built once, at their sizes.
  void add_loaded_edges(std::vector<Edge> edges);

  // Removes node v (if live) and tombstones every edge touching it.
  void remove_node(NodeIndex v);
  // Removes every node of the file and every edge touching them or recorded
  // from the file. Returns the indices of the removed nodes.
  std::vector<NodeIndex> remove_nodes_for_file(std::string_view file);

  // Removes every live node whose status is deleted (with its edges) and clears
  // `dirty`. Returns the removed indices.
  std::vector<NodeIndex> drop_deleted_status();

  // Removed slots plus tombstoned edges since the last compaction.
  std::size_t garbage() const { return removed_count_ + tombstoned_edges_; }
  // True when garbage outweighs what is live, so that compacting now costs,
  // amortised, a constant per edit.
  bool compaction_due() const;

  // Drops removed slots and tombstones, renumbers the survivors in order and
  // rebuilds the edge maps and adjacency. Returns remap[old index] = new
  // index, INVALID_NODE for dropped slots. Does not touch `dirty`.
  std::vector<NodeIndex> compact();

  // The numbering compact() would give: remap[v] = the live slots before v
  // (INVALID_NODE for removed slots), without changing anything; empty when
  // there is no garbage of removed slots (every index is its own).
  std::vector<NodeIndex> dense_numbering() const;

  // drop_deleted_status followed by compact (when that leaves garbage): what
  // a snapshot write needs.
  // The remap covers the slots before the call.
  std::vector<NodeIndex> rebuild();

  // Neighbours of v in edge-id order (none when v >= nodes.size()).
  std::vector<NodeIndex> neighbor_indices(NodeIndex v, std::uint8_t direction,
                                          std::optional<std::uint8_t> edge_type) const;
  // The ids of the live edges that neighbor_indices follows, in the same order.
  std::vector<std::uint32_t> edge_ids(NodeIndex v, std::uint8_t direction,
                                      std::optional<std::uint8_t> edge_type) const;

  // Empty when the invariants above hold, else the first one found broken.
  std::string check_invariants() const;

 private:
  std::vector<NodeData> nodes_;
  std::vector<Edge> edges_;
  IdIndex id_to_index_;  // reads the ids from nodes_
  FileLists file_to_nodes_;
  EdgeIndex edge_index_;  // reads the keys from edges_
  bool dirty_ = false;

  void tombstone_edge(std::uint32_t id);
  void tombstone_edges_of(NodeIndex v);
  void forget_node(NodeIndex v);
  void build_edge_indexes();
  void build_adjacency();
  void build_edge_files();
  void share_strings(NodeData& record);
  // Gives node i the deleted-status mark; if that fails, first takes i back
  // out of the file list it was just added to (when `just_listed_in` names it).
  void mark_deleted(NodeIndex i, const SharedString* just_listed_in);
  // Lists node v under `type` (room made beforehand: never throws), or takes
  // it off its type's list.
  void list_type(NodeIndex v, std::uint8_t type) noexcept;
  void unlist_type(NodeIndex v, std::uint8_t type) noexcept;
  // Calls visit(id, edge) for each live edge of v in one direction, in
  // edge-id order, optionally of one type only.
  template <typename Visit>
  void for_each_edge(NodeIndex v, std::uint8_t direction, std::optional<std::uint8_t> edge_type,
                     Visit visit) const;

  // The values most recently stored in these fields: a value equal to one of
  // them is kept in its storage (a file's nodes and edges come in runs).
  SharedString recent_sha_;
  SharedString recent_model_;
  SharedString recent_model_version_;

  std::vector<std::uint8_t> removed_;                  // per slot
  std::vector<std::vector<std::uint32_t>> out_edges_;  // per slot, edge ids
  std::vector<std::vector<std::uint32_t>> in_edges_;
  FileLists file_to_edges_;
  bool edge_files_built_ = true;  // else file_to_edges_ is empty, made on first need
  std::unordered_set<NodeIndex> deleted_status_;     // live nodes whose status is deleted
  std::array<std::vector<NodeIndex>, 256> by_type_;  // live nodes by type
  std::vector<std::uint32_t> type_position_;         // per slot: its place in by_type_
  std::array<std::size_t, 256> edges_by_type_{};     // live edges by type
  std::size_t removed_count_ = 0;
  std::size_t tombstoned_edges_ = 0;
};

}  // namespace ostrel
