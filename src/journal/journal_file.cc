/*
 * Keeps a journal as a header, holding a salt and a base, followed by records placed end to end.
 * open checks the header and keeps its salt, which enters every record's checksum; read collects
 * whole records from an offset and reports where they stop; append writes at the offset it is
 * given and cuts off what lies beyond. A caller therefore appends at the end that read reported.
 * Failed system calls throw FileError, while contents that do not hold together are reported as
 * corruption.
 */
#include "journal/journal_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "journal/crc32c.h"

namespace fs = std::filesystem;

namespace ostrel::journal {

namespace {

constexpr char kMagic[8] = {'O', 'S', 'T', 'R', 'E', 'L', 'J', '1'};

template <typename T>
void put(char* at, T value) {
  // Copied with memcpy since a field can fall at any address: records follow one another without
  // padding.
  std::memcpy(at, &value, sizeof(T));
}
template <typename T>
T get(const char* at) {
  T value;
  std::memcpy(&value, at, sizeof(T));
  return value;
}

[[noreturn]] void refuse(const fs::path& path, const std::string& why) {
  fail(ErrorKind::corruption, "journal: refusing " + path.string() + ": " + why);
}

[[noreturn]] void damaged(const fs::path& path, std::size_t offset, const std::string& why) {
  fail(ErrorKind::corruption, "journal: damaged record at offset " + std::to_string(offset) +
                                  " of " + path.string() + ": " + why);
}

[[noreturn]] void io_failure(const char* what, const fs::path& path, int error) {
  throw io::FileError(std::string("journal: ") + what + " " + path.string() + ": " +
                          std::strerror(error),
                      error);
}

// Leaves out bytes 12 to 15, where the checksum itself is stored, so the same function serves for
// writing and for checking.
std::uint32_t header_crc(const char* header) {
  std::uint32_t crc = crc32c(0, header, 12);
  return crc32c(crc, header + 16, kHeaderSize - 16);
}

// The salt is mixed in but not stored with the record, so a record left from a journal with
// another salt fails its check. Covering the sequence number means a damaged one is caught too.
std::uint32_t record_crc(std::uint64_t salt, std::uint64_t sequence, const char* changes,
                         std::size_t size) {
  char prefix[16];
  put(prefix, salt);
  put(prefix + 8, sequence);
  return crc32c(crc32c(0, prefix, sizeof prefix), changes, size);
}

void encode_header(const Header& header, char* out) {
  std::memcpy(out, kMagic, sizeof kMagic);
  put<std::uint32_t>(out + 8, kVersion);
  put<std::uint64_t>(out + 16, header.salt);
  put<std::uint64_t>(out + 24, header.base);
  // Comes last because it covers the magic, version, salt and base written above.
  put<std::uint32_t>(out + 12, header_crc(out));
}

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_at(int fd, char* out, std::size_t size, std::size_t offset, const fs::path& path) {
  std::size_t done = 0;
  while (done < size) {
    // pread may return fewer bytes than asked, so each round goes on from what has arrived.
    const ssize_t n = io::env().pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_failure("cannot read", path, errno);
    if (n == 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The record at `at` of `bytes` (offsets relative to the buffer), if it is
// whole and checks; its length through `length`.
bool checks(const std::string& bytes, std::size_t at, std::uint64_t salt, std::uint64_t* sequence,
            std::size_t* length) {
  // `at` must not lie beyond the end of `bytes`. This test also keeps the subtraction in the
  // length test below from wrapping.
  if (bytes.size() - at < kRecordHeaderSize) return false;
  const auto size = get<std::uint32_t>(bytes.data() + at);
  // The length is tested before the checksum runs over it, since a damaged length could reach past
  // the buffer.
  if (size > bytes.size() - at - kRecordHeaderSize) return false;
  const auto crc = get<std::uint32_t>(bytes.data() + at + 4);
  const auto seq = get<std::uint64_t>(bytes.data() + at + 8);
  if (record_crc(salt, seq, bytes.data() + at + kRecordHeaderSize, size) != crc) return false;
  *sequence = seq;
  *length = size;
  return true;
}

// Each draw gives 32 bits: one fills the high half, one the low half, and a third is mixed across
// the middle.
std::uint64_t random_salt() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device() ^ (std::uint64_t{device()} << 16);
}

}  // namespace

fs::path journal_path(const fs::path& dir) {
  fs::path path = dir;
  // += extends the last name instead of adding a component, so data/graph gives
  // data/graph.journal, beside the directory and not in it.
  path += ".journal";
  return path;
}

JournalFile::JournalFile(JournalFile&& other) noexcept {
  *this = std::move(other);
}

JournalFile& JournalFile::operator=(JournalFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) io::env().close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor that now belongs
    // here.
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    header_ = other.header_;
    device_ = other.device_;
    inode_ = other.inode_;
  }
  return *this;
}

JournalFile::~JournalFile() {
  if (fd_ >= 0) io::env().close(fd_);
}

// Gives a JournalFile without a descriptor when there is no journal at the path, and throws for
// whatever is there but cannot be used. `owner` names one further user, besides the process's
// effective one, whose file is accepted.
JournalFile JournalFile::open(const fs::path& path, bool writable, std::optional<uid_t> owner) {
  JournalFile file;
  file.path_ = path;
  // Never through a link, never waiting on a FIFO's writer.
  const int flags = (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do fd = io::env().open(path.c_str(), flags);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A name too long for the file system names no journal that could exist.
    if (errno == ENOENT || (errno == ENAMETOOLONG && !writable)) return file;
    // ELOOP is how open reports a link under O_NOFOLLOW.
    if (errno == ELOOP) refuse(path, "it is a symbolic link");
    io_failure("cannot open", path, errno);
  }
  // From here `file` owns the descriptor, so each refusal below closes it through the destructor.
  file.fd_ = fd;
  struct stat info {};
  if (io::env().fstat(fd, &info) != 0) io_failure("cannot inspect", path, errno);
  if (!S_ISREG(info.st_mode)) refuse(path, "not a regular file");
  if (info.st_uid != ::geteuid() && (!owner || info.st_uid != *owner))
    refuse(path, "it belongs to user " + std::to_string(info.st_uid) + ", not to this process's");
  file.device_ = info.st_dev;
  file.inode_ = info.st_ino;
  char header[kHeaderSize];
  if (!read_at(fd, header, kHeaderSize, 0, path)) refuse(path, "shorter than a journal header");
  // The magic and version are tested before the checksum, so a foreign file or another version is
  // named as such and not as a damaged header.
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) refuse(path, "not a journal");
  if (get<std::uint32_t>(header + 8) != kVersion)
    refuse(path, "journal version " + std::to_string(get<std::uint32_t>(header + 8)) +
                     ", this build reads version " + std::to_string(kVersion));
  if (get<std::uint32_t>(header + 12) != header_crc(header)) refuse(path, "its header is damaged");
  file.header_.salt = get<std::uint64_t>(header + 16);
  file.header_.base = get<std::uint64_t>(header + 24);
  return file;
}

// The header is written and synced under a temporary name in the same directory, then renamed, so
// `path` never names a half-written journal. The process id and a random number keep concurrent
// creators off each other's temporary file.
JournalFile JournalFile::create(const fs::path& path, const Header& header) {
  fs::path tmp = path;
  tmp += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(random_salt());
  char bytes[kHeaderSize];
  encode_header(header, bytes);
  io::write_bytes(tmp, reinterpret_cast<const std::uint8_t*>(bytes), kHeaderSize);
  if (io::env().rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, as the unlink may change errno.
    const int error = errno;
    io::env().unlink(tmp.c_str());
    io_failure("cannot put in place", path, error);
  }
  fs::path parent = path.parent_path();
  // The rename changes the directory, which has to be synced itself for the new name to survive a
  // crash. A bare file name has an empty parent, meaning the current directory.
  io::sync_path(parent.empty() ? fs::path(".") : parent, true);
  return open(path, true);
}

// `offset` must be where a record starts, and `first_sequence` the number due there. In the
// result, `size` is how far the file reached and `end` is where the last whole record stops; they
// differ when a torn tail follows.
Contents JournalFile::read(std::size_t offset, std::uint64_t first_sequence) const {
  Contents found;
  struct stat info {};
  if (io::env().fstat(fd_, &info) != 0) io_failure("cannot inspect", path_, errno);
  found.size = static_cast<std::size_t>(info.st_size);
  found.end = offset;
  if (found.size <= offset) return found;
  std::string bytes(found.size - offset, '\0');
  // A file cut meanwhile ends where the read ended.
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = io::env().pread(fd_, bytes.data() + have, bytes.size() - have,
                                      static_cast<off_t>(offset + have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) io_failure("cannot read", path_, errno);
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  found.size = offset + have;

  std::size_t at = 0;
  std::uint64_t expected = first_sequence;
  while (at < bytes.size()) {
    std::uint64_t sequence = 0;
    std::size_t length = 0;
    // The failed record's length may itself be the damaged part, so the search for a later record
    // tries every byte offset instead of skipping ahead by it.
    if (!checks(bytes, at, header_.salt, &sequence, &length)) {
      // Damage, unless nothing after it checks: then the tail of an append
      // that did not complete.
      for (std::size_t later = at + 1; later + kRecordHeaderSize <= bytes.size(); ++later) {
        std::uint64_t s;
        std::size_t l;
        if (checks(bytes, later, header_.salt, &s, &l))
          damaged(path_, offset + at,
                  "it fails its checksum, and a record that checks follows at offset " +
                      std::to_string(offset + later));
      }
      // With whole records up to 500 in a file of 530 bytes, `end` stays 500 and `size` is 530; an
      // append at 500 then cuts the 30 bytes off.
      break;
    }
    // Numbers must rise by one without a gap: starting at 7, the records 7, 8, 10 are refused at
    // the third, where 9 was due.
    if (sequence != expected)
      damaged(path_, offset + at,
              "commit " + std::to_string(sequence) + " where commit " + std::to_string(expected) +
                  " was due");
    Record record;
    record.sequence = sequence;
    record.offset = offset + at;
    record.changes.assign(bytes, at + kRecordHeaderSize, length);
    found.records.push_back(std::move(record));
    at += kRecordHeaderSize + length;
    found.end = offset + at;
    ++expected;
  }
  return found;
}

// On a normal return the record is written and synced. On a failed write or sync the file is cut
// back to `offset` before the throw, so that the commit reported as failed does not turn up in a
// later read.
void JournalFile::append(std::size_t offset, std::uint64_t sequence, std::string_view changes) {
  if (changes.size() > 0xFFFFFFFFu)
    fail(ErrorKind::limit, "journal: a commit of more than 4 GiB of changes cannot be appended");
  std::string record(kRecordHeaderSize, '\0');
  put<std::uint32_t>(record.data(), static_cast<std::uint32_t>(changes.size()));
  put<std::uint32_t>(record.data() + 4,
                     record_crc(header_.salt, sequence, changes.data(), changes.size()));
  put<std::uint64_t>(record.data() + 8, sequence);
  record.append(changes.data(), changes.size());
  // Keeps errno as it was, so the cut does not hide the failure that led to it.
  auto cut_back = [&] {
    const int error = errno;
    while (io::env().ftruncate(fd_, static_cast<off_t>(offset)) != 0 && errno == EINTR) {
    }
    errno = error;
  };
  // What lies beyond the records read is a torn tail of an earlier append.
  struct stat info {};
  if (io::env().fstat(fd_, &info) != 0) io_failure("cannot inspect", path_, errno);
  // Cut before writing: a new record shorter than the old tail would otherwise leave stale bytes
  // after it.
  if (static_cast<std::size_t>(info.st_size) != offset) {
    int result;
    do result = io::env().ftruncate(fd_, static_cast<off_t>(offset));
    while (result != 0 && errno == EINTR);
    if (result != 0) io_failure("cannot cut the torn tail of", path_, errno);
  }
  if (!io::pwrite_all(fd_, record.data(), record.size(), offset)) {
    const int error = errno;
    cut_back();
    io_failure("cannot append to", path_, error);
  }
  int synced;
  do synced = io::env().fdatasync(fd_);
  while (synced != 0 && errno == EINTR);
  if (synced != 0) {
    const int error = errno;
    // After a failed sync the record may still stand whole in the file and would pass its check on
    // the next read, so it is removed. The second sync tries to make the cut durable; its result
    // is not looked at, as the first error is the one reported.
    cut_back();
    io::env().fdatasync(fd_);
    io_failure("cannot sync", path_, error);
  }
}

}  // namespace ostrel::journal
