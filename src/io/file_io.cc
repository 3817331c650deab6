#include "io/file_io.h"

#include "io/env.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace ostrel::io {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw FileError(std::string(what) + path.string(), error);
}

// Something else than a regular file where a file of the store's should be
// (a directory, a device) leaves the store damaged; the system is not at fault.
[[noreturn]] void fail_not_regular(const std::filesystem::path& path) {
  throw FileError("snapshot: cannot open for read: " + path.string(), EISDIR,
                  ErrorKind::corruption);
}

// Calls `write_some(bytes, count, done)` until all `size` bytes are written.
template <typename WriteSome>
bool write_fully(const void* data, std::size_t size, WriteSome write_some) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = write_some(bytes + written, size - written, written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  return write_fully(data, size, [fd](const char* bytes, std::size_t count, std::size_t) {
    return env().write(fd, bytes, count);
  });
}

bool pwrite_all(int fd, const void* data, std::size_t size, std::size_t offset) {
  return write_fully(data, size,
                     [fd, offset](const char* bytes, std::size_t count, std::size_t done) {
                       return env().pwrite(fd, bytes, count, static_cast<off_t>(offset + done));
                     });
}

void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = env().open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("snapshot: cannot open for write: ", path, errno);
  int error = 0;
  if (!write_all(fd, data, size) || env().fsync(fd) != 0) error = errno;
  if (env().close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("snapshot: write failed: ", path, error);
}

template <typename Byte>
std::vector<Byte> read_descriptor(int fd, const std::filesystem::path& path) {
  // Only a regular file is read: a directory opens for reading too, and its
  // reported size would make the buffer allocation fail.
  struct stat info {};
  if (env().fstat(fd, &info) != 0) fail("snapshot: cannot open for read: ", path, errno);
  if (!S_ISREG(info.st_mode)) fail_not_regular(path);
  std::vector<Byte> bytes(static_cast<std::size_t>(info.st_size), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = env().read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("snapshot: read failed: ", path, n < 0 ? errno : EIO);
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

template std::vector<char> read_descriptor<char>(int, const std::filesystem::path&);
template std::vector<std::uint8_t> read_descriptor<std::uint8_t>(int, const std::filesystem::path&);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) env().close(fd);
    }
  } file{env().open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail("snapshot: cannot open for read: ", path, errno);
  return read_descriptor<std::uint8_t>(file.fd, path);
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kReadBlock = std::size_t{8} << 20;

std::size_t round_up(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

// Anonymous memory of `size` bytes (a multiple of kHugePage) starting on a
// huge-page boundary and asked to be backed with huge pages: one fault per
// 2 MiB instead of one per 4 KiB (where the kernel keeps huge pages for the
// regions that ask, the usual setting; else this changes nothing). A load
// holds it only while it reads its files.
void* map_memory(std::size_t size) {
  const std::size_t padded = size + kHugePage;
  void* raw = ::mmap(nullptr, padded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = round_up(start, kHugePage);
  if (aligned != start) ::munmap(raw, aligned - start);
  const std::size_t tail = start + padded - (aligned + size);
  if (tail != 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

bool same_file_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

FileBuffer::FileBuffer(FileBuffer&& other) noexcept {
  *this = std::move(other);
}

FileBuffer& FileBuffer::operator=(FileBuffer&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

FileBuffer::~FileBuffer() {
  release();
}

void FileBuffer::release() {
  if (address_ != nullptr) ::munmap(address_, capacity_);
  address_ = nullptr;
  capacity_ = 0;
  size_ = 0;
}

void FileBuffer::read(int fd, const std::filesystem::path& path) {
  size_ = 0;
  struct stat before {};
  if (env().fstat(fd, &before) != 0) fail("snapshot: cannot open for read: ", path, errno);
  if (!S_ISREG(before.st_mode)) fail_not_regular(path);
  const auto size = static_cast<std::size_t>(before.st_size);
  const std::size_t wanted = round_up(size, kHugePage);
  if (wanted > capacity_) {
    release();
    if (wanted != 0) address_ = map_memory(wanted);
    capacity_ = wanted;
  } else if (wanted < capacity_) {
    // The pages kept are already faulted in; the rest goes back.
    ::munmap(static_cast<char*>(address_) + wanted, capacity_ - wanted);
    capacity_ = wanted;
    if (wanted == 0) address_ = nullptr;
  }
  char* out = static_cast<char*>(address_);
  std::size_t done = 0;
  while (done < size) {
    // In blocks, as a plain read goes: one call over a whole large file would
    // keep the thread in the kernel, unpreempted, for long stretches.
    const std::size_t block = std::min(size - done, kReadBlock);
    const ssize_t n = env().pread(fd, out + done, block, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("snapshot: read failed: ", path, errno);
    if (n == 0) fail("snapshot: changed while being read: ", path, EIO);  // cut meanwhile
    done += static_cast<std::size_t>(n);
  }
  // A file that grew, or was rewritten, while it was read holds other bytes
  // than the ones read: refused here rather than by a check that the mix
  // might pass.
  struct stat after {};
  if (env().fstat(fd, &after) != 0) fail("snapshot: read failed: ", path, errno);
  if (!same_file_state(before, after)) fail("snapshot: changed while being read: ", path, EIO);
  size_ = size;
}

void sync_path(const std::filesystem::path& path, bool directory) {
  const std::filesystem::path target = path.empty() ? std::filesystem::path(".") : path;
  const int fd = env().open(target.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && env().fsync(fd) != 0) error = errno;
  if (fd >= 0 && env().close(fd) != 0 && error == 0) error = errno;
  // Not one of the fixed public texts: it names the cause too.
  if (error != 0)
    throw FileError("snapshot: sync failed: " + target.string() + ": " + std::strerror(error),
                    error);
}

}  // namespace ostrel::io
