// The check that a loaded vector index belongs to the loaded nodes: its keys
// are exactly the indices of the nodes that have an embedding, and each
// vector is that node's embedding narrowed to 32-bit floats, bit for bit.
//
// A vector file of another snapshot, or with permuted or foreign keys, would
// otherwise load silently: its vectors dropped, or searches answering with the
// wrong nodes. Costs one lookup and one comparison per stored component.
#pragma once

#include <string>
#include <vector>

#include "store/node_data.h"
#include "vector/vector_index.h"

namespace ostrel {

// Returns the first disagreement, or "" when index and nodes agree.
std::string index_node_mismatch(const VectorIndex& index, const std::vector<NodeData>& nodes);

}  // namespace ostrel
