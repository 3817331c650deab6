// Snapshot persistence: a snapshot directory holds exactly graph.fb (nodes and
// edges), vectors.usearch (the vector index) and manifest.fb (the registry).
//
// `write` writes a complete new snapshot into a sibling temporary directory,
// syncs it, and swaps it in by renames, all under the writers' lock, so that
// at every instant either the old or the new complete snapshot can be found
// and no two writers interleave; the lock holder first finishes or undoes a
// swap that a crash interrupted. `read` opens the directory once and reads the
// three files through that descriptor, so a concurrent swap never mixes two
// versions. `load` verifies every file before applying anything from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "graph/graph.h"
#include "graph/indexed_file.h"
#include "snapshot/directory.h"
#include "vector/vector_index.h"

namespace ostrel::fb {
struct SnapshotRootT;
}

namespace ostrel::snapshot {

// When the graph is written as several files, and how each is written.
struct GraphLimits {
  // A graph whose packed size bound stays below this is one graph.fb,
  // written exactly as it always was: FlatBuffers' 32-bit offsets allow
  // 2 GiB.
  std::size_t single = (std::size_t{1} << 31) - 1;
  // The packed size bound of each part of a larger graph (graph.fb,
  // graph.1.fb, ...): well under the offsets' limit, and what a load holds in
  // memory at once.
  std::size_t part = std::size_t{256} << 20;
  // A file whose bound is below this is packed in memory whole; a larger one
  // through a window of memory, so that a commit's extra memory stays
  // bounded whatever the graph's size.
  std::size_t stream_above = std::size_t{64} << 20;

  // Several parts from a small graph, each streamed (tests and tools: the
  // way a small initial capacity makes an index grow); 0 keeps the defaults.
  static GraphLimits small(std::size_t part_bytes);
};

// A finished FlatBuffers buffer.
struct Buffer {
  std::vector<std::uint8_t> bytes;
};

Buffer pack_snapshot(const fb::SnapshotRootT& root);
// Unpacks a buffer that `verify_snapshot` accepted.
std::unique_ptr<fb::SnapshotRootT> unpack_snapshot(const std::vector<std::uint8_t>& bytes);
// True when the bytes hold a well-formed SnapshotRoot buffer.
bool verify_snapshot(const std::vector<std::uint8_t>& bytes);
bool verify_snapshot(const std::uint8_t* data, std::size_t size);

// The snapshot directory with trailing separators dropped. Refuses, before
// anything on disk is touched, a path whose removal could reach outside the
// snapshot: empty, ".", "..", ending in "..", or the filesystem root.
std::filesystem::path checked_directory(const std::filesystem::path& dir);
// A fresh sibling temporary directory name: last component + ".tmp." +
// process id + "." + a random number.
std::filesystem::path temporary_directory(const std::filesystem::path& dir);

// Empty when a snapshot of this state would load, else the first reason it
// would be refused: every node with an embedding has exactly that vector (of
// the index's dimension) under its own index, no other key has one, and no
// node has the deleted status. A pass over the nodes; the index shares the
// records' floats, so they are compared only where it does not.
std::string unloadable_state(const Graph& graph, const VectorIndex& vectors);

// The files of one snapshot version, opened through one descriptor of its
// directory: graph.fb, vectors.usearch, manifest.fb, and every file named as a
// part of a split graph (graph.<i>.fb). A descriptor is -1 when the file is
// missing; `error` holds the errno of a file that exists but could not be
// opened.
struct OpenFiles {
  struct Part {
    std::size_t index = 0;
    int fd = -1;
    int error = 0;
  };
  std::filesystem::path dir;
  int graph = -1, vectors = -1, manifest = -1;
  int graph_error = 0, vectors_error = 0, manifest_error = 0;
  std::vector<Part> parts;  // by index

  OpenFiles() = default;
  OpenFiles(OpenFiles&& other) noexcept;
  OpenFiles& operator=(OpenFiles&& other) noexcept;
  ~OpenFiles();
};

// What a checkpoint of a journalled store writes into manifest.fb beside the
// registry (see the journal layer): the salt of the journal that continues
// the snapshot, the salt of the journal it folds in, and the number of the
// last commit it holds. A snapshot written without one has none.
struct JournalMark {
  bool present = false;
  std::uint64_t salt = 0;
  std::uint64_t previous_salt = 0;
  std::uint64_t sequence = 0;
};

// What a caller adds to a write: the mark to write, a check run under the
// writers' lock before anything is written (it may throw to refuse the
// write), and a step run under the lock once the new snapshot is in place
// (what it throws then goes to the Seen's left_behind: the write has
// succeeded).
struct WriteHooks {
  const JournalMark* mark = nullptr;
  std::function<void()> locked;
  std::function<void()> swapped;
};

// Writes a snapshot of the state into `dir` and swaps it in, under the
// writers' lock. The graph must not be dirty; removed slots and tombstoned
// edges are left out and the live nodes numbered densely in the files, the
// graph itself unchanged (the state is only read). Refuses, before anything
// is written: a state that unloadable_state finds fault with; a path holding
// anything but a directory of snapshot files; with "snapshot: changed on disk
// since it was loaded: <path>" another version than the one `seen.current`
// names; a snapshot on disk when `seen.current` names none ("call
// initialize() first"). A write that throws has changed no snapshot on disk;
// once the new one is in place it does not throw, and what it could not tidy
// (the replaced directory) goes to `seen.left_behind`. Updates `seen` to the
// version written.
void write(const std::filesystem::path& dir, const Graph& graph, const VectorIndex& vectors,
           const std::vector<IndexedFile>& indexed_files, Seen& seen,
           const GraphLimits& limits = {}, const WriteHooks& hooks = {});
// Loads the snapshot in `dir`, if there is one, into the reset state, and
// records in `seen` which version that was (or that none existed); after a
// failed load `seen` names no version. `mark`, when given, receives the
// snapshot's journal mark (none when it has none, or there is no snapshot).
void read(const std::filesystem::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files, Seen& seen, JournalMark* mark = nullptr);

// `write` and `read` without keeping track of the version.
void save(const std::filesystem::path& dir, const Graph& graph, const VectorIndex& vectors,
          const std::vector<IndexedFile>& indexed_files, const GraphLimits& limits = {});
void load(const std::filesystem::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files);
// Fills the reset state from opened files (graph.fb must be open).
void load(const OpenFiles& files, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files, JournalMark* mark = nullptr);
// Under the writers' lock, brings back a snapshot that an interrupted swap
// left beside the directory and removes stale leftovers; returns what it
// left in place (recover_locked).
LeftBehind recover(const std::filesystem::path& dir);

}  // namespace ostrel::snapshot
