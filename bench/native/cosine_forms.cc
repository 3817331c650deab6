// The forms of the batched cosine kernel (src/vector/cosine.h) side by side,
// in one process:
//  - batch(): nanoseconds per pair, one query against batches of 4 and 8
//    rows (the size of most of a graph walk's batches) and of 16, 32 and 64,
//    picked at random from a pool of 24 rows (in the first-level cache: the
//    kernel's own cost), of 1 024 rows (second level) and from the whole
//    data set (rows scattered over memory, asked for ahead as a graph walk
//    does); beside them a peer, a dot product summed in the hardware's order
//    with fused multiply-adds (its time only: it does not give the plain
//    distances);
//  - search: the vector index built once from the data set, then searched
//    (k = 10, default expansion) with every query under each form; the hits
//    must be the same, node and score bit for bit, under every form.
// Each figure is the best of several runs, in the thread's CPU time; ratios
// are against the AVX2 form.
//
//   cosine_forms VECTORS.npy QUERIES.npy [REPS [ROWS]]   (ROWS: the first ROWS vectors only)
//
// Built by `make -C bench cosine-forms` against the core library.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vector/cosine.h"
#include "vector/vector_index.h"

using namespace ostrel;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// This thread's CPU time: the machine is shared, and time spent waiting for
// a core is no part of a kernel's cost.
double thread_seconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Matrix {
  std::size_t rows = 0, cols = 0;
  std::vector<float> data;
  const float* row(std::size_t i) const { return data.data() + i * cols; }
};

// A two-dimensional little-endian float32 .npy file in C order.
Matrix read_npy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  char magic[8];
  in.read(magic, 8);
  if (!in || std::memcmp(magic, "\x93NUMPY", 6) != 0) throw std::runtime_error("not .npy: " + path);
  std::size_t header_size = 0;
  if (magic[6] == 1) {
    unsigned char b[2];
    in.read(reinterpret_cast<char*>(b), 2);
    header_size = b[0] | b[1] << 8;
  } else {
    unsigned char b[4];
    in.read(reinterpret_cast<char*>(b), 4);
    header_size = b[0] | b[1] << 8 | b[2] << 16 | std::size_t{b[3]} << 24;
  }
  std::string header(header_size, '\0');
  in.read(header.data(), static_cast<std::streamsize>(header_size));
  if (header.find("'<f4'") == std::string::npos ||
      header.find("'fortran_order': False") == std::string::npos)
    throw std::runtime_error("not a C-order float32 array: " + path);
  const std::size_t shape = header.find("'shape': (");
  if (shape == std::string::npos) throw std::runtime_error("no shape in " + path);
  Matrix m;
  char* end = nullptr;
  m.rows = std::strtoull(header.c_str() + shape + 10, &end, 10);
  m.cols = std::strtoull(end + 1, nullptr, 10);
  m.data.resize(m.rows * m.cols);
  in.read(reinterpret_cast<char*>(m.data.data()),
          static_cast<std::streamsize>(m.data.size() * sizeof(float)));
  if (!in) throw std::runtime_error("short data in " + path);
  return m;
}

std::vector<cosine::Form> available_forms() {
  std::vector<cosine::Form> forms;
  for (cosine::Form f :
       {cosine::Form::plain, cosine::Form::sse2, cosine::Form::avx2, cosine::Form::avx512})
    if (cosine::available(f)) forms.push_back(f);
  return forms;
}

// The best time, in seconds, of `reps` runs of run(v) for each of `variants`
// variants (v < forms.size(): under forms[v]; the others are peers), taking
// turns within every round so that a change in the machine's load falls on
// all of them alike.
template <typename Run>
std::vector<double> best_of(int reps, const std::vector<cosine::Form>& forms, std::size_t variants,
                            Run run) {
  std::vector<double> best(variants, 1e300);
  for (int r = 0; r < reps; ++r)
    for (std::size_t v = 0; v < variants; ++v) {
      if (v < forms.size()) cosine::use(forms[v]);
      const double start = thread_seconds();
      run(v);
      best[v] = std::min(best[v], thread_seconds() - start);
    }
  return best;
}

#if defined(__x86_64__)
// The peer: a dot product in the order that suits the hardware (sixteen
// lanes, four fused multiply-add chains, summed across at the end), as
// libraries that do not promise the plain sums measure cosine on vectors
// normalised ahead. Its distances differ from the plain ones in the last
// bits; it is here for its time only.
__attribute__((target("avx512f,fma"))) float fused_distance(const float* a, const float* b,
                                                            std::size_t dims) {
  __m512 s0 = _mm512_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::size_t i = 0;
  for (; i + 64 <= dims; i += 64) {
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
    s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
    s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
  }
  for (; i + 16 <= dims; i += 16)
    s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
  float dot = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
  for (; i < dims; ++i) dot += a[i] * b[i];
  return 1.0f - dot;
}

bool peer_available() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
}
#else
float fused_distance(const float*, const float*, std::size_t) {
  return 0.0f;
}
bool peer_available() {
  return false;
}
#endif

void print_ratio(const std::vector<cosine::Form>& forms, const std::vector<double>& figures) {
  double avx2 = 0;
  for (std::size_t f = 0; f < forms.size(); ++f)
    if (forms[f] == cosine::Form::avx2) avx2 = figures[f];
  for (double figure : figures)
    if (avx2 > 0)
      std::printf("  %7.3f", figure / avx2);
    else
      std::printf("  %7s", "-");
  std::printf("   (time / avx2's)\n");
}

// ns per pair of batch() under each form, batches of `size` rows drawn from
// the first `pool` rows of `vectors`.
void measure_batches(const Matrix& vectors, const Matrix& queries, std::size_t pool,
                     std::size_t size, int reps, const std::vector<cosine::Form>& forms) {
  const std::size_t dims = vectors.cols;
  std::vector<float> norms(vectors.rows);
  for (std::size_t i = 0; i < vectors.rows; ++i) norms[i] = cosine::norm2(vectors.row(i), dims);
  // Enough batches for some milliseconds of work in the fastest form.
  const std::size_t batches = std::max<std::size_t>(200, 400000 / size);
  std::mt19937_64 rng(size * 7919 + pool);
  std::vector<const float*> rows(batches * size);
  std::vector<float> row2(batches * size);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::size_t r = rng() % pool;
    rows[i] = vectors.row(r);
    row2[i] = norms[r];
  }
  std::vector<float> query2(queries.rows);
  for (std::size_t q = 0; q < queries.rows; ++q) query2[q] = cosine::norm2(queries.row(q), dims);
  std::vector<float> out(size);
  volatile float sink = 0;
  const bool scattered = pool == vectors.rows;
  std::vector<double> ns =
      best_of(reps, forms, forms.size() + peer_available(), [&](std::size_t v) {
        for (std::size_t b = 0; b < batches; ++b) {
          const float* const* batch = rows.data() + b * size;
          // Scattered rows are asked for ahead, as the graph walk does.
          if (scattered)
            for (std::size_t i = 0; i < size; ++i)
              for (std::size_t at = 0; at < dims; at += 16) __builtin_prefetch(batch[i] + at);
          const std::size_t q = b % queries.rows;
          if (v < forms.size()) {
            cosine::batch(queries.row(q), query2[q], batch, row2.data() + b * size, size, dims,
                          out.data());
          } else {
            for (std::size_t i = 0; i < size; ++i)
              out[i] = fused_distance(queries.row(q), batch[i], dims);
          }
          sink = sink + out[0];
        }
      });
  for (double& v : ns) v *= 1e9 / double(batches * size);
  const std::string from = scattered ? "scattered" : std::to_string(pool) + " rows";
  std::printf("batch %2zu, %-10s", size, from.c_str());
  for (double v : ns) std::printf("  %7.2f", v);
  std::printf("   ns/pair\n%-20s", "");
  print_ratio(forms, ns);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s VECTORS.npy QUERIES.npy [REPS [ROWS]]\n", argv[0]);
    return 2;
  }
  try {
    Matrix vectors = read_npy(argv[1]);
    const Matrix queries = read_npy(argv[2]);
    const int reps = argc > 3 ? std::atoi(argv[3]) : 5;
    if (argc > 4) {
      vectors.rows = std::min<std::size_t>(vectors.rows, std::strtoull(argv[4], nullptr, 10));
      vectors.data.resize(vectors.rows * vectors.cols);
    }
    if (vectors.cols != queries.cols)
      throw std::runtime_error("vectors and queries differ in dims");
    const std::size_t dims = vectors.cols;
    const std::vector<cosine::Form> forms = available_forms();
    const cosine::Form default_form = cosine::form();
    std::printf("%zu vectors x %zu dims, %zu queries, best of %d; default form %s\n", vectors.rows,
                dims, queries.rows, reps, cosine::name(default_form));
    std::printf("%-20s", "");
    for (const cosine::Form form : forms) std::printf("  %7s", cosine::name(form));
    std::printf("%s\n", peer_available() ? "  fma-dot" : "");

    // 24 rows of 384 floats fit the first-level data cache, 1 024 the second.
    for (const std::size_t pool : {std::size_t{24}, std::size_t{1024}, vectors.rows})
      for (const std::size_t size : {4u, 8u, 16u, 32u, 64u})
        measure_batches(vectors, queries, std::min(pool, vectors.rows), size, reps, forms);

    // The index, built once under the default form (every form builds the
    // same bits, one thread after another; here on the machine's threads).
    cosine::use(default_form);
    VectorIndex index(dims, vectors.rows);
    std::vector<VectorIndex::Entry> entries(vectors.rows);
    for (std::size_t i = 0; i < vectors.rows; ++i) {
      entries[i].key = static_cast<NodeIndex>(i);
      entries[i].vector = Embedding::from_floats(vectors.row(i), dims);
    }
    const Clock::time_point built = Clock::now();
    index.insert_many(entries);
    std::printf("index built in %.1f s on %zu threads\n", seconds_since(built), index.threads());

    std::vector<std::vector<float>> asked(queries.rows);
    for (std::size_t q = 0; q < queries.rows; ++q)
      asked[q].assign(queries.row(q), queries.row(q) + dims);
    std::vector<std::vector<std::vector<VectorHit>>> hits(
        forms.size(), std::vector<std::vector<VectorHit>>(queries.rows));
    std::vector<double> us = best_of(reps, forms, forms.size(), [&](std::size_t f) {
      for (std::size_t q = 0; q < queries.rows; ++q) hits[f][q] = index.search(asked[q], 10, {});
    });
    for (double& v : us) v *= 1e6 / double(queries.rows);
    bool same = true;
    for (std::size_t f = 1; f < forms.size(); ++f)
      for (std::size_t q = 0; q < queries.rows; ++q) {
        same = same && hits[f][q].size() == hits[0][q].size();
        for (std::size_t h = 0; same && h < hits[f][q].size(); ++h)
          same = hits[f][q][h].node == hits[0][q][h].node &&
                 std::memcmp(&hits[f][q][h].score, &hits[0][q][h].score, sizeof(float)) == 0;
      }
    cosine::use(default_form);
    std::printf("search k=10 %-8s", "");
    for (double v : us) std::printf("  %7.1f", v);
    std::printf("   us/query\n%-20s", "");
    print_ratio(forms, us);
    std::printf("same hits, node and score, under every form: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cosine_forms: %s\n", e.what());
    return 1;
  }
}
