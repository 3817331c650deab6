// Store: one graph of typed nodes and edges, its vector index and its
// indexed-file registry, persisted as complete snapshots in one directory.
//
// Edits change memory at once and set `has_unsaved_changes`; `commit` and
// `close` write a complete new snapshot and swap it in durably, so that a crash
// at any moment leaves either the previous or the new snapshot loadable;
// `initialize` and `rollback` reload the last snapshot. Construction and
// destruction touch no file. Several processes may share one directory: their
// writes take turns under a lock, a reader always sees one whole version, and
// a commit or close that would overwrite a version written by someone else
// since this Store loaded fails instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/indexed_file.h"
#include "graph/node_data.h"
#include "snapshot/directory.h"
#include "snapshot/snapshot.h"
#include "vector/vector_index.h"

namespace ostrel {

class Store {
 public:
  static constexpr std::uint64_t kInitialCapacity = 100000;

  // `initial_capacity` is the vector room reserved up front (it grows when
  // full); Python always uses kInitialCapacity, tools may ask for less.
  // `graph_part_bytes`, when not 0, splits the graph's file into parts of
  // about that size and streams each (see snapshot::GraphLimits::small): for
  // tests and tools; Python always uses the defaults.
  Store(std::string path, std::uint64_t embedding_dim, std::string embedding_model,
        std::uint64_t initial_capacity = kInitialCapacity, std::size_t graph_part_bytes = 0);
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Lifecycle and transactions.
  void initialize();
  void close();
  void begin_transaction();
  void commit();
  void rollback();

  // Nodes and edges.
  void upsert_node(const NodeData& node);
  void upsert_edge(const std::string& source_id, const std::string& target_id,
                   std::int32_t edge_type, const std::string& source_file,
                   const std::string& git_sha, std::int64_t indexed_at);
  void delete_node(const std::string& node_id);
  void delete_nodes_for_file(const std::string& source_file);
  std::optional<NodeData> get_node(const std::string& node_id) const;
  std::vector<NodeData> neighbors(const std::string& node_id, std::int32_t direction,
                                  std::optional<std::int32_t> edge_type);
  // `search_context`: see VectorIndex::search.
  std::vector<std::pair<std::string, float>> vector_search(
      const std::vector<float>& embedding, std::uint64_t k, std::optional<std::int32_t> node_type,
      std::size_t search_context = VectorIndex::kAnyContext);

  // Indexed-file registry.
  void record_indexed_file(const std::string& file_path, const std::string& git_sha,
                           std::int64_t indexed_at);
  std::optional<std::string> indexed_file_sha(const std::string& file_path) const;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> list_indexed_files() const;

  std::uint64_t embedding_dim() const { return embedding_dim_; }
  const std::string& embedding_model() const { return embedding_model_; }

  // When the graph is dirty: removes the nodes upserted with the deleted
  // status (and their vectors), and compacts once garbage outweighs what is
  // live. Costs what changed since the last call, amortised.
  void rebuild_if_dirty();
  // Rebuilds if needed and writes a snapshot, refusing to overwrite another
  // writer's (see snapshot::write).
  void write_snapshot();

  // Read access for tests and tools.
  const Graph& graph() const { return graph_; }
  const VectorIndex& vectors() const { return vectors_; }
  bool in_transaction() const { return in_transaction_; }
  bool has_unsaved_changes() const { return has_unsaved_changes_; }
  const std::filesystem::path& snapshot_dir() const { return snapshot_dir_; }

 private:
  void reset();
  void load_if_present();
  // Renumbers the graph densely and moves the vector keys with it.
  void compact();
  // Rebuilds the path -> row lookup of the registry.
  void index_registry();

  std::filesystem::path snapshot_dir_;
  std::uint64_t embedding_dim_;
  std::string embedding_model_;
  std::uint64_t initial_capacity_;
  snapshot::GraphLimits graph_limits_;
  snapshot::Seen seen_;  // the snapshot version loaded or last written
  Graph graph_;
  VectorIndex vectors_;
  std::vector<IndexedFile> indexed_files_;
  std::unordered_map<std::string, std::size_t> indexed_file_rows_;  // first row of each path
  bool in_transaction_ = false;
  bool has_unsaved_changes_ = false;
};

}  // namespace ostrel
