// Env: the one seam between the store and the file system. Every file system
// call the store makes goes through the Env in force, so that a test can put
// a fault-injecting Env in its place (fault_env.h) and fail any call of any
// kind, in-process: a read, a write, a sync, a rename, a map.
//
// The calls are the POSIX ones, with their arguments and results: -1 (or
// MAP_FAILED, or a short count) with errno set on failure, nothing thrown.
// Callers keep their own retry on EINTR and their own error wording; the Env
// only decides what the system answers. posix() answers with the system.
//
// The Env in force is process-wide: posix() unless a test installed another
// with ScopedEnv. Installing one is not thread-safe against calls in flight:
// a test installs it before it starts the work it wants to fail.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace ostrel::io {

class Env {
 public:
  virtual ~Env() = default;

  // Descriptors.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dir_fd, const char* name, int flags, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual int dup(int fd) = 0;
  // Data.
  virtual ssize_t read(int fd, void* buffer, std::size_t count) = 0;
  virtual ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t count) = 0;
  virtual ssize_t pwrite(int fd, const void* data, std::size_t count, off_t offset) = 0;
  virtual int fsync(int fd) = 0;
  virtual int fdatasync(int fd) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  // Metadata.
  virtual int fstat(int fd, struct stat* info) = 0;
  virtual int fstatat(int dir_fd, const char* name, struct stat* info, int flags) = 0;
  virtual int stat(const char* path, struct stat* info) = 0;
  virtual int lstat(const char* path, struct stat* info) = 0;
  virtual int statvfs(const char* path, struct statvfs* info) = 0;
  virtual ssize_t readlink(const char* path, char* buffer, std::size_t size) = 0;
  // Names.
  virtual int rename(const char* from, const char* to) = 0;
  virtual int unlink(const char* path) = 0;
  virtual int unlinkat(int dir_fd, const char* name, int flags) = 0;
  virtual int mkdir(const char* path, mode_t mode) = 0;
  virtual int rmdir(const char* path) = 0;
  // The names in a directory (without "." and ".."), read through its own
  // descriptor; -1 with errno when it cannot be listed.
  virtual int list(int dir_fd, std::vector<std::string>& names) = 0;
  // Locks.
  virtual int flock(int fd, int operation) = 0;
  // Maps of files (anonymous memory is not the file system's).
  virtual void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
                     off_t offset) = 0;
  virtual int munmap(void* address, std::size_t length) = 0;

  // Without a mode (no file is created).
  int open(const char* path, int flags) { return open(path, flags, 0); }
  int openat(int dir_fd, const char* name, int flags) { return openat(dir_fd, name, flags, 0); }

  // The system itself.
  static Env& posix();
  // The Env in force.
  static Env& current() { return *installed_; }

 private:
  friend class ScopedEnv;
  static Env* installed_;
};

// Forwards every call to another Env; a test's Env overrides only what it
// changes (LevelDB's EnvWrapper).
class EnvWrapper : public Env {
 public:
  explicit EnvWrapper(Env& target) : target_(target) {}
  Env& target() const { return target_; }
  using Env::open;
  using Env::openat;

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
  Env& target_;
};

// Puts `env` in force for its lifetime, then the one before it again.
class ScopedEnv {
 public:
  explicit ScopedEnv(Env& env) : previous_(Env::installed_) { Env::installed_ = &env; }
  ~ScopedEnv() { Env::installed_ = previous_; }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  Env* previous_;
};

// The Env in force, for short call sites: env().open(...).
inline Env& env() { return Env::current(); }

}  // namespace ostrel::io
