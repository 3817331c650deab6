// FaultEnv: an Env for tests that fails the calls it is told to, in-process
// (SQLite's test VFS, LevelDB's fault-injection Env). Calls are counted by
// kind; a rule fails the Nth call of a kind, or every call of it from the Nth
// on, with the errno given, or makes the Nth read or write short. A rule may
// be limited to the calls on files whose path contains a given text (calls on
// descriptors are matched by the path they were opened with). Everything not
// failed is passed to the Env below.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "io/env.h"

namespace ostrel::io {

enum class Call : std::uint8_t {
  open,      // open, openat
  close,     // close
  read,      // read, pread
  write,     // write, pwrite
  sync,      // fsync, fdatasync
  truncate,  // ftruncate
  stat,      // fstat, fstatat, stat, lstat, statvfs, readlink
  rename,    // rename
  remove,    // unlink, unlinkat, rmdir
  mkdir,     // mkdir
  list,      // list
  lock,      // flock
  map,       // mmap of a file, munmap, dup
  count_,
};
inline constexpr std::size_t kCallKinds = static_cast<std::size_t>(Call::count_);
const char* call_name(Call call);

class FaultEnv : public EnvWrapper {
 public:
  explicit FaultEnv(Env& target = Env::posix()) : EnvWrapper(target) {}

  struct Rule {
    Call call = Call::write;
    std::size_t nth = 1;      // 1 for the first matching call
    bool and_after = false;   // every matching call from the nth on
    int error = EIO;          // errno of a failed call
    bool short_count = false; // read/write: transfer half (at least 1 byte), no error
    std::string path_part;    // only calls on paths containing this (empty: all)
  };
  // Adds a rule; counting for it starts now.
  void fail(const Rule& rule);
  // Removes every rule (the counts go on).
  void clear();
  // How many calls of a kind were made since construction or reset_counts.
  std::size_t calls(Call call) const;
  void reset_counts();
  // How many calls were failed or shortened by rules.
  std::size_t injected() const;

  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  int close(int fd) override;
  int dup(int fd) override;
  ssize_t read(int fd, void* buffer, std::size_t count) override;
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override;
  ssize_t write(int fd, const void* data, std::size_t count) override;
  ssize_t pwrite(int fd, const void* data, std::size_t count, off_t offset) override;
  int fsync(int fd) override;
  int fdatasync(int fd) override;
  int ftruncate(int fd, off_t length) override;
  int fstat(int fd, struct stat* info) override;
  int fstatat(int dir_fd, const char* name, struct stat* info, int flags) override;
  int stat(const char* path, struct stat* info) override;
  int lstat(const char* path, struct stat* info) override;
  int statvfs(const char* path, struct statvfs* info) override;
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override;
  int rename(const char* from, const char* to) override;
  int unlink(const char* path) override;
  int unlinkat(int dir_fd, const char* name, int flags) override;
  int mkdir(const char* path, mode_t mode) override;
  int rmdir(const char* path) override;
  int list(int dir_fd, std::vector<std::string>& names) override;
  int flock(int fd, int operation) override;
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override;
  int munmap(void* address, std::size_t length) override;

 private:
  enum class Verdict : std::uint8_t { pass, fail, shorten };
  struct Active {
    Rule rule;
    std::size_t seen = 0;
  };
  // Counts the call and decides it; sets errno when it fails.
  Verdict decide(Call call, const std::string& path);
  std::string path_of(int fd) const;
  void remember(int fd, const std::string& path);

  mutable std::mutex mutex_;
  std::array<std::size_t, kCallKinds> counts_{};
  std::vector<Active> rules_;
  std::map<int, std::string> paths_;  // open descriptors and what they name
  std::size_t injected_ = 0;
};

}  // namespace ostrel::io
