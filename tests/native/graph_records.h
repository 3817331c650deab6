// Small records for the graph's tests: a node in a file, an edge between two
// node indices.
#pragma once

#include <cstdint>
#include <string>

#include "graph/graph.h"

namespace ostrel::test_records {

inline NodeData node(const std::string& id, const std::string& file = "", std::uint8_t status = 0) {
  NodeData n;
  n.id = id;
  n.source_file = file;
  n.status = status;
  return n;
}

inline Edge edge(NodeIndex s, NodeIndex t, std::uint8_t type = 0, const std::string& file = "") {
  Edge e;
  e.source = s;
  e.target = t;
  e.type = type;
  e.source_file = file;
  return e;
}

}  // namespace ostrel::test_records
