// SharedString: copies share one block, assignment never writes into it, and
// the store keeps a file's name, its commit and the model's name once for all
// the records and edges that repeat them, after upserts and after a load.
#include "graph/shared_string.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

using ostrel::SharedString;
using ostrel::Store;

TEST(SharedString, CopiesShareAndAssignmentNeverWritesIntoTheSharedBlock) {
  const std::string text = "src/pkg/module.py";
  SharedString a = text;
  SharedString b = a;
  EXPECT_TRUE(b.shares(a));
  b = SharedString("other");
  EXPECT_FALSE(b.shares(a));
  EXPECT_EQ(a, text);
  EXPECT_EQ(b, "other");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, SharedString(text));  // equal bytes, separate blocks
  EXPECT_EQ(a.size(), text.size());
  EXPECT_EQ(a.str(), text);

  // Empty values hold no block, however they were made.
  EXPECT_TRUE(SharedString("").empty());
  EXPECT_EQ(SharedString(std::string()).storage_bytes(), 0u);
  EXPECT_EQ(SharedString(), "");
  EXPECT_NE(SharedString("a"), "");
  // Bytes, not C strings: an embedded NUL is kept.
  EXPECT_EQ(SharedString(std::string("a\0b", 3)).size(), 3u);
  EXPECT_NE(SharedString(std::string("a\0b", 3)), SharedString("a"));

  SharedString moved = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from is empty by contract
  EXPECT_EQ(moved, text);

  // Copies made and dropped on several threads at once release the block
  // exactly once (the sanitizer build would see a double free or a leak).
  const SharedString shared = "shared by threads";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        SharedString copy = shared;
        SharedString other = copy;
        other = SharedString();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared, "shared by threads");
}

TEST(SharedString, StoreKeepsRepeatedValuesOnceAfterUpsertsAndAfterALoad) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel_shared_string_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Store store(dir.string(), 2, "m", 16);
  store.begin_transaction();
  // Every value built afresh, as a caller building each record would.
  auto fresh = [](const char* s) { return std::string(s) + std::string(20, 'x'); };
  for (int i = 0; i < 20; ++i) {
    ostrel::NodeData n;
    n.id = "n" + std::to_string(i);
    n.source_file = fresh(i < 10 ? "a.py" : "b.py");
    n.git_sha = fresh("sha");
    n.embedding_model = fresh("model");
    n.embedding_model_version = fresh("v1");
    n.body = fresh("body");
    n.embedding = std::vector<double>{1.0 + i, 0.5};
    store.upsert_node(n);
  }
  for (int i = 1; i < 20; ++i)
    store.upsert_edge("n0", "n" + std::to_string(i), i % 4, fresh(i % 2 ? "a.py" : "b.py"),
                      fresh("sha"), i);
  // Moving a node to another file and back keeps its values right.
  ostrel::NodeData moved = *store.get_node("n3");
  moved.source_file = fresh("c.py");
  store.upsert_node(moved);
  moved.source_file = fresh("a.py");
  store.upsert_node(moved);
  store.commit();

  auto check = [&](const Store& s) {
    const ostrel::Graph& g = s.graph();
    ASSERT_EQ(g.nodes().size(), 20u);
    const ostrel::NodeData& first = g.node(0);
    for (ostrel::NodeIndex i = 0; i < 20; ++i) {
      const ostrel::NodeData& n = g.node(i);
      EXPECT_EQ(n.source_file, fresh(i < 10 ? "a.py" : "b.py")) << i;
      EXPECT_TRUE(n.source_file.shares(g.node(i < 10 ? 0 : 10).source_file)) << i;
      EXPECT_TRUE(n.git_sha.shares(first.git_sha)) << i;
      EXPECT_TRUE(n.embedding_model.shares(first.embedding_model)) << i;
      EXPECT_TRUE(n.embedding_model_version.shares(first.embedding_model_version)) << i;
      EXPECT_EQ(n.body, fresh("body"));
    }
    // Edges 0 and 1 are the first of a.py and of b.py.
    ASSERT_EQ(g.edges().size(), 19u);
    for (const ostrel::Edge& e : g.edges()) {
      ASSERT_NE(e.source, ostrel::INVALID_NODE);
      EXPECT_EQ(e.source_file, fresh(e.target % 2 ? "a.py" : "b.py")) << e.target;
      EXPECT_TRUE(e.source_file.shares(g.edges()[e.target % 2 ? 0 : 1].source_file)) << e.target;
      EXPECT_TRUE(e.git_sha.shares(first.git_sha)) << e.target;
    }
    // A record handed out shares the stored strings.
    EXPECT_TRUE(s.get_node("n5")->body.shares(g.node(5).body));
    EXPECT_EQ(g.check_invariants(), "");
  };
  check(store);
  Store loaded(dir.string(), 2, "m", 16);
  loaded.initialize();
  // A load shares the names of runs of equal files at once; the edges of
  // files that alternate share them once the files' edge lists are made, at
  // the first removal by file.
  for (const ostrel::Edge& e : loaded.graph().edges())
    EXPECT_EQ(e.source_file, fresh(e.target % 2 ? "a.py" : "b.py")) << e.target;
  loaded.delete_nodes_for_file("none.py");
  check(loaded);
  std::filesystem::remove_all(dir);
}
