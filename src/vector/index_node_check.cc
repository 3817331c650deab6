/*
 * Compares stored vectors with the nodes' embeddings in both directions and returns the first
 * difference, or an empty string. The walk over the file marks the nodes it finds; a second pass
 * looks for embeddings left unmarked. bytes must already have passed index_file_damage.
 */
#include "vector/index_node_check.h"

#include <cstddef>
#include <cstring>

#include "vector/index_file_check.h"

namespace ostrel {

std::string index_node_mismatch(std::string_view bytes, std::uint64_t dims_arg,
                                const std::vector<NodeData>& nodes) {
  const auto dims = static_cast<std::size_t>(dims_arg);
  std::vector<bool> has_vector(nodes.size(), false);
  std::string problem;
  for_each_stored_vector(bytes, [&](std::uint64_t key, const char* vector) {
    if (key >= nodes.size()) {
      problem = "vector key " + std::to_string(key) + " is not a node's index";
      return false;
    }
    const NodeData& node = nodes[key];
    auto which = [&node] { return "node '" + node.id.str() + "'"; };
    // Equal lengths must be established first, as the memcmp below reads dims floats from both
    // sides.
    if (node.embedding.size() != dims) {
      problem = node.embedding.empty()
                    ? which() + " has a vector but no embedding"
                    : which() + " has an embedding of " + std::to_string(node.embedding.size()) +
                          " components, the vectors have " + std::to_string(dims);
      return false;
    }
    // Bit for bit: the narrowing is exact and deterministic, and a NaN or a
    // signed zero must compare like any other value.
    if (std::memcmp(vector, node.embedding.floats(), dims * sizeof(float)) != 0) {
      problem = which() + "'s vector differs from its embedding";
      return false;
    }
    has_vector[key] = true;  // keys are distinct: index_file_damage refuses repeats
    return true;
  });
  // A walk that stopped early leaves has_vector incomplete, so the pass below would blame nodes
  // that were merely not reached.
  if (!problem.empty()) return problem;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!nodes[i].embedding.empty() && !has_vector[i])
      return "node '" + nodes[i].id.str() + "' has an embedding but no vector";
  return "";
}

}  // namespace ostrel
