#include "vector/cosine.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <usearch/index_plugins.hpp>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define OSTREL_COSINE_X86 1
#else
#define OSTREL_COSINE_X86 0
#endif

namespace ostrel::cosine {

namespace {

// The library's last step, the same expression on the same 32-bit values.
inline float finish(float ab, float a2, float b2) noexcept {
  float result_if_zero[2][2];
  result_if_zero[0][0] = 1 - ab / (std::sqrt(a2) * std::sqrt(b2));
  result_if_zero[0][1] = result_if_zero[1][0] = 1;
  result_if_zero[1][1] = 0;
  return result_if_zero[a2 == 0][b2 == 0];
}

inline float dot(const float* a, const float* b, std::size_t dims) noexcept {
  float ab = 0;
  for (std::size_t i = 0; i != dims; ++i) ab += a[i] * b[i];
  return ab;
}

void batch_plain(const float* query, float, const float* const* rows, const float*,
                 std::size_t count, std::size_t dims, float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = plain(query, rows[i], dims);
}

#if OSTREL_COSINE_X86

// The kernels take rows in groups whose size is their lane count; each lane
// sums the products of one row with the query (or, for `Squares`, with
// itself), one component after another, as the plain loop does. Rows are
// transposed in blocks of four components so that one register holds one
// component of every row of the group.

// Eight rows, two groups of four.
template <bool Squares>
void lanes8_sse2(const float* q, const float* const* r, std::size_t dims, float* out) noexcept {
  __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= dims; i += 4) {
    __m128 a0 = _mm_loadu_ps(r[0] + i), a1 = _mm_loadu_ps(r[1] + i);
    __m128 a2 = _mm_loadu_ps(r[2] + i), a3 = _mm_loadu_ps(r[3] + i);
    __m128 b0 = _mm_loadu_ps(r[4] + i), b1 = _mm_loadu_ps(r[5] + i);
    __m128 b2 = _mm_loadu_ps(r[6] + i), b3 = _mm_loadu_ps(r[7] + i);
    _MM_TRANSPOSE4_PS(a0, a1, a2, a3);
    _MM_TRANSPOSE4_PS(b0, b1, b2, b3);
    if (Squares) {
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(a0, a0));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(b0, b0));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(a1, a1));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(b1, b1));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(a2, a2));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(b2, b2));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(a3, a3));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(b3, b3));
      continue;
    }
    const __m128 qv = _mm_loadu_ps(q + i);
    const __m128 q0 = _mm_shuffle_ps(qv, qv, 0x00), q1 = _mm_shuffle_ps(qv, qv, 0x55);
    const __m128 q2 = _mm_shuffle_ps(qv, qv, 0xAA), q3 = _mm_shuffle_ps(qv, qv, 0xFF);
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(a0, q0));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(b0, q0));
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(a1, q1));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(b1, q1));
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(a2, q2));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(b2, q2));
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(a3, q3));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(b3, q3));
  }
  for (; i < dims; ++i) {
    const __m128 a = _mm_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i]);
    const __m128 b = _mm_setr_ps(r[4][i], r[5][i], r[6][i], r[7][i]);
    const __m128 qi = _mm_set1_ps(Squares ? 0.0f : q[i]);
    acc0 = _mm_add_ps(acc0, _mm_mul_ps(a, Squares ? a : qi));
    acc1 = _mm_add_ps(acc1, _mm_mul_ps(b, Squares ? b : qi));
  }
  _mm_storeu_ps(out, acc0);
  _mm_storeu_ps(out + 4, acc1);
}

// Four components of rows r[0..3] and r[4..7], one 128-bit half each, turned
// into four registers that each hold one component of all eight rows.
__attribute__((target("avx2"))) inline void transposed8(const float* const* r, std::size_t i,
                                                        __m256& c0, __m256& c1, __m256& c2,
                                                        __m256& c3) noexcept {
  const __m256 x0 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[0] + i)),
                                         _mm_loadu_ps(r[4] + i), 1);
  const __m256 x1 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[1] + i)),
                                         _mm_loadu_ps(r[5] + i), 1);
  const __m256 x2 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[2] + i)),
                                         _mm_loadu_ps(r[6] + i), 1);
  const __m256 x3 = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(r[3] + i)),
                                         _mm_loadu_ps(r[7] + i), 1);
  const __m256 t0 = _mm256_unpacklo_ps(x0, x1), t1 = _mm256_unpackhi_ps(x0, x1);
  const __m256 t2 = _mm256_unpacklo_ps(x2, x3), t3 = _mm256_unpackhi_ps(x2, x3);
  c0 = _mm256_shuffle_ps(t0, t2, 0x44);
  c1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  c2 = _mm256_shuffle_ps(t1, t3, 0x44);
  c3 = _mm256_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((target("avx2"))) inline __m256 column8(const float* const* r, std::size_t i) {
  return _mm256_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i]);
}

// acc + c * (the query's component i, or c itself). The query is only
// offset when there is one: for squares it is null.
template <bool Squares>
__attribute__((target("avx2"))) inline __m256 step8(__m256 acc, __m256 c, const float* q,
                                                    std::size_t i) {
  if constexpr (Squares)
    return _mm256_add_ps(acc, _mm256_mul_ps(c, c));
  else
    return _mm256_add_ps(acc, _mm256_mul_ps(c, _mm256_broadcast_ss(q + i)));
}

// Asks for the next line of each of the `Rows` rows when component i starts
// a line of the row that is not its last: rows read side by side are as many
// streams as rows, more than the processor's own prefetcher follows (a
// search on 50 000 x 384: about 4 % faster; asking two lines ahead, or for
// whole rows at once, was no faster or slower).
template <std::size_t Rows>
__attribute__((target("avx2"))) inline void ask_next_lines(const float* const* r, std::size_t i,
                                                           std::size_t dims) {
  constexpr std::size_t kLine = 64 / sizeof(float);
  if (i % kLine != 0 || i + kLine >= dims) return;
  for (std::size_t j = 0; j < Rows; ++j)
    _mm_prefetch(reinterpret_cast<const char*>(r[j] + i + kLine), _MM_HINT_T0);
}

// Sixteen rows, two groups of eight.
template <bool Squares>
__attribute__((target("avx2"))) void lanes16_avx2(const float* q, const float* const* r,
                                                  std::size_t dims, float* out) noexcept {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= dims; i += 4) {
    ask_next_lines<16>(r, i, dims);
    __m256 a0, a1, a2, a3, b0, b1, b2, b3;
    transposed8(r, i, a0, a1, a2, a3);
    transposed8(r + 8, i, b0, b1, b2, b3);
    acc0 = step8<Squares>(acc0, a0, q, i);
    acc1 = step8<Squares>(acc1, b0, q, i);
    acc0 = step8<Squares>(acc0, a1, q, i + 1);
    acc1 = step8<Squares>(acc1, b1, q, i + 1);
    acc0 = step8<Squares>(acc0, a2, q, i + 2);
    acc1 = step8<Squares>(acc1, b2, q, i + 2);
    acc0 = step8<Squares>(acc0, a3, q, i + 3);
    acc1 = step8<Squares>(acc1, b3, q, i + 3);
  }
  for (; i < dims; ++i) {
    acc0 = step8<Squares>(acc0, column8(r, i), q, i);
    acc1 = step8<Squares>(acc1, column8(r + 8, i), q, i);
  }
  _mm256_storeu_ps(out, acc0);
  _mm256_storeu_ps(out + 8, acc1);
}

// Eight rows, one group.
template <bool Squares>
__attribute__((target("avx2"))) void lanes8_avx2(const float* q, const float* const* r,
                                                 std::size_t dims, float* out) noexcept {
  __m256 acc = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 4 <= dims; i += 4) {
    ask_next_lines<8>(r, i, dims);
    __m256 a0, a1, a2, a3;
    transposed8(r, i, a0, a1, a2, a3);
    acc = step8<Squares>(acc, a0, q, i);
    acc = step8<Squares>(acc, a1, q, i + 1);
    acc = step8<Squares>(acc, a2, q, i + 2);
    acc = step8<Squares>(acc, a3, q, i + 3);
  }
  for (; i < dims; ++i) acc = step8<Squares>(acc, column8(r, i), q, i);
  _mm256_storeu_ps(out, acc);
}

// GCC's AVX-512 intrinsics start their results from a deliberately
// undefined register, which its flow analysis reports as possibly
// uninitialised once inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// The AVX-512 form: sixteen rows a register. Rows are transposed in blocks
// of eight components: two rows' eight components loaded into the halves of
// one register, then three rounds of shuffles (32-bit, 64-bit and 128-bit
// pieces) leave eight registers that each hold one component of all sixteen
// rows, in row order. Half of the work is shuffles, half the products and
// sums, so the two vector ports share it evenly.

// Components i..i+7 of `low` and of `high`, in the two halves of a register.
__attribute__((target("avx512f"))) inline __m512 halves16(const float* low, const float* high,
                                                          std::size_t i) noexcept {
  const __m512 x = _mm512_castps256_ps512(_mm256_loadu_ps(low + i));
  return _mm512_castpd_ps(
      _mm512_insertf64x4(_mm512_castps_pd(x), _mm256_castps_pd(_mm256_loadu_ps(high + i)), 1));
}

// Components i..i+7 of rows r[0..15]: c[t] holds component i + t of every
// row, row j in lane j.
__attribute__((target("avx512f"))) inline void transposed16x8(const float* const* r, std::size_t i,
                                                              __m512 c[8]) noexcept {
  // x[j] holds rows j and j + 4, x[j + 4] rows j + 8 and j + 12 (j < 4), so
  // that the last round below puts the rows in order.
  __m512 x[8];
  for (int j = 0; j < 4; ++j) {
    x[j] = halves16(r[j], r[j + 4], i);
    x[j + 4] = halves16(r[j + 8], r[j + 12], i);
  }
  // In every 128-bit quarter: rows a, b interleaved (components 0,1 / 2,3).
  __m512 t[8];
  for (int g = 0; g < 8; g += 4) {
    t[g] = _mm512_unpacklo_ps(x[g], x[g + 1]);
    t[g + 1] = _mm512_unpackhi_ps(x[g], x[g + 1]);
    t[g + 2] = _mm512_unpacklo_ps(x[g + 2], x[g + 3]);
    t[g + 3] = _mm512_unpackhi_ps(x[g + 2], x[g + 3]);
  }
  // In every quarter: one component of four rows. u[g + k] (k < 4) holds
  // component k in quarters 0 and 2, component k + 4 in quarters 1 and 3.
  __m512 u[8];
  for (int g = 0; g < 8; g += 4) {
    u[g] = _mm512_shuffle_ps(t[g], t[g + 2], 0x44);
    u[g + 1] = _mm512_shuffle_ps(t[g], t[g + 2], 0xEE);
    u[g + 2] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0x44);
    u[g + 3] = _mm512_shuffle_ps(t[g + 1], t[g + 3], 0xEE);
  }
  // Quarters 0 and 2 of u[k] (rows 0-3, 4-7) then of u[k + 4] (rows 8-11,
  // 12-15) for component k; quarters 1 and 3 for component k + 4.
  for (int k = 0; k < 4; ++k) {
    c[k] = _mm512_shuffle_f32x4(u[k], u[k + 4], 0x88);
    c[k + 4] = _mm512_shuffle_f32x4(u[k], u[k + 4], 0xDD);
  }
}

// Components i..i+3 of rows r[0..15]: c[t] holds component i + t of every
// row, row j in lane j.
__attribute__((target("avx512f"))) inline void transposed16x4(const float* const* r, std::size_t i,
                                                              __m512 c[4]) noexcept {
  // x[j]: rows j, j+4, j+8, j+12 in its quarters.
  __m512 x[4];
  for (int j = 0; j < 4; ++j) {
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(r[j] + i));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(r[j + 4] + i), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(r[j + 8] + i), 2);
    x[j] = _mm512_insertf32x4(v, _mm_loadu_ps(r[j + 12] + i), 3);
  }
  const __m512 t0 = _mm512_unpacklo_ps(x[0], x[1]), t1 = _mm512_unpackhi_ps(x[0], x[1]);
  const __m512 t2 = _mm512_unpacklo_ps(x[2], x[3]), t3 = _mm512_unpackhi_ps(x[2], x[3]);
  c[0] = _mm512_shuffle_ps(t0, t2, 0x44);
  c[1] = _mm512_shuffle_ps(t0, t2, 0xEE);
  c[2] = _mm512_shuffle_ps(t1, t3, 0x44);
  c[3] = _mm512_shuffle_ps(t1, t3, 0xEE);
}

__attribute__((target("avx512f"))) inline __m512 column16(const float* const* r, std::size_t i) {
  return _mm512_setr_ps(r[0][i], r[1][i], r[2][i], r[3][i], r[4][i], r[5][i], r[6][i], r[7][i],
                        r[8][i], r[9][i], r[10][i], r[11][i], r[12][i], r[13][i], r[14][i],
                        r[15][i]);
}

// acc + c * (the query's component i, or c itself); as step8, the query is
// only offset when there is one.
template <bool Squares>
__attribute__((target("avx512f"))) inline __m512 step16(__m512 acc, __m512 c, const float* q,
                                                        std::size_t i) {
  if constexpr (Squares)
    return _mm512_add_ps(acc, _mm512_mul_ps(c, c));
  else
    return _mm512_add_ps(acc, _mm512_mul_ps(c, _mm512_set1_ps(q[i])));
}

// `Groups` groups of sixteen rows (r[16 g .. 16 g + 15]), their sums kept in
// flight side by side so that one group's additions wait less on the last.
template <bool Squares, int Groups>
__attribute__((target("avx512f"))) void lanes_avx512(const float* q, const float* const* r,
                                                     std::size_t dims, float* out) noexcept {
  __m512 acc[Groups];
  for (int g = 0; g < Groups; ++g) acc[g] = _mm512_setzero_ps();
  std::size_t i = 0;
  for (; i + 8 <= dims; i += 8) {
    __m512 c[Groups][8];
    for (int g = 0; g < Groups; ++g) transposed16x8(r + 16 * g, i, c[g]);
    for (int t = 0; t < 8; ++t)
      for (int g = 0; g < Groups; ++g) acc[g] = step16<Squares>(acc[g], c[g][t], q, i + t);
  }
  if (i + 4 <= dims) {
    __m512 c[Groups][4];
    for (int g = 0; g < Groups; ++g) transposed16x4(r + 16 * g, i, c[g]);
    for (int t = 0; t < 4; ++t)
      for (int g = 0; g < Groups; ++g) acc[g] = step16<Squares>(acc[g], c[g][t], q, i + t);
    i += 4;
  }
  for (; i < dims; ++i)
    for (int g = 0; g < Groups; ++g)
      acc[g] = step16<Squares>(acc[g], column16(r + 16 * g, i), q, i);
  for (int g = 0; g < Groups; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

#pragma GCC diagnostic pop

// Runs `lanes` over the rows in groups of `Group`, the last group filled up
// with `filler` (a row of dims floats; its lanes are dropped), and hands each
// row's sum to done(row index, sum).
template <std::size_t Group, typename Lanes, typename Done>
inline void in_groups(Lanes lanes, const float* query, const float* const* rows, std::size_t count,
                      std::size_t dims, const float* filler, Done done) noexcept {
  std::size_t at = 0;
  float sums[Group];
  for (; at + Group <= count; at += Group) {
    lanes(query, rows + at, dims, sums);
    for (std::size_t j = 0; j < Group; ++j) done(at + j, sums[j]);
  }
  if (at == count) return;
  const float* last[Group];
  for (std::size_t j = 0; j < Group; ++j) last[j] = at + j < count ? rows[at + j] : filler;
  lanes(query, last, dims, sums);
  for (std::size_t j = 0; at + j < count; ++j) done(at + j, sums[j]);
}

void batch_sse2(const float* query, float query2, const float* const* rows, const float* row2,
                std::size_t count, std::size_t dims, float* out) noexcept {
  in_groups<8>(lanes8_sse2<false>, query, rows, count, dims, query,
               [&](std::size_t i, float ab) { out[i] = finish(ab, query2, row2[i]); });
}

void norms_sse2(const float* const* rows, std::size_t count, std::size_t dims,
                float* out) noexcept {
  in_groups<8>(lanes8_sse2<true>, nullptr, rows, count, dims, rows[0],
               [&](std::size_t i, float a2) { out[i] = a2; });
}

void batch_avx2(const float* query, float query2, const float* const* rows, const float* row2,
                std::size_t count, std::size_t dims, float* out) noexcept {
  auto finished = [&](std::size_t i, float ab) { out[i] = finish(ab, query2, row2[i]); };
  // Sixteen rows at a time, then the rest as one group: of sixteen (filled
  // up) when more than eight are left, since two sums in flight take hardly
  // longer than one, and two groups of eight would wait on each other.
  const std::size_t wide = count % 16 > 8 ? count : count / 16 * 16;
  in_groups<16>(lanes16_avx2<false>, query, rows, wide, dims, query, finished);
  if (wide < count)
    in_groups<8>(lanes8_avx2<false>, query, rows + wide, count - wide, dims, query,
                 [&](std::size_t i, float ab) { finished(wide + i, ab); });
}

void norms_avx2(const float* const* rows, std::size_t count, std::size_t dims,
                float* out) noexcept {
  in_groups<16>(lanes16_avx2<true>, nullptr, rows, count, dims, rows[0],
                [&](std::size_t i, float a2) { out[i] = a2; });
}

// Groups of 32 rows, then of 16; the last few rows (at most 8) in one
// 256-bit group, so that a short batch (a graph walk's usual one) is not
// filled up to sixteen.
template <bool Squares, typename Done>
void in_groups_avx512(const float* query, const float* const* rows, std::size_t count,
                      std::size_t dims, const float* filler, Done done) noexcept {
  auto from = [&](std::size_t first) {
    return [&done, first](std::size_t i, float sum) { done(first + i, sum); };
  };
  std::size_t at = count / 32 * 32;
  in_groups<32>(lanes_avx512<Squares, 2>, query, rows, at, dims, filler, done);
  for (; count - at > 8; at = std::min(at + 16, count))
    in_groups<16>(lanes_avx512<Squares, 1>, query, rows + at, std::min<std::size_t>(count - at, 16),
                  dims, filler, from(at));
  if (at < count)
    in_groups<8>(lanes8_avx2<Squares>, query, rows + at, count - at, dims, filler, from(at));
}

void batch_avx512(const float* query, float query2, const float* const* rows, const float* row2,
                  std::size_t count, std::size_t dims, float* out) noexcept {
  in_groups_avx512<false>(query, rows, count, dims, query,
                          [&](std::size_t i, float ab) { out[i] = finish(ab, query2, row2[i]); });
}

void norms_avx512(const float* const* rows, std::size_t count, std::size_t dims,
                  float* out) noexcept {
  in_groups_avx512<true>(nullptr, rows, count, dims, rows[0],
                         [&](std::size_t i, float a2) { out[i] = a2; });
}

#endif  // OSTREL_COSINE_X86

using BatchFunction = void (*)(const float*, float, const float* const*, const float*, std::size_t,
                               std::size_t, float*);

using NormsFunction = void (*)(const float* const*, std::size_t, std::size_t, float*);

void norms_plain(const float* const* rows, std::size_t count, std::size_t dims,
                 float* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) out[i] = norm2(rows[i], dims);
}

NormsFunction norms_of(Form form) noexcept {
  switch (form) {
#if OSTREL_COSINE_X86
    case Form::sse2:
      return norms_sse2;
    case Form::avx2:
      return norms_avx2;
    case Form::avx512:
      return norms_avx512;
#endif
    default:
      return norms_plain;
  }
}

BatchFunction function_of(Form form) noexcept {
  switch (form) {
#if OSTREL_COSINE_X86
    case Form::sse2:
      return batch_sse2;
    case Form::avx2:
      return batch_avx2;
    case Form::avx512:
      return batch_avx512;
#endif
    default:
      return batch_plain;
  }
}

// The form taken unless use() chooses another: AVX2 where there is one (the
// AVX-512 form is no faster, see cosine.h).
Form preferred() noexcept {
#if OSTREL_COSINE_X86
  __builtin_cpu_init();  // may run before the library's own initialiser
  if (__builtin_cpu_supports("avx2")) return Form::avx2;
  return Form::sse2;
#else
  return Form::plain;
#endif
}

std::atomic<Form> chosen{preferred()};
std::atomic<BatchFunction> chosen_function{function_of(preferred())};
std::atomic<NormsFunction> chosen_norms{norms_of(preferred())};

}  // namespace

float plain(const float* a, const float* b, std::size_t dims) noexcept {
  return unum::usearch::metric_cos_gt<float>{}(a, b, dims);
}

float norm2(const float* a, std::size_t dims) noexcept {
  float a2 = 0;
  for (std::size_t i = 0; i != dims; ++i) a2 += a[i] * a[i];
  return a2;
}

float from_sums(float ab, float a2, float b2) noexcept {
  return finish(ab, a2, b2);
}

float pair(const float* a, float a2, const float* b, float b2, std::size_t dims) noexcept {
  return finish(dot(a, b, dims), a2, b2);
}

void batch(const float* query, float query2, const float* const* rows, const float* row2,
           std::size_t count, std::size_t dims, float* out) noexcept {
  chosen_function.load(std::memory_order_relaxed)(query, query2, rows, row2, count, dims, out);
}

void norms(const float* const* rows, std::size_t count, std::size_t dims, float* out) noexcept {
  if (count != 0) chosen_norms.load(std::memory_order_relaxed)(rows, count, dims, out);
}

const char* name(Form form) noexcept {
  switch (form) {
    case Form::plain:
      return "plain";
    case Form::sse2:
      return "sse2";
    case Form::avx2:
      return "avx2";
    case Form::avx512:
      return "avx512";
  }
  return "?";
}

bool available(Form form) noexcept {
  switch (form) {
    case Form::plain:
      return true;
#if OSTREL_COSINE_X86
    case Form::sse2:
      return true;
    case Form::avx2:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx2");
    case Form::avx512:
      __builtin_cpu_init();
      return __builtin_cpu_supports("avx512f");
#endif
    default:
      return false;
  }
}

Form form() noexcept {
  return chosen.load(std::memory_order_relaxed);
}

bool use(Form form) noexcept {
  if (!available(form)) return false;
  chosen.store(form, std::memory_order_relaxed);
  chosen_function.store(function_of(form), std::memory_order_relaxed);
  chosen_norms.store(norms_of(form), std::memory_order_relaxed);
  return true;
}

}  // namespace ostrel::cosine
