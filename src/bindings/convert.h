// The conversions the bindings share: arguments checked against what they
// stand for (a byte, a direction), embeddings taken from Python sequences or
// buffers, results built of the records' shared strings, float32 buffers out,
// and the interpreter lock as the store sees it.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/string_view.h>
#include <nanobind/stl/vector.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "graph/embedding.h"
#include "graph/shared_string.h"
#include "store/shared_store.h"
#include "store/store.h"

namespace nanobind::detail {

// A record's shared string as a str, without a copy on the native side.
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
  static handle from_cpp(const ostrel::Store::EdgeRow& row, rv_policy, cleanup_list*) noexcept;
};

// An embedding or a query from Python: a 1-D buffer of native float32 or
// float64 values (a numpy array, array.array, memoryview) is read as it lies
// in memory, whatever its stride, with no Python object per component; any
// other object goes the way of a sequence of floats, as before. Either way
// the values are what the list of them would give, bit for bit.
template <>
struct type_caster<ostrel::Embedding> {
  NB_TYPE_CASTER(ostrel::Embedding,
                 const_name("collections.abc.Sequence[float] | collections.abc.Buffer"))
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept;
};

}  // namespace nanobind::detail

namespace ostrel::bindings {

// Several queries (batches.cc).
struct QueryRows {
  std::vector<std::vector<float>> rows;
};

}  // namespace ostrel::bindings

namespace nanobind::detail {

// Several queries from Python: a 2-D buffer of native float32 or float64
// values (a numpy matrix), each row taken as its 1-D buffer would be, or a
// sequence whose items are each what the embedding caster takes (and not
// numbers: a sequence of numbers is one query).
template <>
struct type_caster<ostrel::bindings::QueryRows> {
  NB_TYPE_CASTER(ostrel::bindings::QueryRows,
                 const_name("collections.abc.Sequence[collections.abc.Sequence[float] | "
                            "collections.abc.Buffer] | collections.abc.Buffer"))
  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept;
};

}  // namespace nanobind::detail

namespace ostrel::bindings {

namespace nb = nanobind;

// A value for a one-byte field (a node's type, status and the other
// enumerations, an edge type, a type filter): 0..255, else OverflowError,
// never cut to its low byte.
std::uint8_t byte_value(std::int64_t value, const char* what);
std::optional<std::uint8_t> byte_filter(std::optional<std::int64_t> value, const char* what);
// A direction is one of the two DIRECTION_* constants, else ValueError.
std::uint8_t direction_value(std::int64_t value);

// A read-only float32 memoryview of `rows` rows of `dims` floats each, read
// from `row(i)`: one-dimensional when `matrix` is false (one row), else of
// shape (rows, dims), but one-dimensional and empty when there are no rows
// (a memoryview cannot have a 0 in its shape). It owns a copy of the floats.
template <typename Row>
nb::object float32_view(std::size_t rows, std::size_t dims, bool matrix, Row row);

// The interpreter lock as the store sees it: released for the rest of a call
// when the store is about to wait for its own lock or work at length (see
// store/shared_store.h), taken back when the binding returns, before its
// result is converted.
class Interpreter final : public CallerLock {
 public:
  void release() override {
    if (!released_) released_.emplace();
  }

 private:
  std::optional<nb::gil_scoped_release> released_;
};

void register_node_data(nb::module_& m);
void register_store(nb::module_& m);
void register_errors(nb::module_& m);

// Batches (batches.cc): upsert_nodes, and vector_search of many queries (a
// 2-D buffer, or a sequence of what vector_search takes as one query).
void upsert_nodes(SharedStore& s, nb::typed<nb::sequence, NodeData> nodes);
std::vector<std::vector<std::pair<std::string, float>>> search_rows(
    SharedStore& s, const QueryRows& queries, std::uint64_t k,
    std::optional<std::int64_t> node_type);

template <typename Row>
nb::object float32_view(std::size_t rows, std::size_t dims, bool matrix, Row row) {
  const std::size_t row_bytes = dims * sizeof(float);
  nb::object bytes =
      nb::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(rows * row_bytes)));
  if (!bytes.is_valid()) throw nb::python_error();
  char* out = PyBytes_AsString(bytes.ptr());
  for (std::size_t i = 0; i < rows; ++i) {
    const float* values = row(i);
    if (row_bytes != 0) std::memcpy(out + i * row_bytes, values, row_bytes);
  }
  nb::object view = nb::steal(PyMemoryView_FromObject(bytes.ptr()));
  if (!view.is_valid()) throw nb::python_error();
  if (matrix && rows * dims != 0) return view.attr("cast")("f", nb::make_tuple(rows, dims));
  return view.attr("cast")("f");
}

}  // namespace ostrel::bindings
