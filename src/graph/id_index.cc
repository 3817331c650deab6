/*
 * Folds a string's hash to 32 bits by xoring its two halves.
 */
#include "graph/id_index.h"

#include <functional>

namespace ostrel {

std::uint32_t IdIndex::hash_of(std::string_view id) {
  const std::uint64_t hash = std::hash<std::string_view>{}(id);
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

}  // namespace ostrel
