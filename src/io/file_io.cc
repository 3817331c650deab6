#include "io/file_io.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ostrel::io {

namespace {

[[noreturn]] void fail(const char* what, const std::filesystem::path& path, int error) {
  throw FileError(std::string(what) + path.string(), error);
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t written = 0;
  while (written < size) {
    const ssize_t n = ::write(fd, bytes + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  return true;
}

void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail("snapshot: cannot open for write: ", path, errno);
  int error = 0;
  if (!write_all(fd, data, size) || ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) fail("snapshot: write failed: ", path, error);
}

template <typename Byte>
std::vector<Byte> read_descriptor(int fd, const std::filesystem::path& path) {
  // Only a regular file is read: a directory opens for reading too, and its
  // reported size would make the buffer allocation fail.
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail("snapshot: cannot open for read: ", path, errno);
  if (!S_ISREG(info.st_mode)) fail("snapshot: cannot open for read: ", path, EISDIR);
  std::vector<Byte> bytes(static_cast<std::size_t>(info.st_size), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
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
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) fail("snapshot: cannot open for read: ", path, errno);
  return read_descriptor<std::uint8_t>(file.fd, path);
}

MappedFile::MappedFile(MappedFile&& other) noexcept {
  *this = std::move(other);
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (address_ != nullptr) ::munmap(address_, size_);
    address_ = std::exchange(other.address_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (address_ != nullptr) ::munmap(address_, size_);
}

MappedFile map_descriptor(int fd, const std::filesystem::path& path) {
  // Only a regular file is mapped, as only one is read.
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail("snapshot: cannot open for read: ", path, errno);
  if (!S_ISREG(info.st_mode)) fail("snapshot: cannot open for read: ", path, EISDIR);
  MappedFile mapped;
  if (info.st_size == 0) return mapped;
  const auto size = static_cast<std::size_t>(info.st_size);
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  if (address == MAP_FAILED) fail("snapshot: read failed: ", path, errno);
  mapped.address_ = address;
  mapped.size_ = size;
  return mapped;
}

void sync_path(const std::filesystem::path& path, bool directory) {
  const std::filesystem::path target = path.empty() ? std::filesystem::path(".") : path;
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  int error = fd < 0 ? errno : 0;
  if (fd >= 0 && ::fsync(fd) != 0) error = errno;
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  // Not one of the fixed public texts: it names the cause too.
  if (error != 0)
    throw FileError("snapshot: sync failed: " + target.string() + ": " + std::strerror(error),
                    error);
}

}  // namespace ostrel::io
