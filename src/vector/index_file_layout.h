// The byte layout of a serialised USearch 2.16.5 dense index, as
// VectorIndex::save writes it: the vector matrix, a 64-byte head, then the
// HNSW graph in the stream format of the library's `index_gt`. All integers
// are little-endian and unaligned.
//
//   matrix  u32 rows | u32 row bytes | rows x row bytes
//   head    64 bytes, fields at the offsets in `head`
//   graph   40-byte header (`graph`) | i16 level per slot | one node per slot:
//           u64 key | i16 level | per level 0..level: u32 count | u32 slot x room
//           (room = connectivity_base at level 0, connectivity above)
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vector/usearch_version.h"

namespace ostrel::index_file {

// The key of a slot that holds no vector (the dense index's free key).
inline constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};

inline constexpr std::size_t kMatrixHeader = 8;  // u32 rows, u32 row bytes

// The most dimensions a file of this store may have (a row's bytes must fit
// the matrix header's 32 bits, with a wide margin).
inline constexpr std::uint64_t kMaxDims = std::uint64_t{1} << 28;

namespace head {
inline constexpr std::size_t kSize = 64;
inline constexpr std::size_t kMagic = 0;          // "usearch", 7 bytes
inline constexpr std::size_t kVersionMajor = 7;   // u16
inline constexpr std::size_t kVersionMinor = 9;   // u16
inline constexpr std::size_t kVersionPatch = 11;  // u16
inline constexpr std::size_t kMetric = 13;        // u8 metric_kind_t
inline constexpr std::size_t kVectorScalar = 14;  // u8 scalar_kind_t
inline constexpr std::size_t kKeyScalar = 15;     // u8 scalar_kind_t
inline constexpr std::size_t kSlotScalar = 16;    // u8 scalar_kind_t
inline constexpr std::size_t kPresentCount = 17;  // u64
inline constexpr std::size_t kDeletedCount = 25;  // u64
inline constexpr std::size_t kDimensions = 33;    // u64
inline constexpr std::size_t kMultiVector = 41;   // u8 bool
}  // namespace head

namespace graph {
inline constexpr std::size_t kSize = 40;
inline constexpr std::size_t kSlots = 0;              // u64
inline constexpr std::size_t kConnectivity = 8;       // u64
inline constexpr std::size_t kConnectivityBase = 16;  // u64
inline constexpr std::size_t kMaxLevel = 24;          // u64
inline constexpr std::size_t kEntrySlot = 32;         // u64
}  // namespace graph

namespace node {
inline constexpr std::size_t kKey = 0;    // u64
inline constexpr std::size_t kLevel = 8;  // i16
inline constexpr std::size_t kHeader = 10;
}  // namespace node

// Bytes of one level's neighbour list with room for `room` slots.
inline constexpr std::size_t level_bytes(std::size_t room) {
  return 4 + 4 * room;
}

// The values of the head's fields that this store writes: cosine ('c') over
// 32-bit floats (scalar kind 11), 64-bit keys (14), 32-bit slots (15).
inline constexpr std::uint8_t kCosine = 'c';
inline constexpr std::uint8_t kFloat32 = 11;
inline constexpr std::uint8_t kUnsigned64 = 14;
inline constexpr std::uint8_t kUnsigned32 = 15;

// Fills the 64-byte head of a single-vector cosine index of 32-bit floats
// with `present` live and `deleted` removed slots of `dims` components, as
// USearch 2.16.5 writes it (unused bytes zero).
inline void write_head(char* out, std::uint64_t present, std::uint64_t deleted,
                       std::uint64_t dims) {
  std::memset(out, 0, head::kSize);
  std::memcpy(out + head::kMagic, "usearch", 7);
  const std::uint16_t version[3] = {USEARCH_VERSION_MAJOR, USEARCH_VERSION_MINOR,
                                    USEARCH_VERSION_PATCH};
  std::memcpy(out + head::kVersionMajor, version, sizeof version);
  const std::uint8_t kinds[4] = {kCosine, kFloat32, kUnsigned64, kUnsigned32};
  std::memcpy(out + head::kMetric, kinds, sizeof kinds);
  std::memcpy(out + head::kPresentCount, &present, sizeof present);
  std::memcpy(out + head::kDeletedCount, &deleted, sizeof deleted);
  std::memcpy(out + head::kDimensions, &dims, sizeof dims);
}

}  // namespace ostrel::index_file
