// Loads a snapshot whose manifest.fb holds the fuzzer's bytes, next to valid other
// files, through Store::initialize (the path every load takes). A refused file
// must raise a runtime error; a file that loads must leave a store that keeps
// its invariants through searches, edits, a commit and a reload.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path dir = fuzz::scratch("manifest_file") / "snap";
  const fuzz::SnapshotFiles& valid = fuzz::valid_snapshot();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  fuzz::write_file(dir / "graph.fb", valid.graph.data(), valid.graph.size());
  fuzz::write_file(dir / "vectors.usearch", valid.vectors.data(), valid.vectors.size());
  fuzz::write_file(dir / "manifest.fb", valid.manifest.data(), valid.manifest.size());
  fuzz::write_file(dir / "manifest.fb", data, size);

  Store store(dir.string(), fuzz::kDims, "model");
  try {
    store.initialize();
  } catch (const std::exception& e) {
    if (!fuzz::is_expected(e)) fuzz::fail(std::string("unexpected exception: ") + e.what());
    return 0;
  }
  try {
    fuzz::exercise(store);
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    fuzz::fail(std::string("a store that loaded failed later: ") + e.what());
  }
  return 0;
}
