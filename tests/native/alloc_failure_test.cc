// Allocation failures inside graph edits: each allocation that an upsert of a
// node or an edge makes is made to fail in turn, and the graph must then be
// exactly as it was before the call (and consistent). Its own program, since
// it replaces the global operator new.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "failing_new.h"
#include "graph/graph.h"
#include "graph_records.h"

using failing_new::allocations_before_failure;

namespace {

using ostrel::Edge;
using ostrel::Graph;
using ostrel::NodeData;
using ostrel::test_records::edge;
using ostrel::test_records::node;

// Everything a caller can see of the graph, as text.
std::string state_of(Graph& g) {
  std::string out;
  for (std::size_t i = 0; i < g.nodes().size(); ++i) {
    const NodeData& n = g.node(static_cast<ostrel::NodeIndex>(i));
    out += n.id.str() + "@" + n.source_file.str() + "/" + std::to_string(n.status) + " ";
  }
  for (const char* file : {"a.py", "b.py", "c.py"}) {
    out += std::string("|") + file + ":";
    if (const auto* list = g.nodes_of_file(file))
      for (auto v : *list) out += std::to_string(v) + ",";
  }
  for (const Edge& e : g.edges())
    out += "|" + std::to_string(e.source) + ">" + std::to_string(e.target) + ":" +
           std::to_string(e.type) + "@" + e.source_file.str();
  for (ostrel::NodeIndex v = 0; v < g.nodes().size(); ++v)
    for (std::uint8_t direction : {0, 1})
      for (auto w : g.neighbor_indices(v, direction, std::nullopt))
        out += "|n" + std::to_string(v) + "." + std::to_string(direction) + "=" + std::to_string(w);
  out += "|live " + std::to_string(g.live_nodes()) + "/" + std::to_string(g.live_edges());
  return out;
}

// A graph with nodes in two files, one with the deleted status, and edges;
// `built` makes the edges' file lists exist (as after a removal by file).
Graph make_graph(bool built) {
  Graph g;
  g.upsert_node(node("n0", "a.py"));
  g.upsert_node(node("n1", "a.py"));
  g.upsert_node(node("n2", "b.py", ostrel::kStatusDeleted));
  g.add_edge(edge(0, 1, 0, "a.py"));
  g.add_edge(edge(1, 2, 1, "b.py"));
  if (built) g.remove_nodes_for_file("none.py");
  return g;
}

}  // namespace

TEST(AllocationFailure, AFailedUpsertLeavesTheGraphAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Graph&)> edit;
  };
  const std::vector<Case> cases = {
      {"new node in a new file", [](Graph& g) { g.upsert_node(node("n3", "c.py")); }},
      {"new node with the deleted status",
       [](Graph& g) { g.upsert_node(node("n3", "a.py", ostrel::kStatusDeleted)); }},
      {"node moved to a new file", [](Graph& g) { g.upsert_node(node("n1", "c.py")); }},
      {"node moved and given the deleted status",
       [](Graph& g) { g.upsert_node(node("n0", "b.py", ostrel::kStatusDeleted)); }},
      {"new edge", [](Graph& g) { g.add_edge(edge(2, 0, 3, "c.py")); }},
      {"edge recorded from another file", [](Graph& g) { g.add_edge(edge(0, 1, 0, "c.py")); }},
  };
  for (const bool built : {false, true}) {
    for (const Case& c : cases) {
      bool succeeded = false;
      for (long failing = 0; !succeeded && failing < 200; ++failing) {
        Graph g = make_graph(built);
        const std::string before = state_of(g);
        allocations_before_failure = failing;
        try {
          c.edit(g);
          succeeded = true;
        } catch (const std::bad_alloc&) {
        }
        allocations_before_failure = -1;
        ASSERT_EQ(g.check_invariants(), "") << c.what << ", allocation " << failing;
        if (!succeeded) ASSERT_EQ(state_of(g), before) << c.what << ", allocation " << failing;
      }
      EXPECT_TRUE(succeeded) << c.what;
    }
  }
}
