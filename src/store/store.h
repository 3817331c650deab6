// Store: one graph of typed nodes and edges, its vector index and its
// indexed-file registry, persisted as complete snapshots in one directory.
//
// Edits change memory at once and set `has_unsaved_changes`; `commit` and
// `close` write a complete new snapshot and swap it in durably, so that a crash
// at any moment leaves either the previous or the new snapshot loadable;
// `initialize` and `rollback` reload the last snapshot. Construction and
// destruction touch no file. Several processes may share one directory: their
// writes take turns under a lock, a reader always sees one whole version, and
// a commit or close that would overwrite a version written by someone else
// since this Store loaded fails instead.
//
// A journalled Store (constructed with `journal` true) commits by appending
// the transaction's changes as one synced record to the journal beside the
// directory (<name>.journal), at a cost in proportion to the change; the
// complete snapshot is written only at a checkpoint, which folds the journal
// in (when the journal outgrows its bound, at close, or when asked). Every
// Store loads the snapshot and then replays the journal's commits that the
// snapshot does not hold; `refresh` brings a loaded Store up to date with
// commits made since by others, replaying only what is new.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/graph.h"
#include "graph/indexed_file.h"
#include "graph/node_data.h"
#include "journal/change_log.h"
#include "journal/journal_file.h"
#include "snapshot/directory.h"
#include "snapshot/snapshot.h"
#include "vector/vector_index.h"

namespace ostrel {

class Store {
 public:
  static constexpr std::uint64_t kInitialCapacity = 100000;

  // `initial_capacity` is the vector room reserved up front (it grows when
  // full); Python always uses kInitialCapacity, tools may ask for less.
  // `graph_part_bytes`, when not 0, splits the graph's file into parts of
  // about that size and streams each (see snapshot::GraphLimits::small): for
  // tests and tools; Python always uses the defaults.
  // `journal`: commit through the journal (see above).
  Store(std::string path, std::uint64_t embedding_dim, std::string embedding_model,
        std::uint64_t initial_capacity = kInitialCapacity, std::size_t graph_part_bytes = 0,
        bool journal = false);
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Told when a commit or close starts and stops writing its snapshot: the
  // state is only read meanwhile, so a caller that shares the Store between
  // threads may let its readers in for that time (see SharedStore).
  class Readers {
   public:
    virtual void admit() = 0;
    virtual void exclude() noexcept = 0;

   protected:
    ~Readers() = default;
  };

  // Lifecycle and transactions. A commit or close that throws has changed no
  // snapshot on disk; once its new snapshot is in place it does not throw.
  void initialize();
  void close(Readers* readers = nullptr);
  void begin_transaction();
  void commit(Readers* readers = nullptr);
  void rollback();
  // What loads and writes since the last call left beside the snapshot
  // directory, one sentence each (a replaced directory that could not be
  // removed, one named like the writer's that is not the store's own), for
  // the caller to pass on; taking them clears the list.
  std::vector<std::string> take_left_behind() { return std::exchange(seen_.left_behind, {}); }

  // What refresh did: nothing was new, the new commits were replayed onto
  // the state, or the snapshot had been replaced (a checkpoint, or a write
  // without the journal) and was loaded whole.
  enum class Refreshed : std::uint8_t { unchanged, replayed, reloaded };
  // Brings the state up to the commits on disk. Refuses (a usage error) while
  // a transaction is open or changes are unsaved. A failure leaves the Store
  // as a failed initialize does.
  Refreshed refresh();
  // Journalled Stores: writes the complete snapshot, folding the journal in,
  // and starts an empty journal. Refuses (a usage error) without the journal,
  // while a transaction is open or changes are unsaved.
  void checkpoint(Readers* readers = nullptr);
  bool journalled() const { return journal_mode_; }

  // The journal as this Store knows it (for tests and tools).
  struct JournalInfo {
    bool linked = false;             // the journal continues the loaded snapshot
    std::uint64_t base = 0;          // the last commit the snapshot holds
    std::uint64_t last = 0;          // the last commit this Store holds
    std::size_t bytes = 0;           // the journal's size
    std::size_t checkpoints = 0;     // checkpoints this Store wrote
    std::size_t bound = 0;           // the replay cost past which it checkpoints
    std::size_t cost = 0;            // the replay cost of the journal now
  };
  JournalInfo journal_info() const;

  // Nodes and edges.
  void upsert_node(const NodeData& node);
  // The records in order, as upsert_node one after another would store them
  // (a later record of an id wins), with their vectors entered together on
  // the vector index's threads. Every record is checked first: one that
  // upsert_node would refuse refuses the whole batch, nothing applied. What
  // the vectors need is reserved before anything changes; should memory run
  // out part-way through the records themselves (std::bad_alloc), the
  // records before that one stay stored with their vectors, and nothing of
  // the rest.
  void upsert_nodes(const std::vector<NodeData>& nodes);
  void upsert_edge(const std::string& source_id, const std::string& target_id,
                   std::int32_t edge_type, const std::string& source_file,
                   const std::string& git_sha, std::int64_t indexed_at);
  void delete_node(const std::string& node_id);
  void delete_nodes_for_file(const std::string& source_file);
  std::optional<NodeData> get_node(const std::string& node_id) const;
  // The embeddings of these nodes, in order (sharing their storage). Stops
  // at the first id that names no node with an embedding and sets `missing`
  // to its position (else to node_ids.size()).
  std::vector<Embedding> embeddings(const std::vector<std::string>& node_ids,
                                    std::size_t& missing) const;
  // These tidy the graph first (rebuild_if_dirty), then read as `reads()`.
  std::vector<NodeData> neighbors(const std::string& node_id, std::int32_t direction,
                                  std::optional<std::int32_t> edge_type);
  std::vector<std::pair<std::string, float>> vector_search(const std::vector<float>& embedding,
                                                           std::uint64_t k,
                                                           std::optional<std::int32_t> node_type);

  // One edge as listed: its key, by the ids of its ends, and its provenance.
  struct EdgeRow {
    SharedString source_id;
    SharedString target_id;
    std::uint8_t edge_type = 0;
    SharedString source_file;
    SharedString git_sha;
    std::int64_t indexed_at = 0;
  };

  // The reads that need a tidy graph, for a Store whose graph is tidy
  // (`graph().dirty()` false). They only read: any number of them may run at
  // once on several threads, searches each on a thread context of the index
  // of their own.
  class Reads {
   public:
    explicit Reads(const Store& store) : store_(store) {}
    std::vector<NodeData> neighbors(const std::string& node_id, std::int32_t direction,
                                    std::optional<std::int32_t> edge_type) const;
    // `search_context`: see VectorIndex::search.
    std::vector<std::pair<std::string, float>> vector_search(
        const std::vector<float>& embedding, std::uint64_t k, std::optional<std::int32_t> node_type,
        std::size_t search_context = VectorIndex::kAnyContext) const;
    // Several queries at once, each answered as vector_search answers it, on
    // one thread per search context given (see VectorIndex::search_many).
    std::vector<std::vector<std::pair<std::string, float>>> vector_search_many(
        const std::vector<std::vector<float>>& embeddings, std::uint64_t k,
        std::optional<std::int32_t> node_type,
        const std::vector<std::size_t>& search_contexts) const;

    // Counts and listings, each in time proportional to its answer. Ids are
    // listed in the order their nodes were first stored.
    std::size_t node_count(std::optional<std::uint8_t> node_type) const;
    std::size_t edge_count(std::optional<std::uint8_t> edge_type) const;
    // All live nodes, or those of one type, or of one source file (and type).
    std::vector<SharedString> node_ids(std::optional<std::uint8_t> node_type,
                                       const std::optional<std::string>& source_file) const;
    // The live edges of node_id in one direction (0 outgoing, 1 incoming),
    // optionally of one type, in the order neighbors lists their other ends.
    std::vector<EdgeRow> edges(const std::string& node_id, std::uint8_t direction,
                               std::optional<std::uint8_t> edge_type) const;

   private:
    // Refuses a query with a component that is not finite (`which` names it).
    static void check_query(const std::vector<float>& embedding, const std::string& which);
    // The live nodes of these hits, by id.
    std::vector<std::pair<std::string, float>> named(const std::vector<VectorHit>& hits) const;

    const Store& store_;
  };
  Reads reads() const { return Reads(*this); }

  // Indexed-file registry.
  void record_indexed_file(const std::string& file_path, const std::string& git_sha,
                           std::int64_t indexed_at);
  std::optional<std::string> indexed_file_sha(const std::string& file_path) const;
  std::vector<std::tuple<std::string, std::string, std::int64_t>> list_indexed_files() const;

  std::uint64_t embedding_dim() const { return embedding_dim_; }
  const std::string& embedding_model() const { return embedding_model_; }

  // True when the next node edit may rebuild the vector index (see
  // VectorIndex::next_change_may_rebuild): a caller that holds other threads
  // back while it edits should not then.
  bool next_edit_may_be_long() const { return vectors_.next_change_may_rebuild(); }

  // When the graph is dirty: removes the nodes upserted with the deleted
  // status (and their vectors), and compacts once garbage outweighs what is
  // live. Costs what changed since the last call, amortised.
  void rebuild_if_dirty();
  // Rebuilds if needed and writes a snapshot, refusing to overwrite another
  // writer's (see snapshot::write); `readers` are admitted while it is written.
  void write_snapshot(Readers* readers = nullptr);

  // Read access for tests and tools.
  const Graph& graph() const { return graph_; }
  const VectorIndex& vectors() const { return vectors_; }
  bool in_transaction() const { return in_transaction_; }
  bool has_unsaved_changes() const { return has_unsaved_changes_; }
  const std::filesystem::path& snapshot_dir() const { return snapshot_dir_; }

 private:
  class Replayer;
  void reset();
  void load_if_present();
  // After the snapshot is loaded: replays the journal (opened before the
  // snapshot, so that a checkpoint between the two is seen consistently).
  void replay_journal(journal::JournalFile& file, const snapshot::JournalMark& mark);
  // Replays records that check, validating all of them before applying any.
  void apply_records(const journal::JournalFile& file,
                     const std::vector<journal::Record>& records);
  // The log of this transaction's edits, or null when edits are not logged.
  journal::ChangeLog* log();
  // Journalled commit: appends the logged changes, or checkpoints when the
  // journal cannot take them.
  void commit_to_journal(Readers* readers);
  void append_to_journal();
  // Writes the complete snapshot with a mark naming a fresh journal, starts
  // that journal, and takes on the state a load of them gives.
  void write_checkpoint(Readers* readers, std::uint64_t sequence);
  // Under the writers' lock: refuses, as a conflict, a journal that holds
  // commits this Store has not loaded.
  void check_journal_unchanged(const std::filesystem::path& dir) const;
  // Replay cost of the journal, and the bound past which it is folded in.
  std::size_t journal_cost() const;
  std::size_t journal_bound() const;
  // Takes on the loaded state of `fresh` (same path and settings).
  void adopt(Store&& fresh);
  // The resolved snapshot directory beside which the journal lies; none for
  // a path that is never written to.
  std::optional<std::filesystem::path> journal_directory() const;
  // The journal beside `dir`, which may belong to this process's user or to
  // the directory's owner (see journal::JournalFile::open).
  static journal::JournalFile open_journal(const std::filesystem::path& dir, bool writable);
  // The size of the snapshot files in `dir` together (0 when none).
  static std::size_t snapshot_bytes(const std::filesystem::path& dir);
  // Renumbers the graph densely and moves the vector keys with it.
  void compact();
  // Rebuilds the path -> row lookup of the registry.
  void index_registry();
  // Removes node i's vector, remembering its slot for the node's id.
  void remove_vector(NodeIndex i, const SharedString& id) noexcept;
  // Refuses to go on from a state that a failed step left inconsistent.
  void check_consistent() const;
  // And, before a snapshot is written, one whose vectors would not load.
  void check_writable() const;
  // Runs a step that changes the graph and the index in turn, flagging the
  // state inconsistent if it fails part-way.
  template <typename Step>
  void keeping_consistent(Step step);

  std::filesystem::path snapshot_dir_;
  std::uint64_t embedding_dim_;
  std::string embedding_model_;
  std::uint64_t initial_capacity_;
  snapshot::GraphLimits graph_limits_;
  snapshot::Seen seen_;  // the snapshot version loaded or last written
  Graph graph_;
  VectorIndex vectors_;
  // Ids of nodes removed since the vector index last renumbered its slots,
  // with the slot each one's vector left: a node upserted again under such an
  // id (a file re-indexed) takes that slot over instead of leaving it hidden.
  std::unordered_map<std::string, VectorIndex::Vacancy> vacated_;
  std::vector<IndexedFile> indexed_files_;
  std::unordered_map<std::string, std::size_t> indexed_file_rows_;  // first row of each path
  bool in_transaction_ = false;
  bool has_unsaved_changes_ = false;

  // The journal: whether this Store commits through it, what it logged since
  // its last commit, and where the journal on disk stands as it knows it.
  bool journal_mode_ = false;
  bool replaying_ = false;
  journal::ChangeLog pending_;
  bool pending_overflow_ = false;  // too much to log: the next commit checkpoints
  struct JournalState {
    bool linked = false;
    snapshot::JournalMark mark;  // the loaded snapshot's
    std::uint64_t salt = 0;
    std::uint64_t base = 0;
    std::uint64_t last = 0;
    std::size_t end = 0;  // offset past the last record held
    std::uint64_t device = 0, inode = 0;
    std::size_t bytes = 0;    // record bytes held
    std::size_t vectors = 0;  // embeddings the records enter
  } journal_;
  std::size_t checkpoints_ = 0;
  std::size_t snapshot_bytes_ = 0;  // the loaded snapshot's files, together
  // Set when a failure left graph and index out of step (only a lack of
  // memory part-way through a compaction or a vector step can): every call
  // but a reload refuses, so that nothing inconsistent is read or written.
  bool inconsistent_ = false;
};

}  // namespace ostrel
