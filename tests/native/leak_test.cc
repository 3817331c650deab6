// Leak check of the whole store lifecycle: many rounds of upsert, edges,
// deletion, commit, initialize, search and rollback (plus failing calls, whose
// exceptions must release what they built). Under LeakSanitizer (the sanitizer
// build) the test asks for a leak check after the loop and fails on any leak;
// in an ordinary build it runs the same loop and checks the store's contents,
// so that it can also be run under valgrind.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/row_pool.h"
#include "store/store.h"

#if defined(__SANITIZE_ADDRESS__)
#define OSTREL_HAVE_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OSTREL_HAVE_LSAN 1
#endif
#endif
#ifdef OSTREL_HAVE_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace fs = std::filesystem;
using ostrel::NodeData;
using ostrel::Store;

namespace {

constexpr std::uint64_t kDims = 8;

NodeData make_node(const std::string& id, std::mt19937& rng, std::uint8_t type,
                   const std::string& file) {
  std::normal_distribution<double> gauss;
  NodeData n;
  n.id = id;
  n.type = type;
  n.source_file = file;
  n.text = "text of " + id;
  n.body = std::string(200, 'b');  // beyond the small-string buffer
  // Half the embeddings exact floats (held in the row pool), half not.
  const bool exact = id.back() % 2 == 0;
  std::vector<double> embedding(kDims);
  for (double& x : embedding) x = exact ? static_cast<float>(gauss(rng)) : gauss(rng);
  n.embedding = embedding;
  return n;
}

std::vector<float> narrow(const ostrel::Embedding& v) {
  return {v.floats(), v.floats() + v.size()};
}

fs::path fresh_dir(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("ostrel_leak_" + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  return dir;
}

// One round of work on `store`, ending with a commit, a reload and a rolled
// back transaction. Returns the ids the store must hold afterwards.
void run_round(Store& store, int round, std::mt19937& rng, std::vector<std::string>& live) {
  const std::string file = "src/f" + std::to_string(round % 3) + ".py";
  store.begin_transaction();
  std::vector<std::string> added;
  for (int i = 0; i < 40; ++i) {
    const std::string id = "r" + std::to_string(round) + "n" + std::to_string(i);
    store.upsert_node(make_node(id, rng, static_cast<std::uint8_t>(i % 3), file));
    added.push_back(id);
  }
  // Replace some vectors, give some nodes no vector.
  for (int i = 0; i < 5; ++i) store.upsert_node(make_node(added[i], rng, 1, file));
  NodeData bare = make_node(added[5], rng, 2, file);
  bare.embedding = {};
  store.upsert_node(bare);
  for (int i = 1; i < 40; ++i)
    store.upsert_edge(added[i - 1], added[i], i % 4, file, "sha" + std::to_string(round), round);
  EXPECT_THROW(store.upsert_edge("missing", added[0], 0, "", "", 0), std::runtime_error);
  store.delete_node(added[7]);
  store.record_indexed_file(file, "sha" + std::to_string(round), round);
  const auto hits = store.vector_search(narrow(make_node("q", rng, 0, "").embedding), 10, 1);
  EXPECT_LE(hits.size(), 10u);
  store.commit();

  for (const auto& id : added)
    if (id != added[7]) live.push_back(id);

  store.initialize();
  EXPECT_EQ(store.graph().live_nodes(), live.size());
  EXPECT_FALSE(
      store.vector_search(narrow(make_node("q", rng, 0, "").embedding), 5, std::nullopt).empty());
  EXPECT_EQ(store.neighbors(added[1], 0, std::nullopt).size(), 1u);

  // A transaction that is thrown away.
  store.begin_transaction();
  for (int i = 0; i < 10; ++i)
    store.upsert_node(make_node("tmp" + std::to_string(i), rng, 0, "tmp.py"));
  store.delete_nodes_for_file(file);
  store.rollback();
  EXPECT_EQ(store.graph().live_nodes(), live.size());
  EXPECT_FALSE(store.get_node("tmp0").has_value());
}

}  // namespace

// Exact embeddings live in the row pool's own mappings, which LeakSanitizer
// does not see: every row taken must have been given back.
TEST(Leaks, LifecycleLoopReleasesEverything) {
  const std::size_t rows_before = ostrel::row_pool::rows_in_use();
  const fs::path dir = fresh_dir("loop");
  std::mt19937 rng(7);
  std::vector<std::string> live;
  {
    Store store(dir.string(), kDims, "model");
    store.initialize();
    for (int round = 0; round < 12; ++round) run_round(store, round, rng, live);
    store.close();
  }
  {
    // A second store reads the result back; a dropped store writes nothing.
    Store reader(dir.string(), kDims, "model");
    reader.initialize();
    EXPECT_EQ(reader.graph().live_nodes(), live.size());
    EXPECT_EQ(reader.vectors().size(), live.size() - 12);  // one bare node per round
    EXPECT_EQ(reader.list_indexed_files().size(), 3u);
    EXPECT_GT(ostrel::row_pool::rows_in_use(), rows_before + live.size() / 4);
  }
  EXPECT_EQ(ostrel::row_pool::rows_in_use(), rows_before);
  fs::remove_all(dir);
#ifdef OSTREL_HAVE_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (report above)";
#endif
}

TEST(Leaks, FailedLoadsReleaseWhatTheyRead) {
  const std::size_t rows_before = ostrel::row_pool::rows_in_use();
  const fs::path dir = fresh_dir("damaged");
  std::mt19937 rng(11);
  {
    Store store(dir.string(), kDims, "model");
    store.begin_transaction();
    for (int i = 0; i < 30; ++i)
      store.upsert_node(make_node("n" + std::to_string(i), rng, 0, "a.py"));
    store.commit();
  }
  // Each damaged file makes initialize throw after part of the state is built.
  const std::vector<std::pair<std::string, std::string>> damage = {
      {"vectors.usearch", "usearch but not really an index"},
      {"manifest.fb", "xx"},
      {"graph.fb", std::string(64, '\xff')},
  };
  for (const auto& [file, bytes] : damage) {
    std::string original;
    {
      std::ifstream in(dir / file, std::ios::binary);
      original.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
      std::ofstream out(dir / file, std::ios::binary | std::ios::trunc);
      out << bytes;
    }
    Store store(dir.string(), kDims, "model");
    EXPECT_THROW(store.initialize(), std::runtime_error) << file;
    std::ofstream(dir / file, std::ios::binary | std::ios::trunc) << original;
    store.initialize();
    EXPECT_EQ(store.graph().live_nodes(), 30u) << file;
  }
  EXPECT_EQ(ostrel::row_pool::rows_in_use(), rows_before);
  fs::remove_all(dir);
#ifdef OSTREL_HAVE_LSAN
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks (report above)";
#endif
}
