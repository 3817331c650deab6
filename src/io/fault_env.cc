/*
 * Sits in front of another Env and decides, call by call, whether to let it through, fail it or
 * cut its transfer short. An overridden call works out the path it concerns, has it counted and
 * judged against the rules, and then reaches the target unless it is to fail. Descriptors carry no
 * name, so the paths given at open are kept in a map that open, openat and dup fill and close
 * empties. One mutex guards rules, counts and map; it is not held during the target's call.
 */
#include "io/fault_env.h"

#include <sys/mman.h>

#include <cerrno>

namespace ostrel::io {

const char* call_name(Call call) {
  // Indexed by the value of Call, so the names must stay in the order of the enumerators. A new
  // kind without a name here would leave a null pointer at the end.
  static constexpr const char* kNames[kCallKinds] = {
      "open", "close", "read",   "write", "sync", "truncate", "stat",
      "rename", "remove", "mkdir", "list", "lock", "map"};
  const auto i = static_cast<std::size_t>(call);
  return i < kCallKinds ? kNames[i] : "unknown";
}

// The rule starts with zero calls seen, whatever counts_ already holds: with nth 1 it hits the
// next matching call, even after a hundred earlier ones.
void FaultEnv::fail(const Rule& rule) {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.push_back({rule, 0});
}

void FaultEnv::clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  rules_.clear();
}

std::size_t FaultEnv::calls(Call call) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return counts_[static_cast<std::size_t>(call)];
}

// Clears only the totals per kind. The progress of each rule towards its nth call and the injected
// total are kept.
void FaultEnv::reset_counts() {
  std::lock_guard<std::mutex> guard(mutex_);
  counts_.fill(0);
}

std::size_t FaultEnv::injected() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return injected_;
}

// Takes the mutex, which is not recursive, so path_of must have returned before this is entered;
// callers pass its result as an argument.
FaultEnv::Verdict FaultEnv::decide(Call call, const std::string& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Counted before any rule is looked at, so failed calls and calls on paths no rule names are in
  // the total too.
  ++counts_[static_cast<std::size_t>(call)];
  for (Active& active : rules_) {
    const Rule& rule = active.rule;
    if (rule.call != call) continue;
    if (!rule.path_part.empty() && path.find(rule.path_part) == std::string::npos) continue;
    // Only calls of the right kind and path advance the rule. With nth 3, the calls seen as 1 and
    // 2 go on and 3 is hit; 4 passes again unless and_after is set, which hits 4, 5 and so on.
    const std::size_t n = ++active.seen;
    if (n == rule.nth || (rule.and_after && n > rule.nth)) {
      ++injected_;
      // A shortened call is no error, so errno stays as it was. The first rule that hits ends the
      // search.
      if (rule.short_count) return Verdict::shorten;
      errno = rule.error;
      return Verdict::fail;
    }
  }
  return Verdict::pass;
}

// Returns a copy, since the map may change once the lock is released. An unknown descriptor gives
// an empty path, which only rules without a path_part match.
std::string FaultEnv::path_of(int fd) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = paths_.find(fd);
  return found == paths_.end() ? std::string() : found->second;
}

void FaultEnv::remember(int fd, const std::string& path) {
  // A failed open has no descriptor to record. For a reused number, the assignment below replaces
  // the old path.
  if (fd < 0) return;
  std::lock_guard<std::mutex> guard(mutex_);
  paths_[fd] = path;
}

namespace {

// Half of a transfer, at least one byte (a short count the caller must loop on).
std::size_t shortened(std::size_t count) {
  // For example 4096 becomes 2048 and 3 becomes 1. A count of 1 stays 1, because a read of 0 bytes
  // would look like end of file.
  return count <= 1 ? count : count / 2;
}

}  // namespace

int FaultEnv::open(const char* path, int flags, mode_t mode) {
  if (decide(Call::open, path) == Verdict::fail) return -1;
  const int fd = EnvWrapper::open(path, flags, mode);
  remember(fd, path);
  return fd;
}

int FaultEnv::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  // A directory opened as "data" and the name "a" give "data/a". With AT_FDCWD no directory is
  // known and the path is "/a".
  const std::string path = path_of(dir_fd) + "/" + name;
  if (decide(Call::open, path) == Verdict::fail) return -1;
  const int fd = EnvWrapper::openat(dir_fd, name, flags, mode);
  remember(fd, path);
  return fd;
}

int FaultEnv::close(int fd) {
  const std::string path = path_of(fd);
  {
    // Forgotten before the real close: afterwards another thread may be given the same number, and
    // a late erase would drop its new entry.
    std::lock_guard<std::mutex> guard(mutex_);
    paths_.erase(fd);
  }
  // A failed close still closes the descriptor, as on Linux.
  const bool failed = decide(Call::close, path) == Verdict::fail;
  // The real close below may change errno, so the rule's value is kept and put back.
  const int error = errno;
  const int result = EnvWrapper::close(fd);
  if (failed) {
    errno = error;
    return -1;
  }
  return result;
}

int FaultEnv::dup(int fd) {
  const std::string path = path_of(fd);
  if (decide(Call::map, path) == Verdict::fail) return -1;
  const int copy = EnvWrapper::dup(fd);
  // The copy gets its own entry, so rules on the path still match it after the original is closed.
  remember(copy, path);
  return copy;
}

ssize_t FaultEnv::read(int fd, void* buffer, std::size_t count) {
  switch (decide(Call::read, path_of(fd))) {
    case Verdict::fail:
      return -1;
    case Verdict::shorten:
      return EnvWrapper::read(fd, buffer, shortened(count));
    case Verdict::pass:
      break;
  }
  return EnvWrapper::read(fd, buffer, count);
}

ssize_t FaultEnv::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  switch (decide(Call::read, path_of(fd))) {
    case Verdict::fail:
      return -1;
    case Verdict::shorten:
      return EnvWrapper::pread(fd, buffer, shortened(count), offset);
    case Verdict::pass:
      break;
  }
  return EnvWrapper::pread(fd, buffer, count, offset);
}

ssize_t FaultEnv::write(int fd, const void* data, std::size_t count) {
  switch (decide(Call::write, path_of(fd))) {
    case Verdict::fail:
      return -1;
    case Verdict::shorten:
      return EnvWrapper::write(fd, data, shortened(count));
    case Verdict::pass:
      break;
  }
  return EnvWrapper::write(fd, data, count);
}

ssize_t FaultEnv::pwrite(int fd, const void* data, std::size_t count, off_t offset) {
  switch (decide(Call::write, path_of(fd))) {
    case Verdict::fail:
      return -1;
    case Verdict::shorten:
      return EnvWrapper::pwrite(fd, data, shortened(count), offset);
    case Verdict::pass:
      break;
  }
  return EnvWrapper::pwrite(fd, data, count, offset);
}

int FaultEnv::fsync(int fd) {
  // Shares one count with fdatasync: after one fsync, a rule with nth 2 hits the following
  // fdatasync. A failed sync never reaches the target.
  if (decide(Call::sync, path_of(fd)) != Verdict::pass) return -1;
  return EnvWrapper::fsync(fd);
}

int FaultEnv::fdatasync(int fd) {
  if (decide(Call::sync, path_of(fd)) != Verdict::pass) return -1;
  return EnvWrapper::fdatasync(fd);
}

int FaultEnv::ftruncate(int fd, off_t length) {
  if (decide(Call::truncate, path_of(fd)) != Verdict::pass) return -1;
  return EnvWrapper::ftruncate(fd, length);
}

int FaultEnv::fstat(int fd, struct stat* info) {
  if (decide(Call::stat, path_of(fd)) != Verdict::pass) return -1;
  return EnvWrapper::fstat(fd, info);
}

int FaultEnv::fstatat(int dir_fd, const char* name, struct stat* info, int flags) {
  if (decide(Call::stat, path_of(dir_fd) + "/" + name) != Verdict::pass) return -1;
  return EnvWrapper::fstatat(dir_fd, name, info, flags);
}

int FaultEnv::stat(const char* path, struct stat* info) {
  if (decide(Call::stat, path) != Verdict::pass) return -1;
  return EnvWrapper::stat(path, info);
}

int FaultEnv::lstat(const char* path, struct stat* info) {
  if (decide(Call::stat, path) != Verdict::pass) return -1;
  return EnvWrapper::lstat(path, info);
}

int FaultEnv::statvfs(const char* path, struct statvfs* info) {
  if (decide(Call::stat, path) != Verdict::pass) return -1;
  return EnvWrapper::statvfs(path, info);
}

ssize_t FaultEnv::readlink(const char* path, char* buffer, std::size_t size) {
  if (decide(Call::stat, path) != Verdict::pass) return -1;
  return EnvWrapper::readlink(path, buffer, size);
}

int FaultEnv::rename(const char* from, const char* to) {
  // Both names are in the text matched, as in "a.tmp -> a", so a path_part can pick the call by
  // its source or its destination.
  if (decide(Call::rename, std::string(from) + " -> " + to) != Verdict::pass) return -1;
  return EnvWrapper::rename(from, to);
}

int FaultEnv::unlink(const char* path) {
  if (decide(Call::remove, path) != Verdict::pass) return -1;
  return EnvWrapper::unlink(path);
}

int FaultEnv::unlinkat(int dir_fd, const char* name, int flags) {
  if (decide(Call::remove, path_of(dir_fd) + "/" + name) != Verdict::pass) return -1;
  return EnvWrapper::unlinkat(dir_fd, name, flags);
}

int FaultEnv::mkdir(const char* path, mode_t mode) {
  if (decide(Call::mkdir, path) != Verdict::pass) return -1;
  return EnvWrapper::mkdir(path, mode);
}

int FaultEnv::rmdir(const char* path) {
  if (decide(Call::remove, path) != Verdict::pass) return -1;
  return EnvWrapper::rmdir(path);
}

int FaultEnv::list(int dir_fd, std::vector<std::string>& names) {
  if (decide(Call::list, path_of(dir_fd)) != Verdict::pass) return -1;
  return EnvWrapper::list(dir_fd, names);
}

// Unlocking counts as well, since the kind does not depend on the operation.
int FaultEnv::flock(int fd, int operation) {
  if (decide(Call::lock, path_of(fd)) != Verdict::pass) return -1;
  return EnvWrapper::flock(fd, operation);
}

void* FaultEnv::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                     off_t offset) {
  if (decide(Call::map, path_of(fd)) != Verdict::pass) return MAP_FAILED;
  return EnvWrapper::mmap(address, length, protection, flags, fd, offset);
}

int FaultEnv::munmap(void* address, std::size_t length) {
  // Only an address is known here, so rules with a path_part never match an unmap. When it is
  // failed, the mapping stays in place.
  if (decide(Call::map, std::string()) != Verdict::pass) return -1;
  return EnvWrapper::munmap(address, length);
}

}  // namespace ostrel::io
