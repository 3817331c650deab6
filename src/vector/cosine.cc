#include "vector/cosine.h"

#include <usearch/index_plugins.hpp>

namespace ostrel::cosine {

float plain(const float* a, const float* b, std::size_t dims) noexcept {
  return unum::usearch::metric_cos_gt<float>{}(a, b, dims);
}

}  // namespace ostrel::cosine
