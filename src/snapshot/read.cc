// Opening a snapshot directory that other processes may be swapping.
//
// The directory is opened once and its three files through that descriptor,
// so whatever is renamed meanwhile, the files read belong to one version.
// A reader takes no lock while things go well: it never waits for a writer
// and never touches a live writer's swap. Only when the directory is missing
// or was replaced while its files were being opened does it wait for the
// writers' lock, under which the swap is either done or (after a crash)
// finished by the recovery. When the lock cannot be had within kLockWait (a
// writer stopped between its renames) or the recovery cannot write (a
// read-only file system, no write permission), the reader loads the complete
// version that recovery would have moved into place, where it lies, and
// writes nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "snapshot/directory.h"
#include "snapshot/graph_file.h"
#include "snapshot/snapshot.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

enum class Opened { ok, absent, raced };

int open_in(int dir_fd, const char* name, int& error) {
  const int fd = io::env().openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  error = fd < 0 && errno != ENOENT ? errno : 0;
  return fd;
}

bool still_in_place(const fs::path& dir, int dir_fd) {
  struct stat opened {};
  struct stat named {};
  return io::env().fstat(dir_fd, &opened) == 0 && io::env().stat(dir.c_str(), &named) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Opens every file named as a part of a split graph, in index order.
void open_parts(int dir_fd, OpenFiles& files) {
  std::vector<std::string> names;
  if (io::env().list(dir_fd, names) != 0)
    fail(ErrorKind::io, "snapshot: cannot open for read: " + files.dir.string());
  for (const std::string& name : names) {
    if (const auto index = part_index_of(name)) {
      OpenFiles::Part part;
      part.index = *index;
      part.fd = open_in(dir_fd, name.c_str(), part.error);
      files.parts.push_back(part);
    }
  }
  std::sort(files.parts.begin(), files.parts.end(),
            [](const OpenFiles::Part& a, const OpenFiles::Part& b) { return a.index < b.index; });
}

Opened open_files(const fs::path& dir, OpenFiles& files, Identity& id) {
  files = OpenFiles();
  files.dir = dir;
  const int dir_fd = io::env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Opened::absent;
    fail(ErrorKind::io, "snapshot: cannot open for read: " + dir.string());
  }
  try {
    // A version that cannot be told would be taken for another's by the
    // next commit.
    id = identity_of(dir_fd);
    if (id.kind == Identity::Kind::unknown)
      fail(ErrorKind::io, "snapshot: cannot open for read: " + dir.string());
    files.graph = open_in(dir_fd, "graph.fb", files.graph_error);
    open_parts(dir_fd, files);
    files.vectors = open_in(dir_fd, "vectors.usearch", files.vectors_error);
    files.manifest = open_in(dir_fd, "manifest.fb", files.manifest_error);
  } catch (...) {
    io::env().close(dir_fd);
    throw;
  }
  // A writer removes the replaced directory's files after its swap: what is
  // missing from a directory that stopped being the one in place while its
  // files were opened may have been there for the snapshot.
  const bool raced = !still_in_place(dir, dir_fd);
  io::env().close(dir_fd);
  return raced ? Opened::raced : Opened::ok;
}

void close_fd(int& fd) {
  if (fd >= 0) io::env().close(fd);
  fd = -1;
}

}  // namespace

OpenFiles::OpenFiles(OpenFiles&& other) noexcept {
  *this = std::move(other);
}

OpenFiles& OpenFiles::operator=(OpenFiles&& other) noexcept {
  if (this == &other) return *this;
  close_fd(graph);
  close_fd(vectors);
  close_fd(manifest);
  for (Part& part : parts) close_fd(part.fd);
  parts = std::move(other.parts);
  other.parts.clear();
  dir = std::move(other.dir);
  graph = std::exchange(other.graph, -1);
  vectors = std::exchange(other.vectors, -1);
  manifest = std::exchange(other.manifest, -1);
  graph_error = other.graph_error;
  vectors_error = other.vectors_error;
  manifest_error = other.manifest_error;
  return *this;
}

OpenFiles::~OpenFiles() {
  close_fd(graph);
  close_fd(vectors);
  close_fd(manifest);
  for (Part& part : parts) close_fd(part.fd);
}

namespace {

// A recovery that failed for want of the right to write: the reader can
// still load the version recovery would have put in place.
bool cannot_write(const std::error_code& code) {
  return code.category() == std::generic_category() &&
         (code.value() == EROFS || code.value() == EACCES || code.value() == EPERM);
}

}  // namespace

void read(const fs::path& dir_arg, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files, Seen& seen, JournalMark* mark) {
  // Nothing is known to be loaded until the load has succeeded: a Store whose
  // load failed has not loaded the snapshot on disk. What was left behind
  // stays for the caller to take.
  seen.current = Identity();
  seen.check = true;
  // The system calls would see the path cut at a NUL, naming other files.
  if (dir_arg.native().find('\0') != std::string::npos)
    fail(ErrorKind::usage, "snapshot: refusing a directory path with a NUL character");
  fs::path dir;
  bool writable_path = true;
  try {
    dir = resolve_directory(dir_arg);
  } catch (const std::runtime_error&) {
    // A path that is never saved to (".", "/", a symlink loop) is still read
    // as it stands; no writer can be at work on it.
    dir = dir_arg;
    writable_path = false;
  }
  // Leftovers of a crashed writer are cleaned when no writer is at work. A
  // failure here is not the reader's: the recovery that matters, when the
  // directory is missing, runs again below and reports.
  if (writable_path && has_leftovers(dir)) {
    if (auto lock = WriterLock::try_acquire(dir)) {
      try {
        recover_locked(dir, seen.left_behind);
      } catch (const std::runtime_error&) {
      }
    }
  }

  OpenFiles files;
  Identity id;
  Opened state = open_files(dir, files, id);
  if (state != Opened::ok && writable_path) {
    // A lock that cannot be had (held past the bound, or not a usable file)
    // leaves the directory as it is, read below.
    std::string no_lock;
    if (auto lock = WriterLock::acquire_if_possible(dir, no_lock)) {
      try {
        recover_locked(dir, seen.left_behind);
      } catch (const io::FileError& e) {
        if (!cannot_write(std::error_code(e.error, std::generic_category()))) throw;
      }
      state = open_files(dir, files, id);
    }
    // Without a lock file no writer of ours is at work; only hand edits or
    // an older version's writer can move the directory: look again a few times.
    for (int attempt = 0; state == Opened::raced && attempt < 8; ++attempt)
      state = open_files(dir, files, id);
    // A swap left half done that this reader may not finish: the complete
    // version lies beside the missing directory, and is read there.
    if (state == Opened::absent) {
      const fs::path beside = version_beside(dir);
      if (!beside.empty()) {
        state = open_files(beside, files, id);
        if (state == Opened::absent) state = Opened::raced;  // moved meanwhile
      }
    }
  }
  if (state == Opened::raced)
    fail(ErrorKind::conflict,
         "snapshot: directory kept changing while being read: " + dir.string());

  if (state == Opened::absent) {
    seen.current.kind = Identity::Kind::absent;
    return;
  }
  if (mark != nullptr) *mark = JournalMark();
  if (files.graph >= 0 || files.graph_error != 0)
    load(files, graph, vectors, indexed_files, mark);
  // Else no snapshot was written here yet. Either way, this version is the
  // one the Store now holds.
  seen.current = id;
}

void load(const fs::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files) {
  Seen unchecked;
  read(dir, graph, vectors, indexed_files, unchecked);
}

}  // namespace ostrel::snapshot
