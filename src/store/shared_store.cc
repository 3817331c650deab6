#include "store/shared_store.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace ostrel {

namespace {

using Exclusive = std::unique_lock<StoreMutex>;
using Shared = std::shared_lock<StoreMutex>;

constexpr auto kAlways = [] { return true; };

// The readers of a store whose writer holds its lock exclusively.
class MutexReaders final : public Store::Readers {
 public:
  explicit MutexReaders(StoreMutex& mutex) : mutex_(mutex) {}
  void admit() override { mutex_.admit_readers(); }
  void exclude() noexcept override { mutex_.exclude_readers(); }

 private:
  StoreMutex& mutex_;
};

}  // namespace

// Releases the caller's lock, then runs `call` under the store's lock (Lock:
// Exclusive or Shared).
template <typename Lock, typename Call>
auto SharedStore::long_call(CallerLock& caller, Call call) -> decltype(call()) {
  caller.release();
  Lock lock(mutex_);
  return call();
}

// When the store's lock is free and `keep()` (asked under it) is true, runs
// `call` at once, keeping the caller's lock, which costs nothing in an ingest
// loop; otherwise as `long_call`.
template <typename Lock, typename Keep, typename Call>
auto SharedStore::short_call(CallerLock& caller, Keep keep, Call call) -> decltype(call()) {
  {
    Lock lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && keep()) return call();
  }
  return long_call<Lock>(caller, call);
}

// A read that needs a tidy graph: shared while the graph is tidy, else with
// the store to itself, tidying first. A short read keeps the caller's lock
// when it can run at once.
template <typename Call>
auto SharedStore::tidy_read(CallerLock& caller, bool is_short, Call call)
    -> decltype(call(std::declval<const Store::Reads&>())) {
  if (is_short) {
    Shared lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && !store_.graph().dirty()) return call(store_.reads());
  }
  caller.release();
  {
    Shared lock(mutex_);
    if (!store_.graph().dirty()) return call(store_.reads());
  }
  // A commit that took the store meanwhile tidies it and then lets readers
  // in while it writes: this read joins them rather than wait for the write.
  if (!mutex_.lock_or_join()) {
    {
      Shared joined(mutex_, std::adopt_lock);
      if (!store_.graph().dirty()) return call(store_.reads());
    }
    mutex_.lock();
  }
  Exclusive lock(mutex_, std::adopt_lock);
  store_.rebuild_if_dirty();
  return call(store_.reads());
}

void SharedStore::initialize(CallerLock& caller) {
  long_call<Exclusive>(caller, [&] { store_.initialize(); });
}

void SharedStore::close(CallerLock& caller) {
  long_call<Exclusive>(caller, [&] {
    MutexReaders readers(mutex_);
    store_.close(&readers);
  });
}

void SharedStore::begin_transaction(CallerLock& caller) {
  short_call<Exclusive>(caller, kAlways, [&] { store_.begin_transaction(); });
}

void SharedStore::commit(CallerLock& caller) {
  long_call<Exclusive>(caller, [&] {
    MutexReaders readers(mutex_);
    store_.commit(&readers);
  });
}

void SharedStore::rollback(CallerLock& caller) {
  long_call<Exclusive>(caller, [&] { store_.rollback(); });
}

Store::Refreshed SharedStore::refresh(CallerLock& caller) {
  return long_call<Exclusive>(caller, [&] { return store_.refresh(); });
}

void SharedStore::checkpoint(CallerLock& caller) {
  long_call<Exclusive>(caller, [&] {
    MutexReaders readers(mutex_);
    store_.checkpoint(&readers);
  });
}

Store::JournalInfo SharedStore::journal_info(CallerLock& caller) {
  return short_call<Shared>(caller, kAlways, [&] { return store_.journal_info(); });
}

void SharedStore::leave(CallerLock& caller, bool failed) {
  long_call<Exclusive>(caller, [&] {
    if (failed && store_.in_transaction()) store_.rollback();
    MutexReaders readers(mutex_);
    store_.close(&readers);
  });
}

std::vector<std::string> SharedStore::take_left_behind(CallerLock& caller) {
  return short_call<Exclusive>(caller, kAlways, [&] { return store_.take_left_behind(); });
}

void SharedStore::upsert_node(CallerLock& caller, const NodeData& node) {
  {
    // Keeps the caller's lock only when the edit stays small: a replacement
    // that rebuilds the vector index lets the caller's other threads run.
    Exclusive lock(mutex_, std::try_to_lock);
    if (lock.owns_lock() && !store_.next_edit_may_be_long()) return store_.upsert_node(node);
  }
  // The record may live where other threads change it once the caller's
  // lock is released: it is copied first.
  const NodeData copy = node;
  long_call<Exclusive>(caller, [&] { store_.upsert_node(copy); });
}

void SharedStore::upsert_nodes(CallerLock& caller, const std::vector<NodeData>& nodes) {
  // A batch works at length, on the index's threads.
  long_call<Exclusive>(caller, [&] { store_.upsert_nodes(nodes); });
}

void SharedStore::upsert_edge(CallerLock& caller, const std::string& source_id,
                              const std::string& target_id, std::int32_t edge_type,
                              const std::string& source_file, const std::string& git_sha,
                              std::int64_t indexed_at) {
  // Keeps the caller's lock unless a compacting rebuild is due first.
  auto cheap = [&] { return !store_.graph().dirty() || !store_.graph().compaction_due(); };
  short_call<Exclusive>(caller, cheap, [&] {
    store_.upsert_edge(source_id, target_id, edge_type, source_file, git_sha, indexed_at);
  });
}

void SharedStore::delete_node(CallerLock& caller, const std::string& node_id) {
  short_call<Exclusive>(
      caller, [&] { return !store_.next_edit_may_be_long(); },
      [&] { store_.delete_node(node_id); });
}

void SharedStore::delete_nodes_for_file(CallerLock& caller, const std::string& source_file) {
  long_call<Exclusive>(caller, [&] { store_.delete_nodes_for_file(source_file); });
}

std::optional<NodeData> SharedStore::get_node(CallerLock& caller, const std::string& node_id) {
  return short_call<Shared>(caller, kAlways, [&] { return store_.get_node(node_id); });
}

std::vector<Embedding> SharedStore::embeddings(CallerLock& caller,
                                               const std::vector<std::string>& node_ids,
                                               std::size_t& missing) {
  return short_call<Shared>(caller, kAlways, [&] { return store_.embeddings(node_ids, missing); });
}

std::vector<NodeData> SharedStore::neighbors(CallerLock& caller, const std::string& node_id,
                                             std::int32_t direction,
                                             std::optional<std::int32_t> edge_type) {
  // The records are gathered without the caller's lock.
  return tidy_read(caller, false, [&](const Store::Reads& reads) {
    return reads.neighbors(node_id, direction, edge_type);
  });
}

std::vector<std::pair<std::string, float>> SharedStore::vector_search(
    CallerLock& caller, const std::vector<float>& embedding, std::uint64_t k,
    std::optional<std::int32_t> node_type) {
  return tidy_read(caller, false, [&](const Store::Reads& reads) {
    const auto context = contexts_.acquire(store_.vectors().search_contexts());
    return reads.vector_search(embedding, k, node_type, context.id());
  });
}

std::vector<std::vector<std::pair<std::string, float>>> SharedStore::vector_search_many(
    CallerLock& caller, const std::vector<std::vector<float>>& embeddings, std::uint64_t k,
    std::optional<std::int32_t> node_type) {
  return tidy_read(caller, false, [&](const Store::Reads& reads) {
    // As many threads as the index may run (OSTREL_THREADS, the CPUs the
    // process may use), fewer when other searches hold contexts.
    const VectorIndex& index = store_.vectors();
    const auto leases = contexts_.acquire_some(index.search_contexts(),
                                               std::min(embeddings.size(), index.threads()));
    std::vector<std::size_t> ids;
    ids.reserve(leases.size());
    for (const auto& lease : leases) ids.push_back(lease.id());
    return reads.vector_search_many(embeddings, k, node_type, ids);
  });
}

std::size_t SharedStore::node_count(CallerLock& caller, std::optional<std::uint8_t> node_type) {
  return tidy_read(caller, true,
                   [&](const Store::Reads& reads) { return reads.node_count(node_type); });
}

std::size_t SharedStore::edge_count(CallerLock& caller, std::optional<std::uint8_t> edge_type) {
  return tidy_read(caller, true,
                   [&](const Store::Reads& reads) { return reads.edge_count(edge_type); });
}

std::vector<SharedString> SharedStore::node_ids(CallerLock& caller,
                                                std::optional<std::uint8_t> node_type,
                                                const std::optional<std::string>& source_file) {
  return tidy_read(caller, false, [&](const Store::Reads& reads) {
    return reads.node_ids(node_type, source_file);
  });
}

std::vector<Store::EdgeRow> SharedStore::edges(CallerLock& caller, const std::string& node_id,
                                               std::uint8_t direction,
                                               std::optional<std::uint8_t> edge_type) {
  return tidy_read(caller, false, [&](const Store::Reads& reads) {
    return reads.edges(node_id, direction, edge_type);
  });
}

void SharedStore::record_indexed_file(CallerLock& caller, const std::string& file_path,
                                      const std::string& git_sha, std::int64_t indexed_at) {
  short_call<Exclusive>(caller, kAlways,
                        [&] { store_.record_indexed_file(file_path, git_sha, indexed_at); });
}

std::optional<std::string> SharedStore::indexed_file_sha(CallerLock& caller,
                                                         const std::string& file_path) {
  return short_call<Shared>(caller, kAlways, [&] { return store_.indexed_file_sha(file_path); });
}

std::vector<std::tuple<std::string, std::string, std::int64_t>> SharedStore::list_indexed_files(
    CallerLock& caller) {
  return short_call<Shared>(caller, kAlways, [&] { return store_.list_indexed_files(); });
}

}  // namespace ostrel
