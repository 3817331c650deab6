// Searches whose start point the HNSW walk cannot keep: a type filter the
// entry node fails, and a removed entry node. Both once made the library read
// before its candidate buffer (seen by AddressSanitizer); here they must give
// the right hits, and the sanitizer build must stay silent.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vector/vector_index.h"

using namespace ostrel;

namespace {

std::vector<float> direction(float angle) { return {std::cos(angle), std::sin(angle), 0.0f}; }

}  // namespace

TEST(SearchGuard, FilterThatTheNearestNodesFail) {
  VectorIndex index(3, 64);
  // 200 type-0 vectors around angle 0, and 3 type-1 vectors on the far side.
  for (NodeIndex k = 0; k < 200; ++k) index.insert(k, direction(0.001f * k), 0);
  for (NodeIndex k = 200; k < 203; ++k) index.insert(k, direction(3.0f + 0.01f * k), 1);
  const auto hits = index.search(direction(0.0f), 2, 1);
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& hit : hits) EXPECT_GE(hit.node, 200u);
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LE(hits[i].score, hits[i - 1].score);
  EXPECT_TRUE(index.search(direction(0.0f), 5, 7).empty());
}

TEST(SearchGuard, RemovedVectorsNearTheQuery) {
  VectorIndex index(3, 64);
  for (NodeIndex k = 0; k < 100; ++k) index.insert(k, direction(0.01f * k), 0);
  // Remove the whole neighbourhood of the query, entry point included.
  for (NodeIndex k = 0; k < 90; ++k) index.remove(k);
  const auto hits = index.search(direction(0.0f), 5, std::nullopt);
  ASSERT_EQ(hits.size(), 5u);
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i].node, 90u + i);
}
