// Writing a snapshot directory and swapping it in place of the old one.
//
// The new snapshot is written into T = <name>.tmp.<pid> beside the directory D
// and synced. The swap then renames D aside to B = <name>.old.<pid>, renames T
// to D and removes B, syncing the parent after each rename. A crash leaves one
// of: D alone (old or new), D + B (new, stale backup), or B + T without D (old
// and complete new); `recover` resolves the last two.
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <system_error>

#include "snapshot/graph_codec.h"
#include "snapshot/snapshot.h"
#include "snapshot/sync.h"
#include "snapshot_generated.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

constexpr const char* kTmpTag = ".tmp.";
constexpr const char* kOldTag = ".old.";

fs::path parent_of(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fs::path sibling(const fs::path& dir, const char* tag, const std::string& pid) {
  return dir.parent_path() / (dir.filename().string() + tag + pid);
}

std::string own_pid() {
  return std::to_string(::getpid());
}

fb::SnapshotRootT manifest_object(const std::vector<IndexedFile>& indexed_files) {
  fb::SnapshotRootT root;
  root.indexed_files.reserve(indexed_files.size());
  for (const IndexedFile& row : indexed_files) {
    auto e = std::make_unique<fb::IndexedFileEntryT>();
    e->file_path = row.file_path;
    e->git_sha = row.git_sha;
    e->indexed_at = row.indexed_at;
    root.indexed_files.push_back(std::move(e));
  }
  return root;
}

void write_buffer(const fs::path& path, const fb::SnapshotRootT& root) {
  const Buffer buffer = pack_snapshot(root);
  write_bytes(path, buffer.bytes.data(), buffer.bytes.size());
}

bool has_tag(const std::string& name, const std::string& prefix) {
  return name.size() > prefix.size() && name.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

fs::path checked_directory(const fs::path& dir) {
  std::string text = dir.string();
  // The system calls would see the path cut at a NUL, naming another
  // directory, which the swap would then remove.
  if (text.find('\0') != std::string::npos)
    throw std::runtime_error("snapshot: refusing a directory path with a NUL character");
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path cleaned(text);
  const std::string last = cleaned.filename().string();
  if (text.empty() || text == "/" || last.empty() || last == "." || last == "..")
    throw std::runtime_error("snapshot: refusing to replace directory: '" + dir.string() + "'");
  return cleaned;
}

fs::path temporary_directory(const fs::path& dir) {
  return sibling(dir, kTmpTag, own_pid());
}

void save(const fs::path& dir_arg, const Graph& graph, const VectorIndex& vectors,
          const std::vector<IndexedFile>& indexed_files) {
  if (graph.dirty || graph.garbage() != 0)
    throw std::logic_error("snapshot::save: graph is dirty \u2014 call rebuild() first");
  const fs::path dir = checked_directory(dir_arg);
  const fs::path tmp = temporary_directory(dir);
  // FlatBuffers offsets are 32-bit: a graph whose buffer could pass 2 GiB is
  // refused before anything is written.
  const std::size_t bound = packed_size_bound(graph);
  if (bound >= FLATBUFFERS_MAX_BUFFER_SIZE)
    throw std::runtime_error("snapshot: graph too large for one snapshot file: " +
                             (tmp / "graph.fb").string());

  if (fs::exists(tmp)) fs::remove_all(tmp);
  fs::create_directories(tmp);

  {
    // Sized to the bound, the builder never regrows; its bytes are written
    // as they stand and released before the vectors are saved.
    flatbuffers::FlatBufferBuilder builder(bound);
    pack_graph(graph, builder);
    write_bytes(tmp / "graph.fb", builder.GetBufferPointer(), builder.GetSize());
  }
  const fs::path vector_file = tmp / "vectors.usearch";
  vectors.save(vector_file.string());
  sync_path(vector_file, false);
  write_buffer(tmp / "manifest.fb", manifest_object(indexed_files));
  sync_path(tmp, true);

  const fs::path parent = parent_of(dir);
  const fs::path backup = sibling(dir, kOldTag, own_pid());
  if (fs::exists(backup)) fs::remove_all(backup);
  if (fs::exists(dir)) {
    fs::rename(dir, backup);
    sync_path(parent, true);
  }
  fs::rename(tmp, dir);
  sync_path(parent, true);
  fs::remove_all(backup);
}

void recover(const fs::path& dir_arg) {
  fs::path dir;
  try {
    dir = checked_directory(dir_arg);
  } catch (const std::runtime_error&) {
    return;  // such a path is never saved to, so nothing can need recovery
  }
  const fs::path parent = parent_of(dir);
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) return;
  const std::string name = dir.filename().string();
  const std::string tmp_prefix = name + kTmpTag;
  const std::string old_prefix = name + kOldTag;

  std::vector<fs::path> backups;
  for (const auto& entry : fs::directory_iterator(parent)) {
    const std::string entry_name = entry.path().filename().string();
    if (has_tag(entry_name, old_prefix) && entry.is_directory()) backups.push_back(entry.path());
  }
  if (backups.empty()) return;

  if (!fs::exists(dir)) {
    // A swap stopped between its two renames. The new snapshot in T is complete
    // whenever its process had already moved D aside to the matching B.
    fs::path restore;
    for (const fs::path& backup : backups) {
      const std::string pid = backup.filename().string().substr(old_prefix.size());
      const fs::path tmp = parent / (tmp_prefix + pid);
      if (fs::is_directory(tmp)) {
        restore = tmp;
        break;
      }
    }
    if (restore.empty()) restore = backups.front();
    fs::rename(restore, dir);
    sync_path(parent, true);
  }
  for (const fs::path& backup : backups)
    if (fs::exists(backup)) fs::remove_all(backup);
}

}  // namespace ostrel::snapshot
