// The journalled side of Store: loading the journal after the snapshot,
// commits as appended records, checkpoints, and refresh.
//
// Which journal a snapshot continues is written in the snapshot itself (its
// mark, in manifest.fb): the salt of that journal, the salt of the one it
// folded in, and the last commit it holds. A checkpoint writes the new
// snapshot first and then starts the new journal, both under the writers'
// lock; a crash between the two leaves the old journal beside a snapshot that
// names it as folded in, which loads to the same state. A journal that
// neither salt names is left over from a snapshot that was replaced whole,
// and is ignored.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <string>

#include "base/error.h"
#include "io/env.h"
#include "journal/change_log.h"
#include "journal/journal_file.h"
#include "snapshot/directory.h"
#include "snapshot/snapshot.h"
#include "store/store.h"

namespace ostrel {

namespace fs = std::filesystem;

namespace {

// A replay spends its time entering vectors into the graph, with the edits
// around them: a code file's change replayed (10 vectors, their edges and
// deletions, the graph tidied) costs about what loading 6.5 MB of snapshot
// does (measured at 100 000 nodes by bench/journal.py), so one vector
// counts as this many bytes.
constexpr std::size_t kReplayBytesPerVector = std::size_t{640} << 10;
// The journal is folded in once replaying it would cost a third of loading
// the snapshot, so a load with the journal at its bound costs about 1.33
// times a load of the checkpointed state; small stores fold at 32 MiB.
constexpr std::size_t kCheckpointShare = 3;
constexpr std::size_t kMinCheckpointBound = std::size_t{32} << 20;

std::uint64_t random_salt() {
  std::uint64_t salt = 0;
  while (salt == 0) salt = snapshot::random_id();
  return salt;
}

[[noreturn]] void changed_on_disk(const fs::path& shown) {
  fail(ErrorKind::conflict, "snapshot: changed on disk since it was loaded: " + shown.string());
}

}  // namespace

// Replays a record's changes through the Store's own calls, unlogged.
class Store::Replayer final : public journal::ChangeVisitor {
 public:
  explicit Replayer(Store& store) : store_(store) {}
  void upsert_node(const NodeData& node) override { store_.upsert_node(node); }
  void upsert_nodes(const std::vector<NodeData>& nodes) override { store_.upsert_nodes(nodes); }
  void upsert_edge(const std::string& source_id, const std::string& target_id,
                   std::int32_t edge_type, const std::string& source_file,
                   const std::string& git_sha, std::int64_t indexed_at) override {
    store_.upsert_edge(source_id, target_id, edge_type, source_file, git_sha, indexed_at);
  }
  void delete_node(const std::string& node_id) override { store_.delete_node(node_id); }
  void delete_nodes_for_file(const std::string& source_file) override {
    store_.delete_nodes_for_file(source_file);
  }
  void record_indexed_file(const std::string& file_path, const std::string& git_sha,
                           std::int64_t indexed_at) override {
    store_.record_indexed_file(file_path, git_sha, indexed_at);
  }
  void tidy() override { store_.rebuild_if_dirty(); }

 private:
  Store& store_;
};

std::optional<fs::path> Store::journal_directory() const {
  try {
    return snapshot::resolve_directory(snapshot::checked_directory(snapshot_dir_));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

journal::JournalFile Store::open_journal(const fs::path& dir, bool writable) {
  struct stat info {};
  std::optional<uid_t> owner;
  if (io::env().stat(dir.c_str(), &info) == 0) owner = info.st_uid;
  return journal::JournalFile::open(journal::journal_path(dir), writable, owner);
}

journal::ChangeLog* Store::log() {
  if (!journal_mode_ || replaying_ || pending_overflow_) return nullptr;
  // A transaction too large to keep in memory as a record is committed by a
  // checkpoint instead, which writes the state itself.
  if (pending_.bytes().size() > journal_bound()) {
    pending_.clear();
    pending_overflow_ = true;
    return nullptr;
  }
  return &pending_;
}

std::size_t Store::journal_cost() const {
  return journal_.bytes + journal_.vectors * kReplayBytesPerVector;
}

std::size_t Store::journal_bound() const {
  return std::max(kMinCheckpointBound, snapshot_bytes_ / kCheckpointShare);
}

std::size_t Store::snapshot_bytes(const fs::path& dir) {
  const int fd = io::env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::vector<std::string> names;
  std::size_t total = 0;
  if (io::env().list(fd, names) == 0)
    for (const std::string& name : names) {
      struct stat info {};
      if (snapshot::is_snapshot_file_name(name) &&
          io::env().fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
        total += static_cast<std::size_t>(info.st_size);
    }
  io::env().close(fd);
  return total;
}

Store::JournalInfo Store::journal_info() const {
  JournalInfo info;
  info.linked = journal_.linked;
  info.base = journal_.base;
  info.last = journal_.last;
  info.bytes = journal_.end;
  info.checkpoints = checkpoints_;
  info.bound = journal_bound();
  info.cost = journal_cost();
  return info;
}

void Store::replay_journal(journal::JournalFile& file, const snapshot::JournalMark& mark) {
  journal_ = JournalState();
  journal_.mark = mark;
  journal_.last = mark.sequence;
  journal_.base = mark.sequence;
  if (!mark.present || !file.is_open()) return;
  const journal::Header& header = file.header();
  if (header.salt == mark.salt) {
    if (header.base != mark.sequence)
      fail(ErrorKind::corruption, "journal: refusing " + file.path().string() +
                                      ": it continues commit " + std::to_string(header.base) +
                                      ", the snapshot holds the commits up to " +
                                      std::to_string(mark.sequence));
    const journal::Contents contents = file.read(journal::kHeaderSize, header.base + 1);
    apply_records(file, contents.records);
    journal_.linked = true;
    journal_.salt = header.salt;
    journal_.base = header.base;
    journal_.last = header.base + contents.records.size();
    journal_.end = contents.end;
    journal_.device = file.device();
    journal_.inode = file.inode();
  }
  // Else the journal is one the snapshot folded in (a checkpoint stopped
  // before it started the next), or a leftover: nothing in it is newer.
}

void Store::apply_records(const journal::JournalFile& file,
                          const std::vector<journal::Record>& records) {
  std::vector<std::size_t> vectors(records.size(), 0);
  for (std::size_t r = 0; r < records.size(); ++r) {
    const std::string why = journal::check_changes(records[r].changes, &vectors[r]);
    if (!why.empty())
      fail(ErrorKind::corruption, "journal: damaged record at offset " +
                                      std::to_string(records[r].offset) + " of " +
                                      file.path().string() + ": " + why);
  }
  // Replayed changes are on disk already: they leave the flag as it was.
  const bool unsaved = has_unsaved_changes_;
  replaying_ = true;
  Replayer replayer(*this);
  for (std::size_t r = 0; r < records.size(); ++r) {
    try {
      journal::replay_changes(records[r].changes, replayer);
    } catch (const std::bad_alloc&) {
      replaying_ = false;
      throw;
    } catch (const std::exception& e) {
      replaying_ = false;
      fail(ErrorKind::corruption, "journal: commit " + std::to_string(records[r].sequence) +
                                      " at offset " + std::to_string(records[r].offset) + " of " +
                                      file.path().string() + " does not apply: " + e.what());
    }
    journal_.bytes += journal::kRecordHeaderSize + records[r].changes.size();
    journal_.vectors += vectors[r];
  }
  replaying_ = false;
  has_unsaved_changes_ = unsaved;
}

void Store::check_journal_unchanged(const fs::path& dir) const {
  if (!journal_.mark.present) return;
  const journal::JournalFile file = open_journal(dir, false);
  if (!file.is_open() || file.header().salt != journal_.mark.salt) return;
  // The journal that continues our snapshot: it must hold no commit past ours.
  const bool ours = journal_.linked && file.inode() == journal_.inode &&
                    file.device() == journal_.device;
  const std::size_t from = ours ? journal_.end : journal::kHeaderSize;
  const std::uint64_t next = ours ? journal_.last + 1 : file.header().base + 1;
  if (!file.read(from, next).records.empty()) changed_on_disk(snapshot_dir_);
}

bool Store::settle_attempted_checkpoint(const fs::path& dir) {
  if (!attempted_.present) return false;
  const snapshot::JournalMark mark = attempted_;
  if (snapshot::has_leftovers(dir)) snapshot::recover_locked(dir);
  const snapshot::Identity found = snapshot::identity_at(dir);
  if (found == seen_.current) {
    attempted_ = snapshot::JournalMark();  // it never landed
    return false;
  }
  if (seen_.unfinished.kind == snapshot::Identity::Kind::unknown || found != seen_.unfinished)
    changed_on_disk(snapshot_dir_);
  // It is in place: its journal is started here, and this Store continues it.
  const bool holds_pending = mark.sequence == journal_.last + 1;
  journal::JournalFile file =
      journal::JournalFile::create(journal::journal_path(dir), {mark.salt, mark.sequence});
  seen_.current = found;
  seen_.unfinished = snapshot::Identity();
  attempted_ = snapshot::JournalMark();
  journal_ = JournalState();
  journal_.linked = true;
  journal_.mark = mark;
  journal_.salt = mark.salt;
  journal_.base = journal_.last = mark.sequence;
  journal_.end = journal::kHeaderSize;
  journal_.device = file.device();
  journal_.inode = file.inode();
  if (holds_pending) {
    pending_.clear();
    pending_overflow_ = false;
  }
  return holds_pending;
}

void Store::commit_to_journal(Readers* readers) {
  check_consistent();
  if (attempted_.present) {
    const auto dir = journal_directory();
    if (dir) {
      const snapshot::WriterLock lock = snapshot::WriterLock::acquire(*dir, true);
      if (settle_attempted_checkpoint(*dir)) return;
    }
  }
  const bool nothing = pending_.empty() && !pending_overflow_;
  if (journal_.linked && !pending_overflow_) {
    if (nothing) {
      // Nothing to append; the commit still refuses to pretend a state
      // others have moved past is theirs too.
      const auto dir = journal_directory();
      if (!dir) fail(ErrorKind::usage, "journal: no journal can be kept beside " + snapshot_dir_.string());
      const snapshot::WriterLock lock = snapshot::WriterLock::acquire(*dir, true);
      if (snapshot::identity_at(*dir) != seen_.current) changed_on_disk(snapshot_dir_);
      check_journal_unchanged(*dir);
      return;
    }
    append_to_journal();
    if (journal_cost() > journal_bound()) {
      // The commit is durable: a checkpoint that fails now leaves a longer
      // journal, folded in by a later one.
      try {
        write_checkpoint(readers, journal_.last);
      } catch (const Error&) {
      }
    }
    return;
  }
  write_checkpoint(readers, journal_.last + 1);
}

void Store::append_to_journal() {
  const auto dir = journal_directory();
  if (!dir) fail(ErrorKind::usage, "journal: no journal can be kept beside " + snapshot_dir_.string());
  const snapshot::WriterLock lock = snapshot::WriterLock::acquire(*dir, true);
  if (snapshot::has_leftovers(*dir)) snapshot::recover_locked(*dir);
  if (snapshot::identity_at(*dir) != seen_.current) changed_on_disk(snapshot_dir_);
  journal::JournalFile file = open_journal(*dir, true);
  if (!file.is_open() || file.inode() != journal_.inode || file.device() != journal_.device ||
      file.header().salt != journal_.salt)
    changed_on_disk(snapshot_dir_);
  // Another writer's commit since ours shows as a record past our end; what
  // else lies there is a torn tail, which the append cuts off.
  if (!file.read(journal_.end, journal_.last + 1).records.empty()) changed_on_disk(snapshot_dir_);
  file.append(journal_.end, journal_.last + 1, pending_.bytes());
  journal_.end += journal::kRecordHeaderSize + pending_.bytes().size();
  journal_.bytes += journal::kRecordHeaderSize + pending_.bytes().size();
  journal_.vectors += pending_.vectors();
  journal_.last += 1;
  pending_.clear();
}

void Store::write_checkpoint(Readers* readers, std::uint64_t sequence) {
  check_consistent();
  const auto dir = journal_directory();
  if (!dir) fail(ErrorKind::usage, "journal: no journal can be kept beside " + snapshot_dir_.string());
  check_writable();
  rebuild_if_dirty();
  snapshot::JournalMark mark;
  mark.present = true;
  mark.salt = random_salt();
  mark.previous_salt = journal_.linked ? journal_.salt : 0;
  mark.sequence = sequence;
  bool started = false;
  snapshot::WriteHooks hooks;
  hooks.mark = &mark;
  hooks.locked = [&] { check_journal_unchanged(*dir); };
  hooks.swapped = [&] {
    // The snapshot is in place: a journal that cannot be started now leaves
    // the old one, which the new snapshot names as folded in.
    try {
      journal::JournalFile::create(journal::journal_path(*dir), {mark.salt, mark.sequence});
      started = true;
    } catch (const Error&) {
    }
  };
  Store fresh(snapshot_dir_.string(), embedding_dim_, embedding_model_, initial_capacity_, 0,
              journal_mode_);
  fresh.graph_limits_ = graph_limits_;
  bool loaded = false;
  {
    // The state is only read meanwhile: readers go on.
    struct Admit {
      Readers* readers;
      explicit Admit(Readers* r) : readers(r) {
        if (readers != nullptr) readers->admit();
      }
      ~Admit() {
        if (readers != nullptr) readers->exclude();
      }
    } admitted(readers);
    try {
      snapshot::write(*dir, graph_, vectors_, indexed_files_, seen_, graph_limits_, hooks);
    } catch (...) {
      // A swap stopped part-way may still be finished by recovery: the next
      // commit looks before it writes anything.
      attempted_ = mark;
      throw;
    }
    attempted_ = snapshot::JournalMark();
    pending_.clear();
    pending_overflow_ = false;
    ++checkpoints_;
    journal_.linked = false;
    journal_.mark = mark;
    journal_.last = sequence;
    journal_.base = sequence;
    // What this Store holds must be what a load of the checkpoint gives,
    // down to the vector graph's state, so that commits replayed by others
    // build what it builds: it takes on a fresh load.
    if (started) {
      try {
        fresh.load_if_present();
        loaded = fresh.journal_.linked && fresh.journal_.last == sequence;
      } catch (const std::exception&) {
      }
    }
  }
  if (loaded) adopt(std::move(fresh));
}

void Store::adopt(Store&& fresh) {
  const std::size_t threads = vectors_.threads();
  graph_ = std::move(fresh.graph_);
  vectors_ = std::move(fresh.vectors_);
  vectors_.set_threads(threads);
  vacated_ = std::move(fresh.vacated_);
  indexed_files_ = std::move(fresh.indexed_files_);
  indexed_file_rows_ = std::move(fresh.indexed_file_rows_);
  seen_ = fresh.seen_;
  journal_ = fresh.journal_;
  snapshot_bytes_ = fresh.snapshot_bytes_;
  inconsistent_ = false;
}

void Store::checkpoint(Readers* readers) {
  if (!journal_mode_)
    fail(ErrorKind::usage, "checkpoint: the store is not journalled (construct it with journal=True)");
  if (in_transaction_ || has_unsaved_changes_)
    fail(ErrorKind::usage, "checkpoint: the store has unsaved changes: commit or roll back first");
  write_checkpoint(readers, journal_.last);
}

Store::Refreshed Store::refresh() {
  if (in_transaction_ || has_unsaved_changes_)
    fail(ErrorKind::usage, "refresh: the store has unsaved changes: commit or roll back first");
  const auto dir = journal_directory();
  auto reload = [&] {
    reset();
    load_if_present();
    return Refreshed::reloaded;
  };
  if (!dir || inconsistent_) return reload();
  try {
    const journal::JournalFile file =
        open_journal(*dir, false);
    if (snapshot::identity_at(*dir) != seen_.current) return reload();
    if (!journal_.linked) {
      // A journal started since for our snapshot is loaded with it.
      if (file.is_open() && journal_.mark.present && file.header().salt == journal_.mark.salt)
        return reload();
      return Refreshed::unchanged;
    }
    if (!file.is_open() || file.inode() != journal_.inode || file.device() != journal_.device ||
        file.header().salt != journal_.salt)
      return reload();
    const journal::Contents contents = file.read(journal_.end, journal_.last + 1);
    if (contents.records.empty()) return Refreshed::unchanged;
    apply_records(file, contents.records);
    journal_.last += contents.records.size();
    journal_.end = contents.end;
    return Refreshed::replayed;
  } catch (...) {
    // As a failed initialize leaves it.
    reset();
    seen_ = snapshot::Seen();
    throw;
  }
}

}  // namespace ostrel
