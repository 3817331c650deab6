/*
 * Keeps a node table, an edge array and the indexes over them (by id, type, file, key and
 * endpoint) in step with one another. Inserts first do the steps that may fail to allocate, then
 * the ones that cannot; a node upsert is split at that point into a stage and a finish or cancel.
 * Removals leave emptied slots and tombstoned edges behind, counted as garbage, so indices and
 * edge ids hold until compact renumbers them and returns the remap. The adjacency is built in bulk
 * after a load or a compaction, when the edge array has no tombstones.
 */
#include "graph/graph.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "base/error.h"

namespace ostrel {

namespace {

// Swapping with an empty temporary gives the memory back; clear() would keep the capacity for as
// long as the removed slot exists.
template <typename T>
void release(std::vector<T>& v) {
  std::vector<T>().swap(v);
}

// Grows `v` (by doubling) when it is full, so that the next push_back
// cannot throw.
template <typename T>
void room_for_one_more(std::vector<T>& v) {
  // Capacity 0 becomes 1 and 8 becomes 16. Reserving just one more than the size could reallocate
  // on each insert and make a long run of them quadratic.
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(1, 2 * v.capacity()));
}

}  // namespace

const std::vector<NodeIndex>* Graph::nodes_of_file(std::string_view file) const {
  return file_to_nodes_.find(file);
}

std::optional<std::uint32_t> Graph::edge_id(const EdgeKey& key) const {
  const std::uint32_t id = edge_index_.find(key, edges_);
  if (id == HashSlots::kNone) return std::nullopt;
  return id;
}

void Graph::reserve(std::size_t nodes, std::size_t edges) {
  nodes_.reserve(nodes);
  removed_.reserve(nodes);
  type_position_.reserve(nodes);
  out_edges_.reserve(nodes);
  in_edges_.reserve(nodes);
  id_to_index_.reserve(nodes);
  edges_.reserve(edges);
  edge_index_.reserve(edges);
}

NodeIndex Graph::index_of(std::string_view id) const {
  return id_to_index_.find(id, nodes_);
}

// Replaces strings equal to the last ones seen by the shared copy, so a run of records with the
// same values holds them once. The text of the record does not change.
void Graph::share_strings(NodeData& record) {
  share_if_equal(record.git_sha, recent_sha_);
  share_if_equal(record.embedding_model, recent_model_);
  share_if_equal(record.embedding_model_version, recent_model_version_);
}

// The stage and the finish follow each other directly here, so no cancel is needed: a stage that
// throws has already undone its own work.
NodeIndex Graph::upsert_node(NodeData record) {
  const StagedUpsert staged = stage_upsert(record);
  finish_upsert(staged, std::move(record));
  return staged.index;
}

Graph::StagedUpsert Graph::stage_upsert(NodeData& record) {
  share_strings(record);
  // Each step that may fail to allocate comes before the ones that cannot,
  // and is undone if a later one fails: a failed stage leaves the graph as
  // it was.
  StagedUpsert staged;
  // Remembered before anything changes, because cancel_upsert must restore the flag and not just
  // clear it: earlier edits may have set it.
  staged.was_dirty = dirty_;
  const bool deleted = record.status == kStatusDeleted;
  const NodeIndex found = id_to_index_.find(record.id, nodes_);
  if (found != INVALID_NODE) {
    staged.index = found;
    const NodeData& stored = nodes_[found];
    // A move to another file is done in halves. The stage lists the node under the new file, and
    // the finish takes it off the old one, so until then it is listed under both and cancelling
    // has just the new listing to undo.
    const bool moves = stored.source_file != record.source_file;
    if (!moves) record.source_file = stored.source_file;
    staged.joined = moves && !record.source_file.empty();
    staged.retyped = stored.type != record.type;
    // The type lists themselves are not changed until the finish, which is noexcept and so needs
    // the room now. Spare capacity left by a failed or cancelled stage changes nothing a reader
    // sees.
    if (staged.retyped) room_for_one_more(by_type_[record.type]);
    if (staged.joined) file_to_nodes_.add(record.source_file, found);
    // A node that already had the mark is not reported as marked; otherwise cancel_upsert would
    // erase a mark that was there before the stage.
    if (deleted && deleted_status_.count(found) == 0) {
      mark_deleted(found, staged.joined ? &record.source_file : nullptr);
      staged.marked = true;
    }
    return staged;
  }
  // NodeIndex is 32-bit and its all-ones value means "no node".
  if (nodes_.size() >= INVALID_NODE) fail(ErrorKind::limit, "upsert_node: node table is full");
  const auto i = static_cast<NodeIndex>(nodes_.size());
  // From here to the file listing, the steps add capacity but no contents, so a throw among them
  // needs no undoing. The file listing is the first visible change, and mark_deleted, the last
  // step that may throw, reverts it on failure.
  id_to_index_.prepare_insert();
  room_for_one_more(nodes_);
  room_for_one_more(removed_);
  room_for_one_more(out_edges_);
  room_for_one_more(in_edges_);
  room_for_one_more(type_position_);
  room_for_one_more(by_type_[record.type]);
  const bool listed = !record.source_file.empty();
  if (listed) file_to_nodes_.add(record.source_file, i);
  if (deleted) mark_deleted(i, listed ? &record.source_file : nullptr);
  // Room was made above: nothing below allocates. The record moves in.
  nodes_.push_back(std::move(record));
  // The id is read from the stored record, since the caller's one has just been moved from. The
  // index also reads ids out of nodes_, so the record has to be in place first.
  id_to_index_.insert(nodes_.back().id, i);
  removed_.push_back(0);
  out_edges_.emplace_back();
  in_edges_.emplace_back();
  // A placeholder that gives the slot an element; list_type writes the real position into it next.
  type_position_.push_back(0);
  list_type(i, nodes_.back().type);
  dirty_ = true;
  staged.index = i;
  staged.appended = true;
  staged.joined = listed;
  staged.marked = deleted;
  return staged;
}

void Graph::finish_upsert(const StagedUpsert& staged, NodeData&& record) noexcept {
  dirty_ = true;
  if (staged.appended) return;  // the record is in place already
  NodeData& stored = nodes_[staged.index];
  if (record.status != kStatusDeleted) deleted_status_.erase(staged.index);
  // Compares the old file with the new one, so this and the type change must run before the record
  // is moved over the stored one. A node without a file was never listed, hence the test for
  // empty.
  if (stored.source_file != record.source_file && !stored.source_file.empty())
    file_to_nodes_.remove(stored.source_file, staged.index);
  if (staged.retyped) {  // room was made by the stage
    unlist_type(staged.index, stored.type);
    list_type(staged.index, record.type);
  }
  stored = std::move(record);
}

// Undoes the stage's visible changes. For a new node the record was moved into the table, so its
// file, id and type are read from there, and the table's last elements are popped after those
// reads. For an existing node the stored record was not touched yet, and the file to leave is the
// one in the caller's record.
void Graph::cancel_upsert(const StagedUpsert& staged, const NodeData& record) noexcept {
  const NodeIndex i = staged.index;
  if (staged.marked) deleted_status_.erase(i);
  if (staged.joined)
    file_to_nodes_.remove(staged.appended ? nodes_[i].source_file : record.source_file, i);
  if (staged.appended) {
    id_to_index_.erase(nodes_[i].id, i);
    // Needs the node's entry in type_position_, so it comes before the pops.
    unlist_type(i, nodes_[i].type);
    type_position_.pop_back();
    nodes_.pop_back();
    removed_.pop_back();
    out_edges_.pop_back();
    in_edges_.pop_back();
  }
  dirty_ = staged.was_dirty;
}

template <typename Visit>
void Graph::for_each_edge(NodeIndex v, std::uint8_t direction,
                          std::optional<std::uint8_t> edge_type, Visit visit) const {
  if (v >= nodes_.size()) return;
  // Direction 0 means outgoing, and any other value means incoming.
  const std::vector<std::uint32_t>& list = direction == 0 ? out_edges_[v] : in_edges_[v];
  for (const std::uint32_t id : list) {
    const Edge& e = edges_[id];
    if (e.source == INVALID_NODE) continue;  // tombstone
    if (edge_type && e.type != *edge_type) continue;
    visit(id, e);
  }
}

// The position is the list's length before the push, so the first node of a type gets 0. The slot
// in type_position_ must exist already.
void Graph::list_type(NodeIndex v, std::uint8_t type) noexcept {
  type_position_[v] = static_cast<std::uint32_t>(by_type_[type].size());
  by_type_[type].push_back(v);
}

// Constant time, at the cost of the list's order. With the list [4, 7, 9], taking off 4 writes 9
// into place 0, records position 0 for 9 and pops, which leaves [9, 7]. When v is itself the last,
// it is written over itself and then popped.
void Graph::unlist_type(NodeIndex v, std::uint8_t type) noexcept {
  // The last of the list takes v's place.
  std::vector<NodeIndex>& list = by_type_[type];
  const NodeIndex last = list.back();
  list[type_position_[v]] = last;
  type_position_[last] = type_position_[v];
  list.pop_back();
}

void Graph::mark_deleted(NodeIndex i, const SharedString* just_listed_in) {
  try {
    deleted_status_.insert(i);
  } catch (...) {
    if (just_listed_in != nullptr) file_to_nodes_.remove(*just_listed_in, i);
    throw;
  }
}

void Graph::add_edge(Edge edge) {
  // A removed slot still lies within the table, so the range check alone would let an edge join a
  // node that no longer resolves.
  if (edge.source >= nodes_.size() || edge.target >= nodes_.size() || is_removed(edge.source) ||
      is_removed(edge.target))
    throw std::logic_error("Graph::add_edge: endpoint is not a live node");
  share_if_equal(edge.git_sha, recent_sha_);
  const EdgeKey key = key_of(edge);
  const std::uint32_t found = edge_index_.find(key, edges_);
  if (found != HashSlots::kNone) {
    const std::uint32_t id = found;
    if (edges_[id].source_file != edge.source_file) {
      // The id is added under the new file and also stays in the old file's list. That stale id is
      // harmless to a removal by file, which compares the edge's current source file before
      // dropping it.
      if (edge_files_built_) file_to_edges_.add(edge.source_file, id);
    } else {
      edge.source_file = edges_[id].source_file;
    }
    // The edge keeps its id and its endpoints, so the adjacency lists, the key index and the count
    // by type need no change.
    edges_[id] = std::move(edge);
  } else {
    if (edges_.size() >= 0xFFFFFFFFu) fail(ErrorKind::limit, "upsert_edge: edge table is full");
    const auto id = static_cast<std::uint32_t>(edges_.size());
    // As in upsert_node: what may fail to allocate first, then what cannot.
    edge_index_.prepare_insert();
    room_for_one_more(edges_);
    room_for_one_more(out_edges_[edge.source]);
    room_for_one_more(in_edges_[edge.target]);
    // The last step that may throw. It leaves the file lists as they were when it fails, and
    // nothing else has been recorded for the edge by then.
    if (edge_files_built_) file_to_edges_.add(edge.source_file, id);
    edge_index_.insert(key, id);
    // Ids are handed out in increasing order and appended, which keeps both adjacency lists sorted
    // by edge id.
    out_edges_[edge.source].push_back(id);
    in_edges_[edge.target].push_back(id);
    ++edges_by_type_[edge.type];
    edges_.push_back(std::move(edge));
  }
  dirty_ = true;
}

void Graph::tombstone_edge(std::uint32_t id) {
  Edge& edge = edges_[id];
  // An edge may be reached more than once: a self-loop is in both lists of its node, and an edge
  // between two removed nodes is met from either end. Without this return it would be counted as
  // garbage twice.
  if (edge.source == INVALID_NODE) return;
  // The key is taken from the edge, so it must be erased before the source is overwritten.
  edge_index_.erase(key_of(edge), id);
  edge.source = INVALID_NODE;
  ++tombstoned_edges_;
  --edges_by_type_[edge.type];
}

void Graph::tombstone_edges_of(NodeIndex v) {
  // The lists of the other endpoints keep the dead ids until they are read.
  for (std::uint32_t id : out_edges_[v]) tombstone_edge(id);
  for (std::uint32_t id : in_edges_[v]) tombstone_edge(id);
  release(out_edges_[v]);
  release(in_edges_[v]);
}

// Expects a live node and leaves its listing in file_to_nodes_ to the caller: remove_node takes
// out one entry, while remove_nodes_for_file has taken the whole list. The id and type are read
// from the record, which is therefore emptied last.
void Graph::forget_node(NodeIndex v) {
  id_to_index_.erase(nodes_[v].id, v);
  removed_[v] = 1;
  ++removed_count_;
  deleted_status_.erase(v);
  unlist_type(v, nodes_[v].type);
  tombstone_edges_of(v);
  nodes_[v] = NodeData();  // the slot stays until compaction; its contents go now
}

void Graph::remove_node(NodeIndex v) {
  if (v >= nodes_.size() || is_removed(v)) return;
  if (!nodes_[v].source_file.empty()) file_to_nodes_.remove(nodes_[v].source_file, v);
  forget_node(v);
  dirty_ = true;
}

std::vector<NodeIndex> Graph::remove_nodes_for_file(std::string_view file) {
  // The lists are built before any node is removed, so a failed build leaves the nodes and edges
  // untouched. The flag is set after the build succeeds.
  if (!edge_files_built_) {
    try {
      build_edge_files();
    } catch (...) {
      file_to_edges_.clear();  // unbuilt again, as before the call
      throw;
    }
    edge_files_built_ = true;
  }
  std::vector<NodeIndex> removed = file_to_nodes_.take(file);
  const std::size_t tombstones_before = tombstoned_edges_;
  for (NodeIndex v : removed) forget_node(v);
  // Every live edge recorded from the file goes; what is left in the list
  // was dead or re-recorded from another file.
  for (std::uint32_t id : file_to_edges_.take(file))
    if (edges_[id].source != INVALID_NODE && edges_[id].source_file == file) tombstone_edge(id);
  // A file may have no nodes and still have recorded edges, so the tombstone count is compared as
  // well.
  if (!removed.empty() || tombstoned_edges_ != tombstones_before) dirty_ = true;
  return removed;
}

std::vector<NodeIndex> Graph::drop_deleted_status() {
  // Works on a copy, because remove_node erases from the set and would invalidate an iteration
  // over it. Sorting makes the returned order independent of the set's hashing.
  std::vector<NodeIndex> dropped(deleted_status_.begin(), deleted_status_.end());
  std::sort(dropped.begin(), dropped.end());
  for (NodeIndex v : dropped) remove_node(v);
  // Must follow the loop, since remove_node sets the flag.
  dirty_ = false;
  return dropped;
}

bool Graph::compaction_due() const {
  const std::size_t live = (nodes_.size() - removed_count_) + (edges_.size() - tombstoned_edges_);
  // With 1500 dead and 1400 live, compaction is due; with 1000 dead and 10 live it is not, since
  // the fixed floor spares small graphs frequent renumbering.
  return garbage() > 1024 && garbage() > live;
}

std::vector<NodeIndex> Graph::compact() {
  const std::size_t n0 = nodes_.size();
  std::vector<NodeIndex> remap(n0, INVALID_NODE);
  std::size_t kept = 0;
  for (std::size_t j = 0; j < n0; ++j) {
    if (removed_[j] != 0) continue;
    // With slots 0, 2 and 3 live and 1 removed, the remap is 0, INVALID_NODE, 1, 2. As kept never
    // exceeds j, a record moves down into a slot whose contents were already moved or dropped.
    remap[j] = static_cast<NodeIndex>(kept);
    if (kept != j) nodes_[kept] = std::move(nodes_[j]);
    ++kept;
  }
  nodes_.resize(kept);

  std::size_t kept_edges = 0;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    Edge& e = edges_[i];
    if (e.source == INVALID_NODE) continue;
    // Live edges join live nodes, so neither lookup gives INVALID_NODE. This needs the complete
    // remap, so the node pass comes first.
    e.source = remap[e.source];
    e.target = remap[e.target];
    if (kept_edges != i) edges_[kept_edges] = std::move(e);
    ++kept_edges;
  }
  edges_.resize(kept_edges);

  // Live entries only name live slots, so they are renumbered in place.
  id_to_index_.renumber(remap);
  file_to_nodes_.for_each_list([&remap](FileLists::List& list) {
    for (NodeIndex& v : list) v = remap[v];
  });
  // Set elements cannot be changed in place, so the renumbered marks go into a fresh set.
  std::unordered_set<NodeIndex> deleted_status;
  for (NodeIndex v : deleted_status_) deleted_status.insert(remap[v]);
  deleted_status_ = std::move(deleted_status);

  // Clearing keeps the capacity, and the number of live nodes of each type has not changed, so the
  // pushes in list_type do not allocate.
  for (auto& list : by_type_) list.clear();
  type_position_.resize(kept);
  for (std::size_t v = 0; v < kept; ++v) list_type(static_cast<NodeIndex>(v), nodes_[v].type);
  removed_.assign(kept, 0);
  removed_count_ = 0;
  tombstoned_edges_ = 0;
  // The counts of edges by type are left alone: they leave out tombstones already, so compaction
  // does not alter them.
  build_edge_indexes();
  return remap;
}

std::vector<NodeIndex> Graph::dense_numbering() const {
  std::vector<NodeIndex> remap;
  // Tombstoned edges do not matter here, as they do not shift node indices.
  if (removed_count_ == 0) return remap;
  remap.assign(nodes_.size(), INVALID_NODE);
  NodeIndex kept = 0;
  for (std::size_t j = 0; j < nodes_.size(); ++j)
    if (removed_[j] == 0) remap[j] = kept++;
  return remap;
}

std::vector<NodeIndex> Graph::rebuild() {
  // Dropping the deleted status removes slots without renumbering them, so
  // the compaction's remap covers every slot there was before the call.
  drop_deleted_status();
  // The garbage may be edges alone; compact then returns a remap that maps each index to itself.
  if (garbage() != 0) return compact();
  // Nothing to drop (a graph just loaded, for one): every index stays, and
  // the edge maps and adjacency, already exact, are not built again.
  std::vector<NodeIndex> same(nodes_.size());
  for (std::size_t i = 0; i < same.size(); ++i) same[i] = static_cast<NodeIndex>(i);
  return same;
}

void Graph::add_loaded_edges(std::vector<Edge> edges) {
  if (!edges_.empty()) throw std::logic_error("Graph::add_loaded_edges: the graph has edges");
  for (const Edge& e : edges)
    if (e.source >= nodes_.size() || e.target >= nodes_.size() || is_removed(e.source) ||
        is_removed(e.target))
      throw std::logic_error("Graph::add_loaded_edges: endpoint is not a live node");
  // The array is adopted as it is, keys indexed in place. A key met again
  // replaces the provenance of its first edge, as add_edge does, and its own
  // entry is dropped.
  edge_index_.reserve(edges.size());
  // For keys A, B, A, C, the third edge overwrites position 0 and the fourth moves to position 2,
  // so three are kept. The search reads keys from the local array, because edges_ is still empty.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const EdgeKey key = key_of(edges[i]);
    const std::uint32_t at = edge_index_.find(key, edges);  // among the first `kept`
    if (at == HashSlots::kNone) {
      if (kept != i) edges[kept] = std::move(edges[i]);
      edge_index_.insert(key, static_cast<std::uint32_t>(kept));
      ++kept;
    } else {
      edges[at] = std::move(edges[i]);
    }
  }
  edges.resize(kept);
  edges_ = std::move(edges);
  edges_by_type_.fill(0);
  for (const Edge& e : edges_) ++edges_by_type_[e.type];
  if (!edges_.empty()) dirty_ = true;
  file_to_edges_.clear();
  // An empty load has nothing to list, so its file lists count as built. Otherwise they wait for
  // the first removal by file, and build_adjacency skips them.
  edge_files_built_ = edges_.empty();
  build_adjacency();
}

void Graph::build_edge_indexes() {
  edge_index_.clear();
  edge_index_.reserve(edges_.size());
  for (std::size_t i = 0; i < edges_.size(); ++i)
    edge_index_.insert(key_of(edges_[i]), static_cast<std::uint32_t>(i));
  build_adjacency();
}

// Counts the degrees first, so that each list is allocated once at its exact size. The edge array
// must hold no tombstones, as the source of each edge is used as an index. Filling in id order
// gives sorted lists.
void Graph::build_adjacency() {
  const std::size_t n = nodes_.size();
  std::vector<std::uint32_t> out_degree(n, 0), in_degree(n, 0);
  for (const Edge& e : edges_) {
    ++out_degree[e.source];
    ++in_degree[e.target];
  }
  out_edges_.assign(n, {});
  in_edges_.assign(n, {});
  for (std::size_t v = 0; v < n; ++v) {
    out_edges_[v].reserve(out_degree[v]);
    in_edges_[v].reserve(in_degree[v]);
  }
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    const Edge& e = edges_[i];
    const auto id = static_cast<std::uint32_t>(i);
    out_edges_[e.source].push_back(id);
    in_edges_[e.target].push_back(id);
  }
  // Compaction changes edge ids, so lists that were already built must be made again; unbuilt ones
  // stay unbuilt.
  if (edge_files_built_) build_edge_files();
}

// Unlike build_adjacency, this accepts tombstones, since a removal by file may come after other
// removals. For edges from files a, b, a dead one and a again, entry_of is 0, 1, kNone, 0 and the
// sizes are 2 and 1. Entry numbers hold throughout, because no entry is removed along the way. The
// flag is not set here.
void Graph::build_edge_files() {
  file_to_edges_.clear();
  // Each live edge's file entry is found once, then every list is filled at
  // its size. The files that edges name are mostly the nodes' files.
  file_to_edges_.reserve(file_to_nodes_.size());
  std::vector<std::uint32_t> entry_of(edges_.size(), HashSlots::kNone);
  for (std::size_t i = 0; i < edges_.size(); ++i)
    if (edges_[i].source != INVALID_NODE)
      entry_of[i] = file_to_edges_.entry_for(edges_[i].source_file);
  std::vector<std::uint32_t> sizes(file_to_edges_.size(), 0);
  for (std::uint32_t entry : entry_of)
    if (entry != HashSlots::kNone) ++sizes[entry];
  for (std::size_t entry = 0; entry < sizes.size(); ++entry)
    file_to_edges_.list_at(static_cast<std::uint32_t>(entry)).reserve(sizes[entry]);
  for (std::size_t i = 0; i < edges_.size(); ++i)
    if (entry_of[i] != HashSlots::kNone)
      file_to_edges_.list_at(entry_of[i]).push_back(static_cast<std::uint32_t>(i));
}

std::vector<NodeIndex> Graph::neighbor_indices(NodeIndex v, std::uint8_t direction,
                                               std::optional<std::uint8_t> edge_type) const {
  std::vector<NodeIndex> result;
  const bool outgoing = direction == 0;
  for_each_edge(v, direction, edge_type, [&](std::uint32_t, const Edge& e) {
    // The far end of the edge is taken. Nothing is deduplicated: a neighbour joined by two edges
    // appears twice, and a self-loop yields v itself.
    result.push_back(outgoing ? e.target : e.source);
  });
  return result;
}

std::vector<std::uint32_t> Graph::edge_ids(NodeIndex v, std::uint8_t direction,
                                           std::optional<std::uint8_t> edge_type) const {
  std::vector<std::uint32_t> result;
  for_each_edge(v, direction, edge_type,
                [&](std::uint32_t id, const Edge&) { result.push_back(id); });
  return result;
}

std::string Graph::check_invariants() const {
  const std::size_t n = nodes_.size();
  // Checked first, because the loops below index these arrays by node slot.
  if (removed_.size() != n || out_edges_.size() != n || in_edges_.size() != n)
    return "per-slot arrays differ in length from the node table";
  auto live = [&](NodeIndex i) { return i < n && removed_[i] == 0; };
  std::size_t live_count = 0, removed_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto v = static_cast<NodeIndex>(i);
    if (!live(v)) {
      ++removed_count;
      continue;
    }
    ++live_count;
    if (id_to_index_.find(nodes_[i].id, nodes_) != v) return "live node missing from id_to_index_";
    if ((nodes_[i].status == kStatusDeleted) != (deleted_status_.count(v) != 0))
      return "deleted-status set differs from the node statuses";
  }
  if (removed_count != removed_count_) return "removed count differs";
  // Each live id was found above, so equal sizes leave no room for an extra one.
  if (id_to_index_.size() != live_count) return "id_to_index_ holds dead or extra ids";
  bool entries_live = true;
  id_to_index_.for_each([&](NodeIndex i) { entries_live = entries_live && live(i); });
  if (!entries_live) return "id_to_index_ entry does not name its node";
  for (NodeIndex v : deleted_status_)
    if (!live(v)) return "deleted-status set names a dead slot";
  if (type_position_.size() != n) return "type positions differ in length from the node table";
  std::size_t typed = 0;
  for (std::size_t t = 0; t < by_type_.size(); ++t) {
    typed += by_type_[t].size();
    for (std::size_t p = 0; p < by_type_[t].size(); ++p) {
      const NodeIndex v = by_type_[t][p];
      // Requiring the recorded position to match also rules out duplicates, since a node has just
      // one position. A total equal to the live count then means that no node is missing.
      if (!live(v) || nodes_[v].type != t || type_position_[v] != p)
        return "type list names a wrong node";
    }
  }
  if (typed != live_count) return "type lists miss a node";

  std::size_t listed = 0;
  const char* file_problem = nullptr;
  file_to_nodes_.for_each([&](const SharedString& file, const FileLists::List& list) {
    // The callback cannot return from the outer function, so a problem is kept in file_problem and
    // the remaining entries are skipped.
    if (file_problem != nullptr) return;
    if (file.empty() || list.empty()) file_problem = "empty file_to_nodes_ entry";
    if (file_to_nodes_.find(file) != &list) file_problem = "file_to_nodes_ cannot find an entry";
    std::unordered_set<NodeIndex> seen;
    for (NodeIndex i : list) {
      if (!live(i) || nodes_[i].source_file != file)
        file_problem = "file_to_nodes_ lists a wrong node";
      if (!seen.insert(i).second) file_problem = "file_to_nodes_ lists a node twice";
    }
    listed += list.size();
  });
  if (file_problem != nullptr) return file_problem;
  std::size_t with_file = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (live(static_cast<NodeIndex>(i)) && !nodes_[i].source_file.empty()) ++with_file;
  if (listed != with_file) return "file_to_nodes_ misses a node";

  std::size_t live_edges = 0;
  for (std::size_t e = 0; e < edges_.size(); ++e) {
    const Edge& edge = edges_[e];
    if (edge.source == INVALID_NODE) continue;
    ++live_edges;
    if (!live(edge.source) || !live(edge.target)) return "edge touches a dead node";
    if (edge_index_.find(key_of(edge), edges_) != e) return "edge_index_ does not name the edge";
    const auto id = static_cast<std::uint32_t>(e);
    const auto& out = out_edges_[edge.source];
    const auto& in = in_edges_[edge.target];
    if (std::count(out.begin(), out.end(), id) != 1) return "outgoing list misses an edge";
    if (std::count(in.begin(), in.end(), id) != 1) return "incoming list misses an edge";
    if (!edge_files_built_) continue;
    // Just the presence of the id is required. Stale ids from dead or re-recorded edges may remain
    // in these lists and are not reported.
    const FileLists::List* recorded = file_to_edges_.find(edge.source_file);
    if (recorded == nullptr || std::find(recorded->begin(), recorded->end(), id) == recorded->end())
      return "edge missing from its file's list";
  }
  if (!edge_files_built_ && file_to_edges_.size() != 0) return "unbuilt file_to_edges_ has entries";
  if (edges_.size() - live_edges != tombstoned_edges_) return "tombstone count differs";
  std::array<std::size_t, 256> edge_types{};
  for (const Edge& e : edges_)
    if (e.source != INVALID_NODE) ++edge_types[e.type];
  if (edge_types != edges_by_type_) return "edge counts by type differ";
  if (edge_index_.size() != live_edges) return "edge_index_ holds extra keys";
  for (std::size_t v = 0; v < n; ++v) {
    for (const auto* list : {&out_edges_[v], &in_edges_[v]}) {
      if (!std::is_sorted(list->begin(), list->end())) return "adjacency list out of edge order";
      for (std::uint32_t id : *list) {
        if (id >= edges_.size()) return "adjacency list names no edge";
        const Edge& e = edges_[id];
        // Dead ids are allowed until compaction, but they still count for the order check above.
        if (e.source == INVALID_NODE) continue;
        const NodeIndex end = list == &out_edges_[v] ? e.source : e.target;
        if (end != v) return "adjacency list holds another node's edge";
      }
    }
  }
  return {};
}

}  // namespace ostrel
