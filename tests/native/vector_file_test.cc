// vectors.usearch is the library's own file: what USearch's dense index
// writes for an index built by the same insertions and removals with plain
// node indices as keys, once its free-slot ring is rebuilt from the keys. The
// vector layer writes the matrix and head itself and streams the graph's own
// bytes; only reading the index, so that searches may run beside a save.
//
// A program of its own: it builds that reference index with the library's
// dense index, configured as the layer this one replaced configured it (the
// test-only copy in reference/, whose access to the dense index's private
// members lives in test code only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <usearch/index_dense.hpp>
#include <vector>

#include "reference/index_config.h"
#include "reference/usearch_access.h"
#include "reference/usearch_guard.h"
#include "reference/usearch_readers.h"
#include "vector/cpu_count.h"
#include "vector/vector_index.h"

using namespace ostrel;
namespace us = unum::usearch;
using dense_index_t = reference::usearch_access::dense_index_t;

namespace {

constexpr std::size_t kDims = 8;
constexpr std::size_t kCapacity = 4096;

// The library's index with plain node indices as keys, grown and edited as
// VectorIndex does it (one slot reserved at construction, the first
// capacity at the first insertion, removed slots kept out of reuse, a key
// replaced again since it left a hidden copy re-linked in its own slot).
class Reference {
 public:
  Reference() : index_(make()) { reserve(1); }

  void insert(NodeIndex key, const std::vector<float>& vector) {
    if (reference::usearch_access::graph_of(index_).size() == 0) reserve(kCapacity);
    held_.push_back(vector);
    const float* data = held_.back().data();
    const auto slot = slot_of(key);
    if (slot && left_copy_[*slot]) {
      // Re-linked in place: the removal puts the slot in the free-slot ring,
      // the addition takes it from there, seeing the new vector meanwhile.
      ASSERT_TRUE(index_.remove(key));
      reference::usearch_access::point_vector(index_, *slot, data);
      ASSERT_TRUE(index_.add(key, data, dense_index_t::any_thread(), false));
      reference::usearch_access::forget_free_slots(index_);
      return;
    }
    if (slot) remove(key);
    auto added = index_.add(key, data, dense_index_t::any_thread(), false);
    ASSERT_TRUE(added);
    if (left_copy_.size() <= added.slot) left_copy_.resize(added.slot + 1, 0);
    left_copy_[added.slot] = slot ? 1 : 0;
  }
  void remove(NodeIndex key) {
    ASSERT_TRUE(index_.remove(key));
    reference::usearch_access::forget_free_slots(index_);
  }
  std::string file() {
    reference::usearch_access::reindex_keys(index_);
    std::string bytes;
    EXPECT_TRUE(index_.save_to_stream([&](const void* data, std::size_t length) {
      bytes.append(static_cast<const char*>(data), length);
      return true;
    }));
    reference::usearch_access::forget_free_slots(index_);
    return bytes;
  }

 private:
  static dense_index_t make() {
    auto config = reference::index_config::config();
    config.exclude_vectors = true;
    auto made = dense_index_t::make(reference::index_config::metric(kDims), config,
                                    reference::index_config::kFreeKey);
    EXPECT_TRUE(made);
    return std::move(made.index);
  }
  void reserve(std::size_t members) {
    ASSERT_TRUE(index_.try_reserve(us::index_limits_t(members, usable_cpus())));
  }

  std::optional<std::uint32_t> slot_of(NodeIndex key) {
    auto& graph = reference::usearch_access::graph_of(index_);
    for (std::uint32_t slot = 0; slot < graph.size(); ++slot)
      if (graph.at(slot).key == key) return slot;
    return std::nullopt;
  }

  dense_index_t index_;
  std::list<std::vector<float>> held_;   // the index points into these
  std::vector<std::uint8_t> left_copy_;  // per slot, as VectorIndex keeps it
};

std::string saved(const VectorIndex& index) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("ostrel_vector_file_" + std::to_string(::getpid()) + ".usearch");
  index.save(path.string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  return bytes;
}

struct Edits {
  const char* name;
  std::size_t inserted, replaced, removed;
};

}  // namespace

class SavedFile : public ::testing::TestWithParam<Edits> {};

TEST_P(SavedFile, IsTheLibrarysOwnWithPlainKeys) {
  const Edits edits = GetParam();
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  auto random_vector = [&] {
    std::vector<float> v(kDims);
    for (float& x : v) x = normal(rng);
    return v;
  };
  VectorIndex index(kDims, kCapacity);
  Reference reference;
  auto insert = [&](NodeIndex key) {
    const std::vector<float> v = random_vector();
    index.insert(key, v, static_cast<std::uint8_t>(key % 3));
    reference.insert(key, v);
  };
  for (NodeIndex key = 0; key < edits.inserted; ++key) insert(key);
  for (std::size_t i = 0; i < edits.replaced; ++i)
    insert(static_cast<NodeIndex>(rng() % edits.inserted));
  for (std::size_t i = 0; i < edits.removed; ++i) {
    const auto key = static_cast<NodeIndex>(i * 7 % edits.inserted);
    if (!index.contains(key)) continue;
    index.remove(key);
    reference.remove(key);
  }
  // Hidden slots are what the file counts apart from the live ones.
  if (edits.replaced + edits.removed > 0) ASSERT_GT(index.hidden(), 0u);
  const std::string expected = reference.file();
  const std::string got = saved(index);
  ASSERT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "first difference at byte "
                               << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                      got.begin();
  // Saving changed nothing in memory: a second save writes the same bytes.
  EXPECT_TRUE(saved(index) == got);
  EXPECT_EQ(index.check_invariants(), "");
}

INSTANTIATE_TEST_SUITE_P(Edits, SavedFile,
                         ::testing::Values(Edits{"empty", 0, 0, 0}, Edits{"inserted", 1500, 0, 0},
                                           Edits{"replaced_and_removed", 1500, 400, 300}),
                         [](const auto& info) { return std::string(info.param.name); });
