// The check that a vector file belongs to the loaded nodes: its keys are
// exactly the indices of the nodes that have an embedding, and each stored
// vector is that node's embedding narrowed to 32-bit floats, bit for bit.
//
// A vector file of another snapshot, or with permuted or foreign keys, would
// otherwise load silently: its vectors dropped, or searches answering with the
// wrong nodes. The check walks the file's bytes once, in order, so it costs
// about as much as reading them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "graph/node_data.h"

namespace ostrel {

// For a file that index_file_damage accepted, whose vectors have `dims`
// components. Returns the first disagreement, or "" when file and nodes agree.
std::string index_node_mismatch(std::string_view bytes, std::uint64_t dims,
                                const std::vector<NodeData>& nodes);

}  // namespace ostrel
