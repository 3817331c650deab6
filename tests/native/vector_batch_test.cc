// VectorIndex::insert_many and search_many: many vectors entered and many
// queries answered at once, on several threads. What a batch enters (keys,
// vectors, types, slots kept or taken over) is what insert() one entry after
// another enters; the graph it builds differs, and searches it well (recall
// against the one-by-one build); a search of many queries answers each as a
// search of it alone does, bit for bit.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "vector/cpu_count.h"
#include "vector/vector_index.h"

using namespace ostrel;

namespace {

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> v(dims);
  for (float& x : v) x = component(rng);
  return v;
}

// Clustered unit vectors, as embeddings of related texts are.
std::vector<std::vector<float>> clustered(std::mt19937& rng, std::size_t count, std::size_t dims,
                                          std::size_t clusters) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(clusters, std::vector<float>(dims));
  for (auto& c : centres)
    for (float& x : c) x = normal(rng);
  std::vector<std::vector<float>> out(count);
  for (auto& v : out) {
    v = centres[rng() % clusters];
    float norm = 0;
    for (float& x : v) {
      x += 1.5f * normal(rng);
      norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
  }
  return out;
}

// Keys, types and vector bits.
std::string content_of(const VectorIndex& index) {
  std::vector<NodeIndex> keys = index.keys();
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (NodeIndex key : keys) {
    const std::vector<float> v = index.vector_of(key);
    out += std::to_string(key) + "t" + std::to_string(*index.type_of(key)) + ":";
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    out += "\n";
  }
  return out;
}

// The share of keys that a search for their own vector finds first.
double found_first(const VectorIndex& index) {
  const std::vector<NodeIndex> keys = index.keys();
  std::size_t found = 0;
  for (NodeIndex key : keys) {
    const auto hits = index.search(index.vector_of(key), 1, std::nullopt);
    found += !hits.empty() && hits[0].score >= 0.9999f;
  }
  return double(found) / double(keys.size());
}

}  // namespace

TEST(VectorIndex, ConcurrentInsertionsEnterWhatOneByOneWould) {
  constexpr std::size_t kDims = 12;
  for (const std::size_t threads : {1u, 2u, 4u}) {
    SCOPED_TRACE("threads " + std::to_string(threads));
    std::mt19937 rng(21);
    VectorIndex one_by_one(kDims, 64), together(kDims, 64);
    together.set_threads(threads);
    // A start both share: keys replaced once (their next replacement
    // re-links), removed ones whose vacancies are taken over.
    std::map<NodeIndex, std::pair<Embedding, std::uint8_t>> live;
    std::vector<VectorIndex::Vacancy> left_one, left_together;
    for (NodeIndex key = 0; key < 300; ++key) {
      live[key] = {Embedding(random_vector(rng, kDims)), std::uint8_t(key % 4)};
      one_by_one.insert(key, live[key].first, live[key].second);
      together.insert(key, live[key].first, live[key].second);
    }
    for (NodeIndex key = 0; key < 100; ++key) {
      live[key].first = Embedding(random_vector(rng, kDims));
      one_by_one.insert(key, live[key].first, live[key].second);
      together.insert(key, live[key].first, live[key].second);
    }
    for (NodeIndex key : {5u, 150u}) {  // replaced before (re-linked next), and not
      left_one.push_back(*one_by_one.remove(key));
      left_together.push_back(*together.remove(key));
      live.erase(key);
    }
    // One batch of every kind of entry.
    std::vector<VectorIndex::Entry> batch;
    auto add = [&](NodeIndex key, Embedding vector, std::uint8_t type,
                   std::optional<std::size_t> vacancy = std::nullopt) {
      VectorIndex::Entry e;
      e.key = key;
      e.vector = vector;
      e.type = type;
      if (vacancy) e.vacancy = left_together[*vacancy];
      batch.push_back(e);
      one_by_one.insert(key, vector, type,
                        vacancy ? std::optional(left_one[*vacancy]) : std::nullopt);
      live[key] = {vector, type};
    };
    for (NodeIndex key = 300; key < 700; ++key) add(key, Embedding(random_vector(rng, kDims)), 1);
    for (NodeIndex key = 0; key < 40; ++key)  // replaced again: re-linked
      if (key != 5) add(key, Embedding(random_vector(rng, kDims)), 2);
    for (NodeIndex key = 200; key < 240; ++key)  // first replacement: a new slot
      add(key, Embedding(random_vector(rng, kDims)), 0);
    for (NodeIndex key = 250; key < 260; ++key)  // the same values, another type
      add(key, Embedding(one_by_one.vector_of(key)), 3);
    add(700, Embedding(random_vector(rng, kDims)), 1, 0);  // vacancy: re-linked
    add(701, Embedding(random_vector(rng, kDims)), 1, 1);  // vacancy: a new slot
    add(702, Embedding(random_vector(rng, kDims)), 1, 1);  // the same vacancy again: ignored
    together.insert_many(batch);

    EXPECT_EQ(together.check_invariants(), "");
    EXPECT_EQ(together.size(), one_by_one.size());
    EXPECT_EQ(together.hidden(), one_by_one.hidden());
    EXPECT_EQ(content_of(together), content_of(one_by_one));
    EXPECT_EQ(together.keys().size(), live.size());
    // The graph differs (on more than one thread); it still finds its own.
    EXPECT_GE(found_first(together), 0.99);
  }
}

TEST(VectorIndex, ConcurrentInsertionsRefuseAWrongLengthBeforeAnyChange) {
  VectorIndex index(4, 64);
  index.insert(0, std::vector<float>{1, 0, 0, 0}, 0);
  std::vector<VectorIndex::Entry> batch(3);
  for (NodeIndex key = 0; key < 3; ++key) {
    batch[key].key = key + 1;
    batch[key].vector = Embedding(std::vector<float>{0, 1, 0, float(key)});
  }
  batch[2].vector = Embedding(std::vector<float>{0, 1, 0});
  EXPECT_THROW(index.insert_many(batch), std::runtime_error);
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.check_invariants(), "");
}

TEST(VectorIndex, ConcurrentBuildSearchesAsWellAsTheOneByOneBuild) {
  // Recall@10 against exact answers, of an index built in batches on several
  // threads and of one built one vector at a time, over the same clustered
  // vectors: within 0.01 of each other.
  constexpr std::size_t kDims = 48, kCount = 8000, kQueries = 1000, kK = 10;
  std::mt19937 rng(33);
  const auto vectors = clustered(rng, kCount + kQueries, kDims, 60);
  VectorIndex one_by_one(kDims, 64), together(kDims, 64);
  together.set_threads(4);
  std::vector<VectorIndex::Entry> batch;
  for (NodeIndex key = 0; key < kCount; ++key) {
    const Embedding e(vectors[key]);
    one_by_one.insert(key, e, key % 3);
    VectorIndex::Entry entry;
    entry.key = key;
    entry.vector = e;
    entry.type = key % 3;
    batch.push_back(entry);
    if (batch.size() == 2000) {
      together.insert_many(batch);
      batch.clear();
    }
  }
  together.insert_many(batch);
  ASSERT_EQ(together.check_invariants(), "");
  ASSERT_EQ(together.size(), kCount);

  auto recall = [&](const VectorIndex& index, std::optional<std::uint8_t> filter) {
    std::size_t found = 0, wanted = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      const std::vector<float>& query = vectors[kCount + q];
      std::vector<std::pair<float, NodeIndex>> exact;
      for (NodeIndex key = 0; key < kCount; ++key) {
        if (filter && key % 3 != *filter) continue;
        float dot = 0;
        for (std::size_t i = 0; i < kDims; ++i) dot += query[i] * vectors[key][i];
        exact.emplace_back(-dot, key);
      }
      std::partial_sort(exact.begin(), exact.begin() + kK, exact.end());
      std::set<NodeIndex> truth;
      for (std::size_t i = 0; i < kK; ++i) truth.insert(exact[i].second);
      for (const auto& hit : index.search(query, kK, filter)) found += truth.count(hit.node);
      wanted += kK;
    }
    return double(found) / double(wanted);
  };
  for (const auto filter : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(1)}) {
    const double sequential = recall(one_by_one, filter), concurrent = recall(together, filter);
    std::printf("[ recall@10%s: one by one %.4f, on four threads %.4f ]\n",
                filter ? " (filtered)" : "", sequential, concurrent);
    EXPECT_NEAR(concurrent, sequential, 0.01);
    EXPECT_GT(concurrent, 0.9);
  }
}

TEST(VectorIndex, ConcurrentInsertionsLeaveNoVectorThatItsOwnSearchMisses) {
  // Low dimensions prune links hardest: entered on several threads without
  // the re-linking of what they left unreached, a few of these vectors (2 to
  // 8 a run) could not be found even by a search for themselves.
  constexpr std::size_t kDims = 8, kCount = 20000;
  std::mt19937 rng(17);
  const auto vectors = clustered(rng, kCount, kDims, 200);
  VectorIndex index(kDims, 64);
  index.set_threads(4);
  std::vector<VectorIndex::Entry> batch(kCount);
  for (NodeIndex key = 0; key < kCount; ++key) {
    batch[key].key = key;
    batch[key].vector = Embedding(vectors[key]);
  }
  index.insert_many(batch);
  ASSERT_EQ(index.check_invariants(), "");
  std::vector<NodeIndex> missed;
  for (NodeIndex key = 0; key < kCount; ++key) {
    const auto hits = index.search(vectors[key], 1, std::nullopt);
    if (hits.empty() || hits[0].node != key) missed.push_back(key);
  }
  EXPECT_TRUE(missed.empty()) << missed.size() << " vectors missed, the first " << missed[0];
}

TEST(VectorIndex, ConcurrentSearchesOfManyQueriesAnswerAsEachAlone) {
  constexpr std::size_t kDims = 16;
  std::mt19937 rng(8);
  VectorIndex index(kDims, 64);
  for (NodeIndex key = 0; key < 2000; ++key)
    index.insert(key, Embedding(random_vector(rng, kDims)), key % 5);
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 200; ++q) queries.push_back(random_vector(rng, kDims));
  std::vector<std::size_t> contexts(index.search_contexts());
  for (std::size_t c = 0; c < contexts.size(); ++c) contexts[c] = c;
  for (const auto filter : {std::optional<std::uint8_t>(), std::optional<std::uint8_t>(3)}) {
    for (const std::uint64_t k : {1u, 10u, 3000u}) {
      const auto together = index.search_many(queries, k, filter, contexts);
      ASSERT_EQ(together.size(), queries.size());
      for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto alone = index.search(queries[q], k, filter);
        ASSERT_EQ(together[q].size(), alone.size()) << q;
        for (std::size_t i = 0; i < alone.size(); ++i) {
          EXPECT_EQ(together[q][i].node, alone[i].node);
          EXPECT_EQ(std::memcmp(&together[q][i].score, &alone[i].score, sizeof(float)), 0);
        }
      }
    }
  }
  queries[150].pop_back();
  EXPECT_THROW(index.search_many(queries, 5, std::nullopt, contexts), std::runtime_error);
}

TEST(VectorIndex, ARebuildOnSeveralThreadsKeepsEveryLiveVectorAndFindsIt) {
  // Large enough for the rebuild to run on several threads: every vector is
  // replaced once, leaving as many hidden copies as live vectors, and one
  // replacement more rebuilds the index from the live ones.
  constexpr std::size_t kDims = 16, kLive = 9000;
  std::mt19937 rng(41);
  VectorIndex index(kDims, 64);
  index.set_threads(4);
  std::vector<VectorIndex::Entry> batch(kLive);
  for (NodeIndex key = 0; key < kLive; ++key) {
    batch[key].key = key;
    batch[key].vector = Embedding(random_vector(rng, kDims));
    batch[key].type = static_cast<std::uint8_t>(key % 3);
  }
  index.insert_many(batch);
  std::vector<std::vector<float>> current(kLive);
  for (NodeIndex key = 0; key < kLive; ++key) {
    current[key] = random_vector(rng, kDims);
    index.insert(key, current[key], static_cast<std::uint8_t>(key % 3));
  }
  const std::uint64_t before = index.generation();
  ASSERT_EQ(index.hidden(), kLive);
  current[0] = random_vector(rng, kDims);
  index.insert(0, current[0], 0);
  ASSERT_NE(index.generation(), before) << "the index was not rebuilt";
  EXPECT_EQ(index.hidden(), 0u);
  EXPECT_EQ(index.size(), kLive);
  EXPECT_EQ(index.check_invariants(), "");
  for (NodeIndex key = 0; key < kLive; ++key) {
    ASSERT_EQ(index.vector_of(key), current[key]) << key;
    ASSERT_EQ(*index.type_of(key), key % 3) << key;
  }
  EXPECT_GE(found_first(index), 0.99);
}

// A process confined to a few CPUs (taskset, a container's CPU set) keeps one
// thread context per CPU it may use, and OSTREL_THREADS chooses fewer threads,
// never more. Each case runs in a child of its own, whose mask it narrows.
TEST(VectorIndex, ThreadsFollowTheCpusTheProcessMayUse) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &mine)) cpus.push_back(cpu);
  ASSERT_EQ(usable_cpus(), cpus.size());
  struct Case {
    std::size_t cpus;
    const char* chosen;  // OSTREL_THREADS, or null for none
    std::size_t threads;
  };
  const Case cases[] = {{1, nullptr, 1}, {2, nullptr, 2}, {2, "1", 1},
                        {2, "64", 2},    {3, "2", 2},     {2, "two", 2}};
  for (const Case& c : cases) {
    if (c.cpus > cpus.size()) continue;
    EXPECT_EXIT(
        {
          cpu_set_t narrowed;
          CPU_ZERO(&narrowed);
          for (std::size_t i = 0; i < c.cpus; ++i) CPU_SET(cpus[i], &narrowed);
          if (sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) std::_Exit(10);
          if (c.chosen != nullptr)
            setenv("OSTREL_THREADS", c.chosen, 1);
          else
            unsetenv("OSTREL_THREADS");
          VectorIndex index(4, 16);
          std::_Exit(usable_cpus() != c.cpus             ? 11
                     : index.search_contexts() != c.cpus ? 12
                     : index.threads() != c.threads      ? 13
                     : chosen_threads() != c.threads     ? 14
                                                         : 0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.cpus << " CPUs, OSTREL_THREADS=" << (c.chosen ? c.chosen : "(none)");
  }
}
