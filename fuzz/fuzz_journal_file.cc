// Loads a journalled snapshot whose journal holds the fuzzer's bytes (raw, or
// with its checksums made right so that the changes themselves are damaged),
// through Store::initialize. A refused journal must raise a runtime error; a
// journal that loads must leave a store that keeps its invariants through
// searches, edits, a commit and a reload.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::load_with_journal(data, size);
}
