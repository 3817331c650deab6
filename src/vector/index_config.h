// The configuration of the store's HNSW graph: the library's default sizes
// (connectivity 16, 32 at the base level; expansion 128 when adding, 64 when
// searching), cosine over 32-bit floats, and the all-ones key of a slot that
// holds no vector. The benchmark's native baseline builds its index from this
// header too, so that the two cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vector/index_file_layout.h"

namespace ostrel::index_config {

inline constexpr std::size_t kConnectivity = 16;
inline constexpr std::size_t kConnectivityBase = 32;
inline constexpr std::size_t kExpansionAdd = 128;
inline constexpr std::size_t kExpansionSearch = 64;
inline constexpr std::uint64_t kFreeKey = index_file::kFreeKey;

}  // namespace ostrel::index_config
