#include "snapshot/graph_codec.h"

#include <cstring>
#include <string>
#include <vector>

#include "snapshot_generated.h"

namespace ostrel::snapshot {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;

StringOffset string_or_absent(flatbuffers::FlatBufferBuilder& b, const std::string& s) {
  return s.empty() ? StringOffset(0) : b.CreateString(s);
}

std::string string_of(const flatbuffers::String* s) {
  return s == nullptr ? std::string() : s->str();
}

flatbuffers::Offset<fb::NodeEntry> pack_node(flatbuffers::FlatBufferBuilder& b, const NodeData& n) {
  // Creation order of the object form's pack: strings and the embedding in
  // field order, then the table.
  const auto id = string_or_absent(b, n.id);
  const auto deleted_by_commit = string_or_absent(b, n.deleted_by_commit);
  const auto source_file = string_or_absent(b, n.source_file);
  const auto git_sha = string_or_absent(b, n.git_sha);
  const auto text = string_or_absent(b, n.text);
  const auto value = string_or_absent(b, n.value);
  const auto symbol_name = string_or_absent(b, n.symbol_name);
  const auto signature = string_or_absent(b, n.signature);
  const auto docstring = string_or_absent(b, n.docstring);
  const auto body = string_or_absent(b, n.body);
  const auto embedding = n.embedding.empty() ? flatbuffers::Offset<flatbuffers::Vector<double>>(0)
                                             : b.CreateVector(n.embedding);
  const auto embedding_model = string_or_absent(b, n.embedding_model);
  const auto embedding_model_version = string_or_absent(b, n.embedding_model_version);
  return fb::CreateNodeEntry(
      b, id, static_cast<std::int8_t>(n.type), static_cast<std::int8_t>(n.status), n.indexed_at,
      n.deleted_at, deleted_by_commit, source_file, git_sha, static_cast<std::int8_t>(n.cue_type),
      text, static_cast<std::int8_t>(n.category), value, static_cast<std::int8_t>(n.kind),
      static_cast<std::int8_t>(n.memory_layer), symbol_name, signature, docstring, body, embedding,
      embedding_model, embedding_model_version);
}

flatbuffers::Offset<fb::EdgeEntry> pack_edge(flatbuffers::FlatBufferBuilder& b, const Edge& e) {
  const auto source_file = string_or_absent(b, e.source_file);
  const auto git_sha = string_or_absent(b, e.git_sha);
  return fb::CreateEdgeEntry(b, e.source, e.target, static_cast<std::int8_t>(e.type), source_file,
                             git_sha, e.indexed_at);
}

NodeData node_from(const fb::NodeEntry& e) {
  NodeData n;
  n.id = string_of(e.id());
  n.type = static_cast<std::uint8_t>(e.type());
  n.status = static_cast<std::uint8_t>(e.status());
  n.indexed_at = e.indexed_at();
  n.deleted_at = e.deleted_at();
  n.deleted_by_commit = string_of(e.deleted_by_commit());
  n.source_file = string_of(e.source_file());
  n.git_sha = string_of(e.git_sha());
  n.cue_type = static_cast<std::uint8_t>(e.cue_type());
  n.text = string_of(e.text());
  n.category = static_cast<std::uint8_t>(e.category());
  n.value = string_of(e.value());
  n.kind = static_cast<std::uint8_t>(e.kind());
  n.memory_layer = static_cast<std::uint8_t>(e.memory_layer());
  n.symbol_name = string_of(e.symbol_name());
  n.signature = string_of(e.signature());
  n.docstring = string_of(e.docstring());
  n.body = string_of(e.body());
  const auto* embedding = e.embedding();
  if (embedding != nullptr && embedding->size() != 0) {
    // The verifier checks the vector's length field for 4-byte alignment
    // only, so its doubles may sit at 4 mod 8: copy bytes, never load them
    // as doubles in place.
    n.embedding.resize(embedding->size());
    std::memcpy(n.embedding.data(), embedding->Data(), embedding->size() * sizeof(double));
#if !FLATBUFFERS_LITTLEENDIAN
    for (double& value : n.embedding) value = flatbuffers::EndianScalar(value);
#endif
  }
  n.embedding_model = string_of(e.embedding_model());
  n.embedding_model_version = string_of(e.embedding_model_version());
  return n;
}

}  // namespace

std::size_t packed_size_bound(const Graph& graph) {
  std::size_t bound = 64;
  for (const NodeData& n : graph.nodes) {
    bound += 160 + n.embedding.size() * 8;
    for (const std::string* s : {&n.id, &n.deleted_by_commit, &n.source_file, &n.git_sha, &n.text,
                                 &n.value, &n.symbol_name, &n.signature, &n.docstring, &n.body,
                                 &n.embedding_model, &n.embedding_model_version})
      bound += s->size() + 8;
  }
  for (const Edge& e : graph.edges) bound += 64 + e.source_file.size() + e.git_sha.size() + 16;
  return bound;
}

void pack_graph(const Graph& graph, flatbuffers::FlatBufferBuilder& builder) {
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NodeEntry>>> nodes = 0;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::EdgeEntry>>> edges = 0;
  if (!graph.nodes.empty()) {
    std::vector<flatbuffers::Offset<fb::NodeEntry>> tables;
    tables.reserve(graph.nodes.size());
    for (const NodeData& n : graph.nodes) tables.push_back(pack_node(builder, n));
    nodes = builder.CreateVector(tables);
  }
  if (!graph.edges.empty()) {
    std::vector<flatbuffers::Offset<fb::EdgeEntry>> tables;
    tables.reserve(graph.edges.size());
    for (const Edge& e : graph.edges) tables.push_back(pack_edge(builder, e));
    edges = builder.CreateVector(tables);
  }
  builder.Finish(fb::CreateSnapshotRoot(builder, nodes, edges, 0));
}

void apply_graph(const fb::SnapshotRoot& root, Graph& graph) {
  if (const auto* nodes = root.nodes()) {
    graph.nodes.reserve(nodes->size());
    graph.id_to_index.reserve(nodes->size());
    for (const fb::NodeEntry* e : *nodes) graph.upsert_node(node_from(*e));
  }
  if (const auto* edges = root.edges()) {
    graph.edges.reserve(edges->size());
    graph.edge_index.reserve(edges->size());
    const std::size_t node_count = graph.nodes.size();
    for (const fb::EdgeEntry* e : *edges) {
      // An edge naming no node of the file cannot be kept.
      if (e->source() >= node_count || e->target() >= node_count) continue;
      Edge edge;
      edge.source = e->source();
      edge.target = e->target();
      edge.type = static_cast<std::uint8_t>(e->type());
      edge.source_file = string_of(e->source_file());
      edge.git_sha = string_of(e->git_sha());
      edge.indexed_at = e->indexed_at();
      graph.add_edge(std::move(edge));
    }
  }
}

}  // namespace ostrel::snapshot
