// The same vectors replaced again and again, directly and through the Store's
// re-indexing of files: the index keeps its slots and capacity bounded by the
// live vectors, and a search for a replaced vector finds it first every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/store.h"
#include "vector/vector_index.h"

using namespace ostrel;

namespace {

constexpr std::size_t kDims = 8;
// Hidden and re-linked slots are rebuilt away once they outnumber the live
// vectors and this many (see vector_index.cc).
constexpr std::size_t kRebuildFloor = 1024;

std::vector<float> random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> v(kDims);
  for (float& x : v) x = component(rng);
  return v;
}

// A small step away from `from`: successive versions of a vector stay close,
// as the embeddings of an edited function do.
std::vector<float> drifted(std::mt19937& rng, const std::vector<float>& from) {
  // Each component moves by about 0.01, little against a range of -1 to 1, but the steps add up
  // because callers pass the previous version back in.
  std::normal_distribution<float> step(0.0f, 0.01f);
  std::vector<float> v = from;
  for (float& x : v) x += step(rng);
  return v;
}

// Limit on live plus hidden slots: the live ones, the worn ones that may gather before a rebuild,
// and one more for the replacement that sets it off. With 400 live the floor governs, giving 400 +
// 1024 + 1 = 1425; with 3000 live it is 3000 + 3000 + 1 = 6001.
std::size_t slot_bound(std::size_t live) {
  return live + std::max(live, kRebuildFloor) + 1;
}

}  // namespace

// Inserts every key once, then overwrites only the first few keys in turn, searching for each new
// vector straight after its insertion. Both cases have fewer live vectors than kRebuildFloor, so
// the floor decides when rebuilds come.
TEST(Churn, ReplacedVectorsKeepTheIndexBoundedAndAreFoundFirst) {
  struct Case {
    const char* name;
    std::size_t live, hot, replacements;
    bool drift;
  };
  const Case cases[] = {
      {"twelve hot vectors, each a new random one", 401, 12, 20000, false},
      {"one hot vector drifting among its earlier versions", 400, 1, 6000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    VectorIndex index(kDims, 64);
    std::vector<std::vector<float>> current(c.live);
    for (NodeIndex key = 0; key < c.live; ++key) {
      current[key] = random_vector(rng);
      index.insert(key, current[key], 0);
    }
    std::size_t settled_capacity = 0;
    std::size_t misses = 0;
    for (std::size_t r = 0; r < c.replacements; ++r) {
      const auto key = static_cast<NodeIndex>(r % c.hot);
      current[key] = c.drift ? drifted(rng, current[key]) : random_vector(rng);
      index.insert(key, current[key], 0);
      const auto hits = index.search(current[key], 10, std::nullopt);
      misses += hits.empty() || hits[0].node != key;
      ASSERT_EQ(index.size(), c.live);
      ASSERT_LE(index.size() + index.hidden(), slot_bound(c.live)) << "after " << r;
      // Past the first rebuild, the reservation never grows again.
      if (r == 2 * slot_bound(c.live)) settled_capacity = index.capacity();
      // Zero means the capacity has not been recorded yet. With 401 live vectors that happens at
      // replacement 2 * 1426 = 2852, well inside the 20000 of that case.
      if (settled_capacity != 0) ASSERT_EQ(index.capacity(), settled_capacity) << "after " << r;
    }
    EXPECT_EQ(misses, 0u);
    // Guards the capacity check above: a case with too few replacements to reach the recording
    // point fails here instead of skipping the check unnoticed.
    EXPECT_NE(settled_capacity, 0u);
    EXPECT_EQ(index.check_invariants(), "");
  }
}

TEST(Churn, TheIndexIsRebuiltOnlyOnceWornSlotsOutnumberLiveOnes) {
  // Fresh insertions wear nothing; each replacement leaves one hidden or
  // re-linked slot, and the rebuild waits until those outnumber live vectors.
  std::mt19937 rng(11);
  // Above kRebuildFloor, so the live count rather than the floor sets the threshold that the worn
  // slots must pass.
  constexpr std::size_t kLive = 3000;
  VectorIndex index(kDims, 64);
  for (NodeIndex key = 0; key < kLive; ++key) index.insert(key, random_vector(rng), 0);
  const std::uint64_t built = index.generation();
  for (NodeIndex key = 0; key < kLive; ++key) {
    index.insert(key, random_vector(rng), 0);
    ASSERT_EQ(index.generation(), built) << "rebuilt after " << key + 1 << " replacements";
  }
  EXPECT_EQ(index.hidden(), kLive);
  // Worn slots equal live ones here, which is not yet outnumbering them. Replacement 3001 tips the
  // balance, and the rebuild leaves no hidden slot, not even for the vector just replaced.
  index.insert(0, random_vector(rng), 0);
  EXPECT_NE(index.generation(), built);
  EXPECT_EQ(index.hidden(), 0u);
  EXPECT_EQ(index.check_invariants(), "");
}

TEST(Churn, ReindexingTheSameFilesThroughTheStoreStaysBounded) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() /
      ("churn_store." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(dir);
  constexpr std::size_t kFiles = 40, kPerFile = 10, kSaves = 1500, kCommitEvery = 25;
  std::mt19937 rng(3);
  Store store(dir.string(), kDims, "m", 64);
  store.initialize();
  std::vector<std::vector<std::vector<float>>> current(kFiles,
                                                       std::vector<std::vector<float>>(kPerFile));
  auto id_of = [](std::size_t f, std::size_t j) {
    return "f" + std::to_string(f) + ":" + std::to_string(j);
  };
  // Acts out the saving of a file: drops its nodes, adds them again under the same ids with
  // slightly moved embeddings, then links them in a chain of nine edges. Nodes go in before edges,
  // so both ends exist when an edge is added. Callers run it inside an open transaction.
  auto index_file = [&](std::size_t f) {
    const std::string file = "src/f" + std::to_string(f) + ".py";
    store.delete_nodes_for_file(file);
    for (std::size_t j = 0; j < kPerFile; ++j) {
      NodeData node;
      node.id = id_of(f, j);
      node.source_file = file;
      current[f][j] = current[f][j].empty() ? random_vector(rng) : drifted(rng, current[f][j]);
      node.embedding = Embedding(std::vector<double>(current[f][j].begin(), current[f][j].end()));
      store.upsert_node(node);
    }
    for (std::size_t j = 0; j + 1 < kPerFile; ++j)
      store.upsert_edge(id_of(f, j), id_of(f, j + 1), 0, file, "sha", 1);
  };
  store.begin_transaction();
  for (std::size_t f = 0; f < kFiles; ++f) index_file(f);
  store.commit();

  const std::size_t live = kFiles * kPerFile;
  std::size_t settled_capacity = 0, misses = 0;
  for (std::size_t save = 0; save < kSaves; ++save) {
    // A transaction spans 25 saves, so most searches below run with edits still uncommitted and
    // must already find them. As 1500 is a multiple of 25, the last save commits and none stays
    // open.
    if (save % kCommitEvery == 0) store.begin_transaction();
    const std::size_t f = save % 3;
    index_file(f);
    if (save % kCommitEvery == kCommitEvery - 1) store.commit();
    for (std::size_t j = 0; j < kPerFile; ++j) {
      const auto hits = store.vector_search(current[f][j], 10, std::nullopt);
      misses += hits.empty() || hits[0].first != id_of(f, j);
    }
    const VectorIndex& vectors = store.vectors();
    ASSERT_EQ(vectors.size(), live);
    ASSERT_LE(vectors.size() + vectors.hidden(), slot_bound(live)) << "after save " << save;
    // Removed slots stay until garbage outweighs what is live and 1 024 more.
    const std::size_t live_edges = kFiles * (kPerFile - 1);
    // Here 400 live nodes and 360 live edges make 760, below 1024, so the limit is 400 + 1024 + 10
    // = 1434, the last term being one file's worth of nodes.
    ASSERT_LE(store.graph().nodes().size(),
              live + std::max<std::size_t>(live + live_edges, 1024) + kPerFile)
        << "after save " << save;
    // Each save replaces ten vectors, so the capacity is recorded at save 2 * 1425 / 10 = 285,
    // after some 2850 replacements.
    if (save == 2 * slot_bound(live) / kPerFile) settled_capacity = vectors.capacity();
    if (settled_capacity != 0) ASSERT_EQ(vectors.capacity(), settled_capacity);
  }
  EXPECT_EQ(misses, 0u);
  EXPECT_NE(settled_capacity, 0u);
  EXPECT_EQ(store.vectors().check_invariants(), "");

  Store reloaded(dir.string(), kDims, "m", 64);
  reloaded.initialize();
  for (std::size_t f = 0; f < 3; ++f)
    for (std::size_t j = 0; j < kPerFile; ++j) {
      const auto hits = reloaded.vector_search(current[f][j], 10, std::nullopt);
      ASSERT_FALSE(hits.empty());
      EXPECT_EQ(hits[0].first, id_of(f, j));
    }
  fs::remove_all(dir);
}
