/*
 * Turns Python arguments into native values and edge rows into Python tuples. A buffer of float32
 * or float64 values is opened through BufferView, identified by float_size and copied by
 * embedding_of; anything else takes the sequence route, where the QueryRows caster hands each item
 * to the Embedding caster. The casters are noexcept, so a refusal comes back as false, or as an
 * invalid handle for a result. The range checks at the end throw instead, and work on arguments
 * that are already integers.
 */
#include "convert.h"

#include <cstring>
#include <string_view>

namespace nanobind::detail {

handle type_caster<ostrel::Store::EdgeRow>::from_cpp(const ostrel::Store::EdgeRow& row, rv_policy,
                                                     cleanup_list*) noexcept {
  using Text = make_caster<ostrel::SharedString>;
  // Each item owns its reference, so an early return frees those not yet moved into the tuple. A
  // failed conversion leaves an invalid object here, which the loop below detects.
  object items[] = {
      steal(Text::from_cpp(row.source_id, {}, nullptr)),
      steal(Text::from_cpp(row.target_id, {}, nullptr)),
      steal(PyLong_FromLong(row.edge_type)),
      steal(Text::from_cpp(row.source_file, {}, nullptr)),
      steal(Text::from_cpp(row.git_sha, {}, nullptr)),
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

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "buffers are read as native little-endian values");

// A buffer view released when it goes out of scope.
class BufferView {
 public:
  explicit BufferView(PyObject* object) {
    // The request is for a read-only view with format and strides, so the exporter need be neither
    // writable nor contiguous. An object without such a buffer is no error: the exception is
    // cleared and held() sends the caller to the sequence route.
    held_ = PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) == 0;
    if (!held_) PyErr_Clear();
  }
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  // A copy would release the same view twice.
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;
  bool held() const { return held_; }
  const Py_buffer& operator*() const { return view_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// The element size of a buffer format that is one native float32 ('f') or
// float64 ('d'), else 0. A byte-order mark for native or little-endian is
// allowed; big-endian is not.
std::size_t float_size(const char* format) {
  // A null format means unsigned bytes in the buffer protocol, so it yields 0. "<f" is cut to "f"
  // and yields 4, while ">f" keeps its mark and yields 0.
  std::string_view f = format == nullptr ? std::string_view("B") : std::string_view(format);
  if (!f.empty() && (f[0] == '@' || f[0] == '=' || f[0] == '<')) f.remove_prefix(1);
  if (f == "f") return sizeof(float);
  if (f == "d") return sizeof(double);
  return 0;
}

// The `count` values of one row of a float buffer, `stride` bytes apart from
// `start`, each of `size` bytes (float32 or float64).
ostrel::Embedding embedding_of(const char* start, std::size_t count, Py_ssize_t stride,
                               std::size_t size) {
  if (size == sizeof(float) && stride == static_cast<Py_ssize_t>(sizeof(float)))
    return ostrel::Embedding::from_floats(start, count);
  if (size == sizeof(float)) {
    // Gathers spaced values: with a stride of 8, element 3 is read from byte 24. The index is made
    // signed before the multiplication because a reversed view has a negative stride.
    std::vector<float> floats(count);
    for (std::size_t i = 0; i < count; ++i)
      std::memcpy(&floats[i], start + static_cast<Py_ssize_t>(i) * stride, sizeof(float));
    return ostrel::Embedding::from_floats(floats.data(), count);
  }
  // Doubles as the list of them would give them: exact floats are kept as
  // floats only (see graph/embedding.h).
  return ostrel::Embedding::build(count, [&](std::size_t i) {
    double d;
    std::memcpy(&d, start + static_cast<Py_ssize_t>(i) * stride, sizeof d);
    return d;
  });
}

}  // namespace

bool type_caster<ostrel::Embedding>::from_python(handle src, uint8_t flags,
                                                 cleanup_list* cleanup) noexcept {
  try {
    const BufferView buffer(src.ptr());
    if (buffer.held()) {
      const Py_buffer& view = *buffer;
      const std::size_t size = float_size(view.format);
      // A buffer of another shape or element type is not refused here; it falls through to the
      // sequence route, which decides.
      if (view.ndim == 1 && size != 0 && static_cast<std::size_t>(view.itemsize) == size) {
        const Py_ssize_t stride = view.strides != nullptr ? view.strides[0] : view.itemsize;
        value = embedding_of(static_cast<const char*>(view.buf),
                             static_cast<std::size_t>(view.shape[0]), stride, size);
        return true;
      }
    }
    make_caster<std::vector<double>> values;
    if (!values.from_python(src, flags, cleanup)) return false;
    value = ostrel::Embedding(values.value);
    return true;
  } catch (...) {
    // Memory exhaustion while copying: the argument is refused.
    PyErr_Clear();
    return false;
  }
}

bool type_caster<ostrel::bindings::QueryRows>::from_python(handle src, uint8_t flags,
                                                           cleanup_list* cleanup) noexcept {
  auto add = [&](const ostrel::Embedding& query) {
    value.rows.emplace_back(query.floats(), query.floats() + query.size());
  };
  try {
    value.rows.clear();
    {
      // The inner block releases the view before the sequence route below starts.
      const BufferView buffer(src.ptr());
      if (buffer.held()) {
        const Py_buffer& view = *buffer;
        const std::size_t size = float_size(view.format);
        if (view.ndim == 2 && size != 0 && static_cast<std::size_t>(view.itemsize) == size) {
          const auto rows = static_cast<std::size_t>(view.shape[0]);
          // Without strides the rows lie back to back: 3 columns of float32 put row 2 at byte 24.
          const Py_ssize_t row_stride =
              view.strides != nullptr ? view.strides[0] : view.shape[1] * view.itemsize;
          const Py_ssize_t stride = view.strides != nullptr ? view.strides[1] : view.itemsize;
          const char* start = static_cast<const char*>(view.buf);
          const auto dims = static_cast<std::size_t>(view.shape[1]);
          value.rows.reserve(rows);
          for (std::size_t r = 0; r < rows; ++r) {
            const char* row = start + static_cast<Py_ssize_t>(r) * row_stride;
            if (size == sizeof(float) && stride == static_cast<Py_ssize_t>(sizeof(float))) {
              // Packed float32 rows (a model's output) are the query's floats
              // as they are: copied once, with no embedding made of them.
              std::vector<float>& query = value.rows.emplace_back(dims);
              std::memcpy(query.data(), row, dims * sizeof(float));
            } else {
              add(embedding_of(row, dims, stride, size));
            }
          }
          return true;
        }
      }
    }
    // str and bytes pass as sequences in Python, so they are turned away by name.
    if (!PySequence_Check(src.ptr()) || PyUnicode_Check(src.ptr()) || PyBytes_Check(src.ptr()))
      return false;
    const Py_ssize_t count = PySequence_Size(src.ptr());
    if (count < 0) {
      PyErr_Clear();
      return false;
    }
    value.rows.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
      const object item = steal(PySequence_GetItem(src.ptr(), i));
      if (!item.is_valid()) {
        PyErr_Clear();
        return false;
      }
      // A numpy array passes both checks, so it still counts as a query; a plain float passes only
      // the first and refuses the whole argument.
      if (PyNumber_Check(item.ptr()) && !PySequence_Check(item.ptr())) return false;
      make_caster<ostrel::Embedding> query;
      if (!query.from_python(item, flags, cleanup)) return false;
      add(query.value);
    }
    return true;
  } catch (...) {
    // Memory exhaustion while copying: the argument is refused.
    PyErr_Clear();
    return false;
  }
}

}  // namespace nanobind::detail

namespace ostrel::bindings {

// The check comes before the cast, which would turn 256 into 0 and -1 into 255. The text in what
// opens the message, so the caller learns which argument was refused.
std::uint8_t byte_value(std::int64_t value, const char* what) {
  if (value < 0 || value > 255)
    throw std::overflow_error(std::string(what) + " must be in 0..255, got " +
                              std::to_string(value));
  return static_cast<std::uint8_t>(value);
}

// An absent value stays absent, distinct from 0, which is a filter in its own right.
std::optional<std::uint8_t> byte_filter(std::optional<std::int64_t> value, const char* what) {
  if (!value) return std::nullopt;
  return byte_value(*value, what);
}

std::uint8_t direction_value(std::int64_t value) {
  if (value != 0 && value != 1)
    throw std::invalid_argument(
        "direction must be DIRECTION_OUTGOING (0) or DIRECTION_INCOMING (1), got " +
        std::to_string(value));
  return static_cast<std::uint8_t>(value);
}

}  // namespace ostrel::bindings
