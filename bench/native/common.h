// Shared pieces of the native benchmark programs: the vector file format written
// by bench/run.py, a monotonic clock, and the dense index built with exactly the
// configuration the store uses (taken from the store's own vector/index_config.h),
// with room for 100000 vectors.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <usearch/index_dense.hpp>
#include <vector>

#include "vector/cpu_count.h"
#include "vector/index_config.h"

namespace bench {

namespace us = unum::usearch;
using dense_index_t = us::index_dense_gt<std::uint64_t, std::uint32_t>;

constexpr std::uint64_t kFreeKey = ostrel::index_config::kFreeKey;
constexpr std::size_t kCapacity = 100000;

// A row-major matrix of f32: file = u64 rows, u64 cols, rows*cols f32.
struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<float> data;
  const float* row(std::size_t i) const { return data.data() + i * cols; }
};

inline Matrix read_matrix(const std::string& path) {
  Matrix m;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::uint64_t head[2];
  if (std::fread(head, sizeof head, 1, f) != 1) throw std::runtime_error("short header in " + path);
  m.rows = head[0];
  m.cols = head[1];
  m.data.resize(m.rows * m.cols);
  if (std::fread(m.data.data(), sizeof(float), m.data.size(), f) != m.data.size())
    throw std::runtime_error("short data in " + path);
  std::fclose(f);
  return m;
}

inline void write_keys(const std::string& path, const std::vector<std::uint64_t>& keys) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot open " + path);
  std::fwrite(keys.data(), sizeof(std::uint64_t), keys.size(), f);
  std::fclose(f);
}

inline double now() {
  using clock = std::chrono::steady_clock;
  return std::chrono::duration<double>(clock::now().time_since_epoch()).count();
}

// One thread context per CPU the process may use, as the store keeps.
inline std::size_t thread_count() {
  return ostrel::usable_cpus();
}

// The store's graph configuration, as the dense index takes it.
inline us::index_dense_config_t store_config() {
  us::index_dense_config_t config(ostrel::index_config::kConnectivity,
                                  ostrel::index_config::kExpansionAdd,
                                  ostrel::index_config::kExpansionSearch);
  config.connectivity_base = ostrel::index_config::kConnectivityBase;
  config.enable_key_lookups = true;
  config.multi = false;
  return config;
}

// The store's index configuration, with the given metric.
inline dense_index_t make_index(const us::metric_punned_t& metric) {
  auto made = dense_index_t::make(metric, store_config(), kFreeKey);
  if (!made) throw std::runtime_error(std::string("make failed: ") + made.error.release());
  dense_index_t index = std::move(made.index);
  if (!index.try_reserve(us::index_limits_t(kCapacity, thread_count())))
    throw std::runtime_error("reserve failed");
  return index;
}

// The library's plain cosine over 32-bit floats, the distance the store computes.
inline us::metric_punned_t plain_cosine(std::size_t dims) {
  return us::metric_punned_t(dims, us::metric_kind_t::cos_k, us::scalar_kind_t::f32_k);
}

// Inserts every row of `vectors` under keys 0..n-1 on the calling thread; returns seconds.
inline double timed_ingest(dense_index_t& index, const Matrix& vectors) {
  const double t0 = now();
  for (std::size_t i = 0; i < vectors.rows; ++i) {
    auto added = index.add(static_cast<std::uint64_t>(i), vectors.row(i));
    if (!added) throw std::runtime_error(std::string("add failed: ") + added.error.release());
  }
  return now() - t0;
}

// Searches every query for k keys; fills `keys` (rows*k, kFreeKey-padded); returns seconds.
inline double timed_search(const dense_index_t& index, const Matrix& queries, std::size_t k,
                           std::vector<std::uint64_t>& keys) {
  keys.assign(queries.rows * k, kFreeKey);
  const double t0 = now();
  for (std::size_t q = 0; q < queries.rows; ++q) {
    auto result = index.search(queries.row(q), k);
    if (!result) throw std::runtime_error(std::string("search failed: ") + result.error.release());
    const std::size_t count = std::min(result.size(), k);
    for (std::size_t j = 0; j < count; ++j) keys[q * k + j] = result[j].member.key;
  }
  return now() - t0;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

inline void print_list(const char* name, const std::vector<double>& v, bool last = false) {
  std::printf("\"%s\": [", name);
  for (std::size_t i = 0; i < v.size(); ++i) std::printf(i ? ", %.9f" : "%.9f", v[i]);
  std::printf("]%s\n", last ? "" : ",");
}

}  // namespace bench
