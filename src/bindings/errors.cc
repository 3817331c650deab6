// The store's error kinds as Python exceptions: one class per kind, each a
// subclass of StoreError, itself a RuntimeError, so that code catching
// RuntimeError keeps catching everything it caught before. The message is
// the native one, word for word. LimitError is also a ValueError, which a
// size limit of the vector index was raised as before it had a kind. A
// std::filesystem error of one of the store's calls is an I/O error.
#include <filesystem>

#include "base/error.h"
#include "convert.h"

namespace ostrel::bindings {

namespace {

namespace nb = nanobind;

// The classes, by kind (owned by the module, which outlives every call).
PyObject* classes[5] = {};

PyObject* make_class(nb::module_& m, const char* name, PyObject* bases, const char* doc) {
  const std::string qualified = std::string("_ostrel.") + name;
  PyObject* made = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases, nullptr);
  if (made == nullptr) throw nb::python_error();
  m.attr(name) = nb::handle(made);
  return made;
}

}  // namespace

void register_errors(nb::module_& m) {
  PyObject* base = make_class(m, "StoreError", PyExc_RuntimeError,
                              "Base class of the store's own errors (a RuntimeError).");
  const auto index = [](ErrorKind kind) { return static_cast<std::size_t>(kind); };
  classes[index(ErrorKind::corruption)] =
      make_class(m, "CorruptionError", base,
                 "A stored file (snapshot or journal) is damaged, foreign or inconsistent.");
  classes[index(ErrorKind::io)] =
      make_class(m, "StoreIOError", base,
                 "The system refused a read, write, sync, rename, removal or space.");
  classes[index(ErrorKind::conflict)] =
      make_class(m, "ConflictError", base,
                 "Another writer holds the lock, or changed the store since it was loaded.");
  classes[index(ErrorKind::usage)] =
      make_class(m, "UsageError", base,
                 "A call out of order, or on a state or with arguments that do not allow it.");
  nb::object limit_bases = nb::steal(PyTuple_Pack(2, base, PyExc_ValueError));
  if (!limit_bases.is_valid()) throw nb::python_error();
  classes[index(ErrorKind::limit)] =
      make_class(m, "LimitError", limit_bases.ptr(), "A size limit of the store was reached.");

  nb::register_exception_translator([](const std::exception_ptr& thrown, void*) {
    try {
      std::rethrow_exception(thrown);
    } catch (const Error& error) {
      PyErr_SetString(classes[static_cast<std::size_t>(error.kind())], error.what());
    } catch (const std::filesystem::filesystem_error& error) {
      // A file system call of the store's that the system refused.
      PyErr_SetString(classes[static_cast<std::size_t>(ErrorKind::io)], error.what());
    }
  });
}

}  // namespace ostrel::bindings
