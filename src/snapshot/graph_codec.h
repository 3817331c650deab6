// The graph file's codec: packs a Graph, or one part of it, straight into a
// FlatBuffers builder and applies a verified buffer straight to a Graph,
// without the object form.
//
// Packing creates every string, vector and table in the order of the object
// form's pack functions, so the bytes are identical to packing the object form;
// it only saves the intermediate copy of the whole graph.
#pragma once

#include <flatbuffers/flatbuffers.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"

namespace ostrel::fb {
struct SnapshotRoot;
}

namespace ostrel::snapshot {

// A FlatBuffers builder that can also lay a graph buffer out without its
// contents: with `sizing`, strings and embeddings take their room unwritten
// and every other byte is as when packing, so the buffer's size and layout
// come out exact without copying the bulk of it.
class GraphBuilder : public flatbuffers::FlatBufferBuilder {
 public:
  explicit GraphBuilder(std::size_t initial_size, flatbuffers::Allocator* allocator = nullptr,
                        bool sizing = false);

  // Absent (a null offset) when empty, as the object form packs them.
  flatbuffers::Offset<flatbuffers::String> string(const SharedString& s);
  flatbuffers::Offset<flatbuffers::Vector<double>> embedding(const Embedding& e);

 private:
  bool sizing_;
};

// Upper bounds on what a node or an edge adds to a packed buffer.
std::size_t node_bound(const NodeData& n);
std::size_t edge_bound(const Edge& e);
// An upper bound on the packed size of the whole graph's live nodes and
// edges as one buffer.
std::size_t packed_size_bound(const Graph& graph);

// The numbering of the nodes in the files: Graph::dense_numbering, where
// dense[v] is the place of live slot v among the live slots; empty when no
// slot is removed (every index is its own).
using DenseNumbering = std::vector<NodeIndex>;

// What one graph file holds: the live nodes among slots [node_begin,
// node_end) and the live edges among edge ids [edge_begin, edge_end) of the
// graph's arrays (removed slots and tombstoned edges are left out);
// `first_node` is the dense number of its first node, `nodes` and `edges`
// how many live ones it holds, and `bound` an upper bound on its packed size.
struct PartPlan {
  std::size_t node_begin = 0, node_end = 0, edge_begin = 0, edge_end = 0;
  std::size_t first_node = 0, nodes = 0, edges = 0, bound = 0;
};
// Where a part of a split graph belongs (see snapshot.fbs).
struct PartPlace {
  std::uint64_t snapshot = 0;
  std::uint32_t index = 0, count = 0;
};

// Called after each table packed, with the table's offset: every byte from
// the builder's current position to the end of its buffer is final then.
using TableDone = std::function<void(GraphBuilder&, flatbuffers::uoffset_t table)>;

// Packs the plan's live nodes and edges as a finished SnapshotRoot buffer,
// edges' endpoints numbered by `dense`, with its `part` when `place` is given:
// the bytes compacting the graph first and packing it would give.
void pack_graph_part(const Graph& graph, const DenseNumbering& dense, const PartPlan& plan,
                     const PartPlace* place, GraphBuilder& builder,
                     const TableDone& table_done = {});
// The whole graph as one buffer, as a graph that fits one is written.
void pack_graph(const Graph& graph, const DenseNumbering& dense, GraphBuilder& builder);

// Applies verified roots to a graph: the nodes of each, in file order, after
// those given before; the edges of all, kept until `finish`, which drops
// those naming a node beyond the graph's and adds the rest.
class GraphLoader {
 public:
  explicit GraphLoader(Graph& graph);
  ~GraphLoader();
  GraphLoader(const GraphLoader&) = delete;
  GraphLoader& operator=(const GraphLoader&) = delete;

  // Upserts the root's nodes. Returns why it stopped, at once, when a node's
  // id repeats one given before it ("node id repeated") or one of its
  // strings is not UTF-8 (the graph then holds part of them); else "".
  [[nodiscard]] std::string add_nodes(const fb::SnapshotRoot& root);
  // Keeps the root's edges; returns why it stopped when one of their strings
  // is not UTF-8, else "".
  [[nodiscard]] std::string add_edges(const fb::SnapshotRoot& root);
  void finish();

 private:
  struct Recent;
  Graph& graph_;
  std::unique_ptr<Recent> recent_;
  std::vector<Edge> edges_;
};

// One root applied: its nodes, then its edges. Returns false where add_nodes
// or add_edges stop.
[[nodiscard]] bool apply_graph(const fb::SnapshotRoot& root, Graph& graph);

// Whether the bytes are well-formed UTF-8 (no overlong form, surrogate or
// value past U+10FFFF), as every string a file may give the store must be:
// Python decodes them all.
bool valid_utf8(std::string_view text);

}  // namespace ostrel::snapshot
