// The _ostrel extension module: registers the constants, NodeData and Store,
// converting arguments and results, and hands the store the interpreter lock
// to release when it waits or works at length (the policy is the store's:
// store/shared_store.h). All other behaviour lives in the core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "graph/node_data.h"
#include "store/shared_store.h"

namespace nb = nanobind;
using namespace nb::literals;

// Results that are built of the records' shared strings convert to Python
// without a copy of the bytes on the native side.
namespace nanobind::detail {

template <>
struct type_caster<ostrel::SharedString> {
  NB_TYPE_CASTER(ostrel::SharedString, const_name("str"))
  static handle from_cpp(const ostrel::SharedString& text, rv_policy, cleanup_list*) noexcept {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  }
};

// An edge as the tuple that upsert_edge takes:
// (source_id, target_id, edge_type, source_file, git_sha, indexed_at).
template <>
struct type_caster<ostrel::Store::EdgeRow> {
  NB_TYPE_CASTER(ostrel::Store::EdgeRow, const_name("tuple[str, str, int, str, str, int]"))
  static handle from_cpp(const ostrel::Store::EdgeRow& row, rv_policy, cleanup_list*) noexcept {
    object items[] = {
        steal(make_caster<ostrel::SharedString>::from_cpp(row.source_id, {}, nullptr)),
        steal(make_caster<ostrel::SharedString>::from_cpp(row.target_id, {}, nullptr)),
        steal(PyLong_FromLong(row.edge_type)),
        steal(make_caster<ostrel::SharedString>::from_cpp(row.source_file, {}, nullptr)),
        steal(make_caster<ostrel::SharedString>::from_cpp(row.git_sha, {}, nullptr)),
        steal(PyLong_FromLongLong(row.indexed_at)),
    };
    PyObject* tuple = PyTuple_New(6);
    if (tuple == nullptr) return {};
    for (Py_ssize_t i = 0; i < 6; ++i) {
      if (!items[i].is_valid()) {
        Py_DECREF(tuple);
        return {};
      }
      PyTuple_SetItem(tuple, i, items[i].release().ptr());  // steals the reference
    }
    return tuple;
  }
};

}  // namespace nanobind::detail
using ostrel::NodeData;
using ostrel::SharedStore;

namespace {

// A value for a one-byte field (a node's type, status and the other
// enumerations, an edge type, a type filter): 0..255, else OverflowError,
// never cut to its low byte.
std::uint8_t byte_value(std::int64_t value, const char* what) {
  if (value < 0 || value > 255)
    throw std::overflow_error(std::string(what) + " must be in 0..255, got " +
                              std::to_string(value));
  return static_cast<std::uint8_t>(value);
}
std::optional<std::int32_t> byte_filter(std::optional<std::int64_t> value, const char* what) {
  if (!value) return std::nullopt;
  return byte_value(*value, what);
}
std::optional<std::uint8_t> optional_byte(std::optional<std::int32_t> value) {
  if (!value) return std::nullopt;
  return static_cast<std::uint8_t>(*value);
}
// A direction is one of the two DIRECTION_* constants, else ValueError.
std::int32_t direction_value(std::int64_t value) {
  if (value != 0 && value != 1)
    throw std::invalid_argument(
        "direction must be DIRECTION_OUTGOING (0) or DIRECTION_INCOMING (1), got " +
        std::to_string(value));
  return static_cast<std::int32_t>(value);
}

// One-byte record fields read and are set as 0..255.
template <std::uint8_t NodeData::*Field>
void bind_BYTE(nb::class_<NodeData>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const NodeData& n) -> int { return n.*Field; },
      [what = "NodeData." + std::string(name)](NodeData& n, std::int64_t value) {
        n.*Field = byte_value(value, what.c_str());
      });
}

// Every other field converts as its C++ type does.
template <auto Field>
void bind_plain(nb::class_<NodeData>& cls, const char* name) {
  cls.def_rw(name, Field);
}
// A str in Python; setting the field gives the record a new string, never
// writing into storage that copies of the record share (see
// graph/shared_string.h).
template <ostrel::SharedString NodeData::*Field>
void bind_STRING(nb::class_<NodeData>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const NodeData& n) { return (n.*Field).view(); },
      [](NodeData& n, std::string_view value) { n.*Field = ostrel::SharedString(value); });
}
template <std::int64_t NodeData::*Field>
void bind_LONG(nb::class_<NodeData>& cls, const char* name) {
  bind_plain<Field>(cls, name);
}
// A list of floats in Python, made afresh on every read; setting the field
// gives the record new storage, never writing into storage that copies of the
// record share (see graph/embedding.h).
template <ostrel::Embedding NodeData::*Field>
void bind_EMBEDDING(nb::class_<NodeData>& cls, const char* name) {
  cls.def_prop_rw(
      name, [](const NodeData& n) { return (n.*Field).doubles(); },
      [](NodeData& n, const std::vector<double>& values) { n.*Field = values; });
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
  cls.def(nb::init<>(), "Makes a node record with every field at its default; raises nothing.");
#define OSTREL_BIND_FIELD(kind, name, init) bind_##kind<&NodeData::name>(cls, #name);
  OSTREL_NODE_FIELDS(OSTREL_BIND_FIELD)
#undef OSTREL_BIND_FIELD
}

// The interpreter lock as the store sees it: released for the rest of a call
// when the store is about to wait for its own lock or work at length (see
// store/shared_store.h), taken back when the binding returns, before its
// result is converted.
class Interpreter final : public ostrel::CallerLock {
 public:
  void release() override {
    if (!released_) released_.emplace();
  }

 private:
  std::optional<nb::gil_scoped_release> released_;
};

void register_store(nb::module_& m) {
  nb::class_<SharedStore>(m, "Store")
      .def(nb::init<std::string, std::uint64_t, std::string>(), "path"_a, "embedding_dim"_a,
           "embedding_model"_a,
           "Makes an empty store for the snapshot directory at path, touching no file; raises "
           "RuntimeError if the vector index cannot be created.")
      .def(
          "initialize",
          [](SharedStore& s) {
            Interpreter gil;
            s.initialize(gil);
          },
          "Discards the in-memory state and loads the snapshot at path, if there is one; raises "
          "RuntimeError if it cannot be read or is damaged.")
      .def(
          "close",
          [](SharedStore& s) {
            Interpreter gil;
            s.close(gil);
          },
          "Writes a snapshot if there are unsaved changes outside a transaction (an open one is "
          "discarded); raises RuntimeError if the write fails.")
      .def(
          "begin_transaction",
          [](SharedStore& s) {
            Interpreter gil;
            s.begin_transaction(gil);
          },
          "Opens a transaction; raises RuntimeError if one is already open.")
      .def(
          "commit",
          [](SharedStore& s) {
            Interpreter gil;
            s.commit(gil);
          },
          "Writes the whole store as a new snapshot and ends the transaction; raises "
          "RuntimeError if none is open or the write fails.")
      .def(
          "rollback",
          [](SharedStore& s) {
            Interpreter gil;
            s.rollback(gil);
          },
          "Discards the in-memory state, reloads the last snapshot and ends the transaction; "
          "raises RuntimeError if none is open or the snapshot cannot be read.")
      .def(
          "upsert_node",
          [](SharedStore& s, const NodeData& node) {
            Interpreter gil;
            s.upsert_node(gil, node);
          },
          "node"_a,
          "Stores a copy of node, replacing the node with the same id; raises RuntimeError if "
          "its embedding has the wrong length or a non-finite component.")
      .def(
          "upsert_edge",
          [](SharedStore& s, const std::string& source_id, const std::string& target_id,
             std::int64_t edge_type, const std::string& source_file, const std::string& git_sha,
             std::int64_t indexed_at) {
            const std::int32_t type = byte_value(edge_type, "edge_type");
            Interpreter gil;
            s.upsert_edge(gil, source_id, target_id, type, source_file, git_sha, indexed_at);
          },
          "source_id"_a, "target_id"_a, "edge_type"_a, "source_file"_a, "git_sha"_a, "indexed_at"_a,
          "Stores the edge (source_id, target_id, edge_type) with its provenance, replacing the "
          "one with the same key; raises RuntimeError if either node does not exist, OverflowError "
          "if edge_type is not in 0..255.")
      .def(
          "delete_node",
          [](SharedStore& s, const std::string& node_id) {
            Interpreter gil;
            s.delete_node(gil, node_id);
          },
          "node_id"_a,
          "Removes the node with its edges and vector; an unknown id is ignored; raises "
          "nothing.")
      .def(
          "delete_nodes_for_file",
          [](SharedStore& s, const std::string& source_file) {
            Interpreter gil;
            s.delete_nodes_for_file(gil, source_file);
          },
          "source_file"_a,
          "Removes every node from source_file with its edges and vectors, and every edge "
          "recorded from it; an unknown file is ignored; raises nothing.")
      .def(
          "get_node",
          [](SharedStore& s, const std::string& node_id) {
            Interpreter gil;
            return s.get_node(gil, node_id);
          },
          "node_id"_a, "Returns a copy of the node with this id, or None; raises nothing.")
      .def(
          "neighbors",
          [](SharedStore& s, const std::string& node_id, std::int64_t direction,
             std::optional<std::int64_t> edge_type) {
            const std::int32_t way = direction_value(direction);
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.neighbors(gil, node_id, way, type);
          },
          "node_id"_a, "direction"_a, "edge_type"_a = nb::none(),
          "Returns copies of the nodes linked to node_id in direction (DIRECTION_*), optionally "
          "by one edge type only; an unknown id gives []; raises ValueError if direction is not a "
          "DIRECTION_* constant, OverflowError if edge_type is not in 0..255.")
      .def(
          "vector_search",
          [](SharedStore& s, const std::vector<float>& embedding, std::uint64_t k,
             std::optional<std::int64_t> node_type) {
            const auto type = byte_filter(node_type, "node_type");
            Interpreter gil;
            return s.vector_search(gil, embedding, k, type);
          },
          "embedding"_a, "k"_a, "node_type"_a = nb::none(),
          "Returns up to k (id, cosine similarity) pairs of active nodes nearest to embedding, "
          "best first, optionally of one node type; raises RuntimeError if the length of "
          "embedding is not embedding_dim() or a component is not a finite 32-bit float, "
          "OverflowError if node_type is not in 0..255.")
      .def(
          "node_count",
          [](SharedStore& s, std::optional<std::int64_t> node_type) {
            const auto type = byte_filter(node_type, "node_type");
            Interpreter gil;
            return s.node_count(gil, optional_byte(type));
          },
          "node_type"_a = nb::none(),
          "Returns the number of nodes, or of nodes of one type; raises OverflowError if "
          "node_type is not in 0..255.")
      .def(
          "list_node_ids",
          [](SharedStore& s, std::optional<std::int64_t> node_type,
             std::optional<std::string> source_file) {
            const auto type = byte_filter(node_type, "node_type");
            Interpreter gil;
            return s.node_ids(gil, optional_byte(type), source_file);
          },
          "node_type"_a = nb::none(), "source_file"_a = nb::none(),
          "Returns the ids of all nodes, or of those of one type, or from one source file (and "
          "of one type), in the order they were first stored; raises OverflowError if node_type "
          "is not in 0..255.")
      .def(
          "edge_count",
          [](SharedStore& s, std::optional<std::int64_t> edge_type) {
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.edge_count(gil, optional_byte(type));
          },
          "edge_type"_a = nb::none(),
          "Returns the number of edges, or of edges of one type; raises OverflowError if "
          "edge_type is not in 0..255.")
      .def(
          "list_edges",
          [](SharedStore& s, const std::string& node_id, std::int64_t direction,
             std::optional<std::int64_t> edge_type) {
            const auto way = static_cast<std::uint8_t>(direction_value(direction));
            const auto type = byte_filter(edge_type, "edge_type");
            Interpreter gil;
            return s.edges(gil, node_id, way, optional_byte(type));
          },
          "node_id"_a, "direction"_a, "edge_type"_a = nb::none(),
          "Returns the edges of node_id in direction (DIRECTION_*), optionally of one type, as "
          "(source_id, target_id, edge_type, source_file, git_sha, indexed_at) tuples in the "
          "order neighbors lists their other ends; an unknown id gives []; raises ValueError if "
          "direction is not a DIRECTION_* constant, OverflowError if edge_type is not in 0..255.")
      .def(
          "record_indexed_file",
          [](SharedStore& s, const std::string& file_path, const std::string& git_sha,
             std::int64_t indexed_at) {
            Interpreter gil;
            s.record_indexed_file(gil, file_path, git_sha, indexed_at);
          },
          "file_path"_a, "git_sha"_a, "indexed_at"_a,
          "Records the git SHA and time at which file_path was indexed, replacing its earlier "
          "row; raises nothing.")
      .def(
          "indexed_file_sha",
          [](SharedStore& s, const std::string& file_path) {
            Interpreter gil;
            return s.indexed_file_sha(gil, file_path);
          },
          "file_path"_a, "Returns the git SHA recorded for file_path, or None; raises nothing.")
      .def(
          "list_indexed_files",
          [](SharedStore& s) {
            Interpreter gil;
            return s.list_indexed_files(gil);
          },
          "Returns every recorded (file_path, git_sha, indexed_at) row in recording order; "
          "raises nothing.")
      // Both are set at construction and never written after: no lock needed.
      .def(
          "embedding_dim", [](const SharedStore& s) { return s.embedding_dim(); },
          "Returns the embedding dimension given at construction; raises nothing.")
      .def(
          "embedding_model", [](const SharedStore& s) { return s.embedding_model(); },
          "Returns the embedding model name given at construction; raises nothing.");
}

}  // namespace

NB_MODULE(_ostrel, m) {
  m.doc() = "libostrel Python bindings \u2014 implementation detail of NativeGraphStore.";
  register_constants(m);
  register_node_data(m);
  register_store(m);
}
