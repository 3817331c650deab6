// The snapshot directory as several processes share it: where it really is,
// which version of it a Store has seen, the writers' lock beside it, and the
// recovery of swaps that a crash interrupted.
//
// Promises: every recovery, snapshot write and swap of one directory runs under
// an exclusive flock on the sibling file <name>.lock, so whatever <name>.tmp.*
// or <name>.old.* a lock holder finds belongs to a dead process; recovery only
// ever touches names of the exact forms the writer creates, and removes only
// temporary directories that hold nothing but snapshot files (or nothing) and
// backups whose files are the store's own (or none). What it leaves, it
// names. Nobody waits for the lock longer than kLockWait. A symlinked path is
// resolved, and everything happens beside the directory it points to.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "io/file_io.h"
#include <vector>

namespace ostrel::snapshot {

// Which version of the snapshot directory was seen: the directory's and its
// graph.fb's inodes, plus graph.fb's size and modification time (so that an
// inode number reused by a later snapshot is not taken for the old one).
struct Identity {
  enum class Kind : std::uint8_t { unknown, absent, present };
  Kind kind = Kind::unknown;
  std::uint64_t device = 0;
  std::uint64_t dir_inode = 0;
  std::uint64_t graph_inode = 0;
  std::uint64_t graph_size = 0;
  std::int64_t graph_mtime_ns = 0;

  bool operator==(const Identity& other) const;
  bool operator!=(const Identity& other) const { return !(*this == other); }
};

// What was left beside a snapshot directory and could not be tidied, one
// sentence per entry naming its path and why: a replaced directory that
// could not be removed, a directory named like the writer's that does not
// hold the store's own files. None of it is an error: the caller is told.
using LeftBehind = std::vector<std::string>;

// What a Store knows of its directory: the version it loaded or last wrote
// (`current`; unknown before either, or after a load that failed). A write
// replaces only the version in `current`; where `current` is absent or
// unknown, only a directory with no snapshot in it. `check` false writes over
// whatever snapshot is there (tools and tests). `left_behind` gathers what
// loads and writes left beside the directory, until the Store's caller
// takes it.
struct Seen {
  Identity current;
  bool check = true;
  LeftBehind left_behind;
};

// How long a writer waits for the writers' lock, and a reader for a writer
// that is between its two renames, before giving up. A commit of a large
// store holds the lock for some seconds; a holder that keeps it longer is
// stopped or stuck, and waiting on would hang the caller with no word.
inline constexpr std::chrono::seconds kLockWait{10};

// What lies at a snapshot path: nothing, an empty directory, a directory of
// snapshot files only, or something a snapshot write must not replace (a
// file, a directory holding anything else); `foreign` then says what.
struct Contents {
  enum class Kind : std::uint8_t { missing, empty, snapshot, foreign };
  Kind kind = Kind::missing;
  std::string foreign;
};
Contents contents_of(const std::filesystem::path& dir);
// True for the names of the files a snapshot directory holds: graph.fb,
// vectors.usearch, manifest.fb and the parts of a split graph.
bool is_snapshot_file_name(const std::string& name);

// A directory of the writer's making found where recovery would look: the
// complete version that recovery would move back in place of a missing
// directory (empty when there is none).
std::filesystem::path version_beside(const std::filesystem::path& dir);

// The checked directory with its final component's symlinks followed (the
// swap then happens beside the target, and the link stays a link).
std::filesystem::path resolve_directory(const std::filesystem::path& dir);

// The sibling lock file of a resolved directory: <name>.lock.
std::filesystem::path lock_file(const std::filesystem::path& dir);

// An exclusive flock on the lock file, released when destroyed (and by the
// kernel when its process dies, so a crash never leaves it held). The lock
// file is opened without following a symbolic link and without waiting (a
// FIFO would block an open for reading), and only a regular file is used.
class WriterLock {
 public:
  // Waits up to kLockWait for the lock; creates the lock file (and missing
  // parents when `create_parents`). Throws "snapshot: cannot lock: " + path +
  // the reason: the open's error, "not a regular file", or "still held by
  // process <pid> after waiting 10 s" (the pid when the system tells it).
  static WriterLock acquire(const std::filesystem::path& dir, bool create_parents);
  // Takes the lock only if it is free and the lock file can be opened or
  // created; never waits, never throws.
  static std::optional<WriterLock> try_acquire(const std::filesystem::path& dir);
  // For a reader: waits up to kLockWait for the lock if the lock file exists
  // (a reader creates nothing). Nullopt when there is no lock file, or, with
  // `why` set to the reason as acquire words it, when it cannot be had.
  static std::optional<WriterLock> acquire_if_possible(const std::filesystem::path& dir,
                                                       std::string& why);

  WriterLock(WriterLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  int fd_;
};

// Identity of an open directory (and the graph.fb inside it); unknown, with
// errno set, when the system cannot tell (a graph.fb that is not there is no
// failure).
Identity identity_of(int dir_fd);
// Identity of the directory at a path: absent when nothing is there. Throws
// when the system cannot tell: a version taken for another's would refuse
// this Store's own next commit, or let another's pass for its own.
Identity identity_at(const std::filesystem::path& dir);

// Sibling names of a resolved directory for one save: <name>.tmp.<pid>.<n>
// and <name>.old.<pid>.<n>, with a random n so that two processes with the
// same pid (in different PID namespaces) never share one.
struct SwapNames {
  std::filesystem::path tmp;
  std::filesystem::path old;
};
SwapNames swap_names(const std::filesystem::path& dir);
// A random 64-bit number (names, a snapshot's parts' common mark).
std::uint64_t random_id();

// Why a removal failed, as a leftover's report says it.
std::string removal_failure(const io::FileError& e);

// Removes a directory of snapshot files: each file, graph.fb last (a removal
// cut short leaves a directory recovery still knows), then the directory.
// Leaves it whole, returning false, when it is not a real directory or holds
// anything but snapshot files (also when such an entry appears meanwhile);
// throws io::FileError when a removal fails.
bool remove_snapshot_directory(const std::filesystem::path& dir);

// True when something that recovery would look at lies beside the directory.
bool has_leftovers(const std::filesystem::path& dir);

// With the writers' lock held: undoes the swap a crash interrupted (when the
// directory is missing, the backup the swap had moved aside comes back: the
// commit never reported success) and removes every other leftover: a
// temporary directory that holds nothing but snapshot files, a backup whose
// files are all the store's own (each one a well-formed snapshot or index
// file, graph.fb among them), an empty one. Anything else stays, and so does
// what cannot be removed; each is named in `left`.
void recover_locked(const std::filesystem::path& dir, LeftBehind& left);

}  // namespace ostrel::snapshot
