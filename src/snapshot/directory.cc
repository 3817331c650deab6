// The writers' lock, the identity of a snapshot version, and recovery.
#include "snapshot/directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "io/file_system.h"
#include "snapshot/graph_file.h"
#include "snapshot/snapshot.h"
#include "vector/index_file_check.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

constexpr const char* kTmpTag = ".tmp.";
constexpr const char* kOldTag = ".old.";
constexpr const char* kSnapshotFiles[] = {"graph.fb", "vectors.usearch", "manifest.fb"};
constexpr int kMaxSymlinkHops = 40;

fs::path parent_of(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// What lies at a path could not be told (no permission, an I/O error).
[[noreturn]] void cannot_inspect(const fs::path& path, int error) {
  io::refuse_call("snapshot: cannot inspect", path,
                  std::error_code(error, std::generic_category()));
}

bool all_digits(const std::string& text, std::size_t from, std::size_t to) {
  if (from >= to) return false;
  for (std::size_t i = from; i < to; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// The suffix after "<name><tag>" when `entry` has exactly a form the writer
// creates: digits (the pid, as older versions named them), or digits "."
// digits (pid and random part). Empty otherwise.
std::string leftover_suffix(const std::string& entry, const std::string& prefix) {
  if (entry.size() <= prefix.size() || entry.compare(0, prefix.size(), prefix) != 0) return "";
  const std::size_t start = prefix.size();
  const std::size_t dot = entry.find('.', start);
  const bool ok = dot == std::string::npos
                      ? all_digits(entry, start, entry.size())
                      : all_digits(entry, start, dot) && all_digits(entry, dot + 1, entry.size());
  return ok ? entry.substr(start) : "";
}

// The entries of a real directory (not a symlink) when it holds nothing but
// snapshot files as regular files; nullopt when it is no such directory.
std::optional<std::vector<std::string>> snapshot_entries(const fs::path& dir) {
  if (io::kind_of(dir) != io::FileKind::directory) return std::nullopt;
  std::vector<std::string> names;
  if (io::list_names(dir, names) != 0) return std::nullopt;
  for (const std::string& name : names)
    if (!is_snapshot_file_name(name) || io::kind_of(dir / name) != io::FileKind::regular)
      return std::nullopt;
  return names;
}

// A real directory holding at least the three snapshot files as regular
// files (and perhaps more: a directory that was the snapshot once, moved
// aside, is brought back as it was). Throws when that cannot be told: a
// complete version taken for an incomplete one would be removed.
bool holds_complete_snapshot(const fs::path& dir) {
  auto kind_at = [](const fs::path& path) {
    const io::FileKind kind = io::kind_of(path);
    if (kind == io::FileKind::unknown) cannot_inspect(path, errno);
    return kind;
  };
  if (kind_at(dir) != io::FileKind::directory) return false;
  for (const char* name : kSnapshotFiles)
    if (kind_at(dir / name) != io::FileKind::regular) return false;
  return true;
}

struct Leftovers {
  std::map<std::string, fs::path> tmp;  // by suffix
  std::map<std::string, fs::path> old;
};

// Entries beside the directory named as the writer names its directories.
Leftovers find_leftovers(const fs::path& dir) {
  Leftovers found;
  const fs::path parent = parent_of(dir);
  const std::string name = dir.filename().string();
  const std::string tmp_prefix = name + kTmpTag;
  const std::string old_prefix = name + kOldTag;
  // What can be listed is looked at; an unreadable parent holds no leftovers.
  std::vector<std::string> entries;
  io::list_names(parent, entries);
  for (const std::string& entry : entries) {
    std::string suffix = leftover_suffix(entry, tmp_prefix);
    auto* into = &found.tmp;
    if (suffix.empty()) {
      suffix = leftover_suffix(entry, old_prefix);
      into = &found.old;
    }
    if (!suffix.empty()) (*into)[suffix] = parent / entry;
  }
  return found;
}

// The version that belongs in place of a missing directory: the complete
// backup a swap moved aside. A swap stopped between its two renames never
// reported success (it failed, or its process died), so the version it
// replaced comes back, and its complete new snapshot beside it goes.
fs::path version_to_restore(const Leftovers& found) {
  for (const auto& [suffix, backup] : found.old)
    if (holds_complete_snapshot(backup)) return backup;
  return {};
}

// Why a backup is not one the store can tell as its own, or "" when it is:
// a real directory holding nothing but snapshot files, graph.fb among them,
// each one's bytes what the store writes (a graph part or manifest that
// verifies as a snapshot buffer, an index file without damage); or an empty
// one. A backup whose removal was cut short still holds its graph.fb.
std::string not_own_backup(const fs::path& dir) {
  const auto names = snapshot_entries(dir);
  if (!names) return "it holds entries that are not snapshot files";
  if (names->empty()) return "";
  if (std::find(names->begin(), names->end(), "graph.fb") == names->end())
    return "it holds no graph.fb";
  for (const std::string& name : *names) {
    std::vector<std::uint8_t> bytes;
    try {
      bytes = io::read_bytes(dir / name);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    const bool own =
        name == "vectors.usearch"
            ? index_file_damage(
                  std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()))
                  .empty()
            : verify_snapshot(bytes);
    if (!own) return "its " + name + " is not a file the store wrote";
  }
  return "";
}

}  // namespace

std::string removal_failure(const io::FileError& e) {
  // refuse_call words it as std::filesystem does: "filesystem error:
  // snapshot: cannot remove: <reason> [<path>]".
  std::string what = e.what();
  const std::string prefix = "filesystem error: snapshot: ";
  if (what.compare(0, prefix.size(), prefix) == 0) what.erase(0, prefix.size());
  return what + " (the next writer tries again)";
}

namespace {

// Removes a leftover directory of the writer's forms, a backup only when
// not_own_backup finds it the store's; what stays is named in `left`.
void tidy(const fs::path& path, bool backup, LeftBehind& left) {
  std::string why = io::kind_of(path) != io::FileKind::directory ? "it is not a directory"
                    : backup                                     ? not_own_backup(path)
                                                                 : "";
  if (why.empty()) {
    try {
      if (remove_snapshot_directory(path)) return;
      why = "it holds entries that are not snapshot files";
    } catch (const io::FileError& e) {
      why = removal_failure(e);
    }
  }
  left.push_back("snapshot: left " + path.string() + " in place: " + why);
}

constexpr int kNotRegular = -2;  // open_lock_file: the path is no regular file

// Opens the lock file without following a symlink (whose target would be
// created) and without blocking (an open of a FIFO for reading waits for a
// writer); anything but a regular file is closed again. -1 with errno set,
// or kNotRegular.
int open_lock_file(const fs::path& path, bool create) {
  const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do fd = io::env().open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  // Created only when missing, so that an existing lock file is opened the
  // same way on a read-only file system too.
  if (fd < 0 && create && errno == ENOENT) {
    do fd = io::env().open(path.c_str(), flags | O_CREAT, 0644);
    while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return -1;
  struct stat info {};
  if (io::env().fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    io::env().close(fd);
    return kNotRegular;
  }
  return fd;
}

// The reason an open_lock_file result is no descriptor, as errors word it.
std::string open_failure(int result, int error) {
  if (result == kNotRegular) return "not a regular file";
  if (error == ELOOP) return "a symbolic link";
  return std::strerror(error);
}

// The process holding a flock on the open file, from /proc/locks; 0 when
// the system does not tell (no /proc, another PID namespace).
long lock_holder(int fd) {
  struct stat info {};
  if (io::env().fstat(fd, &info) != 0) return 0;
  char wanted[64];
  std::snprintf(wanted, sizeof wanted, "%02x:%02x:%llu", major(info.st_dev), minor(info.st_dev),
                static_cast<unsigned long long>(info.st_ino));
  std::string locks;
  if (!io::read_to_end("/proc/locks", locks)) return 0;
  long holder = 0;
  for (std::size_t start = 0, end = 0; holder == 0 && start < locks.size(); start = end + 1) {
    end = std::min(locks.find('\n', start), locks.size());
    const std::string line = locks.substr(start, end - start);
    // "1: FLOCK  ADVISORY  WRITE 1234 fd:01:5678 0 EOF"; a waiter's line has
    // "->" after the number.
    char kind[16], mode[16], access[16], device[64];
    long pid = 0;
    if (line.find("->") != std::string::npos) continue;
    if (std::sscanf(line.c_str(), "%*d: %15s %15s %15s %ld %63s", kind, mode, access, &pid,
                    device) != 5)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && std::strcmp(device, wanted) == 0 && pid > 0)
      holder = pid;
  }
  return holder;
}

enum class Locked { yes, timed_out, failed };

// Takes the flock on fd, waiting at most `wait` (polling: flock itself has
// no time-out). errno is set when it failed.
Locked lock_fd(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (io::env().flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked::yes;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return Locked::failed;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return Locked::timed_out;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

// Opens the lock file and locks it, waiting at most `wait`; -1 with `why`
// set (as errors word it) and `kind` the failure's on failure, and `missing`
// when there is no file.
int open_and_lock(const fs::path& path, bool create, std::chrono::milliseconds wait,
                  std::string& why, bool* missing = nullptr, ErrorKind* kind = nullptr) {
  ErrorKind ignored;
  ErrorKind& failure = kind != nullptr ? *kind : ignored;
  const int fd = open_lock_file(path, create);
  if (fd < 0) {
    if (missing != nullptr) *missing = fd == -1 && errno == ENOENT;
    // Something else than a lock file at its path is the caller's to move.
    failure = fd == kNotRegular || errno == ELOOP ? ErrorKind::usage : ErrorKind::io;
    why = open_failure(fd, errno);
    return -1;
  }
  const Locked locked = lock_fd(fd, wait);
  if (locked == Locked::yes) return fd;
  if (locked == Locked::failed) {
    failure = ErrorKind::io;
    why = std::strerror(errno);
  } else {
    failure = ErrorKind::conflict;
    const long holder = lock_holder(fd);
    why = std::string("still held by ") +
          (holder > 0 ? "process " + std::to_string(holder) : std::string("another process")) +
          " after waiting " + std::to_string(kLockWait.count()) + " s";
  }
  io::env().close(fd);
  return -1;
}

}  // namespace

bool is_snapshot_file_name(const std::string& name) {
  for (const char* file : kSnapshotFiles)
    if (name == file) return true;
  return part_index_of(name).has_value();
}

Contents contents_of(const fs::path& dir) {
  Contents contents;
  const io::FileKind kind = io::kind_of(dir);
  if (kind == io::FileKind::missing) return contents;
  if (kind == io::FileKind::unknown) cannot_inspect(dir, errno);
  if (kind != io::FileKind::directory) {
    contents.kind = Contents::Kind::foreign;
    contents.foreign = "not a directory";
    return contents;
  }
  contents.kind = Contents::Kind::empty;
  std::vector<std::string> names;
  const int error = io::list_names(dir, names);
  for (const std::string& name : names) {
    const io::FileKind type =
        is_snapshot_file_name(name) ? io::kind_of(dir / name) : io::FileKind::unknown;
    // An entry gone between the listing and its status (another writer's
    // swap moved the directory away) was no foreign file.
    if (type == io::FileKind::missing) continue;
    if (type != io::FileKind::regular) {
      contents.kind = Contents::Kind::foreign;
      contents.foreign = "it holds '" + name + "', which is not a snapshot file";
      return contents;
    }
    contents.kind = Contents::Kind::snapshot;
  }
  if (error == ENOENT || error == ENOTDIR) return Contents();  // moved away meanwhile
  if (error != 0)
    io::refuse_call("snapshot: cannot list", dir, std::error_code(error, std::generic_category()));
  return contents;
}

fs::path version_beside(const fs::path& dir) {
  return version_to_restore(find_leftovers(dir));
}

bool remove_snapshot_directory(const fs::path& dir) {
  auto names = snapshot_entries(dir);
  if (!names) return false;
  std::stable_partition(names->begin(), names->end(),
                        [](const std::string& name) { return name != "graph.fb"; });
  for (const std::string& name : *names) {
    const fs::path file = dir / name;
    if (io::env().unlink(file.c_str()) != 0 && errno != ENOENT)
      io::refuse_call("snapshot: cannot remove", file,
                      std::error_code(errno, std::generic_category()));
  }
  if (io::env().rmdir(dir.c_str()) == 0) return true;
  // Something was put there meanwhile: it stays, with its directory.
  if (errno == ENOTEMPTY || errno == EEXIST) return false;
  io::refuse_call("snapshot: cannot remove", dir, std::error_code(errno, std::generic_category()));
}

namespace {

std::uint64_t random_part() {
  std::uint64_t value = 0;
  if (::getrandom(&value, sizeof value, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof value)) {
    // No entropy yet (early boot): the clock and a per-process counter still
    // separate two processes that share a pid.
    static std::uint64_t counter = 0;
    value =
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter << 48);
  }
  return value;
}

}  // namespace

bool Identity::operator==(const Identity& other) const {
  return kind == other.kind && device == other.device && dir_inode == other.dir_inode &&
         graph_inode == other.graph_inode && graph_size == other.graph_size &&
         graph_mtime_ns == other.graph_mtime_ns;
}

fs::path resolve_directory(const fs::path& dir_arg) {
  fs::path dir = checked_directory(dir_arg);
  for (int hops = 0;; ++hops) {
    if (io::kind_of(dir) != io::FileKind::symlink) return dir;
    if (hops == kMaxSymlinkHops)
      fail(ErrorKind::usage, "snapshot: too many levels of symbolic links: " + dir_arg.string());
    const fs::path target = io::read_link(dir);
    // Not normalised: "a/../b" must go through a's target, as the kernel does.
    dir = checked_directory(target.is_absolute() ? target : dir.parent_path() / target);
  }
}

fs::path lock_file(const fs::path& dir) {
  return dir.parent_path() / (dir.filename().string() + ".lock");
}

WriterLock WriterLock::acquire(const fs::path& dir, bool create_parents) {
  const fs::path path = lock_file(dir);
  if (create_parents && !dir.parent_path().empty()) io::make_directories(dir.parent_path());
  std::string why;
  ErrorKind kind = ErrorKind::io;
  const int fd = open_and_lock(path, true, kLockWait, why, nullptr, &kind);
  if (fd < 0) fail(kind, "snapshot: cannot lock: " + path.string() + ": " + why);
  return WriterLock(fd);
}

std::optional<WriterLock> WriterLock::try_acquire(const fs::path& dir) {
  std::string why;
  const int fd = open_and_lock(lock_file(dir), true, std::chrono::milliseconds(0), why);
  if (fd < 0) return std::nullopt;
  return WriterLock(fd);
}

std::optional<WriterLock> WriterLock::acquire_if_possible(const fs::path& dir, std::string& why) {
  // No lock file means no writer has ever started here: there is nothing to
  // wait for, and a reader creates nothing.
  bool missing = false;
  const int fd = open_and_lock(lock_file(dir), false, kLockWait, why, &missing);
  if (fd < 0) {
    if (missing) why.clear();
    return std::nullopt;
  }
  return WriterLock(fd);
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) io::env().close(fd_);  // closing the last descriptor releases the flock
}

Identity identity_of(int dir_fd) {
  Identity id;
  struct stat dir_info {};
  if (io::env().fstat(dir_fd, &dir_info) != 0) return id;
  id.kind = Identity::Kind::present;
  id.device = dir_info.st_dev;
  id.dir_inode = dir_info.st_ino;
  struct stat graph_info {};
  if (io::env().fstatat(dir_fd, "graph.fb", &graph_info, 0) == 0) {
    id.graph_inode = graph_info.st_ino;
    id.graph_size = static_cast<std::uint64_t>(graph_info.st_size);
    id.graph_mtime_ns =
        std::int64_t{graph_info.st_mtim.tv_sec} * 1000000000 + graph_info.st_mtim.tv_nsec;
  } else if (errno != ENOENT) {
    return Identity();
  }
  return id;
}

Identity identity_at(const fs::path& dir) {
  const int fd = io::env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Identity absent;
      absent.kind = Identity::Kind::absent;
      return absent;
    }
    fail(ErrorKind::io,
         "snapshot: cannot open for read: " + dir.string() + ": " + std::strerror(errno));
  }
  const Identity id = identity_of(fd);
  const int error = errno;
  io::env().close(fd);
  if (id.kind == Identity::Kind::unknown)
    fail(ErrorKind::io,
         "snapshot: cannot open for read: " + dir.string() + ": " + std::strerror(error));
  return id;
}

std::uint64_t random_id() {
  return random_part();
}

SwapNames swap_names(const fs::path& dir) {
  const std::string suffix = std::to_string(::getpid()) + "." + std::to_string(random_part());
  const std::string name = dir.filename().string();
  return {dir.parent_path() / (name + kTmpTag + suffix),
          dir.parent_path() / (name + kOldTag + suffix)};
}

bool has_leftovers(const fs::path& dir) {
  const Leftovers found = find_leftovers(dir);
  return !found.tmp.empty() || !found.old.empty();
}

void recover_locked(const fs::path& dir, LeftBehind& left) {
  const fs::path parent = parent_of(dir);
  if (!io::is_directory(parent)) return;
  const Leftovers found = find_leftovers(dir);
  if (found.tmp.empty() && found.old.empty()) return;

  // A directory that may be in place is not replaced, and the versions
  // beside it are not removed, on a guess.
  const io::FileKind in_place = io::kind_of(dir);
  if (in_place == io::FileKind::unknown) cannot_inspect(dir, errno);
  fs::path restored;
  if (in_place == io::FileKind::missing) {
    // A swap stopped between its two renames.
    restored = version_to_restore(found);
    if (!restored.empty()) {
      io::rename_path(restored, dir);
      io::sync_path(parent, true);
    }
  }
  // Everything else of the writer's forms belongs to a process that died
  // (the lock is ours): a backup already replaced, a temporary directory
  // never swapped in. A temporary directory may hold files cut short, so
  // any of snapshot files goes; a backup was a whole snapshot, and goes only
  // when its files are the store's own.
  for (const auto& [suffix, path] : found.tmp) tidy(path, false, left);
  for (const auto& [suffix, path] : found.old)
    if (path != restored) tidy(path, true, left);
}

}  // namespace ostrel::snapshot
