#include "store/store.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "snapshot/snapshot.h"
#include "vector/cosine.h"

namespace ostrel {

namespace {

// Components each finite whose squares sum past the largest 32-bit float (as
// the distance sums them) would make every similarity to the vector NaN.
const char* const kNormOverflows =
    "squared norm overflows a 32-bit float (its components are too large for a cosine "
    "similarity)";

bool norm_overflows(const float* components, std::size_t dims) {
  return !std::isfinite(cosine::norm2(components, dims));
}

// Refuses an embedding of the wrong length, with a component that is not a
// finite 32-bit value (its floats are what the index gets) or whose squared
// norm is not one.
void check_embedding(const ostrel::Embedding& embedding, std::uint64_t dims) {
  if (embedding.size() != dims)
    fail(ErrorKind::usage, "upsert_node: embedding has " + std::to_string(embedding.size()) +
                               " components, the index expects " + std::to_string(dims));
  const float* narrowed = embedding.floats();
  for (std::size_t i = 0; i < embedding.size(); ++i)
    if (!std::isfinite(narrowed[i]))
      fail(ErrorKind::usage, "upsert_node: embedding component " + std::to_string(i) +
                                 " is not a finite 32-bit float: " + std::to_string(embedding[i]));
  if (norm_overflows(narrowed, embedding.size()))
    fail(ErrorKind::usage, std::string("upsert_node: embedding's ") + kNormOverflows);
}

}  // namespace

Store::Store(std::string path, std::uint64_t embedding_dim, std::string embedding_model,
             std::uint64_t initial_capacity, std::size_t graph_part_bytes, bool journal)
    : snapshot_dir_(std::move(path)),
      embedding_dim_(embedding_dim),
      embedding_model_(std::move(embedding_model)),
      initial_capacity_(initial_capacity),
      graph_limits_(snapshot::GraphLimits::small(graph_part_bytes)),
      vectors_(embedding_dim, initial_capacity),
      journal_mode_(journal) {}

void Store::reset() {
  graph_ = Graph();
  vectors_ = VectorIndex(embedding_dim_, initial_capacity_);
  vacated_.clear();
  inconsistent_ = false;
  indexed_files_.clear();
  indexed_file_rows_.clear();
  pending_.clear();
  pending_overflow_ = false;
  journal_ = JournalState();
  snapshot_bytes_ = 0;
}

template <typename Step>
void Store::keeping_consistent(Step step) {
  try {
    step();
  } catch (...) {
    inconsistent_ = true;
    throw;
  }
}

void Store::load_if_present() {
  try {
    // The journal first: a checkpoint replaces the snapshot before the
    // journal, so a journal opened before the snapshot is either the one
    // that continues it or one that it folds in.
    journal::JournalFile journal;
    if (const auto dir = journal_directory()) journal = open_journal(*dir, false);
    snapshot::JournalMark mark;
    snapshot::read(snapshot_dir_, graph_, vectors_, indexed_files_, seen_, &mark);
    if (const auto dir = journal_directory()) snapshot_bytes_ = snapshot_bytes(*dir);
    index_registry();
    replay_journal(journal, mark);
  } catch (...) {
    // Nothing of a refused snapshot stays: the Store is as the reset left
    // it, and (knowing no version on disk) refuses to commit over it.
    reset();
    seen_ = snapshot::Seen();
    throw;
  }
}

void Store::initialize() {
  reset();
  in_transaction_ = false;
  has_unsaved_changes_ = false;
  load_if_present();
}

void Store::begin_transaction() {
  if (in_transaction_) fail(ErrorKind::usage, "transaction already open");
  in_transaction_ = true;
}

void Store::commit(Readers* readers) {
  if (!in_transaction_) fail(ErrorKind::usage, "no open transaction");
  rebuild_if_dirty();
  if (journal_mode_)
    commit_to_journal(readers);
  else
    write_snapshot(readers);
  in_transaction_ = false;
  has_unsaved_changes_ = false;
}

void Store::rollback() {
  if (!in_transaction_) fail(ErrorKind::usage, "no open transaction");
  reset();
  load_if_present();
  in_transaction_ = false;
  has_unsaved_changes_ = false;
}

void Store::close(Readers* readers) {
  if (in_transaction_) {
    in_transaction_ = false;
    has_unsaved_changes_ = false;
    return;
  }
  if (!journal_mode_) {
    if (has_unsaved_changes_) write_snapshot(readers);
    return;
  }
  // Journalled: the changes are committed (a close that fails to has
  // changed nothing on disk), then folded into the snapshot; the commit is
  // durable by then, so a checkpoint that cannot be written is not this
  // call's failure (the next commit or close tries again).
  if (has_unsaved_changes_) {
    rebuild_if_dirty();
    commit_to_journal(readers);
    has_unsaved_changes_ = false;
  }
  if (journal_.linked && journal_.last == journal_.base && journal_.mark.present) return;
  try {
    write_checkpoint(readers, journal_.last);
  } catch (const Error&) {
  }
}

namespace {

// Readers admitted for the lifetime of this object (when there are any).
class Admitted {
 public:
  explicit Admitted(Store::Readers* readers) : readers_(readers) {
    if (readers_ != nullptr) readers_->admit();
  }
  ~Admitted() {
    if (readers_ != nullptr) readers_->exclude();
  }
  Admitted(const Admitted&) = delete;
  Admitted& operator=(const Admitted&) = delete;

 private:
  Store::Readers* readers_;
};

}  // namespace

void Store::check_writable() const {
  check_consistent();
  if (vectors_.dims() != embedding_dim_)
    fail(ErrorKind::usage,
         "snapshot: refusing to write a snapshot that would not load: the "
         "vectors have " +
             std::to_string(vectors_.dims()) + " dimensions, the store's have " +
             std::to_string(embedding_dim_));
}

void Store::write_snapshot(Readers* readers) {
  check_consistent();
  const std::filesystem::path dir = snapshot::checked_directory(snapshot_dir_);
  check_writable();
  rebuild_if_dirty();
  // From here on the state is only read (the version seen is the writer's
  // own, which no reader looks at): the snapshot numbers the live nodes
  // densely without compacting the graph, which happens when garbage
  // outweighs what is live (rebuild_if_dirty).
  // A journal that continues the loaded snapshot may hold commits made since
  // this Store loaded: a snapshot written over them would lose them.
  snapshot::WriteHooks hooks;
  if (journal_.mark.present)
    if (const auto resolved = journal_directory())
      hooks.locked = [this, resolved] { check_journal_unchanged(*resolved); };
  const Admitted admitted(readers);
  snapshot::write(dir, graph_, vectors_, indexed_files_, seen_, graph_limits_, hooks);
}

void Store::rebuild_if_dirty() {
  check_consistent();
  if (!graph_.dirty()) return;
  if (journal::ChangeLog* changes = log()) changes->tidy();
  // Graph and index change in turn here: a failure between them (for lack of
  // memory) leaves them out of step, which the flag then reports.
  keeping_consistent([&] {
    for (NodeIndex v : graph_.drop_deleted_status()) vectors_.remove(v);
  });
  if (graph_.compaction_due()) compact();
}

void Store::compact() {
  keeping_consistent([&] { vectors_.remap_keys(graph_.compact()); });
}

void Store::upsert_node(const NodeData& node) {
  check_consistent();
  if (!node.embedding.empty()) check_embedding(node.embedding, vectors_.dims());
  // The graph takes the record in two steps around the vector step, so that a
  // vector step that fails (for lack of memory) leaves both as they were. The
  // record and the index share the embedding's storage (and so does the
  // caller's record, until it is given another embedding).
  NodeData record = node;
  const Graph::StagedUpsert staged = graph_.stage_upsert(record);
  const NodeIndex i = staged.index;
  const bool had_vector = vectors_.contains(i);
  auto vacated = vacated_.end();
  try {
    if (node.embedding.empty()) {
      vectors_.remove(i);
    } else {
      std::optional<VectorIndex::Vacancy> vacancy;
      if (staged.appended && !vacated_.empty()) {
        vacated = vacated_.find(std::string(node.id.view()));
        if (vacated != vacated_.end()) vacancy = vacated->second;
      }
      vectors_.insert(i, node.embedding, node.type, vacancy);
    }
  } catch (...) {
    graph_.cancel_upsert(staged, record);
    if (vectors_.contains(i) != had_vector) inconsistent_ = true;
    throw;
  }
  if (vacated != vacated_.end()) vacated_.erase(vacated);
  graph_.finish_upsert(staged, std::move(record));
  has_unsaved_changes_ = true;
  if (journal::ChangeLog* changes = log()) changes->upsert_node(node);
}

void Store::upsert_nodes(const std::vector<NodeData>& nodes) {
  check_consistent();
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    if (nodes[n].embedding.empty()) continue;
    try {
      check_embedding(nodes[n].embedding, vectors_.dims());
    } catch (const Error& e) {
      fail(e.kind(), "upsert_nodes: record " + std::to_string(n) + " ('" + nodes[n].id.str() +
                         "'): " + e.what());
    }
  }
  // The node index of each record: its node's, or the next one appended for
  // an id new to the graph (later records of that id take the same).
  const std::size_t before = graph_.nodes().size();
  std::vector<NodeIndex> index_of(nodes.size());
  std::unordered_map<std::string_view, NodeIndex> appended;
  NodeIndex highest = 0;
  for (std::size_t n = 0; n < nodes.size(); ++n) {
    const std::string_view id = nodes[n].id.view();
    NodeIndex i = graph_.index_of(std::string(id));
    if (i == INVALID_NODE) {
      auto found = appended.find(id);
      if (found == appended.end())
        found = appended.emplace(id, static_cast<NodeIndex>(before + appended.size())).first;
      i = found->second;
    }
    index_of[n] = i;
    highest = std::max(highest, i);
  }
  // For each record, the next record of the same node (or none): a record
  // decides its node's vector when no later record of the node is stored.
  std::vector<std::size_t> next_same(nodes.size(), nodes.size());
  std::size_t with_vectors = 0;
  {
    std::unordered_map<NodeIndex, std::size_t> later;
    for (std::size_t n = nodes.size(); n-- > 0;) {
      auto [found, first] = later.emplace(index_of[n], n);
      if (!first) {
        next_same[n] = found->second;
        found->second = n;
      }
    }
    for (const auto& [i, first] : later) {
      for (std::size_t n = first; n < nodes.size(); n = next_same[n])
        if (!nodes[n].embedding.empty()) {
          ++with_vectors;
          break;
        }
    }
  }
  // The slot a deleted node left, for the records of ids it is upserted
  // again under.
  std::vector<std::optional<VectorIndex::Vacancy>> vacancy(nodes.size());
  std::vector<decltype(vacated_)::iterator> vacated(nodes.size(), vacated_.end());
  if (!vacated_.empty())
    for (std::size_t n = 0; n < nodes.size(); ++n) {
      if (index_of[n] < before || nodes[n].embedding.empty()) continue;
      vacated[n] = vacated_.find(std::string(nodes[n].id.view()));
      if (vacated[n] != vacated_.end()) vacancy[n] = vacated[n]->second;
    }
  // Everything the vector step may need, before anything changes: any node
  // with an embedding may take a new slot.
  vectors_.reserve_many(with_vectors, with_vectors, highest);
  graph_.reserve(before + appended.size(), graph_.edges().size());
  std::vector<VectorIndex::Entry> entries;
  entries.reserve(with_vectors);
  std::vector<NodeIndex> cleared;
  cleared.reserve(nodes.size());
  std::vector<decltype(vacated_)::iterator> used;
  used.reserve(with_vectors);

  // The records, each taken whole or not at all.
  std::size_t applied = 0;
  std::exception_ptr failure;
  for (; applied < nodes.size(); ++applied) {
    NodeData record = nodes[applied];
    try {
      const Graph::StagedUpsert staged = graph_.stage_upsert(record);
      graph_.finish_upsert(staged, std::move(record));
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  if (applied != 0) has_unsaved_changes_ = true;
  if (applied != 0)
    if (journal::ChangeLog* changes = log()) changes->upsert_nodes(nodes, applied);

  // Their vectors, from the last record of each node stored. Nothing below
  // allocates (all was reserved); should it fail otherwise, the records and
  // the index disagree, and the flag says so.
  for (std::size_t n = 0; n < applied; ++n) {
    if (next_same[n] < applied) continue;
    const NodeData& node = nodes[n];
    if (node.embedding.empty()) {
      cleared.push_back(index_of[n]);
      continue;
    }
    VectorIndex::Entry entry;
    entry.key = index_of[n];
    entry.vector = node.embedding;
    entry.type = node.type;
    entry.vacancy = vacancy[n];
    if (vacated[n] != vacated_.end()) used.push_back(vacated[n]);
    entries.push_back(std::move(entry));
  }
  keeping_consistent([&] { vectors_.insert_many(entries); });
  for (auto it : used) vacated_.erase(it);
  for (NodeIndex i : cleared) vectors_.remove(i);
  if (failure) std::rethrow_exception(failure);
}

void Store::remove_vector(NodeIndex i, const SharedString& id) noexcept {
  const std::optional<VectorIndex::Vacancy> vacancy = vectors_.remove(i);
  if (!vacancy) return;
  // Vacancies of an earlier generation can no longer be taken over.
  if (!vacated_.empty() && vacated_.begin()->second.generation != vacancy->generation)
    vacated_.clear();
  try {
    vacated_[std::string(id.view())] = *vacancy;
  } catch (...) {
    // Only a slot that a later upsert could have re-used is forgotten.
  }
}

void Store::check_consistent() const {
  if (inconsistent_)
    fail(ErrorKind::usage,
         "store: a failed operation left the state in memory inconsistent; call initialize() (or "
         "rollback()) to reload the last snapshot");
}

std::optional<NodeData> Store::get_node(const std::string& node_id) const {
  check_consistent();
  const NodeIndex i = graph_.index_of(node_id);
  if (i == INVALID_NODE) return std::nullopt;
  return graph_.nodes()[i];
}

std::vector<Embedding> Store::embeddings(const std::vector<std::string>& node_ids,
                                         std::size_t& missing) const {
  check_consistent();
  std::vector<Embedding> found;
  found.reserve(node_ids.size());
  for (missing = 0; missing < node_ids.size(); ++missing) {
    const NodeIndex i = graph_.index_of(node_ids[missing]);
    if (i == INVALID_NODE || graph_.node(i).embedding.empty()) return {};
    found.push_back(graph_.node(i).embedding);
  }
  return found;
}

void Store::upsert_edge(const std::string& source_id, const std::string& target_id,
                        std::int32_t edge_type, const std::string& source_file,
                        const std::string& git_sha, std::int64_t indexed_at) {
  rebuild_if_dirty();
  const NodeIndex source = graph_.index_of(source_id);
  const NodeIndex target = graph_.index_of(target_id);
  if (source == INVALID_NODE || target == INVALID_NODE)
    fail(ErrorKind::usage,
         "upsert_edge: source or target node not found: " + source_id + " -> " + target_id);
  Edge edge;
  edge.source = source;
  edge.target = target;
  edge.type = static_cast<std::uint8_t>(edge_type & 0xFF);
  edge.source_file = source_file;
  edge.git_sha = git_sha;
  edge.indexed_at = indexed_at;
  graph_.add_edge(std::move(edge));
  has_unsaved_changes_ = true;
  if (journal::ChangeLog* changes = log())
    changes->upsert_edge(source_id, target_id, edge_type, source_file, git_sha, indexed_at);
}

std::vector<NodeData> Store::neighbors(const std::string& node_id, std::int32_t direction,
                                       std::optional<std::int32_t> edge_type) {
  rebuild_if_dirty();
  return reads().neighbors(node_id, direction, edge_type);
}

std::vector<std::pair<std::string, float>> Store::vector_search(
    const std::vector<float>& embedding, std::uint64_t k, std::optional<std::int32_t> node_type) {
  rebuild_if_dirty();
  return reads().vector_search(embedding, k, node_type);
}

std::vector<NodeData> Store::Reads::neighbors(const std::string& node_id, std::int32_t direction,
                                              std::optional<std::int32_t> edge_type) const {
  store_.check_consistent();
  const Graph& graph = store_.graph_;
  std::vector<NodeData> result;
  const NodeIndex v = graph.index_of(node_id);
  if (v == INVALID_NODE) return result;
  std::optional<std::uint8_t> filter;
  if (edge_type) filter = static_cast<std::uint8_t>(*edge_type & 0xFF);
  const auto indices =
      graph.neighbor_indices(v, static_cast<std::uint8_t>(direction & 0xFF), filter);
  result.reserve(indices.size());
  for (NodeIndex i : indices) result.push_back(graph.nodes()[i]);
  return result;
}

std::vector<std::pair<std::string, float>> Store::Reads::vector_search(
    const std::vector<float>& embedding, std::uint64_t k, std::optional<std::int32_t> node_type,
    std::size_t search_context) const {
  store_.check_consistent();
  check_query(embedding, "");
  std::optional<std::uint8_t> filter;
  if (node_type) filter = static_cast<std::uint8_t>(*node_type & 0xFF);
  return named(store_.vectors_.search(embedding, k, filter, search_context));
}

std::vector<std::vector<std::pair<std::string, float>>> Store::Reads::vector_search_many(
    const std::vector<std::vector<float>>& embeddings, std::uint64_t k,
    std::optional<std::int32_t> node_type, const std::vector<std::size_t>& search_contexts) const {
  store_.check_consistent();
  for (std::size_t q = 0; q < embeddings.size(); ++q)
    check_query(embeddings[q], "query " + std::to_string(q) + ": ");
  std::optional<std::uint8_t> filter;
  if (node_type) filter = static_cast<std::uint8_t>(*node_type & 0xFF);
  // Each answer is named on the thread that found it: copying the ids is
  // work in proportion to the answers, as the searches are.
  std::vector<std::vector<std::pair<std::string, float>>> results(embeddings.size());
  store_.vectors_.search_each(
      embeddings, k, filter, search_contexts,
      [&](std::size_t query, std::vector<VectorHit>& hits) { results[query] = named(hits); });
  return results;
}

void Store::Reads::check_query(const std::vector<float>& embedding, const std::string& which) {
  // A query with a component that is not finite, or whose squared norm is
  // not, would score every vector NaN and return arbitrary nodes: refused,
  // as such an embedding is.
  for (std::size_t i = 0; i < embedding.size(); ++i)
    if (!std::isfinite(embedding[i]))
      fail(ErrorKind::usage, "vector_search: " + which + "query component " + std::to_string(i) +
                                 " is not a finite 32-bit float: " + std::to_string(embedding[i]));
  if (norm_overflows(embedding.data(), embedding.size()))
    fail(ErrorKind::usage, "vector_search: " + which + "query's " + kNormOverflows);
}

std::vector<std::pair<std::string, float>> Store::Reads::named(
    const std::vector<VectorHit>& hits) const {
  const Graph& graph = store_.graph_;
  std::vector<std::pair<std::string, float>> result;
  result.reserve(hits.size());
  for (const auto& hit : hits) {
    if (hit.node >= graph.nodes().size() || graph.is_removed(hit.node)) continue;
    const NodeData& node = graph.nodes()[hit.node];
    if (node.status != kStatusActive) continue;
    result.emplace_back(node.id, hit.score);
  }
  return result;
}

std::size_t Store::Reads::node_count(std::optional<std::uint8_t> node_type) const {
  store_.check_consistent();
  const Graph& graph = store_.graph_;
  return node_type ? graph.live_nodes(*node_type) : graph.live_nodes();
}

std::size_t Store::Reads::edge_count(std::optional<std::uint8_t> edge_type) const {
  store_.check_consistent();
  const Graph& graph = store_.graph_;
  return edge_type ? graph.live_edges(*edge_type) : graph.live_edges();
}

std::vector<SharedString> Store::Reads::node_ids(
    std::optional<std::uint8_t> node_type, const std::optional<std::string>& source_file) const {
  store_.check_consistent();
  const Graph& graph = store_.graph_;
  std::vector<SharedString> ids;
  if (!node_type && !source_file) {
    // Removed slots are at most about as many as live ones (compaction).
    ids.reserve(graph.live_nodes());
    for (NodeIndex v = 0; v < graph.nodes().size(); ++v)
      if (!graph.is_removed(v)) ids.push_back(graph.node(v).id);
    return ids;
  }
  std::vector<NodeIndex> picked;
  if (source_file) {
    if (const std::vector<NodeIndex>* listed = graph.nodes_of_file(*source_file))
      for (NodeIndex v : *listed)
        if (!node_type || graph.node(v).type == *node_type) picked.push_back(v);
  } else {
    picked = graph.nodes_of_type(*node_type);
  }
  // Node indices follow the order of first storage (compaction keeps it).
  std::sort(picked.begin(), picked.end());
  ids.reserve(picked.size());
  for (NodeIndex v : picked) ids.push_back(graph.node(v).id);
  return ids;
}

std::vector<Store::EdgeRow> Store::Reads::edges(const std::string& node_id, std::uint8_t direction,
                                                std::optional<std::uint8_t> edge_type) const {
  store_.check_consistent();
  const Graph& graph = store_.graph_;
  std::vector<EdgeRow> rows;
  const NodeIndex v = graph.index_of(node_id);
  if (v == INVALID_NODE) return rows;
  const std::vector<std::uint32_t> ids = graph.edge_ids(v, direction, edge_type);
  rows.reserve(ids.size());
  for (std::uint32_t id : ids) {
    const Edge& e = graph.edges()[id];
    rows.push_back({graph.node(e.source).id, graph.node(e.target).id, e.type, e.source_file,
                    e.git_sha, e.indexed_at});
  }
  return rows;
}

void Store::delete_node(const std::string& node_id) {
  check_consistent();
  const NodeIndex i = graph_.index_of(node_id);
  if (i == INVALID_NODE) return;
  remove_vector(i, graph_.node(i).id);
  keeping_consistent([&] { graph_.remove_node(i); });
  has_unsaved_changes_ = true;
  if (journal::ChangeLog* changes = log()) changes->delete_node(node_id);
}

void Store::delete_nodes_for_file(const std::string& source_file) {
  check_consistent();
  // The removal clears the records: their ids are kept first.
  std::vector<SharedString> ids;
  if (const auto* listed = graph_.nodes_of_file(source_file)) {
    ids.reserve(listed->size());
    for (NodeIndex i : *listed) ids.push_back(graph_.node(i).id);
  }
  const std::vector<NodeIndex> removed = graph_.remove_nodes_for_file(source_file);
  // Removing a vector cannot fail.
  for (std::size_t n = 0; n < removed.size(); ++n) {
    if (n < ids.size())
      remove_vector(removed[n], ids[n]);
    else
      vectors_.remove(removed[n]);
  }
  has_unsaved_changes_ = true;
  if (journal::ChangeLog* changes = log()) changes->delete_nodes_for_file(source_file);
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
  if (journal::ChangeLog* changes = log())
    changes->record_indexed_file(file_path, git_sha, indexed_at);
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
