// Part of the reference layer of the differential test (see vector_index.h).
// The configuration of the store's HNSW index: cosine over 32-bit floats, the
// library's default graph sizes (connectivity and expansions chosen by the
// library), key lookups on, one vector per key, the all-ones free key. The
// benchmark's native baseline builds its index from this header too, so that
// the two cannot drift apart.
#pragma once

#include <cstddef>
#include <usearch/index_dense.hpp>

#include "vector/index_file_layout.h"

namespace ostrel::reference::index_config {

inline unum::usearch::metric_punned_t metric(std::size_t dims) {
  namespace us = unum::usearch;
  return us::metric_punned_t(dims, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
}

inline unum::usearch::index_dense_config_t config() {
  unum::usearch::index_dense_config_t config(0, 0, 0);
  config.enable_key_lookups = true;
  config.multi = false;
  return config;
}

inline constexpr std::uint64_t kFreeKey = index_file::kFreeKey;

}  // namespace ostrel::reference::index_config
