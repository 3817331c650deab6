// links_of: a node's neighbour lists read where the graph keeps them must be
// the lists the graph writes to its file, for every node and level.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vector/cosine.h"
#include "vector/hnsw_graph.h"
#include "vector/index_file_layout.h"

using namespace ostrel;

// The saved bytes are walked with one cursor, at, while links_of is asked for the same slot and
// level, so a wrong size anywhere also shifts the reads of later nodes.
TEST(NodeLinks, AreTheListsTheGraphWritesToItsFile) {
  constexpr std::size_t kDims = 6, kCount = 3000;
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<std::vector<float>> vectors(kCount, std::vector<float>(kDims));
  // These pointers go into the inner vectors, which must not be resized or destroyed while the
  // graph is in use.
  std::vector<const float*> rows;
  std::vector<float> norms;
  for (auto& v : vectors) {
    for (float& x : v) x = component(rng);
    rows.push_back(v.data());
    norms.push_back(cosine::norm2(v.data(), kDims));
  }
  auto made = HnswGraph::make(
      us::index_config_t(index_config::kConnectivity, index_config::kConnectivityBase));
  ASSERT_TRUE(bool(made));
  HnswGraph graph = std::move(made.index);
  ASSERT_TRUE(graph.try_reserve(us::index_limits_t(kCount, 1)));
  const SlotRows slots{rows.data(), norms.data(), kDims};
  for (std::size_t i = 0; i < kCount; ++i) {
    GraphMetric metric(graph, slots, rows[i], false);
    us::index_update_config_t config;
    config.expansion = index_config::kExpansionAdd;
    auto added = graph.add(i, rows[i], metric, config);
    ASSERT_TRUE(bool(added)) << added.error.release();
  }
  std::string bytes;
  auto saved = graph.save_to_stream([&](const void* data, std::size_t length) {
    bytes.append(static_cast<const char*>(data), length);
    return true;
  });
  ASSERT_TRUE(bool(saved));

  // The file's graph part: header, levels, then each node.
  namespace layout = index_file;
  // The level table takes 3000 * 2 = 6000 bytes, so the first node starts that far after the
  // header.
  std::size_t at = layout::graph::kSize + kCount * sizeof(std::int16_t);
  std::size_t levels_seen = 0;
  for (std::uint32_t slot = 0; slot < kCount; ++slot) {
    std::int16_t level;
    // Copied out with memcpy because a field in the byte string need not be aligned for its type.
    std::memcpy(&level, bytes.data() + at + layout::node::kLevel, sizeof level);
    at += layout::node::kHeader;
    for (std::int16_t l = 0; l <= level; ++l) {
      const std::size_t room =
          l == 0 ? index_config::kConnectivityBase : index_config::kConnectivity;
      std::uint32_t count;
      std::memcpy(&count, bytes.data() + at, sizeof count);
      const NodeLinks links = links_of(graph, slot, static_cast<std::size_t>(l));
      ASSERT_NE(links.count, nullptr) << slot << " level " << l;
      ASSERT_EQ(links_count(links), count) << slot << " level " << l;
      for (std::uint32_t j = 0; j < count; ++j) {
        std::uint32_t neighbour;
        // The count takes the first 4 bytes, so neighbour 2 is read at at + 12.
        std::memcpy(&neighbour, bytes.data() + at + 4 + 4 * j, sizeof neighbour);
        ASSERT_EQ(link_at(links, j), neighbour) << slot << " level " << l;
      }
      // The step depends on the level's room, not on count: a list that is not full still takes
      // its whole space.
      at += layout::level_bytes(room);
      ++levels_seen;
    }
    // One level above the node's top there is no list; a node of level 0 gives a null count for
    // level 1.
    EXPECT_EQ(links_of(graph, slot, static_cast<std::size_t>(level) + 1).count, nullptr);
  }
  EXPECT_EQ(at, bytes.size());
  // With base levels alone the sum would be exactly kCount, and the lists of upper levels would go
  // untested.
  EXPECT_GT(levels_seen, kCount);  // some nodes above the base level
}
