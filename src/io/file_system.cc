/*
 * Turns path operations into calls on env() and reports failure in one of two ways: an errno
 * handed back as a value, or a FileError thrown through refuse_call. The int-returning helpers
 * give 0 for success, so a caller can pass a failure straight up. kind_of looks at the entry
 * itself while is_directory follows links: removal rests on the first, directory creation on the
 * second. The only state shared between steps is errno, which has to be read before a further call
 * can overwrite it.
 */
#include "io/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "io/env.h"
#include "io/file_io.h"

namespace fs = std::filesystem;

namespace ostrel::io {

namespace {

std::error_code code_of(int error) {
  return std::error_code(error, std::generic_category());
}

// ENOTDIR counts as well: when a/b is a plain file, nothing can lie at a/b/c.
bool names_nothing(int error) {
  return error == ENOENT || error == ENOTDIR;
}

// create_directories without the throw: 0 or the errno of the failure.
int make_tree(const fs::path& dir) {
  struct stat info {};
  if (env().stat(dir.c_str(), &info) == 0) return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
  if (!names_nothing(errno)) return errno;
  const fs::path parent = dir.parent_path();
  // Climbs until something exists. The parent is empty for a single relative name and equals the
  // path itself at the root; either ends the climb. With only a present, a/b/c makes a/b first,
  // then c.
  if (!parent.empty() && parent != dir)
    if (const int error = make_tree(parent); error != 0) return error;
  if (env().mkdir(dir.c_str(), 0777) == 0) return 0;
  const int error = errno;
  // Another process may have made the directory since the stat above; that is success, but a file
  // of that name is not.
  return error == EEXIST && io::is_directory(dir) ? 0 : error;
}

}  // namespace

void refuse_call(const char* what, const fs::path& path, std::error_code error) {
  // The filesystem_error is built only for its wording and is never thrown itself.
  throw FileError(fs::filesystem_error(what, path, error).what(), error.value());
}

void refuse_call(const char* what, const fs::path& from, const fs::path& to,
                 std::error_code error) {
  throw FileError(fs::filesystem_error(what, from, to, error).what(), error.value());
}

FileKind kind_of(const fs::path& path) {
  struct stat info {};
  if (env().lstat(path.c_str(), &info) != 0)
    return names_nothing(errno) ? FileKind::missing : FileKind::unknown;
  if (S_ISREG(info.st_mode)) return FileKind::regular;
  if (S_ISDIR(info.st_mode)) return FileKind::directory;
  if (S_ISLNK(info.st_mode)) return FileKind::symlink;
  return FileKind::other;
}

bool is_directory(const fs::path& path) {
  struct stat info {};
  return env().stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

int list_names(const fs::path& dir, std::vector<std::string>& names) {
  names.clear();
  int fd;
  do fd = env().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // Taken before close, which may change errno.
  const int error = env().list(fd, names) == 0 ? 0 : errno;
  env().close(fd);
  return error;
}

void make_directories(const fs::path& dir) {
  if (const int error = make_tree(dir); error != 0)
    refuse_call("cannot create directories", dir, code_of(error));
}

bool make_directory(const fs::path& dir) {
  if (env().mkdir(dir.c_str(), 0777) == 0) return true;
  const int error = errno;
  if (error == EEXIST && io::is_directory(dir)) return false;
  refuse_call("cannot create directory", dir, code_of(error));
}

void rename_path(const fs::path& from, const fs::path& to) {
  if (env().rename(from.c_str(), to.c_str()) != 0)
    refuse_call("cannot rename", from, to, code_of(errno));
}

fs::path read_link(const fs::path& link) {
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = env().readlink(link.c_str(), target.data(), target.size());
    if (n < 0) refuse_call("read_symlink", link, code_of(errno));
    // A result that fills the buffer may have been cut, so only a shorter one is accepted: a
    // target of exactly 256 bytes is read again with room for 512.
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);  // perhaps cut: read again with more room
  }
}

int remove_tree(const fs::path& path) {
  switch (kind_of(path)) {
    case FileKind::missing:
      return 0;
    case FileKind::unknown:
      return errno;
    case FileKind::directory: {
      std::vector<std::string> names;
      // All names are gathered and the descriptor closed before anything is removed, so deep trees
      // do not hold one open descriptor per level. A directory that vanished meanwhile counts as
      // removed.
      if (const int error = list_names(path, names); error != 0)
        return names_nothing(error) ? 0 : error;
      for (const std::string& name : names)
        if (const int error = remove_tree(path / name); error != 0) return error;
      if (env().rmdir(path.c_str()) != 0 && errno != ENOENT) return errno;
      return 0;
    }
    // Symbolic links come here too, so the link is unlinked and what it points to stays.
    default:
      if (env().unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
      return 0;
  }
}

bool read_to_end(const fs::path& path, std::string& text) {
  text.clear();
  int fd;
  do fd = env().open(path.c_str(), O_RDONLY | O_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char block[4096];
  for (;;) {
    const ssize_t n = env().read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      env().close(fd);
      errno = error;
      return false;
    }
    if (n == 0) break;
    text.append(block, static_cast<std::size_t>(n));
  }
  env().close(fd);
  return true;
}

}  // namespace ostrel::io
