// The store lock and the search-context pool, concurrent searches of one
// VectorIndex, each on a context of its own, against the same searches run
// alone, and a SharedStore's reads while another thread commits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "store/shared_store.h"
#include "store/store_lock.h"
#include "vector/vector_index.h"

using namespace ostrel;

// Six threads compete for two ids. A counter per id catches two holders of the same id, and a
// shared one records the peak number of leases held together, which must not pass two.
TEST(SearchContexts, NeverHandsOneIdToTwoHoldersAndWaitsWhenAllAreTaken) {
  constexpr std::size_t kContexts = 2;
  SearchContexts pool;
  std::atomic<int> holders[kContexts] = {};
  std::atomic<int> held_at_once{0}, most_at_once{0}, clashes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        const auto lease = pool.acquire(kContexts);
        ASSERT_LT(lease.id(), kContexts);
        if (holders[lease.id()].fetch_add(1) != 0) ++clashes;
        const int now = ++held_at_once;
        int seen = most_at_once.load();
        // Raises the recorded peak to now. A failed exchange reloads seen, so the loop ends once
        // this thread has stored its value or another has stored one at least as high.
        while (now > seen && !most_at_once.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        // Both counters go down while the lease is still held, as it is released only at the end
        // of the iteration. Counting down after the release could report a clash with the next
        // rightful holder.
        --held_at_once;
        holders[lease.id()].fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(clashes.load(), 0);
  EXPECT_LE(most_at_once.load(), static_cast<int>(kContexts));
  EXPECT_EQ(pool.in_use(), 0u);
}

TEST(StoreMutex, ReadersShareAndAWaitingWriterHoldsBackNewReaders) {
  StoreMutex mutex;
  std::shared_lock<StoreMutex> first(mutex);
  {
    std::shared_lock<StoreMutex> second(mutex, std::try_to_lock);
    EXPECT_TRUE(second.owns_lock());  // readers share
  }
  EXPECT_FALSE(std::unique_lock<StoreMutex>(mutex, std::try_to_lock).owns_lock());

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    std::unique_lock<StoreMutex> lock(mutex);
    wrote = true;
  });
  // Once the writer waits, a new reader is refused even though only readers hold the lock.
  bool refused = false;
  // The writer thread may not have reached its wait yet, so this polls for about two seconds at
  // the least before giving up. Each admitted reader leaves at the end of its turn; first stays
  // locked throughout, which keeps the writer out.
  for (int i = 0; i < 2000 && !refused; ++i) {
    std::shared_lock<StoreMutex> late(mutex, std::try_to_lock);
    refused = !late.owns_lock();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(wrote.load());
  first.unlock();
  writer.join();
  EXPECT_TRUE(wrote.load());
  EXPECT_TRUE(std::unique_lock<StoreMutex>(mutex, std::try_to_lock).owns_lock());
}

namespace {

std::vector<float> random_vector(std::mt19937& rng, std::size_t dims) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dims);
  for (float& x : v) x = normal(rng);
  return v;
}

// Turns hits into pairs that compare with ==. Scores are compared exactly, so a concurrent search
// must reproduce the same floats, not just the same nodes.
std::vector<std::pair<NodeIndex, float>> flatten(const std::vector<VectorHit>& hits) {
  std::vector<std::pair<NodeIndex, float>> out;
  for (const auto& h : hits) out.emplace_back(h.node, h.score);
  return out;
}

}  // namespace

TEST(VectorIndex, ConcurrentSearchesOnTheirOwnContextsMatchSearchesRunAlone) {
  constexpr std::size_t kDims = 16;
  std::mt19937 rng(42);
  VectorIndex index(kDims, 64);
  for (NodeIndex key = 0; key < 3000; ++key)
    index.insert(key, random_vector(rng, kDims), static_cast<std::uint8_t>(key % 3));
  std::vector<std::vector<float>> queries;
  for (int i = 0; i < 200; ++i) queries.push_back(random_vector(rng, kDims));

  // Alone: with and without a type filter.
  std::vector<std::vector<std::pair<NodeIndex, float>>> expected;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    // Odd queries are filtered by type, even ones are not: query 5 asks for type 2, query 4 for
    // any. Each type has 1000 of the 3000 keys, so ten hits are available either way.
    const std::optional<std::uint8_t> filter =
        i % 2 ? std::optional<std::uint8_t>(i % 3) : std::nullopt;
    expected.push_back(flatten(index.search(queries[i], 10, filter, 0)));
    ASSERT_EQ(expected.back().size(), 10u);
  }

  SearchContexts pool;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Threads 0 and 2 step by one and mix filtered and unfiltered queries; threads 1 and 3
        // step by two from an odd start and so run filtered ones only.
        for (std::size_t i = t; i < queries.size(); i += 1 + t % 2) {
          const std::optional<std::uint8_t> filter =
              i % 2 ? std::optional<std::uint8_t>(i % 3) : std::nullopt;
          // The lease must outlive the search, since its release lets another thread take the same
          // context. The limit passed in keeps the id within what the index has.
          const auto lease = pool.acquire(index.search_contexts());
          if (flatten(index.search(queries[i], 10, filter, lease.id())) != expected[i])
            ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(VectorIndex, SearchRefusesAContextTheIndexDoesNotHave) {
  VectorIndex index(2, 8);
  index.insert(1, {1.0f, 0.0f}, 0);
  EXPECT_GE(index.search_contexts(), 1u);
  // Contexts are numbered from zero, so the count itself is the first invalid id and the count
  // minus one the last valid one.
  EXPECT_THROW(index.search({1.0f, 0.0f}, 1, std::nullopt, index.search_contexts()),
               std::logic_error);
  EXPECT_EQ(index.search({1.0f, 0.0f}, 1, std::nullopt, index.search_contexts() - 1).size(), 1u);
}

TEST(StoreMutex, AWriterMayLetReadersInWhileOtherWritersWait) {
  StoreMutex mutex;
  std::unique_lock<StoreMutex> writer(mutex);
  EXPECT_FALSE(std::shared_lock<StoreMutex>(mutex, std::try_to_lock).owns_lock());

  mutex.admit_readers();
  std::atomic<bool> second_writer_in{false};
  std::thread second([&] {
    std::unique_lock<StoreMutex> lock(mutex);
    second_writer_in = true;
  });
  // A waiting writer holds readers back only while it could run next; here
  // readers still come in, and the waiting writer stays out.
  for (int i = 0; i < 50; ++i) {
    std::shared_lock<StoreMutex> reader(mutex, std::try_to_lock);
    EXPECT_TRUE(reader.owns_lock());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(second_writer_in.load());

  // Excluding readers again waits for the one inside to leave.
  std::shared_lock<StoreMutex> inside(mutex);
  std::atomic<bool> excluded{false};
  // Runs on its own thread because exclude_readers blocks until inside is released, which the main
  // thread does only after its checks.
  std::thread exclude([&] {
    mutex.exclude_readers();
    excluded = true;
  });
  bool refused = false;  // new readers are refused from the moment exclusion starts
  for (int i = 0; i < 2000 && !refused; ++i) {
    std::shared_lock<StoreMutex> late(mutex, std::try_to_lock);
    refused = !late.owns_lock();
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(excluded.load());
  inside.unlock();
  exclude.join();
  EXPECT_TRUE(excluded.load());
  // Excluding readers does not give up the writer's own hold, so the second writer gets in only
  // after the unlock below.
  EXPECT_FALSE(second_writer_in.load());
  writer.unlock();
  second.join();
  EXPECT_TRUE(second_writer_in.load());
}

TEST(StoreMutex, AReaderThatWouldTidyJoinsTheReadersAWriterAdmits) {
  StoreMutex mutex;
  {
    // Free, it takes the lock to itself.
    ASSERT_TRUE(mutex.lock_or_join());
    EXPECT_FALSE(std::shared_lock<StoreMutex>(mutex, std::try_to_lock).owns_lock());
    mutex.unlock();
  }
  std::unique_lock<StoreMutex> writer(mutex);
  std::atomic<int> outcome{-1};  // -1 waiting, 0 joined, 1 took the lock
  std::thread tidier([&] {
    const bool took = mutex.lock_or_join();
    outcome = took ? 1 : 0;
    if (took) {
      mutex.unlock();
    } else {
      mutex.unlock_shared();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome.load(), -1);  // the writer has not let readers in
  mutex.admit_readers();
  for (int i = 0; i < 2000 && outcome.load() == -1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // It joined the readers while the writer still holds the lock.
  EXPECT_EQ(outcome.load(), 0);
  tidier.join();
  mutex.exclude_readers();
  writer.unlock();
  EXPECT_TRUE(std::unique_lock<StoreMutex>(mutex, std::try_to_lock).owns_lock());
}

namespace {

// A caller with no lock of its own.
class NoCallerLock final : public CallerLock {
 public:
  void release() override {}
};

}  // namespace

TEST(SharedStore, ReadsRunWhileACommitWritesItsSnapshot) {
  constexpr std::uint64_t kDims = 16;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel_reads_during_commit_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  SharedStore store(dir.string(), kDims, "m");
  NoCallerLock caller;
  std::mt19937 rng(3);
  // Large records make the snapshot write, not the tidying, the long part.
  const std::string body(16384, 'b');
  for (int i = 0; i < 4000; ++i) {
    NodeData n;
    n.id = "n" + std::to_string(i);
    n.body = body;
    const std::vector<float> v = random_vector(rng, kDims);
    n.embedding = std::vector<double>(v.begin(), v.end());
    store.upsert_node(caller, n);
    // Every node but the first points to n0, giving it the 3999 neighbors that the reader expects
    // in direction 1.
    if (i > 0) store.upsert_edge(caller, n.id.str(), "n0", 0, "f.py", "sha", i);
  }
  const std::vector<float> query = random_vector(rng, kDims);
  const auto expected = store.vector_search(caller, query, 5, std::nullopt);
  ASSERT_EQ(expected.size(), 5u);

  std::atomic<int> phase{0};  // 0 before the commit, 1 during it, 2 after
  std::atomic<int> during{0}, wrong{0};
  std::thread reader([&] {
    while (phase.load() != 2) {
      const bool started_during = phase.load() == 1;
      bool right = store.vector_search(caller, query, 5, std::nullopt) == expected;
      right = right && store.neighbors(caller, "n0", 1, std::nullopt).size() == 3999u;
      right = right && store.get_node(caller, "n7").has_value();
      if (!right) ++wrong;
      // Counts a round only if the phase was 1 both before its first read and after its last, so
      // rounds that overlap either edge of the commit are left out.
      if (started_during && phase.load() == 1) ++during;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The transaction is opened before the phase changes, so phase 1 covers the commit alone.
  // Nothing is edited in it, so the expected results hold before, during and after.
  store.begin_transaction(caller);
  phase = 1;
  store.commit(caller);
  phase = 2;
  reader.join();
  std::filesystem::remove_all(dir);
  EXPECT_EQ(wrong.load(), 0);
  // Readers that waited for the whole commit could finish none within it.
  EXPECT_GE(during.load(), 3);
}
