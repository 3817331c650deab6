// Metric experiment: the store's index built with the library's plain cosine
// metric against the same index with a vectorised cosine kernel (kernel.cc, built
// portable and for the host CPU). Reports insert and search time of each, the
// keys each search returns (for recall in bench/run.py), and the largest score
// difference from the plain metric, including the all-zero edge cases.
//
//   bench_metric VECTORS QUERIES REPS K KEYS_PREFIX
#include <cmath>

#include "common.h"

extern "C" float cosine_lanes_portable(std::size_t, std::size_t, std::size_t);
extern "C" float cosine_lanes_native(std::size_t, std::size_t, std::size_t);

namespace {

using bench::us::metric_punned_t;
using Kernel = float (*)(std::size_t, std::size_t, std::size_t);

metric_punned_t custom(std::size_t dims, Kernel kernel) {
  return metric_punned_t::stateless(dims, reinterpret_cast<std::uintptr_t>(kernel),
                                    bench::us::metric_punned_signature_t::array_array_size_k,
                                    bench::us::metric_kind_t::cos_k,
                                    bench::us::scalar_kind_t::f32_k);
}

float distance(const metric_punned_t& m, const float* a, const float* b) {
  return m(reinterpret_cast<const bench::us::byte_t*>(a),
           reinterpret_cast<const bench::us::byte_t*>(b));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s VECTORS QUERIES REPS K KEYS_PREFIX\n", argv[0]);
    return 2;
  }
  try {
    const bench::Matrix vectors = bench::read_matrix(argv[1]);
    const bench::Matrix queries = bench::read_matrix(argv[2]);
    const int reps = std::atoi(argv[3]);
    const std::size_t k = static_cast<std::size_t>(std::atol(argv[4]));
    const std::string prefix = argv[5];
    const std::size_t dims = vectors.cols;

    struct Variant {
      const char* name;
      metric_punned_t metric;
    };
    const Variant variants[] = {
        {"plain", bench::plain_cosine(dims)},
        {"lanes_portable", custom(dims, &cosine_lanes_portable)},
        {"lanes_native", custom(dims, &cosine_lanes_native)},
    };
    const metric_punned_t& plain = variants[0].metric;

    // Edge vectors: all-zero, and a non-zero row.
    const std::vector<float> zero(dims, 0.0f);
    const float* some = vectors.row(0);

    std::printf("{\"n\": %zu, \"dims\": %zu, \"queries\": %zu,\n", vectors.rows, dims,
                queries.rows);
    for (const Variant& v : variants) {
      // Largest |score difference| against the plain metric over query x vector pairs.
      double max_diff = 0;
      const std::size_t pair_rows = std::min<std::size_t>(vectors.rows, 2000);
      for (std::size_t q = 0; q < queries.rows; ++q)
        for (std::size_t i = 0; i < pair_rows; ++i) {
          const double d = std::fabs(double(distance(v.metric, queries.row(q), vectors.row(i))) -
                                     double(distance(plain, queries.row(q), vectors.row(i))));
          max_diff = std::max(max_diff, d);
        }
      const bool edges_equal =
          distance(v.metric, zero.data(), zero.data()) ==
              distance(plain, zero.data(), zero.data()) &&
          distance(v.metric, zero.data(), some) == distance(plain, zero.data(), some) &&
          distance(v.metric, some, zero.data()) == distance(plain, some, zero.data()) &&
          distance(v.metric, zero.data(), zero.data()) == 0.0f &&
          distance(v.metric, zero.data(), some) == 1.0f;

      std::vector<double> ingest, search;
      std::vector<std::uint64_t> keys;
      for (int r = 0; r < reps; ++r) {
        bench::dense_index_t index = bench::make_index(v.metric);
        ingest.push_back(bench::timed_ingest(index, vectors));
        if (r + 1 == reps)
          for (int s = 0; s < reps; ++s)
            search.push_back(bench::timed_search(index, queries, k, keys));
      }
      bench::write_keys(prefix + v.name + ".keys", keys);
      std::printf("\"%s\": {\"max_score_diff\": %.9g, \"zero_cases_equal\": %s, ", v.name, max_diff,
                  edges_equal ? "true" : "false");
      bench::print_list("ingest_s", ingest);
      bench::print_list("search_s", search, true);
      std::printf("}%s\n", &v == &variants[2] ? "" : ",");
    }
    std::printf("}\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_metric: %s\n", e.what());
    return 1;
  }
  return 0;
}
