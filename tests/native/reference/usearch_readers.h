// Part of the reference layer of the differential test (see vector_index.h).
// Lets concurrent searches of one USearch 2.16.5 index run without touching
// shared memory, for inclusion after <usearch/index_dense.hpp> in the one
// translation unit that instantiates the index (vector_index.cc).
//
// The library guards every graph node with a spin lock (one bit of a shared
// bitset, set and cleared atomically on each visit), so that insertions can
// run beside searches. Here they never do: the store's lock admits either one
// writer or any number of searches, and a search only reads the graph. The
// bits would then only cost two atomic operations per visited node on cache
// lines that both searching cores keep taking from each other, and a spin
// whenever both visit the same node. Both operations become no-ops for the
// bitset type that holds the node locks (no other bitset of the index uses
// this allocator).
#pragma once

#include <cstddef>
#include <usearch/index_dense.hpp>

#include "reference/usearch_version.h"

namespace ostrel::reference::usearch_readers {
using node_locks_t = unum::usearch::bitset_gt<unum::usearch::aligned_allocator_gt<char, 64>>;
}  // namespace ostrel::reference::usearch_readers

template <>
inline bool ostrel::reference::usearch_readers::node_locks_t::atomic_set(std::size_t) noexcept {
  return false;  // always "was free": the caller now holds the lock
}

template <>
inline void ostrel::reference::usearch_readers::node_locks_t::atomic_reset(std::size_t) noexcept {}
