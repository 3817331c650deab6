// The row pool: rows of one width back to back and aligned, reused once given
// back, shared by threads, and usable in a child forked while another thread
// holds its lock.
#include "graph/row_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "graph/embedding.h"

namespace row_pool = ostrel::row_pool;
using ostrel::Embedding;

namespace {

std::intptr_t address(const void* p) {
  return static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(p));
}

}  // namespace

TEST(RowPool, RowsOfOneWidthLieBackToBackAndStartOverOnceAllAreGivenBack) {
  // Widths no other test takes, so that their slabs are this test's alone:
  // one of a whole number of cache lines, one rounded up to the next line.
  struct Case {
    std::size_t count;
    std::intptr_t row_bytes;
  };
  for (const Case c : {Case{1936, 1936 * 4}, Case{37, 192}}) {
    const std::size_t before = row_pool::rows_in_use();
    std::vector<void*> headers;
    for (int i = 0; i < 1500; ++i) headers.push_back(row_pool::take(c.count));
    ASSERT_EQ(row_pool::rows_in_use(), before + headers.size());
    std::size_t back_to_back = 0;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      ASSERT_NE(headers[i], nullptr);
      float* row = row_pool::row_of(headers[i]);
      EXPECT_EQ(address(row) % 64, 0) << c.count;
      for (std::size_t j = 0; j < c.count; ++j) row[j] = static_cast<float>(i + j);
      if (i > 0 && address(row) - address(row_pool::row_of(headers[i - 1])) == c.row_bytes)
        ++back_to_back;
    }
    // All but the first row of each new slab follow the row before.
    EXPECT_GE(back_to_back, headers.size() - 8) << c.count;
    for (std::size_t i = 0; i < headers.size(); ++i) {
      const float* row = row_pool::row_of(headers[i]);
      for (std::size_t j = 0; j < c.count; j += 7) ASSERT_EQ(row[j], static_cast<float>(i + j));
    }
    for (void* header : headers) row_pool::give_back(header);
    EXPECT_EQ(row_pool::rows_in_use(), before);
    // Rows taken again come in order from the kept slab's start, not in the
    // reverse order they were given back.
    void* first = row_pool::take(c.count);
    void* second = row_pool::take(c.count);
    EXPECT_EQ(address(row_pool::row_of(second)) - address(row_pool::row_of(first)), c.row_bytes);
    row_pool::give_back(first);
    row_pool::give_back(second);
  }
}

TEST(RowPool, EmbeddingsMadeAndDroppedOnFourThreadsKeepTheirValues) {
  const std::size_t before = row_pool::rows_in_use();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &wrong] {
      std::vector<std::pair<float, Embedding>> held;
      for (int i = 0; i < 4000; ++i) {
        const float value = static_cast<float>(t * 100000 + i);
        held.emplace_back(value, Embedding(std::vector<float>(48, value)));
        if (held.size() < 64) continue;
        for (const auto& [expected, embedding] : held)
          if (embedding.floats()[0] != expected || embedding.floats()[47] != expected) ++wrong;
        held.erase(held.begin(), held.begin() + 40);  // the oldest go back to the pool
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(row_pool::rows_in_use(), before);
}

TEST(RowPool, AChildForkedWhileAnotherThreadUsesThePoolCanUseIt) {
  std::atomic<bool> stop{false};
  std::thread busy([&stop] {
    while (!stop.load()) {
      void* header = row_pool::take(48);
      if (header != nullptr) row_pool::give_back(header);
    }
  });
  for (int round = 0; round < 20; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      void* header = row_pool::take(48);
      if (header != nullptr) row_pool::give_back(header);
      ::_exit(header != nullptr ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int waited = 0; waited < 1000 && done == 0; ++waited) {
      done = ::waitpid(child, &status, WNOHANG);
      if (done == 0) ::usleep(10000);
    }
    if (done == 0) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      ADD_FAILURE() << "the child was still blocked on the pool after 10 s";
      break;
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  stop = true;
  busy.join();
}
