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

#include <cstdint>
#include <filesystem>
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

// The three files of one snapshot version, opened through one descriptor of
// its directory. A descriptor is -1 when the file is missing; `error` holds
// the errno of a file that exists but could not be opened.
struct OpenFiles {
  std::filesystem::path dir;
  int graph = -1, vectors = -1, manifest = -1;
  int graph_error = 0, vectors_error = 0, manifest_error = 0;

  OpenFiles() = default;
  OpenFiles(OpenFiles&& other) noexcept;
  OpenFiles& operator=(OpenFiles&& other) noexcept;
  ~OpenFiles();
};

// Writes a snapshot of the state into `dir` and swaps it in, under the
// writers' lock. The graph must not be dirty; removed slots and tombstoned
// edges are left out and the live nodes numbered densely in the files, the
// graph itself unchanged (the state is only read). Refuses, before anything
// is written: a state that unloadable_state finds fault with; a path holding
// anything but a directory of snapshot files; with "snapshot: changed on disk
// since it was loaded: <path>" another version than the one `seen.current`
// names; a snapshot on disk when `seen.current` names none ("call
// initialize() first"). Updates `seen` to the version written.
void write(const std::filesystem::path& dir, const Graph& graph, const VectorIndex& vectors,
           const std::vector<IndexedFile>& indexed_files, Seen& seen);
// Loads the snapshot in `dir`, if there is one, into the reset state, and
// records in `seen` which version that was (or that none existed); after a
// failed load `seen` names no version.
void read(const std::filesystem::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files, Seen& seen);

// `write` and `read` without keeping track of the version.
void save(const std::filesystem::path& dir, const Graph& graph, const VectorIndex& vectors,
          const std::vector<IndexedFile>& indexed_files);
void load(const std::filesystem::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files);
// Fills the reset state from opened files (graph.fb must be open).
void load(const OpenFiles& files, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files);
// Under the writers' lock, brings back a snapshot that an interrupted swap
// left beside the directory and removes stale leftovers.
void recover(const std::filesystem::path& dir);

}  // namespace ostrel::snapshot
