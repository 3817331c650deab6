// Cosine distance over f32 with explicit 8-lane partial sums (GCC/Clang vector
// extensions), two sets of them to hide the add latency; the compiler maps the
// lanes onto whatever vector registers the target ISA has (SSE2 halves for the
// portable build, AVX registers with -march=native). Same result table as the
// library's plain metric: 1 - ab / (sqrt(a2) * sqrt(b2)); 1 when exactly one
// vector is all-zero; 0 when both are. Only the order of the additions differs.
// Built twice by the Makefile, with KERNEL_NAME naming each build.
#include <cmath>
#include <cstddef>
#include <cstring>

#ifndef KERNEL_NAME
#error "define KERNEL_NAME"
#endif

namespace {

typedef float lanes_t __attribute__((vector_size(32)));

inline lanes_t load(const float* p) {
  lanes_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline float sum(lanes_t v) {
  float s = 0;
  for (int j = 0; j < 8; ++j) s += v[j];
  return s;
}

}  // namespace

extern "C" float KERNEL_NAME(std::size_t a_addr, std::size_t b_addr, std::size_t dims) {
  const float* a = reinterpret_cast<const float*>(a_addr);
  const float* b = reinterpret_cast<const float*>(b_addr);
  lanes_t ab0 = {}, a20 = {}, b20 = {}, ab1 = {}, a21 = {}, b21 = {};
  std::size_t i = 0;
  for (; i + 16 <= dims; i += 16) {
    const lanes_t x0 = load(a + i), y0 = load(b + i);
    const lanes_t x1 = load(a + i + 8), y1 = load(b + i + 8);
    ab0 += x0 * y0, a20 += x0 * x0, b20 += y0 * y0;
    ab1 += x1 * y1, a21 += x1 * x1, b21 += y1 * y1;
  }
  float ab = sum(ab0 + ab1), a2 = sum(a20 + a21), b2 = sum(b20 + b21);
  for (; i < dims; ++i) {
    ab += a[i] * b[i];
    a2 += a[i] * a[i];
    b2 += b[i] * b[i];
  }
  if (a2 == 0 || b2 == 0) return (a2 == 0 && b2 == 0) ? 0.0f : 1.0f;
  return 1 - ab / (std::sqrt(a2) * std::sqrt(b2));
}
