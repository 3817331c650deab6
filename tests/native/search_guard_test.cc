// HNSW corner cases that once went wrong inside the library: searches whose
// start point the walk cannot keep (a type filter the entry node fails, a
// removed entry node), which read before the candidate buffer (seen by
// AddressSanitizer), and insertions into an index that was loaded empty.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "vector/vector_index.h"

using namespace ostrel;

namespace {

std::vector<float> direction(float angle) {
  return {std::cos(angle), std::sin(angle), 0.0f};
}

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

TEST(SearchGuard, IndexSavedEmptyTakesVectorsAfterLoading) {
  // Loading an empty index reserved no thread contexts, and the next insertion
  // used a null one (a crash from Python: commit an empty store, reopen it,
  // upsert a node with an embedding).
  const auto path = std::filesystem::temp_directory_path() /
                    ("ostrel_empty_index_" + std::to_string(::getpid()) + ".usearch");
  VectorIndex(3, 8).save(path.string());
  VectorIndex loaded(3, 8);
  loaded.load(path.string());
  std::filesystem::remove(path);
  for (NodeIndex k = 0; k < 3; ++k) loaded.insert(k, direction(1.0f * k), 0);
  const auto hits = loaded.search(direction(2.0f), 1, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].node, 2u);
}
