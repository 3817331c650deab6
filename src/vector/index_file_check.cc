/*
 * Validates the bytes of a serialised index and reads its contents. index_file_damage moves one
 * offset through matrix, head, level table and nodes, proves that each part fits before reading
 * it, and returns the first reason to refuse. index_file_view and for_each_stored_vector repeat
 * the same offset arithmetic without those checks, so they need bytes for which it returned an
 * empty string. index_file_dimensions tests the lengths it relies on itself.
 */
#include "vector/index_file_check.h"

#include <cstring>
#include <unordered_set>
#include <usearch/index_plugins.hpp>
#include <vector>

#include "graph/node_data.h"
#include "vector/index_file_layout.h"

namespace ostrel {

namespace {

namespace us = unum::usearch;
namespace layout = index_file;
using index_file::kFreeKey;

// Uses memcpy because fields lie at unaligned offsets, such as the u16 at byte 7 of the head.
// Bounds are not checked: callers must know the value lies within bytes.
template <typename T>
T read_at(std::string_view bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// write_head stores the layout's constants while the checks below compare with the library's
// enums; a library that renumbered a kind stops the build here instead of having the store's own
// files refused.
static_assert(layout::kCosine == static_cast<std::uint8_t>(us::metric_kind_t::cos_k) &&
                  layout::kFloat32 == static_cast<std::uint8_t>(us::scalar_kind_t::f32_k) &&
                  layout::kUnsigned64 == static_cast<std::uint8_t>(us::scalar_kind_t::u64_k) &&
                  layout::kUnsigned32 == static_cast<std::uint8_t>(us::scalar_kind_t::u32_k),
              "the head's kinds are the library's");

}  // namespace

// Two rows of 12 bytes put the head at 8 + 24 = 32 and the graph at 32 + 64 = 96. Nothing is
// checked, so a short input would be read past its end.
IndexFileView index_file_view(std::string_view bytes) {
  IndexFileView view;
  view.slots = read_at<std::uint32_t>(bytes, 0);
  view.row_bytes = read_at<std::uint32_t>(bytes, 4);
  view.rows = layout::kMatrixHeader;
  const std::size_t head = view.rows + view.slots * view.row_bytes;
  view.dims = read_at<std::uint64_t>(bytes, head + layout::head::kDimensions);
  view.graph = head + layout::head::kSize;
  return view;
}

std::string index_file_damage(std::string_view bytes) {
  constexpr std::uint64_t kMaxConnectivity = 1 << 16;
  constexpr std::uint64_t kMaxLevel = 64;
  const std::uint64_t total = bytes.size();
  std::uint64_t at = 0;
  // Subtracts from total instead of adding to at, so that a huge n taken from the file cannot wrap
  // round and pass: with total 100 and at 96, n = 4 fits and n = 5 does not.
  auto have = [&](std::uint64_t n) { return n <= total && at <= total - n; };

  // Vectors: a row count and a row size, then the rows.
  if (!have(layout::kMatrixHeader)) return "Failed to read 32-bit dimensions of the matrix";
  // Widened to 64 bits before multiplying: the product of two 32-bit values then always fits, so
  // the size tested is the true one.
  const std::uint64_t rows = read_at<std::uint32_t>(bytes, 0);
  const std::uint64_t cols = read_at<std::uint32_t>(bytes, 4);
  at = layout::kMatrixHeader;
  if (!have(rows * cols)) return "Failed to read vectors";
  at += rows * cols;

  // The 64-byte head.
  if (!have(layout::head::kSize)) return "Failed to read the index ";
  const std::size_t head = static_cast<std::size_t>(at);
  if (std::memcmp(bytes.data() + head + layout::head::kMagic, "usearch", 7) != 0)
    return "Magic header mismatch - the file isn't an index";
  if (read_at<std::uint16_t>(bytes, head + layout::head::kVersionMajor) != USEARCH_VERSION_MAJOR ||
      read_at<std::uint16_t>(bytes, head + layout::head::kVersionMinor) < 10)
    return "File format may be different, please rebuild";
  if (read_at<std::uint8_t>(bytes, head + layout::head::kKeyScalar) !=
      static_cast<std::uint8_t>(us::scalar_kind_t::u64_k))
    return "Key type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + layout::head::kSlotScalar) !=
      static_cast<std::uint8_t>(us::scalar_kind_t::u32_k))
    return "Slot type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + layout::head::kMetric) !=
          static_cast<std::uint8_t>(us::metric_kind_t::cos_k) ||
      read_at<std::uint8_t>(bytes, head + layout::head::kVectorScalar) !=
          static_cast<std::uint8_t>(us::scalar_kind_t::f32_k))
    return "damaged index file (not a cosine index of 32-bit floats)";
  const std::uint64_t present = read_at<std::uint64_t>(bytes, head + layout::head::kPresentCount);
  const std::uint64_t deleted = read_at<std::uint64_t>(bytes, head + layout::head::kDeletedCount);
  const std::uint64_t dims = read_at<std::uint64_t>(bytes, head + layout::head::kDimensions);
  if (read_at<std::uint8_t>(bytes, head + layout::head::kMultiVector) != 0)
    return "damaged index file (multi-vector index)";
  // The limit is tested first so that the multiplication cannot wrap: dims of 2^62 + 3 times 4
  // would come out as 12 and match a 12-byte row.
  if (dims > layout::kMaxDims || cols != dims * sizeof(float))
    return "damaged index file (vector size does not match dimensions)";
  at += layout::head::kSize;

  // The graph: header, level table, nodes.
  if (!have(layout::graph::kSize)) return "Failed to pull the header from the stream";
  const std::size_t graph = static_cast<std::size_t>(at);
  const std::uint64_t size = read_at<std::uint64_t>(bytes, graph + layout::graph::kSlots);
  const std::uint64_t connectivity =
      read_at<std::uint64_t>(bytes, graph + layout::graph::kConnectivity);
  const std::uint64_t connectivity_base =
      read_at<std::uint64_t>(bytes, graph + layout::graph::kConnectivityBase);
  const std::uint64_t max_level = read_at<std::uint64_t>(bytes, graph + layout::graph::kMaxLevel);
  const std::uint64_t entry = read_at<std::uint64_t>(bytes, graph + layout::graph::kEntrySlot);
  at += layout::graph::kSize;
  if (size != rows) return "Index size and the number of vectors doesn't match";
  if (present + deleted != size)
    return "damaged index file (member counts differ from the graph size)";
  // An empty graph ends with its header: connectivity, top level and entry slot go unchecked, as
  // there is no level table or node to use them on.
  if (size == 0)
    return at == total ? "" : "damaged index file (trailing bytes after an empty graph)";
  if (connectivity < 2 || connectivity > kMaxConnectivity || connectivity_base < connectivity ||
      connectivity_base > kMaxConnectivity)
    return "damaged index file (connectivity out of range)";
  if (max_level > kMaxLevel) return "damaged index file (level out of range)";
  if (entry >= size) return "damaged index file (entry slot out of range)";
  // The table must fit before the key bitmap below is allocated with size bits, so that allocation
  // is bounded by the bytes really present.
  if (!have(size * sizeof(std::int16_t))) return "Failed to pull nodes levels from the stream";
  const std::size_t levels = static_cast<std::size_t>(at);
  at += size * sizeof(std::int16_t);
  if (static_cast<std::uint64_t>(read_at<std::int16_t>(bytes, levels + 2 * entry)) != max_level)
    return "damaged index file (entry slot is not on the top level)";

  // Keys are node indices, nearly always below the slot count: those are
  // marked in a bitmap, any others in a set.
  std::vector<bool> dense_keys(static_cast<std::size_t>(size));
  std::unordered_set<std::uint64_t> sparse_keys;
  // True when the key has not been seen before. Keys beyond the bitmap go to the set, so one large
  // key does not make the bitmap grow.
  auto first_time = [&](std::uint64_t key) {
    if (key >= dense_keys.size()) return sparse_keys.insert(key).second;
    if (dense_keys[static_cast<std::size_t>(key)]) return false;
    dense_keys[static_cast<std::size_t>(key)] = true;
    return true;
  };
  std::uint64_t live = 0;
  for (std::uint64_t slot = 0; slot < size; ++slot) {
    const std::int16_t level = read_at<std::int16_t>(bytes, levels + 2 * slot);
    if (level < 0 || static_cast<std::uint64_t>(level) > max_level)
      return "damaged index file (node level out of range)";
    if (!have(layout::node::kHeader)) return "Failed to pull nodes from the stream";
    const std::uint64_t key = read_at<std::uint64_t>(bytes, at + layout::node::kKey);
    if (read_at<std::int16_t>(bytes, at + layout::node::kLevel) != level)
      return "damaged index file (node level differs from the level table)";
    at += layout::node::kHeader;
    if (key != kFreeKey) {
      if (key > INVALID_NODE) return "damaged index file (key out of range)";
      if (!first_time(key)) return "damaged index file (key repeated)";
      ++live;
    }
    // A node has one list for each level from 0 to its own. With connectivity 16 and 32 at the
    // base, a level-1 node takes 10 + 132 + 68 = 210 bytes.
    for (std::int16_t l = 0; l <= level; ++l) {
      const std::uint64_t room = l == 0 ? connectivity_base : connectivity;
      // The whole room is tested, since unused places are stored too; once count <= room holds as
      // well, each neighbour read below stays inside the file.
      if (!have(layout::level_bytes(room))) return "Failed to pull nodes from the stream";
      const std::uint32_t count = read_at<std::uint32_t>(bytes, at);
      if (count > room) return "damaged index file (neighbour count out of range)";
      for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t neighbour = read_at<std::uint32_t>(bytes, at + 4 + 4 * j);
        // Must come before the level lookup that follows, which indexes the table by this slot.
        // The neighbour may be a node not yet walked.
        if (neighbour >= size) return "damaged index file (neighbour slot out of range)";
        // A search at level l reads the neighbour's level-l list, which a
        // node of a lower level does not have.
        if (l > 0 && read_at<std::int16_t>(bytes, levels + 2 * std::size_t{neighbour}) < l)
          return "damaged index file (neighbour below the level it is linked at)";
      }
      at += layout::level_bytes(room);
    }
  }
  // Together with present + deleted == size, this fixes deleted as the number of free slots.
  if (live != present) return "damaged index file (live member count differs from the header)";
  if (at != total) return "damaged index file (trailing bytes after the graph)";
  return "";
}

// Nodes vary in length with their level, so the graph is walked from its start to find each key,
// while the vector is found directly at slot x cols. An empty graph returns true without a visit.
bool for_each_stored_vector(std::string_view bytes,
                            const std::function<bool(std::uint64_t, const char*)>& visit) {
  const IndexFileView view = index_file_view(bytes);
  const std::size_t cols = view.row_bytes;
  const std::size_t graph = view.graph;
  const std::size_t size =
      static_cast<std::size_t>(read_at<std::uint64_t>(bytes, graph + layout::graph::kSlots));
  if (size == 0) return true;
  const std::size_t connectivity =
      read_at<std::uint64_t>(bytes, graph + layout::graph::kConnectivity);
  const std::size_t connectivity_base =
      read_at<std::uint64_t>(bytes, graph + layout::graph::kConnectivityBase);
  const std::size_t levels = graph + layout::graph::kSize;
  std::size_t at = levels + 2 * size;
  for (std::size_t slot = 0; slot < size; ++slot) {
    const std::uint64_t key = read_at<std::uint64_t>(bytes, at + layout::node::kKey);
    const auto level = static_cast<std::size_t>(read_at<std::int16_t>(bytes, levels + 2 * slot));
    if (key != kFreeKey && !visit(key, bytes.data() + layout::kMatrixHeader + slot * cols))
      return false;
    at += layout::node::kHeader + layout::level_bytes(connectivity_base) +
          level * layout::level_bytes(connectivity);
  }
  return true;
}

std::optional<std::uint64_t> index_file_dimensions(std::string_view bytes) {
  if (bytes.size() < layout::kMatrixHeader) return std::nullopt;
  const std::uint64_t rows = read_at<std::uint32_t>(bytes, 0);
  const std::uint64_t cols = read_at<std::uint32_t>(bytes, 4);
  // Cannot wrap: even the largest product, (2^32 - 1)^2, stays about 2^33 below 2^64, which leaves
  // room for the two headers added to it.
  const std::uint64_t head = layout::kMatrixHeader + rows * cols;
  if (head + layout::head::kSize > bytes.size()) return std::nullopt;
  return read_at<std::uint64_t>(bytes, static_cast<std::size_t>(head) + layout::head::kDimensions);
}

}  // namespace ostrel
