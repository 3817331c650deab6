#include "vector/vector_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "vector/cosine.h"
#include "vector/cpu_count.h"
#include "vector/graph_memory.h"
#include "vector/graph_search.h"
#include "vector/hnsw_graph.h"
#include "vector/index_config.h"
#include "vector/index_file_check.h"
#include "vector/index_file_layout.h"

namespace ostrel {

namespace {

using index_file::kFreeKey;
using slot_t = std::uint32_t;
constexpr slot_t kNoSlot = ~slot_t{0};
constexpr std::uint16_t kUntyped = 0xFFFF;

// Hidden and re-linked slots are rebuilt away once they outnumber the live
// vectors and this many, so that small indexes are not rebuilt for a handful
// of replacements.
constexpr std::size_t kMinWornForRebuild = 1024;

// A rebuild of fewer live vectors runs on one thread: it takes well under a
// second there, and one thread builds the same graph every time (with
// several, the links depend on the threads' timing, and so may a search).
constexpr std::size_t kMinLiveForParallelRebuild = 8192;

// A batch runs on several threads only when the graph holds fewer than this
// many slots per entry of it: after it, a walk over the whole graph looks for
// slots the threads left unreached, which would outweigh a small batch.
constexpr std::size_t kSlotsPerParallelEntry = 64;

// How the slot capacity grows. The dense index this layer replaced sized its
// graph from its key table: a hash table of a power of two slots (at least
// 64) that grew to ceil2(1.5 n) when asked for room for n keys beyond two
// thirds of it, and when a key was entered while two thirds of it were taken.
// A growth of the graph gives its thread contexts new random generators, so
// the moments of growth decide the levels that later nodes draw: they are kept
// exactly, so that the same edits build the same graph and the same file. The
// table itself is gone; its size is this number.
std::size_t table_for(std::size_t table, std::size_t members) {
  if (members * 3 <= table * 2) return table;
  const std::size_t wanted = us::ceil2(members * 3 / 2);
  return (wanted + 63) / 64 * 64;
}

// The largest request that leaves a capacity of `slots` (a power of two) as
// it is: asking for the current capacity again would double it.
std::size_t members_for(std::size_t slots) {
  return slots / 3 * 2;
}

// Generations are unique across indexes, so that a vacancy of one index is
// never taken for one of another that replaced it.
std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

HnswGraph make_graph() {
  auto made = HnswGraph::make(
      us::index_config_t(index_config::kConnectivity, index_config::kConnectivityBase));
  if (!made)
    throw std::runtime_error(std::string("VectorIndex: failed to create the graph: ") +
                             made.error.release());
  return std::move(made.index);
}

// The largest node a graph may add: its level is at most what the library's
// level draw can give (-ln of its smallest uniform draw, about 21.5, over ln
// of the connectivity), plus one for safety.
std::size_t largest_node_bytes(const HnswGraph& graph) {
  const std::size_t connectivity = std::max<std::size_t>(graph.connectivity(), 2);
  const double most = 22.0 / std::log(static_cast<double>(connectivity));
  const std::size_t levels = static_cast<std::size_t>(most) + 1;
  const std::size_t head = sizeof(std::uint64_t) + sizeof(std::int16_t);
  const std::size_t base = 4 + 4 * graph.config().connectivity_base;
  const std::size_t upper = 4 + 4 * connectivity;
  return (head + base + levels * upper + 63) / 64 * 64;
}

// Memory the layer could not reserve: std::bad_alloc, as for any other
// allocation (Python callers get MemoryError).
[[noreturn]] void throw_no_memory() {
  throw std::bad_alloc();
}

}  // namespace

// The graph of one generation, with everything numbered by its slots.
struct VectorIndex::Impl {
  HnswGraph graph;
  std::vector<Embedding> slot_vectors;  // per slot, hidden ones too: the storage of its vector
  std::vector<const float*> rows;       // per slot: slot_vectors[slot].floats()
  std::vector<float> norms;             // per slot: cosine::norm2 of its row
  // Per slot: 1 when the key it holds has left a hidden copy of an earlier
  // vector since the last rebuild.
  std::vector<std::uint8_t> left_copy;
  // Per slot: what a search's filter asks of it, without reading the node:
  // 0 when it holds no key, the key's type + 1, or kUntyped for a key loaded
  // and not yet typed.
  std::vector<std::uint16_t> slot_types;
  // slot_by_key[k] is the slot holding k's vector, kNoSlot if none.
  std::vector<slot_t> slot_by_key;
  std::size_t hidden = 0;  // slots whose key is the free key
  std::size_t live = 0;    // slots that hold a key
  std::size_t table = 0;   // see table_for
  // The context of the next call that takes "any" context: the dense index
  // handed its contexts out in turn, from the first again after each growth.
  std::atomic<std::size_t> turn{0};
  // One thread context per CPU the process may use: no pool of this index
  // runs more threads than that.
  std::size_t threads = usable_cpus();
  // Address space for the working buffers of the next edit.
  graph_memory::Reserve* reserve = nullptr;
  // The same for each worker of a batch (worker w works on context w).
  std::vector<graph_memory::Reserve*> worker_reserves;

  // A batch's entries, as insert_many enters them.
  struct Planned {
    enum Kind : std::uint8_t { same, restore, relink, fresh } kind = fresh;
    std::size_t entry = 0;  // in the batch
    slot_t old = kNoSlot;   // the slot re-linked, or the one a fresh slot replaces
    slot_t slot = kNoSlot;  // the slot that holds the vector after the batch
  };
  std::vector<Planned> plan;
  std::vector<std::size_t> work;  // the plan's entries that need the graph
  std::vector<slot_t> taken;      // vacated slots the plan hands over
  // Per slot: 1 while planning hands that vacated slot to an entry (cleared
  // when the plan is made), so that each vacancy is looked up once.
  std::vector<std::uint8_t> handed;

  // The working memory of a search, per thread context.
  mutable std::vector<SearchScratch> scratch;

  Impl() : graph(make_graph()), scratch(threads) {}
  ~Impl() {
    // The graph's buffers may have come from the reserves: they go first.
    graph = HnswGraph();
    if (reserve != nullptr) reserve->retire();
    for (graph_memory::Reserve* r : worker_reserves) r->retire();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  SlotRows slot_rows(std::size_t dims) const { return {rows.data(), norms.data(), dims}; }
  std::size_t next_context() { return turn.fetch_add(1, std::memory_order_relaxed) % threads; }

  // Room for `members` slots, as the dense index reserved it.
  void reserve_members(std::size_t members) {
    const std::size_t grown = table_for(table, members);
    graph_memory::Scope scope(nullptr);
    if (!graph.try_reserve(us::index_limits_t(grown, threads))) throw_no_memory();
    table = grown;
    turn.store(0, std::memory_order_relaxed);
  }
  // The key of `slot` leaves it; the slot stays as a hidden routing node.
  void hide_slot(slot_t slot) {
    graph.at(slot).key = kFreeKey;
    slot_types[slot] = 0;
    --live;
    ++hidden;
  }
  // A key enters the table, which holds `live` keys.
  void key_entered() {
    if (live * 3 >= table * 2) table = table_for(table, live + 1);
  }
  // Whether `slot` holds exactly `vector`'s floats (shared or equal bits).
  bool holds(slot_t slot, const Embedding& vector) const {
    return slot_vectors[slot].shares(vector) ||
           std::memcmp(rows[slot], vector.floats(), vector.size() * sizeof(float)) == 0;
  }
  // A hidden slot that holds exactly `vector` takes `key` back with the links
  // it has: the graph is as it was before the slot was hidden. The key's
  // entry in slot_by_key exists; the type is the caller's to set.
  void restore_slot(slot_t slot, NodeIndex key, const Embedding& vector) {
    graph.at(slot).key = key;
    slot_vectors[slot] = vector;
    rows[slot] = vector.floats();
    --hidden;
    key_entered();
    ++live;
    slot_by_key[key] = slot;
  }

  // The per-slot tables at `slots` entries (new ones empty).
  void resize_slots(std::size_t slots) {
    slot_vectors.resize(slots);
    rows.resize(slots, nullptr);
    norms.resize(slots, 0.0f);
    left_copy.resize(slots, 0);
    slot_types.resize(slots, 0);
  }
  // Makes room in the slot tables for one slot more than the graph has.
  void prepare_slot() { prepare_slots(1); }
  // The same for `more` slots: half as many again as needed when they grow,
  // so that one more slot at a time costs no copy of the tables each time.
  void prepare_slots(std::size_t more) {
    const std::size_t size = graph.size() + more;
    if (size <= slot_vectors.capacity() && size <= rows.capacity() && size <= norms.capacity() &&
        size <= left_copy.capacity() && size <= slot_types.capacity())
      return;
    const std::size_t room = std::max(size, slot_vectors.capacity() + slot_vectors.capacity() / 2);
    slot_vectors.reserve(room);
    rows.reserve(room);
    norms.reserve(room);
    left_copy.reserve(room);
    slot_types.reserve(room);
  }
  void prepare_key(NodeIndex key) {
    if (key >= slot_by_key.size()) slot_by_key.resize(std::size_t{key} + 1, kNoSlot);
  }
  // An unspent reserve for each of `workers` workers, each large enough for
  // the growth of its context's buffers from empty to a walk over the whole
  // graph: any number of edits on that context, the capacity unchanged.
  void prepare_workers(std::size_t workers) {
    const std::size_t wanted =
        graph_memory::reserve_bytes_for(graph.capacity() + 1, graph.config().connectivity_base);
    worker_reserves.reserve(workers);
    while (worker_reserves.size() < workers) {
      graph_memory::Reserve* made = graph_memory::Reserve::make(wanted);
      if (made == nullptr) throw_no_memory();
      worker_reserves.push_back(made);
    }
    for (graph_memory::Reserve*& r : worker_reserves) {
      if (!r->spent() && r->size() >= wanted) continue;
      graph_memory::Reserve* made = graph_memory::Reserve::make(wanted);
      if (made == nullptr) throw_no_memory();
      r->retire();
      r = made;
    }
  }
  // Makes sure an edit of the graph that adds up to `nodes` nodes cannot run
  // out of memory half-way: room for the nodes, and a reserve for the walk's
  // buffers.
  void prepare_edit(std::size_t nodes) {
    if (!graph.tape_allocator().make_room(nodes * largest_node_bytes(graph))) throw_no_memory();
    const std::size_t wanted =
        graph_memory::reserve_bytes_for(graph.capacity() + 1, graph.config().connectivity_base);
    if (reserve != nullptr && !reserve->spent() && reserve->size() >= wanted) return;
    graph_memory::Reserve* fresh = graph_memory::Reserve::make(wanted);
    if (fresh == nullptr) throw_no_memory();
    if (reserve != nullptr) reserve->retire();
    reserve = fresh;
  }

  // After edits on several threads: re-links in place, one after another on
  // context 0, each slot of `entered` that a search cannot reach (nothing
  // leads to it at the base level from the top of the graph). Threads leave
  // a few such slots, alone or in pairs: one re-selects a node's neighbours
  // for its own new node and drops the link to a node that another thread
  // has just entered and its own never saw. Needs no memory but a mark and a
  // queue place per slot; without those it leaves the graph as it is.
  void relink_unreached(const std::vector<slot_t>& entered, std::size_t dims,
                        graph_memory::Reserve* edit_reserve) noexcept {
    const std::size_t size = graph.size();
    if (size < 2 || entered.empty()) return;
    std::vector<std::uint8_t> reached;
    std::vector<slot_t> queue;
    try {
      reached.assign(size, 0);
      queue.reserve(size);
    } catch (const std::bad_alloc&) {
      return;
    }
    // Walks start at the top level; every node there is a start.
    const std::size_t top = graph.max_level();
    for (std::size_t slot = 0; slot < size; ++slot)
      if (links_of(graph, static_cast<slot_t>(slot), top).count != nullptr) {
        reached[slot] = 1;
        queue.push_back(static_cast<slot_t>(slot));
      }
    for (std::size_t next = 0; next < queue.size(); ++next) {
      const NodeLinks links = links_of(graph, queue[next], 0);
      for (std::uint32_t i = 0, n = links_count(links); i < n; ++i) {
        const slot_t to = link_at(links, i);
        if (reached[to]) continue;
        reached[to] = 1;
        queue.push_back(to);
      }
    }
    if (queue.size() == size) return;
    const bool batched = cosine::form() != cosine::Form::plain;
    for (const slot_t slot : entered) {
      if (slot == kNoSlot || reached[slot]) continue;
      GraphMetric metric(graph, slot_rows(dims), rows[slot], batched, slot);
      us::index_update_config_t config;
      config.thread = 0;
      config.expansion = index_config::kExpansionAdd;
      graph_memory::Scope scope(edit_reserve);
      auto updated = graph.update(graph.iterator_at(slot), graph.at(slot).key, rows[slot], metric,
                                  config, us::dummy_callback_t{}, GraphPrefetch{&metric});
      updated.error.release();
    }
  }

  // Sets the vector of `slot` (and the sum of its squares, `norm`): a new
  // slot at the end (room was made), or an existing one.
  void set_row(slot_t slot, const Embedding& vector, float norm) {
    if (slot == slot_vectors.size()) {
      slot_vectors.push_back(vector);
      rows.push_back(vector.floats());
      norms.push_back(norm);
      left_copy.push_back(0);
      slot_types.push_back(0);
      return;
    }
    slot_vectors[slot] = vector;
    rows[slot] = vector.floats();
    norms[slot] = norm;
  }

  // Adds `vector` (whose squares sum to `norm`) under `key` in a new slot at
  // the end of the graph, on the context `thread`, and fills the slot's
  // tables. The caller prepared the tables, the capacity and the edit:
  // nothing here allocates but the graph, which cannot fail then.
  slot_t add(std::uint64_t key, const Embedding& vector, float norm, std::size_t dims,
             std::size_t thread) {
    const slot_t slot = static_cast<slot_t>(graph.size());
    set_row(slot, vector, norm);
    GraphMetric metric(graph, slot_rows(dims), vector.floats(),
                       cosine::form() != cosine::Form::plain);
    us::index_update_config_t config;
    config.thread = thread;
    config.expansion = index_config::kExpansionAdd;
    graph_memory::Scope scope(reserve);
    auto named = [&](HnswGraph::member_ref_t member) {
      metric.set_self(static_cast<slot_t>(get_slot(member)));
    };
    auto added = graph.add(key, vector.floats(), metric, config, named, GraphPrefetch{&metric});
    if (!added) {
      // Only a graph without room or memory refuses, which the preparation
      // rules out; the slot's row is dropped again.
      const std::string reason = added.error.release();
      slot_vectors.pop_back();
      rows.pop_back();
      norms.pop_back();
      left_copy.pop_back();
      slot_types.pop_back();
      if (scope.failed()) throw std::bad_alloc();
      throw std::runtime_error("VectorIndex::insert failed: " + reason);
    }
    key_entered();
    ++live;
    return slot;
  }
};

namespace {

// Runs work(worker, item) for every item below `count` on up to `workers`
// threads, the calling one as worker 0, each taking the next item when done
// with one. A thread that cannot be started leaves its share to the others.
template <typename Work>
void run_together(std::size_t workers, std::size_t count, const Work& work) noexcept {
  std::atomic<std::size_t> next{0};
  auto loop = [&](std::size_t worker) {
    for (std::size_t item; (item = next.fetch_add(1, std::memory_order_relaxed)) < count;)
      work(worker, item);
  };
  std::vector<std::thread> started;
  try {
    started.reserve(workers > 1 ? workers - 1 : 0);
    for (std::size_t w = 1; w < workers && w < count; ++w) started.emplace_back(loop, w);
  } catch (...) {
    // Fewer threads, or none but this one.
  }
  loop(0);
  for (std::thread& t : started) t.join();
}

}  // namespace

VectorIndex::VectorIndex(std::uint64_t dims, std::uint64_t capacity, std::size_t max_slots)
    : dims_(dims),
      first_capacity_(static_cast<std::size_t>(capacity)),
      max_slots_(std::min(max_slots, kMaxSlots)),
      generation_(next_generation()) {
  // A vector file cannot hold more dimensions, so such an index could never
  // be loaded again.
  if (dims > index_file::kMaxDims)
    fail(ErrorKind::limit, "VectorIndex: " + std::to_string(dims) +
                               " dimensions are more than a vector file holds (" +
                               std::to_string(index_file::kMaxDims) + ")");
  // The room is reserved by the first insertion: an index that is loaded
  // instead, or never written to, never pays for it. One slot is reserved
  // now, which allocates the per-thread buffers, so that a failure shows here.
  impl_ = std::make_unique<Impl>();
  impl_->reserve_members(1);
}

VectorIndex::~VectorIndex() = default;
VectorIndex::VectorIndex(VectorIndex&&) noexcept = default;
VectorIndex& VectorIndex::operator=(VectorIndex&&) noexcept = default;

std::size_t VectorIndex::size() const {
  return impl_->live;
}
std::size_t VectorIndex::capacity() const {
  return impl_->graph.capacity();
}
std::size_t VectorIndex::hidden() const {
  return impl_->hidden;
}
bool VectorIndex::contains(NodeIndex key) const {
  return key < type_by_key_.size() && type_by_key_[key] != 0;
}

std::optional<std::uint8_t> VectorIndex::type_of(NodeIndex key) const {
  if (key >= type_by_key_.size() || type_by_key_[key] == 0) return std::nullopt;
  return static_cast<std::uint8_t>(type_by_key_[key] - 1);
}

void VectorIndex::prepare_type(NodeIndex key) {
  if (key >= type_by_key_.size()) type_by_key_.resize(std::size_t{key} + 1, 0);
}

void VectorIndex::set_type(NodeIndex key, std::optional<std::uint8_t> type) noexcept {
  if (key < type_by_key_.size() && type_by_key_[key] != 0) {
    --typed_count_[type_by_key_[key] - 1];
    type_by_key_[key] = 0;
  }
  if (!type) return;
  type_by_key_[key] = static_cast<std::uint16_t>(*type + 1);
  ++typed_count_[*type];
}

std::vector<NodeIndex> VectorIndex::keys() const {
  std::vector<NodeIndex> nodes;
  nodes.reserve(size());
  const HnswGraph& graph = impl_->graph;
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    if (key != kFreeKey) nodes.push_back(static_cast<NodeIndex>(key));
  }
  return nodes;
}

Embedding VectorIndex::storage_of(NodeIndex key) const {
  const auto& slots = impl_->slot_by_key;
  if (key >= slots.size() || slots[key] == kNoSlot) return {};
  return impl_->slot_vectors[slots[key]];
}

std::vector<float> VectorIndex::vector_of(NodeIndex key) const {
  const auto& slots = impl_->slot_by_key;
  if (key >= slots.size() || slots[key] == kNoSlot) return {};
  const float* row = impl_->rows[slots[key]];
  return std::vector<float>(row, row + dims_);
}

// ---- Edits

void VectorIndex::check_room_for(std::size_t new_slots) const {
  const std::size_t slots = impl_->graph.size();
  if (new_slots > max_slots_ - std::min(slots, max_slots_))
    fail(ErrorKind::limit, "vector index is full: the edit needs " + std::to_string(slots) + " + " +
                               std::to_string(new_slots) + " slots, an index holds at most " +
                               std::to_string(max_slots_));
}

void VectorIndex::grow_for_one_more() {
  Impl& impl = *impl_;
  check_room_for(1);
  if (impl.graph.size() == 0 && impl.graph.capacity() < first_capacity_)
    impl.reserve_members(first_capacity_);
  if (impl.graph.size() >= impl.graph.capacity())
    impl.reserve_members(std::max<std::size_t>(members_for(impl.graph.capacity() * 2), 64));
}

void VectorIndex::insert(NodeIndex key, const Embedding& vector, std::uint8_t type,
                         std::optional<Vacancy> vacancy) {
  if (vector.size() != dims_)
    fail(ErrorKind::usage, "VectorIndex::insert failed: vector has " +
                               std::to_string(vector.size()) + " components, index expects " +
                               std::to_string(dims_));
  Impl& impl = *impl_;
  const slot_t slot = key < impl.slot_by_key.size() ? impl.slot_by_key[key] : kNoSlot;
  prepare_type(key);
  if (slot != kNoSlot) {
    // Callers re-enter unchanged vectors all the time (shared nodes upserted
    // again with every file): that changes nothing in the graph, only the
    // storage the slot shares, so that the vector stays held once.
    if (impl.holds(slot, vector)) {
      impl.slot_vectors[slot] = vector;
      impl.rows[slot] = vector.floats();
      set_type(key, type);
      impl.slot_types[slot] = static_cast<std::uint16_t>(type + 1);
      return;
    }
  }
  // A new vector for the key. The first time since the last rebuild, it gets
  // a new slot and the old one stays as a hidden routing node; after that its
  // slot is re-linked in place, so that replacing a vector again and again
  // leaves at most one hidden copy behind. A key that takes the place of a
  // removed one (a node deleted and upserted again) follows the same rule,
  // with the vacated slot as its old one.
  slot_t old = slot;
  if (old == kNoSlot && vacancy && vacancy->generation == generation_ &&
      vacancy->slot < impl.graph.size() && impl.graph.at(vacancy->slot).key == kFreeKey)
    old = vacancy->slot;
  if (slot == kNoSlot && old != kNoSlot && impl.holds(old, vector)) {
    // The vacated slot's own vector, bit for bit (a node deleted and entered
    // again unchanged, as a re-indexed file's unchanged symbols are): its
    // links still lead where they led, so it takes the key back as it is.
    impl.prepare_key(key);
    impl.restore_slot(old, key, vector);
  } else if (old != kNoSlot && impl.left_copy[old]) {
    relink(old, key, vector);
  } else {
    impl.prepare_key(key);
    grow_for_one_more();
    impl.prepare_slot();
    impl.prepare_edit(1);
    // From here on nothing fails: the key's old slot (if any) is hidden, and
    // the new one takes the key.
    if (slot != kNoSlot) {
      impl.hide_slot(slot);
      impl.slot_by_key[key] = kNoSlot;
    }
    slot_t added = kNoSlot;
    try {
      added =
          impl.add(key, vector, cosine::norm2(vector.floats(), dims_), dims_, impl.next_context());
    } catch (...) {
      if (slot != kNoSlot) {
        impl.graph.at(slot).key = key;
        impl.slot_types[slot] = type_by_key_[key];
        ++impl.live;
        --impl.hidden;
        impl.slot_by_key[key] = slot;
      }
      throw;
    }
    impl.slot_by_key[key] = added;
    if (old != kNoSlot) impl.left_copy[added] = 1;
  }
  set_type(key, type);
  impl.slot_types[impl.slot_by_key[key]] = static_cast<std::uint16_t>(type + 1);
  rebuild_if_worn();
}

void VectorIndex::relink(slot_t slot, NodeIndex key, const Embedding& vector) {
  Impl& impl = *impl_;
  impl.prepare_key(key);
  impl.prepare_edit(0);
  // From here on nothing fails. The key's current slot (the one re-linked, or
  // none for a vacancy taken over) leaves the key.
  const slot_t current = impl.slot_by_key[key];
  if (current != kNoSlot) {
    impl.hide_slot(current);
    impl.slot_by_key[key] = kNoSlot;
  }
  // The slot measures as the new vector while it is re-linked.
  impl.set_row(slot, vector, cosine::norm2(vector.floats(), dims_));
  GraphMetric metric(impl.graph, impl.slot_rows(dims_), vector.floats(),
                     cosine::form() != cosine::Form::plain, slot);
  us::index_update_config_t config;
  config.thread = impl.next_context();
  config.expansion = index_config::kExpansionAdd;
  graph_memory::Scope scope(impl.reserve);
  auto updated = impl.graph.update(impl.graph.iterator_at(slot), key, vector.floats(), metric,
                                   config, us::dummy_callback_t{}, GraphPrefetch{&metric});
  if (!updated) {
    // Only memory fails an update, which prepare_edit rules out; a slot
    // re-linked half-way stays hidden.
    const std::string reason = updated.error.release();
    impl.graph.at(slot).key = kFreeKey;
    impl.slot_types[slot] = 0;
    set_type(key, std::nullopt);
    throw std::runtime_error("VectorIndex::insert failed: " + reason);
  }
  --impl.hidden;
  impl.key_entered();
  ++impl.live;
  impl.slot_by_key[key] = slot;
  ++relinked_;
}

std::optional<VectorIndex::Vacancy> VectorIndex::remove(NodeIndex key) {
  Impl& impl = *impl_;
  const slot_t slot = key < impl.slot_by_key.size() ? impl.slot_by_key[key] : kNoSlot;
  if (slot == kNoSlot) return std::nullopt;
  // The slot stays as a hidden routing node, and keeps its storage.
  impl.hide_slot(slot);
  impl.slot_by_key[key] = kNoSlot;
  set_type(key, std::nullopt);
  const std::uint64_t generation = generation_;
  rebuild_if_worn();
  if (generation != generation_) return std::nullopt;
  return Vacancy{generation, slot};
}

void VectorIndex::set_threads(std::size_t threads) {
  threads_ = threads;
}

std::size_t VectorIndex::threads() const {
  if (threads_ != 0) return threads_;
  return chosen_threads();
}

std::size_t VectorIndex::worker_count(std::size_t work) const {
  // One thread context per worker.
  return std::max<std::size_t>(1, std::min({threads(), search_contexts(), work}));
}

std::size_t VectorIndex::plan_many(const std::vector<Entry>& entries) {
  for (const Entry& e : entries)
    if (e.vector.size() != dims_)
      fail(ErrorKind::usage, "VectorIndex::insert failed: vector has " +
                                 std::to_string(e.vector.size()) + " components, index expects " +
                                 std::to_string(dims_));
  Impl& impl = *impl_;
  impl.plan.clear();
  impl.work.clear();
  impl.taken.clear();
  impl.plan.reserve(entries.size());
  impl.work.reserve(entries.size());
  if (std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return e.vacancy; })) {
    impl.taken.reserve(entries.size());
    if (impl.handed.size() < impl.graph.size()) impl.handed.resize(impl.graph.size(), 0);
  }
  std::size_t fresh = 0;
  for (std::size_t n = 0; n < entries.size(); ++n) {
    const Entry& e = entries[n];
    Impl::Planned p;
    p.entry = n;
    const slot_t slot = e.key < impl.slot_by_key.size() ? impl.slot_by_key[e.key] : kNoSlot;
    if (slot != kNoSlot && impl.holds(slot, e.vector)) {
      p.kind = Impl::Planned::same;
      p.old = p.slot = slot;
      impl.plan.push_back(p);
      continue;
    }
    p.old = slot;
    // A slot a vacancy hands over goes to one entry at most.
    if (p.old == kNoSlot && e.vacancy && e.vacancy->generation == generation_ &&
        e.vacancy->slot < impl.graph.size() && impl.graph.at(e.vacancy->slot).key == kFreeKey &&
        !impl.handed[e.vacancy->slot]) {
      p.old = e.vacancy->slot;
      impl.handed[p.old] = 1;
      impl.taken.push_back(p.old);
      if (impl.holds(p.old, e.vector)) {
        // Restored as insert() restores it, with no graph work.
        p.kind = Impl::Planned::restore;
        p.slot = p.old;
        impl.plan.push_back(p);
        continue;
      }
    }
    p.kind =
        p.old != kNoSlot && impl.left_copy[p.old] ? Impl::Planned::relink : Impl::Planned::fresh;
    fresh += p.kind == Impl::Planned::fresh;
    impl.work.push_back(impl.plan.size());
    impl.plan.push_back(p);
  }
  for (const slot_t slot : impl.taken) impl.handed[slot] = 0;
  return fresh;
}

void VectorIndex::reserve_many(const std::vector<Entry>& entries) {
  const std::size_t fresh = plan_many(entries);
  NodeIndex highest = 0;
  for (const Entry& e : entries) highest = std::max(highest, e.key);
  if (!entries.empty()) reserve_many(entries.size(), fresh, highest);
}

void VectorIndex::reserve_many(std::size_t entries, std::size_t new_slots, NodeIndex highest) {
  check_room_for(new_slots);
  Impl& impl = *impl_;
  impl.plan.reserve(entries);
  impl.work.reserve(entries);
  impl.taken.reserve(entries);
  prepare_type(highest);
  impl.prepare_key(highest);
  if (new_slots != 0) {
    if (impl.graph.size() == 0 && impl.graph.capacity() < first_capacity_)
      impl.reserve_members(first_capacity_);
    if (impl.graph.size() + new_slots > impl.graph.capacity())
      impl.reserve_members(
          std::max(impl.graph.size() + new_slots, members_for(impl.graph.capacity() * 2)));
  }
  impl.prepare_slots(new_slots);
  if (!impl.graph.tape_allocator().make_room(new_slots * largest_node_bytes(impl.graph)))
    throw_no_memory();
  impl.prepare_workers(worker_count(entries));
}

void VectorIndex::insert_many(const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  reserve_many(entries);
  // From here on nothing allocates but the graph, which cannot fail then.
  Impl& impl = *impl_;
  const std::size_t base = impl.graph.size();
  std::size_t fresh = 0;
  for (Impl::Planned& p : impl.plan) {
    const Entry& e = entries[p.entry];
    const slot_t current = impl.slot_by_key[e.key];
    if (p.kind == Impl::Planned::same) {
      impl.slot_vectors[p.slot] = e.vector;
      impl.rows[p.slot] = e.vector.floats();
      continue;
    }
    if (p.kind == Impl::Planned::restore) {
      impl.restore_slot(p.slot, e.key, e.vector);
      continue;
    }
    if (current != kNoSlot) {
      // The key's slot leaves it: hidden, or re-linked below.
      impl.hide_slot(current);
      impl.slot_by_key[e.key] = kNoSlot;
    }
    if (p.kind == Impl::Planned::relink)
      impl.set_row(p.old, e.vector, cosine::norm2(e.vector.floats(), dims_));
    else
      ++fresh;
  }
  impl.resize_slots(base + fresh);
  const SlotRows rows = impl.slot_rows(dims_);
  const bool batched = cosine::form() != cosine::Form::plain;
  const std::size_t workers =
      impl.work.size() * kSlotsPerParallelEntry < base
          ? 1
          : std::min(worker_count(impl.work.size()), impl.worker_reserves.size());
  run_together(workers, impl.work.size(), [&](std::size_t worker, std::size_t item) {
    Impl::Planned& p = impl.plan[impl.work[item]];
    const Entry& e = entries[p.entry];
    GraphMetric metric(impl.graph, rows, e.vector.floats(), batched,
                       p.kind == Impl::Planned::relink ? p.old : GraphMetric::kNone);
    us::index_update_config_t config;
    config.thread = worker;
    config.expansion = index_config::kExpansionAdd;
    graph_memory::Scope scope(impl.worker_reserves[worker]);
    if (p.kind == Impl::Planned::relink) {
      auto updated =
          impl.graph.update(impl.graph.iterator_at(p.old), e.key, e.vector.floats(), metric, config,
                            us::dummy_callback_t{}, GraphPrefetch{&metric});
      if (updated) p.slot = p.old;
      updated.error.release();
      return;
    }
    // The slot's row is in place before any other slot links to it.
    auto fill = [&](HnswGraph::member_ref_t member) {
      const auto slot = static_cast<slot_t>(get_slot(member));
      metric.set_self(slot);
      impl.slot_vectors[slot] = e.vector;
      impl.rows[slot] = e.vector.floats();
      impl.norms[slot] = cosine::norm2(e.vector.floats(), dims_);
      impl.left_copy[slot] = p.old != kNoSlot;
      p.slot = slot;
    };
    auto added =
        impl.graph.add(e.key, e.vector.floats(), metric, config, fill, GraphPrefetch{&metric});
    if (!added) p.slot = kNoSlot;
    added.error.release();
  });
  if (workers > 1) {
    std::vector<slot_t> entered;
    try {
      entered.reserve(impl.work.size());
      for (const std::size_t item : impl.work) entered.push_back(impl.plan[item].slot);
    } catch (const std::bad_alloc&) {
      entered.clear();
    }
    impl.relink_unreached(entered, dims_, impl.worker_reserves[0]);
  }
  // Slots are handed out in turn and given back by an add that fails, so the
  // ones taken are the first of those made room for.
  impl.resize_slots(impl.graph.size());
  std::size_t failed = 0;
  for (const Impl::Planned& p : impl.plan) {
    const Entry& e = entries[p.entry];
    if (p.slot == kNoSlot) {
      // Cannot happen after reserve_many; the key is left without a vector.
      ++failed;
      set_type(e.key, std::nullopt);
      continue;
    }
    if (p.kind != Impl::Planned::same && p.kind != Impl::Planned::restore) {
      if (p.kind == Impl::Planned::relink) {
        --impl.hidden;
        ++relinked_;
      }
      impl.key_entered();
      ++impl.live;
      impl.slot_by_key[e.key] = p.slot;
    }
    set_type(e.key, e.type);
    impl.slot_types[p.slot] = static_cast<std::uint16_t>(e.type + 1);
  }
  if (failed != 0)
    throw std::runtime_error("VectorIndex::insert failed: " + std::to_string(failed) +
                             " vectors could not be entered");
  rebuild_if_worn();
}

bool VectorIndex::next_change_may_rebuild() const {
  // One more hidden or re-linked slot, and possibly one live vector fewer.
  const std::size_t worn = impl_->hidden + relinked_ + 1;
  return worn > kMinWornForRebuild && worn + 1 > size() && worn >= rebuild_retry_at_;
}

void VectorIndex::rebuild_if_worn() {
  const std::size_t worn = impl_->hidden + relinked_;
  if (worn <= kMinWornForRebuild || worn <= size() || worn < rebuild_retry_at_) return;
  std::unique_ptr<Impl> fresh;
  try {
    fresh = threads() > 1 && size() >= kMinLiveForParallelRebuild ? rebuilt_together(threads())
                                                                  : rebuilt();
  } catch (const std::bad_alloc&) {
    fresh.reset();
  } catch (const std::runtime_error&) {
    // Nothing else is expected of a rebuild; the index stays as it is all the same.
    fresh.reset();
  }
  if (!fresh) {
    // No memory for a second graph now: the index stays as it is (worn, but
    // right), and the rebuild is tried again after as many changes again.
    rebuild_retry_at_ = worn + std::max(size(), kMinWornForRebuild);
    return;
  }
  impl_ = std::move(fresh);
  relinked_ = 0;
  rebuild_retry_at_ = 0;
  generation_ = next_generation();
}

std::unique_ptr<VectorIndex::Impl> VectorIndex::rebuilt() const {
  const Impl& old = *impl_;
  auto fresh = std::make_unique<Impl>();
  // Room for half as many again as are live, never more than the index had:
  // memory follows the live vectors, and a store that only churns is not
  // made to grow again at once.
  const std::size_t live = size();
  fresh->reserve_members(std::min(std::max<std::size_t>(live + live / 2, 64),
                                  std::max<std::size_t>(members_for(old.graph.capacity()), live)));
  fresh->slot_vectors.reserve(live);
  fresh->rows.reserve(live);
  fresh->norms.reserve(live);
  fresh->left_copy.reserve(live);
  fresh->slot_by_key.assign(old.slot_by_key.size(), kNoSlot);
  for (std::size_t slot = 0; slot < old.graph.size(); ++slot) {
    const std::uint64_t key = old.graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) continue;
    if (fresh->graph.size() >= fresh->graph.capacity())
      fresh->reserve_members(std::max<std::size_t>(members_for(fresh->graph.capacity() * 2), 64));
    fresh->prepare_slot();
    fresh->prepare_edit(1);
    const slot_t added =
        fresh->add(key, old.slot_vectors[slot], old.norms[slot], dims_, fresh->next_context());
    fresh->slot_by_key[key] = added;
    fresh->slot_types[added] = old.slot_types[slot];
  }
  return fresh;
}

std::unique_ptr<VectorIndex::Impl> VectorIndex::rebuilt_together(std::size_t threads) const {
  const Impl& old = *impl_;
  auto fresh = std::make_unique<Impl>();
  const std::size_t live = size();
  fresh->reserve_members(std::min(std::max<std::size_t>(live + live / 2, 64),
                                  std::max<std::size_t>(members_for(old.graph.capacity()), live)));
  if (fresh->graph.capacity() < live) fresh->reserve_members(live);
  std::vector<slot_t> sources;
  sources.reserve(live);
  for (std::size_t slot = 0; slot < old.graph.size(); ++slot)
    if (old.graph.at(static_cast<slot_t>(slot)).key != kFreeKey)
      sources.push_back(static_cast<slot_t>(slot));
  std::vector<slot_t> placed(sources.size(), kNoSlot);
  fresh->prepare_slots(live);
  if (!fresh->graph.tape_allocator().make_room(live * largest_node_bytes(fresh->graph)))
    throw_no_memory();
  const std::size_t workers = std::max<std::size_t>(
      1, std::min({threads, std::max<std::size_t>(fresh->graph.limits().threads(), 1), live}));
  fresh->prepare_workers(workers);
  fresh->slot_by_key.assign(old.slot_by_key.size(), kNoSlot);
  fresh->resize_slots(live);
  const SlotRows rows = fresh->slot_rows(dims_);
  const bool batched = cosine::form() != cosine::Form::plain;
  run_together(workers, sources.size(), [&](std::size_t worker, std::size_t item) {
    const slot_t source = sources[item];
    const float* vector = old.rows[source];
    GraphMetric metric(fresh->graph, rows, vector, batched);
    us::index_update_config_t config;
    config.thread = worker;
    config.expansion = index_config::kExpansionAdd;
    graph_memory::Scope scope(fresh->worker_reserves[worker]);
    auto fill = [&](HnswGraph::member_ref_t member) {
      const auto slot = static_cast<slot_t>(get_slot(member));
      metric.set_self(slot);
      fresh->slot_vectors[slot] = old.slot_vectors[source];
      fresh->rows[slot] = vector;
      fresh->norms[slot] = old.norms[source];
      fresh->slot_types[slot] = old.slot_types[source];
      placed[item] = slot;
    };
    auto added = fresh->graph.add(old.graph.at(source).key, vector, metric, config, fill,
                                  GraphPrefetch{&metric});
    added.error.release();
  });
  if (fresh->graph.size() != live) throw_no_memory();  // cannot happen; the old graph stays
  if (workers > 1) fresh->relink_unreached(placed, dims_, fresh->worker_reserves[0]);
  for (std::size_t item = 0; item < sources.size(); ++item) {
    const std::uint64_t key = old.graph.at(sources[item]).key;
    fresh->slot_by_key[key] = placed[item];
    fresh->key_entered();
    ++fresh->live;
  }
  return fresh;
}

// ---- Search

std::size_t VectorIndex::search_contexts() const {
  return std::max<std::size_t>(impl_->graph.limits().threads(), 1);
}

std::vector<std::vector<VectorHit>> VectorIndex::search_many(
    const std::vector<std::vector<float>>& queries, std::uint64_t k,
    std::optional<std::uint8_t> type_filter, const std::vector<std::size_t>& contexts) const {
  std::vector<std::vector<VectorHit>> answers(queries.size());
  search_each(queries, k, type_filter, contexts,
              [&answers](std::size_t item, std::vector<VectorHit>& hits) {
                answers[item] = std::move(hits);
              });
  return answers;
}

struct VectorIndex::WalkStart : GraphSearch::Start {};

void VectorIndex::search_each(const std::vector<std::vector<float>>& queries, std::uint64_t k,
                              std::optional<std::uint8_t> type_filter,
                              const std::vector<std::size_t>& contexts,
                              const Answered& answered) const {
  if (contexts.empty()) throw std::logic_error("vector_search: no thread context to search on");
  const Impl& impl = *impl_;
  const std::size_t count = queries.size();
  std::vector<std::exception_ptr> failures(contexts.size());
  // Queries near each other read the same rows: answered in the order of the
  // part of the graph their walks begin in, a few at a time on each thread,
  // they find more of those rows in the caches. First every query's descent
  // (the start its own search would find), then the walks in that order.
  // Each answer is still the query's alone, whatever the order.
  std::vector<WalkStart> starts;
  std::vector<std::size_t> order;
  const bool grouped = count > 1 && k != 0 && size() != 0;
  if (grouped) {
    for (const std::vector<float>& query : queries) check_query(query);
    starts.resize(count);
    order.resize(count);
    const bool batched = cosine::form() != cosine::Form::plain;
    run_together(contexts.size(), count, [&](std::size_t, std::size_t item) {
      // A descent uses no working memory of its context.
      const GraphSearch walk(impl.graph, impl.slot_rows(dims_), queries[item].data(), batched,
                             impl.scratch.front());
      static_cast<GraphSearch::Start&>(starts[item]) = walk.start();
      order[item] = item;
    });
    std::sort(order.begin(), order.end(), [&starts](std::size_t a, std::size_t b) {
      return starts[a].region != starts[b].region ? starts[a].region < starts[b].region
                                                  : starts[a].slot < starts[b].slot;
    });
  }
  // A thread takes up to 16 neighbouring queries at a time, fewer when that
  // would leave less than about eight turns a thread (an even end).
  const std::size_t group =
      grouped ? std::clamp<std::size_t>(count / (8 * contexts.size()), 1, 16) : 1;
  const std::size_t runs = (count + group - 1) / group;
  run_together(contexts.size(), runs, [&](std::size_t worker, std::size_t run) {
    const std::size_t first = run * group;
    const std::size_t last = std::min(count, first + group);
    for (std::size_t at = first; at < last && !failures[worker]; ++at) {
      const std::size_t item = grouped ? order[at] : at;
      try {
        std::vector<VectorHit> hits = search_from(queries[item], k, type_filter, contexts[worker],
                                                  grouped ? &starts[item] : nullptr);
        answered(item, hits);
      } catch (...) {
        failures[worker] = std::current_exception();
      }
    }
  });
  for (const std::exception_ptr& failure : failures)
    if (failure) std::rethrow_exception(failure);
}

void VectorIndex::check_query(const std::vector<float>& query) const {
  if (query.size() != dims_)
    fail(ErrorKind::usage, "vector_search: query has " + std::to_string(query.size()) +
                               " components, index expects " + std::to_string(dims_));
}

std::vector<VectorHit> VectorIndex::search(const std::vector<float>& query, std::uint64_t k,
                                           std::optional<std::uint8_t> type_filter,
                                           std::size_t context) const {
  return search_from(query, k, type_filter, context, nullptr);
}

std::vector<VectorHit> VectorIndex::search_from(const std::vector<float>& query, std::uint64_t k,
                                                std::optional<std::uint8_t> type_filter,
                                                std::size_t context, const WalkStart* start) const {
  std::vector<VectorHit> hits;
  Impl& impl = *impl_;
  const std::size_t n = size();
  if (n == 0 || k == 0) return hits;
  check_query(query);
  if (context != kAnyContext &&
      (context >= impl.graph.limits().threads() || context >= impl.scratch.size()))
    throw std::logic_error("vector_search: thread context " + std::to_string(context) +
                           " out of range");
  const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(k, n));
  std::size_t passing = n;
  std::size_t count = wanted;
  if (type_filter) {
    passing = typed_count_[*type_filter];
    if (passing == 0) return hits;
    count = std::min<std::size_t>(n, 4 * wanted + 16);
  }
  hits.reserve(std::min(wanted, passing));
  const std::size_t thread = context == kAnyContext ? impl.next_context() : context;
  GraphSearch walk(impl.graph, impl.slot_rows(dims_), query.data(),
                   cosine::form() != cosine::Form::plain, impl.scratch[thread]);
  // By the slot alone: the node itself (its key) is not read for a filter.
  const std::uint16_t wanted_type = type_filter ? *type_filter + 1u : 0u;
  const std::uint16_t* types = impl.slot_types.data();
  auto allow = [types, wanted_type](std::uint32_t slot) noexcept {
    const std::uint16_t type = types[slot];
    return wanted_type == 0 ? type != 0 : type == wanted_type;
  };
  const GraphSearch::Found found = walk.run(count, index_config::kExpansionSearch, allow, start);
  const std::size_t kept = std::min<std::size_t>(found.count, wanted);
  for (std::size_t i = 0; i < kept; ++i)
    hits.push_back(
        {static_cast<NodeIndex>(static_cast<std::uint64_t>(impl.graph.at(found.best[i].slot).key)),
         1.0f - found.best[i].distance});
  // The graph walk cannot reach every vector (a node whose links all lead
  // away, or k near the index size): an answer short of what exists is
  // completed exactly.
  const std::size_t could = std::min<std::size_t>(wanted, passing);
  if (hits.size() < could) return exact_search(query.data(), could, type_filter);
  return hits;
}

std::vector<VectorHit> VectorIndex::exact_search(const float* query, std::size_t wanted,
                                                 std::optional<std::uint8_t> type_filter) const {
  const Impl& impl = *impl_;
  std::vector<std::pair<float, NodeIndex>> scored;
  scored.reserve(size());
  for (std::size_t slot = 0; slot < impl.graph.size(); ++slot) {
    const std::uint64_t key = impl.graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) continue;
    const auto node = static_cast<NodeIndex>(key);
    if (type_filter && type_of(node) != type_filter) continue;
    scored.emplace_back(cosine::plain(query, impl.rows[slot], dims_), node);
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

// ---- File

void VectorIndex::save(const std::string& path, const std::vector<NodeIndex>& renumber) const {
  const Impl& impl = *impl_;
  const HnswGraph& graph = impl.graph;
  // Checked first: nothing may throw while the graph streams.
  if (!renumber.empty())
    for (std::size_t slot = 0; slot < graph.size(); ++slot) {
      const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
      if (key != kFreeKey && (key >= renumber.size() || renumber[key] == INVALID_NODE))
        throw std::logic_error("VectorIndex::save failed: a key has no number in the file");
    }
  // The index is streamed through a descriptor of our own rather than stdio,
  // whose close is unchecked: a final flush failing there (ENOSPC, EIO) would
  // leave a cut file behind a save that reported success.
  const int fd = io::env().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(ErrorKind::io, std::string("VectorIndex::save failed: ") + std::strerror(errno));
  std::vector<char> pending;
  int write_errno = 0;
  auto flush = [&]() {
    if (write_errno != 0) return false;
    if (!io::write_all(fd, pending.data(), pending.size())) {
      write_errno = errno != 0 ? errno : EIO;
      return false;
    }
    pending.clear();
    return true;
  };
  auto output = [&](const void* data, std::size_t length) {
    const char* bytes = static_cast<const char*>(data);
    if (pending.size() + length > pending.capacity() && !flush()) return false;
    if (length > pending.capacity()) {
      pending.assign(bytes, bytes + length);
      return flush();
    }
    pending.insert(pending.end(), bytes, bytes + length);
    return true;
  };
  // The graph streams each node from its own block, in slot order: a node's
  // key is written renumbered as its bytes pass (only the copy is changed,
  // so that a save only reads the index and searches may run beside it).
  std::size_t next_node = 0;
  auto graph_output = [&](const void* data, std::size_t length) {
    if (renumber.empty() || next_node >= graph.size() ||
        data != graph.at(static_cast<slot_t>(next_node)).key.ptr())
      return output(data, length);
    if (length < sizeof(std::uint64_t) || length > pending.capacity() || !output(data, length))
      return false;
    char* key_bytes = pending.data() + pending.size() - length + index_file::node::kKey;
    std::uint64_t key = 0;
    std::memcpy(&key, key_bytes, sizeof key);
    if (key != kFreeKey) key = renumber[key];
    std::memcpy(key_bytes, &key, sizeof key);
    ++next_node;
    return true;
  };
  bool saved = false;
  std::string failure = "Failed to serialize into stream";
  try {
    pending.reserve(std::size_t{1} << 20);
    // The vectors, one row per slot (hidden ones too), the head, the graph.
    const std::uint32_t counts[2] = {static_cast<std::uint32_t>(graph.size()),
                                     static_cast<std::uint32_t>(dims_ * sizeof(float))};
    saved = output(counts, sizeof counts);
    for (std::size_t slot = 0; saved && slot < graph.size(); ++slot)
      saved = output(impl.rows[slot], dims_ * sizeof(float));
    char head[index_file::head::kSize];
    index_file::write_head(head, impl.live, impl.hidden, dims_);
    saved = saved && output(head, sizeof head);
    if (saved) {
      auto streamed = graph.save_to_stream(graph_output);
      if (!streamed) {
        failure = streamed.error.release();
        saved = false;
      }
    }
  } catch (...) {
    io::env().close(fd);
    throw;
  }
  const bool complete = !saved || renumber.empty() || next_node == graph.size();
  const bool flushed = saved && complete && flush();
  const bool closed = io::env().close(fd) == 0;
  const int close_errno = errno;
  if (write_errno != 0)
    fail(ErrorKind::io, std::string("VectorIndex::save failed: ") + std::strerror(write_errno));
  if (!saved) fail(ErrorKind::io, "VectorIndex::save failed: " + failure);
  if (!complete)
    throw std::logic_error("VectorIndex::save failed: the library wrote another layout");
  if (!flushed || !closed)
    fail(ErrorKind::io, std::string("VectorIndex::save failed: ") + std::strerror(close_errno));
}

std::size_t VectorIndex::file_size() const {
  // What save() writes: the two counts, one row per slot, the head, the graph.
  const HnswGraph& graph = impl_->graph;
  return 2 * sizeof(std::uint32_t) + graph.size() * dims_ * sizeof(float) +
         index_file::head::kSize + graph.serialized_length();
}

void VectorIndex::load(const std::string& path) {
  // Read once, check, then load from the same bytes.
  const int fd = io::env().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail(ErrorKind::io, std::string("VectorIndex::load failed: ") + std::strerror(errno));
  std::vector<char> bytes;
  try {
    bytes = io::read_descriptor<char>(fd, path);
  } catch (const io::FileError& error) {
    io::env().close(fd);
    fail(error.kind(), std::string("VectorIndex::load failed: ") + std::strerror(error.error));
  } catch (...) {
    io::env().close(fd);
    throw;
  }
  io::env().close(fd);
  load_bytes(std::string_view(bytes.data(), bytes.size()));
}

void VectorIndex::refuse_load(ErrorKind kind, const std::string& reason, const std::string& file) {
  fail(kind, "VectorIndex::load failed: " + reason + (file.empty() ? "" : ": " + file));
}

void VectorIndex::refuse_unopened(const std::string& file, int error) {
  // A snapshot without its vector file is incomplete; any other errno is the
  // system's refusal.
  refuse_load(error == 0 ? ErrorKind::corruption : ErrorKind::io,
              std::strerror(error != 0 ? error : ENOENT), file);
}

void VectorIndex::load_bytes(std::string_view bytes, const VectorSource& vector_for,
                             const std::string& file) {
  const std::string damage = index_file_damage(bytes);
  if (!damage.empty()) refuse_load(ErrorKind::corruption, damage, file);
  const IndexFileView view = index_file_view(bytes);
  const std::size_t file_dims = static_cast<std::size_t>(view.dims);

  auto fresh = std::make_unique<Impl>();
  {
    std::size_t offset = view.graph;
    graph_memory::Scope scope(nullptr);
    auto loaded = fresh->graph.load_from_stream([&](void* buffer, std::size_t length) {
      // USearch 2.16.5 does not check the node it allocates before reading
      // into it: a node it could not allocate comes as a null buffer.
      if (buffer == nullptr || length > bytes.size() - offset) return false;
      std::memcpy(buffer, bytes.data() + offset, length);
      offset += length;
      return true;
    });
    if (!loaded) {
      const std::string reason = loaded.error.release();
      if (scope.failed()) throw std::bad_alloc();
      refuse_load(ErrorKind::corruption, reason, file);
    }
  }
  const std::size_t slots = fresh->graph.size();
  std::size_t hidden = 0;
  for (std::size_t slot = 0; slot < slots; ++slot)
    hidden += fresh->graph.at(static_cast<slot_t>(slot)).key == kFreeKey;
  // The dense index rebuilt its key table for the live keys, then reserved
  // for the stored slots (at least one, so that an index stored empty still
  // gets its thread contexts).
  fresh->table = table_for(0, slots - hidden);
  fresh->reserve_members(std::max<std::size_t>(slots, 1));
  fresh->prepare_slots(slots);
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const char* row = bytes.data() + view.rows + slot * view.row_bytes;
    const std::uint64_t key = fresh->graph.at(static_cast<slot_t>(slot)).key;
    Embedding vector = vector_for ? vector_for(key, row) : Embedding();
    if (vector.size() != file_dims) vector = Embedding::from_floats(row, file_dims);
    fresh->set_row(static_cast<slot_t>(slot), vector, 0.0f);
  }
  cosine::norms(fresh->rows.data(), slots, file_dims, fresh->norms.data());
  fresh->hidden = hidden;
  fresh->live = slots - hidden;
  // Until adopt_types, keys are looked up to their slots where they are node
  // indices of a plausible size (a file of this store numbers its keys below
  // its slot count; adopt_types drops whatever names no node).
  const std::size_t plausible = 2 * slots + 64;
  for (std::size_t slot = 0; slot < slots; ++slot) {
    const std::uint64_t key = fresh->graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) continue;
    fresh->slot_types[slot] = kUntyped;
    if (key >= plausible) continue;
    fresh->prepare_key(static_cast<NodeIndex>(key));
    fresh->slot_by_key[key] = static_cast<slot_t>(slot);
  }
  // The index, its storage and its dimension change together.
  impl_ = std::move(fresh);
  dims_ = file_dims;
  relinked_ = 0;
  rebuild_retry_at_ = 0;
  type_by_key_.clear();
  typed_count_.fill(0);
  generation_ = next_generation();
}

void VectorIndex::adopt_types(const std::vector<std::int16_t>& type_by_key) {
  Impl& impl = *impl_;
  HnswGraph& graph = impl.graph;
  std::vector<std::uint16_t> types(type_by_key.size(), 0);
  std::vector<slot_t> slots(type_by_key.size(), kNoSlot);
  std::array<std::size_t, 256> counts{};
  std::size_t live = 0;
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) continue;
    const std::int16_t type = key < type_by_key.size() ? type_by_key[key] : std::int16_t{-1};
    if (type < 0 || type > 255) continue;
    types[key] = static_cast<std::uint16_t>(type + 1);
    ++counts[static_cast<std::size_t>(type)];
    slots[key] = static_cast<slot_t>(slot);
    ++live;
  }
  // Nothing above changed the index; from here nothing fails.
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    if (key != kFreeKey && key < slots.size() && slots[key] == slot) {
      impl.slot_types[slot] = types[key];
      continue;
    }
    impl.slot_types[slot] = 0;
    if (key == kFreeKey) continue;
    graph.at(static_cast<slot_t>(slot)).key = kFreeKey;
    ++impl.hidden;
  }
  type_by_key_ = std::move(types);
  typed_count_ = counts;
  impl.slot_by_key = std::move(slots);
  impl.live = live;
}

void VectorIndex::remap_keys(const std::vector<NodeIndex>& remap) {
  Impl& impl = *impl_;
  HnswGraph& graph = impl.graph;
  std::size_t highest = 0;
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) continue;
    const NodeIndex to = key < remap.size() ? remap[key] : INVALID_NODE;
    if (to != INVALID_NODE) highest = std::max<std::size_t>(highest, std::size_t{to} + 1);
  }
  std::vector<std::uint16_t> moved_types(highest, 0);
  std::vector<slot_t> moved_slots(highest, kNoSlot);
  // Nothing above changed the index; from here nothing fails.
  std::size_t live = 0;
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    auto member = graph.at(static_cast<slot_t>(slot));
    const std::uint64_t key = member.key;
    if (key == kFreeKey) continue;
    const NodeIndex to = key < remap.size() ? remap[key] : INVALID_NODE;
    const std::uint16_t type = key < type_by_key_.size() ? type_by_key_[key] : 0;
    if (to == INVALID_NODE) {
      member.key = kFreeKey;
      impl.slot_types[slot] = 0;
      ++impl.hidden;
      if (type != 0) --typed_count_[type - 1];
      continue;
    }
    member.key = std::uint64_t{to};
    moved_types[to] = type;
    moved_slots[to] = static_cast<slot_t>(slot);
    ++live;
  }
  type_by_key_ = std::move(moved_types);
  impl.slot_by_key = std::move(moved_slots);
  impl.live = live;
  // The dense index rebuilt its key table for the keys it kept.
  impl.table = table_for(impl.table, live);
}

std::string VectorIndex::check_invariants() const {
  const Impl& impl = *impl_;
  const HnswGraph& graph = impl.graph;
  std::size_t live = 0, hidden = 0;
  std::array<std::size_t, 256> counts{};
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    if (key == kFreeKey) {
      ++hidden;
      continue;
    }
    ++live;
    if (key >= INVALID_NODE) return "a key beyond the node index range";
    const auto type = type_of(static_cast<NodeIndex>(key));
    if (!type) return "a key without a type: " + std::to_string(key);
    ++counts[*type];
    if (key >= impl.slot_by_key.size() || impl.slot_by_key[key] != slot)
      return "slot table does not name the key's slot";
  }
  if (impl.slot_vectors.size() != graph.size() || impl.rows.size() != graph.size() ||
      impl.norms.size() != graph.size() || impl.left_copy.size() != graph.size() ||
      impl.slot_types.size() != graph.size())
    return "slot storage count differs";
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    const std::uint64_t key = graph.at(static_cast<slot_t>(slot)).key;
    const std::uint16_t expected = key == kFreeKey ? 0 : type_by_key_[key];
    if (impl.slot_types[slot] != expected) return "a slot's type differs from its key's";
  }
  for (std::size_t slot = 0; slot < graph.size(); ++slot) {
    if (impl.slot_vectors[slot].size() != dims_) return "a slot without storage";
    if (impl.rows[slot] != impl.slot_vectors[slot].floats())
      return "a slot's row is not its storage";
    const float norm = cosine::norm2(impl.rows[slot], dims_);
    if (std::memcmp(&norm, &impl.norms[slot], sizeof norm) != 0) return "a slot's norm is stale";
  }
  std::size_t slotted = 0;
  for (slot_t slot : impl.slot_by_key) slotted += slot != kNoSlot;
  if (slotted != live) return "slot table names a key without a vector";
  if (hidden != impl.hidden) return "hidden slot count differs";
  if (live != size()) return "live vector count differs";
  if (counts != typed_count_) return "per-type counts differ";
  std::size_t typed = 0;
  for (std::uint16_t t : type_by_key_) typed += t != 0;
  if (typed != live) return "a type without a vector";
  return {};
}

}  // namespace ostrel
