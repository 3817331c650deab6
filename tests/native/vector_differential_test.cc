// The vector layer against the code it replaced (tests/native/reference, the
// layer on USearch's dense index), and its batched distances against the
// plain per-pair path: seeded random edit sequences (vector_edits.h) applied
// to both sides must give the same file bytes at every save and the same
// search results, node and score bit for bit, at every search.
//
// Its own program: the reference reaches into the dense index's private
// members, which only this test may do.
#include <gtest/gtest.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <unistd.h>

#include <cfenv>
#include <cmath>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "reference/vector_index.h"
#include "vector/cosine.h"
#include "vector/cosine_bounds.h"
#include "vector/vector_index.h"
#include "vector_edits.h"

using namespace ostrel;
namespace fs = std::filesystem;

namespace {

// One index behind the interface run_edits drives. Index is VectorIndex or
// reference::VectorIndex, which have the same public calls.
template <typename Index>
class Adapter {
 public:
  Adapter(std::size_t dims, std::size_t first_capacity) : index_(dims, first_capacity) {
    // Rebuilds one vector after another, as the layer it replaced did (on
    // several threads, a rebuilt graph depends on their timing).
    if constexpr (std::is_same_v<Index, VectorIndex>) index_.set_threads(1);
  }

  void insert(NodeIndex key, const Embedding& vector, std::uint8_t type,
              std::optional<std::size_t> vacancy) {
    std::optional<typename Index::Vacancy> taken;
    if (vacancy) taken = vacancies_[*vacancy];
    index_.insert(key, vector, type, taken);
  }
  bool remove(NodeIndex key) {
    const auto vacancy = index_.remove(key);
    if (vacancy) vacancies_.push_back(*vacancy);
    return vacancy.has_value();
  }
  std::size_t vacancies() const { return vacancies_.size(); }
  std::vector<edits::Hit> search(const std::vector<float>& query, std::uint64_t k,
                                 std::optional<std::uint8_t> filter, bool any_context) const {
    const std::size_t context = any_context ? Index::kAnyContext : index_.search_contexts() - 1;
    std::vector<edits::Hit> hits;
    for (const auto& hit : index_.search(query, k, filter, context))
      hits.push_back({hit.node, hit.score});
    return hits;
  }
  void save(const fs::path& path, const std::vector<NodeIndex>& renumber) const {
    index_.save(path.string(), renumber);
  }
  void load(const fs::path& path, const std::vector<std::int16_t>& type_by_key) {
    index_.load(path.string());
    index_.adopt_types(type_by_key);
  }
  void remap(const std::vector<NodeIndex>& remap) { index_.remap_keys(remap); }
  std::size_t size() const { return index_.size(); }
  std::size_t hidden() const { return index_.hidden(); }
  std::size_t capacity() const { return index_.capacity(); }
  bool next_change_may_rebuild() const { return index_.next_change_may_rebuild(); }
  std::string check_invariants() const { return index_.check_invariants(); }

 private:
  Index index_;
  std::vector<typename Index::Vacancy> vacancies_;
};

// Runs under one form of the distance kernel, and restores the default after.
class FormUsed {
 public:
  explicit FormUsed(cosine::Form form) : before_(cosine::form()) { cosine::use(form); }
  ~FormUsed() { cosine::use(before_); }

 private:
  cosine::Form before_;
};

// The batched forms, each tested where the processor has it.
const cosine::Form kBatchedForms[] = {cosine::Form::sse2, cosine::Form::avx2, cosine::Form::avx512};

fs::path scratch(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("ostrel_" + name + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// Long sequences of small vectors reach rebuilds (more than 1 024 worn slots)
// and several growths of the capacity; the 384-dimension ones are the store's
// usual size; each kind of values once at least.
const edits::Sequence kSequences[] = {
    {"spread, 8 dims, rebuilds", 1, 8, 300, 4000, edits::Values::spread, 64},
    {"degenerate values, 5 dims", 2, 5, 120, 2500, edits::Values::degenerate, 16},
    {"large values, 17 dims", 3, 17, 200, 2500, edits::Values::large, 2},
    {"duplicated vectors, 4 dims", 4, 4, 150, 3000, edits::Values::duplicates, 64},
    {"spread, 384 dims, growing from 2", 5, 384, 400, 900, edits::Values::spread, 2},
    {"degenerate values, 384 dims", 6, 384, 150, 500, edits::Values::degenerate, 100000},
    {"one dimension", 7, 1, 60, 1500, edits::Values::spread, 64},
    // Close distances within a cluster, far ones across: the bounds that
    // settle an edit's comparisons decide the far ones and leave the close
    // ones to the distance, both in every walk and every selection.
    {"clustered, 16 dims, rebuilds", 8, 16, 300, 4000, edits::Values::clustered, 64},
    {"clustered, 384 dims", 9, 384, 400, 900, edits::Values::clustered, 64},
};

}  // namespace

TEST(VectorDifferential, TheLayerWritesAndFindsWhatTheDenseIndexLayerDid) {
  // The reference measures with the library's plain metric; the layer with
  // its default (widest) kernel, which must not matter.
  const fs::path dir = scratch("differential_reference");
  for (const edits::Sequence& s : kSequences) {
    Adapter<reference::VectorIndex> before(s.dims, s.first_capacity);
    Adapter<VectorIndex> now(s.dims, s.first_capacity);
    edits::run_edits(s, before, now, dir);
    if (HasFatalFailure()) break;
  }
  fs::remove_all(dir);
}

TEST(VectorDifferential, BatchedDistancesGiveThePlainPathsFilesAndResults) {
  const fs::path dir = scratch("differential_kernel");
  const cosine::Form before = cosine::form();
  for (const cosine::Form form : kBatchedForms) {
    if (!cosine::available(form)) {
      std::printf("(%s not available on this processor)\n", cosine::name(form));
      continue;
    }
    SCOPED_TRACE(cosine::name(form));
    for (const edits::Sequence& s : kSequences) {
      // The plain path and the batched one, each in its own index, run in
      // turns: every call of each side under its own form.
      struct Side : Adapter<VectorIndex> {
        Side(std::size_t dims, std::size_t capacity, cosine::Form form)
            : Adapter<VectorIndex>(dims, capacity), form(form) {}
        cosine::Form form;
      };
      Side plain(s.dims, s.first_capacity, cosine::Form::plain);
      Side batched(s.dims, s.first_capacity, form);
      edits::run_edits(s, plain, batched, dir, [](Side& side) { cosine::use(side.form); });
      if (HasFatalFailure()) break;
    }
  }
  cosine::use(before);
  fs::remove_all(dir);
}

TEST(VectorDifferential, EveryFormMeasuresThePlainDistance) {
  // The kernels alone, on rows of every length up to a few groups of lanes
  // and the usual long ones, batches of every size up to past two groups of
  // the widest form, rows at addresses of no particular alignment, and the
  // values where rounding shows: distances, and the sums of squares computed
  // several rows at a time.
  std::mt19937 rng(9);
  const edits::Values kinds[] = {edits::Values::spread, edits::Values::degenerate,
                                 edits::Values::large, edits::Values::duplicates,
                                 edits::Values::clustered};
  const std::size_t dims_table[] = {1,  2,  3,  4,  5,  6,  7,   8,   9,   12,
                                    15, 16, 17, 23, 31, 33, 384, 385, 388, 1536};
  std::vector<std::size_t> counts;
  for (std::size_t count = 1; count <= 40; ++count) counts.push_back(count);
  for (std::size_t count : {47u, 48u, 63u, 64u, 65u, 70u}) counts.push_back(count);
  for (const cosine::Form form : kBatchedForms) {
    if (!cosine::available(form)) {
      std::printf("(%s not available on this processor)\n", cosine::name(form));
      continue;
    }
    FormUsed used(form);
    for (const std::size_t dims : dims_table) {
      for (const edits::Values kind : kinds) {
        edits::VectorSource source(rng, dims, kind);
        // Row j starts (j + 1) % 16 floats into a slot of its own: every
        // offset from the usual alignments.
        const std::size_t stride = dims + 16;
        std::vector<float> storage(counts.back() * stride);
        std::vector<const float*> pointers;
        std::vector<float> norms;
        for (std::size_t j = 0; j < counts.back(); ++j) {
          const std::vector<float> row = source.next();
          float* at = storage.data() + j * stride + (j + 1) % 16;
          std::copy(row.begin(), row.end(), at);
          pointers.push_back(at);
          norms.push_back(cosine::norm2(at, dims));
        }
        const std::vector<float> query = source.next();
        const float query2 = cosine::norm2(query.data(), dims);
        for (const std::size_t count : counts) {
          std::vector<float> together(count);
          cosine::norms(pointers.data(), count, dims, together.data());
          ASSERT_EQ(std::memcmp(together.data(), norms.data(), count * sizeof(float)), 0)
              << cosine::name(form) << ", sums of squares of " << count << " rows of " << dims;
        }
        for (const std::size_t count : counts) {
          std::vector<float> out(count);
          cosine::batch(query.data(), query2, pointers.data(), norms.data(), count, dims,
                        out.data());
          for (std::size_t i = 0; i < count; ++i) {
            const float expected = cosine::plain(query.data(), pointers[i], dims);
            ASSERT_EQ(std::memcmp(&expected, &out[i], sizeof expected), 0)
                << cosine::name(form) << ", " << dims << " dims, row " << i << " of " << count
                << ": " << expected << " against " << out[i];
            const float paired = cosine::pair(query.data(), query2, pointers[i], norms[i], dims);
            ASSERT_EQ(std::memcmp(&expected, &paired, sizeof expected), 0);
          }
        }
      }
    }
  }
}

// Runs in one rounding mode, with denormals flushed (inputs and results) or
// not, and restores the thread's own after.
class FloatMode {
 public:
  FloatMode(int rounding, bool flush) : rounding_(std::fegetround()) {
    std::fesetround(rounding);
#if defined(__x86_64__)
    csr_ = _mm_getcsr();
    if (flush) _mm_setcsr(csr_ | 0x8040);  // flush to zero, denormals are zero
#else
    (void)flush;
#endif
  }
  ~FloatMode() {
#if defined(__x86_64__)
    _mm_setcsr(csr_);
#endif
    std::fesetround(rounding_);
  }

 private:
  int rounding_;
  unsigned csr_ = 0;
};

TEST(VectorDifferential, BoundsHoldThePlainDistanceInEveryMode) {
  // The bounds that let a walk or a neighbour selection skip a distance must
  // hold the plain distance computed in the same thread, whatever the
  // rounding mode and denormal handling, for every value kind; on the usual
  // vectors they must also be narrow, or they would never decide anything.
  std::mt19937 rng(17);
  const edits::Values kinds[] = {edits::Values::spread, edits::Values::degenerate,
                                 edits::Values::large, edits::Values::duplicates,
                                 edits::Values::clustered};
  const std::size_t dims_table[] = {1, 2, 3, 7, 8, 9, 16, 31, 32, 33, 40, 384, 385, 1536};
  const int roundings[] = {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  const cosine::Form forms[] = {cosine::Form::plain, cosine::Form::sse2, cosine::Form::avx2};
  constexpr std::size_t kRows = 23;  // groups of four rows and single ones
  for (const cosine::Form form : forms) {
    if (!cosine::available(form)) continue;
    FormUsed used(form);
    for (const std::size_t dims : dims_table)
      for (const edits::Values kind : kinds) {
        edits::VectorSource source(rng, dims, kind);
        std::vector<std::vector<float>> rows(kRows);
        std::vector<const float*> pointers;
        for (auto& row : rows) {
          row = source.next();
          pointers.push_back(row.data());
        }
        // A row of tiny components too: its squares sum close to where the
        // bounds stop holding (2^-60).
        for (float& x : rows[0]) x = std::ldexp(x, -29);
        const std::vector<float> query = source.next();
        // And one whose products cancel: the query's first half, then the
        // negated second half, each component nudged, so that the sum runs
        // large before it comes back near zero and every rounding on the way
        // shows in the result.
        std::uniform_real_distribution<float> nudge(0.999f, 1.001f);
        for (std::size_t j = 0; j < dims; ++j)
          rows[1][j] = (j < dims / 2 ? 1.0f : -1.0f) * query[j] * nudge(rng);
        for (const int rounding : roundings)
          for (const bool flush : {false, true}) {
            FloatMode mode(rounding, flush);
            const float query2 = cosine::norm2(query.data(), dims);
            std::vector<float> norms(kRows), lo(kRows), hi(kRows);
            for (std::size_t i = 0; i < kRows; ++i) norms[i] = cosine::norm2(pointers[i], dims);
            cosine::bounds(query.data(), query2, pointers.data(), norms.data(), kRows, dims,
                           lo.data(), hi.data());
            std::vector<float> lower(kRows);
            cosine::bounds(query.data(), query2, pointers.data(), norms.data(), kRows, dims,
                           lower.data(), nullptr);
            EXPECT_EQ(std::memcmp(lower.data(), lo.data(), kRows * sizeof(float)), 0);
            for (std::size_t i = 0; i < kRows; ++i) {
              const float plain = cosine::plain(query.data(), pointers[i], dims);
              SCOPED_TRACE(::testing::Message()
                           << cosine::name(form) << ", " << dims << " dims, kind "
                           << static_cast<int>(kind) << ", rounding " << rounding << ", flush "
                           << flush << ", row " << i);
              if (std::isnan(plain)) {
                EXPECT_TRUE(std::isinf(lo[i]) && std::isinf(hi[i]));
                continue;
              }
              EXPECT_LE(lo[i], plain);
              EXPECT_GE(hi[i], plain);
              if (query2 == 0 || norms[i] == 0) {
                EXPECT_EQ(lo[i], plain);
                EXPECT_EQ(hi[i], plain);
              }
              const bool usual = kind == edits::Values::spread || kind == edits::Values::clustered;
              if (usual && i > 1 && dims >= 8) EXPECT_LT(hi[i] - lo[i], 2e-3f);
            }
          }
      }
  }
}
