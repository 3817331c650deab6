#include "vector/index_file_check.h"

#include <cstring>
#include <unordered_set>
#include <usearch/index_plugins.hpp>

#include "store/node_data.h"

namespace ostrel {

namespace {

namespace us = unum::usearch;
constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};

template <typename T>
T read_at(const std::vector<char>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

}  // namespace

std::string index_file_damage(const std::vector<char>& bytes) {
  constexpr std::uint64_t kMaxDims = std::uint64_t{1} << 28;
  constexpr std::uint64_t kMaxConnectivity = 1 << 16;
  constexpr std::uint64_t kMaxLevel = 64;
  const std::uint64_t total = bytes.size();
  std::uint64_t at = 0;
  auto have = [&](std::uint64_t n) { return n <= total && at <= total - n; };

  // Vectors: a row count and a row size, then the rows.
  if (!have(8)) return "Failed to read 32-bit dimensions of the matrix";
  const std::uint64_t rows = read_at<std::uint32_t>(bytes, 0);
  const std::uint64_t cols = read_at<std::uint32_t>(bytes, 4);
  at = 8;
  if (!have(rows * cols)) return "Failed to read vectors";
  at += rows * cols;

  // The 64-byte head.
  if (!have(64)) return "Failed to read the index ";
  const std::size_t head = static_cast<std::size_t>(at);
  if (std::memcmp(bytes.data() + head, "usearch", 7) != 0)
    return "Magic header mismatch - the file isn't an index";
  if (read_at<std::uint16_t>(bytes, head + 7) != USEARCH_VERSION_MAJOR ||
      read_at<std::uint16_t>(bytes, head + 9) < 10)
    return "File format may be different, please rebuild";
  if (read_at<std::uint8_t>(bytes, head + 15) !=
      static_cast<std::uint8_t>(us::scalar_kind_t::u64_k))
    return "Key type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + 16) !=
      static_cast<std::uint8_t>(us::scalar_kind_t::u32_k))
    return "Slot type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + 13) !=
          static_cast<std::uint8_t>(us::metric_kind_t::cos_k) ||
      read_at<std::uint8_t>(bytes, head + 14) !=
          static_cast<std::uint8_t>(us::scalar_kind_t::f32_k))
    return "damaged index file (not a cosine index of 32-bit floats)";
  const std::uint64_t present = read_at<std::uint64_t>(bytes, head + 17);
  const std::uint64_t deleted = read_at<std::uint64_t>(bytes, head + 25);
  const std::uint64_t dims = read_at<std::uint64_t>(bytes, head + 33);
  if (read_at<std::uint8_t>(bytes, head + 41) != 0)
    return "damaged index file (multi-vector index)";
  if (dims > kMaxDims || cols != dims * sizeof(float))
    return "damaged index file (vector size does not match dimensions)";
  at += 64;

  // The graph: header, level table, nodes.
  if (!have(40)) return "Failed to pull the header from the stream";
  const std::size_t graph = static_cast<std::size_t>(at);
  const std::uint64_t size = read_at<std::uint64_t>(bytes, graph);
  const std::uint64_t connectivity = read_at<std::uint64_t>(bytes, graph + 8);
  const std::uint64_t connectivity_base = read_at<std::uint64_t>(bytes, graph + 16);
  const std::uint64_t max_level = read_at<std::uint64_t>(bytes, graph + 24);
  const std::uint64_t entry = read_at<std::uint64_t>(bytes, graph + 32);
  at += 40;
  if (size != rows) return "Index size and the number of vectors doesn't match";
  if (present + deleted != size)
    return "damaged index file (member counts differ from the graph size)";
  if (size == 0)
    return at == total ? "" : "damaged index file (trailing bytes after an empty graph)";
  if (connectivity < 2 || connectivity > kMaxConnectivity || connectivity_base < connectivity ||
      connectivity_base > kMaxConnectivity)
    return "damaged index file (connectivity out of range)";
  if (max_level > kMaxLevel) return "damaged index file (level out of range)";
  if (entry >= size) return "damaged index file (entry slot out of range)";
  if (!have(size * sizeof(std::int16_t))) return "Failed to pull nodes levels from the stream";
  const std::size_t levels = static_cast<std::size_t>(at);
  at += size * sizeof(std::int16_t);
  if (static_cast<std::uint64_t>(read_at<std::int16_t>(bytes, levels + 2 * entry)) != max_level)
    return "damaged index file (entry slot is not on the top level)";

  std::unordered_set<std::uint64_t> keys;
  std::uint64_t live = 0;
  for (std::uint64_t slot = 0; slot < size; ++slot) {
    const std::int16_t level = read_at<std::int16_t>(bytes, levels + 2 * slot);
    if (level < 0 || static_cast<std::uint64_t>(level) > max_level)
      return "damaged index file (node level out of range)";
    if (!have(sizeof(std::uint64_t) + sizeof(std::int16_t)))
      return "Failed to pull nodes from the stream";
    const std::uint64_t key = read_at<std::uint64_t>(bytes, at);
    if (read_at<std::int16_t>(bytes, at + 8) != level)
      return "damaged index file (node level differs from the level table)";
    at += 10;
    if (key != kFreeKey) {
      if (key > INVALID_NODE) return "damaged index file (key out of range)";
      if (!keys.insert(key).second) return "damaged index file (key repeated)";
      ++live;
    }
    for (std::int16_t l = 0; l <= level; ++l) {
      const std::uint64_t room = l == 0 ? connectivity_base : connectivity;
      if (!have(4 + 4 * room)) return "Failed to pull nodes from the stream";
      const std::uint32_t count = read_at<std::uint32_t>(bytes, at);
      if (count > room) return "damaged index file (neighbour count out of range)";
      for (std::uint32_t j = 0; j < count; ++j) {
        const std::uint32_t neighbour = read_at<std::uint32_t>(bytes, at + 4 + 4 * j);
        if (neighbour >= size) return "damaged index file (neighbour slot out of range)";
        // A search at level l reads the neighbour's level-l list, which a
        // node of a lower level does not have.
        if (l > 0 && read_at<std::int16_t>(bytes, levels + 2 * std::size_t{neighbour}) < l)
          return "damaged index file (neighbour below the level it is linked at)";
      }
      at += 4 + 4 * room;
    }
  }
  if (live != present) return "damaged index file (live member count differs from the header)";
  if (at != total) return "damaged index file (trailing bytes after the graph)";
  return "";
}

bool for_each_stored_vector(const std::vector<char>& bytes,
                            const std::function<bool(std::uint64_t, const char*)>& visit) {
  const std::size_t rows = read_at<std::uint32_t>(bytes, 0);
  const std::size_t cols = read_at<std::uint32_t>(bytes, 4);
  const std::size_t graph = 8 + rows * cols + 64;
  const std::size_t size = static_cast<std::size_t>(read_at<std::uint64_t>(bytes, graph));
  if (size == 0) return true;
  const std::size_t connectivity = read_at<std::uint64_t>(bytes, graph + 8);
  const std::size_t connectivity_base = read_at<std::uint64_t>(bytes, graph + 16);
  const std::size_t levels = graph + 40;
  std::size_t at = levels + 2 * size;
  for (std::size_t slot = 0; slot < size; ++slot) {
    const std::uint64_t key = read_at<std::uint64_t>(bytes, at);
    const auto level = static_cast<std::size_t>(read_at<std::int16_t>(bytes, levels + 2 * slot));
    if (key != kFreeKey && !visit(key, bytes.data() + 8 + slot * cols)) return false;
    at += 10 + 4 + 4 * connectivity_base + level * (4 + 4 * connectivity);
  }
  return true;
}

std::optional<std::uint64_t> index_file_dimensions(const std::vector<char>& bytes) {
  if (bytes.size() < 8) return std::nullopt;
  const std::uint64_t rows = read_at<std::uint32_t>(bytes, 0);
  const std::uint64_t cols = read_at<std::uint32_t>(bytes, 4);
  const std::uint64_t head = 8 + rows * cols;
  if (head + 64 > bytes.size()) return std::nullopt;
  return read_at<std::uint64_t>(bytes, static_cast<std::size_t>(head) + 33);
}

}  // namespace ostrel
