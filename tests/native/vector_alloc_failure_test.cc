// Allocation failures inside the vector layer and the library under it: each
// allocation an edit of a VectorIndex makes (operator new, the aligned blocks
// of the graph's allocator, the mappings of its node tape and reserve) is made
// to fail in turn. The edit then either throws (std::bad_alloc, or "failed to
// reserve memory") and leaves the index exactly as it was, file bytes
// included, or completes as the same edit does without a failure (the reserve
// served what the system refused; a rebuild that found no memory was put
// off). Never a crash, and the invariants hold after every attempt.
//
// Its own program: it replaces the global operator new and the C functions
// behind the graph's memory (aligned_alloc, mmap).
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "vector/vector_index.h"

namespace {

// Counting is on only while an edit runs: the allocation after the next
// `allocations_before_failure` fails, and the count returns to -1.
bool counting = false;
long allocations_before_failure = -1;
long allocations_seen = 0;

bool fail_now() {
  if (!counting) return false;
  ++allocations_seen;
  if (allocations_before_failure < 0) return false;
  return allocations_before_failure-- == 0;
}

}  // namespace

void* operator new(std::size_t size) {
  if (fail_now()) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t align) {
  if (fail_now()) throw std::bad_alloc();
  if (void* p = ::memalign(static_cast<std::size_t>(align), size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  if (fail_now()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}

extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) {
  if (fail_now()) {
    errno = ENOMEM;
    return nullptr;
  }
  return ::memalign(alignment, size);
}

extern "C" void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                      off_t offset) {
  if (fail_now()) {
    errno = ENOMEM;
    return MAP_FAILED;
  }
  const long mapped = ::syscall(SYS_mmap, address, length, protection, flags, fd, offset);
  return mapped == -1 ? MAP_FAILED : reinterpret_cast<void*>(mapped);
}

namespace {

using ostrel::Embedding;
using ostrel::NodeIndex;
using ostrel::VectorIndex;
namespace fs = std::filesystem;

constexpr std::size_t kDims = 6;

Embedding random_vector(std::mt19937& rng) {
  std::uniform_real_distribution<float> component(-1.0f, 1.0f);
  std::vector<float> v(kDims);
  for (float& x : v) x = component(rng);
  return Embedding(v);
}

fs::path scratch_file(const std::string& name) {
  return fs::temp_directory_path() /
         ("ostrel_vector_alloc_" + name + "_" + std::to_string(::getpid()) + ".usearch");
}

std::string bytes_of(const VectorIndex& index) {
  const fs::path path = scratch_file("state");
  index.save(path.string());
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(path);
  return bytes;
}

// What a caller sees: every key with its type and vector bits, and whether a
// search for a key's own vector finds it first.
std::string content_of(const VectorIndex& index) {
  std::vector<NodeIndex> keys = index.keys();
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (NodeIndex key : keys) {
    const std::vector<float> v = index.vector_of(key);
    out += std::to_string(key) + " t" + std::to_string(index.type_of(key).value_or(255)) + ":";
    out.append(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(float));
    const auto hits = index.search(v, 1, std::nullopt);
    out += hits.empty() || hits[0].node != key ? " missed\n" : " found\n";
  }
  return out;
}

// The index every case starts from, the same bits each time it is made:
// `keys` vectors, all but the last four replaced once (replacing one again
// re-links its slot), key 1 removed (a new key taking its vacancy re-links
// the slot), the last key removed (a new key taking its vacancy takes a new
// slot). Hidden and re-linked slots then number as many as live vectors, so
// that with more than 1 024 of them the next one rebuilds the index.
struct Fixture {
  // One thread: the counts of allocations are the same every time, and the
  // counter is not shared between threads.
  explicit Fixture(std::size_t keys) : index(kDims, 16) {
    index.set_threads(1);
    build(keys);
  }
  // The same index as saved and loaded again (its vacancies are then of an
  // earlier generation): quicker to make again and again.
  Fixture(std::size_t keys, const std::string& saved, const std::vector<std::int16_t>& types)
      : index(kDims, 16) {
    index.set_threads(1);
    next = static_cast<NodeIndex>(keys);
    std::mt19937 rng(6);
    for (int i = 0; i < 4; ++i) extra.push_back(random_vector(rng));
    index.load_bytes(saved);
    index.adopt_types(types);
  }
  void build(std::size_t keys) {
    std::mt19937 rng(5);
    for (NodeIndex key = 0; key < keys; ++key) index.insert(key, random_vector(rng), key % 3);
    for (NodeIndex key = 0; key + 4 < keys; ++key) index.insert(key, random_vector(rng), key % 3);
    relinking = *index.remove(1);
    fresh = *index.remove(static_cast<NodeIndex>(keys - 1));
    next = static_cast<NodeIndex>(keys);
    for (int i = 0; i < 4; ++i) extra.push_back(random_vector(rng));
  }
  VectorIndex index;
  VectorIndex::Vacancy relinking, fresh;
  NodeIndex next;
  std::vector<Embedding> extra;  // vectors for the edits, made before counting
};

struct Case {
  const char* what;
  std::size_t keys;  // of the fixture; enough to wear it to a rebuild where that is the case
  bool may_defer_rebuild;
  std::function<void(Fixture&)> edit;
};

// The fixture of `keys` keys, built once and then loaded from its file.
Fixture make_fixture(std::size_t keys, bool loaded) {
  if (!loaded) return Fixture(keys);
  static std::map<std::size_t, std::pair<std::string, std::vector<std::int16_t>>> saved;
  auto found = saved.find(keys);
  if (found == saved.end()) {
    Fixture built(keys);
    std::vector<std::int16_t> types(keys, -1);
    for (NodeIndex key : built.index.keys()) types[key] = *built.index.type_of(key);
    found = saved.emplace(keys, std::make_pair(bytes_of(built.index), types)).first;
  }
  return Fixture(keys, found->second.first, found->second.second);
}

void check_case(const Case& c) {
  SCOPED_TRACE(c.what);
  // The worn fixtures, large enough to rebuild, are loaded rather than built.
  const bool loaded = c.may_defer_rebuild;
  Fixture expected = make_fixture(c.keys, loaded);
  const std::uint64_t expected_generation = expected.index.generation();
  c.edit(expected);
  const std::string after = bytes_of(expected.index);
  const std::string after_content = content_of(expected.index);
  const bool rebuilds = expected.index.generation() != expected_generation;
  ASSERT_EQ(rebuilds, c.may_defer_rebuild) << "the case does not do what it says";

  bool clean = false;
  long failing = 0, absorbed = 0;
  for (; !clean && failing < 5000; ++failing) {
    Fixture f = make_fixture(c.keys, loaded);
    const std::string before = bytes_of(f.index);
    const std::string before_content = content_of(f.index);
    const std::uint64_t generation = f.index.generation();
    bool threw = false;
    allocations_seen = 0;
    allocations_before_failure = failing;
    counting = true;
    try {
      c.edit(f);
    } catch (const std::bad_alloc&) {
      threw = true;
    } catch (const std::runtime_error& e) {
      threw = true;
      const std::string what = e.what();
      EXPECT_TRUE(what == "failed to reserve memory" ||
                  what.find("Out of memory") != std::string::npos)
          << what << ", allocation " << failing;
    }
    counting = false;
    clean = allocations_before_failure >= 0;  // the failure was never reached
    allocations_before_failure = -1;
    ASSERT_EQ(f.index.check_invariants(), "") << "allocation " << failing;
    if (threw) {
      ASSERT_EQ(bytes_of(f.index), before) << "threw, changed, allocation " << failing;
      ASSERT_EQ(content_of(f.index), before_content) << "allocation " << failing;
      continue;
    }
    ASSERT_EQ(content_of(f.index), after_content) << "allocation " << failing;
    absorbed += !clean;
    if (c.may_defer_rebuild && f.index.generation() == generation) continue;  // put off
    ASSERT_EQ(bytes_of(f.index), after) << "completed otherwise, allocation " << failing;
  }
  EXPECT_TRUE(clean) << "still failing after " << failing << " allocations";
  std::printf("[ %s: %ld allocations failed in turn, %ld of them absorbed ]\n", c.what, failing - 1,
              absorbed);
}

}  // namespace

TEST(VectorAllocationFailure, AnEditEitherThrowsAndChangesNothingOrCompletes) {
  constexpr std::size_t kSmall = 40, kWorn = 1100;
  const Case cases[] = {
      {"new key", kSmall, false, [](Fixture& f) { f.index.insert(f.next, f.extra[0], 1); }},
      // 66 keys and 62 replacements fill 128 slots: the graph grows, and the
      // walk's buffers of the new thread contexts are made inside the edit.
      {"new key into a full graph", 66, false,
       [](Fixture& f) { f.index.insert(f.next, f.extra[0], 1); }},
      {"replacement that takes a new slot", kSmall, false,
       [](Fixture& f) { f.index.insert(static_cast<NodeIndex>(kSmall - 2), f.extra[0], 0); }},
      {"replacement that re-links its slot", kSmall, false,
       [](Fixture& f) { f.index.insert(3, f.extra[0], 2); }},
      {"vacancy taken over, re-linked", kSmall, false,
       [](Fixture& f) { f.index.insert(f.next, f.extra[0], 1, f.relinking); }},
      {"vacancy taken over, a new slot", kSmall, false,
       [](Fixture& f) { f.index.insert(f.next, f.extra[0], 1, f.fresh); }},
      {"the same vector again, another type", kSmall, false,
       [](Fixture& f) { f.index.insert(4, Embedding(f.index.vector_of(4)), 2); }},
      {"removal", kSmall, false, [](Fixture& f) { f.index.remove(5); }},
      {"removal that rebuilds", kWorn, true, [](Fixture& f) { f.index.remove(7); }},
      {"replacement that rebuilds", kWorn, true,
       [](Fixture& f) { f.index.insert(8, f.extra[1], 2); }},
      {"a batch of every kind", kSmall, false,
       [](Fixture& f) {
         std::vector<VectorIndex::Entry> batch(5);
         batch[0].key = f.next;                              // new
         batch[1].key = 3;                                   // re-linked
         batch[2].key = static_cast<NodeIndex>(kSmall - 2);  // a new slot
         batch[3].key = f.next + 1;                          // a vacancy, re-linked
         batch[3].vacancy = f.relinking;
         batch[4].key = 4;  // the same vector
         for (std::size_t n = 0; n < 4; ++n) batch[n].vector = f.extra[n];
         batch[4].vector = Embedding(f.index.vector_of(4));
         f.index.insert_many(batch);
       }},
      {"search, filtered and not", kSmall, false,
       [](Fixture& f) {
         (void)f.index.search(f.index.vector_of(6), 5, std::nullopt);
         (void)f.index.search(f.index.vector_of(6), 5, std::uint8_t{2});
       }},
  };
  for (const Case& c : cases) {
    check_case(c);
    if (HasFatalFailure()) return;
  }
}

TEST(VectorAllocationFailure, AFailedLoadLeavesTheIndexAsItWas) {
  Fixture source(60);
  const fs::path file = scratch_file("load");
  source.index.save(file.string());
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(file);
  std::vector<std::int16_t> types(60, 1);
  types[9] = -1;  // dropped by adopt_types

  Fixture expected(30);
  expected.index.load_bytes(bytes);
  expected.index.adopt_types(types);
  const std::string after = bytes_of(expected.index);

  // The load, then the types it is given (two calls, as the Store makes
  // them), each failing in turn.
  for (const bool typing : {false, true}) {
    bool clean = false;
    long failing = 0;
    for (; !clean && failing < 5000; ++failing) {
      Fixture f(30);
      if (typing) f.index.load_bytes(bytes);
      const std::string before = typing ? "" : bytes_of(f.index);
      bool threw = false;
      allocations_before_failure = failing;
      counting = true;
      try {
        if (typing)
          f.index.adopt_types(types);
        else
          f.index.load_bytes(bytes);
      } catch (const std::bad_alloc&) {
        threw = true;
      } catch (const std::runtime_error& e) {
        threw = true;
        EXPECT_STREQ(e.what(), "failed to reserve memory") << "allocation " << failing;
      }
      counting = false;
      clean = allocations_before_failure >= 0;
      allocations_before_failure = -1;
      if (typing) {
        // A failed adopt_types changes nothing: it can be made again.
        if (threw) f.index.adopt_types(types);
      } else if (threw) {
        ASSERT_EQ(f.index.check_invariants(), "") << "allocation " << failing;
        ASSERT_EQ(bytes_of(f.index), before) << "allocation " << failing;
        continue;
      } else {
        f.index.adopt_types(types);
      }
      ASSERT_EQ(f.index.check_invariants(), "") << "allocation " << failing;
      ASSERT_EQ(bytes_of(f.index), after) << "allocation " << failing;
    }
    EXPECT_TRUE(clean);
    std::printf("[ %s: %ld allocations failed in turn ]\n", typing ? "types" : "load", failing - 1);
  }
}
