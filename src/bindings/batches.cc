// Batches in Python: upsert_nodes, and vector_search of many queries. Each
// converts its whole argument first (copies, so that other threads may change
// the Python objects once the interpreter lock is released), then hands the
// store the lock to release.
#include "convert.h"

namespace ostrel::bindings {

void upsert_nodes(SharedStore& s, nb::typed<nb::sequence, NodeData> nodes) {
  std::vector<NodeData> records;
  records.reserve(nb::len(nodes));
  for (nb::handle item : nodes) {
    if (!nb::isinstance<NodeData>(item))
      throw nb::type_error(("upsert_nodes: record " + std::to_string(records.size()) + " is a " +
                            nb::inst_name(item).c_str() + ", not a NodeData")
                               .c_str());
    records.push_back(nb::cast<const NodeData&>(item));
  }
  Interpreter gil;
  s.upsert_nodes(gil, records);
}

std::vector<std::vector<std::pair<std::string, float>>> search_rows(
    SharedStore& s, const QueryRows& queries, std::uint64_t k,
    std::optional<std::int64_t> node_type) {
  const auto type = byte_filter(node_type, "node_type");
  std::optional<std::int32_t> filter;
  if (type) filter = *type;
  Interpreter gil;
  return s.vector_search_many(gil, queries.rows, k, filter);
}

}  // namespace ostrel::bindings
