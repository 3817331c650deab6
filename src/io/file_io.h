// Whole-file I/O for the snapshot files: synced whole-file writes, whole-file
// reads (into a vector, or into a reusable buffer of the process's own),
// directory sync, all through the Env in force (env.h). Every operation
// retries on EINTR and either completes or throws FileError (an I/O Error;
// a corruption one where the file is no regular file), whose what() is the
// store's fixed message for the failure and whose `error` keeps the errno
// behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ostrel::io {

struct FileError : Error {
  FileError(const std::string& message, int error_number, ErrorKind kind = ErrorKind::io)
      : Error(kind, message), error(error_number) {}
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
// A regular file's bytes read into memory of the process's own, which a
// loader verifies and then uses. Nothing another process does to the file
// afterwards (truncating it, rewriting it in place) can reach these bytes,
// as it would reach a mapping of the file (a signal on a page cut off, bytes
// changed between their check and their use).
//
// The memory is not zero-filled before the read, is asked for in huge pages
// when large, and is kept from one read to the next (its tail beyond the new
// size given back): a loader that reads its files one after another into one
// buffer faults the pages in once.
class FileBuffer {
 public:
  FileBuffer() = default;
  FileBuffer(FileBuffer&& other) noexcept;
  FileBuffer& operator=(FileBuffer&& other) noexcept;
  FileBuffer(const FileBuffer&) = delete;
  FileBuffer& operator=(const FileBuffer&) = delete;
  ~FileBuffer();

  // Replaces the contents by the whole regular file open at fd (an empty
  // file gives an empty buffer). Throws as read_descriptor, and "snapshot:
  // changed while being read: " + path when the file's size or modification
  // time changed during the read (the bytes would be part old, part new).
  void read(int fd, const std::filesystem::path& path);
  // Gives the memory back; the buffer is empty afterwards.
  void release();

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(address_); }
  std::size_t size() const { return size_; }
  std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

 private:
  void* address_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

// Forces a file's or a directory's content (for a directory: its entries) to
// stable storage; throws "snapshot: sync failed: " + path + ": " + the cause.
void sync_path(const std::filesystem::path& path, bool directory);

// Writes all `size` bytes to fd. False, with errno set, when a write fails.
bool write_all(int fd, const void* data, std::size_t size);
// Writes all `size` bytes to fd at `offset`, as write_all.
bool pwrite_all(int fd, const void* data, std::size_t size, std::size_t offset);

}  // namespace ostrel::io
