#include "vector/index_node_check.h"

#include <cstddef>
#include <cstring>

namespace ostrel {

std::string index_node_mismatch(const VectorIndex& index, const std::vector<NodeData>& nodes) {
  const std::size_t dims = static_cast<std::size_t>(index.dims());
  std::size_t embedded = 0;
  std::vector<float> narrowed(dims);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::vector<double>& embedding = nodes[i].embedding;
    if (embedding.empty()) continue;
    ++embedded;
    const auto key = static_cast<NodeIndex>(i);
    const std::string which = "node '" + nodes[i].id + "'";
    if (embedding.size() != dims)
      return which + " has an embedding of " + std::to_string(embedding.size()) +
             " components, the vectors have " + std::to_string(dims);
    if (!index.contains(key)) return which + " has an embedding but no vector";
    for (std::size_t k = 0; k < dims; ++k) narrowed[k] = static_cast<float>(embedding[k]);
    const std::vector<float> stored = index.vector_of(key);
    // Bit for bit: the narrowing is exact and deterministic, and a NaN or a
    // signed zero must compare like any other value.
    if (stored.size() != dims || std::memcmp(stored.data(), narrowed.data(), dims * sizeof(float)))
      return which + "'s vector differs from its embedding";
  }
  // The keys are distinct (the file check refuses repeats), so as many keys
  // as embedded nodes, all of them found above, are exactly those nodes.
  if (index.size() != embedded)
    return std::to_string(index.size()) + " vectors for " + std::to_string(embedded) +
           " nodes with an embedding";
  return "";
}

}  // namespace ostrel
