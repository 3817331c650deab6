// The cosine distance of the vector index: the library's plain one (USearch's
// metric_cos_gt<float>, compiled with SimSIMD off). The products and squares
// of the components are summed one component after another, in order, into
// 32-bit floats, and the distance is 1 - ab / (sqrt(a2) * sqrt(b2)); 1 when
// exactly one of the two vectors is all zeros (a2 or b2 is 0), 0 when both
// are. Its results are part of what the store returns and writes.
#pragma once

#include <cstddef>

namespace ostrel::cosine {

// The library's own plain distance.
float plain(const float* a, const float* b, std::size_t dims) noexcept;

}  // namespace ostrel::cosine
