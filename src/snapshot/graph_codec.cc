#include "snapshot/graph_codec.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "snapshot_generated.h"

namespace ostrel::snapshot {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;

StringOffset string_or_absent(flatbuffers::FlatBufferBuilder& b, const SharedString& s) {
  return s.empty() ? StringOffset(0) : b.CreateString(s.data(), s.size());
}

SharedString string_of(const flatbuffers::String* s) {
  return s == nullptr ? SharedString() : SharedString(s->string_view());
}

// The string as a record holds it: `recent` is the value last read for the
// same field, whose storage is shared when the bytes are equal (a file's
// nodes and edges lie together and repeat its name, commit and model).
SharedString shared_string_of(const flatbuffers::String* s, SharedString& recent) {
  if (s == nullptr || s->size() == 0) return {};
  const std::string_view bytes = s->string_view();
  if (recent != bytes) recent = SharedString(bytes);
  return recent;
}

// The record fields whose values come in runs (provenance: the file, the
// commits, the model), read through shared_string_of; the others (the id,
// the texts) differ from node to node.
constexpr bool comes_in_runs(std::string_view field) {
  return field == "source_file" || field == "git_sha" || field == "deleted_by_commit" ||
         field == "embedding_model" || field == "embedding_model_version";
}

// The last value read for each string field of the records; the edges'
// file and commit are compared with the records' fields of the same name.
struct RecentStrings {
#define OSTREL_RECENT_STRING(name) SharedString name;
#define OSTREL_RECENT_BYTE(name)
#define OSTREL_RECENT_LONG(name)
#define OSTREL_RECENT_EMBEDDING(name)
#define OSTREL_RECENT_FIELD(kind, name, init) OSTREL_RECENT_##kind(name)
  OSTREL_NODE_FIELDS(OSTREL_RECENT_FIELD)
#undef OSTREL_RECENT_FIELD
#undef OSTREL_RECENT_STRING
#undef OSTREL_RECENT_BYTE
#undef OSTREL_RECENT_LONG
#undef OSTREL_RECENT_EMBEDDING
};

// Per kind of node field: what the builder is given for it, and what is read back.
StringOffset pack_STRING(flatbuffers::FlatBufferBuilder& b, const SharedString& s) {
  return string_or_absent(b, s);
}
std::int8_t pack_BYTE(flatbuffers::FlatBufferBuilder&, std::uint8_t value) {
  return static_cast<std::int8_t>(value);
}
std::int64_t pack_LONG(flatbuffers::FlatBufferBuilder&, std::int64_t value) {
  return value;
}
flatbuffers::Offset<flatbuffers::Vector<double>> pack_EMBEDDING(flatbuffers::FlatBufferBuilder& b,
                                                                const Embedding& e) {
  if (e.empty()) return 0;
  // Laid out exactly as CreateVector lays out the doubles, written in place:
  // an exact embedding is widened from its floats on the way.
  std::uint8_t* out = nullptr;
  const auto offset = b.CreateUninitializedVector(e.size(), sizeof(double), &out);
  const float* floats = e.exact() ? e.floats() : nullptr;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const double value = flatbuffers::EndianScalar(floats != nullptr ? double{floats[i]} : e[i]);
    std::memcpy(out + i * sizeof(double), &value, sizeof value);
  }
  return offset;
}

std::uint8_t unpack_BYTE(std::int8_t value) {
  return static_cast<std::uint8_t>(value);
}
std::int64_t unpack_LONG(std::int64_t value) {
  return value;
}
Embedding unpack_EMBEDDING(const flatbuffers::Vector<double>* embedding) {
  if (embedding == nullptr || embedding->size() == 0) return {};
  // The verifier checks the vector's length field for 4-byte alignment only,
  // so its doubles may sit at 4 mod 8: copy bytes, never load them as doubles
  // in place.
  const std::uint8_t* bytes = embedding->Data();
  return Embedding::build(embedding->size(), [bytes](std::size_t i) {
    double value;
    std::memcpy(&value, bytes + i * sizeof(double), sizeof value);
    return flatbuffers::EndianScalar(value);
  });
}

// Bytes a field adds to the packed table at most, beyond the table's fixed part.
std::size_t bound_STRING(const SharedString& s) {
  return s.size() + 8;
}
std::size_t bound_BYTE(std::uint8_t) {
  return 0;
}
std::size_t bound_LONG(std::int64_t) {
  return 0;
}
std::size_t bound_EMBEDDING(const Embedding& e) {
  return e.size() * 8;
}

flatbuffers::Offset<fb::NodeEntry> pack_node(flatbuffers::FlatBufferBuilder& b, const NodeData& n) {
  // Strings and the embedding are created in field order, as the object
  // form's pack does, then the table from every field in order.
#define OSTREL_PACK_FIELD(kind, name, init) const auto name = pack_##kind(b, n.name);
#define OSTREL_FIELD_ARGUMENT(kind, name, init) , name
  OSTREL_NODE_FIELDS(OSTREL_PACK_FIELD)
  return fb::CreateNodeEntry(b OSTREL_NODE_FIELDS(OSTREL_FIELD_ARGUMENT));
#undef OSTREL_PACK_FIELD
#undef OSTREL_FIELD_ARGUMENT
}

flatbuffers::Offset<fb::EdgeEntry> pack_edge(flatbuffers::FlatBufferBuilder& b, const Edge& e,
                                             NodeIndex source, NodeIndex target) {
  const auto source_file = string_or_absent(b, e.source_file);
  const auto git_sha = string_or_absent(b, e.git_sha);
  return fb::CreateEdgeEntry(b, source, target, static_cast<std::int8_t>(e.type), source_file,
                             git_sha, e.indexed_at);
}

// The record of a table whose embedding was unpacked beforehand.
NodeData node_from(const fb::NodeEntry& e, Embedding embedding, RecentStrings& recent) {
  NodeData n;
#define OSTREL_UNPACK_STRING(name) \
  n.name = comes_in_runs(#name) ? shared_string_of(e.name(), recent.name) : string_of(e.name());
#define OSTREL_UNPACK_BYTE(name) n.name = unpack_BYTE(e.name());
#define OSTREL_UNPACK_LONG(name) n.name = unpack_LONG(e.name());
#define OSTREL_UNPACK_EMBEDDING(name) n.name = std::move(embedding);
#define OSTREL_UNPACK_FIELD(kind, name, init) OSTREL_UNPACK_##kind(name)
  OSTREL_NODE_FIELDS(OSTREL_UNPACK_FIELD)
#undef OSTREL_UNPACK_FIELD
#undef OSTREL_UNPACK_STRING
#undef OSTREL_UNPACK_BYTE
#undef OSTREL_UNPACK_LONG
#undef OSTREL_UNPACK_EMBEDDING
  return n;
}

}  // namespace

std::size_t packed_size_bound(const Graph& graph) {
  std::size_t bound = 64;
  for (const NodeData& n : graph.nodes()) {
    bound += 160;
#define OSTREL_BOUND_FIELD(kind, name, init) bound += bound_##kind(n.name);
    OSTREL_NODE_FIELDS(OSTREL_BOUND_FIELD)
#undef OSTREL_BOUND_FIELD
  }
  for (const Edge& e : graph.edges()) bound += 64 + e.source_file.size() + e.git_sha.size() + 16;
  return bound;
}

void pack_graph(const Graph& graph, const std::vector<NodeIndex>& dense,
                flatbuffers::FlatBufferBuilder& builder) {
  // Removed slots and tombstoned edges are left out, and the others numbered
  // as compaction would number them.
  auto number = [&](NodeIndex v) { return dense.empty() ? v : dense[v]; };
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NodeEntry>>> nodes = 0;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::EdgeEntry>>> edges = 0;
  if (graph.live_nodes() != 0) {
    std::vector<flatbuffers::Offset<fb::NodeEntry>> tables;
    tables.reserve(graph.live_nodes());
    for (NodeIndex v = 0; v < graph.nodes().size(); ++v)
      if (!graph.is_removed(v)) tables.push_back(pack_node(builder, graph.node(v)));
    nodes = builder.CreateVector(tables);
  }
  if (graph.live_edges() != 0) {
    std::vector<flatbuffers::Offset<fb::EdgeEntry>> tables;
    tables.reserve(graph.live_edges());
    for (const Edge& e : graph.edges())
      if (e.source != INVALID_NODE)
        tables.push_back(pack_edge(builder, e, number(e.source), number(e.target)));
    edges = builder.CreateVector(tables);
  }
  builder.Finish(fb::CreateSnapshotRoot(builder, nodes, edges, 0));
}

bool apply_graph(const fb::SnapshotRoot& root, Graph& graph) {
  RecentStrings recent;
  if (const auto* nodes = root.nodes()) {
    graph.reserve(nodes->size(), root.edges() != nullptr ? root.edges()->size() : 0);
    // Embeddings first, all of them: allocated one after another, they lie
    // side by side in node order, which is the order of the index's slots,
    // instead of between the records' strings (searches read them in bulk).
    std::vector<Embedding> embeddings;
    embeddings.reserve(nodes->size());
    for (const fb::NodeEntry* e : *nodes) embeddings.push_back(unpack_EMBEDDING(e->embedding()));
    // A new id takes the next index; a repeated one lands on its earlier node.
    const std::size_t first = graph.nodes().size();
    for (flatbuffers::uoffset_t i = 0; i < nodes->size(); ++i) {
      const NodeIndex at =
          graph.upsert_node(node_from(*nodes->Get(i), std::move(embeddings[i]), recent));
      if (at != first + i) return false;
    }
  }
  if (const auto* edges = root.edges()) {
    const std::size_t node_count = graph.nodes().size();
    std::vector<Edge> loaded;
    loaded.reserve(edges->size());
    for (const fb::EdgeEntry* e : *edges) {
      // An edge naming no node of the file cannot be kept.
      if (e->source() >= node_count || e->target() >= node_count) continue;
      Edge edge;
      edge.source = e->source();
      edge.target = e->target();
      edge.type = static_cast<std::uint8_t>(e->type());
      edge.source_file = shared_string_of(e->source_file(), recent.source_file);
      edge.git_sha = shared_string_of(e->git_sha(), recent.git_sha);
      edge.indexed_at = e->indexed_at();
      loaded.push_back(std::move(edge));
    }
    if (graph.edges().empty()) {
      graph.add_loaded_edges(std::move(loaded));
    } else {
      for (Edge& edge : loaded) graph.add_edge(std::move(edge));
    }
  }
  return true;
}

}  // namespace ostrel::snapshot
