#include "vector/vector_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>

#include <usearch/index_dense.hpp>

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
namespace ostrel::usearch_fix {

namespace us = unum::usearch;
using typed_index_t = us::index_gt<float, std::uint64_t, std::uint32_t,
                                   us::aligned_allocator_gt<char, 64>,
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

}  // namespace ostrel::usearch_fix

template <>
inline auto ostrel::usearch_fix::top_candidates_t::top() const noexcept -> element_t const& {
  static const element_t none{std::numeric_limits<float>::max(), 0};
  return empty() ? none : elements_[size_ - 1];
}

namespace ostrel {

namespace us = unum::usearch;
using dense_index_t = us::index_dense_gt<std::uint64_t, std::uint32_t>;
static_assert(std::is_base_of<usearch_fix::typed_index_t::search_result_t,
                              dense_index_t::search_result_t>::value,
              "the guarded candidate buffer must be the one the dense index searches with");

namespace {

constexpr std::uint64_t kFreeKey = ~std::uint64_t{0};
constexpr const char* kCapacityMessage = "Reserve capacity ahead of insertions!";

std::size_t thread_count() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

us::index_limits_t limits_for(std::size_t members) {
  return us::index_limits_t(members, thread_count());
}

}  // namespace

struct VectorIndex::Impl {
  dense_index_t index;
};

VectorIndex::VectorIndex(std::uint64_t dims, std::uint64_t capacity) : dims_(dims) {
  us::metric_punned_t metric(static_cast<std::size_t>(dims), us::metric_kind_t::cos_k,
                             us::scalar_kind_t::f32_k);
  us::index_dense_config_t config(0, 0, 0);
  config.enable_key_lookups = true;
  config.multi = false;
  auto made = dense_index_t::make(metric, config, kFreeKey);
  if (!made)
    throw std::runtime_error(std::string("VectorIndex: failed to create USearch index: ") +
                             made.error.release());
  impl_ = std::make_unique<Impl>(Impl{std::move(made.index)});
  if (!impl_->index.try_reserve(limits_for(static_cast<std::size_t>(capacity))))
    throw std::runtime_error("failed to reserve memory");
}

VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::size_t VectorIndex::size() const { return impl_->index.size(); }
std::size_t VectorIndex::capacity() const { return impl_->index.capacity(); }
bool VectorIndex::contains(NodeIndex key) const { return impl_->index.contains(key); }

std::vector<NodeIndex> VectorIndex::keys() const {
  std::vector<std::uint64_t> raw(impl_->index.size());
  impl_->index.export_keys(raw.data(), 0, raw.size());
  return std::vector<NodeIndex>(raw.begin(), raw.end());
}

std::vector<float> VectorIndex::vector_of(NodeIndex key) const {
  if (!impl_->index.contains(key)) return {};
  std::vector<float> out(dims_);
  impl_->index.get(key, out.data());
  return out;
}

void VectorIndex::insert(NodeIndex key, const std::vector<float>& vector, std::uint8_t type) {
  if (vector.size() != dims_)
    throw std::runtime_error("VectorIndex::insert failed: vector has " +
                             std::to_string(vector.size()) + " components, index expects " +
                             std::to_string(dims_));
  dense_index_t& index = impl_->index;
  if (node_types.count(key) != 0) {
    auto removed = index.remove(key);
    if (!removed) throw std::runtime_error(removed.error.release());
  }
  auto added = index.add(key, vector.data());
  if (!added && std::string(added.error.what()) == kCapacityMessage) {
    // The index is full and has no freed slot to reuse: double its room.
    added.error.release();
    const std::size_t grown = std::max<std::size_t>(index.capacity() * 2, 64);
    if (!index.try_reserve(limits_for(grown))) throw std::runtime_error("failed to reserve memory");
    added = index.add(key, vector.data());
  }
  if (!added)
    throw std::runtime_error(std::string("VectorIndex::insert failed: ") + added.error.release());
  node_types[key] = type;
}

void VectorIndex::remove(NodeIndex key) {
  if (node_types.count(key) == 0) return;
  auto removed = impl_->index.remove(key);
  if (!removed) throw std::runtime_error(removed.error.release());
  node_types.erase(key);
}

std::vector<VectorHit> VectorIndex::search(const std::vector<float>& query, std::uint64_t k,
                                           std::optional<std::uint8_t> type_filter) const {
  std::vector<VectorHit> hits;
  const dense_index_t& index = impl_->index;
  const std::size_t n = index.size();
  if (n == 0 || k == 0) return hits;
  if (query.size() != dims_)
    throw std::runtime_error("vector_search: query has " + std::to_string(query.size()) +
                             " components, index expects " + std::to_string(dims_));
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  auto collect = [&](dense_index_t::search_result_t result) {
    if (!result) throw std::runtime_error(result.error.release());
    const std::size_t count = std::min<std::size_t>(result.size(), wanted);
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto match = result[i];
      hits.push_back({static_cast<NodeIndex>(match.member.key & 0xFFFFFFFFu),
                      1.0f - static_cast<float>(match.distance)});
    }
  };
  if (!type_filter) {
    collect(index.search(query.data(), wanted));
  } else {
    const std::uint8_t wanted_type = *type_filter;
    const std::size_t count = std::min<std::size_t>(n, 4 * wanted + 16);
    auto predicate = [this, wanted_type](std::uint64_t key) noexcept {
      auto it = node_types.find(static_cast<NodeIndex>(key & 0xFFFFFFFFu));
      return it != node_types.end() && it->second == wanted_type;
    };
    collect(index.filtered_search(query.data(), count, predicate));
  }
  return hits;
}

void VectorIndex::save(const std::string& path) const {
  // The index is streamed through a descriptor of our own rather than the
  // library's stdio file, whose close is unchecked: a final flush failing there
  // (ENOSPC, EIO) would leave a cut file behind a save that reported success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error(std::string("VectorIndex::save failed: ") + std::strerror(errno));
  std::vector<char> pending;
  pending.reserve(std::size_t{1} << 20);
  auto flush = [&]() {
    std::size_t done = 0;
    while (done < pending.size()) {
      const ssize_t n = ::write(fd, pending.data() + done, pending.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    pending.clear();
    return true;
  };
  auto saved = impl_->index.save_to_stream([&](const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    if (pending.size() + length > pending.capacity() && !flush()) return false;
    if (length > pending.capacity()) {
      pending.assign(bytes, bytes + length);
      return flush();
    }
    pending.insert(pending.end(), bytes, bytes + length);
    return true;
  });
  const bool flushed = saved && flush();
  const int flush_errno = errno;
  const bool closed = ::close(fd) == 0;
  const int close_errno = errno;
  if (!saved)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") + saved.error.release());
  if (!flushed || !closed)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") +
                             std::strerror(!flushed ? flush_errno : close_errno));
}

namespace {

template <typename T>
T read_at(const std::vector<char>& bytes, std::size_t offset) {
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof(T));
  return value;
}

// Checks a serialised dense index (USearch 2.x layout, as `save` writes it)
// before the library loads it. The library trusts the file: a neighbour or
// entry slot out of range, a node whose level disagrees with the level table,
// a vector size that differs from the metric's, or counts far beyond the file
// would be loaded as they are and crash a later search or insertion (or ask
// for gigabytes at load). Returns the reason for refusing (the library's own
// message where it has one for the condition), or "" when the file is sound.
std::string damage_in(const std::vector<char>& bytes) {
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
  if (std::memcmp(bytes.data() + head, "usearch", 7) != 0) return "Magic header mismatch - the file isn't an index";
  if (read_at<std::uint16_t>(bytes, head + 7) != USEARCH_VERSION_MAJOR ||
      read_at<std::uint16_t>(bytes, head + 9) < 10)
    return "File format may be different, please rebuild";
  if (read_at<std::uint8_t>(bytes, head + 15) != static_cast<std::uint8_t>(us::scalar_kind_t::u64_k))
    return "Key type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + 16) != static_cast<std::uint8_t>(us::scalar_kind_t::u32_k))
    return "Slot type doesn't match, consider rebuilding";
  if (read_at<std::uint8_t>(bytes, head + 13) != static_cast<std::uint8_t>(us::metric_kind_t::cos_k) ||
      read_at<std::uint8_t>(bytes, head + 14) != static_cast<std::uint8_t>(us::scalar_kind_t::f32_k))
    return "damaged index file (not a cosine index of 32-bit floats)";
  const std::uint64_t present = read_at<std::uint64_t>(bytes, head + 17);
  const std::uint64_t deleted = read_at<std::uint64_t>(bytes, head + 25);
  const std::uint64_t dims = read_at<std::uint64_t>(bytes, head + 33);
  if (read_at<std::uint8_t>(bytes, head + 41) != 0) return "damaged index file (multi-vector index)";
  if (dims > kMaxDims || cols != dims * sizeof(float)) return "damaged index file (vector size does not match dimensions)";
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
  if (present + deleted != size) return "damaged index file (member counts differ from the graph size)";
  if (size == 0) return at == total ? "" : "damaged index file (trailing bytes after an empty graph)";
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
    if (level < 0 || static_cast<std::uint64_t>(level) > max_level) return "damaged index file (node level out of range)";
    if (!have(sizeof(std::uint64_t) + sizeof(std::int16_t))) return "Failed to pull nodes from the stream";
    const std::uint64_t key = read_at<std::uint64_t>(bytes, at);
    if (read_at<std::int16_t>(bytes, at + 8) != level) return "damaged index file (node level differs from the level table)";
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
      for (std::uint32_t j = 0; j < count; ++j)
        if (read_at<std::uint32_t>(bytes, at + 4 + 4 * j) >= size) return "damaged index file (neighbour slot out of range)";
      at += 4 + 4 * room;
    }
  }
  if (live != present) return "damaged index file (live member count differs from the header)";
  if (at != total) return "damaged index file (trailing bytes after the graph)";
  return "";
}

}  // namespace

void VectorIndex::load(const std::string& path) {
  // Read once, check, then let the library load from the same bytes.
  std::vector<char> bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(std::string("VectorIndex::load failed: ") + std::strerror(errno));
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    int error = ok ? 0 : EISDIR;
    if (ok) {
      try {
        bytes.resize(static_cast<std::size_t>(info.st_size));
      } catch (...) {
        ::close(fd);
        throw;
      }
      std::size_t done = 0;
      while (ok && done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = false;
          error = n < 0 ? errno : EIO;
        }
        if (n > 0) done += static_cast<std::size_t>(n);
      }
    }
    ::close(fd);
    if (!ok) throw std::runtime_error(std::string("VectorIndex::load failed: ") + std::strerror(error));
  }
  const std::string damage = damage_in(bytes);
  if (!damage.empty())
    throw std::runtime_error("VectorIndex::load failed: " + damage);

  std::size_t offset = 0;
  dense_index_t loaded;
  auto result = loaded.load_from_stream([&](void* buffer, std::size_t length) {
    if (length > bytes.size() - offset) return false;
    std::memcpy(buffer, bytes.data() + offset, length);
    offset += length;
    return true;
  });
  if (!result)
    throw std::runtime_error(std::string("VectorIndex::load failed: ") + result.error.release());
  bytes = {};
  impl_->index = std::move(loaded);
  // An index made from a file starts with both expansion sizes at 0 (USearch
  // 2.16.5 default-constructs its configuration before loading), which makes
  // insertions link new vectors to almost nothing and searches explore only k
  // candidates. Give it the same defaults as a new index.
  impl_->index.change_expansion_add(us::default_expansion_add());
  impl_->index.change_expansion_search(us::default_expansion_search());
  // A loaded index holds exactly the stored slots; give it one thread context
  // per hardware thread (at least one), as a new index has. An index stored
  // empty gets room for one slot: reserving zero members only records the
  // thread count and allocates no contexts, and the next insertion would then
  // use a null context.
  if (!impl_->index.try_reserve(limits_for(std::max<std::size_t>(impl_->index.capacity(), 1))))
    throw std::runtime_error("failed to reserve memory");
  dims_ = impl_->index.dimensions();
  node_types.clear();
}

void VectorIndex::remap_keys(const std::vector<NodeIndex>& remap) {
  dense_index_t& index = impl_->index;
  // Keys are visited in ascending order and move to smaller-or-equal keys, so a
  // target key is always free by the time it is taken.
  std::vector<NodeIndex> old_keys;
  old_keys.reserve(node_types.size());
  for (const auto& entry : node_types) old_keys.push_back(entry.first);
  std::sort(old_keys.begin(), old_keys.end());
  for (NodeIndex key : old_keys) {
    if (key >= remap.size() || remap[key] == INVALID_NODE) {
      auto removed = index.remove(key);
      if (!removed) throw std::runtime_error(removed.error.release());
    }
  }
  std::unordered_map<NodeIndex, std::uint8_t> moved;
  moved.reserve(node_types.size());
  for (NodeIndex key : old_keys) {
    if (key >= remap.size() || remap[key] == INVALID_NODE) continue;
    const NodeIndex to = remap[key];
    if (to != key) {
      auto renamed = index.rename(key, to);
      if (!renamed) throw std::runtime_error(renamed.error.release());
    }
    moved.emplace(to, node_types[key]);
  }
  node_types = std::move(moved);
}

void VectorIndex::drop_untyped_keys() {
  for (NodeIndex key : keys()) {
    if (node_types.count(key) != 0) continue;
    auto removed = impl_->index.remove(key);
    if (!removed) throw std::runtime_error(removed.error.release());
  }
}

}  // namespace ostrel
