// The graph's files: one graph.fb when the graph fits one FlatBuffers buffer,
// else parts (graph.fb, graph.1.fb, ...) of a bounded size; and each file
// packed and written in memory bounded by a window, not by the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph.h"
#include "snapshot/graph_codec.h"
#include "snapshot/snapshot.h"

namespace ostrel::snapshot {

// The name of part `index`: graph.fb for 0, graph.<index>.fb after it.
std::string part_file_name(std::size_t index);
// The part index a file name stands for (1 and more), or nullopt: only the
// exact form graph.<digits>.fb without leading zeros names a part.
std::optional<std::size_t> part_index_of(const std::string& name);

// The files the graph is written as: one plan covering it all, or parts in
// order, nodes first, then edges, each starting at a live node or edge (the
// graph's removed slots and tombstoned edges are left out of the files).
// Throws when a single node is beyond the size of any file.
std::vector<PartPlan> plan_parts(const Graph& graph, const GraphLimits& limits);

// One graph file: measured first (its exact size, before anything is
// written), then written. A small file is packed in memory once and kept
// between the two; a large one is laid out twice through a window of memory,
// first without its contents (for the size), then packed and written back to
// front at its final offsets, its finished pages written and given back as
// the packing goes on.
class GraphFile {
 public:
  // `graph` and `dense` (its numbering in the files) are only read, and must
  // stay unchanged until the file is written.
  GraphFile(const Graph& graph, const DenseNumbering& dense, const PartPlan& plan,
            std::optional<PartPlace> place, std::size_t stream_above);
  ~GraphFile();
  GraphFile(GraphFile&&) noexcept;
  GraphFile& operator=(GraphFile&&) = delete;
  GraphFile(const GraphFile&) = delete;
  GraphFile& operator=(const GraphFile&) = delete;

  std::size_t measure();
  // Writes and syncs the file (after measure). Throws "snapshot: cannot open
  // for write: " or "snapshot: write failed: " + path.
  void write(const std::filesystem::path& path);

 private:
  const Graph* graph_;
  const DenseNumbering* dense_;
  PartPlan plan_;
  std::optional<PartPlace> place_;
  std::size_t stream_above_;
  std::unique_ptr<GraphBuilder> packed_;  // a small file, packed whole
  std::size_t size_ = 0;
};

}  // namespace ostrel::snapshot
