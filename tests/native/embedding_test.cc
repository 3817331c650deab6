// Embedding: exact floats or kept doubles, bit for bit; shared storage; and a
// store that holds each exact embedding once, after upserts and after a load.
#include "graph/embedding.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"

using ostrel::Embedding;
using ostrel::Store;

namespace {

std::uint64_t bits_of(double value) {
  std::uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (double v : values) out.push_back(bits_of(v));
  return out;
}

double with_bits(std::uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// Values given as doubles, and whether floats hold every one of them.
struct NarrowingCase {
  const char* name;
  std::vector<double> values;
  bool exact;
};

// The embedding of the case's values holds floats only when they are exact,
// gives every double back bit for bit, and its floats are the values narrowed.
void expect_narrowed(const NarrowingCase& c, const Embedding& e) {
  EXPECT_EQ(e.exact(), c.exact) << c.name;
  EXPECT_EQ(e.size(), c.values.size()) << c.name;
  EXPECT_EQ(bits_of(e.doubles()), bits_of(c.values)) << c.name;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(bits_of(e[i]), bits_of(c.values[i])) << c.name << " component " << i;
    const float narrowed = static_cast<float>(c.values[i]);
    EXPECT_EQ(std::memcmp(&e.floats()[i], &narrowed, sizeof narrowed), 0) << c.name << " " << i;
  }
}

// `count` float values, with `value` in place `at`.
std::vector<double> floats_with(std::size_t count, std::size_t at, double value) {
  std::vector<double> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = 0.25 * static_cast<double>(i) - 2.0;
  values[at] = value;
  return values;
}

}  // namespace

TEST(Embedding, KeepsDoublesOnlyWhereFloatsCannotHoldThem) {
  const double nan_payload = with_bits(0x7FF8000000000001ull);  // lost by a float
  const NarrowingCase cases[] = {
      {"float values", {0.5, -1.25, 3.0, 0.0}, true},
      {"signed zero, a subnormal float, the largest float",
       {-0.0, static_cast<double>(std::numeric_limits<float>::denorm_min()),
        static_cast<double>(std::numeric_limits<float>::max())},
       true},
      {"a plain NaN", {std::numeric_limits<double>::quiet_NaN(), 1.0}, true},
      {"one tenth", {0.5, 0.1}, false},
      {"below the smallest float", {1e-300}, false},
      {"beyond the largest float", {1e300, 1.0}, false},
      {"a NaN payload floats lose", {nan_payload}, false},
  };
  for (const NarrowingCase& c : cases) {
    const Embedding e(c.values);
    expect_narrowed(c, e);
    // An exact embedding holds its floats only; the others add their doubles.
    const std::size_t floats_only = Embedding(std::vector<float>(c.values.size())).storage_bytes();
    const std::size_t doubles = c.values.size() * sizeof(double);
    EXPECT_GE(e.storage_bytes(), floats_only + (c.exact ? 0 : doubles)) << c.name;
    EXPECT_LE(e.storage_bytes(), floats_only + (c.exact ? 0 : doubles + 4)) << c.name;
  }
  EXPECT_TRUE(Embedding(std::vector<double>{}).empty());
  EXPECT_EQ(Embedding().floats(), nullptr);
}

TEST(Embedding, LongerOnesAreNarrowedRunByRunAndComeBackBitForBit) {
  // Narrowed a run of components at a time: the one value floats cannot
  // hold, in each place of those runs and after the last whole one.
  const double nan_payload = with_bits(0x7FF0000000000001ull);  // a signalling NaN's payload
  const NarrowingCase cases[] = {
      {"19 floats", floats_with(19, 0, 0.5), true},
      {"384 floats", floats_with(384, 383, 1.5), true},
      {"one tenth inside the first run", floats_with(19, 3, 0.1), false},
      {"below the smallest float first in the second run", floats_with(16, 8, 1e-300), false},
      {"one tenth last in the second run", floats_with(19, 15, 0.1), false},
      {"a NaN payload after the last whole run", floats_with(19, 17, nan_payload), false},
      {"beyond the largest float last of 384", floats_with(384, 383, 1e300), false},
  };
  for (const NarrowingCase& c : cases) expect_narrowed(c, Embedding(c.values));
}

TEST(Embedding, CopiesShareAndAssignmentNeverWritesIntoSharedStorage) {
  Embedding a{0.5, 0.25};
  Embedding b = a;
  EXPECT_TRUE(b.shares(a));
  b = Embedding{0.1, 0.2};
  EXPECT_FALSE(b.shares(a));
  EXPECT_EQ(a.doubles(), (std::vector<double>{0.5, 0.25}));
  Embedding moved = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT: moved-from is empty by contract
  EXPECT_EQ(moved.doubles(), (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(Embedding({1.0, 2.0}), Embedding(std::vector<float>{1.0f, 2.0f}));
  EXPECT_NE(Embedding({1.0, 2.0}), Embedding({1.0}));

  // Copies made and dropped on several threads at once release the storage
  // exactly once (the sanitizer build would see a double free or a leak).
  const Embedding shared{1.0, 2.0, 3.0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&shared] {
      for (int i = 0; i < 20000; ++i) {
        Embedding copy = shared;
        Embedding other = copy;
        other = Embedding();
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(shared.doubles(), (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(Embedding, StoreHoldsEachEmbeddingOnceAfterUpsertsAndAfterALoad) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel_embedding_once_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  Store store(dir.string(), 3, "m", 16);
  store.begin_transaction();
  for (int i = 0; i < 40; ++i) {
    ostrel::NodeData n;
    n.id = "n" + std::to_string(i);
    n.type = static_cast<std::uint8_t>(i % 3);
    // Half exact, half not.
    n.embedding = std::vector<double>{1.0 + i, i % 2 == 0 ? 0.5 : 0.1, -2.0};
    store.upsert_node(n);
  }
  // Re-upserting equal floats with other doubles moves the slot to the new storage.
  ostrel::NodeData again = *store.get_node("n1");
  again.embedding = std::vector<double>{2.0, static_cast<double>(0.1f), -2.0};
  store.upsert_node(again);
  store.commit();

  auto check = [](const Store& s) {
    const ostrel::Graph& g = s.graph();
    ASSERT_EQ(g.nodes().size(), 40u);
    for (ostrel::NodeIndex i = 0; i < g.nodes().size(); ++i) {
      const Embedding held = s.vectors().storage_of(i);
      EXPECT_TRUE(held.shares(g.node(i).embedding)) << i;
      EXPECT_EQ(g.node(i).embedding.exact(), i % 2 == 0 || i == 1) << i;
    }
    EXPECT_EQ(s.vectors().check_invariants(), "");
    EXPECT_EQ(bits_of(s.get_node("n1")->embedding.doubles()),
              bits_of({2.0, static_cast<double>(0.1f), -2.0}));
    EXPECT_EQ(bits_of(s.get_node("n3")->embedding.doubles()), bits_of({4.0, 0.1, -2.0}));
    // A returned record shares the storage too.
    EXPECT_TRUE(s.get_node("n5")->embedding.shares(s.graph().node(5).embedding));
  };
  check(store);
  Store loaded(dir.string(), 3, "m", 16);
  loaded.initialize();
  check(loaded);
  std::filesystem::remove_all(dir);
}
