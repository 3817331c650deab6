// The HNSW graph under VectorIndex: USearch 2.16.5's public graph core
// (`index_gt`) over 64-bit keys and 32-bit slots, with this layer's
// allocators (graph_memory.h), and the distances it walks by.
//
// The graph holds keys and links only; the vectors stay where VectorIndex
// keeps them (one row pointer per slot), and the metric reads them from
// there: the library's plain cosine (cosine.h), so that the graph, the file
// and the results are the ones the library's own dense index gave.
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
  std::size_t dims = 0;
};

// Distances from one query to slots, and between two slots, for one call
// into the graph (add, update or search of one vector).
class GraphMetric {
 public:
  using member_cref_t = HnswGraph::member_cref_t;
  using member_citerator_t = HnswGraph::member_citerator_t;

  GraphMetric(const SlotRows& slots, const float* query) noexcept : slots_(slots), query_(query) {}

  float operator()(const float*, member_cref_t member) const noexcept {
    return cosine::plain(query_, slots_.rows[get_slot(member)], slots_.dims);
  }
  float operator()(const float*, member_citerator_t member) const noexcept {
    return cosine::plain(query_, slots_.rows[get_slot(member)], slots_.dims);
  }
  float operator()(member_cref_t a, member_cref_t b) const noexcept {
    return cosine::plain(slots_.rows[get_slot(a)], slots_.rows[get_slot(b)], slots_.dims);
  }
  float operator()(member_citerator_t a, member_citerator_t b) const noexcept {
    return cosine::plain(slots_.rows[get_slot(a)], slots_.rows[get_slot(b)], slots_.dims);
  }

 private:
  SlotRows slots_;
  const float* query_;
};

}  // namespace ostrel
