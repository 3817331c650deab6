// Whole-file reads and synced whole-file writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "snapshot/snapshot.h"
#include "snapshot/sync.h"

namespace ostrel::snapshot {

// The old content is gone once the open succeeds, and a later failure leaves a partial file
// behind. Only the file is synced: a newly created name is sure to survive a crash only after its
// parent directory is synced too, as sync_path can do.
void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("snapshot: cannot open for write: " + path.string());
  std::size_t written = 0;
  bool ok = true;
  while (written < size) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  // A failed write skips the sync but still reaches the close, so the descriptor is not leaked.
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("snapshot: write failed: " + path.string());
}

// Reads from the descriptor's current offset and leaves closing it to the caller. The size is
// fixed by fstat, so bytes appended later are not read.
template <typename Byte>
std::vector<Byte> read_descriptor(int fd, const std::filesystem::path& path) {
  // Only a regular file is read: a directory opens for reading too, and its
  // reported size would make the buffer allocation fail.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    throw std::runtime_error("snapshot: cannot open for read: " + path.string());
  std::vector<Byte> bytes(static_cast<std::size_t>(info.st_size), 0);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero here means the file ended before its reported size; throwing keeps the zero-filled tail
    // from passing as data.
    if (n <= 0) throw std::runtime_error("snapshot: read failed: " + path.string());
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// The template's body is in this source file, so another Byte type used elsewhere needs its own
// instantiation here.
template std::vector<char> read_descriptor<char>(int, const std::filesystem::path&);
template std::vector<std::uint8_t> read_descriptor<std::uint8_t>(int, const std::filesystem::path&);

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path) {
  // Closes the descriptor also when read_descriptor throws.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw std::runtime_error("snapshot: cannot open for read: " + path.string());
  return read_descriptor<std::uint8_t>(file.fd, path);
}

void sync_path(const std::filesystem::path& path, bool directory) {
  // The parent_path of a bare name such as graph.fb is empty, and open would reject it.
  const std::filesystem::path target = path.empty() ? std::filesystem::path(".") : path;
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  bool ok = fd >= 0;
  if (ok && ::fsync(fd) != 0) ok = false;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  if (!ok) throw std::runtime_error("snapshot: sync failed: " + target.string());
}

}  // namespace ostrel::snapshot
