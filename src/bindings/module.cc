// The _ostrel extension module: registers the constants, NodeData and Store,
// converting arguments and results, and lets Python threads share a Store
// (the interpreter lock released around long calls, the store's own lock).
// All other behaviour lives in the core.
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include "graph/node_data.h"
#include "store/store.h"
#include "store/store_lock.h"

namespace nb = nanobind;
using namespace nb::literals;
using ostrel::NodeData;
using ostrel::Store;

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

// The Python-facing Store: the core Store plus the locks that let Python
// threads share it. Long calls run with the interpreter lock released; the
// store's lock is only ever waited for with the interpreter lock released, so a
// thread holding the store's lock never waits for the interpreter.
class SharedStore : public Store {
 public:
  using Store::Store;
  ostrel::StoreMutex mutex;
  ostrel::SearchContexts contexts;
};

using Exclusive = std::unique_lock<ostrel::StoreMutex>;
using Shared = std::shared_lock<ostrel::StoreMutex>;

// Runs `call` with the interpreter lock released and then the store's lock
// (Lock: Exclusive or Shared) taken; the result is converted to Python only
// after the store's lock is given back and the interpreter lock taken again.
template <typename Lock, typename Call>
auto released(SharedStore& s, Call call) -> decltype(call()) {
  nb::gil_scoped_release release;
  Lock lock(s.mutex);
  return call();
}

// The same for short calls: when the store's lock is free and `keep()` (asked
// under it) is true, the call runs at once with the interpreter lock held,
// which costs nothing in an ingest loop; otherwise as `released`.
template <typename Lock, typename Keep, typename Call>
auto short_call(SharedStore& s, Keep keep, Call call) -> decltype(call()) {
  {
    Lock lock(s.mutex, std::try_to_lock);
    if (lock.owns_lock() && keep()) return call();
  }
  return released<Lock>(s, call);
}

constexpr auto kAlways = [] { return true; };

std::vector<std::pair<std::string, float>> search(SharedStore& s,
                                                  const std::vector<float>& embedding,
                                                  std::uint64_t k,
                                                  std::optional<std::int64_t> node_type_arg) {
  const auto node_type = byte_filter(node_type_arg, "node_type");
  nb::gil_scoped_release release;
  {
    // A clean graph is only read by a search, so searches share the lock,
    // each on a thread context of the index that no other holds.
    Shared lock(s.mutex);
    if (!s.graph().dirty()) {
      const auto context = s.contexts.acquire(s.vectors().search_contexts());
      return s.vector_search(embedding, k, node_type, context.id());
    }
  }
  // A dirty graph is rebuilt first, which needs the store to itself.
  Exclusive lock(s.mutex);
  return s.vector_search(embedding, k, node_type);
}

void register_store(nb::module_& m) {
  nb::class_<SharedStore>(m, "Store")
      .def(nb::init<std::string, std::uint64_t, std::string>(), "path"_a, "embedding_dim"_a,
           "embedding_model"_a,
           "Makes an empty store for the snapshot directory at path, touching no file; raises "
           "RuntimeError if the vector index cannot be created.")
      .def(
          "initialize", [](SharedStore& s) { released<Exclusive>(s, [&] { s.initialize(); }); },
          "Discards the in-memory state and loads the snapshot at path, if there is one; raises "
          "RuntimeError if it cannot be read or is damaged.")
      .def(
          "close", [](SharedStore& s) { released<Exclusive>(s, [&] { s.close(); }); },
          "Writes a snapshot if there are unsaved changes outside a transaction (an open one is "
          "discarded); raises RuntimeError if the write fails.")
      .def(
          "begin_transaction",
          [](SharedStore& s) { short_call<Exclusive>(s, kAlways, [&] { s.begin_transaction(); }); },
          "Opens a transaction; raises RuntimeError if one is already open.")
      .def(
          "commit", [](SharedStore& s) { released<Exclusive>(s, [&] { s.commit(); }); },
          "Writes the whole store as a new snapshot and ends the transaction; raises "
          "RuntimeError if none is open or the write fails.")
      .def(
          "rollback", [](SharedStore& s) { released<Exclusive>(s, [&] { s.rollback(); }); },
          "Discards the in-memory state, reloads the last snapshot and ends the transaction; "
          "raises RuntimeError if none is open or the snapshot cannot be read.")
      .def(
          "upsert_node",
          [](SharedStore& s, const NodeData& node) {
            {
              Exclusive lock(s.mutex, std::try_to_lock);
              if (lock.owns_lock()) return s.upsert_node(node);
            }
            // The record lives in a Python object that other threads may change
            // once the interpreter lock is released: copy it first.
            const NodeData copy = node;
            nb::gil_scoped_release release;
            Exclusive lock(s.mutex);
            s.upsert_node(copy);
          },
          "node"_a,
          "Stores a copy of node, replacing the node with the same id; raises RuntimeError if "
          "its embedding has the wrong length or a non-finite component.")
      .def(
          "upsert_edge",
          [](SharedStore& s, const std::string& source_id, const std::string& target_id,
             std::int64_t edge_type_arg, const std::string& source_file, const std::string& git_sha,
             std::int64_t indexed_at) {
            const std::int32_t edge_type = byte_value(edge_type_arg, "edge_type");
            // Keeps the interpreter unless a compacting rebuild is due first.
            auto cheap = [&] { return !s.graph().dirty() || !s.graph().compaction_due(); };
            short_call<Exclusive>(s, cheap, [&] {
              s.upsert_edge(source_id, target_id, edge_type, source_file, git_sha, indexed_at);
            });
          },
          "source_id"_a, "target_id"_a, "edge_type"_a, "source_file"_a, "git_sha"_a, "indexed_at"_a,
          "Stores the edge (source_id, target_id, edge_type) with its provenance, replacing the "
          "one with the same key; raises RuntimeError if either node does not exist, OverflowError "
          "if edge_type is not in 0..255.")
      .def(
          "delete_node",
          [](SharedStore& s, const std::string& node_id) {
            short_call<Exclusive>(s, kAlways, [&] { s.delete_node(node_id); });
          },
          "node_id"_a,
          "Removes the node with its edges and vector; an unknown id is ignored; raises "
          "nothing.")
      .def(
          "delete_nodes_for_file",
          [](SharedStore& s, const std::string& source_file) {
            released<Exclusive>(s, [&] { s.delete_nodes_for_file(source_file); });
          },
          "source_file"_a,
          "Removes every node from source_file with its edges and vectors, and every edge "
          "recorded from it; an unknown file is ignored; raises nothing.")
      .def(
          "get_node",
          [](SharedStore& s, const std::string& node_id) {
            return short_call<Shared>(s, kAlways, [&] { return s.get_node(node_id); });
          },
          "node_id"_a, "Returns a copy of the node with this id, or None; raises nothing.")
      .def(
          "neighbors",
          [](SharedStore& s, const std::string& node_id, std::int64_t direction_arg,
             std::optional<std::int64_t> edge_type_arg) {
            const std::int32_t direction = direction_value(direction_arg);
            const auto edge_type = byte_filter(edge_type_arg, "edge_type");
            // Gathers the records without the interpreter; the Python objects
            // are made from them after it is taken back.
            return released<Exclusive>(s,
                                       [&] { return s.neighbors(node_id, direction, edge_type); });
          },
          "node_id"_a, "direction"_a, "edge_type"_a = nb::none(),
          "Returns copies of the nodes linked to node_id in direction (DIRECTION_*), optionally "
          "by one edge type only; an unknown id gives []; raises ValueError if direction is not a "
          "DIRECTION_* constant, OverflowError if edge_type is not in 0..255.")
      .def("vector_search", &search, "embedding"_a, "k"_a, "node_type"_a = nb::none(),
           "Returns up to k (id, cosine similarity) pairs of active nodes nearest to embedding, "
           "best first, optionally of one node type; raises RuntimeError if the length of "
           "embedding is not embedding_dim() or a component is not a finite 32-bit float, "
           "OverflowError if node_type is not in 0..255.")
      .def(
          "record_indexed_file",
          [](SharedStore& s, const std::string& file_path, const std::string& git_sha,
             std::int64_t indexed_at) {
            short_call<Exclusive>(s, kAlways,
                                  [&] { s.record_indexed_file(file_path, git_sha, indexed_at); });
          },
          "file_path"_a, "git_sha"_a, "indexed_at"_a,
          "Records the git SHA and time at which file_path was indexed, replacing its earlier "
          "row; raises nothing.")
      .def(
          "indexed_file_sha",
          [](SharedStore& s, const std::string& file_path) {
            return short_call<Shared>(s, kAlways, [&] { return s.indexed_file_sha(file_path); });
          },
          "file_path"_a, "Returns the git SHA recorded for file_path, or None; raises nothing.")
      .def(
          "list_indexed_files",
          [](SharedStore& s) {
            return short_call<Shared>(s, kAlways, [&] { return s.list_indexed_files(); });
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
