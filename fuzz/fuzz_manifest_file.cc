// Loads a snapshot whose manifest.fb holds the fuzzer's bytes, next to valid other
// files, through Store::initialize (the path every load takes). A refused file
// must raise a runtime error; a file that loads must leave a store that keeps
// its invariants through searches, edits, a commit and a reload.
#include <cstddef>
#include <cstdint>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::load_with_replaced_file("manifest.fb", data, size);
}
