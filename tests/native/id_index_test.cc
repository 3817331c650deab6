// IdIndex against a std::unordered_map model: inserts, erases (tombstones
// reused and rehashed away), growth, renumbering, and ids that differ only
// slightly or not at all in their hash bits.
#include "graph/id_index.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

using ostrel::IdIndex;
using ostrel::INVALID_NODE;
using ostrel::NodeData;
using ostrel::NodeIndex;

TEST(IdIndex, AgreesWithAMapThroughInsertsErasesAndRenumbering) {
  std::mt19937 rng(7);
  std::vector<NodeData> nodes;
  std::unordered_map<std::string, NodeIndex> model;
  IdIndex index;
  auto check = [&] {
    ASSERT_EQ(index.size(), model.size());
    for (const auto& [id, v] : model) ASSERT_EQ(index.find(id, nodes), v) << id;
    for (int k = 0; k < 50; ++k) {
      const std::string absent = "absent" + std::to_string(rng());
      ASSERT_EQ(index.find(absent, nodes), INVALID_NODE);
    }
    std::size_t visited = 0;
    index.for_each([&](NodeIndex v) {
      ++visited;
      ASSERT_EQ(model.at(nodes[v].id.str()), v);
    });
    ASSERT_EQ(visited, model.size());
  };
  for (int round = 0; round < 6; ++round) {
    // Insert a batch (the empty id and ids one character apart included).
    for (int i = 0; i < 3000; ++i) {
      NodeData n;
      n.id = i == 0 && round == 0
                 ? std::string()
                 : "id" + std::to_string(rng() % 100000) + "/" + std::to_string(round);
      if (model.count(n.id.str()) != 0) continue;
      const auto v = static_cast<NodeIndex>(nodes.size());
      nodes.push_back(n);
      index.insert(nodes.back().id, v);
      model.emplace(n.id, v);
    }
    check();
    // Erase about half, leaving tombstones that later inserts reuse.
    std::vector<std::string> gone;
    for (const auto& [id, v] : model)
      if (rng() % 2 == 0) gone.push_back(id);
    for (const auto& id : gone) {
      index.erase(id, model.at(id));
      index.erase(id, model.at(id));  // a second erase finds nothing
      nodes[model.at(id)].id = "erased";
      model.erase(id);
    }
    check();
    // Compact the node table as the graph does, and renumber.
    std::vector<NodeIndex> remap(nodes.size(), INVALID_NODE);
    std::vector<NodeData> kept;
    for (std::size_t v = 0; v < nodes.size(); ++v) {
      if (nodes[v].id == "erased") continue;
      remap[v] = static_cast<NodeIndex>(kept.size());
      kept.push_back(nodes[v]);
    }
    nodes = kept;
    index.renumber(remap);
    for (auto& entry : model) entry.second = remap[entry.second];
    index.reserve(model.size() + 100);
    check();
  }
}
