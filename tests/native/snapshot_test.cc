// Snapshot buffers: presence rules, verification and the swap's recovery.
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "snapshot/graph_codec.h"
#include "snapshot_generated.h"
#include "vector/vector_index.h"

using namespace ostrel;
namespace fs = std::filesystem;

TEST(SnapshotBuffer, EmptyRootIsTwelveBytes) {
  fb::SnapshotRootT root;
  const auto buffer = snapshot::pack_snapshot(root);
  const std::vector<std::uint8_t> expected = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
  EXPECT_EQ(buffer.bytes, expected);
  EXPECT_TRUE(snapshot::verify_snapshot(buffer.bytes));
}

TEST(SnapshotBuffer, VerifierRefusesDamagedBuffers) {
  fb::SnapshotRootT root;
  auto node = std::make_unique<fb::NodeEntryT>();
  node->id = "node";
  node->text = std::string(100, 'x');
  root.nodes.push_back(std::move(node));
  const auto bytes = snapshot::pack_snapshot(root).bytes;
  EXPECT_FALSE(snapshot::verify_snapshot({}));
  EXPECT_FALSE(snapshot::verify_snapshot({1, 2, 3}));
  // (Cutting only trailing alignment padding would leave a valid buffer.)
  for (std::size_t cut : {std::size_t{4}, std::size_t{12}, bytes.size() / 2})
    EXPECT_FALSE(snapshot::verify_snapshot({bytes.begin(), bytes.begin() + cut})) << cut;
}

TEST(SnapshotPath, UnsafeDirectoriesAreRefused) {
  for (const char* bad : {"", ".", "..", "/", "a/..", "a/.", "//"})
    EXPECT_THROW(snapshot::checked_directory(bad), std::runtime_error) << bad;
  EXPECT_EQ(snapshot::checked_directory("kb/"), fs::path("kb"));
  EXPECT_EQ(snapshot::checked_directory("/data/kb"), fs::path("/data/kb"));
  // Pid and a random part: two processes with one pid never share a name.
  const std::string tmp = snapshot::temporary_directory("/data/kb").filename().string();
  const std::string prefix = "kb.tmp." + std::to_string(::getpid()) + ".";
  EXPECT_EQ(tmp.compare(0, prefix.size(), prefix), 0) << tmp;
  EXPECT_GT(tmp.size(), prefix.size());
  EXPECT_NE(snapshot::temporary_directory("/data/kb"), snapshot::temporary_directory("/data/kb"));
}

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

namespace {

// A snapshot the store writes, whose one node "version" has the text `tag`,
// copied to `p` (made once per tag, beside the test's directories).
void make_snapshot_dir(const fs::path& p, const std::string& tag) {
  const fs::path made = p.parent_path() / "made" / tag;
  if (!fs::exists(made)) {
    Graph graph;
    NodeData version;
    version.id = "version";
    version.text = tag;
    graph.upsert_node(version);
    graph.rebuild();
    snapshot::save(made, graph, VectorIndex(4, 8), {});
  }
  fs::copy(made, p, fs::copy_options::recursive);
}

// The text of the node "version" in the snapshot at p.
std::string tag_of(const fs::path& p) {
  Graph graph;
  VectorIndex vectors(4, 8);
  std::vector<IndexedFile> files;
  snapshot::load(p, graph, vectors, files);
  const NodeIndex v = graph.index_of("version");
  return v == INVALID_NODE ? "" : graph.node(v).text.str();
}

// Whether one of the sentences names `path`.
bool names(const snapshot::LeftBehind& left, const fs::path& path) {
  for (const std::string& sentence : left)
    if (sentence.find(path.string() + " in place: ") != std::string::npos) return true;
  return false;
}

// An empty directory of this process for one test's snapshot directories.
fs::path fresh_base(const std::string& name) {
  const fs::path base = fs::temp_directory_path() / (name + "." + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  return base;
}

}  // namespace

TEST(SnapshotRecovery, InterruptedSwapsResolveToTheVersionTheyReplaced) {
  const fs::path base = fresh_base("ostrel_recover");
  const fs::path dir = base / "kb";

  // Stopped between the two renames: the old snapshot aside, the new one
  // complete but never reported; the old one comes back.
  make_snapshot_dir(base / "kb.old.77.5", "old");
  make_snapshot_dir(base / "kb.tmp.77.5", "new");
  EXPECT_TRUE(snapshot::recover(dir).empty());
  EXPECT_EQ(tag_of(dir), "old");
  EXPECT_FALSE(fs::exists(base / "kb.old.77.5"));
  EXPECT_FALSE(fs::exists(base / "kb.tmp.77.5"));

  // Stopped after the swap, before the backup was removed.
  make_snapshot_dir(base / "kb.old.78", "older");
  EXPECT_TRUE(snapshot::recover(dir).empty());
  EXPECT_EQ(tag_of(dir), "old");
  EXPECT_FALSE(fs::exists(base / "kb.old.78"));

  // The directory gone and only a backup left: the backup comes back.
  fs::remove_all(dir);
  make_snapshot_dir(base / "kb.old.79.1", "kept");
  EXPECT_TRUE(snapshot::recover(dir).empty());
  EXPECT_EQ(tag_of(dir), "kept");

  // Under the lock every temporary directory belongs to a dead process and
  // goes, partial or not; names of other forms and directories holding files
  // that are no snapshot files stay.
  make_snapshot_dir(base / "kb.tmp.80.2", "stale");
  fs::create_directories(base / "kb.tmp.81");
  write_file(base / "kb.tmp.81" / "graph.fb", "partial");
  for (const char* kept : {"kb.old.keep", "kb.tmp.82x", "kb.old.83.4.5", "kb.tmp.84"}) {
    fs::create_directories(base / kept);
    write_file(base / kept / "notes.txt", "mine");
  }
  const snapshot::LeftBehind left = snapshot::recover(dir);
  EXPECT_FALSE(fs::exists(base / "kb.tmp.80.2"));
  EXPECT_FALSE(fs::exists(base / "kb.tmp.81"));
  for (const char* kept : {"kb.old.keep", "kb.tmp.82x", "kb.old.83.4.5", "kb.tmp.84"})
    EXPECT_EQ(read_file(base / kept / "notes.txt"), "mine") << kept;
  EXPECT_TRUE(names(left, base / "kb.tmp.84")) << ::testing::PrintToString(left);
  EXPECT_EQ(tag_of(dir), "kept");
  fs::remove_all(base);
}

TEST(SnapshotRecovery, ABackupGoesOnlyWhenItsFilesAreTheStoresOwn) {
  const fs::path base = fresh_base("ostrel_backups");
  const fs::path dir = base / "kb";
  make_snapshot_dir(dir, "current");

  // Removed: a whole backup, one whose removal was cut short (graph.fb is
  // removed last), an empty one.
  make_snapshot_dir(base / "kb.old.1.1", "old");
  make_snapshot_dir(base / "kb.old.1.2", "old");
  fs::remove(base / "kb.old.1.2" / "vectors.usearch");
  fs::remove(base / "kb.old.1.2" / "manifest.fb");
  fs::create_directories(base / "kb.old.1.3");
  // Left, and named: a user's text file called graph.fb; a backup whose
  // vectors.usearch is not the store's; one without its graph.fb; one with
  // a file of another name.
  fs::create_directories(base / "kb.old.2.1");
  write_file(base / "kb.old.2.1" / "graph.fb", "my notes");
  make_snapshot_dir(base / "kb.old.2.2", "old");
  write_file(base / "kb.old.2.2" / "vectors.usearch", "not an index");
  make_snapshot_dir(base / "kb.old.2.3", "old");
  fs::remove(base / "kb.old.2.3" / "graph.fb");
  make_snapshot_dir(base / "kb.old.2.4", "old");
  write_file(base / "kb.old.2.4" / "notes.txt", "mine");

  const snapshot::LeftBehind left = snapshot::recover(dir);
  for (const char* gone : {"kb.old.1.1", "kb.old.1.2", "kb.old.1.3"}) {
    EXPECT_FALSE(fs::exists(base / gone)) << gone;
    EXPECT_FALSE(names(left, base / gone)) << gone;
  }
  for (const char* kept : {"kb.old.2.1", "kb.old.2.2", "kb.old.2.3", "kb.old.2.4"}) {
    EXPECT_TRUE(
        fs::exists(base / kept / (std::string(kept) == "kb.old.2.3" ? "manifest.fb" : "graph.fb")))
        << kept;
    EXPECT_TRUE(names(left, base / kept)) << kept << ": " << ::testing::PrintToString(left);
  }
  EXPECT_EQ(left.size(), 4u) << ::testing::PrintToString(left);
  EXPECT_EQ(read_file(base / "kb.old.2.1" / "graph.fb"), "my notes");
  EXPECT_EQ(tag_of(dir), "current");
  fs::remove_all(base);
}

namespace {

// Per kind of node field: a value unlike the default (`seed` tells fields
// apart), and the field's value in the object form of the schema.
std::string sample_STRING(int seed) {
  return "s" + std::to_string(seed);
}
std::uint8_t sample_BYTE(int seed) {
  return static_cast<std::uint8_t>(200 + seed);
}
std::int64_t sample_LONG(int seed) {
  return -(std::int64_t{1} << 40) - seed;
}
std::vector<double> sample_EMBEDDING(int seed) {
  return {0.5, -1.25, 3.0 + seed, 0.1};  // 0.1 is no 32-bit float: doubles kept
}

std::int8_t object_BYTE(std::uint8_t value) {
  return static_cast<std::int8_t>(value);
}
template <typename T>
const T& object_value(const T& value) {
  return value;
}
#define object_STRING object_value
#define object_LONG object_value
std::vector<double> object_EMBEDDING(const ostrel::Embedding& value) {
  return value.doubles();
}

}  // namespace

TEST(SnapshotBuffer, GraphCodecMatchesTheObjectFormByteForByte) {
  Graph graph;
  NodeData full;
  int seed = 0;
#define SET_SAMPLE(kind, name, init) full.name = sample_##kind(seed++);
  OSTREL_NODE_FIELDS(SET_SAMPLE)
#undef SET_SAMPLE
  full.id = std::string("n\0x", 3);
  full.category = 0;
  full.body = std::string(300, 'b');
  graph.upsert_node(full);
  NodeData bare;
  bare.id = "bare";
  graph.upsert_node(bare);
  NodeData empty_id;
  graph.upsert_node(empty_id);
  Edge e;
  e.source = 0;
  e.target = 1;
  e.type = 255;
  e.source_file = "f.py";
  e.indexed_at = 9;
  graph.add_edge(e);
  e.source = 2;
  e.target = 0;
  e.type = 1;
  e.source_file = {};
  e.git_sha = "g";
  graph.add_edge(e);
  graph.rebuild();

  fb::SnapshotRootT root;
  for (const NodeData& n : graph.nodes()) {
    auto t = std::make_unique<fb::NodeEntryT>();
#define TO_OBJECT(kind, name, init) t->name = object_##kind(n.name);
    OSTREL_NODE_FIELDS(TO_OBJECT)
#undef TO_OBJECT
    root.nodes.push_back(std::move(t));
  }
  for (const Edge& edge : graph.edges()) {
    auto t = std::make_unique<fb::EdgeEntryT>();
    t->source = edge.source;
    t->target = edge.target;
    t->type = static_cast<std::int8_t>(edge.type);
    t->source_file = edge.source_file;
    t->git_sha = edge.git_sha;
    t->indexed_at = edge.indexed_at;
    root.edges.push_back(std::move(t));
  }
  const auto expected = snapshot::pack_snapshot(root).bytes;

  snapshot::GraphBuilder builder(snapshot::packed_size_bound(graph));
  snapshot::pack_graph(graph, graph.dense_numbering(), builder);
  const std::vector<std::uint8_t> packed(builder.GetBufferPointer(),
                                         builder.GetBufferPointer() + builder.GetSize());
  EXPECT_EQ(packed, expected);
  EXPECT_LE(packed.size(), snapshot::packed_size_bound(graph));

  Graph back;
  ASSERT_TRUE(snapshot::apply_graph(*fb::GetSnapshotRoot(packed.data()), back));
  back.rebuild();
  ASSERT_EQ(back.nodes().size(), 3u);
  // Every field comes back; category 0 is absent from the table and reads 0,
  // not the record default.
#define EXPECT_FIELD_BACK(kind, name, init) EXPECT_EQ(back.nodes()[0].name, full.name) << #name;
  OSTREL_NODE_FIELDS(EXPECT_FIELD_BACK)
#undef EXPECT_FIELD_BACK
  EXPECT_EQ(back.nodes()[1].category, 4);  // the record default is a value like any other
  ASSERT_EQ(back.edges().size(), 2u);
  EXPECT_EQ(back.edges()[1].source, 2u);
  EXPECT_EQ(back.edges()[1].git_sha, "g");
}

namespace {

// A graph of two nodes with embeddings (a, b) and one without (c), and an
// index holding exactly their vectors, sharing the records' storage; then
// `spoil` breaks one thing.
struct Writable {
  Graph graph;
  VectorIndex vectors{4, 16};

  Writable() {
    for (const char* id : {"a", "b", "c"}) {
      NodeData n;
      n.id = id;
      if (id[0] != 'c')
        n.embedding = Embedding(std::vector<double>{1.0, id[0] == 'a' ? 0.0 : 2.0, 0.5, 0.25});
      const NodeIndex i = graph.upsert_node(n);
      if (!n.embedding.empty()) vectors.insert(i, graph.nodes()[i].embedding, 0);
    }
    graph.rebuild();
  }
};

}  // namespace

TEST(SnapshotWrite, AStateThatWouldNotLoadIsRefusedBeforeAnythingIsWritten) {
  // name, spoil, the reason unloadable_state gives
  const std::vector<std::tuple<std::string, std::function<void(Writable&)>, std::string>> cases = {
      {"consistent", [](Writable&) {}, ""},
      {"a vector missing", [](Writable& w) { w.vectors.remove(1); },
       "node 'b' has an embedding but no vector"},
      {"a vector without an embedding",
       [](Writable& w) {
         w.vectors.insert(2, Embedding(std::vector<double>{0, 0, 1, 0}), 1);
       },
       "node 'c' has a vector but no embedding"},
      {"a vector that is not the embedding",
       [](Writable& w) {
         w.vectors.insert(0, Embedding(std::vector<double>{0, 1, 0, 0}), 0);
       },
       "node 'a''s vector differs from its embedding"},
      {"equal floats in other storage",
       [](Writable& w) {
         w.vectors.insert(0, Embedding(std::vector<double>{1.0, 0.0, 0.5, 0.25}), 0);
       },
       ""},
      {"a key beyond the nodes",
       [](Writable& w) {
         w.vectors.insert(7, Embedding(std::vector<double>{0, 0, 0, 1}), 0);
       },
       "the vector index holds 3 vectors, the nodes 2 embeddings"},
      {"an embedding of another length",
       [](Writable& w) {
         NodeData n = w.graph.nodes()[2];
         n.embedding = Embedding(std::vector<double>{1, 2, 3});
         w.graph.upsert_node(n);
         w.graph.rebuild();
       },
       "node 'c' has an embedding of 3 components, the vectors have 4"},
      {"the deleted status",
       [](Writable& w) {
         NodeData n = w.graph.nodes()[2];
         n.status = kStatusDeleted;
         w.graph.upsert_node(n);
       },
       "node 'c' has the deleted status"},
  };
  const fs::path dir =
      fs::temp_directory_path() / ("ostrel_unloadable." + std::to_string(::getpid())) / "kb";
  for (const auto& [name, spoil, reason] : cases) {
    Writable w;
    spoil(w);
    EXPECT_EQ(snapshot::unloadable_state(w.graph, w.vectors), reason) << name;
    if (reason.empty() || w.graph.dirty()) continue;
    try {
      snapshot::save(dir, w.graph, w.vectors, {});
      ADD_FAILURE() << name << ": saved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()),
                "snapshot: refusing to write a snapshot that would not load: " + reason)
          << name;
    }
    EXPECT_FALSE(fs::exists(dir.parent_path())) << name;
  }
  fs::remove_all(dir.parent_path());
}

// A snapshot of a graph with removed nodes and tombstoned edges is written
// without compacting it: the live nodes are numbered densely in both files as
// they stream out. The files must be byte for byte those of the graph (and
// index) compacted first, as commits wrote them before.
TEST(SnapshotWrite, AGraphWithGarbageWritesWhatItsCompactedFormWrites) {
  struct State {
    Graph graph;
    VectorIndex vectors{4, 64};
  };
  auto build = [](State& s) {
    for (int i = 0; i < 40; ++i) {
      NodeData n;
      n.id = "n" + std::to_string(i);
      n.type = static_cast<std::uint8_t>(i % 3);
      n.source_file = "f" + std::to_string(i % 4) + ".py";
      n.embedding = {1.0 + i, 0.5 * i, i % 2 ? 1.0 : -1.0, 0.25};
      const NodeIndex v = s.graph.upsert_node(n);
      s.vectors.insert(v, s.graph.node(v).embedding, n.type);
    }
    for (NodeIndex i = 1; i < 40; ++i) {
      Edge e;
      e.source = i;
      e.target = (i * 7) % 40;
      e.type = static_cast<std::uint8_t>(i % 4);
      e.source_file = "f" + std::to_string(i % 4) + ".py";
      e.git_sha = "sha";
      e.indexed_at = i;
      s.graph.add_edge(e);
    }
    // Garbage of every kind: removed nodes (and their edges), a removed file.
    for (NodeIndex v : {NodeIndex{0}, NodeIndex{13}, NodeIndex{39}}) {
      s.vectors.remove(v);
      s.graph.remove_node(v);
    }
    for (NodeIndex v : s.graph.remove_nodes_for_file("f2.py")) s.vectors.remove(v);
    s.graph.drop_deleted_status();
  };
  State as_is, compacted;
  build(as_is);
  build(compacted);
  ASSERT_GT(as_is.graph.garbage(), 0u);
  compacted.vectors.remap_keys(compacted.graph.compact());
  ASSERT_EQ(compacted.graph.garbage(), 0u);

  const fs::path base = fs::temp_directory_path() / ("ostrel_dense_" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base);
  const std::vector<IndexedFile> rows = {{"f.py", "sha", 1}};
  snapshot::save(base / "as_is", as_is.graph, as_is.vectors, rows);
  snapshot::save(base / "compacted", compacted.graph, compacted.vectors, rows);
  for (const char* name : {"graph.fb", "vectors.usearch", "manifest.fb"})
    EXPECT_TRUE(read_file(base / "as_is" / name) == read_file(base / "compacted" / name)) << name;
  // The graph written from was only read.
  EXPECT_GT(as_is.graph.garbage(), 0u);
  EXPECT_EQ(as_is.graph.check_invariants(), "");
  fs::remove_all(base);
}
