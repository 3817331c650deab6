// Node table, edge store and rebuild invariants of the core Graph.
#include "graph/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_records.h"

using namespace ostrel;
using ostrel::test_records::edge;
using ostrel::test_records::node;

namespace {

// Checks the invariants that hold between operations.
void expect_consistent(const Graph& g) {
  EXPECT_EQ(g.check_invariants(), "");
}

}  // namespace

TEST(GraphNodes, IdsKeepTheirIndexAndNewIdsAppend) {
  Graph g;
  EXPECT_EQ(g.upsert_node(node("a")), 0u);
  EXPECT_EQ(g.upsert_node(node("b")), 1u);
  NodeData again = node("a");
  again.text = "second";
  EXPECT_EQ(g.upsert_node(again), 0u);
  EXPECT_EQ(g.nodes()[0].text, "second");
  EXPECT_EQ(g.index_of("b"), 1u);
  EXPECT_EQ(g.index_of("missing"), INVALID_NODE);
  EXPECT_TRUE(g.dirty());
  expect_consistent(g);
}

TEST(GraphNodes, FileIndexFollowsMovesBetweenFiles) {
  Graph g;
  g.upsert_node(node("x", "A"));
  g.upsert_node(node("y", "A"));
  g.upsert_node(node("x", "B"));
  EXPECT_EQ(*g.nodes_of_file("A"), std::vector<NodeIndex>{1});
  EXPECT_EQ(*g.nodes_of_file("B"), std::vector<NodeIndex>{0});
  g.upsert_node(node("y", "B"));
  EXPECT_EQ(g.nodes_of_file("A"), nullptr);
  EXPECT_EQ(*g.nodes_of_file("B"), (std::vector<NodeIndex>{0, 1}));
  g.upsert_node(node("x", ""));
  EXPECT_EQ(*g.nodes_of_file("B"), std::vector<NodeIndex>{1});
  expect_consistent(g);
}

TEST(GraphNodes, DeletedIdComesBackAtANewIndex) {
  Graph g;
  g.upsert_node(node("a", "F"));
  g.upsert_node(node("b", "F"));
  g.remove_node(0);
  EXPECT_EQ(g.index_of("a"), INVALID_NODE);
  EXPECT_EQ(*g.nodes_of_file("F"), std::vector<NodeIndex>{1});
  EXPECT_EQ(g.upsert_node(node("a", "F")), 2u);
  expect_consistent(g);
  const auto remap = g.rebuild();
  EXPECT_EQ(remap, (std::vector<NodeIndex>{INVALID_NODE, 0, 1}));
  EXPECT_EQ(g.index_of("a"), 1u);
  EXPECT_EQ(*g.nodes_of_file("F"), (std::vector<NodeIndex>{0, 1}));
  expect_consistent(g);
}

TEST(EdgeKeyHash, MatchesTheFoldedFormula) {
  struct Case {
    EdgeKey key;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {{0, 0, 0}, 175247769566ull},
      {{1, 2, 3}, 175247765312ull},
      {{4294967294u, 7, 255}, 17975394683497ull},
  };
  for (const auto& c : cases) EXPECT_EQ(EdgeKeyHash::hash_value(c.key), c.hash);
}

TEST(GraphEdges, RebuildCompactsAndRecomputesAdjacency) {
  Graph g;
  for (const char* id : {"n0", "n1", "n2", "n3"}) g.upsert_node(node(id));
  g.add_edge(edge(0, 2));     // e0
  g.add_edge(edge(1, 2));     // e1, dropped with n1
  g.add_edge(edge(2, 3, 1));  // e2
  g.add_edge(edge(0, 3));     // e3
  g.add_edge(edge(3, 0, 2));  // e4
  g.add_edge(edge(0, 2));     // overwrite of e0, keeps its place
  EXPECT_EQ(g.edges().size(), 5u);
  g.remove_node(1);
  EXPECT_EQ(g.garbage(), 2u);  // the node and its edge e1
  const auto remap = g.rebuild();
  EXPECT_EQ(remap, (std::vector<NodeIndex>{0, INVALID_NODE, 1, 2}));
  ASSERT_EQ(g.nodes().size(), 3u);
  ASSERT_EQ(g.edges().size(), 4u);
  // Surviving edges, renumbered: (0,1) (1,2,t1) (0,2) (2,0,t2)
  EXPECT_EQ(g.neighbor_indices(0, 0, std::nullopt), (std::vector<NodeIndex>{1, 2}));
  EXPECT_EQ(g.neighbor_indices(2, 1, std::nullopt), (std::vector<NodeIndex>{1, 0}));
  EXPECT_EQ(g.neighbor_indices(1, 0, std::uint8_t{1}), (std::vector<NodeIndex>{2}));
  EXPECT_FALSE(g.dirty());
  EXPECT_EQ(g.garbage(), 0u);
  for (std::size_t i = 0; i < g.edges().size(); ++i) EXPECT_EQ(g.edge_id(key_of(g.edges()[i])), i);
  expect_consistent(g);
}

TEST(GraphEdges, FileRemovalDropsEdgesRecordedFromTheFile) {
  Graph g;
  g.upsert_node(node("a", "F"));
  g.upsert_node(node("b", "G"));
  g.upsert_node(node("c", "G"));
  g.add_edge(edge(1, 2, 0, "F"));  // between nodes of G, recorded from F
  g.add_edge(edge(1, 2, 1, "G"));
  g.add_edge(edge(0, 1, 0, "G"));  // touches a node of F
  g.rebuild();
  g.remove_nodes_for_file("F");
  g.rebuild();
  ASSERT_EQ(g.nodes().size(), 2u);
  ASSERT_EQ(g.edges().size(), 1u);
  EXPECT_EQ(g.edges()[0].type, 1);
  EXPECT_EQ(g.edges()[0].source, 0u);
  EXPECT_EQ(g.edges()[0].target, 1u);
  expect_consistent(g);
}

TEST(GraphEdges, DeletionKeepsIndicesAndNeighboursDropTombstonesWhenRead) {
  Graph g;
  for (const char* id : {"hub", "a", "b", "c"}) g.upsert_node(node(id));
  g.add_edge(edge(1, 0));  // e0
  g.add_edge(edge(2, 0));  // e1
  g.add_edge(edge(3, 0));  // e2
  g.add_edge(edge(0, 0));  // e3, a self-loop
  g.remove_node(2);
  // Nothing is renumbered until compaction: the survivors keep their slots.
  EXPECT_EQ(g.index_of("c"), 3u);
  EXPECT_EQ(g.nodes().size(), 4u);
  EXPECT_FALSE(g.edge_id({2, 0, 0}).has_value());
  expect_consistent(g);
  EXPECT_EQ(g.neighbor_indices(0, 1, std::nullopt), (std::vector<NodeIndex>{1, 3, 0}));
  EXPECT_EQ(g.neighbor_indices(0, 0, std::nullopt), std::vector<NodeIndex>{0});
  // The same key inserted again is a new edge, listed after the older ones.
  g.remove_node(1);
  g.add_edge(edge(3, 0, 1));
  g.add_edge(edge(0, 3));
  EXPECT_EQ(g.neighbor_indices(0, 1, std::nullopt), (std::vector<NodeIndex>{3, 0, 3}));
  EXPECT_EQ(g.neighbor_indices(0, 1, std::uint8_t{1}), std::vector<NodeIndex>{3});
  expect_consistent(g);
  g.compact();
  EXPECT_EQ(g.neighbor_indices(0, 1, std::nullopt), (std::vector<NodeIndex>{1, 0, 1}));
  EXPECT_EQ(g.neighbor_indices(1, 0, std::nullopt), (std::vector<NodeIndex>{0, 0}));
  expect_consistent(g);
}

TEST(GraphEdges, DeletedStatusIsDroppedOnlyIfStillSetWhenReadersSettle) {
  Graph g;
  g.upsert_node(node("a"));
  NodeData b = node("b");
  b.status = kStatusDeleted;
  g.upsert_node(b);
  NodeData c = node("c");
  c.status = kStatusDeleted;
  g.upsert_node(c);
  g.add_edge(edge(0, 1));
  c.status = 0;
  g.upsert_node(c);
  expect_consistent(g);
  EXPECT_EQ(g.drop_deleted_status(), std::vector<NodeIndex>{1});
  EXPECT_FALSE(g.dirty());
  EXPECT_EQ(g.index_of("b"), INVALID_NODE);
  EXPECT_EQ(g.index_of("c"), 2u);
  EXPECT_EQ(g.live_edges(), 0u);
  expect_consistent(g);
}

TEST(GraphEdges, LoadedEdgesKeepFileOrderAndARepeatedKeyUpdatesItsFirstEdge) {
  // As a load gives them; a saved graph never repeats a key, a damaged or
  // hand-made file may, and the later edge then only updates the provenance.
  Graph g;
  for (const char* id : {"a", "b", "c"}) g.upsert_node(node(id));
  g.add_loaded_edges({edge(0, 1, 0, "x.py"), edge(1, 2, 1, "y.py"), edge(0, 1, 0, "z.py"),
                      edge(2, 0, 2, "x.py"), edge(1, 2, 1, "w.py")});
  ASSERT_EQ(g.edges().size(), 3u);
  EXPECT_EQ(g.edges()[0].source_file, "z.py");
  EXPECT_EQ(g.edges()[1].source_file, "w.py");
  EXPECT_EQ(g.edges()[2].source_file, "x.py");
  EXPECT_EQ(g.edges()[2].source, 2u);
  for (std::uint32_t id = 0; id < 3; ++id) EXPECT_EQ(g.edge_id(key_of(g.edges()[id])), id);
  EXPECT_EQ(g.live_edges(), 3u);
  EXPECT_EQ(g.neighbor_indices(0, 0, std::nullopt), (std::vector<NodeIndex>{1}));
  EXPECT_EQ(g.neighbor_indices(0, 1, std::nullopt), (std::vector<NodeIndex>{2}));
  expect_consistent(g);
  // The files' edge lists follow the final provenance.
  g.remove_nodes_for_file("x.py");
  EXPECT_EQ(g.live_edges(), 2u);
  expect_consistent(g);
}

TEST(GraphEdges, FileListsMadeAfterALoadFollowTheChangesBeforeThem) {
  // A load leaves the files' edge lists to the first removal by file; what
  // changed in between (an edge recorded again from another file, a new
  // edge, a removed node, a compaction) must be what they list.
  Graph g;
  for (const char* id : {"a", "b", "c", "d"}) g.upsert_node(node(id));
  g.add_loaded_edges(
      {edge(0, 1, 0, "x.py"), edge(1, 2, 0, "y.py"), edge(2, 3, 0, "x.py"), edge(3, 0, 0, "y.py")});
  expect_consistent(g);
  g.add_edge(edge(1, 2, 0, "x.py"));  // from y.py to x.py
  g.add_edge(edge(0, 2, 1, "y.py"));
  g.remove_node(3);  // and with it (2,3) of x.py and (3,0) of y.py
  g.rebuild();
  expect_consistent(g);
  g.remove_nodes_for_file("x.py");
  EXPECT_EQ(g.live_edges(), 1u);
  EXPECT_TRUE(g.edge_id({0, 2, 1}).has_value());
  expect_consistent(g);
  g.remove_nodes_for_file("y.py");
  EXPECT_EQ(g.live_edges(), 0u);
  expect_consistent(g);
}
