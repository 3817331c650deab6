/*
 * Answers file system calls in two ways: a stateless class hands them to the operating system, and
 * a wrapper hands them to another Env. Callers reach whichever is in force through a process-wide
 * pointer, which starts out at the system. The wrapper calls its target virtually, so wrappers can
 * be stacked, and a subclass that overrides one call leaves the others going down to the target.
 * Results and errno come back as the layer below left them; only the directory listing takes more
 * than one system call.
 */
#include "io/env.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace ostrel::io {

namespace {

class PosixEnv final : public Env {
 public:
  // The leading :: matters here and below: without it the name would find the member function
  // itself and recurse. The mode has an effect only when the flags can create a file.
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    return ::openat(dir_fd, name, flags, mode);
  }
  int close(int fd) override { return ::close(fd); }
  // Uses fcntl because a descriptor made by plain dup loses close-on-exec and would be inherited
  // by programs started with exec. The 0 accepts the lowest free number.
  int dup(int fd) override { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }
  ssize_t read(int fd, void* buffer, std::size_t count) override {
    return ::read(fd, buffer, count);
  }
  ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) override {
    return ::pread(fd, buffer, count, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t count) override {
    return ::write(fd, data, count);
  }
  ssize_t pwrite(int fd, const void* data, std::size_t count, off_t offset) override {
    return ::pwrite(fd, data, count, offset);
  }
  int fsync(int fd) override { return ::fsync(fd); }
  int fdatasync(int fd) override { return ::fdatasync(fd); }
  int ftruncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
  int fstatat(int dir_fd, const char* name, struct stat* info, int flags) override {
    return ::fstatat(dir_fd, name, info, flags);
  }
  int stat(const char* path, struct stat* info) override { return ::stat(path, info); }
  int lstat(const char* path, struct stat* info) override { return ::lstat(path, info); }
  int statvfs(const char* path, struct statvfs* info) override { return ::statvfs(path, info); }
  ssize_t readlink(const char* path, char* buffer, std::size_t size) override {
    return ::readlink(path, buffer, size);
  }
  int rename(const char* from, const char* to) override { return ::rename(from, to); }
  int unlink(const char* path) override { return ::unlink(path); }
  int unlinkat(int dir_fd, const char* name, int flags) override {
    return ::unlinkat(dir_fd, name, flags);
  }
  int mkdir(const char* path, mode_t mode) override { return ::mkdir(path, mode); }
  int rmdir(const char* path) override { return ::rmdir(path); }
  int list(int dir_fd, std::vector<std::string>& names) override {
    // fdopendir takes the descriptor over: it lists a duplicate.
    const int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing < 0) return -1;
    DIR* entries = ::fdopendir(listing);
    if (entries == nullptr) {
      // On failure fdopendir has not taken the duplicate over, so it is closed here. That close
      // may change errno, hence the copy. The caller's names are still untouched at this point.
      const int error = errno;
      ::close(listing);
      errno = error;
      return -1;
    }
    ::rewinddir(entries);
    // A duplicate shares its read position with dir_fd, so without the rewind a second listing of
    // the same descriptor would start where the first one stopped. Earlier contents of names are
    // replaced, not added to.
    names.clear();
    // readdir returns null both at the end and on an error; errno tells the two apart only if it
    // was zero before.
    errno = 0;
    while (const dirent* entry = ::readdir(entries)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    // Saved before closedir, which also closes the duplicate and may change errno. On a nonzero
    // value the result is -1, and names may hold the entries read up to then.
    const int error = errno;
    ::closedir(entries);
    errno = error;
    return error == 0 ? 0 : -1;
  }
  int flock(int fd, int operation) override { return ::flock(fd, operation); }
  void* mmap(void* address, std::size_t length, int protection, int flags, int fd,
             off_t offset) override {
    return ::mmap(address, length, protection, flags, fd, offset);
  }
  int munmap(void* address, std::size_t length) override { return ::munmap(address, length); }
};

}  // namespace

Env& Env::posix() {
  // Built on the first call, so the initializer of installed_ below can already take its address.
  static PosixEnv system;
  return system;
}

Env* Env::installed_ = &Env::posix();

// The forwarders add no retry, check or state. target_ is a reference, so the wrapped Env has to
// outlive the wrapper.
int EnvWrapper::open(const char* path, int flags, mode_t mode) {
  return target_.open(path, flags, mode);
}
int EnvWrapper::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return target_.openat(dir_fd, name, flags, mode);
}
int EnvWrapper::close(int fd) { return target_.close(fd); }
int EnvWrapper::dup(int fd) { return target_.dup(fd); }
ssize_t EnvWrapper::read(int fd, void* buffer, std::size_t count) {
  return target_.read(fd, buffer, count);
}
ssize_t EnvWrapper::pread(int fd, void* buffer, std::size_t count, off_t offset) {
  return target_.pread(fd, buffer, count, offset);
}
ssize_t EnvWrapper::write(int fd, const void* data, std::size_t count) {
  return target_.write(fd, data, count);
}
ssize_t EnvWrapper::pwrite(int fd, const void* data, std::size_t count, off_t offset) {
  return target_.pwrite(fd, data, count, offset);
}
int EnvWrapper::fsync(int fd) { return target_.fsync(fd); }
int EnvWrapper::fdatasync(int fd) { return target_.fdatasync(fd); }
int EnvWrapper::ftruncate(int fd, off_t length) { return target_.ftruncate(fd, length); }
int EnvWrapper::fstat(int fd, struct stat* info) { return target_.fstat(fd, info); }
int EnvWrapper::fstatat(int dir_fd, const char* name, struct stat* info, int flags) {
  return target_.fstatat(dir_fd, name, info, flags);
}
int EnvWrapper::stat(const char* path, struct stat* info) { return target_.stat(path, info); }
int EnvWrapper::lstat(const char* path, struct stat* info) { return target_.lstat(path, info); }
int EnvWrapper::statvfs(const char* path, struct statvfs* info) {
  return target_.statvfs(path, info);
}
ssize_t EnvWrapper::readlink(const char* path, char* buffer, std::size_t size) {
  return target_.readlink(path, buffer, size);
}
int EnvWrapper::rename(const char* from, const char* to) { return target_.rename(from, to); }
int EnvWrapper::unlink(const char* path) { return target_.unlink(path); }
int EnvWrapper::unlinkat(int dir_fd, const char* name, int flags) {
  return target_.unlinkat(dir_fd, name, flags);
}
int EnvWrapper::mkdir(const char* path, mode_t mode) { return target_.mkdir(path, mode); }
int EnvWrapper::rmdir(const char* path) { return target_.rmdir(path); }
int EnvWrapper::list(int dir_fd, std::vector<std::string>& names) {
  return target_.list(dir_fd, names);
}
int EnvWrapper::flock(int fd, int operation) { return target_.flock(fd, operation); }
// A failure arrives as the target's MAP_FAILED, not as null.
void* EnvWrapper::mmap(void* address, std::size_t length, int protection, int flags, int fd,
                       off_t offset) {
  return target_.mmap(address, length, protection, flags, fd, offset);
}
int EnvWrapper::munmap(void* address, std::size_t length) {
  return target_.munmap(address, length);
}

}  // namespace ostrel::io
