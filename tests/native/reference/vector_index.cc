// Part of the reference layer of the differential test (see vector_index.h).
#include "reference/vector_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <usearch/index_dense.hpp>
#include <utility>

#include "io/file_io.h"
#include "reference/index_config.h"
#include "reference/usearch_access.h"
#include "reference/usearch_guard.h"
#include "reference/usearch_readers.h"
#include "vector/cpu_count.h"
#include "vector/index_file_check.h"
#include "vector/index_file_layout.h"

namespace ostrel::reference {

namespace us = unum::usearch;
using dense_index_t = usearch_access::dense_index_t;
static_assert(std::is_base_of<usearch_fix::typed_index_t::search_result_t,
                              dense_index_t::search_result_t>::value,
              "the guarded candidate buffer must be the one the dense index searches with");

namespace {

using index_file::kFreeKey;
// Hidden slots are rebuilt away once they outnumber the live vectors and this
// many, so that small indexes are not rebuilt for a handful of replacements.
constexpr std::size_t kMinHiddenForRebuild = 1024;

// The library's key table hashes a key to itself and probes linearly, and a
// lookup runs to the end of its cluster: node indices, which are dense, would
// form one cluster as long as the index. In memory a node's key is therefore
// its index times an odd constant (a bijection on 64 bits that spreads dense
// indices over the table); the file holds the plain node indices.
constexpr std::uint64_t kKeyMultiplier = 0x9E3779B97F4A7C15ull;
constexpr std::uint64_t inverse_of(std::uint64_t odd) {
  std::uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}
constexpr std::uint64_t kKeyInverse = inverse_of(kKeyMultiplier);
static_assert(kKeyMultiplier * kKeyInverse == 1, "the key spreading must be invertible");
static_assert(kFreeKey * kKeyInverse > 0xFFFFFFFFull, "no node index may spread to the free key");

std::uint64_t stored_key(std::uint64_t node) {
  return node * kKeyMultiplier;
}
std::uint64_t node_of(std::uint64_t key) {
  return key * kKeyInverse;
}

// Applies `change` to the key of every occupied slot, without touching the
// key table (the caller reindexes).
template <typename Change>
void rewrite_keys(dense_index_t& index, Change change) {
  auto& graph = usearch_access::graph_of(index);
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    auto member = graph.at(static_cast<std::uint32_t>(slot));
    const std::uint64_t key = member.key;
    if (key != kFreeKey) member.key = change(key);
  }
}

us::index_limits_t limits_for(std::size_t members) {
  // As many thread contexts as the layer under test keeps (the levels new
  // vectors draw depend on their number).
  return us::index_limits_t(members, usable_cpus());
}

dense_index_t make_index(std::uint64_t dims) {
  // The index keeps no copies of the vectors: an addition that does not force
  // a copy records the caller's pointer (VectorIndex keeps the storage alive).
  // Files are still written with their vectors: that is the save's own option.
  auto config = index_config::config();
  config.exclude_vectors = true;
  auto made =
      dense_index_t::make(index_config::metric(static_cast<std::size_t>(dims)), config, kFreeKey);
  if (!made)
    throw std::runtime_error(std::string("VectorIndex: failed to create USearch index: ") +
                             made.error.release());
  return std::move(made.index);
}

void reserve(dense_index_t& index, std::size_t members) {
  if (!index.try_reserve(limits_for(members))) throw std::runtime_error("failed to reserve memory");
}

// The library sizes its key table to the next power of two of 1.5 times the
// members asked for, and takes that table's size as the capacity: asking for
// the current capacity again would double it. This is the largest request
// that leaves a capacity of `slots` (a power of two) as it is.
std::size_t members_for(std::size_t slots) {
  return slots / 3 * 2;
}

// Adds a vector without copying it, doubling the reservation first when every
// slot is taken, and returns its slot. Removed slots are never reused (see
// usearch_access.h), so the index is full exactly when its slot count reaches
// its capacity.
std::uint32_t add_growing(dense_index_t& index, std::uint64_t key, const float* vector) {
  if (usearch_access::graph_of(index).size() >= index.capacity())
    reserve(index, std::max<std::size_t>(members_for(index.capacity() * 2), 64));
  auto added = index.add(key, vector, dense_index_t::any_thread(), false);
  if (!added)
    throw std::runtime_error(std::string("VectorIndex::insert failed: ") + added.error.release());
  return added.slot;
}

// Generations are unique across indexes, so that a vacancy of one index is
// never taken for one of another that replaced it.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

std::size_t free_slots(dense_index_t& index) {
  auto& graph = usearch_access::graph_of(index);
  std::size_t count = 0;
  for (std::size_t slot = 0; slot < graph.size(); ++slot)
    count += graph.at(static_cast<std::uint32_t>(slot)).key == kFreeKey;
  return count;
}

// What the file of an index holds that its memory does not. In memory a
// slot's key is its node index spread (stored_key), and the free-slot ring is
// kept empty, so the library would stream spread keys and count every slot
// as present; the file holds plain node indices and counts the removed
// (free-key) slots apart. Given the bytes of the library's stream in order,
// `rewrite` puts the two counts of the head and every node's key right, from
// the index itself (which it only reads) and the stream's own levels; a key
// is written renumbered when a renumbering is given.
class FileBytes {
 public:
  FileBytes(const dense_index_t& index, std::size_t dims, const std::vector<NodeIndex>& renumber)
      : graph_(usearch_access::graph_of(index)),
        renumber_(renumber),
        slots_(graph_.size()),
        head_(index_file::kMatrixHeader + slots_ * dims * sizeof(float)),
        graph_head_(head_ + index_file::head::kSize),
        levels_(graph_head_ + index_file::graph::kSize),
        nodes_(levels_ + 2 * slots_) {
    for (std::size_t slot = 0; slot < slots_; ++slot) {
      const std::uint64_t key = graph_.at(static_cast<std::uint32_t>(slot)).key;
      removed_ += key == kFreeKey;
      // Checked here: nothing may throw while the library streams.
      if (key != kFreeKey && !renumber_.empty() &&
          (node_of(key) >= renumber_.size() || renumber_[node_of(key)] == INVALID_NODE))
        throw std::logic_error("VectorIndex::save failed: a key has no number in the file");
    }
    level_bytes_.resize(2 * slots_);
    next_node_at_ = nodes_;
  }

  // `bytes` are the `length` bytes of the stream from position `at_` on.
  void rewrite(char* bytes, std::size_t length) {
    const std::uint64_t present = slots_ - removed_;
    patch(bytes, length, head_ + index_file::head::kPresentCount, present);
    patch(bytes, length, head_ + index_file::head::kDeletedCount, removed_);
    copy_out(bytes, length, graph_head_, graph_head_bytes_, sizeof graph_head_bytes_);
    copy_out(bytes, length, levels_, level_bytes_.data(), level_bytes_.size());
    while (next_node_ < slots_ && next_node_at_ < at_ + length) {
      const std::uint64_t key = graph_.at(static_cast<std::uint32_t>(next_node_)).key;
      patch(bytes, length, next_node_at_ + index_file::node::kKey, file_key(key));
      if (next_node_at_ + sizeof key > at_ + length) break;  // the rest comes with the next bytes
      next_node_at_ += node_bytes(next_node_);
      ++next_node_;
    }
    at_ += length;
  }

  // True when every key was written and the stream ended where its layout
  // says, so that no byte was patched at a wrong place.
  bool complete() const { return next_node_ == slots_ && at_ == next_node_at_; }

 private:
  // Writes the 8 bytes of `value` (little-endian, as the file) at stream
  // position `where`, as far as they fall within these bytes.
  void patch(char* bytes, std::size_t length, std::uint64_t where, std::uint64_t value) const {
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    const std::uint64_t from = std::max<std::uint64_t>(where, at_);
    const std::uint64_t to = std::min<std::uint64_t>(where + sizeof value, at_ + length);
    if (from < to) std::memcpy(bytes + (from - at_), raw + (from - where), to - from);
  }
  // Copies what falls within these bytes of the stream range
  // [where, where + size) to `out`.
  void copy_out(const char* bytes, std::size_t length, std::uint64_t where, void* out,
                std::size_t size) const {
    const std::uint64_t from = std::max<std::uint64_t>(where, at_);
    const std::uint64_t to = std::min<std::uint64_t>(where + size, at_ + length);
    if (from < to)
      std::memcpy(static_cast<char*>(out) + (from - where), bytes + (from - at_), to - from);
  }
  std::uint64_t file_key(std::uint64_t key) const {
    if (key == kFreeKey) return key;
    return renumber_.empty() ? node_of(key) : renumber_[node_of(key)];
  }
  std::uint64_t read_u64(const char* at) const {
    std::uint64_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return value;
  }
  // Bytes of node `slot` in the stream, from its level (streamed before
  // the nodes) and the graph's neighbour-list sizes.
  std::uint64_t node_bytes(std::size_t slot) const {
    std::int16_t level = 0;
    std::memcpy(&level, level_bytes_.data() + 2 * slot, sizeof level);
    const std::uint64_t base = read_u64(graph_head_bytes_ + index_file::graph::kConnectivityBase);
    const std::uint64_t above = read_u64(graph_head_bytes_ + index_file::graph::kConnectivity);
    return index_file::node::kHeader + index_file::level_bytes(base) +
           static_cast<std::uint64_t>(level < 0 ? 0 : level) * index_file::level_bytes(above);
  }

  const usearch_access::graph_t& graph_;
  const std::vector<NodeIndex>& renumber_;
  const std::size_t slots_;
  const std::uint64_t head_, graph_head_, levels_, nodes_;  // stream positions
  std::uint64_t removed_ = 0;
  char graph_head_bytes_[index_file::graph::kSize] = {};
  std::vector<char> level_bytes_;
  std::uint64_t at_ = 0;  // stream position of the next bytes
  std::size_t next_node_ = 0;
  std::uint64_t next_node_at_ = 0;
};

}  // namespace

struct VectorIndex::Impl {
  dense_index_t index;
  // Per slot of the index, hidden ones too: the storage its vector points into.
  std::vector<Embedding> slot_vectors;
  // Per slot: 1 when the key it holds has left a hidden copy of an earlier
  // vector since the last rebuild.
  std::vector<std::uint8_t> left_copy;
};

VectorIndex::VectorIndex(std::uint64_t dims, std::uint64_t capacity)
    : dims_(dims),
      first_capacity_(static_cast<std::size_t>(capacity)),
      generation_(next_generation()) {
  // The room is reserved by the first insertion: an index that is loaded
  // instead, or never written to, never pays for it. One slot is reserved
  // now, which allocates the per-thread buffers of a vector's size, so that
  // a dimension beyond memory is refused here.
  impl_ = std::make_unique<Impl>(Impl{make_index(dims), {}, {}});
  reserve(impl_->index, 1);
}

VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::size_t VectorIndex::size() const {
  // The free-slot ring is kept empty, so the library counts hidden slots too.
  return impl_->index.size() - hidden_;
}
std::size_t VectorIndex::capacity() const {
  return impl_->index.capacity();
}
bool VectorIndex::contains(NodeIndex key) const {
  // Every key with a vector has a type: the flat table answers without a
  // lookup in the library's key table.
  return key < type_by_key_.size() && type_by_key_[key] != 0;
}

std::optional<std::uint8_t> VectorIndex::type_of(NodeIndex key) const {
  if (key >= type_by_key_.size() || type_by_key_[key] == 0) return std::nullopt;
  return static_cast<std::uint8_t>(type_by_key_[key] - 1);
}

void VectorIndex::set_type(NodeIndex key, std::optional<std::uint8_t> type) {
  if (key < type_by_key_.size() && type_by_key_[key] != 0) {
    --typed_count_[type_by_key_[key] - 1];
    type_by_key_[key] = 0;
  }
  if (!type) return;
  if (key >= type_by_key_.size()) type_by_key_.resize(std::size_t{key} + 1, 0);
  type_by_key_[key] = static_cast<std::uint16_t>(*type + 1);
  ++typed_count_[*type];
}

std::vector<NodeIndex> VectorIndex::keys() const {
  std::vector<std::uint64_t> raw(size());
  impl_->index.export_keys(raw.data(), 0, raw.size());
  std::vector<NodeIndex> nodes;
  nodes.reserve(raw.size());
  for (std::uint64_t key : raw) nodes.push_back(static_cast<NodeIndex>(node_of(key)));
  return nodes;
}

Embedding VectorIndex::storage_of(NodeIndex key) const {
  if (key >= slot_by_key_.size() || slot_by_key_[key] == kNoSlot) return {};
  return impl_->slot_vectors[slot_by_key_[key]];
}

void VectorIndex::add_slot(NodeIndex key, const Embedding& vector) {
  if (usearch_access::graph_of(impl_->index).size() == 0 &&
      impl_->index.capacity() < first_capacity_)
    reserve(impl_->index, first_capacity_);
  // The tables get their room first: once the library holds the vector,
  // nothing may fail.
  const std::size_t next = usearch_access::graph_of(impl_->index).size() + 1;
  impl_->slot_vectors.reserve(next);
  impl_->left_copy.reserve(next);
  room_for_key(key);
  const std::uint32_t slot = add_growing(impl_->index, stored_key(key), vector.floats());
  if (slot >= impl_->slot_vectors.size()) {
    impl_->slot_vectors.resize(std::size_t{slot} + 1);
    impl_->left_copy.resize(std::size_t{slot} + 1, 0);
  }
  impl_->slot_vectors[slot] = vector;
  impl_->left_copy[slot] = 0;
  if (key >= slot_by_key_.size()) slot_by_key_.resize(std::size_t{key} + 1, kNoSlot);
  slot_by_key_[key] = slot;
}

std::vector<float> VectorIndex::vector_of(NodeIndex key) const {
  if (!impl_->index.contains(stored_key(key))) return {};
  std::vector<float> out(dims_);
  impl_->index.get(stored_key(key), out.data());
  return out;
}

void VectorIndex::insert(NodeIndex key, const Embedding& vector, std::uint8_t type,
                         std::optional<Vacancy> vacancy) {
  if (vector.size() != dims_)
    throw std::runtime_error("VectorIndex::insert failed: vector has " +
                             std::to_string(vector.size()) + " components, index expects " +
                             std::to_string(dims_));
  const std::uint32_t slot = key < slot_by_key_.size() ? slot_by_key_[key] : kNoSlot;
  if (slot != kNoSlot) {
    // Callers re-enter unchanged vectors all the time (shared nodes upserted
    // again with every file): that changes nothing in the graph, only the
    // storage the slot shares, so that the vector stays held once.
    Embedding& held = impl_->slot_vectors[slot];
    if (held.shares(vector) ||
        std::memcmp(held.floats(), vector.floats(), dims_ * sizeof(float)) == 0) {
      usearch_access::point_vector(impl_->index, slot, vector.floats());
      held = vector;
      set_type(key, type);
      return;
    }
    // A new vector for the key. The first time since the last rebuild, it
    // gets a new slot and the old one stays as a hidden routing node; after
    // that its slot is re-linked in place, so that replacing a vector again
    // and again leaves at most one hidden copy behind.
    const std::uint8_t old_type = *type_of(key);
    hide(key);
    try {
      if (impl_->left_copy[slot]) {
        relink_slot(slot, key, vector);
      } else {
        add_slot(key, vector);
        impl_->left_copy[slot_by_key_[key]] = 1;
      }
    } catch (...) {
      unhide(slot, key, old_type);  // the key keeps the vector it had
      throw;
    }
  } else if (vacancy && vacancy->generation == generation_ &&
             vacancy->slot < usearch_access::graph_of(impl_->index).size() &&
             usearch_access::graph_of(impl_->index).at(vacancy->slot).key == kFreeKey) {
    // The key takes the place of a removed one (a node deleted and upserted
    // again): the same rule, with the vacated slot as the key's old one;
    // the slot's own vector again, bit for bit, takes the key back as it is.
    Embedding& held = impl_->slot_vectors[vacancy->slot];
    if (held.shares(vector) ||
        std::memcmp(held.floats(), vector.floats(), dims_ * sizeof(float)) == 0) {
      room_for_key(key);
      if (key >= slot_by_key_.size()) slot_by_key_.resize(std::size_t{key} + 1, kNoSlot);
      usearch_access::point_vector(impl_->index, vacancy->slot, vector.floats());
      held = vector;
      unhide(vacancy->slot, key, type);
    } else if (impl_->left_copy[vacancy->slot]) {
      relink_slot(vacancy->slot, key, vector);
    } else {
      add_slot(key, vector);
      impl_->left_copy[slot_by_key_[key]] = 1;
    }
  } else {
    add_slot(key, vector);
  }
  set_type(key, type);
  rebuild_if_mostly_hidden();
}

void VectorIndex::room_for_key(NodeIndex key) {
  if (key < slot_by_key_.size() && key < type_by_key_.size()) return;
  slot_by_key_.reserve(std::size_t{key} + 1);
  type_by_key_.reserve(std::size_t{key} + 1);
}

void VectorIndex::relink_slot(std::uint32_t slot, NodeIndex key, const Embedding& vector) {
  room_for_key(key);
  dense_index_t& index = impl_->index;
  // Distances to the slot measured while it is re-linked must see the new
  // vector.
  usearch_access::point_vector(index, slot, vector.floats());
  const bool offered = usearch_access::offer_free_slot(index, slot);
  auto added = offered
                   ? index.add(stored_key(key), vector.floats(), dense_index_t::any_thread(), false)
                   : dense_index_t::add_result_t{};
  usearch_access::forget_free_slots(index);
  if (!offered || !added) {
    // The slot stays hidden, with the storage it had.
    usearch_access::point_vector(index, slot, impl_->slot_vectors[slot].floats());
    if (!offered) throw std::runtime_error("failed to reserve memory");
    throw std::runtime_error(std::string("VectorIndex::insert failed: ") + added.error.release());
  }
  --hidden_;
  impl_->slot_vectors[slot] = vector;
  if (key >= slot_by_key_.size()) slot_by_key_.resize(std::size_t{key} + 1, kNoSlot);
  slot_by_key_[key] = slot;
  ++relinked_;
}

void VectorIndex::unhide(std::uint32_t slot, NodeIndex key, std::uint8_t type) {
  dense_index_t& index = impl_->index;
  usearch_access::graph_of(index).at(slot).key = stored_key(key);
  usearch_access::reindex_keys(index);
  usearch_access::forget_free_slots(index);
  --hidden_;
  slot_by_key_[key] = slot;
  set_type(key, type);
}

std::optional<VectorIndex::Vacancy> VectorIndex::remove(NodeIndex key) {
  const std::uint32_t slot = hide(key);
  if (slot == kNoSlot) return std::nullopt;
  const std::uint64_t generation = generation_;
  rebuild_if_mostly_hidden();
  if (generation != generation_) return std::nullopt;
  return Vacancy{generation, slot};
}

std::uint32_t VectorIndex::hide(NodeIndex key) {
  const std::uint32_t slot = key < slot_by_key_.size() ? slot_by_key_[key] : kNoSlot;
  if (slot == kNoSlot) return kNoSlot;
  dense_index_t& index = impl_->index;
  auto removed = index.remove(stored_key(key));
  if (!removed) throw std::runtime_error(removed.error.release());
  usearch_access::forget_free_slots(index);
  hidden_ += removed.completed;
  // The slot stays as a hidden routing node, and keeps its storage.
  slot_by_key_[key] = kNoSlot;
  set_type(key, std::nullopt);
  return slot;
}

bool VectorIndex::next_change_may_rebuild() const {
  // One more hidden or re-linked slot, and possibly one live vector fewer.
  const std::size_t worn = hidden_ + relinked_ + 1;
  return worn > kMinHiddenForRebuild && worn + 1 > size();
}

void VectorIndex::rebuild_if_mostly_hidden() noexcept {
  const std::size_t worn = hidden_ + relinked_;
  if (worn <= kMinHiddenForRebuild || worn <= size() || worn < retry_rebuild_at_) return;
  // The rebuild only tidies: the change that called it is done, and stands
  // when memory runs short for the rebuild, which is then tried again after
  // as many changes again.
  try {
    rebuild();
  } catch (...) {
    retry_rebuild_at_ = worn + std::max(size(), kMinHiddenForRebuild);
  }
}

void VectorIndex::rebuild() {
  dense_index_t& old = impl_->index;
  dense_index_t fresh = make_index(dims_);
  // Room for half as many again as are live, never more than the index had:
  // memory follows the live vectors, and a store that only churns is not
  // made to grow again at once.
  reserve(fresh, std::min(std::max<std::size_t>(size() + size() / 2, 64),
                          std::max<std::size_t>(members_for(old.capacity()), size())));
  auto& graph = usearch_access::graph_of(old);
  std::vector<Embedding> fresh_vectors;
  fresh_vectors.reserve(size());
  std::vector<std::uint32_t> fresh_slots(slot_by_key_.size(), kNoSlot);
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<std::uint32_t>(slot)).key;
    if (key == kFreeKey) continue;
    const Embedding& vector = impl_->slot_vectors[slot];
    const std::uint32_t fresh_slot = add_growing(fresh, key, vector.floats());
    if (fresh_slot >= fresh_vectors.size()) fresh_vectors.resize(std::size_t{fresh_slot} + 1);
    fresh_vectors[fresh_slot] = vector;
    fresh_slots[node_of(key)] = fresh_slot;
  }
  impl_->index = std::move(fresh);
  impl_->slot_vectors = std::move(fresh_vectors);
  impl_->left_copy.assign(impl_->slot_vectors.size(), 0);
  slot_by_key_ = std::move(fresh_slots);
  hidden_ = 0;
  relinked_ = 0;
  retry_rebuild_at_ = 0;
  generation_ = next_generation();
}

std::size_t VectorIndex::search_contexts() const {
  return std::max<std::size_t>(impl_->index.limits().threads(), 1);
}

std::vector<VectorHit> VectorIndex::search(const std::vector<float>& query, std::uint64_t k,
                                           std::optional<std::uint8_t> type_filter,
                                           std::size_t context) const {
  std::vector<VectorHit> hits;
  const dense_index_t& index = impl_->index;
  const std::size_t n = size();
  if (n == 0 || k == 0) return hits;
  if (query.size() != dims_)
    throw std::runtime_error("vector_search: query has " + std::to_string(query.size()) +
                             " components, index expects " + std::to_string(dims_));
  if (context != kAnyContext && context >= index.limits().threads())
    throw std::logic_error("vector_search: thread context " + std::to_string(context) +
                           " out of range");
  const std::size_t thread = context == kAnyContext ? dense_index_t::any_thread() : context;
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  auto collect = [&](dense_index_t::search_result_t result) {
    if (!result) throw std::runtime_error(result.error.release());
    const std::size_t count = std::min<std::size_t>(result.size(), wanted);
    hits.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      auto match = result[i];
      hits.push_back({static_cast<NodeIndex>(node_of(match.member.key)),
                      1.0f - static_cast<float>(match.distance)});
    }
  };
  std::size_t passing = n;
  if (!type_filter) {
    collect(index.search(query.data(), wanted, thread));
  } else {
    passing = typed_count_[*type_filter];
    if (passing == 0) return hits;
    const std::uint8_t stored = static_cast<std::uint8_t>(*type_filter);
    const std::size_t count = std::min<std::size_t>(n, 4 * wanted + 16);
    auto predicate = [this, stored](std::uint64_t key) noexcept {
      const std::uint64_t node = node_of(key);
      return node < type_by_key_.size() && type_by_key_[node] == stored + 1u;
    };
    collect(index.filtered_search(query.data(), count, predicate, thread));
  }
  // The graph walk cannot reach every vector (a node whose links all lead
  // away, or k near the index size): an answer short of what exists is
  // completed exactly.
  const std::size_t could = std::min<std::size_t>(wanted, passing);
  if (hits.size() < could) return exact_search(query.data(), could, type_filter);
  return hits;
}

std::vector<VectorHit> VectorIndex::exact_search(const float* query, std::size_t wanted,
                                                 std::optional<std::uint8_t> type_filter) const {
  dense_index_t& index = impl_->index;
  const auto& metric = index.metric();
  auto& graph = usearch_access::graph_of(index);
  std::vector<std::pair<float, NodeIndex>> scored;
  std::vector<float> buffer(dims_);
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<std::uint32_t>(slot)).key;
    if (key == kFreeKey) continue;
    const auto node = static_cast<NodeIndex>(node_of(key));
    if (type_filter && type_of(node) != type_filter) continue;
    index.get(key, buffer.data());
    const float distance =
        static_cast<float>(metric(reinterpret_cast<const us::byte_t*>(query),
                                  reinterpret_cast<const us::byte_t*>(buffer.data())));
    scored.emplace_back(distance, node);
  }
  const std::size_t count = std::min(wanted, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(count),
                    scored.end());
  std::vector<VectorHit> hits;
  hits.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    hits.push_back({scored[i].second, 1.0f - scored[i].first});
  return hits;
}

void VectorIndex::save(const std::string& path, const std::vector<NodeIndex>& renumber) const {
  // The index is streamed through a descriptor of our own rather than the
  // library's stdio file, whose close is unchecked: a final flush failing there
  // (ENOSPC, EIO) would leave a cut file behind a save that reported success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") + std::strerror(errno));
  std::vector<char> pending;
  pending.reserve(std::size_t{1} << 20);
  auto flush = [&]() {
    if (!io::write_all(fd, pending.data(), pending.size())) return false;
    pending.clear();
    return true;
  };
  // The file's keys and counts differ from the index in memory (see
  // FileBytes): they are put right in the bytes as they stream past, so that
  // a save only reads the index and searches may run beside it.
  const dense_index_t& index = impl_->index;
  FileBytes file(index, dims_, renumber);
  auto saved = index.save_to_stream([&](const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    if (pending.size() + length > pending.capacity() && !flush()) return false;
    const std::size_t at = pending.size();
    pending.insert(pending.end(), bytes, bytes + length);
    file.rewrite(pending.data() + at, length);
    return pending.size() < pending.capacity() || flush();
  });
  const bool complete = saved && file.complete();
  const bool flushed = saved && flush();
  const int flush_errno = errno;
  const bool closed = ::close(fd) == 0;
  const int close_errno = errno;
  if (!saved)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") + saved.error.release());
  if (!complete)
    throw std::logic_error("VectorIndex::save failed: the library wrote another layout");
  if (!flushed || !closed)
    throw std::runtime_error(std::string("VectorIndex::save failed: ") +
                             std::strerror(!flushed ? flush_errno : close_errno));
}

void VectorIndex::load(const std::string& path) {
  // Read once, check, then let the library load from the same bytes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error(std::string("VectorIndex::load failed: ") + std::strerror(errno));
  std::vector<char> bytes;
  try {
    bytes = io::read_descriptor<char>(fd, path);
  } catch (const io::FileError& error) {
    ::close(fd);
    throw std::runtime_error(std::string("VectorIndex::load failed: ") +
                             std::strerror(error.error));
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  load_bytes(std::string_view(bytes.data(), bytes.size()));
}

void VectorIndex::load_bytes(std::string_view bytes, const VectorSource& vector_for) {
  const std::string damage = index_file_damage(bytes);
  if (!damage.empty()) throw std::runtime_error("VectorIndex::load failed: " + damage);

  // The rows of vectors (after the two 32-bit counts) are not copied into the
  // library's own storage: each slot is pointed at an Embedding below, and the
  // pages the library set aside for the rows, never written, are given back.
  std::uint32_t counts[2];
  std::memcpy(counts, bytes.data(), sizeof counts);
  const std::size_t row_bytes = counts[1];
  const std::size_t rows_end = sizeof counts + std::size_t{counts[0]} * row_bytes;
  std::size_t offset = 0;
  dense_index_t loaded = make_index(dims_);
  auto result = loaded.load_from_stream([&](void* buffer, std::size_t length) {
    if (length > bytes.size() - offset) return false;
    if (offset < sizeof counts || offset >= rows_end)
      std::memcpy(buffer, bytes.data() + offset, length);
    offset += length;
    return true;
  });
  if (!result)
    throw std::runtime_error(std::string("VectorIndex::load failed: ") + result.error.release());
  // A default-constructed index would load with both expansion sizes at 0
  // (USearch 2.16.5), linking new vectors to almost nothing and exploring only
  // k candidates: give it the same defaults as a new index. A loaded index holds exactly
  // the stored slots; give it one thread context per CPU the process may use (at
  // least one), as a new index has. An index stored empty gets room for one
  // slot: reserving zero members only records the thread count and allocates
  // no contexts, and the next insertion would then use a null context.
  loaded.change_expansion_add(us::default_expansion_add());
  loaded.change_expansion_search(us::default_expansion_search());
  if (!loaded.try_reserve(limits_for(std::max<std::size_t>(loaded.capacity(), 1))))
    throw std::runtime_error("failed to reserve memory");
  const std::size_t file_dims = loaded.dimensions();
  auto& loaded_graph = usearch_access::graph_of(loaded);
  std::vector<Embedding> slot_vectors(loaded_graph.size());
  for (std::size_t slot = 0; slot < loaded_graph.size(); ++slot) {
    const char* row = bytes.data() + sizeof counts + slot * row_bytes;
    const std::uint64_t key = loaded_graph.at(static_cast<std::uint32_t>(slot)).key;
    Embedding vector = vector_for ? vector_for(key, row) : Embedding();
    if (vector.size() != file_dims) vector = Embedding::from_floats(row, file_dims);
    usearch_access::point_vector(loaded, slot, vector.floats());
    slot_vectors[slot] = std::move(vector);
  }
  usearch_access::release_vector_copies(loaded);
  // The index, its storage and its dimension change together.
  impl_->index = std::move(loaded);
  impl_->slot_vectors = std::move(slot_vectors);
  impl_->left_copy.assign(impl_->slot_vectors.size(), 0);
  relinked_ = 0;
  dims_ = file_dims;
  // Slots stored as removed still carry links from other slots: they stay as
  // hidden routing nodes, never reused.
  rewrite_keys(impl_->index, stored_key);
  usearch_access::reindex_keys(impl_->index);
  hidden_ = free_slots(impl_->index);
  usearch_access::forget_free_slots(impl_->index);
  type_by_key_.clear();
  typed_count_.fill(0);
  slot_by_key_.clear();  // filled by adopt_types, for the keys it keeps
  generation_ = next_generation();
}

void VectorIndex::adopt_types(const std::vector<std::int16_t>& type_by_key) {
  dense_index_t& index = impl_->index;
  auto& graph = usearch_access::graph_of(index);
  std::vector<std::uint64_t> dropped;
  type_by_key_.assign(type_by_key.size(), 0);
  typed_count_.fill(0);
  slot_by_key_.assign(type_by_key.size(), kNoSlot);
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<std::uint32_t>(slot)).key;
    if (key == kFreeKey) continue;
    const std::uint64_t node = node_of(key);
    const std::int16_t type = node < type_by_key.size() ? type_by_key[node] : std::int16_t{-1};
    if (type < 0 || type > 255) {
      dropped.push_back(key);
    } else {
      set_type(static_cast<NodeIndex>(node), static_cast<std::uint8_t>(type));
      slot_by_key_[node] = static_cast<std::uint32_t>(slot);
    }
  }
  for (std::uint64_t key : dropped) {
    auto removed = index.remove(key);
    if (!removed) throw std::runtime_error(removed.error.release());
    hidden_ += removed.completed;
  }
  usearch_access::forget_free_slots(index);
}

void VectorIndex::remap_keys(const std::vector<NodeIndex>& remap) {
  dense_index_t& index = impl_->index;
  auto& graph = usearch_access::graph_of(index);
  std::vector<std::uint16_t> moved_types;
  std::vector<std::uint32_t> moved_slots;
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    auto member = graph.at(static_cast<std::uint32_t>(slot));
    if (member.key == kFreeKey) continue;
    const std::uint64_t key = node_of(member.key);
    const NodeIndex to = key < remap.size() ? remap[key] : INVALID_NODE;
    const std::uint16_t type = key < type_by_key_.size() ? type_by_key_[key] : 0;
    if (to == INVALID_NODE) {
      member.key = kFreeKey;
      ++hidden_;
      if (type != 0) --typed_count_[type - 1];
      continue;
    }
    member.key = stored_key(to);
    if (to >= moved_types.size()) moved_types.resize(std::size_t{to} + 1, 0);
    moved_types[to] = type;
    if (to >= moved_slots.size()) moved_slots.resize(std::size_t{to} + 1, kNoSlot);
    moved_slots[to] = static_cast<std::uint32_t>(slot);
  }
  // One pass over the graph's keys, then the key table rebuilt once.
  usearch_access::reindex_keys(index);
  usearch_access::forget_free_slots(index);
  type_by_key_ = std::move(moved_types);
  slot_by_key_ = std::move(moved_slots);
}

std::string VectorIndex::check_invariants() const {
  dense_index_t& index = impl_->index;
  auto& graph = usearch_access::graph_of(index);
  std::size_t live = 0, hidden = 0;
  std::array<std::size_t, 256> counts{};
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<std::uint32_t>(slot)).key;
    if (key == kFreeKey) {
      ++hidden;
      continue;
    }
    ++live;
    const std::uint64_t node = node_of(key);
    if (node >= INVALID_NODE) return "a key beyond the node index range";
    const auto type = type_of(static_cast<NodeIndex>(node));
    if (!type) return "a key without a type: " + std::to_string(key);
    ++counts[*type];
    if (!index.contains(key)) return "key table misses a key";
    if (node >= slot_by_key_.size() || slot_by_key_[node] != slot)
      return "slot table does not name the key's slot";
  }
  if (impl_->slot_vectors.size() != graph.size() || impl_->left_copy.size() != graph.size())
    return "slot storage count differs";
  for (std::size_t slot = 0; slot < graph.size(); ++slot)
    if (impl_->slot_vectors[slot].size() != dims_) return "a slot without storage";
  std::size_t slotted = 0;
  for (std::uint32_t slot : slot_by_key_) slotted += slot != kNoSlot;
  if (slotted != live) return "slot table names a key without a vector";
  if (hidden != hidden_) return "hidden slot count differs";
  if (live != size()) return "live vector count differs";
  if (counts != typed_count_) return "per-type counts differ";
  std::size_t typed = 0;
  for (std::uint16_t t : type_by_key_) typed += t != 0;
  if (typed != live) return "a type without a vector";
  return {};
}

}  // namespace ostrel::reference
