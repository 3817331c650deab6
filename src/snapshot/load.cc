// Reading a snapshot directory back into a freshly reset store.
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>

#include "io/file_io.h"
#include "snapshot/graph_codec.h"
#include "snapshot/snapshot.h"
#include "snapshot_generated.h"
#include "vector/index_file_check.h"
#include "vector/index_node_check.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

[[noreturn]] void refuse(const fs::path& file, const std::string& reason) {
  throw std::runtime_error("snapshot: invalid file: " + file.string() + " (" + reason + ")");
}

std::vector<std::uint8_t> read_verified(int fd, int error, const fs::path& file) {
  if (fd < 0)
    throw std::runtime_error("snapshot: cannot open for read: " + file.string() +
                             (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  std::vector<std::uint8_t> bytes = io::read_descriptor<std::uint8_t>(fd, file);
  if (!verify_snapshot(bytes)) refuse(file, "not a well-formed snapshot buffer");
  return bytes;
}

// Loads vectors.usearch, refusing a file of another dimension than the
// store's, and one whose keys and vectors are not exactly the nodes'
// embeddings (after which the index is left empty).
void load_vectors(const OpenFiles& files, const Graph& graph, VectorIndex& vectors) {
  const fs::path file = files.dir / "vectors.usearch";
  if (files.vectors < 0)
    throw std::runtime_error(
        std::string("VectorIndex::load failed: ") +
        std::strerror(files.vectors_error != 0 ? files.vectors_error : ENOENT) + ": " +
        file.string());
  std::vector<char> bytes = io::read_descriptor<char>(files.vectors, file);
  const auto dims = index_file_dimensions(bytes);
  if (dims && *dims != vectors.dims())
    refuse(file, "vectors of " + std::to_string(*dims) + " dimensions, the store's have " +
                     std::to_string(vectors.dims()));
  try {
    vectors.load_bytes(bytes);
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(std::string(e.what()) + ": " + file.string());
  }
  const std::string mismatch = index_node_mismatch(bytes, vectors.dims(), graph.nodes());
  bytes = {};
  if (!mismatch.empty()) {
    vectors.adopt_types({});  // keeps no vector
    refuse(file, "not the embeddings of " + (files.dir / "graph.fb").string() + ": " + mismatch);
  }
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

void load(const OpenFiles& files, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files) {
  // Both FlatBuffers files are read and verified before anything is applied,
  // so a refused file leaves the store as the reset left it. A manifest that
  // is missing altogether is reported at its own step, after graph and vectors.
  const fs::path graph_file = files.dir / "graph.fb";
  const fs::path manifest_file = files.dir / "manifest.fb";
  std::vector<std::uint8_t> graph_bytes = read_verified(files.graph, files.graph_error, graph_file);
  const fb::SnapshotRoot& graph_root = *fb::GetSnapshotRoot(graph_bytes.data());
  check_nodes(graph_root, graph_file);
  std::vector<std::uint8_t> manifest_bytes;
  if (files.manifest >= 0)
    manifest_bytes = read_verified(files.manifest, files.manifest_error, manifest_file);

  apply_graph(graph_root, graph);
  graph.rebuild();
  graph_bytes = {};

  load_vectors(files, graph, vectors);
  // A vector is kept only under the index of a node that has an embedding,
  // typed like that node.
  std::vector<std::int16_t> type_by_key(graph.nodes().size(), -1);
  for (std::size_t i = 0; i < graph.nodes().size(); ++i)
    if (!graph.nodes()[i].embedding.empty()) type_by_key[i] = graph.nodes()[i].type;
  vectors.adopt_types(type_by_key);

  if (manifest_bytes.empty())
    manifest_bytes = read_verified(files.manifest, files.manifest_error, manifest_file);
  const auto manifest = unpack_snapshot(manifest_bytes);
  indexed_files.clear();
  indexed_files.reserve(manifest->indexed_files.size());
  for (auto& e : manifest->indexed_files)
    indexed_files.push_back({std::move(e->file_path), std::move(e->git_sha), e->indexed_at});
}

}  // namespace ostrel::snapshot
