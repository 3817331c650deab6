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
#include <usearch/index_dense.hpp>
#include <utility>

#include "vector/index_file_check.h"
#include "vector/usearch_guard.h"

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

std::size_t VectorIndex::size() const {
  return impl_->index.size();
}
std::size_t VectorIndex::capacity() const {
  return impl_->index.capacity();
}
bool VectorIndex::contains(NodeIndex key) const {
  return impl_->index.contains(key);
}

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
  if (fd < 0)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") + std::strerror(errno));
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

void VectorIndex::load(const std::string& path) {
  // Read once, check, then let the library load from the same bytes.
  std::vector<char> bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error(std::string("VectorIndex::load failed: ") + std::strerror(errno));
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
    if (!ok)
      throw std::runtime_error(std::string("VectorIndex::load failed: ") + std::strerror(error));
  }
  load_bytes(bytes);
}

void VectorIndex::load_bytes(const std::vector<char>& bytes) {
  const std::string damage = index_file_damage(bytes);
  if (!damage.empty()) throw std::runtime_error("VectorIndex::load failed: " + damage);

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
