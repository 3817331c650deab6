// Reading a snapshot directory back into a freshly reset store.
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "snapshot/snapshot.h"
#include "snapshot_generated.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

[[noreturn]] void refuse(const fs::path& file, const std::string& reason) {
  throw std::runtime_error("snapshot: invalid file: " + file.string() + " (" + reason + ")");
}

std::unique_ptr<fb::SnapshotRootT> read_verified(const fs::path& file) {
  const std::vector<std::uint8_t> bytes = read_bytes(file);
  if (!verify_snapshot(bytes)) refuse(file, "not a well-formed snapshot buffer");
  return unpack_snapshot(bytes);
}

NodeData node_from(fb::NodeEntryT& e) {
  NodeData n;
  n.id = std::move(e.id);
  n.type = static_cast<std::uint8_t>(e.type);
  n.status = static_cast<std::uint8_t>(e.status);
  n.indexed_at = e.indexed_at;
  n.deleted_at = e.deleted_at;
  n.deleted_by_commit = std::move(e.deleted_by_commit);
  n.source_file = std::move(e.source_file);
  n.git_sha = std::move(e.git_sha);
  n.cue_type = static_cast<std::uint8_t>(e.cue_type);
  n.text = std::move(e.text);
  n.category = static_cast<std::uint8_t>(e.category);
  n.value = std::move(e.value);
  n.kind = static_cast<std::uint8_t>(e.kind);
  n.memory_layer = static_cast<std::uint8_t>(e.memory_layer);
  n.symbol_name = std::move(e.symbol_name);
  n.signature = std::move(e.signature);
  n.docstring = std::move(e.docstring);
  n.body = std::move(e.body);
  n.embedding = std::move(e.embedding);
  n.embedding_model = std::move(e.embedding_model);
  n.embedding_model_version = std::move(e.embedding_model_version);
  return n;
}

// A saved graph never repeats an id or holds a node with the deleted status;
// loading either would number nodes differently from their file positions, on
// which edges and vector keys rely.
void check_nodes(const fb::SnapshotRootT& root, const fs::path& file) {
  std::unordered_set<std::string> ids;
  ids.reserve(root.nodes.size());
  for (const auto& e : root.nodes) {
    if (!ids.insert(e->id).second) refuse(file, "node id repeated");
    if (static_cast<std::uint8_t>(e->status) == kStatusDeleted)
      refuse(file, "node with deleted status");
  }
}

}  // namespace

void load(const fs::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files) {
  // The system calls would see the path cut at a NUL, naming other files.
  if (dir.native().find('\0') != std::string::npos)
    throw std::runtime_error("snapshot: refusing a directory path with a NUL character");
  // Both FlatBuffers files are read and verified before anything is applied,
  // so a refused file leaves the store as the reset left it. A manifest that
  // is missing altogether is reported at its own step, after graph and vectors.
  const fs::path graph_file = dir / "graph.fb";
  const fs::path manifest_file = dir / "manifest.fb";
  auto root = read_verified(graph_file);
  check_nodes(*root, graph_file);
  std::unique_ptr<fb::SnapshotRootT> manifest;
  if (fs::exists(manifest_file)) manifest = read_verified(manifest_file);

  for (auto& e : root->nodes) graph.upsert_node(node_from(*e));
  for (auto& e : root->edges) {
    Edge edge;
    edge.source = e->source;
    edge.target = e->target;
    edge.type = static_cast<std::uint8_t>(e->type);
    edge.source_file = std::move(e->source_file);
    edge.git_sha = std::move(e->git_sha);
    edge.indexed_at = e->indexed_at;
    graph.add_edge(std::move(edge));
  }
  graph.rebuild();
  root.reset();

  vectors.load((dir / "vectors.usearch").string());
  vectors.node_types.clear();
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (!graph.nodes[i].embedding.empty())
      vectors.node_types[static_cast<NodeIndex>(i)] = graph.nodes[i].type;
  vectors.drop_untyped_keys();

  if (!manifest) manifest = read_verified(manifest_file);
  indexed_files.clear();
  indexed_files.reserve(manifest->indexed_files.size());
  for (auto& e : manifest->indexed_files)
    indexed_files.push_back({std::move(e->file_path), std::move(e->git_sha), e->indexed_at});
}

}  // namespace ostrel::snapshot
