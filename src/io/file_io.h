// Whole-file I/O for the snapshot files: synced whole-file writes, whole-file
// reads (or mappings), directory sync. Every operation retries on EINTR and either completes
// or throws FileError, whose what() is the store's fixed message for the
// failure and whose `error` keeps the errno behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::io {

struct FileError : std::runtime_error {
  FileError(const std::string& message, int error_number)
      : std::runtime_error(message), error(error_number) {}
  int error;  // errno of the failed call (EIO for a short read or write)
};

// Writes and fsyncs the whole file. Throws "snapshot: cannot open for write: "
// or "snapshot: write failed: " + path.
void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
// Reads the whole regular file. Throws "snapshot: cannot open for read: " or
// "snapshot: read failed: " + path.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);
// As read_bytes, from an open descriptor; `path` names the file in errors.
template <typename Byte>
std::vector<Byte> read_descriptor(int fd, const std::filesystem::path& path);
// A whole regular file mapped read-only and private, its pages read in up
// front, so that a loader reads the bytes in place with no buffer to
// zero-fill and fill. The mapping outlives the descriptor, and a rename or
// removal of the file, which is all a writer of snapshots ever does to one.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  std::size_t size() const { return size_; }
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  friend MappedFile map_descriptor(int fd, const std::filesystem::path& path);
  void* address_ = nullptr;
  std::size_t size_ = 0;
};

// Maps the whole regular file open at fd (an empty file gives an empty
// view). Throws as read_descriptor.
MappedFile map_descriptor(int fd, const std::filesystem::path& path);

// Forces a file's or a directory's content (for a directory: its entries) to
// stable storage; throws "snapshot: sync failed: " + path + ": " + the cause.
void sync_path(const std::filesystem::path& path, bool directory);

// Writes all `size` bytes to fd. False, with errno set, when a write fails.
bool write_all(int fd, const void* data, std::size_t size);

}  // namespace ostrel::io
