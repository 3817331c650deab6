// Snapshot persistence: a snapshot directory holds exactly graph.fb (nodes and
// edges), vectors.usearch (the vector index) and manifest.fb (the registry).
//
// `save` writes a complete new snapshot into a sibling temporary directory,
// syncs it, and swaps it in by renames, so that at every instant either the old
// or the new complete snapshot can be found; `recover` finishes or undoes a
// swap that a crash interrupted. `load` verifies every buffer before applying
// anything from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/graph.h"
#include "store/indexed_file.h"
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

// Whole-file write (synced to stable storage) and read.
void write_bytes(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& path);

// The snapshot directory with trailing separators dropped. Refuses, before
// anything on disk is touched, a path whose removal could reach outside the
// snapshot: empty, ".", "..", ending in "..", or the filesystem root.
std::filesystem::path checked_directory(const std::filesystem::path& dir);
// The sibling temporary directory: last component + ".tmp." + process id.
std::filesystem::path temporary_directory(const std::filesystem::path& dir);

void save(const std::filesystem::path& dir, const Graph& graph, const VectorIndex& vectors,
          const std::vector<IndexedFile>& indexed_files);
void load(const std::filesystem::path& dir, Graph& graph, VectorIndex& vectors,
          std::vector<IndexedFile>& indexed_files);
// Brings back a snapshot that an interrupted swap left beside the directory.
void recover(const std::filesystem::path& dir);

}  // namespace ostrel::snapshot
