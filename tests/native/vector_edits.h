// Seeded random edit sequences over a VectorIndex-like pair of indexes, for the
// differential tests: the same insertions, replacements, removals, vacancies
// taken over, key remaps, saves and loads applied to two indexes, with their
// searches and files compared after every step.
//
// An Index adapter wraps one implementation (see vector_differential_test.cc);
// `run_edits` drives two of them and reports the first difference.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "graph/node_data.h"

namespace ostrel::edits {

// What the vectors of a sequence look like.
enum class Values {
  spread,      // components uniform in [-1, 1]
  degenerate,  // all zeros, denormals only, a single component, signed zeros
  large,       // components up to 1e30, whose squares overflow to infinity
  duplicates,  // drawn from a pool of eight, so that distances tie
  clustered,   // one of eight centres moved by a little noise, so that distances are close
};

struct Sequence {
  const char* name;
  unsigned seed;
  std::size_t dims;
  std::size_t keys;   // distinct node indices in use at a time (about)
  std::size_t steps;  // edits
  Values values;
  std::size_t first_capacity;
};

struct Hit {
  NodeIndex node;
  float score;
};

// Draws the vectors of one sequence.
class VectorSource {
 public:
  VectorSource(std::mt19937& rng, std::size_t dims, Values values)
      : rng_(rng), dims_(dims), values_(values) {
    for (int i = 0; i < 8; ++i) pool_.push_back(spread());
  }

  std::vector<float> next() {
    switch (values_) {
      case Values::spread:
        return spread();
      case Values::degenerate:
        return degenerate();
      case Values::large:
        return large();
      case Values::duplicates:
        return pool_[rng_() % pool_.size()];
      case Values::clustered:
        return clustered();
    }
    return spread();
  }

 private:
  std::vector<float> spread() {
    std::uniform_real_distribution<float> component(-1.0f, 1.0f);
    std::vector<float> v(dims_);
    for (float& x : v) x = component(rng_);
    return v;
  }
  std::vector<float> degenerate() {
    std::vector<float> v(dims_, 0.0f);
    switch (rng_() % 6) {
      case 0:  // all zeros
        break;
      case 1:  // denormals only
        for (float& x : v) x = (rng_() % 2 ? 1 : -1) * std::ldexp(float(rng_() % 1000 + 1), -140);
        break;
      case 2:  // one component
        v[rng_() % dims_] = rng_() % 2 ? 1.0f : -3.5f;
        break;
      case 3:  // signed zeros and a denormal
        for (float& x : v) x = rng_() % 2 ? -0.0f : 0.0f;
        v[rng_() % dims_] = std::numeric_limits<float>::denorm_min();
        break;
      default:
        v = spread();
        if (rng_() % 2) v[rng_() % dims_] = std::numeric_limits<float>::min();
    }
    return v;
  }
  std::vector<float> clustered() {
    std::vector<float> v = pool_[rng_() % pool_.size()];
    std::uniform_real_distribution<float> noise(-1e-4f, 1e-4f);
    for (float& x : v) x += noise(rng_);
    return v;
  }
  std::vector<float> large() {
    std::vector<float> v = spread();
    for (float& x : v)
      if (rng_() % 3 == 0) x *= std::pow(10.0f, float(10 + rng_() % 21));
    return v;
  }

  std::mt19937& rng_;
  std::size_t dims_;
  Values values_;
  std::vector<std::vector<float>> pool_;
};

// Byte-for-byte comparison of two files; a short description of the first
// difference, or "".
inline std::string file_difference(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  const std::string sa((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
  const std::string sb((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
  if (sa.empty()) return "first file empty or missing";
  if (sa == sb) return "";
  std::size_t at = 0;
  while (at < sa.size() && at < sb.size() && sa[at] == sb[at]) ++at;
  return "files differ at byte " + std::to_string(at) + " of " + std::to_string(sa.size()) +
         " and " + std::to_string(sb.size());
}

inline std::string hits_text(const std::vector<Hit>& hits) {
  std::ostringstream out;
  for (const Hit& h : hits) {
    std::uint32_t bits;
    std::memcpy(&bits, &h.score, sizeof bits);
    out << h.node << ":" << std::hex << bits << std::dec << " ";
  }
  return out.str();
}

// Runs one sequence on two indexes (A and B adapters: insert, remove, search,
// save, load, adopt_types, remap, and the counters), failing the test at the
// first step where they differ. `before(side)` runs before every call on a
// side (to give each its own settings).
struct NoHook {
  template <typename Side>
  void operator()(Side&) const {}
};
template <typename A, typename B, typename Before = NoHook>
void run_edits(const Sequence& s, A& a_side, B& b_side, const std::filesystem::path& dir,
               Before before = {}) {
  SCOPED_TRACE(s.name);
  auto a = [&]() -> A& {
    before(a_side);
    return a_side;
  };
  auto b = [&]() -> B& {
    before(b_side);
    return b_side;
  };
  std::mt19937 rng(s.seed);
  VectorSource source(rng, s.dims, s.values);
  struct Live {
    Embedding vector;
    std::uint8_t type;
  };
  std::map<NodeIndex, Live> live;
  // The vacancies the indexes returned, by their place in the adapters' own
  // lists (equal in both, as both must return one for the same removals).
  std::vector<std::size_t> vacancies;
  NodeIndex next_key = 0;
  const std::uint8_t types[] = {0, 1, 2, 7};
  auto random_live = [&]() {
    auto it = live.begin();
    std::advance(it, rng() % live.size());
    return it->first;
  };
  auto compare_counts = [&](std::size_t step, const char* what) {
    ASSERT_EQ(a().size(), b().size()) << what << " at step " << step;
    ASSERT_EQ(a().hidden(), b().hidden()) << what << " at step " << step;
    ASSERT_EQ(a().capacity(), b().capacity()) << what << " at step " << step;
    ASSERT_EQ(a().next_change_may_rebuild(), b().next_change_may_rebuild())
        << what << " at step " << step;
  };
  std::size_t saves = 0;
  for (std::size_t step = 0; step < s.steps; ++step) {
    const unsigned roll = rng() % 100;
    const char* what = "";
    if (live.size() < s.keys / 2 || roll < 30) {
      what = "insert of a new key";
      const NodeIndex key = next_key++;
      const Embedding vector(source.next());
      const std::uint8_t type = types[rng() % 4];
      std::optional<std::size_t> vacancy;
      if (!vacancies.empty() && rng() % 2) {
        const std::size_t pick = rng() % vacancies.size();
        vacancy = vacancies[pick];
        vacancies.erase(vacancies.begin() + static_cast<std::ptrdiff_t>(pick));
        what = "insert of a new key taking over a vacancy";
      }
      a().insert(key, vector, type, vacancy);
      b().insert(key, vector, type, vacancy);
      live[key] = {vector, type};
    } else if (roll < 55) {
      const NodeIndex key = random_live();
      Live& entry = live[key];
      const unsigned how = rng() % 4;
      if (how == 0) {
        what = "the same vector again, another type";
        entry.type = types[rng() % 4];
      } else if (how == 1) {
        what = "the same values in new storage";
        entry.vector =
            Embedding(std::vector<float>(entry.vector.floats(), entry.vector.floats() + s.dims));
      } else {
        what = "a new vector";
        entry.vector = Embedding(source.next());
      }
      a().insert(key, entry.vector, entry.type, std::nullopt);
      b().insert(key, entry.vector, entry.type, std::nullopt);
    } else if (roll < 75) {
      what = "removal";
      const NodeIndex key = random_live();
      const bool va = a().remove(key), vb = b().remove(key);
      ASSERT_EQ(va, vb) << "vacancy returned at step " << step;
      if (va) vacancies.push_back(a().vacancies() - 1);
      live.erase(key);
    } else if (roll < 93) {
      what = "search";
      std::vector<float> query = source.next();
      if (rng() % 3 == 0 && !live.empty()) {
        const Embedding& v = live[random_live()].vector;
        query.assign(v.floats(), v.floats() + s.dims);
      }
      const std::uint64_t ks[] = {0, 1, 3, 10, 50, 1000};
      const std::uint64_t k = ks[rng() % 6];
      std::optional<std::uint8_t> filter;
      const unsigned f = rng() % 6;
      if (f < 4) filter = types[f];
      if (f == 4) filter = std::uint8_t{200};
      const bool any_context = rng() % 2;
      const auto ha = a().search(query, k, filter, any_context);
      const auto hb = b().search(query, k, filter, any_context);
      ASSERT_EQ(hits_text(ha), hits_text(hb)) << "search at step " << step << " (k " << k
                                              << ", filter " << (filter ? int(*filter) : -1) << ")";
    } else if (roll < 96) {
      what = "save";
      const auto fa = dir / ("a" + std::to_string(saves) + ".usearch");
      const auto fb = dir / ("b" + std::to_string(saves) + ".usearch");
      ++saves;
      // A third of the saves number the keys densely in the file, as a
      // snapshot of a graph with removed nodes does.
      const bool renumbered = rng() % 3 == 0;
      std::vector<NodeIndex> renumber;
      if (renumbered) {
        renumber.assign(next_key, INVALID_NODE);
        NodeIndex number = 0;
        for (const auto& entry : live) renumber[entry.first] = number++;
      }
      a().save(fa, renumber);
      b().save(fb, renumber);
      ASSERT_EQ(file_difference(fa, fb), "") << "save at step " << step;
      if (!renumbered && rng() % 2) {
        what = "save and load";
        // Each loads its own file; a few live keys are dropped by the types.
        std::vector<std::int16_t> type_by_key(next_key, -1);
        for (auto it = live.begin(); it != live.end();) {
          if (rng() % 20 == 0) {
            it = live.erase(it);
            continue;
          }
          type_by_key[it->first] = it->second.type;
          ++it;
        }
        // Vacancies of before the load are kept: both must refuse them.
        a().load(fa, type_by_key);
        b().load(fb, type_by_key);
      }
      std::filesystem::remove(fa);
      std::filesystem::remove(fb);
    } else {
      what = "remap of the keys";
      // A compaction: some keys dropped, the rest numbered densely in order.
      std::vector<NodeIndex> remap(next_key, INVALID_NODE);
      std::map<NodeIndex, Live> moved;
      NodeIndex fresh = 0;
      for (auto& [key, entry] : live) {
        if (rng() % 10 == 0) continue;
        remap[key] = fresh;
        moved[fresh++] = entry;
      }
      a().remap(remap);
      b().remap(remap);
      live = std::move(moved);
      next_key = std::max(fresh, next_key);  // vacated slots stay valid
    }
    compare_counts(step, what);
    ASSERT_EQ(a().check_invariants(), "") << what << " at step " << step;
    ASSERT_EQ(b().check_invariants(), "") << what << " at step " << step;
  }
}

}  // namespace ostrel::edits
