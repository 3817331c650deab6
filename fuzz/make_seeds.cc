// Writes seed corpora for the fuzz targets: the files of valid snapshots of
// stores of several sizes (empty, one node, a dozen, a few hundred), and a few
// operation sequences for the store_ops target.
//   make_seeds OUTDIR   ->  OUTDIR/<target>/seed-*
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const struct {
    const char* target;
    const char* file;
  } targets[] = {{"graph_file", "graph.fb"},
                 {"manifest_file", "manifest.fb"},
                 {"vector_file", "vectors.usearch"}};
  for (const auto& t : targets) fs::create_directories(out / t.target);
  for (int variant = 0; variant < 4; ++variant) {
    const fs::path dir = fuzz::scratch("seeds") / "snap";
    fuzz::build_sample_store(dir, variant);
    for (const auto& t : targets) {
      const auto bytes = fuzz::read_file(dir / t.file);
      fuzz::write_file(out / t.target / ("seed-" + std::to_string(variant)), bytes.data(),
                       bytes.size());
    }
    fs::remove_all(dir.parent_path());
  }
  // The journal as written, raw and with its checksums made right on load.
  fs::create_directories(out / "journal_file");
  for (std::uint8_t mode : {0, 1}) {
    std::vector<std::uint8_t> bytes{mode};
    const auto& journal = fuzz::valid_journalled().journal;
    bytes.insert(bytes.end(), journal.begin(), journal.end());
    fuzz::write_file(out / "journal_file" / ("seed-" + std::to_string(mode)), bytes.data(),
                     bytes.size());
  }
  fs::create_directories(out / "store_ops");
  std::mt19937 rng(1);
  for (int i = 0; i < 8; ++i) {
    std::vector<std::uint8_t> bytes(64 + 64 * i);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    fuzz::write_file(out / "store_ops" / ("seed-" + std::to_string(i)), bytes.data(), bytes.size());
  }
  return 0;
}
