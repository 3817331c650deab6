// Reading a snapshot directory back into a freshly reset store.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "io/file_io.h"
#include "snapshot/graph_codec.h"
#include "snapshot/graph_file.h"
#include "snapshot/snapshot.h"
#include "snapshot_generated.h"
#include "vector/index_file_check.h"
#include "vector/index_node_check.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

std::string string_of(const flatbuffers::String* s) {
  return s == nullptr ? std::string() : s->str();
}

[[noreturn]] void refuse(const fs::path& file, const std::string& reason) {
  fail(ErrorKind::corruption, "snapshot: invalid file: " + file.string() + " (" + reason + ")");
}

// Reads a FlatBuffers file into `buffer` and verifies it there: every later
// use reads those bytes, never the file, which may change meanwhile. A file
// that is missing leaves the snapshot incomplete; one the system refused to
// open is an I/O failure.
void read_verified(io::FileBuffer& buffer, int fd, int error, const fs::path& file) {
  if (fd < 0)
    fail(error != 0 ? ErrorKind::io : ErrorKind::corruption,
         "snapshot: cannot open for read: " + file.string() +
             (error != 0 ? std::string(": ") + std::strerror(error) : ""));
  buffer.read(fd, file);
  if (!verify_snapshot(buffer.data(), buffer.size()))
    refuse(file, "not a well-formed snapshot buffer");
}

// Loads vectors.usearch, refusing a file of another dimension than the
// store's, and one whose keys and vectors are not exactly the nodes'
// embeddings (after which the index is left empty).
void load_vectors(const OpenFiles& files, const Graph& graph, VectorIndex& vectors,
                  io::FileBuffer& buffer) {
  const fs::path file = files.dir / "vectors.usearch";
  if (files.vectors < 0) VectorIndex::refuse_unopened(file.string(), files.vectors_error);
  buffer.read(files.vectors, file);
  const std::string_view bytes = buffer.bytes();
  const auto dims = index_file_dimensions(bytes);
  if (dims && *dims != vectors.dims())
    refuse(file, "vectors of " + std::to_string(*dims) + " dimensions, the store's have " +
                     std::to_string(vectors.dims()));
  // A slot keyed by a node with an embedding of the index's size shares that
  // embedding's storage; the check below refuses the file unless every such
  // slot's stored vector is exactly those floats.
  const std::size_t width = static_cast<std::size_t>(vectors.dims());
  auto shared_with_node = [&graph, width](std::uint64_t key, const char*) {
    if (key < graph.nodes().size() && graph.nodes()[key].embedding.size() == width)
      return graph.nodes()[key].embedding;
    return Embedding();
  };
  vectors.load_bytes(bytes, shared_with_node, file.string());
  const std::string mismatch = index_node_mismatch(bytes, vectors.dims(), graph.nodes());
  buffer.release();
  if (!mismatch.empty()) {
    vectors.adopt_types({});  // keeps no vector
    refuse(file, "not the embeddings of " + (files.dir / "graph.fb").string() + ": " + mismatch);
  }
}

// A saved graph never holds a node with the deleted status (nor repeats an
// id, which applying the file finds); loading either would number nodes
// differently from their file positions, on which edges and vector keys rely.
void check_nodes(const fb::SnapshotRoot& root, const fs::path& file) {
  const auto* nodes = root.nodes();
  if (nodes == nullptr) return;
  for (const fb::NodeEntry* e : *nodes)
    if (static_cast<std::uint8_t>(e->status()) == kStatusDeleted)
      refuse(file, "node with deleted status");
}

// Every registry row's strings are UTF-8, checked before any row is kept.
void check_rows(const fb::SnapshotRoot& root, const fs::path& file) {
  const auto* rows = root.indexed_files();
  if (rows == nullptr) return;
  for (flatbuffers::uoffset_t i = 0; i < rows->size(); ++i) {
    const fb::IndexedFileEntry& row = *rows->Get(i);
    for (const auto& [field, value] :
         {std::pair{"file_path", row.file_path()}, std::pair{"git_sha", row.git_sha()}})
      if (value != nullptr && !valid_utf8(value->string_view()))
        refuse(file, "indexed file " + std::to_string(i) + "'s " + field + " is not UTF-8");
  }
}

// The parts beside graph.fb are exactly graph.1.fb .. graph.<count-1>.fb.
void check_parts(const OpenFiles& files, std::size_t count) {
  for (const OpenFiles::Part& part : files.parts)
    if (part.index >= count)
      refuse(files.dir / part_file_name(part.index),
             count == 1
                 ? "a graph part beside a graph.fb of one part"
                 : "a graph part beyond the " + std::to_string(count) + " parts graph.fb names");
  for (std::size_t i = 1; i < count; ++i)
    if (files.parts.size() < i || files.parts[i - 1].index != i)
      fail(ErrorKind::corruption,
           "snapshot: cannot open for read: " + (files.dir / part_file_name(i)).string());
}

}  // namespace

void load(const OpenFiles& files, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files, JournalMark* mark) {
  // Both FlatBuffers files are read and verified before anything is applied,
  // so a refused file leaves the store as the reset left it. A manifest that
  // is missing altogether is reported at its own step, after graph and vectors.
  // Each file is read once into memory of our own, and checked and used
  // there; graph.fb's buffer is then reused for vectors.usearch.
  const fs::path graph_file = files.dir / "graph.fb";
  const fs::path manifest_file = files.dir / "manifest.fb";
  io::FileBuffer buffer;
  read_verified(buffer, files.graph, files.graph_error, graph_file);
  const fb::SnapshotRoot& graph_root = *fb::GetSnapshotRoot(buffer.data());
  check_nodes(graph_root, graph_file);
  io::FileBuffer manifest_bytes;
  auto read_manifest = [&] {
    read_verified(manifest_bytes, files.manifest, files.manifest_error, manifest_file);
    check_rows(*fb::GetSnapshotRoot(manifest_bytes.data()), manifest_file);
  };
  const bool manifest_read = files.manifest >= 0;
  if (manifest_read) read_manifest();

  // A split graph: every part is there, and none beyond them, before
  // anything is applied; each part is checked to belong to this snapshot in
  // this place before its nodes are.
  const fb::GraphPart* part = graph_root.part();
  const std::size_t count = part != nullptr ? part->count() : 1;
  const std::uint64_t snapshot_mark = part != nullptr ? part->snapshot() : 0;
  if (part != nullptr && (part->index() != 0 || part->first_node() != 0 || count == 0))
    refuse(graph_file, "part " + std::to_string(part->index()) + " of " + std::to_string(count) +
                           " where the first is expected");
  check_parts(files, count);

  GraphLoader loader(graph);
  auto apply = [&](const fb::SnapshotRoot& root, const fs::path& file) {
    std::string refusal = loader.add_nodes(root);
    if (refusal.empty()) refusal = loader.add_edges(root);
    if (!refusal.empty()) {
      graph = Graph();  // as the reset left it
      refuse(file, refusal);
    }
  };
  apply(graph_root, graph_file);
  for (std::size_t i = 1; i < count; ++i) {
    const OpenFiles::Part& opened = files.parts[i - 1];
    const fs::path file = files.dir / part_file_name(i);
    read_verified(buffer, opened.fd, opened.error, file);
    const fb::SnapshotRoot& root = *fb::GetSnapshotRoot(buffer.data());
    const fb::GraphPart* place = root.part();
    if (place == nullptr || place->snapshot() != snapshot_mark)
      refuse(file, "a part of another snapshot than " + graph_file.string());
    if (place->index() != i || place->count() != count)
      refuse(file, "part " + std::to_string(place->index()) + " of " +
                       std::to_string(place->count()) + " where part " + std::to_string(i) +
                       " of " + std::to_string(count) + " is expected");
    if (place->first_node() != graph.nodes().size())
      refuse(file, "its nodes start at " + std::to_string(place->first_node()) +
                       ", the parts before it end at " + std::to_string(graph.nodes().size()));
    check_nodes(root, file);
    apply(root, file);
  }
  loader.finish();
  graph.rebuild();

  load_vectors(files, graph, vectors, buffer);
  // A vector is kept only under the index of a node that has an embedding,
  // typed like that node.
  std::vector<std::int16_t> type_by_key(graph.nodes().size(), -1);
  for (std::size_t i = 0; i < graph.nodes().size(); ++i)
    if (!graph.nodes()[i].embedding.empty()) type_by_key[i] = graph.nodes()[i].type;
  vectors.adopt_types(type_by_key);

  if (!manifest_read) read_manifest();
  indexed_files.clear();
  const fb::SnapshotRoot& manifest_root = *fb::GetSnapshotRoot(manifest_bytes.data());
  if (mark != nullptr) {
    *mark = JournalMark();
    if (const fb::JournalMark* found = manifest_root.journal()) {
      mark->present = true;
      mark->salt = found->salt();
      mark->previous_salt = found->previous_salt();
      mark->sequence = found->sequence();
    }
  }
  if (const auto* rows = manifest_root.indexed_files()) {
    indexed_files.reserve(rows->size());
    for (const fb::IndexedFileEntry* e : *rows)
      indexed_files.push_back(
          {string_of(e->file_path()), string_of(e->git_sha()), e->indexed_at()});
  }
}

}  // namespace ostrel::snapshot
