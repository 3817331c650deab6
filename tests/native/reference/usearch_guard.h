// Part of the reference layer of the differential test (see vector_index.h).
// A guard around one defect of USearch 2.16.5, for inclusion after
// <usearch/index_dense.hpp> in the one translation unit that instantiates the
// index (vector_index.cc).
#pragma once

#include <cstdint>
#include <limits>
#include <type_traits>
#include <usearch/index_dense.hpp>

#include "reference/usearch_version.h"

// USearch 2.16.5, index_gt::search_to_find_in_base_: after the first neighbour
// of the start slot it sets `radius = top.top().distance` even when `top` is
// still empty, which reads the element before the candidate buffer. That
// happens whenever the predicate refused everything seen so far: a type filter
// that the start slot does not pass, or a start slot whose vector was removed
// (the dense index refuses free keys through the same predicate). The value
// read is never used while `top` is not full, so giving `top()` of an empty
// buffer a defined result keeps the search's behaviour and removes the read.
//
// The candidate buffer type is private to index_gt; an explicit instantiation
// (where access rules do not apply) reveals it through a member pointer, and
// top() is then explicitly specialised for exactly that type.
namespace ostrel::reference::usearch_fix {

namespace us = unum::usearch;
using typed_index_t =
    us::index_gt<float, std::uint64_t, std::uint32_t, us::aligned_allocator_gt<char, 64>,
                 us::memory_mapping_allocator_gt<64>>;

template <typename T>
struct type_is {
  using type = T;
};
template <typename MemberPtr>
struct member_type;
template <typename Class, typename T>
struct member_type<T Class::*> {
  using type = T;
};

struct top_tag {
  friend constexpr auto candidate_buffer(top_tag);
};
template <typename Tag, typename MemberPtr, MemberPtr>
struct reveal {
  friend constexpr auto candidate_buffer(Tag) {
    using pointer = typename member_type<MemberPtr>::type;
    return type_is<std::remove_const_t<std::remove_pointer_t<pointer>>>{};
  }
};
template struct reveal<top_tag, decltype(&typed_index_t::search_result_t::top_),
                       &typed_index_t::search_result_t::top_>;

using top_candidates_t = typename decltype(candidate_buffer(top_tag{}))::type;

}  // namespace ostrel::reference::usearch_fix

template <>
inline auto ostrel::reference::usearch_fix::top_candidates_t::top() const noexcept
    -> element_t const& {
  static const element_t none{std::numeric_limits<float>::max(), 0};
  return empty() ? none : elements_[size_ - 1];
}
