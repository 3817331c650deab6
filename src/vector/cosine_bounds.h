// Bounds on the plain cosine distance (cosine.h), several times cheaper
// than the distance itself.
//
// The plain distance sums the products one component after another: a chain
// of dependent additions. Many of the graph's distances are only compared
// with a threshold and then forgotten (a node farther than the worst of a
// full list of the best, a neighbour-selection test), and for those an
// interval that certainly holds the plain distance is often enough to know
// the outcome. The interval comes from the same dot product summed in
// whatever order the processor does fastest (fused multiply-adds into
// several partial sums), widened by a bound on what rounding can take from
// either order, then passed through the plain distance's own last step.
//
// Promises: lo <= plain(query, row) <= hi, in every rounding mode and with
// denormals flushed or not, for every row; lo == hi == plain when either
// vector is all zeros. Where the bound would not be sound (a sum of squares
// outside [2^-60, 2^60], a NaN or an infinity), the interval is (-inf, +inf)
// and decides nothing. Nothing here is ever returned as a distance that is
// kept: a caller answers with lo or hi only where the comparison it serves
// comes out the same for every value in the interval.
#pragma once

#include <cstddef>

namespace ostrel::cosine {

// For i < count: lo[i] <= plain(query, rows[i]) <= hi[i], given
// norm2(query) and norm2(rows[i]) as row2[i]. `hi` may be null when only
// the lower ends are wanted.
void bounds(const float* query, float query2, const float* const* rows, const float* row2,
            std::size_t count, std::size_t dims, float* lo, float* hi) noexcept;

}  // namespace ostrel::cosine
