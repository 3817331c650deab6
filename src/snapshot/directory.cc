// The writers' lock, the identity of a snapshot version, and recovery.
#include "snapshot/directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "io/file_io.h"
#include "snapshot/snapshot.h"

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

bool is_snapshot_file_name(const std::string& name) {
  for (const char* file : kSnapshotFiles)
    if (name == file) return true;
  return false;
}

// A real directory (not a symlink) that is empty or holds snapshot files as
// regular files (a writer's temporary directory, or a former snapshot
// directory moved aside, which may also hold files placed there by hand);
// with `complete`, all three of them.
bool holds_snapshot_files(const fs::path& dir, bool complete) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) return false;
  std::size_t entries = 0, snapshot_files = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++entries;
    std::error_code file_ec;
    if (is_snapshot_file_name(it->path().filename().string()) &&
        fs::symlink_status(it->path(), file_ec).type() == fs::file_type::regular)
      ++snapshot_files;
  }
  if (ec) return false;
  if (complete) return snapshot_files == std::size(kSnapshotFiles);
  return entries == 0 || snapshot_files > 0;
}

struct Leftovers {
  std::map<std::string, fs::path> tmp;  // by suffix
  std::map<std::string, fs::path> old;
};

// Leftovers by name only, or (`checked`) only those that recovery may touch.
Leftovers find_leftovers(const fs::path& dir, bool checked) {
  Leftovers found;
  std::error_code ec;
  const fs::path parent = parent_of(dir);
  const std::string name = dir.filename().string();
  const std::string tmp_prefix = name + kTmpTag;
  const std::string old_prefix = name + kOldTag;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    std::string suffix = leftover_suffix(entry, tmp_prefix);
    auto* into = &found.tmp;
    if (suffix.empty()) {
      suffix = leftover_suffix(entry, old_prefix);
      into = &found.old;
    }
    if (suffix.empty()) continue;
    if (checked && !holds_snapshot_files(it->path(), false)) continue;
    (*into)[suffix] = it->path();
  }
  return found;
}

int open_lock_file(const fs::path& path, bool create) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create)
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644);
  return fd;
}

bool lock_fd(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0)
    if (errno != EINTR) return false;
  return true;
}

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
    std::error_code ec;
    if (fs::symlink_status(dir, ec).type() != fs::file_type::symlink) return dir;
    if (hops == kMaxSymlinkHops)
      throw std::runtime_error("snapshot: too many levels of symbolic links: " + dir_arg.string());
    const fs::path target = fs::read_symlink(dir);
    // Not normalised: "a/../b" must go through a's target, as the kernel does.
    dir = checked_directory(target.is_absolute() ? target : dir.parent_path() / target);
  }
}

fs::path lock_file(const fs::path& dir) {
  return dir.parent_path() / (dir.filename().string() + ".lock");
}

WriterLock WriterLock::acquire(const fs::path& dir, bool create_parents) {
  const fs::path path = lock_file(dir);
  if (create_parents && !dir.parent_path().empty()) fs::create_directories(dir.parent_path());
  const int fd = open_lock_file(path, true);
  if (fd < 0 || !lock_fd(fd, true)) {
    const int error = errno;
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("snapshot: cannot lock: " + path.string() + ": " +
                             std::strerror(error));
  }
  return WriterLock(fd);
}

std::optional<WriterLock> WriterLock::lock_opened(int fd, bool wait) {
  if (fd < 0) return std::nullopt;
  if (!lock_fd(fd, wait)) {
    ::close(fd);
    return std::nullopt;
  }
  return WriterLock(fd);
}

std::optional<WriterLock> WriterLock::try_acquire(const fs::path& dir) {
  return lock_opened(open_lock_file(lock_file(dir), true), false);
}

std::optional<WriterLock> WriterLock::acquire_if_possible(const fs::path& dir) {
  // No lock file means no writer has ever started here: there is nothing to
  // wait for, and a reader creates nothing.
  return lock_opened(open_lock_file(lock_file(dir), false), true);
}

WriterLock::~WriterLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the last descriptor releases the flock
}

Identity identity_of(int dir_fd) {
  Identity id;
  struct stat dir_info {};
  if (::fstat(dir_fd, &dir_info) != 0) return id;
  id.kind = Identity::Kind::present;
  id.device = dir_info.st_dev;
  id.dir_inode = dir_info.st_ino;
  struct stat graph_info {};
  if (::fstatat(dir_fd, "graph.fb", &graph_info, 0) == 0) {
    id.graph_inode = graph_info.st_ino;
    id.graph_size = static_cast<std::uint64_t>(graph_info.st_size);
    id.graph_mtime_ns =
        std::int64_t{graph_info.st_mtim.tv_sec} * 1000000000 + graph_info.st_mtim.tv_nsec;
  }
  return id;
}

Identity identity_at(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      Identity absent;
      absent.kind = Identity::Kind::absent;
      return absent;
    }
    throw std::runtime_error("snapshot: cannot open for read: " + dir.string() + ": " +
                             std::strerror(errno));
  }
  const Identity id = identity_of(fd);
  ::close(fd);
  return id;
}

SwapNames swap_names(const fs::path& dir) {
  const std::string suffix = std::to_string(::getpid()) + "." + std::to_string(random_part());
  const std::string name = dir.filename().string();
  return {dir.parent_path() / (name + kTmpTag + suffix),
          dir.parent_path() / (name + kOldTag + suffix)};
}

bool has_leftovers(const fs::path& dir) {
  const Leftovers found = find_leftovers(dir, false);
  return !found.tmp.empty() || !found.old.empty();
}

void recover_locked(const fs::path& dir) {
  const fs::path parent = parent_of(dir);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return;
  Leftovers found = find_leftovers(dir, true);
  if (found.tmp.empty() && found.old.empty()) return;

  if (fs::symlink_status(dir, ec).type() == fs::file_type::not_found) {
    // A swap stopped between its two renames. Its new snapshot is complete
    // whenever the writer had already moved the directory aside to the backup
    // with the same suffix; otherwise the backup itself comes back.
    fs::path restore;
    for (const auto& [suffix, backup] : found.old) {
      auto tmp = found.tmp.find(suffix);
      if (tmp != found.tmp.end() && holds_snapshot_files(tmp->second, true)) {
        restore = tmp->second;
        found.tmp.erase(tmp);
        break;
      }
    }
    if (restore.empty()) {
      for (auto it = found.old.begin(); it != found.old.end(); ++it) {
        if (holds_snapshot_files(it->second, true)) {
          restore = it->second;
          found.old.erase(it);
          break;
        }
      }
    }
    if (!restore.empty()) {
      fs::rename(restore, dir);
      io::sync_path(parent, true);
    }
  }
  // Everything else of the writer's forms belongs to a process that died
  // (the lock is ours): a backup already replaced, a temporary directory
  // never swapped in.
  for (const auto* group : {&found.tmp, &found.old})
    for (const auto& [suffix, path] : *group) fs::remove_all(path);
}

}  // namespace ostrel::snapshot
