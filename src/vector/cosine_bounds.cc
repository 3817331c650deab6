#include "vector/cosine_bounds.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "vector/cosine.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_BOUNDS_X86 1
#else
#define OSTREL_BOUNDS_X86 0
#endif

namespace ostrel::cosine {

namespace {

// How the bound is made. Either sum of the products (the plain one, one
// component after another, and the fast one below) is a tree of float
// operations in which every term, a product of two components, goes through
// at most h + 1 roundings (its product and h additions, or h + 1 fused
// steps): h + 1 <= dims for the plain loop and <= dims + 16 for every fast
// form here. Each rounding changes a result by at most one unit in its last
// place (2^-23 of it, in any rounding mode), so either sum differs from the
// exact dot product by at most gamma(dims + 16) * sum |a_i * b_i| (the
// classical bound of a summation tree), and the two sums from each other by
// twice that. sum |a_i * b_i| <= |a| |b| (Cauchy-Schwarz), and the computed
// sums of squares a2, b2 are at least (1 - gamma) |a|^2 and (1 - gamma) |b|^2
// by the same bound, so |a| |b| <= sqrt(a2 * b2) / (1 - gamma).
//
// Underflow is kept out of the way: with a2 and b2 in [2^-60, 2^60], no
// product or sum overflows, and what gradual underflow or flushing denormals
// (inputs or results) can lose is below 2^-95 a term, far below the bound
// above; it is added all the same.
//
// The plain distance is F(ab) = 1 - ab / (sqrt(a2) * sqrt(b2)) in float, and
// F never increases when ab does (each operation rounds monotonically), so
// the plain ab lying in [x_lo, x_hi] puts the plain distance in
// [F(x_hi), F(x_lo)], F computed as the library computes it.
constexpr double kUnit = 0x1p-23;
constexpr float kSmallest = 0x1p-60f, kLargest = 0x1p60f;

double gamma(std::size_t terms) {
  const double n = static_cast<double>(terms) * kUnit;
  return n / (1 - n);
}

// The float next to f towards +inf or -inf (f finite).
float step_up(float f) {
  if (f == 0) return std::numeric_limits<float>::denorm_min();
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  bits += f > 0 ? 1 : -1;
  std::memcpy(&f, &bits, sizeof bits);
  return f;
}
float step_down(float f) {
  return -step_up(-f);
}

// The nearest floats at or below and at or above x.
float float_below(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) > x ? step_down(f) : f;
}
float float_above(double x) {
  const float f = static_cast<float>(x);
  return static_cast<double>(f) < x ? step_up(f) : f;
}

// What interval() needs of one side of the pairs and of their length,
// computed once for a whole batch.
struct Margin {
  Margin(float a2, std::size_t dims) : a2(a2), root_a2(std::sqrt(a2)) {
    const double g = gamma(dims + 16);
    // |a| |b| <= sqrt(a2 * b2) / (1 - g), and the plain denominator is within
    // 3 units in the last place of sqrt(a2 * b2); the margin of 1e-6 covers
    // interval()'s own double-precision roundings.
    per_denominator = 2 * g * (1 + 4 * kUnit) / (1 - g) * (1 + 1e-6);
    slack = static_cast<double>(dims + 16) * 0x1p-90;
  }
  float a2, root_a2;
  double per_denominator, slack;
};

void interval(float ab, float b2, const Margin& m, float& lo, float* hi) noexcept {
  const float a2 = m.a2;
  if (a2 == 0 || b2 == 0) {  // the plain distance does not depend on ab then
    lo = from_sums(0.0f, a2, b2);
    if (hi) *hi = lo;
    return;
  }
  if (!(a2 >= kSmallest && a2 <= kLargest && b2 >= kSmallest && b2 <= kLargest) ||
      !std::isfinite(ab)) {
    lo = -std::numeric_limits<float>::infinity();
    if (hi) *hi = std::numeric_limits<float>::infinity();
    return;
  }
  // The plain distance's denominator, as it computes it.
  const float denominator = m.root_a2 * std::sqrt(b2);
  const double e = m.per_denominator * static_cast<double>(denominator) + m.slack;
  // The plain distance's last step, on both ends (from_sums for non-zero sums).
  lo = 1 - float_above(static_cast<double>(ab) + e) / denominator;
  if (hi) *hi = 1 - float_below(static_cast<double>(ab) - e) / denominator;
}

// The fast sums. Each keeps several partial sums and adds them up at the
// end; every term goes through at most dims / 16 + 16 roundings.
float dot_scalar(const float* a, const float* b, std::size_t dims) noexcept {
  float s[4] = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 4 <= dims; i += 4)
    for (std::size_t j = 0; j < 4; ++j) s[j] += a[i + j] * b[i + j];
  float sum = (s[0] + s[1]) + (s[2] + s[3]);
  for (; i < dims; ++i) sum += a[i] * b[i];
  return sum;
}

#if OSTREL_BOUNDS_X86

inline float sum4(__m128 v) noexcept {
  v = _mm_add_ps(v, _mm_movehl_ps(v, v));
  v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
  return _mm_cvtss_f32(v);
}

float dot_sse2(const float* a, const float* b, std::size_t dims) noexcept {
  __m128 s0 = _mm_setzero_ps(), s1 = _mm_setzero_ps(), s2 = _mm_setzero_ps(), s3 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dims; i += 16) {
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
    s1 = _mm_add_ps(s1, _mm_mul_ps(_mm_loadu_ps(a + i + 4), _mm_loadu_ps(b + i + 4)));
    s2 = _mm_add_ps(s2, _mm_mul_ps(_mm_loadu_ps(a + i + 8), _mm_loadu_ps(b + i + 8)));
    s3 = _mm_add_ps(s3, _mm_mul_ps(_mm_loadu_ps(a + i + 12), _mm_loadu_ps(b + i + 12)));
  }
  for (; i + 4 <= dims; i += 4)
    s0 = _mm_add_ps(s0, _mm_mul_ps(_mm_loadu_ps(a + i), _mm_loadu_ps(b + i)));
  float sum = sum4(_mm_add_ps(_mm_add_ps(s0, s1), _mm_add_ps(s2, s3)));
  for (; i < dims; ++i) sum += a[i] * b[i];
  return sum;
}

__attribute__((target("avx2,fma"))) float dot_fma(const float* a, const float* b,
                                                  std::size_t dims) noexcept {
  __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(),
         s3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= dims; i += 32) {
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
    s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
    s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
  }
  for (; i + 8 <= dims; i += 8)
    s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
  const __m256 s = _mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3));
  float sum = sum4(_mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1)));
  for (; i < dims; ++i) sum += a[i] * b[i];
  return sum;
}

// Four rows side by side, two partial sums a row: the rows usually come from
// memory, and reading four at once keeps more of their lines in flight.
__attribute__((target("avx2,fma"))) void dots4_fma(const float* q, const float* const* r,
                                                   std::size_t dims, float* out) noexcept {
  __m256 s[4][2];
  for (auto& row : s) row[0] = row[1] = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 16 <= dims; i += 16) {
    const __m256 q0 = _mm256_loadu_ps(q + i), q1 = _mm256_loadu_ps(q + i + 8);
    for (int j = 0; j < 4; ++j) {
      s[j][0] = _mm256_fmadd_ps(_mm256_loadu_ps(r[j] + i), q0, s[j][0]);
      s[j][1] = _mm256_fmadd_ps(_mm256_loadu_ps(r[j] + i + 8), q1, s[j][1]);
    }
  }
  const bool eight = i + 8 <= dims;
  const __m256 q0 = eight ? _mm256_loadu_ps(q + i) : _mm256_setzero_ps();
  for (int j = 0; j < 4; ++j) {
    if (eight) s[j][0] = _mm256_fmadd_ps(_mm256_loadu_ps(r[j] + i), q0, s[j][0]);
    const __m256 both = _mm256_add_ps(s[j][0], s[j][1]);
    float sum = sum4(_mm_add_ps(_mm256_castps256_ps128(both), _mm256_extractf128_ps(both, 1)));
    for (std::size_t t = i + (eight ? 8 : 0); t < dims; ++t) sum += q[t] * r[j][t];
    out[j] = sum;
  }
}

#endif  // OSTREL_BOUNDS_X86

using DotFunction = float (*)(const float*, const float*, std::size_t) noexcept;

// The fast sum that goes with the kernel form in use, so that a test of
// each form covers the sum it takes.
DotFunction dot_for(Form form) noexcept {
#if OSTREL_BOUNDS_X86
  static const bool fma = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  if ((form == Form::avx2 || form == Form::avx512) && fma) return dot_fma;
  if (form != Form::plain) return dot_sse2;
#else
  (void)form;
#endif
  return dot_scalar;
}

}  // namespace

void bounds(const float* query, float query2, const float* const* rows, const float* row2,
            std::size_t count, std::size_t dims, float* lo, float* hi) noexcept {
  const DotFunction dot = dot_for(form());
  const Margin margin(query2, dims);
  std::size_t i = 0;
#if OSTREL_BOUNDS_X86
  if (dot == dot_fma)
    for (; i + 4 <= count; i += 4) {
      float sums[4];
      dots4_fma(query, rows + i, dims, sums);
      for (std::size_t j = i; j < i + 4; ++j)
        interval(sums[j - i], row2[j], margin, lo[j], hi ? hi + j : nullptr);
    }
#endif
  for (; i < count; ++i)
    interval(dot(query, rows[i], dims), row2[i], margin, lo[i], hi ? hi + i : nullptr);
}

}  // namespace ostrel::cosine
