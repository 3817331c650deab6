#include "snapshot/graph_codec.h"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "snapshot_generated.h"

namespace ostrel::snapshot {

namespace {

using StringOffset = flatbuffers::Offset<flatbuffers::String>;

// A string read from a file: `utf8` turns false when its bytes are not
// UTF-8, which Python could not decode (the record is then refused).
SharedString string_of(const flatbuffers::String* s, bool& utf8) {
  if (s == nullptr) return {};
  const std::string_view bytes = s->string_view();
  if (!valid_utf8(bytes)) utf8 = false;
  return SharedString(bytes);
}

// The string as a record holds it: `recent` is the value last read for the
// same field, whose storage is shared when the bytes are equal (a file's
// nodes and edges lie together and repeat its name, commit and model). Only
// a value other than the recent one is checked for UTF-8 again.
SharedString shared_string_of(const flatbuffers::String* s, SharedString& recent, bool& utf8) {
  if (s == nullptr || s->size() == 0) return {};
  const std::string_view bytes = s->string_view();
  if (recent != bytes) {
    if (!valid_utf8(bytes)) utf8 = false;
    recent = SharedString(bytes);
  }
  return recent;
}

// "<what> <index>'s <field> is not UTF-8", a load's refusal.
std::string not_utf8(const char* what, std::size_t index, const char* field) {
  return std::string(what) + " " + std::to_string(index) + "'s " + field + " is not UTF-8";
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
StringOffset pack_STRING(GraphBuilder& b, const SharedString& s) {
  return b.string(s);
}
std::int8_t pack_BYTE(GraphBuilder&, std::uint8_t value) {
  return static_cast<std::int8_t>(value);
}
std::int64_t pack_LONG(GraphBuilder&, std::int64_t value) {
  return value;
}
flatbuffers::Offset<flatbuffers::Vector<double>> pack_EMBEDDING(GraphBuilder& b,
                                                                const Embedding& e) {
  return b.embedding(e);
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

flatbuffers::Offset<fb::NodeEntry> pack_node(GraphBuilder& b, const NodeData& n) {
  // Strings and the embedding are created in field order, as the object
  // form's pack does, then the table from every field in order.
#define OSTREL_PACK_FIELD(kind, name, init) const auto name = pack_##kind(b, n.name);
#define OSTREL_FIELD_ARGUMENT(kind, name, init) , name
  OSTREL_NODE_FIELDS(OSTREL_PACK_FIELD)
  return fb::CreateNodeEntry(b OSTREL_NODE_FIELDS(OSTREL_FIELD_ARGUMENT));
#undef OSTREL_PACK_FIELD
#undef OSTREL_FIELD_ARGUMENT
}

flatbuffers::Offset<fb::EdgeEntry> pack_edge(GraphBuilder& b, const Edge& e, NodeIndex source,
                                             NodeIndex target) {
  const auto source_file = b.string(e.source_file);
  const auto git_sha = b.string(e.git_sha);
  return fb::CreateEdgeEntry(b, source, target, static_cast<std::int8_t>(e.type), source_file,
                             git_sha, e.indexed_at);
}

// The record of a table whose embedding was unpacked beforehand; `bad_field`
// names the first string field that is not UTF-8, if one is not.
NodeData node_from(const fb::NodeEntry& e, Embedding embedding, RecentStrings& recent,
                   const char*& bad_field) {
  NodeData n;
  bool utf8 = true;
#define OSTREL_UNPACK_STRING(name)                                              \
  n.name = comes_in_runs(#name) ? shared_string_of(e.name(), recent.name, utf8) \
                                : string_of(e.name(), utf8);                    \
  if (!utf8 && bad_field == nullptr) bad_field = #name;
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

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p != end) {
    // Most text is ASCII: eight bytes at a time while no high bit is set.
    std::uint64_t word;
    while (end - p >= 8 && (std::memcpy(&word, p, 8), (word & 0x8080808080808080ULL) == 0)) p += 8;
    if (p == end) break;
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    // The continuation bytes a lead byte takes, and the range of the first
    // of them that excludes overlong forms, surrogates and values past U+10FFFF.
    std::ptrdiff_t more = 0;
    unsigned low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (end - p <= more || p[1] < low || p[1] > high) return false;
    for (std::ptrdiff_t i = 2; i <= more; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += more + 1;
  }
  return true;
}

GraphBuilder::GraphBuilder(std::size_t initial_size, flatbuffers::Allocator* allocator, bool sizing)
    : flatbuffers::FlatBufferBuilder(initial_size, allocator), sizing_(sizing) {}

StringOffset GraphBuilder::string(const SharedString& s) {
  if (s.empty()) return 0;
  if (!sizing_) return CreateString(s.data(), s.size());
  // CreateString's layout, the characters left unwritten.
  NotNested();
  PreAlign<flatbuffers::uoffset_t>(s.size() + 1);
  buf_.fill(1);
  buf_.make_space(s.size());
  PushElement(static_cast<flatbuffers::uoffset_t>(s.size()));
  return StringOffset(GetSize());
}

flatbuffers::Offset<flatbuffers::Vector<double>> GraphBuilder::embedding(const Embedding& e) {
  if (e.empty()) return 0;
  // Laid out exactly as CreateVector lays out the doubles, written in place:
  // an exact embedding is widened from its floats on the way.
  std::uint8_t* out = nullptr;
  const auto offset = CreateUninitializedVector(e.size(), sizeof(double), &out);
  if (sizing_) return offset;
  const float* floats = e.exact() ? e.floats() : nullptr;
  for (std::size_t i = 0; i < e.size(); ++i) {
    const double value = flatbuffers::EndianScalar(floats != nullptr ? double{floats[i]} : e[i]);
    std::memcpy(out + i * sizeof(double), &value, sizeof value);
  }
  return offset;
}

std::size_t node_bound(const NodeData& n) {
  std::size_t bound = 160;
#define OSTREL_BOUND_FIELD(kind, name, init) bound += bound_##kind(n.name);
  OSTREL_NODE_FIELDS(OSTREL_BOUND_FIELD)
#undef OSTREL_BOUND_FIELD
  return bound;
}

std::size_t edge_bound(const Edge& e) {
  return 64 + e.source_file.size() + e.git_sha.size() + 16;
}

std::size_t packed_size_bound(const Graph& graph) {
  std::size_t bound = 64;
  for (NodeIndex v = 0; v < graph.nodes().size(); ++v)
    if (!graph.is_removed(v)) bound += node_bound(graph.node(v));
  for (const Edge& e : graph.edges())
    if (e.source != INVALID_NODE) bound += edge_bound(e);
  return bound;
}

void pack_graph_part(const Graph& graph, const DenseNumbering& dense, const PartPlan& plan,
                     const PartPlace* place, GraphBuilder& builder, const TableDone& table_done) {
  // Removed slots and tombstoned edges are left out, and the others numbered
  // as compaction would number them.
  auto number = [&](NodeIndex v) { return dense.empty() ? v : dense[v]; };
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::NodeEntry>>> nodes = 0;
  flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::EdgeEntry>>> edges = 0;
  if (plan.nodes != 0) {
    std::vector<flatbuffers::Offset<fb::NodeEntry>> tables;
    tables.reserve(plan.nodes);
    for (std::size_t v = plan.node_begin; v < plan.node_end; ++v) {
      if (graph.is_removed(static_cast<NodeIndex>(v))) continue;
      tables.push_back(pack_node(builder, graph.nodes()[v]));
      if (table_done) table_done(builder, tables.back().o);
    }
    nodes = builder.CreateVector(tables);
  }
  if (plan.edges != 0) {
    std::vector<flatbuffers::Offset<fb::EdgeEntry>> tables;
    tables.reserve(plan.edges);
    for (std::size_t i = plan.edge_begin; i < plan.edge_end; ++i) {
      const Edge& e = graph.edges()[i];
      if (e.source == INVALID_NODE) continue;
      tables.push_back(pack_edge(builder, e, number(e.source), number(e.target)));
      if (table_done) table_done(builder, tables.back().o);
    }
    edges = builder.CreateVector(tables);
  }
  flatbuffers::Offset<fb::GraphPart> part = 0;
  if (place != nullptr) {
    part = fb::CreateGraphPart(builder, place->snapshot, place->index, place->count,
                               static_cast<std::uint32_t>(plan.first_node));
    if (table_done) table_done(builder, part.o);
  }
  const auto root = fb::CreateSnapshotRoot(builder, nodes, edges, 0, part);
  if (table_done) table_done(builder, root.o);
  builder.Finish(root);
}

void pack_graph(const Graph& graph, const DenseNumbering& dense, GraphBuilder& builder) {
  PartPlan whole;
  whole.node_end = graph.nodes().size();
  whole.edge_end = graph.edges().size();
  whole.nodes = graph.live_nodes();
  whole.edges = graph.live_edges();
  pack_graph_part(graph, dense, whole, nullptr, builder);
}

struct GraphLoader::Recent {
  RecentStrings strings;
};

GraphLoader::GraphLoader(Graph& graph) : graph_(graph), recent_(std::make_unique<Recent>()) {}
GraphLoader::~GraphLoader() = default;

std::string GraphLoader::add_nodes(const fb::SnapshotRoot& root) {
  const auto* nodes = root.nodes();
  if (nodes == nullptr) return {};
  const std::size_t edges = root.edges() != nullptr ? root.edges()->size() : 0;
  graph_.reserve(graph_.nodes().size() + nodes->size(), graph_.edges().size() + edges);
  // One pass over the tables: each record with its embedding, read while its
  // table is at hand (a second pass met every table again after 300 MB of
  // other bytes). Embeddings of one width lie side by side in node order all
  // the same, in the row pool's slabs, whatever is allocated between them.
  // A new id takes the next index; a repeated one lands on its earlier node.
  const std::size_t first = graph_.nodes().size();
  constexpr flatbuffers::uoffset_t kAhead = 4;
  for (flatbuffers::uoffset_t i = 0; i < nodes->size(); ++i) {
    // The tables lie a record's size apart: fetched ahead, the next ones come
    // in while this one is read.
    if (i + kAhead < nodes->size()) __builtin_prefetch(nodes->Get(i + kAhead));
    const fb::NodeEntry& entry = *nodes->Get(i);
    const char* bad_field = nullptr;
    NodeData node =
        node_from(entry, unpack_EMBEDDING(entry.embedding()), recent_->strings, bad_field);
    if (bad_field != nullptr) return not_utf8("node", i, bad_field);
    if (graph_.upsert_node(std::move(node)) != first + i) return "node id repeated";
  }
  return {};
}

std::string GraphLoader::add_edges(const fb::SnapshotRoot& root) {
  const auto* edges = root.edges();
  if (edges == nullptr) return {};
  edges_.reserve(edges_.size() + edges->size());
  for (flatbuffers::uoffset_t i = 0; i < edges->size(); ++i) {
    const fb::EdgeEntry* e = edges->Get(i);
    Edge edge;
    edge.source = e->source();
    edge.target = e->target();
    edge.type = static_cast<std::uint8_t>(e->type());
    bool utf8 = true;
    edge.source_file = shared_string_of(e->source_file(), recent_->strings.source_file, utf8);
    if (!utf8) return not_utf8("edge", i, "source_file");
    edge.git_sha = shared_string_of(e->git_sha(), recent_->strings.git_sha, utf8);
    if (!utf8) return not_utf8("edge", i, "git_sha");
    edge.indexed_at = e->indexed_at();
    edges_.push_back(std::move(edge));
  }
  return {};
}

void GraphLoader::finish() {
  // An edge naming no node of the files cannot be kept.
  const std::size_t node_count = graph_.nodes().size();
  std::size_t kept = 0;
  for (std::size_t i = 0; i < edges_.size(); ++i) {
    if (edges_[i].source >= node_count || edges_[i].target >= node_count) continue;
    if (kept != i) edges_[kept] = std::move(edges_[i]);
    ++kept;
  }
  edges_.resize(kept);
  if (graph_.edges().empty()) {
    graph_.add_loaded_edges(std::move(edges_));
  } else {
    for (Edge& edge : edges_) graph_.add_edge(std::move(edge));
  }
  edges_ = {};
}

bool apply_graph(const fb::SnapshotRoot& root, Graph& graph) {
  GraphLoader loader(graph);
  if (!loader.add_nodes(root).empty() || !loader.add_edges(root).empty()) return false;
  loader.finish();
  return true;
}

}  // namespace ostrel::snapshot
