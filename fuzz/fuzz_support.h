// Shared pieces of the fuzz targets: scratch directories, a valid snapshot to
// damage one file of, the store's invariants, and a workout for a store that
// loaded. Any violated invariant aborts with a message, which libFuzzer
// reports as a crash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "store/store.h"

namespace fuzz {

using ostrel::Store;

[[noreturn]] void fail(const std::string& what);

// A per-process directory under /dev/shm (or the temp directory), emptied.
std::filesystem::path scratch(const std::string& name);

void write_file(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> read_file(const std::filesystem::path& path);

inline constexpr std::uint64_t kDims = 4;
// Vector room the harness's stores reserve up front. The store grows a full
// index, so a small start costs nothing in behaviour and makes every
// execution far cheaper than the 100 000 slots a Python Store reserves.
inline constexpr std::uint64_t kCapacity = 64;

// The three files of a valid snapshot of a small store (nodes of every type,
// edges, a deleted node, registry rows), built once per process.
struct SnapshotFiles {
  std::vector<std::uint8_t> graph, vectors, manifest;
};
const SnapshotFiles& valid_snapshot();

// Builds the store of valid_snapshot() in `dir` and commits it. `variant`
// changes its size and shape (used for seed corpora).
void build_sample_store(const std::filesystem::path& dir, int variant);

// Checks the structural invariants of the graph and the vector index.
// With `embeddings_match`, also that every stored vector is its node's
// embedding narrowed to 32 bits (true for anything the store built itself,
// and for every snapshot that loads: the load refuses a vector file that does
// not hold exactly the nodes' embeddings).
void check_invariants(const Store& store, bool embeddings_match);

// True for the store's documented refusals (runtime errors) and for memory
// exhaustion; a logic error or anything else is a fault.
bool is_expected(const std::exception& e);

// Runs searches, neighbour queries, an edit, a commit and a reload on a store
// that loaded, checking the invariants along the way.
void exercise(Store& store);

// One snapshot-file target: writes a valid snapshot whose file `replaced`
// holds the fuzzer's bytes, loads it through Store::initialize (the path every
// load takes) and checks that a refused file raises an expected runtime error
// and a file that loads leaves a store that keeps its invariants.
// The snapshot of a journalled sample store (its manifest names the journal
// that continues it) and that journal, holding a few commits.
struct JournalledFiles {
  SnapshotFiles snapshot;
  std::vector<std::uint8_t> journal;
};
const JournalledFiles& valid_journalled();
// Writes the journalled sample's snapshot with the fuzzer's bytes as its
// journal and loads it through a journalled Store. The first byte chooses
// how the rest is used: even, as the journal's bytes; odd, with the header's
// salt and base set to those the snapshot names and every record's checksum
// made right, so that damaged changes themselves reach the replay.
int load_with_journal(const std::uint8_t* data, std::size_t size);

int load_with_replaced_file(const std::string& replaced, const std::uint8_t* data,
                            std::size_t size);

}  // namespace fuzz
