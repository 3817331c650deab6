// Native baseline of node ingest and search: the store's USearch configuration
// driven directly from C++ on one thread, over the vectors bench/run.py wrote.
//
//   bench_ingest VECTORS QUERIES INGEST_REPS SEARCH_REPS K KEYS_OUT
//
// Prints one JSON object: ingest seconds of each ingest repetition (a fresh index
// each time) and search seconds (all queries, k each) of each search repetition
// over the last index; writes the keys found for every query to KEYS_OUT (u64,
// rows*k) when it searched. The driver runs it one repetition at a time,
// interleaved with the store's own repetitions, so machine noise hits both alike.
#include "common.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s VECTORS QUERIES INGEST_REPS SEARCH_REPS K KEYS_OUT\n", argv[0]);
    return 2;
  }
  try {
    const bench::Matrix vectors = bench::read_matrix(argv[1]);
    const bench::Matrix queries = bench::read_matrix(argv[2]);
    const int reps = std::atoi(argv[3]);
    const int search_reps = std::atoi(argv[4]);
    const std::size_t k = static_cast<std::size_t>(std::atol(argv[5]));
    const auto metric = bench::plain_cosine(vectors.cols);

    std::vector<double> ingest, search;
    std::vector<std::uint64_t> keys;
    for (int r = 0; r < reps; ++r) {
      bench::dense_index_t index = bench::make_index(metric);
      ingest.push_back(bench::timed_ingest(index, vectors));
      if (r + 1 == reps)
        for (int s = 0; s < search_reps; ++s)
          search.push_back(bench::timed_search(index, queries, k, keys));
    }
    if (search_reps > 0) bench::write_keys(argv[6], keys);
    std::printf("{\"n\": %zu, \"dims\": %zu, \"queries\": %zu,\n", vectors.rows, vectors.cols,
                queries.rows);
    bench::print_list("ingest_s", ingest);
    bench::print_list("search_s", search, true);
    std::printf("}\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_ingest: %s\n", e.what());
    return 1;
  }
  return 0;
}
