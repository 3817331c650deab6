// Reading a snapshot directory back into a freshly reset store.
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "snapshot/graph_codec.h"
#include "snapshot/snapshot.h"
#include "snapshot_generated.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

[[noreturn]] void refuse(const fs::path& file, const std::string& reason) {
  throw std::runtime_error("snapshot: invalid file: " + file.string() + " (" + reason + ")");
}

std::vector<std::uint8_t> read_verified(const fs::path& file) {
  std::vector<std::uint8_t> bytes = read_bytes(file);
  if (!verify_snapshot(bytes)) refuse(file, "not a well-formed snapshot buffer");
  return bytes;
}

// A saved graph never repeats an id or holds a node with the deleted status;
// loading either would number nodes differently from their file positions, on
// which edges and vector keys rely.
void check_nodes(const fb::SnapshotRoot& root, const fs::path& file) {
  const auto* nodes = root.nodes();
  if (nodes == nullptr) return;
  std::unordered_set<std::string_view> ids;
  ids.reserve(nodes->size());
  for (const fb::NodeEntry* e : *nodes) {
    const std::string_view id = e->id() ? e->id()->string_view() : std::string_view();
    if (!ids.insert(id).second) refuse(file, "node id repeated");
    if (static_cast<std::uint8_t>(e->status()) == kStatusDeleted)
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
  std::vector<std::uint8_t> graph_bytes = read_verified(graph_file);
  const fb::SnapshotRoot& graph_root = *fb::GetSnapshotRoot(graph_bytes.data());
  check_nodes(graph_root, graph_file);
  std::vector<std::uint8_t> manifest_bytes;
  if (fs::exists(manifest_file)) manifest_bytes = read_verified(manifest_file);

  apply_graph(graph_root, graph);
  graph.rebuild();
  graph_bytes = {};

  vectors.load((dir / "vectors.usearch").string());
  // A vector is kept only under the index of a node that has an embedding,
  // typed like that node.
  std::vector<std::int16_t> type_by_key(graph.nodes.size(), -1);
  for (std::size_t i = 0; i < graph.nodes.size(); ++i)
    if (!graph.nodes[i].embedding.empty()) type_by_key[i] = graph.nodes[i].type;
  vectors.adopt_types(type_by_key);

  if (manifest_bytes.empty()) manifest_bytes = read_verified(manifest_file);
  const auto manifest = unpack_snapshot(manifest_bytes);
  indexed_files.clear();
  indexed_files.reserve(manifest->indexed_files.size());
  for (auto& e : manifest->indexed_files)
    indexed_files.push_back({std::move(e->file_path), std::move(e->git_sha), e->indexed_at});
}

}  // namespace ostrel::snapshot
