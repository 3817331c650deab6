// The reference for filtered `vector_search`: USearch itself, loaded from the
// store's own vectors.usearch, answering the same queries with the same call
// the store makes (filtered_search for 4k+16 candidates, default expansions)
// and the cheapest predicate there is, a flat array of node types by key.
//
//   filtered_search INDEX QUERIES TYPES TYPE K REPS KEYS_OUT
//
// TYPES holds one byte per node index (the node's type). Prints one JSON object
// with the thread CPU seconds of each repetition (all queries) and writes the
// first k keys found for every query to KEYS_OUT (u64, rows*k, all-ones padded).
#include <time.h>

#include "common.h"

namespace {

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[1 << 16];
  for (std::size_t n; (n = std::fread(block, 1, sizeof block, f)) > 0;)
    bytes.insert(bytes.end(), block, block + n);
  std::fclose(f);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s INDEX QUERIES TYPES TYPE K REPS KEYS_OUT\n", argv[0]);
    return 2;
  }
  try {
    bench::dense_index_t index;
    auto loaded = index.load(argv[1]);
    if (!loaded) throw std::runtime_error(std::string("load failed: ") + loaded.error.release());
    // As the store does after a load: the library's default expansions and one
    // thread context per CPU the process may use.
    index.change_expansion_add(bench::us::default_expansion_add());
    index.change_expansion_search(bench::us::default_expansion_search());
    if (!index.try_reserve(bench::us::index_limits_t(index.size(), bench::thread_count())))
      throw std::runtime_error("reserve failed");
    const bench::Matrix queries = bench::read_matrix(argv[2]);
    const std::vector<std::uint8_t> types = read_bytes(argv[3]);
    const auto type = static_cast<std::uint8_t>(std::atoi(argv[4]));
    const std::size_t k = static_cast<std::size_t>(std::atol(argv[5]));
    const int reps = std::atoi(argv[6]);
    const std::size_t count = std::min<std::size_t>(index.size(), 4 * k + 16);
    auto predicate = [&types, type](std::uint64_t key) noexcept {
      return key < types.size() && types[key] == type;
    };

    std::vector<double> cpu;
    std::vector<std::uint64_t> keys(queries.rows * k, bench::kFreeKey);
    for (int r = 0; r < reps; ++r) {
      const double t0 = thread_cpu();
      for (std::size_t q = 0; q < queries.rows; ++q) {
        auto result = index.filtered_search(queries.row(q), count, predicate, 0);
        if (!result)
          throw std::runtime_error(std::string("search failed: ") + result.error.release());
        const std::size_t got = std::min(result.size(), k);
        for (std::size_t j = 0; j < got; ++j) keys[q * k + j] = result[j].member.key;
      }
      cpu.push_back(thread_cpu() - t0);
    }
    bench::write_keys(argv[7], keys);
    std::printf("{\"n\": %zu, \"queries\": %zu,\n", index.size(), queries.rows);
    bench::print_list("cpu_s", cpu, true);
    std::printf("}\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "filtered_search: %s\n", e.what());
    return 1;
  }
  return 0;
}
