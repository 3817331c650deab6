// Writing a snapshot directory and swapping it in place of the old one.
//
// Under the writers' lock, the new snapshot is written into
// T = <name>.tmp.<pid>.<random> beside the directory D and synced. The swap
// then renames D aside to B = <name>.old.<same suffix>, renames T to D and
// removes B, syncing the parent after each rename. The rename of T to D is
// the point of no return: a failure before it puts D back and throws, so a
// write that throws has changed no snapshot on disk; after it, the write
// succeeds whatever else fails, and what is left (B) is named for the caller
// and removed by the next writer. A crash leaves one of: D alone (old or
// new), D + B (new, stale backup), or B + T without D (old, and a new one
// never reported); the next lock holder resolves the last two, the last one
// by bringing B back.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "base/error.h"
#include "io/env.h"
#include "io/file_io.h"
#include "io/file_system.h"
#include "snapshot/directory.h"
#include "snapshot/graph_codec.h"
#include "snapshot/graph_file.h"
#include "snapshot/snapshot.h"
#include "snapshot_generated.h"

namespace fs = std::filesystem;

namespace ostrel::snapshot {

namespace {

fs::path parent_of(const fs::path& dir) {
  fs::path parent = dir.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

fb::SnapshotRootT manifest_object(const std::vector<IndexedFile>& indexed_files,
                                  const JournalMark* mark) {
  fb::SnapshotRootT root;
  if (mark != nullptr && mark->present) {
    root.journal = std::make_unique<fb::JournalMarkT>();
    root.journal->salt = mark->salt;
    root.journal->previous_salt = mark->previous_salt;
    root.journal->sequence = mark->sequence;
  }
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

}  // namespace

fs::path checked_directory(const fs::path& dir) {
  std::string text = dir.string();
  // The system calls would see the path cut at a NUL, naming another
  // directory, which the swap would then remove.
  if (text.find('\0') != std::string::npos)
    fail(ErrorKind::usage, "snapshot: refusing a directory path with a NUL character");
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path cleaned(text);
  const std::string last = cleaned.filename().string();
  if (text.empty() || text == "/" || last.empty() || last == "." || last == "..")
    fail(ErrorKind::usage, "snapshot: refusing to replace directory: '" + dir.string() + "'");
  return cleaned;
}

fs::path temporary_directory(const fs::path& dir) {
  return swap_names(dir).tmp;
}

std::string unloadable_state(const Graph& graph, const VectorIndex& vectors) {
  const std::size_t dims = static_cast<std::size_t>(vectors.dims());
  const std::vector<NodeData>& nodes = graph.nodes();
  std::size_t embeddings = 0;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const NodeData& node = nodes[i];
    const auto key = static_cast<NodeIndex>(i);
    auto which = [&node] { return "node '" + node.id.str() + "'"; };
    if (node.status == kStatusDeleted) return which() + " has the deleted status";
    if (node.embedding.empty()) {
      if (vectors.contains(key)) return which() + " has a vector but no embedding";
      continue;
    }
    ++embeddings;
    if (node.embedding.size() != dims)
      return which() + " has an embedding of " + std::to_string(node.embedding.size()) +
             " components, the vectors have " + std::to_string(dims);
    if (!vectors.contains(key)) return which() + " has an embedding but no vector";
    // The index shares the record's storage: comparing floats is the rare case.
    const Embedding held = vectors.storage_of(key);
    if (!held.shares(node.embedding) &&
        (held.size() != dims ||
         std::memcmp(held.floats(), node.embedding.floats(), dims * sizeof(float)) != 0))
      return which() + "'s vector differs from its embedding";
  }
  if (vectors.size() != embeddings)
    return "the vector index holds " + std::to_string(vectors.size()) + " vectors, the nodes " +
           std::to_string(embeddings) + " embeddings";
  return {};
}

namespace {

// The files of one snapshot, measured before anything is written: the
// graph's (one graph.fb, or its parts), vectors.usearch and manifest.fb.
struct Files {
  // The files number the live nodes densely, as compaction would, so that a
  // snapshot is written without changing the graph (readers go on meanwhile).
  DenseNumbering dense;
  std::vector<GraphFile> graph;
  std::size_t graph_bytes = 0;
  std::size_t vector_bytes = 0;
  Buffer manifest;

  Files(const Graph& g, const VectorIndex& vectors, const std::vector<IndexedFile>& indexed_files,
        const GraphLimits& limits, const JournalMark* mark)
      : dense(g.dense_numbering()) {
    const std::vector<PartPlan> plans = plan_parts(g, limits);
    std::optional<PartPlace> place;
    if (plans.size() > 1) {
      place.emplace();
      place->snapshot = random_id();
      place->count = static_cast<std::uint32_t>(plans.size());
    }
    graph.reserve(plans.size());
    for (std::size_t i = 0; i < plans.size(); ++i) {
      if (place) place->index = static_cast<std::uint32_t>(i);
      graph.emplace_back(g, dense, plans[i], place, limits.stream_above);
      graph_bytes += graph.back().measure();
    }
    vector_bytes = vectors.file_size();
    manifest = pack_snapshot(manifest_object(indexed_files, mark));
  }

  // Refuses, naming the need, a snapshot that the file system holding `dir`
  // has no room for (the old one stays until the new one is complete).
  void check_room(const fs::path& dir) const {
    const fs::path parent = parent_of(dir);
    struct statvfs info {};
    if (io::env().statvfs(parent.c_str(), &info) != 0)
      return;  // nothing known: the writes will tell
    const std::size_t files = graph.size() + 2;
    const std::size_t need =
        graph_bytes + vector_bytes + manifest.bytes.size() + files * 4096 + 4096;
    // The superuser may use the blocks the file system keeps back from others.
    const auto blocks = ::geteuid() == 0 ? info.f_bfree : info.f_bavail;
    const auto free = static_cast<std::size_t>(blocks) * info.f_frsize;
    if (need > free)
      fail(ErrorKind::io, "snapshot: not enough free space to write the snapshot of " +
                              dir.string() + ": it needs " + std::to_string(need) +
                              " bytes, the file system has " + std::to_string(free) + " free");
  }

  // Writes them into the new directory `tmp` and syncs them and it.
  void write(const fs::path& tmp, const VectorIndex& vectors) {
    for (std::size_t i = 0; i < graph.size(); ++i) graph[i].write(tmp / part_file_name(i));
    graph.clear();
    const fs::path vector_file = tmp / "vectors.usearch";
    vectors.save(vector_file.string(), dense);
    io::sync_path(vector_file, false);
    io::write_bytes(tmp / "manifest.fb", manifest.bytes.data(), manifest.bytes.size());
    io::sync_path(tmp, true);
  }
};

// Puts the complete new snapshot `names.tmp` in place of `dir`. Throws, with
// `dir` as it was, until the new snapshot is in place; never after: what
// remains undone then is named in `left`.
void swap_in(const fs::path& dir, const SwapNames& names, LeftBehind& left) {
  const fs::path parent = parent_of(dir);
  const bool replacing = io::kind_of(dir) != io::FileKind::missing;
  try {
    if (replacing) {
      io::rename_path(dir, names.old);
      io::sync_path(parent, true);
    }
    io::rename_path(names.tmp, dir);
  } catch (...) {
    // The old directory goes back in place. Should even that fail (a file
    // system gone read-only), recovery brings the backup back, never the
    // new snapshot of a write that failed.
    if (replacing && io::kind_of(dir) == io::FileKind::missing &&
        io::env().rename(names.old.c_str(), dir.c_str()) == 0) {
      try {
        io::sync_path(parent, true);
      } catch (const std::exception&) {
      }
    }
    io::remove_tree(names.tmp);  // ours alone, and useless now
    throw;
  }
  // The new snapshot is in place: from here on the write has succeeded.
  try {
    io::sync_path(parent, true);
  } catch (const std::exception& e) {
    left.push_back(std::string(e.what()) +
                   " (the new snapshot is in place; its rename may reach "
                   "the disk only later)");
  }
  if (!replacing) return;
  // The replaced directory held snapshot files only (checked before the
  // write); should anything else have been put there since, it stays.
  std::string why;
  try {
    if (remove_snapshot_directory(names.old)) return;
    why = "it holds entries that are not snapshot files";
  } catch (const io::FileError& e) {
    why = removal_failure(e);
  }
  left.push_back("snapshot: left the replaced snapshot " + names.old.string() +
                 " in place: " + why);
}

// Refuses, naming the path, to replace anything but a directory of snapshot
// files (or an empty one).
void check_replaceable(const fs::path& shown, const Contents& contents) {
  if (contents.kind == Contents::Kind::foreign)
    fail(ErrorKind::usage,
         "snapshot: refusing to replace '" + shown.string() + "': " + contents.foreign);
}

}  // namespace

void write(const fs::path& dir_arg, const Graph& graph, const VectorIndex& vectors,
           const std::vector<IndexedFile>& indexed_files, Seen& seen, const GraphLimits& limits,
           const WriteHooks& hooks) {
  if (graph.dirty())
    throw std::logic_error("snapshot::save: graph is dirty \u2014 call rebuild() first");
  const fs::path shown = checked_directory(dir_arg);
  const fs::path dir = resolve_directory(shown);

  const std::string unloadable = unloadable_state(graph, vectors);
  if (!unloadable.empty())
    fail(ErrorKind::usage,
         "snapshot: refusing to write a snapshot that would not load: " + unloadable);
  // Checked before anything is written (the lock file included), and again
  // under the lock; without it, another writer's swap may be under way, and
  // only what is found is judged.
  Contents unlocked;
  try {
    unlocked = contents_of(dir);
  } catch (const io::FileError&) {
  }
  check_replaceable(shown, unlocked);
  // Every file is laid out (the graph's in bounded memory) and measured
  // before the lock is taken, and the room for them checked.
  Files files(graph, vectors, indexed_files, limits, hooks.mark);
  files.check_room(dir);

  const WriterLock lock = WriterLock::acquire(dir, true);
  recover_locked(dir, seen.left_behind);
  const Contents contents = contents_of(dir);
  check_replaceable(shown, contents);
  // Another writer's commit since this Store loaded would be lost under ours,
  // and so would a snapshot this Store never loaded.
  if (seen.check) {
    const Identity found = identity_at(dir);
    if (seen.current.kind == Identity::Kind::present) {
      if (found != seen.current)
        fail(ErrorKind::conflict,
             "snapshot: changed on disk since it was loaded: " + shown.string());
    } else if (contents.kind == Contents::Kind::snapshot) {
      fail(ErrorKind::conflict, "snapshot: " + shown.string() +
                                    " holds a snapshot this Store has not loaded: call "
                                    "initialize() first");
    }
  }

  if (hooks.locked) hooks.locked();

  const SwapNames names = swap_names(dir);
  if (!io::make_directory(names.tmp))
    fail(ErrorKind::conflict,
         "snapshot: temporary directory exists already: " + names.tmp.string());
  Identity written;
  try {
    files.write(names.tmp, vectors);
    // A rename keeps the inodes, and so the identity the version has in place.
    written = identity_at(names.tmp);
  } catch (...) {
    io::remove_tree(names.tmp);  // ours, never swapped in; the error is what matters
    throw;
  }
  swap_in(dir, names, seen.left_behind);
  seen.current = written;
  if (hooks.swapped) {
    // Past the point of no return: a step that fails is told, not thrown.
    try {
      hooks.swapped();
    } catch (const std::exception& e) {
      seen.left_behind.push_back(e.what());
    }
  }
}

void save(const fs::path& dir, const Graph& graph, const VectorIndex& vectors,
          const std::vector<IndexedFile>& indexed_files, const GraphLimits& limits) {
  Seen unchecked;
  unchecked.check = false;
  write(dir, graph, vectors, indexed_files, unchecked, limits);
}

LeftBehind recover(const fs::path& dir_arg) {
  fs::path dir;
  try {
    dir = resolve_directory(dir_arg);
  } catch (const std::runtime_error&) {
    return {};  // such a path is never saved to, so nothing can need recovery
  }
  if (!io::is_directory(parent_of(dir))) return {};
  const WriterLock lock = WriterLock::acquire(dir, false);
  LeftBehind left;
  recover_locked(dir, left);
  return left;
}

}  // namespace ostrel::snapshot
