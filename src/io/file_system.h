// Path-level helpers over the Env in force (env.h): what lies at a path, the
// names in a directory, making and removing directories, renaming, reading a
// symbolic link or a file whose size the system does not report. Each does
// what the std::filesystem call of the same purpose does, which would reach
// the system around the Env; the throwing ones throw a FileError (an I/O
// Error) worded as that call words its own error, with its errno.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ostrel::io {

// Throws FileError for a refused call on a path (or two), worded as
// std::filesystem words its errors: "filesystem error: <what>: <the
// system's reason> [<path>]".
[[noreturn]] void refuse_call(const char* what, const std::filesystem::path& path,
                              std::error_code error);
[[noreturn]] void refuse_call(const char* what, const std::filesystem::path& from,
                              const std::filesystem::path& to, std::error_code error);

// What lies at a path itself (a symbolic link is not followed): `unknown`,
// with errno set, when the system cannot tell (no permission, an I/O error);
// `missing` when nothing is there (ENOENT, ENOTDIR).
enum class FileKind : std::uint8_t { missing, regular, directory, symlink, other, unknown };
FileKind kind_of(const std::filesystem::path& path);
// True when the path names a directory, a symbolic link to one included.
bool is_directory(const std::filesystem::path& path);

// The names in a directory (without "." and ".."), in the system's order.
// 0, or the errno of the failure (names then holds what was read before it).
int list_names(const std::filesystem::path& dir, std::vector<std::string>& names);

// As std::filesystem::create_directories: makes the directory and its
// missing parents; refuses "cannot create directories".
void make_directories(const std::filesystem::path& dir);
// As std::filesystem::create_directory: false when a directory is there
// already; refuses "cannot create directory".
bool make_directory(const std::filesystem::path& dir);
// As std::filesystem::rename; refuses "cannot rename".
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);
// As std::filesystem::read_symlink; refuses "read_symlink".
std::filesystem::path read_link(const std::filesystem::path& link);
// As std::filesystem::remove_all with an error code: the path and, for a
// real directory, everything in it; nothing there is no failure. 0, or the
// errno of the first failure.
int remove_tree(const std::filesystem::path& path);

// Reads a file to its end, for files whose size the system does not report
// (those of /proc). False, with errno set, when it cannot be opened or read.
bool read_to_end(const std::filesystem::path& path, std::string& text);

}  // namespace ostrel::io
