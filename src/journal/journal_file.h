// The journal file: the commits made since the snapshot beside it, one
// self-checking record each, appended and synced.
//
// Layout (little-endian):
//   header, 32 bytes: magic "OSTRELJ1" | version u32 | crc u32 | salt u64 | base u64
//   then records:     length u32 | crc u32 | sequence u64 | the change bytes
// The salt is drawn when a journal is started (at a checkpoint) and names it;
// `base` is the sequence number of the last commit the snapshot it continues
// holds, and records number the commits after it, base + 1 on, without gaps.
// A record's crc is the CRC-32C of the salt, its sequence and its bytes, so a
// record copied from another journal, or one whose bytes were damaged, fails
// it. The header's crc covers the header's other bytes.
//
// Promises: a reader takes the records that check, in order. Bytes after the
// last of them that hold no further record that checks are a torn tail (an
// append that did not complete): not an error, and the next writer cuts them
// off before it appends. A record that fails its check with one that checks
// somewhere after it, or a sequence number out of turn, is damage: refused,
// naming the file and the record's offset. Every file operation goes through
// the Env (io/env.h).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::journal {

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::size_t kRecordHeaderSize = 16;
inline constexpr std::uint32_t kVersion = 1;

struct Header {
  std::uint64_t salt = 0;
  std::uint64_t base = 0;
};

struct Record {
  std::uint64_t sequence = 0;
  std::size_t offset = 0;  // of the record's header in the file
  std::string changes;
};

// What a read found from its starting offset on.
struct Contents {
  std::vector<Record> records;
  std::size_t end = 0;   // offset just past the last record that checks
  std::size_t size = 0;  // the file's size when read (end < size: a torn tail)
};

// The journal of a resolved snapshot directory: its sibling <name>.journal.
std::filesystem::path journal_path(const std::filesystem::path& dir);

// An open journal file, closed when destroyed.
class JournalFile {
 public:
  // Opens the journal at `path` for reading (and writing when `writable`); an
  // absent file gives a JournalFile that is not open(). Refuses (a corruption
  // Error naming the path and why) a symbolic link, anything but a regular
  // file (a FIFO is never waited on), a file that belongs neither to this
  // process's user nor to `owner` (the user the snapshot directory belongs
  // to: a store another user made and this one may read), and a file that
  // does not start with a journal header.
  static JournalFile open(const std::filesystem::path& path, bool writable,
                          std::optional<uid_t> owner = std::nullopt);
  // Starts a journal at `path` with this header, whole or not at all: written
  // and synced beside it, then renamed over whatever was there, then the
  // directory synced. Returns it open for writing.
  static JournalFile create(const std::filesystem::path& path, const Header& header);

  JournalFile() = default;
  JournalFile(JournalFile&& other) noexcept;
  JournalFile& operator=(JournalFile&& other) noexcept;
  JournalFile(const JournalFile&) = delete;
  JournalFile& operator=(const JournalFile&) = delete;
  ~JournalFile();

  bool is_open() const { return fd_ >= 0; }
  const Header& header() const { return header_; }
  const std::filesystem::path& path() const { return path_; }
  // The file's device and inode (which journal this is).
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  // The records from `offset` (a record boundary, kHeaderSize for all) to the
  // end; the first must be numbered `first_sequence`, and each next one more.
  // Throws as the opening comment says; I/O failures throw io::FileError.
  Contents read(std::size_t offset, std::uint64_t first_sequence) const;
  // Appends one record at `offset` (the end of the records read), cutting
  // off what lies beyond it first, and syncs. On failure cuts the file back
  // to `offset` as far as the system lets it, and throws io::FileError.
  void append(std::size_t offset, std::uint64_t sequence, std::string_view changes);

 private:
  int fd_ = -1;
  std::filesystem::path path_;
  Header header_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace ostrel::journal
