// Error kinds: every failure the store reports carries one beside its message,
// so that a caller can tell a damaged file from a failed disk, another writer
// from its own call out of order, without reading the words.
//
// Error is a std::runtime_error (code that catches those keeps working, and
// what() is the message, unchanged); kind() says which sort of failure it is.
// Each layer words its own messages; the kind travels with them up to the
// bindings, which raise the matching Python class.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace ostrel {

enum class ErrorKind : std::uint8_t {
  // A stored file (snapshot, journal) is damaged, foreign or inconsistent.
  corruption,
  // The system refused a call: a read, write, sync, rename, removal, space.
  io,
  // Another writer got there first: the lock is held, or the directory
  // changed since this Store loaded it.
  conflict,
  // A call out of order, on a state that does not allow it, or with
  // arguments that cannot be taken.
  usage,
  // A size limit of the store or of the vector index was reached.
  limit,
};

// A short lower-case name of the kind ("corruption", "io", ...).
const char* error_kind_name(ErrorKind kind) noexcept;

class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

// Throws Error(kind, message).
[[noreturn]] inline void fail(ErrorKind kind, const std::string& message) {
  throw Error(kind, message);
}

inline const char* error_kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::corruption:
      return "corruption";
    case ErrorKind::io:
      return "io";
    case ErrorKind::conflict:
      return "conflict";
    case ErrorKind::usage:
      return "usage";
    case ErrorKind::limit:
      return "limit";
  }
  return "unknown";
}

}  // namespace ostrel
