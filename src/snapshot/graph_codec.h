// The graph file's codec: packs a Graph straight into a FlatBuffers builder and
// applies a verified buffer straight to a Graph, without the object form.
//
// Packing creates every string, vector and table in the order of the object
// form's pack functions, so the bytes are identical to packing the object form;
// it only saves the intermediate copy of the whole graph.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <vector>

#include "graph/graph.h"

namespace ostrel::fb {
struct SnapshotRoot;
}

namespace ostrel::snapshot {

// An upper bound on the packed size of the graph, used to size the builder
// and to refuse a graph beyond FlatBuffers' 2 GiB offset range.
std::size_t packed_size_bound(const Graph& graph);

// Packs the live nodes and edges as a finished SnapshotRoot buffer, numbered
// densely by `dense` (Graph::dense_numbering; empty when every index is its
// own): the bytes compacting the graph first and packing it would give.
void pack_graph(const Graph& graph, const std::vector<NodeIndex>& dense,
                flatbuffers::FlatBufferBuilder& builder);

// Upserts every node and adds every edge of a verified root, in file order.
// Returns false, having stopped at once, when a node's id repeats one given
// before it (the graph then holds part of the file).
[[nodiscard]] bool apply_graph(const fb::SnapshotRoot& root, Graph& graph);

}  // namespace ostrel::snapshot
