// A k-nearest search of the HNSW graph (hnsw_graph.h) that finds exactly what
// the library's own `index_gt::search` finds for the same query, expansion
// and filter: the same slots, distances and order. It takes the library's
// steps in the library's order (a greedy descent through the upper levels
// from the graph's entry, then the base-level walk with the library's own
// candidate heap and sorted list, the same rule to take a neighbour and the
// same rule to stop), and differs only in how each step is done:
//  - every node's unvisited neighbours are measured together, one batch
//    (cosine::batch), before the library's rule goes over them one by one;
//    a batch of a few rows takes the kernel as long as a full one (each lane
//    waits on its own chain of additions), so it is filled up with the
//    unvisited neighbours of the node the walk will probably expand next, whose
//    distances are kept until their turn comes. A distance is the query's
//    and the row's whoever asks for it, so measuring ahead changes nothing
//    but the time;
//  - the visited nodes are one bit per slot, each neighbour tested once
//    (the library's hash set is probed twice per neighbour, once for its
//    prefetch callback and once to measure);
//  - the filter reads a table by slot, and no node lock is taken: a search
//    runs with no writer (VectorIndex's rule).
// The graph's entry is read where the library writes it, at the head of its
// own stream (save_to_stream), so the walk starts where the library's does.
// Memory: a bit per slot and 16 KiB for distances measured ahead, per thread
// context, kept from one search to the next.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "vector/hnsw_graph.h"

namespace ostrel {

// The working memory of searches on one thread context: one search at a time.
// Each on cache lines of its own (two, as the processor fetches lines in
// pairs): the contexts sit side by side, and a search that wrote its lists'
// sizes where another reads its own would slow down both.
class alignas(128) SearchScratch {
 public:
  struct Candidate {
    float distance;
    std::uint32_t slot;
    // As the library's candidates compare (its heap and list break no ties
    // by slot).
    bool operator<(Candidate other) const noexcept { return distance < other.distance; }
  };

  // Returns null when the system refuses, as the graph's own allocators do
  // (the library's containers then report the failure instead of throwing).
  template <typename T>
  struct Allocator {
    using value_type = T;
    T* allocate(std::size_t n) noexcept {
      if (n > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
      return static_cast<T*>(std::malloc(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  };

 private:
  friend class GraphSearch;
  std::vector<std::uint64_t> visited;  // a bit per slot, all clear between searches
  std::vector<std::uint32_t> touched;  // the slots whose bit is set
  // Distances measured ahead of their node's turn, by slot (open addressing,
  // the slot its own hash; ~0 marks a free place), and the places taken.
  std::vector<std::uint32_t> ahead_slots;
  std::vector<float> ahead_distances;
  std::vector<std::uint32_t> ahead_taken;
  us::max_heap_gt<Candidate, std::less<Candidate>, Allocator<Candidate>> next;
  us::sorted_buffer_gt<Candidate, std::less<Candidate>, Allocator<Candidate>> top;
};

class GraphSearch {
 public:
  using slot_t = std::uint32_t;

  // `batched`: distances several at a time (else one pair at a time with the
  // library's own function, the reference path).
  GraphSearch(const HnswGraph& graph, const SlotRows& slots, const float* query, bool batched,
              SearchScratch& scratch) noexcept;

  // The `wanted` slots nearest the query among those `allow` accepts, best
  // first, as the library's search with `expansion` finds them: fewer when
  // its walk finds fewer. They stay in the scratch, valid until its next
  // search. `allow(slot)` must not throw. Throws std::bad_alloc
  // when the memory of the walk is refused (no answer rather than one from a
  // walk that dropped candidates).
  struct Found {
    const SearchScratch::Candidate* best = nullptr;
    std::size_t count = 0;
  };
  // Where the walk of the base level begins: the node the descent from the
  // graph's entry ends on, and its distance. `region`: the node the descent
  // stood on when it left level 2 (the graph's entry, in a graph of fewer
  // levels), which
  // queries walking the same part of the graph share: a batch of queries
  // answered in the order of their regions reads the same rows while they
  // are still in the processor's caches.
  struct Start {
    slot_t slot = 0;
    float distance = 0.0f;
    slot_t region = 0;
  };
  Start start() const noexcept;
  // `from`: the query's start() when it was taken already (the same walk).
  template <typename Allow>
  Found run(std::size_t wanted, std::size_t expansion, Allow&& allow, const Start* from = nullptr);

 private:
  using Candidate = SearchScratch::Candidate;
  static constexpr std::size_t kBatch = 64;
  // The most rows one pass of the kernel measures side by side.
  static constexpr std::size_t kPass = 16;
  // Places for distances measured ahead; no more are measured ahead once
  // half of them are taken.
  static constexpr std::size_t kAheadPlaces = 2048;

  // The graph's entry slot, as its stream writes it.
  slot_t entry() const;
  // distances[i] for the query and slots[i], i < count (at most kBatch).
  void measure(const slot_t* slots, std::size_t count, float* distances) const noexcept;
  slot_t descend(slot_t closest, float& closest_distance, slot_t* region = nullptr) const noexcept;
  // The bit of `slot` set; whether it was set already.
  bool visit(slot_t slot) {
    std::uint64_t& word = scratch_.visited[slot >> 6];
    const std::uint64_t bit = std::uint64_t{1} << (slot & 63);
    if (word & bit) return true;
    scratch_.touched.push_back(slot);  // may throw: before the bit is set
    word |= bit;
    return false;
  }
  bool visited(slot_t slot) const noexcept {
    return scratch_.visited[slot >> 6] >> (slot & 63) & 1;
  }
  // A distance measured ahead: kept, or looked up (false when not there).
  void keep_ahead(slot_t slot, float distance) noexcept;
  bool ahead(slot_t slot, float& distance) const noexcept {
    if (scratch_.ahead_taken.empty()) return false;
    std::size_t place = slot & (kAheadPlaces - 1);
    while (scratch_.ahead_slots[place] != ~slot_t{0}) {
      if (scratch_.ahead_slots[place] == slot) {
        distance = scratch_.ahead_distances[place];
        return true;
      }
      place = (place + 1) & (kAheadPlaces - 1);
    }
    return false;
  }
  // Appends to `slots` (holding `count`, at most `room`) the unvisited
  // neighbours of `node` not measured yet, each once; returns the new count.
  std::size_t guess(slot_t node, slot_t* slots, std::size_t count, std::size_t room) const noexcept;
  // Clears every bit set (also when the walk ends in an exception).
  void forget_visits() noexcept;

  const HnswGraph& graph_;
  SlotRows slots_;
  const float* query_;
  float query2_;
  bool batched_;
  SearchScratch& scratch_;
};

template <typename Allow>
GraphSearch::Found GraphSearch::run(std::size_t wanted, std::size_t expansion, Allow&& allow,
                                    const Start* from) {
  if (wanted == 0 || graph_.size() == 0) return {};
  expansion = std::max(expansion, wanted);
  auto& next = scratch_.next;
  auto& top = scratch_.top;
  next.clear();
  top.clear();
  if (!next.reserve(expansion) || !top.reserve(expansion)) throw std::bad_alloc();
  const std::size_t words = (graph_.size() + 63) / 64;
  if (scratch_.visited.size() < words) scratch_.visited.resize(words, 0);
  if (scratch_.ahead_slots.size() != kAheadPlaces) {
    // All three made before any is kept: the places' table last, as the
    // mark that the others are there.
    std::vector<float> distances(kAheadPlaces, 0.0f);
    std::vector<std::uint32_t> taken;
    taken.reserve(kAheadPlaces / 2 + kPass);
    std::vector<std::uint32_t> places(kAheadPlaces, ~slot_t{0});
    scratch_.ahead_distances = std::move(distances);
    scratch_.ahead_taken = std::move(taken);
    scratch_.ahead_slots = std::move(places);
  }

  float radius = from != nullptr ? from->distance : 0.0f;
  const slot_t start = from != nullptr ? from->slot : descend(entry(), radius);
  // The base level: the library's walk (search_to_find_in_base_).
  struct Forget {
    GraphSearch* search;
    ~Forget() { search->forget_visits(); }
  } forget{this};
  bool refused = false;
  visit(start);
  next.insert_reserved({-radius, start});
  if (allow(start)) top.insert_reserved({radius, start});
  slot_t fresh[kBatch];
  float distances[kBatch];
  slot_t measured[kBatch + kPass];
  std::size_t measured_at[kBatch];
  float results[kBatch + kPass];
  while (!next.empty()) {
    const Candidate candidate = next.top();
    if (-candidate.distance > radius && top.size() == expansion) break;
    next.pop();
    const NodeLinks links = links_of(graph_, candidate.slot, 0);
    const std::uint32_t count = links_count(links);
    for (std::uint32_t from = 0; from < count;) {
      std::size_t batch = 0;
      for (; from < count && batch < kBatch; ++from) {
        const slot_t successor = link_at(links, from);
        if (!visit(successor)) fresh[batch++] = successor;
      }
      std::size_t unknown = 0;
      for (std::size_t i = 0; i < batch; ++i)
        if (!ahead(fresh[i], distances[i])) {
          measured[unknown] = fresh[i];
          measured_at[unknown++] = i;
        }
      // The kernel takes as long for a few rows as for a full pass, and most
      // nodes have only a few unvisited neighbours: the pass is filled up
      // with those of the node the walk is likely to expand next (the best
      // candidate left), unless the walk is about to stop.
      std::size_t total = unknown;
      if (batched_ && unknown > 0 && unknown < kPass && !next.empty() &&
          scratch_.ahead_taken.size() < kAheadPlaces / 2 &&
          !(top.size() == expansion && -next.top().distance > radius))
        total = guess(next.top().slot, measured, unknown, kPass);
      measure(measured, total, results);
      for (std::size_t u = 0; u < unknown; ++u) distances[measured_at[u]] = results[u];
      for (std::size_t g = unknown; g < total; ++g) keep_ahead(measured[g], results[g]);
      for (std::size_t i = 0; i < batch; ++i) {
        const float distance = distances[i];
        if (top.size() < expansion || distance < radius) {
          // The library drops a candidate its heap has no room for; here
          // the search fails instead.
          if (!next.insert({-distance, fresh[i]})) refused = true;
          // A candidate may be expanded: reading its links then was the
          // walk's most frequent miss, so they are asked for now (asking
          // for those of every node measured was slower).
          ask_base_links(graph_, fresh[i]);
          if (allow(fresh[i])) top.insert({distance, fresh[i]}, expansion);
          // (The library reads its list's last entry here even when the
          // list is empty; the radius only counts once the list is full.)
          if (!top.empty()) radius = top.top().distance;
        }
      }
    }
  }
  if (refused) throw std::bad_alloc();
  const std::size_t kept = std::min(top.size(), wanted);
  return {top.data(), kept};
}

}  // namespace ostrel
