// SharedStore: a Store that several threads use at once, and the policy that
// makes that safe and keeps readers going.
//
// Calls on one store take its StoreMutex: edits, initialize and rollback have
// the store to themselves; reads share it (searches each on a thread context
// of the index of their own). A read that needs a tidy graph (neighbours,
// searches, listings) and finds a rebuild due takes the store to itself to
// rebuild first. A commit or close tidies the graph alone, then lets readers
// in while it writes the snapshot, which only reads the state, and takes the
// store back only to clear its flags: reads never wait for a snapshot write.
// Writers still wait for each other.
//
// The caller may hold a lock of its own that other threads need (the Python
// interpreter's): every call is given it as a CallerLock and releases it
// before it waits for the store's lock or works at length, so that a thread
// holding the store's lock never waits for the caller's. Short calls keep it
// when the store's lock is free at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "graph/node_data.h"
#include "store/store.h"
#include "store/store_lock.h"

namespace ostrel {

class CallerLock {
 public:
  // Gives the caller's lock up for the rest of the call (a second call does
  // nothing); the caller takes it back when the call returns or throws.
  virtual void release() = 0;

 protected:
  ~CallerLock() = default;
};

class SharedStore {
 public:
  SharedStore(std::string path, std::uint64_t embedding_dim, std::string embedding_model,
              bool journal = false)
      : store_(std::move(path), embedding_dim, std::move(embedding_model), Store::kInitialCapacity,
               0, journal) {}
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;

  // The Store's calls. Arguments passed by reference may live where other
  // threads of the caller can change them once its lock is released: what a
  // call needs after that is copied first.
  void initialize(CallerLock& caller);
  void close(CallerLock& caller);
  void begin_transaction(CallerLock& caller);
  void commit(CallerLock& caller);
  void rollback(CallerLock& caller);
  Store::Refreshed refresh(CallerLock& caller);
  void checkpoint(CallerLock& caller);
  Store::JournalInfo journal_info(CallerLock& caller);
  bool journalled() const { return store_.journalled(); }
  // Leaving a `with` block: an open transaction is rolled back when the
  // block failed, then the store is closed.
  void leave(CallerLock& caller, bool failed);
  // Store::take_left_behind.
  std::vector<std::string> take_left_behind(CallerLock& caller);

  void upsert_node(CallerLock& caller, const NodeData& node);
  // The records are the caller's own copies (see Store::upsert_nodes).
  void upsert_nodes(CallerLock& caller, const std::vector<NodeData>& nodes);
  void upsert_edge(CallerLock& caller, const std::string& source_id, const std::string& target_id,
                   std::int32_t edge_type, const std::string& source_file,
                   const std::string& git_sha, std::int64_t indexed_at);
  void delete_node(CallerLock& caller, const std::string& node_id);
  void delete_nodes_for_file(CallerLock& caller, const std::string& source_file);
  std::optional<NodeData> get_node(CallerLock& caller, const std::string& node_id);
  std::vector<Embedding> embeddings(CallerLock& caller, const std::vector<std::string>& node_ids,
                                    std::size_t& missing);
  std::vector<NodeData> neighbors(CallerLock& caller, const std::string& node_id,
                                  std::int32_t direction, std::optional<std::int32_t> edge_type);
  std::vector<std::pair<std::string, float>> vector_search(CallerLock& caller,
                                                           const std::vector<float>& embedding,
                                                           std::uint64_t k,
                                                           std::optional<std::int32_t> node_type);
  // Several queries, on as many free thread contexts of the index as there
  // are queries (one at least, at most the index's threads()), each answered
  // as vector_search answers it.
  std::vector<std::vector<std::pair<std::string, float>>> vector_search_many(
      CallerLock& caller, const std::vector<std::vector<float>>& embeddings, std::uint64_t k,
      std::optional<std::int32_t> node_type);

  std::size_t node_count(CallerLock& caller, std::optional<std::uint8_t> node_type);
  std::size_t edge_count(CallerLock& caller, std::optional<std::uint8_t> edge_type);
  std::vector<SharedString> node_ids(CallerLock& caller, std::optional<std::uint8_t> node_type,
                                     const std::optional<std::string>& source_file);
  std::vector<Store::EdgeRow> edges(CallerLock& caller, const std::string& node_id,
                                    std::uint8_t direction, std::optional<std::uint8_t> edge_type);

  void record_indexed_file(CallerLock& caller, const std::string& file_path,
                           const std::string& git_sha, std::int64_t indexed_at);
  std::optional<std::string> indexed_file_sha(CallerLock& caller, const std::string& file_path);
  std::vector<std::tuple<std::string, std::string, std::int64_t>> list_indexed_files(
      CallerLock& caller);

  // Set at construction and never changed: no lock needed.
  std::uint64_t embedding_dim() const { return store_.embedding_dim(); }
  const std::string& embedding_model() const { return store_.embedding_model(); }

  // Search contexts held at this moment (for tests).
  std::size_t searches_running() { return contexts_.in_use(); }

 private:
  template <typename Lock, typename Call>
  auto long_call(CallerLock& caller, Call call) -> decltype(call());
  template <typename Lock, typename Keep, typename Call>
  auto short_call(CallerLock& caller, Keep keep, Call call) -> decltype(call());
  template <typename Call>
  auto tidy_read(CallerLock& caller, bool is_short, Call call)
      -> decltype(call(std::declval<const Store::Reads&>()));

  Store store_;
  StoreMutex mutex_;
  SearchContexts contexts_;
};

}  // namespace ostrel
