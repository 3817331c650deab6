// VectorIndex: growth, replacement, key remapping and the file round trip.
#include "vector/vector_index.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ostrel;

namespace {

std::vector<float> unit(std::size_t dims, std::size_t axis) {
  std::vector<float> v(dims, 0.0f);
  v[axis % dims] = 1.0f;
  return v;
}

std::filesystem::path temp_file(const std::string& name) {
  return std::filesystem::temp_directory_path() /
         (name + "." + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
}

std::string saved_bytes(const VectorIndex& index) {
  const auto path = temp_file("ostrel_saved.usearch");
  index.save(path.string());
  std::FILE* f = std::fopen(path.string().c_str(), "rb");
  std::string bytes;
  char block[4096];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;) bytes.append(block, n);
  std::fclose(f);
  std::filesystem::remove(path);
  return bytes;
}

}  // namespace

TEST(VectorIndex, CapacityTwoGrowsInsteadOfRefusing) {
  VectorIndex index(4, 2);
  index.insert(1, unit(4, 0), 0);
  index.insert(2, unit(4, 1), 0);
  index.remove(1);
  index.insert(3, unit(4, 2), 0);  // the index is full (freed slots are not reused): it grows
  index.insert(4, unit(4, 3), 1);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_GE(index.capacity(), 3u);
  for (NodeIndex key : {2u, 3u, 4u}) {
    const auto hits = index.search(index.vector_of(key), 1, std::nullopt);
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].node, key);
    EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
  }
  EXPECT_FALSE(index.contains(1));
}

TEST(VectorIndex, AnEditBeyondTheSlotLimitIsRefusedWithTheIndexAsItWas) {
  // Every edit that needs a slot more than the index may hold, alone and in
  // a batch: refused with an error naming the need, the file bytes, size and
  // searches unchanged, and edits that need no new slot still go through.
  struct Case {
    const char* name;
    std::function<void(VectorIndex&)> edit;
  };
  const std::vector<Case> cases = {
      {"new key", [](VectorIndex& index) { index.insert(9, unit(4, 3), 0); }},
      // The first replacement since a rebuild leaves the old vector behind.
      {"replacement", [](VectorIndex& index) { index.insert(0, unit(4, 3), 0); }},
      {"vacated slot",
       [](VectorIndex& index) {
         const auto vacancy = index.remove(1);
         index.insert(9, unit(4, 3), 0, vacancy);
       }},
      {"batch",
       [](VectorIndex& index) {
         std::vector<VectorIndex::Entry> batch(2);
         batch[0].key = 0;  // retyped only: no slot needed
         batch[0].vector = Embedding(unit(4, 0));
         batch[0].type = 1;
         batch[1].key = 9;
         batch[1].vector = Embedding(unit(4, 3));
         index.insert_many(batch);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VectorIndex index(4, 2, 3);
    for (NodeIndex key = 0; key < 3; ++key) index.insert(key, unit(4, key), 0);
    index.insert(2, unit(4, 2), 1);  // the same vector retyped needs no slot
    const std::string before = saved_bytes(index);
    const auto hits_before = index.search(unit(4, 1), 3, std::nullopt);
    try {
      c.edit(index);
      ADD_FAILURE() << "the edit went through";
    } catch (const ostrel::Error& error) {
      EXPECT_EQ(error.kind(), ostrel::ErrorKind::limit);
      EXPECT_NE(std::string(error.what()).find("vector index is full: the edit needs 3 + 1 slots"),
                std::string::npos)
          << error.what();
    }
    if (std::string(c.name) == "vacated slot") {
      // The removal before the refused insertion stands; nothing else changed.
      EXPECT_EQ(index.size(), 2u);
      EXPECT_FALSE(index.contains(1));
    } else {
      EXPECT_EQ(saved_bytes(index), before);
      const auto hits_after = index.search(unit(4, 1), 3, std::nullopt);
      ASSERT_EQ(hits_after.size(), hits_before.size());
      for (std::size_t i = 0; i < hits_after.size(); ++i) {
        EXPECT_EQ(hits_after[i].node, hits_before[i].node);
        EXPECT_EQ(hits_after[i].score, hits_before[i].score);
      }
    }
    EXPECT_EQ(index.type_of(0), std::optional<std::uint8_t>(0));
    EXPECT_EQ(index.check_invariants(), "");
  }
}

TEST(VectorIndex, SameKeyTwiceKeepsTheSecondVector) {
  VectorIndex index(3, 10);
  index.insert(7, {1, 0, 0}, 0);
  index.insert(7, {0, 1, 0}, 2);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.type_of(7), std::optional<std::uint8_t>(2));
  EXPECT_EQ(index.check_invariants(), "");
  const auto hits = index.search({0, 1, 0}, 5, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(hits[0].score, 1.0f, 1e-6);
}

TEST(VectorIndex, WrongLengthsAreRefused) {
  VectorIndex index(3, 10);
  EXPECT_THROW(index.insert(0, {1, 0}, 0), std::runtime_error);
  EXPECT_EQ(index.size(), 0u);
  index.insert(0, {1, 0, 0}, 0);
  EXPECT_THROW(index.search({1, 0}, 1, std::nullopt), std::runtime_error);
  EXPECT_TRUE(index.search({1, 0}, 0, std::nullopt).empty());
}

TEST(VectorIndex, RemapMovesKeysAndTypesWithTheirNodes) {
  VectorIndex index(8, 16);
  for (NodeIndex key = 0; key < 6; ++key) index.insert(key, unit(8, key), key % 3);
  // Nodes 1 and 4 dropped; the rest renumbered densely.
  const std::vector<NodeIndex> remap = {0, INVALID_NODE, 1, 2, INVALID_NODE, 3};
  const std::vector<NodeIndex> old_of_new = {0, 2, 3, 5};
  index.remap_keys(remap);
  EXPECT_EQ(index.size(), 4u);
  for (NodeIndex fresh = 0; fresh < old_of_new.size(); ++fresh) {
    EXPECT_EQ(index.vector_of(fresh), unit(8, old_of_new[fresh]));
    EXPECT_EQ(index.type_of(fresh), std::optional<std::uint8_t>(old_of_new[fresh] % 3));
  }
  EXPECT_FALSE(index.contains(4));
  EXPECT_FALSE(index.contains(5));
  EXPECT_EQ(index.check_invariants(), "");
}

TEST(VectorIndex, SaveAndLoadKeepKeysVectorsAndDimension) {
  const auto path = temp_file("ostrel_vectors.usearch");
  VectorIndex index(5, 10);
  for (NodeIndex key = 0; key < 4; ++key) index.insert(key, unit(5, key), 0);
  index.save(path.string());
  VectorIndex loaded(3, 10);
  loaded.insert(99, {1, 0, 0}, 1);
  loaded.load(path.string());
  std::filesystem::remove(path);
  EXPECT_EQ(loaded.dims(), 5u);
  EXPECT_FALSE(loaded.type_of(99).has_value());
  EXPECT_FALSE(loaded.contains(99));
  EXPECT_EQ(loaded.size(), 4u);
  for (NodeIndex key = 0; key < 4; ++key) EXPECT_EQ(loaded.vector_of(key), unit(5, key));
  // A loaded index holds exactly the stored slots and still takes new vectors.
  loaded.adopt_types({0, 0, 0, -1});  // key 3 names no node with an embedding
  EXPECT_FALSE(loaded.contains(3));
  for (NodeIndex key = 4; key < 40; ++key) loaded.insert(key, unit(5, key), 0);
  EXPECT_EQ(loaded.size(), 39u);
  EXPECT_EQ(loaded.check_invariants(), "");
}

TEST(VectorIndex, LoadFailuresLeaveTheIndexUnchanged) {
  VectorIndex index(2, 10);
  index.insert(0, {1, 0}, 0);
  try {
    index.load("/nonexistent/dir/vectors.usearch");
    FAIL() << "load of a missing file succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "VectorIndex::load failed: No such file or directory");
  }
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.dims(), 2u);
}

TEST(VectorIndex, ReplacedVectorsStayHiddenUntilTheyOutnumberTheLiveOnes) {
  VectorIndex index(8, 16);
  for (NodeIndex key = 0; key < 8; ++key) index.insert(key, unit(8, key), 0);
  // The same vector again changes nothing; a new one hides the old slot.
  index.insert(3, unit(8, 3), 1);
  EXPECT_EQ(index.hidden(), 0u);
  EXPECT_EQ(index.type_of(3), std::optional<std::uint8_t>(1));
  std::vector<float> moved(8, 0.0f);
  moved[2] = 1.0f;
  moved[3] = 1.0f;
  index.insert(3, moved, 1);
  index.remove(5);
  EXPECT_EQ(index.hidden(), 2u);
  EXPECT_EQ(index.size(), 7u);
  EXPECT_EQ(index.check_invariants(), "");
  // Replacements far beyond the live count rebuild the index without them.
  for (int round = 0; round < 400; ++round)
    for (NodeIndex key = 0; key < 4; ++key) {
      std::vector<float> v = unit(8, key);
      v[(key + 1 + round) % 8] += 0.5f;
      index.insert(key, v, 2);
    }
  EXPECT_LT(index.hidden(), 1100u);
  EXPECT_EQ(index.size(), 7u);
  EXPECT_EQ(index.check_invariants(), "");
  for (NodeIndex key : index.keys()) {
    const auto hits = index.search(index.vector_of(key), 7, std::nullopt);
    ASSERT_EQ(hits.size(), 7u);
    bool found = false;
    for (const auto& hit : hits) found = found || hit.node == key;
    EXPECT_TRUE(found) << key;
  }
}

TEST(VectorIndex, ShortAnswersAreCompletedExactly) {
  // k at or above the number of vectors of a type must return every one of
  // them, best first, whatever the graph walk reached.
  VectorIndex index(4, 64);
  for (NodeIndex key = 0; key < 40; ++key) {
    std::vector<float> v = {1.0f, 0.01f * key, 0.0f, 0.0f};
    if (key % 5 == 0) v = {0.0f, 0.0f, 1.0f, 0.02f * key};
    index.insert(key, v, key % 5 == 0 ? 1 : 0);
  }
  const auto hits = index.search({1.0f, 0.0f, 0.0f, 0.0f}, 100, std::uint8_t{1});
  ASSERT_EQ(hits.size(), 8u);
  for (std::size_t i = 0; i < hits.size(); ++i) {
    EXPECT_EQ(hits[i].node % 5, 0u);
    if (i > 0) EXPECT_LE(hits[i].score, hits[i - 1].score);
  }
  EXPECT_EQ(index.search({1.0f, 0.0f, 0.0f, 0.0f}, 1000, std::nullopt).size(), 40u);
}

TEST(VectorIndex, AVacatedSlotTakesItsOwnVectorBackWithTheGraphAsItWas) {
  // Keys removed and entered again with their vectors bit for bit (in new
  // storage), one by one and in a batch, each taking its vacancy: the file is
  // the one before the removals, and no slot stays hidden. A vector that
  // differs in one bit (a zero's sign) is entered as a new vector.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<std::vector<float>> vectors(300, std::vector<float>(16));
  for (auto& v : vectors)
    for (float& x : v) x = component(rng);
  vectors[7][4] = 0.0f;
  VectorIndex index(16, 64);
  index.set_threads(1);
  for (NodeIndex key = 0; key < vectors.size(); ++key) index.insert(key, vectors[key], key % 3);
  const std::string before = saved_bytes(index);

  for (NodeIndex key : {5u, 17u, 250u}) {
    const auto vacancy = index.remove(key);
    ASSERT_TRUE(vacancy);
    index.insert(key, Embedding(std::vector<float>(vectors[key])), key % 3, vacancy);
  }
  EXPECT_EQ(index.hidden(), 0u);
  EXPECT_EQ(saved_bytes(index), before);

  std::vector<VectorIndex::Entry> batch;
  for (NodeIndex key = 100; key < 140; ++key) {
    VectorIndex::Entry e;
    e.key = key;
    e.vector = Embedding(std::vector<float>(vectors[key]));
    e.type = key % 3;
    e.vacancy = index.remove(key);
    ASSERT_TRUE(e.vacancy);
    batch.push_back(e);
  }
  index.insert_many(batch);
  EXPECT_EQ(index.hidden(), 0u);
  EXPECT_EQ(index.size(), vectors.size());
  EXPECT_EQ(saved_bytes(index), before);
  EXPECT_EQ(index.check_invariants(), "");

  std::vector<float> signed_zero = vectors[7];
  signed_zero[4] = -0.0f;
  const auto vacancy = index.remove(7);
  index.insert(7, signed_zero, 7 % 3, vacancy);
  EXPECT_EQ(index.hidden(), 1u);  // a new slot; the vacated one stays to route
  EXPECT_NE(saved_bytes(index), before);
  EXPECT_EQ(index.check_invariants(), "");
}
