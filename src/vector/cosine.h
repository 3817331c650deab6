// The cosine distance of the vector index, and the same distance for several
// pairs at once.
//
// The distance is the library's plain one (USearch's metric_cos_gt<float>,
// compiled with SimSIMD off): the products and squares of the components are
// summed one component after another, in order, into 32-bit floats, and the
// distance is 1 - ab / (sqrt(a2) * sqrt(b2)); 1 when exactly one of the two
// vectors is all zeros (a2 or b2 is 0), 0 when both are. Its results are part
// of what the store returns and writes, so every other form here gives the
// same bits:
//  - the squares' sums (a2, b2) do not depend on the other vector of the pair:
//    norm2() computes one once, in the same order, and pair() and batch() take
//    them as given;
//  - batch() measures one query against several rows side by side, each lane
//    of a vector register summing its own pair in the plain order (the same
//    multiplications and additions, one component after another, no fused
//    multiply-add). The wider forms are chosen at run time from what the
//    processor offers; the baseline x86-64 one (SSE2) is always there. The
//    AVX-512 form is only taken when asked for: on the processors measured
//    (bench/native/cosine_forms.cc) it is no faster than the AVX2 one, whose
//    three vector ports match its two at sixteen lanes, and a graph walk's
//    batches are mostly too short to fill its registers.
// The sums run as 32-bit float arithmetic in the rounding mode and denormal
// handling the calling thread has, in every form alike.
#pragma once

#include <cstddef>

namespace ostrel::cosine {

// The library's own plain distance.
float plain(const float* a, const float* b, std::size_t dims) noexcept;
// The sum of squares of `a`, accumulated as plain() does.
float norm2(const float* a, std::size_t dims) noexcept;
// out[i] = norm2(rows[i]) for i < count, several rows at a time.
void norms(const float* const* rows, std::size_t count, std::size_t dims, float* out) noexcept;
// The plain distance from its three sums, ab = the products summed and a2, b2
// the squares: the library's last step, the same expression on the same
// 32-bit values.
float from_sums(float ab, float a2, float b2) noexcept;
// plain(a, b), given norm2(a) and norm2(b).
float pair(const float* a, float a2, const float* b, float b2, std::size_t dims) noexcept;
// out[i] = plain(query, rows[i]) for i < count, given norm2(query) and
// norm2(rows[i]) as row2[i].
void batch(const float* query, float query2, const float* const* rows, const float* row2,
           std::size_t count, std::size_t dims, float* out) noexcept;

// The forms batch() can take. `plain` measures one pair at a time with the
// library's own function: it is the reference the others are tested against,
// and the vector index, told to use it, measures as the library does (no
// batches, no norms computed ahead).
enum class Form { plain, sse2, avx2, avx512 };
const char* name(Form form) noexcept;
bool available(Form form) noexcept;
// The form in use: unless use() chose another, AVX2 where the processor has
// it, else SSE2 (plain off x86).
Form form() noexcept;
// Chooses the form for the whole process (tests and benchmarks); false, with
// nothing changed, when the processor lacks it.
bool use(Form form) noexcept;

}  // namespace ostrel::cosine
