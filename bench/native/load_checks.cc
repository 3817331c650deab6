// What the load-time checks of a snapshot cost, against the whole load:
// loads a snapshot directory REPS times the way initialize does, and times,
// on the loaded data, the structural check of vectors.usearch (neighbour
// slots and levels, keys, counts) and the check that the index holds exactly
// the nodes' embeddings. Prints the medians and their share of the load.
//
//   load_checks SNAPSHOT_DIR DIMS [REPS]
//
// Built by `make -C bench load-checks` against the core library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/snapshot.h"
#include "vector/index_file_check.h"
#include "vector/index_node_check.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s SNAPSHOT_DIR DIMS [REPS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::uint64_t dims = std::strtoull(argv[2], nullptr, 10);
  const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<double> load, structure, match;
  for (int r = 0; r < reps; ++r) {
    ostrel::Graph graph;
    ostrel::VectorIndex vectors(dims, 100000);
    std::vector<ostrel::IndexedFile> files;
    auto start = Clock::now();
    ostrel::snapshot::load(dir, graph, vectors, files);
    load.push_back(seconds_since(start));

    std::ifstream in(dir + "/vectors.usearch", std::ios::binary);
    const std::vector<char> read{std::istreambuf_iterator<char>(in), {}};
    const std::string_view bytes(read.data(), read.size());
    start = Clock::now();
    const std::string damage = ostrel::index_file_damage(bytes);
    structure.push_back(seconds_since(start));
    start = Clock::now();
    const std::string mismatch = ostrel::index_node_mismatch(bytes, dims, graph.nodes());
    match.push_back(seconds_since(start));
    if (!damage.empty() || !mismatch.empty()) {
      std::fprintf(stderr, "unexpected refusal: %s%s\n", damage.c_str(), mismatch.c_str());
      return 1;
    }
    std::printf("rep %d: load %.3f s, structural check %.3f s, nodes check %.3f s (%zu nodes)\n",
                r + 1, load.back(), structure.back(), match.back(), graph.nodes().size());
  }
  const double l = median(load), s = median(structure), m = median(match);
  std::printf(
      "median of %d: load %.3f s; structural check %.3f s (%.1f %%); "
      "keys and vectors against the nodes %.3f s (%.1f %%)\n",
      reps, l, s, 100 * s / l, m, 100 * m / l);
  return 0;
}
