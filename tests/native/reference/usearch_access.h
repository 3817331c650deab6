// Part of the reference layer of the differential test (see vector_index.h).
// Access to five private parts of USearch 2.16.5's dense index, for inclusion
// after <usearch/index_dense.hpp> in vector_index.cc only.
//
// The dense index offers no way to rename many keys at once (one `rename` per
// key degrades its key table) and always reuses a removed slot for the next
// insertion, although other slots keep their links to it, so the links then
// lead to an unrelated vector. The store therefore
//  - renames keys in bulk by writing the graph's keys and rebuilding the key
//    table once (`reindex_keys_`), and
//  - keeps removed slots out of reuse by emptying the free-slot ring after a
//    removal: a removed slot stays in the graph as a routing node, is never
//    returned by a search (its key is the free key), and goes away when the
//    store rebuilds the index. A slot is put back in the ring only to be
//    re-linked in place at once, for the key that held it or takes its place.
// And it points slots at vectors it holds itself: a loaded index gets the
// storage of the node records instead of the library's copies
// (`vectors_lookup_`, `vectors_tape_allocator_`).
//
// Private members are reached through explicit instantiation, where access
// rules do not apply; the names are checked by the compiler, so a different
// library version fails to build here instead of misbehaving.
#pragma once

#include <cstdint>
#include <type_traits>
#include <usearch/index_dense.hpp>
#include <utility>

#include "reference/usearch_version.h"

namespace ostrel::reference::usearch_access {

using dense_index_t = unum::usearch::index_dense_gt<std::uint64_t, std::uint32_t>;

template <typename Tag, auto Member>
struct reveal {
  friend constexpr auto member_of(Tag) { return Member; }
};

struct graph_tag {
  friend constexpr auto member_of(graph_tag);
};
struct free_slots_tag {
  friend constexpr auto member_of(free_slots_tag);
};
struct reindex_tag {
  friend constexpr auto member_of(reindex_tag);
};

struct vectors_tag {
  friend constexpr auto member_of(vectors_tag);
};
struct vector_tape_tag {
  friend constexpr auto member_of(vector_tape_tag);
};

template struct reveal<graph_tag, &dense_index_t::typed_>;
template struct reveal<free_slots_tag, &dense_index_t::free_keys_>;
template struct reveal<reindex_tag, &dense_index_t::reindex_keys_>;
template struct reveal<vectors_tag, &dense_index_t::vectors_lookup_>;
template struct reveal<vector_tape_tag, &dense_index_t::vectors_tape_allocator_>;

// The HNSW graph under the dense index: slots, their keys and links.
using graph_t = std::remove_pointer_t<
    std::remove_reference_t<decltype(std::declval<dense_index_t&>().*member_of(graph_tag{}))>>;
inline auto& graph_of(dense_index_t& index) {
  return *(index.*member_of(graph_tag{}));
}
inline const graph_t& graph_of(const dense_index_t& index) {
  return *(index.*member_of(graph_tag{}));
}

// Rebuilds the key table (and the free-slot ring) from the keys in the graph.
inline void reindex_keys(dense_index_t& index) {
  (index.*member_of(reindex_tag{}))();
}

// Empties the free-slot ring, so that no removed slot is reused.
inline void forget_free_slots(dense_index_t& index) {
  (index.*member_of(free_slots_tag{})).clear();
}

// Puts `slot` (which holds no key) in the free-slot ring, so that the next
// addition re-links it in place; false when the ring cannot grow.
inline bool offer_free_slot(dense_index_t& index, std::uint32_t slot) {
  auto& ring = index.*member_of(free_slots_tag{});
  if (!ring.reserve(ring.size() + 1)) return false;
  ring.push(slot);
  return true;
}

// Points the vector of `slot` at `vector` (dimensions() floats that the
// caller keeps alive as long as the slot exists).
inline void point_vector(dense_index_t& index, std::size_t slot, const float* vector) {
  using byte_t = unum::usearch::byte_t;
  (index.*member_of(vectors_tag{}))[slot] = reinterpret_cast<byte_t*>(const_cast<float*>(vector));
}

// Gives back the library's own storage of vector copies, once no slot points
// into it any more.
inline void release_vector_copies(dense_index_t& index) {
  (index.*member_of(vector_tape_tag{})).reset();
}

}  // namespace ostrel::reference::usearch_access
