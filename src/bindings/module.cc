// The _ostrel extension module: registers the constants, NodeData and Store,
// converting arguments and results only. All behaviour lives in the core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>

#include "store/node_data.h"
#include "store/store.h"

namespace nb = nanobind;
using namespace nb::literals;
using ostrel::NodeData;

namespace {

// One-byte record fields read as 0..255 and store the low 8 bits of a signed
// 32-bit value (so 256 stores 0 and -1 stores 255).
template <std::uint8_t NodeData::*Field>
void def_byte_field(nb::class_<NodeData>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const NodeData& n) -> int { return n.*Field; },
      [](NodeData& n, std::int32_t value) { n.*Field = static_cast<std::uint8_t>(value & 0xFF); });
}

void register_constants(nb::module_& m) {
  const std::pair<const char*, int> constants[] = {
      {"NODE_TYPE_CUE", 0},
      {"NODE_TYPE_TAG", 1},
      {"NODE_TYPE_CONTENT", 2},
      {"NODE_STATUS_ACTIVE", 0},
      {"NODE_STATUS_DELETED", 1},
      {"EDGE_TYPE_CUE_OF", 0},
      {"EDGE_TYPE_TAGGED_WITH", 1},
      {"EDGE_TYPE_PART_OF_TOPIC", 2},
      {"EDGE_TYPE_REDIRECTS_TO", 3},
      {"CUE_TYPE_SYMBOL", 0},
      {"CUE_TYPE_CONCEPT", 1},
      {"CUE_TYPE_ERROR_MESSAGE", 2},
      {"TAG_CATEGORY_MODULE_PATH", 0},
      {"TAG_CATEGORY_ARCH_LAYER", 1},
      {"TAG_CATEGORY_PATTERN_TYPE", 2},
      {"TAG_CATEGORY_LANG_CONSTRUCT", 3},
      {"TAG_CATEGORY_LANGUAGE", 4},
      {"CONTENT_KIND_FUNCTION", 0},
      {"CONTENT_KIND_CLASS", 1},
      {"CONTENT_KIND_MODULE", 2},
      {"CONTENT_KIND_COMMIT", 3},
      {"CONTENT_KIND_TEST", 4},
      {"MEMORY_LAYER_EPISODIC", 0},
      {"MEMORY_LAYER_SEMANTIC", 1},
      {"MEMORY_LAYER_TOPIC", 2},
      {"DIRECTION_OUTGOING", 0},
      {"DIRECTION_INCOMING", 1},
  };
  for (const auto& [name, value] : constants) m.attr(name) = value;
  m.attr("INVALID_NODE") = nb::int_(static_cast<std::uint32_t>(ostrel::INVALID_NODE));
}

void register_node_data(nb::module_& m) {
  nb::class_<NodeData> cls(m, "NodeData");
  cls.def(nb::init<>());
  cls.def_rw("id", &NodeData::id);
  def_byte_field<&NodeData::type>(cls, "type");
  def_byte_field<&NodeData::status>(cls, "status");
  cls.def_rw("indexed_at", &NodeData::indexed_at);
  cls.def_rw("deleted_at", &NodeData::deleted_at);
  cls.def_rw("deleted_by_commit", &NodeData::deleted_by_commit);
  cls.def_rw("source_file", &NodeData::source_file);
  cls.def_rw("git_sha", &NodeData::git_sha);
  def_byte_field<&NodeData::cue_type>(cls, "cue_type");
  cls.def_rw("text", &NodeData::text);
  def_byte_field<&NodeData::category>(cls, "category");
  cls.def_rw("value", &NodeData::value);
  def_byte_field<&NodeData::kind>(cls, "kind");
  def_byte_field<&NodeData::memory_layer>(cls, "memory_layer");
  cls.def_rw("symbol_name", &NodeData::symbol_name);
  cls.def_rw("signature", &NodeData::signature);
  cls.def_rw("docstring", &NodeData::docstring);
  cls.def_rw("body", &NodeData::body);
  cls.def_rw("embedding", &NodeData::embedding);
  cls.def_rw("embedding_model", &NodeData::embedding_model);
  cls.def_rw("embedding_model_version", &NodeData::embedding_model_version);
}

void register_store(nb::module_& m) {
  nb::class_<Store>(m, "Store")
      .def(nb::init<std::string, std::uint64_t, std::string>(), "path"_a, "embedding_dim"_a,
           "embedding_model"_a)
      .def("initialize", &Store::initialize)
      .def("close", &Store::close)
      .def("begin_transaction", &Store::begin_transaction)
      .def("commit", &Store::commit)
      .def("rollback", &Store::rollback)
      .def("upsert_node", &Store::upsert_node, "node"_a)
      .def("upsert_edge", &Store::upsert_edge, "source_id"_a, "target_id"_a, "edge_type"_a,
           "source_file"_a, "git_sha"_a, "indexed_at"_a)
      .def("delete_node", &Store::delete_node, "node_id"_a)
      .def("delete_nodes_for_file", &Store::delete_nodes_for_file, "source_file"_a)
      .def("get_node", &Store::get_node, "node_id"_a)
      .def("neighbors", &Store::neighbors, "node_id"_a, "direction"_a, "edge_type"_a = nb::none())
      .def("vector_search", &Store::vector_search, "embedding"_a, "k"_a, "node_type"_a = nb::none())
      .def("record_indexed_file", &Store::record_indexed_file, "file_path"_a, "git_sha"_a,
           "indexed_at"_a)
      .def("indexed_file_sha", &Store::indexed_file_sha, "file_path"_a)
      .def("list_indexed_files", &Store::list_indexed_files)
      .def("embedding_dim", &Store::embedding_dim)
      .def("embedding_model", &Store::embedding_model);
}

}  // namespace

NB_MODULE(_ostrel, m) {
  m.doc() = "libostrel Python bindings \u2014 implementation detail of NativeGraphStore.";
  register_constants(m);
  register_node_data(m);
  register_store(m);
}
