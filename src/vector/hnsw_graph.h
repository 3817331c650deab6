// The HNSW graph under VectorIndex: USearch 2.16.5's public graph core
// (`index_gt`) over 64-bit keys and 32-bit slots, with this layer's
// allocators (graph_memory.h), and the distances it walks by.
//
// The graph holds keys and links only; the vectors stay where VectorIndex
// keeps them (one row pointer and one sum of squares per slot), and the
// metric reads them from there, several pairs at once (cosine.h, GraphMetric).
// Every distance, batched or not, is the library's plain cosine bit for bit,
// so the graph, the file and the results are the ones the library's own
// metric would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <usearch/index.hpp>

#include "vector/cosine.h"
#include "vector/graph_memory.h"
#include "vector/index_config.h"
#include "vector/index_file_layout.h"

namespace ostrel {

namespace us = unum::usearch;

using HnswGraph = us::index_gt<float, std::uint64_t, std::uint32_t,
                               graph_memory::LibraryAllocator<char>, graph_memory::NodeTape>;

static_assert(index_config::kConnectivity == us::default_connectivity() &&
                  index_config::kConnectivityBase == 2 * us::default_connectivity() &&
                  index_config::kExpansionAdd == us::default_expansion_add() &&
                  index_config::kExpansionSearch == us::default_expansion_search(),
              "the store's graph keeps the library's default sizes");

// The vectors of the slots, as the metric reads them.
struct SlotRows {
  const float* const* rows = nullptr;  // rows[slot]: dims floats
  const float* norms = nullptr;        // norms[slot]: cosine::norm2 of the row
  std::size_t dims = 0;
};

// A node's neighbours at one level, read where the graph keeps them: the
// block its tape allocator handed the node, which the library fills in the
// layout it writes to a file (index_file_layout.h: key, level, then per
// level a count and room for that level's neighbours). The member reference
// the graph gives for a slot points at the start of that block. Only read
// while the node cannot change: in one thread's walk, or under the node's
// lock (the library holds it while it measures a node's neighbours).
struct NodeLinks {
  const char* count = nullptr;  // u32, then the u32 slots; null: no such level
};
// (Inline: a walk calls them for every neighbour it looks at.)
inline NodeLinks links_of(const HnswGraph& graph, std::uint32_t slot, std::size_t level) {
  const char* node = graph.at(slot).key.ptr();
  std::int16_t levels = 0;
  std::memcpy(&levels, node + index_file::node::kLevel, sizeof levels);
  if (levels < 0 || level > static_cast<std::size_t>(levels)) return {};
  const std::size_t base = index_file::level_bytes(graph.config().connectivity_base);
  const std::size_t upper = index_file::level_bytes(graph.connectivity());
  return {node + index_file::node::kHeader + (level == 0 ? 0 : base + (level - 1) * upper)};
}
inline std::uint32_t links_count(NodeLinks links) {
  std::uint32_t count = 0;
  if (links.count != nullptr) std::memcpy(&count, links.count, sizeof count);
  return count;
}
inline std::uint32_t link_at(NodeLinks links, std::size_t i) {
  std::uint32_t slot = 0;
  std::memcpy(&slot, links.count + 4 + 4 * i, sizeof slot);
  return slot;
}
// Asks for the lines of a node's base-level links (its header included),
// ahead of a walk that may expand it.
inline void ask_base_links(const HnswGraph& graph, std::uint32_t slot) noexcept {
  const char* node = graph.at(slot).key.ptr();
  const std::size_t bytes =
      index_file::node::kHeader + index_file::level_bytes(graph.config().connectivity_base);
  for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(node + at);
}

// Distances from one query to slots, and between two slots, for one call
// into the graph (add or update of one vector; a search walks the graph
// itself, graph_search.h).
//
// The library measures in three patterns, each served by one batch:
//  - a walk measures a node's unvisited neighbours right after handing them
//    to the prefetch callback: they are measured there, together;
//  - a full neighbour list that takes a reverse link is measured against its
//    node, neighbour after neighbour (form_reverse_links_): on the first of
//    those calls the whole list is read (links_of) and measured together;
//  - neighbour selection (refine_) takes candidates best first and measures
//    each against the neighbours kept so far, one pair at a time.
// The candidates' order is the library's list of the best ones its walk
// found (or, for a reverse link, the node's neighbours and the new node by
// their distance to the node), kept here from the distances the metric
// returned, by the same rule.
//
// Two kinds of distance are only compared with a threshold known here and
// then forgotten by the library: a node an edit's walk measures once its list
// of the best is full (kept only if closer than the list's worst), and a
// neighbour-selection pair (the candidate is dropped if closer to the kept
// neighbour than to the node whose neighbours are selected). Those are first
// bounded (cosine_bounds.h), and measured only when the bound does not decide
// the comparison; otherwise the answer is the end of the bound on the side the
// comparison falls, which the library compares exactly as it would the
// distance. Every distance the library keeps (a walk's list, a reverse
// link's list, a search's hits) is measured. Anything this metric did not
// foresee in the order of the library's calls turns the bounds off for the
// rest of the call.
//
// A batch only decides what is computed ahead; every measured answer is
// looked up by the exact pair, and a pair not found is measured on its own,
// so a guess that misses costs time, never a different distance.
class GraphMetric {
 public:
  using slot_t = std::uint32_t;
  using member_cref_t = HnswGraph::member_cref_t;
  using member_citerator_t = HnswGraph::member_citerator_t;
  static constexpr slot_t kNone = ~slot_t{0};

  // `batched`: measure in batches (else every pair with the library's own
  // function, one at a time: the reference path). `self`: the slot being
  // re-linked, if any (set_self names the one being added, once known).
  GraphMetric(const HnswGraph& graph, const SlotRows& slots, const float* query, bool batched,
              slot_t self = kNone) noexcept;

  void set_self(slot_t slot) noexcept { self_ = slot; }

  float operator()(const float*, member_cref_t member) noexcept {
    return to_query(static_cast<slot_t>(get_slot(member)));
  }
  float operator()(const float*, member_citerator_t member) noexcept {
    return to_query(static_cast<slot_t>(get_slot(member)));
  }
  float operator()(member_cref_t a, member_cref_t b) noexcept {
    return between(static_cast<slot_t>(get_slot(a)), static_cast<slot_t>(get_slot(b)));
  }
  float operator()(member_citerator_t a, member_citerator_t b) noexcept {
    return between(static_cast<slot_t>(get_slot(a)), static_cast<slot_t>(get_slot(b)));
  }

  // The slots the walk is about to measure against the query, in order. A
  // range of the library's member iterators is a walk's first node: a new
  // walk begins.
  template <typename Iterator>
  void prefetch(Iterator first, Iterator last) noexcept {
    if (!batched_) return;
    if (std::is_same<Iterator, member_citerator_t>::value) begin_walk();
    // The previous batch not measured whole: something unforeseen.
    skip_repeats();
    if (cursor_ < batch_size_) bounded_ = false;
    std::size_t count = 0;
    for (; first != last && count < kBatch; ++first)
      batch_slots_[count++] = static_cast<slot_t>(get_slot(first));
    if (first != last) overflow_ = true;
    if (overflow_) bounded_ = false;
    measure_batch(count);
  }

 private:
  // Neighbours measured together: a node's list at the base level holds at
  // most connectivity_base of them (32 by default); longer lists (a file with
  // a larger connectivity) are batched up to this many, the rest one by one.
  static constexpr std::size_t kBatch = 64;
  // The best candidates of an edit's walk kept in order: as many as the
  // library's walk keeps (the expansion every edit passes it), so that its
  // worst is the worst the walk compares with once the list is full.
  static constexpr std::size_t kBest = index_config::kExpansionAdd;
  // Pairs measured ahead, in a table of this many places found by hashing
  // the pair (a later pair may take an earlier one's place).
  static constexpr std::size_t kPairs = 256;

  struct Scored {
    float distance;
    slot_t slot;
  };
  struct Pair {
    slot_t a, b;  // a <= b
    float distance;
  };
  static std::size_t place_of(slot_t a, slot_t b) noexcept {
    const std::uint64_t pair = (std::uint64_t{a} << 32) | b;
    return static_cast<std::size_t>((pair * 0x9E3779B97F4A7C15ull) >> 56) % kPairs;
  }

  void begin_walk() noexcept;
  void measure_batch(std::size_t count) noexcept;
  float to_query(slot_t slot) noexcept;
  float between(slot_t a, slot_t b) noexcept;
  bool cached(slot_t a, slot_t b, float& distance) const noexcept;
  void remember(slot_t a, slot_t b, float distance) noexcept;
  // Measures `a` against the rows of `others` (up to kBatch) together, into
  // distances[] and the table of pairs.
  void measure_against(slot_t a, const slot_t* others, std::size_t count,
                       float* distances) noexcept;
  // The list of `node` that starts with `first`, measured against it.
  void read_reverse_list(slot_t node, slot_t first) noexcept;
  // Whether the walk under way is an edit's with its list of the best full.
  bool dropping() const noexcept;
  // Marks the batch's slots that an earlier one repeats (a list may hold a
  // neighbour twice); steps over such slots at the cursor, which a walk that
  // skips visited nodes does not measure (marking them first if need be).
  void mark_repeats() noexcept;
  void skip_repeats() noexcept;
  // Neighbour selection, followed comparison by comparison: begins over
  // `order` (the candidates best first); whether (a, b) is the comparison
  // it makes next; the outcome of that comparison.
  void begin_selection(const Scored* order, const std::size_t* size) noexcept;
  bool selection_expects(slot_t a, slot_t b) const noexcept;
  // Bounds of the comparison the selection makes next.
  void selection_bounds(float& lo, float& hi) noexcept;
  void selection_answered(float distance) noexcept;

  const HnswGraph* graph_;
  SlotRows slots_;
  const float* query_;
  float query2_;
  bool batched_;
  slot_t self_;
  // Answers may come from bounds (no surprise in the library's calls yet).
  bool bounded_ = true;
  // The walk handed over a list longer than a batch.
  bool overflow_ = false;

  // The batch of the walk's last prefetch.
  std::size_t batch_size_ = 0;
  std::size_t cursor_ = 0;
  slot_t batch_slots_[kBatch];
  float batch_distances_[kBatch];
  bool batch_repeats_[kBatch];  // once marked (only when a walk skips one)
  bool repeats_marked_ = false;

  // The walk's best candidates, best first, as the library's list holds them.
  Scored best_[kBest];
  std::size_t best_size_ = 0;
  // A node among the walk's best just measured against the query after the
  // walk: a reverse link to it may follow (the library then holds its lock
  // while it measures its neighbours). And that distance.
  slot_t reverse_candidate_ = kNone;
  float last_distance_ = 0.0f;
  // The candidates of the neighbour selection under way: the walk's best, or
  // a reverse-linked node's neighbours.
  Scored reverse_[kBatch + 1];
  std::size_t reverse_size_ = 0;
  slot_t reverse_node_ = kNone;
  bool in_reverse_ = false;

  // The selection under way (refine_): the candidates best first (the walk's
  // best, or a reverse link's list and the new node) and their count, the
  // one being tested and the position in the kept ones it is compared with
  // next, and the kept ones (positions in the order). No order: none.
  const Scored* selection_order_ = nullptr;
  const std::size_t* selection_size_ = nullptr;
  std::size_t candidate_ = 0;
  std::size_t next_kept_ = 0;
  std::size_t kept_count_ = 0;
  std::uint16_t kept_[kBest];
  // Bounds computed ahead for the selection: candidates [column_from_,
  // column_to_) against the best kept neighbour.
  static constexpr std::size_t kAhead = 8;
  std::size_t column_from_ = 0, column_to_ = 0;
  float column_lo_[kAhead], column_hi_[kAhead];

  Pair pairs_[kPairs];  // a place is valid once its bit is set
  std::uint64_t pairs_filled_[kPairs / 64] = {};
};

// The prefetch callback the graph calls with the neighbours it will measure.
struct GraphPrefetch {
  GraphMetric* metric;
  template <typename Iterator>
  void operator()(Iterator first, Iterator last) const noexcept {
    metric->prefetch(first, last);
  }
};

}  // namespace ostrel
