// Graph files in bounded memory and graphs split into parts: the streamed
// writer's bytes against packing in memory, a split graph's round trip, and
// the file sizes a commit measures before it writes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "snapshot/graph_codec.h"
#include "snapshot/graph_file.h"
#include "snapshot/snapshot.h"
#include "snapshot_generated.h"
#include "store/store.h"
#include "vector/vector_index.h"

using namespace ostrel;
using namespace ostrel::snapshot;
namespace fs = std::filesystem;

namespace {

std::vector<std::uint8_t> file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// A graph whose records differ in which fields they fill (so their tables
// use many vtables, spread over the whole buffer) and whose embeddings make
// it `dims` x 8 bytes a node, with `edges_per_node` edges a node.
Graph varied_graph(std::size_t nodes, std::size_t dims, std::size_t edges_per_node) {
  std::mt19937 rnd(7);
  Graph graph;
  for (std::size_t i = 0; i < nodes; ++i) {
    NodeData n;
    n.id = "node-" + std::to_string(i);
    n.type = static_cast<std::uint8_t>(i % 3);
    const unsigned fill = rnd();
    if (fill & 1) n.text = std::string(rnd() % 300, 't');
    if (fill & 2) n.body = std::string(rnd() % 900, 'b');
    if (fill & 4) n.source_file = "src/f" + std::to_string(i % 50) + ".py";
    if (fill & 8) n.git_sha = "sha" + std::to_string(i % 7);
    if (fill & 16) n.indexed_at = static_cast<std::int64_t>(i) * 1000;
    if (fill & 32) n.category = static_cast<std::uint8_t>(fill >> 8);
    if (fill & 64) n.deleted_at = -static_cast<std::int64_t>(i);
    if ((fill & 128) == 0) {
      std::vector<double> e(dims);
      for (std::size_t k = 0; k < dims; ++k) e[k] = static_cast<float>(rnd() % 1000) / 999.0;
      if (fill & 256) e[0] = 0.1;  // not a float: doubles kept
      n.embedding = Embedding(e);
    }
    graph.upsert_node(n);
  }
  for (std::size_t i = 0; i < nodes * edges_per_node; ++i) {
    Edge e;
    e.source = static_cast<NodeIndex>(rnd() % nodes);
    e.target = static_cast<NodeIndex>(rnd() % nodes);
    e.type = static_cast<std::uint8_t>(i % 4);
    if (i % 3 != 0) e.source_file = "src/f" + std::to_string(i % 50) + ".py";
    e.indexed_at = static_cast<std::int64_t>(i);
    graph.add_edge(e);
  }
  graph.rebuild();
  return graph;
}

// Garbage in the middle of the arrays, the graph left tidy: every fifth
// node removed with its edges (and its vector), then one file's nodes.
void add_garbage(Graph& graph, VectorIndex* vectors) {
  std::vector<NodeIndex> removed;
  for (NodeIndex v = 3; v < graph.nodes().size(); v += 5) {
    graph.remove_node(v);
    removed.push_back(v);
  }
  for (NodeIndex v : graph.remove_nodes_for_file("src/f7.py")) removed.push_back(v);
  graph.drop_deleted_status();
  if (vectors != nullptr)
    for (NodeIndex v : removed) vectors->remove(v);
}

// A graph file's bytes with its part's snapshot mark (random, one per
// snapshot) zeroed; it must be found exactly once.
std::vector<std::uint8_t> unmarked(const fs::path& file) {
  std::vector<std::uint8_t> bytes = file_bytes(file);
  if (!verify_snapshot(bytes)) return {};
  const fb::GraphPart* part = fb::GetSnapshotRoot(bytes.data())->part();
  if (part == nullptr) return bytes;
  const std::uint64_t mark = flatbuffers::EndianScalar(part->snapshot());
  std::size_t found = 0;
  for (std::size_t at = 0; at + sizeof mark <= bytes.size(); ++at)
    if (std::memcmp(bytes.data() + at, &mark, sizeof mark) == 0) {
      std::memset(bytes.data() + at, 0, sizeof mark);
      ++found;
    }
  EXPECT_EQ(found, 1u) << file;
  return bytes;
}

}  // namespace

TEST(GraphFile, StreamedBytesAreThoseOfPackingInMemory) {
  // Large enough that the window writes and gives back several chunks, and
  // its vtables lie on pages that are kept while the rest goes.
  const Graph graph = varied_graph(9000, 384, 3);
  GraphBuilder in_memory(packed_size_bound(graph));
  pack_graph(graph, {}, in_memory);
  const std::vector<std::uint8_t> expected(in_memory.GetBufferPointer(),
                                           in_memory.GetBufferPointer() + in_memory.GetSize());
  ASSERT_GT(expected.size(), std::size_t{16} << 20);  // two chunks and more

  const fs::path dir = scratch("ostrel_graph_file");
  const std::vector<PartPlan> plans = plan_parts(graph, GraphLimits{});
  ASSERT_EQ(plans.size(), 1u);
  const DenseNumbering own;  // no removed slot: every index is its own
  for (std::size_t stream_above : {std::size_t{0}, std::size_t{1} << 40}) {
    GraphFile file(graph, own, plans[0], std::nullopt, stream_above);
    EXPECT_EQ(file.measure(), expected.size()) << stream_above;
    file.write(dir / "graph.fb");
    EXPECT_EQ(file_bytes(dir / "graph.fb"), expected) << stream_above;
  }
  fs::remove_all(dir);
}

TEST(GraphFile, PartNamesAreExact) {
  EXPECT_EQ(part_file_name(0), "graph.fb");
  EXPECT_EQ(part_file_name(12), "graph.12.fb");
  EXPECT_EQ(part_index_of("graph.12.fb"), std::optional<std::size_t>(12));
  for (const char* other : {"graph.fb", "graph.0.fb", "graph.01.fb", "graph..fb", "graph.1x.fb",
                            "graph.1.fbx", "xgraph.1.fb", "graph.-1.fb", "graph.1234567890.fb"})
    EXPECT_FALSE(part_index_of(other).has_value()) << other;
}

TEST(GraphFile, PartsFollowEachOtherWithinTheirSize) {
  // Tidy, and with removed slots and tombstoned edges left in the arrays
  // (which the parts cover but do not count: each part's first node is
  // numbered by the live nodes before it).
  for (const bool with_garbage : {false, true}) {
    Graph graph = varied_graph(400, 16, 2);
    if (with_garbage) add_garbage(graph, nullptr);
    ASSERT_EQ(graph.garbage() != 0, with_garbage);
    const GraphLimits limits = GraphLimits::small(20000);
    const std::vector<PartPlan> plans = plan_parts(graph, limits);
    ASSERT_GT(plans.size(), 3u);
    std::size_t slots = 0, edge_ids = 0, nodes = 0, edges = 0;
    for (const PartPlan& p : plans) {
      EXPECT_EQ(p.node_begin, slots) << with_garbage;
      EXPECT_EQ(p.edge_begin, edge_ids) << with_garbage;
      EXPECT_EQ(p.first_node, nodes) << with_garbage;
      EXPECT_LE(p.bound, limits.part) << with_garbage;
      EXPECT_GT(p.nodes + p.edges, 0u) << with_garbage;
      slots = p.node_end;
      edge_ids = p.edge_end;
      nodes += p.nodes;
      edges += p.edges;
    }
    EXPECT_EQ(slots, graph.nodes().size()) << with_garbage;
    EXPECT_EQ(edge_ids, graph.edges().size()) << with_garbage;
    EXPECT_EQ(nodes, graph.live_nodes()) << with_garbage;
    EXPECT_EQ(edges, graph.live_edges()) << with_garbage;
  }
}

// Without compacting, a split graph with garbage is written as the same
// parts, byte for byte, as the graph compacted first (save for the random
// mark that ties each snapshot's parts together), and its index as the same
// vectors.usearch.
TEST(GraphParts, ASplitGraphWithGarbageWritesWhatItsCompactedFormWrites) {
  struct State {
    Graph graph;
    VectorIndex vectors{8, 64};
  };
  auto build = [](State& s) {
    s.graph = varied_graph(300, 8, 2);
    for (NodeIndex v = 0; v < s.graph.nodes().size(); ++v)
      if (!s.graph.node(v).embedding.empty())
        s.vectors.insert(v, s.graph.node(v).embedding, s.graph.node(v).type);
    add_garbage(s.graph, &s.vectors);
  };
  State as_is, compacted;
  build(as_is);
  build(compacted);
  compacted.vectors.remap_keys(compacted.graph.compact());
  ASSERT_GT(as_is.graph.garbage(), 0u);
  ASSERT_EQ(compacted.graph.garbage(), 0u);

  const fs::path base = scratch("ostrel_parts_dense");
  const GraphLimits limits = GraphLimits::small(16384);
  const std::vector<IndexedFile> rows = {{"src/f1.py", "sha", 1}};
  save(base / "as_is", as_is.graph, as_is.vectors, rows, limits);
  save(base / "compacted", compacted.graph, compacted.vectors, rows, limits);
  std::size_t parts = 0;
  for (; fs::exists(base / "compacted" / part_file_name(parts)); ++parts)
    EXPECT_EQ(unmarked(base / "as_is" / part_file_name(parts)),
              unmarked(base / "compacted" / part_file_name(parts)))
        << part_file_name(parts);
  EXPECT_GT(parts, 3u);
  EXPECT_FALSE(fs::exists(base / "as_is" / part_file_name(parts)));
  for (const char* name : {"vectors.usearch", "manifest.fb"})
    EXPECT_EQ(file_bytes(base / "as_is" / name), file_bytes(base / "compacted" / name)) << name;
  EXPECT_GT(as_is.graph.garbage(), 0u);  // only read
  fs::remove_all(base);
}

TEST(GraphParts, ASplitGraphRoundTripsAndIsReadPartByPart) {
  const fs::path dir = scratch("ostrel_graph_parts") / "kb";
  const Graph source = varied_graph(300, 8, 2);
  {
    Store store(dir.string(), 8, "parts", 16, 16384);
    store.initialize();
    for (const NodeData& n : source.nodes()) store.upsert_node(n);
    for (const Edge& e : source.edges())
      store.upsert_edge(source.nodes()[e.source].id.str(), source.nodes()[e.target].id.str(),
                        e.type, e.source_file.str(), e.git_sha.str(), e.indexed_at);
    store.record_indexed_file("src/f1.py", "sha", 1);
    store.begin_transaction();
    store.commit();
  }
  // graph.fb and its parts, each a SnapshotRoot of its own that says where
  // it belongs; the nodes follow on from part to part.
  std::size_t parts = 0, nodes = 0, edges = 0;
  std::uint64_t mark = 0;
  for (;; ++parts) {
    const fs::path file = dir / part_file_name(parts);
    if (!fs::exists(file)) break;
    const std::vector<std::uint8_t> bytes = file_bytes(file);
    ASSERT_TRUE(verify_snapshot(bytes)) << file;
    const fb::SnapshotRoot& root = *fb::GetSnapshotRoot(bytes.data());
    ASSERT_NE(root.part(), nullptr) << file;
    if (parts == 0) mark = root.part()->snapshot();
    EXPECT_EQ(root.part()->snapshot(), mark);
    EXPECT_EQ(root.part()->index(), parts);
    EXPECT_EQ(root.part()->first_node(), nodes);
    nodes += root.nodes() != nullptr ? root.nodes()->size() : 0;
    edges += root.edges() != nullptr ? root.edges()->size() : 0;
  }
  EXPECT_GT(parts, 3u);
  EXPECT_EQ(nodes, source.nodes().size());

  Store reader(dir.string(), 8, "parts");
  reader.initialize();
  ASSERT_EQ(reader.graph().nodes().size(), source.nodes().size());
  EXPECT_EQ(reader.graph().edges().size(), edges);
  for (std::size_t i = 0; i < source.nodes().size(); ++i) {
    const NodeData& a = source.nodes()[i];
    const NodeData& b = reader.graph().nodes()[i];
#define EXPECT_FIELD_BACK(kind, name, init) EXPECT_EQ(a.name, b.name) << #name << " of " << i;
    OSTREL_NODE_FIELDS(EXPECT_FIELD_BACK)
#undef EXPECT_FIELD_BACK
  }
  EXPECT_EQ(reader.vectors().check_invariants(), "");
  EXPECT_EQ(reader.list_indexed_files().size(), 1u);
  // The vector file is the size a commit measures before writing it.
  EXPECT_EQ(reader.vectors().file_size(), fs::file_size(dir / "vectors.usearch"));
  fs::remove_all(dir.parent_path());
}
