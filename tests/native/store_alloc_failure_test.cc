// Allocation failures inside the Store's edits: each allocation that an edit
// makes is made to fail in turn. An edit that then throws leaves the store
// exactly as it was (records, vectors, edges, registry, flags); one that
// completes (a failed tidying step is given up, not reported) leaves it as the
// same edit does without a failure. Its own program, since it replaces the
// global operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "failing_new.h"
#include "store/store.h"
#include "store_state.h"

using failing_new::allocations_before_failure;

namespace {

using ostrel::NodeData;
using ostrel::Store;

constexpr std::size_t kDims = 4;

std::vector<double> direction(double angle, double lift = 0.0) {
  return {1.0, angle, lift, 0.25 * angle * angle};
}

NodeData node(const std::string& id, const std::string& file, std::vector<double> embedding,
              std::uint8_t type = 2, std::uint8_t status = 0) {
  NodeData n;
  n.id = id;
  n.source_file = file;
  n.type = type;
  n.status = status;
  n.text = "text of " + id;
  n.embedding = ostrel::Embedding(embedding);
  return n;
}

std::string state_of(Store& s) {
  return store_state(s, kDims);
}

// A store in memory with nodes in two files, a node already replaced once
// (its next replacement re-links its slot), a node deleted (its id may take
// its slot over), edges and a registry row.
void fill(Store& s) {
  for (int i = 0; i < 6; ++i)
    s.upsert_node(node("a" + std::to_string(i), "a.py", direction(0.1 * i)));
  for (int i = 0; i < 4; ++i)
    s.upsert_node(node("b" + std::to_string(i), "b.py", direction(-0.1 * i, 1.0), 1));
  s.upsert_node(node("a1", "a.py", direction(0.15)));
  s.upsert_node(node("gone", "b.py", direction(0.5, 0.5)));
  s.delete_node("gone");
  s.upsert_edge("a0", "a1", 0, "a.py", "sha", 1);
  s.upsert_edge("b0", "a2", 1, "b.py", "sha", 1);
  s.record_indexed_file("a.py", "sha-a", 1);
}

}  // namespace

TEST(StoreAllocationFailure, AFailedEditLeavesTheStoreAsItWas) {
  struct Case {
    const char* what;
    std::function<void(Store&)> edit;
  };
  const std::vector<Case> cases = {
      {"new node in a new file",
       [](Store& s) { s.upsert_node(node("c0", "c.py", direction(0.7))); }},
      {"new node without an embedding", [](Store& s) { s.upsert_node(node("c0", "c.py", {})); }},
      {"first replacement: a new slot",
       [](Store& s) { s.upsert_node(node("a3", "a.py", direction(0.33))); }},
      {"replacement again: the slot re-linked",
       [](Store& s) { s.upsert_node(node("a1", "a.py", direction(0.17))); }},
      {"moved to another file with a new vector",
       [](Store& s) { s.upsert_node(node("a2", "c.py", direction(0.9), 0)); }},
      {"given the deleted status",
       [](Store& s) { s.upsert_node(node("b1", "b.py", direction(-0.1, 1.0), 1, 1)); }},
      {"upserted again after its deletion",
       [](Store& s) { s.upsert_node(node("gone", "b.py", direction(0.52, 0.5))); }},
      {"embedding cleared", [](Store& s) { s.upsert_node(node("b2", "b.py", {}, 1)); }},
      {"node deleted", [](Store& s) { s.delete_node("a0"); }},
      {"file's nodes deleted", [](Store& s) { s.delete_nodes_for_file("a.py"); }},
      {"edge", [](Store& s) { s.upsert_edge("a3", "b3", 2, "c.py", "sha2", 2); }},
      {"registry row", [](Store& s) { s.record_indexed_file("c.py", "sha-c", 2); }},
  };
  for (const Case& c : cases) {
    Store expected("unused", kDims, "m", 8);
    fill(expected);
    c.edit(expected);
    const std::string after = state_of(expected);
    bool clean = false;
    for (long failing = 0; !clean && failing < 2000; ++failing) {
      Store s("unused", kDims, "m", 8);
      fill(s);
      const std::string before = state_of(s);
      bool threw = false;
      allocations_before_failure = failing;
      try {
        c.edit(s);
      } catch (const std::bad_alloc&) {
        threw = true;
      } catch (const std::runtime_error& e) {
        threw = std::string(e.what()) == "failed to reserve memory";
        if (!threw) ADD_FAILURE() << c.what << ": " << e.what();
      }
      clean = allocations_before_failure >= 0;  // the failure was never reached
      allocations_before_failure = -1;
      ASSERT_EQ(state_of(s), threw ? before : after) << c.what << ", allocation " << failing;
    }
    EXPECT_TRUE(clean) << c.what;
  }
}
