// The HNSW graph under VectorIndex: USearch 2.16.5's public graph core
// (`index_gt`) over 64-bit keys and 32-bit slots, with this layer's
// allocators (graph_memory.h), and the distances it walks by.
//
// The graph holds keys and links only; the vectors stay where VectorIndex
// keeps them (one row pointer and one sum of squares per slot), and the
// metric reads them from there. A walk measures the unvisited neighbours of a
// node right after handing them to the prefetch callback, in the same order:
// GraphMetric computes them there, several pairs at once (cosine.h), and
// answers the walk's calls for them from that batch. Every distance, batched
// or not, is the library's plain cosine bit for bit, so the graph, the file
// and the results are the ones the library's own metric would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <usearch/index.hpp>

#include "vector/cosine.h"
#include "vector/graph_memory.h"
#include "vector/index_config.h"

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

// Distances from one query to slots, and between two slots, for one call
// into the graph (add, update or search of one vector).
class GraphMetric {
 public:
  using slot_t = std::uint32_t;
  using member_cref_t = HnswGraph::member_cref_t;
  using member_citerator_t = HnswGraph::member_citerator_t;

  // `batched`: measure the prefetched neighbours together (else every pair
  // with the library's own function, one at a time: the reference path).
  GraphMetric(const SlotRows& slots, const float* query, bool batched) noexcept
      : slots_(slots),
        query_(query),
        query2_(batched ? cosine::norm2(query, slots.dims) : 0.0f),
        batched_(batched) {}

  float operator()(const float*, member_cref_t member) noexcept {
    return to_query(static_cast<slot_t>(get_slot(member)));
  }
  float operator()(const float*, member_citerator_t member) noexcept {
    return to_query(static_cast<slot_t>(get_slot(member)));
  }
  float operator()(member_cref_t a, member_cref_t b) const noexcept {
    return between(static_cast<slot_t>(get_slot(a)), static_cast<slot_t>(get_slot(b)));
  }
  float operator()(member_citerator_t a, member_citerator_t b) const noexcept {
    return between(static_cast<slot_t>(get_slot(a)), static_cast<slot_t>(get_slot(b)));
  }

  // The slots the walk is about to measure against the query, in order.
  template <typename Iterator>
  void prefetch(Iterator first, Iterator last) noexcept {
    if (!batched_) return;
    std::size_t count = 0;
    for (; first != last && count < kBatch; ++first)
      batch_slots_[count++] = static_cast<slot_t>(get_slot(first));
    batch_size_ = 0;
    cursor_ = 0;
    if (count == 0) return;
    const float* rows[kBatch];
    float norms[kBatch];
    for (std::size_t i = 0; i < count; ++i) {
      rows[i] = slots_.rows[batch_slots_[i]];
      norms[i] = slots_.norms[batch_slots_[i]];
    }
    cosine::batch(query_, query2_, rows, norms, count, slots_.dims, batch_distances_);
    batch_size_ = count;
  }

 private:
  // Neighbours measured together: a node's list at the base level holds at
  // most connectivity_base of them (32 by default); longer lists (a file with
  // a larger connectivity) are batched up to this many, the rest one by one.
  static constexpr std::size_t kBatch = 64;

  float to_query(slot_t slot) noexcept {
    if (cursor_ < batch_size_ && batch_slots_[cursor_] == slot) return batch_distances_[cursor_++];
    for (std::size_t i = 0; i < batch_size_; ++i)
      if (batch_slots_[i] == slot) return batch_distances_[i];
    if (!batched_) return cosine::plain(query_, slots_.rows[slot], slots_.dims);
    return cosine::pair(query_, query2_, slots_.rows[slot], slots_.norms[slot], slots_.dims);
  }
  float between(slot_t a, slot_t b) const noexcept {
    if (!batched_) return cosine::plain(slots_.rows[a], slots_.rows[b], slots_.dims);
    return cosine::pair(slots_.rows[a], slots_.norms[a], slots_.rows[b], slots_.norms[b],
                        slots_.dims);
  }

  SlotRows slots_;
  const float* query_;
  float query2_;
  bool batched_;
  std::size_t batch_size_ = 0;
  std::size_t cursor_ = 0;
  slot_t batch_slots_[kBatch];
  float batch_distances_[kBatch];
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
