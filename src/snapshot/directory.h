// The snapshot directory as several processes share it: where it really is,
// which version of it a Store has seen, the writers' lock beside it, and the
// recovery of swaps that a crash interrupted.
//
// Promises: every recovery, snapshot write and swap of one directory runs under
// an exclusive flock on the sibling file <name>.lock, so whatever <name>.tmp.*
// or <name>.old.* a lock holder finds belongs to a dead process; recovery only
// ever touches names of the exact forms the writer creates, and only
// directories that are empty or hold snapshot files. A symlinked path is
// resolved, and everything happens beside the directory it points to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

// What a Store knows of its directory: the version it loaded or last wrote
// (`current`; unknown before either, and then nothing is checked), and the
// version its last failed save had completed in the temporary directory
// (`unfinished`), which recovery may have swapped in since.
struct Seen {
  Identity current;
  Identity unfinished;
};

// The checked directory with its final component's symlinks followed (the
// swap then happens beside the target, and the link stays a link).
std::filesystem::path resolve_directory(const std::filesystem::path& dir);

// The sibling lock file of a resolved directory: <name>.lock.
std::filesystem::path lock_file(const std::filesystem::path& dir);

// An exclusive flock on the lock file, released when destroyed (and by the
// kernel when its process dies, so a crash never leaves it held).
class WriterLock {
 public:
  // Waits for the lock; creates the lock file (and missing parents when
  // `create_parents`). Throws "snapshot: cannot lock: " + path on failure.
  static WriterLock acquire(const std::filesystem::path& dir, bool create_parents);
  // Takes the lock only if it is free and the lock file can be opened or
  // created; never waits, never throws.
  static std::optional<WriterLock> try_acquire(const std::filesystem::path& dir);
  // Waits for the lock if the lock file can be opened or created (the
  // directory's parent exists and is writable, or the file exists).
  static std::optional<WriterLock> acquire_if_possible(const std::filesystem::path& dir);

  WriterLock(WriterLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  WriterLock& operator=(WriterLock&&) = delete;
  WriterLock(const WriterLock&) = delete;
  ~WriterLock();

 private:
  explicit WriterLock(int fd) : fd_(fd) {}
  // The lock on an opened lock file (waiting for it or not); nullopt, with
  // the file closed, when fd < 0 or the lock is not taken.
  static std::optional<WriterLock> lock_opened(int fd, bool wait);
  int fd_;
};

// Identity of an open directory (and the graph.fb inside it).
Identity identity_of(int dir_fd);
// Identity of the directory at a path: absent when nothing is there.
Identity identity_at(const std::filesystem::path& dir);

// Sibling names of a resolved directory for one save: <name>.tmp.<pid>.<n>
// and <name>.old.<pid>.<n>, with a random n so that two processes with the
// same pid (in different PID namespaces) never share one.
struct SwapNames {
  std::filesystem::path tmp;
  std::filesystem::path old;
};
SwapNames swap_names(const std::filesystem::path& dir);

// True when something that recovery would look at lies beside the directory.
bool has_leftovers(const std::filesystem::path& dir);

// With the writers' lock held: finishes or undoes the swap a crash
// interrupted (when the directory is missing) and removes every other
// leftover temporary or backup directory.
void recover_locked(const std::filesystem::path& dir);

}  // namespace ostrel::snapshot
