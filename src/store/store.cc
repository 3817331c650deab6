#include "store/store.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "snapshot/snapshot.h"

namespace ostrel {

namespace {

// Refuses an embedding of the wrong length or with a component that is not a
// finite 32-bit value (its floats are what the index gets).
void check_embedding(const ostrel::Embedding& embedding, std::uint64_t dims) {
  if (embedding.size() != dims)
    throw std::runtime_error("upsert_node: embedding has " + std::to_string(embedding.size()) +
                             " components, the index expects " + std::to_string(dims));
  const float* narrowed = embedding.floats();
  for (std::size_t i = 0; i < embedding.size(); ++i)
    if (!std::isfinite(narrowed[i]))
      throw std::runtime_error("upsert_node: embedding component " + std::to_string(i) +
                               " is not a finite 32-bit float: " + std::to_string(embedding[i]));
}

}  // namespace

Store::Store(std::string path, std::uint64_t embedding_dim, std::string embedding_model,
             std::uint64_t initial_capacity, std::size_t graph_part_bytes)
    : snapshot_dir_(std::move(path)),
      embedding_dim_(embedding_dim),
      embedding_model_(std::move(embedding_model)),
      initial_capacity_(initial_capacity),
      graph_limits_(snapshot::GraphLimits::small(graph_part_bytes)),
      vectors_(embedding_dim, initial_capacity) {}

void Store::reset() {
  graph_ = Graph();
  vectors_ = VectorIndex(embedding_dim_, initial_capacity_);
  indexed_files_.clear();
  indexed_file_rows_.clear();
}

void Store::load_if_present() {
  try {
    snapshot::read(snapshot_dir_, graph_, vectors_, indexed_files_, seen_);
  } catch (...) {
    // Nothing of a refused snapshot stays: the Store is as the reset left
    // it, and (knowing no version on disk) refuses to commit over it.
    reset();
    throw;
  }
  index_registry();
}

void Store::initialize() {
  reset();
  in_transaction_ = false;
  has_unsaved_changes_ = false;
  load_if_present();
}

void Store::begin_transaction() {
  if (in_transaction_) throw std::runtime_error("transaction already open");
  in_transaction_ = true;
}

void Store::commit() {
  if (!in_transaction_) throw std::runtime_error("no open transaction");
  rebuild_if_dirty();
  write_snapshot();
  in_transaction_ = false;
  has_unsaved_changes_ = false;
}

void Store::rollback() {
  if (!in_transaction_) throw std::runtime_error("no open transaction");
  reset();
  load_if_present();
  in_transaction_ = false;
  has_unsaved_changes_ = false;
}

void Store::close() {
  if (in_transaction_) {
    in_transaction_ = false;
    has_unsaved_changes_ = false;
    return;
  }
  if (has_unsaved_changes_) write_snapshot();
}

void Store::write_snapshot() {
  const std::filesystem::path dir = snapshot::checked_directory(snapshot_dir_);
  if (vectors_.dims() != embedding_dim_)
    throw std::runtime_error(
        "snapshot: refusing to write a snapshot that would not load: the "
        "vectors have " +
        std::to_string(vectors_.dims()) + " dimensions, the store's have " +
        std::to_string(embedding_dim_));
  rebuild_if_dirty();
  // The snapshot holds the graph renumbered densely, with vector keys equal
  // to the written node indices.
  if (graph_.garbage() != 0) compact();
  snapshot::write(dir, graph_, vectors_, indexed_files_, seen_, graph_limits_);
}

void Store::rebuild_if_dirty() {
  if (!graph_.dirty()) return;
  for (NodeIndex v : graph_.drop_deleted_status()) vectors_.remove(v);
  if (graph_.compaction_due()) compact();
}

void Store::compact() {
  vectors_.remap_keys(graph_.compact());
}

void Store::upsert_node(const NodeData& node) {
  if (!node.embedding.empty()) check_embedding(node.embedding, vectors_.dims());
  // The record and the index share the embedding's storage (and so does the
  // caller's record, until it is given another embedding).
  const NodeIndex i = graph_.upsert_node(node);
  if (node.embedding.empty())
    vectors_.remove(i);
  else
    vectors_.insert(i, node.embedding, node.type);
  has_unsaved_changes_ = true;
}

std::optional<NodeData> Store::get_node(const std::string& node_id) const {
  const NodeIndex i = graph_.index_of(node_id);
  if (i == INVALID_NODE) return std::nullopt;
  return graph_.nodes()[i];
}

void Store::upsert_edge(const std::string& source_id, const std::string& target_id,
                        std::int32_t edge_type, const std::string& source_file,
                        const std::string& git_sha, std::int64_t indexed_at) {
  rebuild_if_dirty();
  const NodeIndex source = graph_.index_of(source_id);
  const NodeIndex target = graph_.index_of(target_id);
  if (source == INVALID_NODE || target == INVALID_NODE)
    throw std::runtime_error("upsert_edge: source or target node not found: " + source_id + " -> " +
                             target_id);
  Edge edge;
  edge.source = source;
  edge.target = target;
  edge.type = static_cast<std::uint8_t>(edge_type & 0xFF);
  edge.source_file = source_file;
  edge.git_sha = git_sha;
  edge.indexed_at = indexed_at;
  graph_.add_edge(std::move(edge));
  has_unsaved_changes_ = true;
}

std::vector<NodeData> Store::neighbors(const std::string& node_id, std::int32_t direction,
                                       std::optional<std::int32_t> edge_type) {
  rebuild_if_dirty();
  std::vector<NodeData> result;
  const NodeIndex v = graph_.index_of(node_id);
  if (v == INVALID_NODE) return result;
  std::optional<std::uint8_t> filter;
  if (edge_type) filter = static_cast<std::uint8_t>(*edge_type & 0xFF);
  const auto indices =
      graph_.neighbor_indices(v, static_cast<std::uint8_t>(direction & 0xFF), filter);
  result.reserve(indices.size());
  for (NodeIndex i : indices) result.push_back(graph_.nodes()[i]);
  return result;
}

std::vector<std::pair<std::string, float>> Store::vector_search(
    const std::vector<float>& embedding, std::uint64_t k, std::optional<std::int32_t> node_type,
    std::size_t search_context) {
  rebuild_if_dirty();
  std::optional<std::uint8_t> filter;
  if (node_type) filter = static_cast<std::uint8_t>(*node_type & 0xFF);
  const auto hits = vectors_.search(embedding, k, filter, search_context);
  std::vector<std::pair<std::string, float>> result;
  result.reserve(hits.size());
  for (const auto& hit : hits) {
    if (hit.node >= graph_.nodes().size() || graph_.is_removed(hit.node)) continue;
    const NodeData& node = graph_.nodes()[hit.node];
    if (node.status != kStatusActive) continue;
    result.emplace_back(node.id, hit.score);
  }
  return result;
}

void Store::delete_node(const std::string& node_id) {
  const NodeIndex i = graph_.index_of(node_id);
  if (i == INVALID_NODE) return;
  vectors_.remove(i);
  graph_.remove_node(i);
  has_unsaved_changes_ = true;
}

void Store::delete_nodes_for_file(const std::string& source_file) {
  for (NodeIndex i : graph_.remove_nodes_for_file(source_file)) vectors_.remove(i);
  has_unsaved_changes_ = true;
}

void Store::record_indexed_file(const std::string& file_path, const std::string& git_sha,
                                std::int64_t indexed_at) {
  auto found = indexed_file_rows_.find(file_path);
  if (found != indexed_file_rows_.end()) {
    IndexedFile& row = indexed_files_[found->second];
    row.git_sha = git_sha;
    row.indexed_at = indexed_at;
  } else {
    indexed_files_.push_back({file_path, git_sha, indexed_at});
    try {
      indexed_file_rows_.emplace(file_path, indexed_files_.size() - 1);
    } catch (...) {
      indexed_files_.pop_back();
      throw;
    }
  }
  has_unsaved_changes_ = true;
}

std::optional<std::string> Store::indexed_file_sha(const std::string& file_path) const {
  auto found = indexed_file_rows_.find(file_path);
  if (found == indexed_file_rows_.end()) return std::nullopt;
  return indexed_files_[found->second].git_sha;
}

void Store::index_registry() {
  indexed_file_rows_.clear();
  indexed_file_rows_.reserve(indexed_files_.size());
  // A path listed twice resolves to its first row, as a scan in order would.
  for (std::size_t i = 0; i < indexed_files_.size(); ++i)
    indexed_file_rows_.emplace(indexed_files_[i].file_path, i);
}

std::vector<std::tuple<std::string, std::string, std::int64_t>> Store::list_indexed_files() const {
  std::vector<std::tuple<std::string, std::string, std::int64_t>> rows;
  rows.reserve(indexed_files_.size());
  for (const auto& row : indexed_files_)
    rows.emplace_back(row.file_path, row.git_sha, row.indexed_at);
  return rows;
}

}  // namespace ostrel
