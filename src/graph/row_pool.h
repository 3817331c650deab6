// row_pool: storage for the rows of floats of exact embeddings, laid out as
// the vector library lays out its own vectors.
//
// An exact embedding is an 8-byte header (reference count and shape) and a
// row of floats. Each allocated on its own, a row of 384 floats sits at least
// 64 bytes from the next and crosses page boundaries more often than the
// library's rows, which lie back to back: filtered searches, which read
// thousands of rows at random, measured about 6 % slower for it. Here the rows
// of one width lie back to back in slabs of 2 MiB, aligned to their size,
// each slab's headers in an array before its rows: a header's address gives
// its slab and its row. Freed rows are reused, and a slab whose rows are all
// free is given back (one per width is kept, so that a row freed and another
// taken does not map and unmap a slab each time).
//
// Any thread may take and give back rows; a process that forks while another
// thread holds the pool's lock does not leave the child blocked on it.
#pragma once

#include <cstddef>

namespace ostrel::row_pool {

// The header of a row of `count` floats starting on a 64-byte boundary (8
// bytes, 8-aligned, uninitialised), or nullptr when rows that wide are not
// pooled or no slab can be had (the caller then allocates on its own).
void* take(std::size_t count) noexcept;
// The row of a header that `take` returned.
float* row_of(const void* header) noexcept;
// Gives back a header that `take` returned, with its row.
void give_back(void* header) noexcept;
// Bytes a pooled row of `count` floats takes (a whole number of cache lines).
std::size_t row_bytes_for(std::size_t count) noexcept;
// Rows taken and not given back, over all widths (for leak checks).
std::size_t rows_in_use() noexcept;

}  // namespace ostrel::row_pool
