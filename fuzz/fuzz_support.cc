/*
 * Builds small valid stores, puts damaged files in their place, loads them and checks what comes
 * out. The bytes of the valid files are produced once per process and kept in memory; each run
 * writes them to a fresh scratch directory, with the fuzzer's bytes as one file or as the journal.
 * Loading either ends in an expected refusal or goes on to exercise(), which alternates store
 * operations with check_invariants(). A broken rule ends the process through fail().
 */
#include "fuzz_support.h"

#include <cstring>

#include "journal/crc32c.h"
#include "journal/journal_file.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace fs = std::filesystem;
using ostrel::INVALID_NODE;
using ostrel::NodeData;
using ostrel::NodeIndex;
using ostrel::Store;

namespace fuzz {

// Aborts instead of throwing, so that the catch blocks around store calls cannot swallow a
// violated invariant.
void fail(const std::string& what) {
  std::fprintf(stderr, "invariant violated: %s\n", what.c_str());
  std::abort();
}

fs::path scratch(const std::string& name) {
  const fs::path base =
      fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  // The process id keeps fuzzers running side by side out of each other's files. Two calls with
  // the same name in one process share the directory, and the second empties it.
  const fs::path dir = base / ("ostrel-fuzz-" + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

void write_file(const fs::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  // Without this check a full disk could pass for a damaged snapshot.
  if (!out) fail("cannot write " + path.string());
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The iterator pair selects the range constructor, which copies the file byte by byte. A file
  // that cannot be opened gives an empty vector, not an error.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// The same `i` with another `variant` keeps id, type, file and text but changes the sha, time and
// embedding, so upserting it again is a real update. For i = 7 and variant 2: type 1,
// src/file3.py, time 7002.
NodeData sample_node(int i, int variant) {
  NodeData n;
  n.id = "node-" + std::to_string(i);
  n.type = static_cast<std::uint8_t>(i % 3);
  n.source_file = "src/file" + std::to_string(i % 4) + ".py";
  n.git_sha = "sha" + std::to_string(variant);
  n.text = "text " + std::to_string(i);
  n.indexed_at = i * 1000 + variant;
  // Every fifth node (4, 9, 14 and so on) has no embedding, so the number of vectors differs from
  // the number of nodes.
  if (i % 5 != 4) {
    std::vector<double> embedding(kDims);
    for (std::size_t k = 0; k < kDims; ++k)
      embedding[k] = std::sin(0.7 * i + 1.3 * static_cast<double>(k) + variant);
    n.embedding = embedding;
  }
  return n;
}

}  // namespace

void build_sample_store(const fs::path& dir, int variant) {
  // Variants 0, 1 and 2 give 12, 0 and 1 nodes; from 3 on the size grows, starting with 40 + 75 =
  // 115.
  const int count = variant == 0 ? 12 : variant == 1 ? 0 : variant == 2 ? 1 : 40 + 25 * variant;
  Store store(dir.string(), kDims, "model", kCapacity);
  store.begin_transaction();
  for (int i = 0; i < count; ++i) store.upsert_node(sample_node(i, variant));
  // Links the nodes in a chain, with every third one also pointing back to node-0: i = 3 adds 2 to
  // 3 with type 3 and 3 to 0 with type 1.
  for (int i = 1; i < count; ++i) {
    store.upsert_edge("node-" + std::to_string(i - 1), "node-" + std::to_string(i), i % 4,
                      "src/file0.py", "sha", i);
    if (i % 3 == 0)
      store.upsert_edge("node-" + std::to_string(i), "node-0", 1, "src/file1.py", "sha", -i);
  }
  // Comes after the edges, so the deletion also has to deal with a node that is linked on both
  // sides.
  if (count > 3) store.delete_node("node-3");
  for (int f = 0; f < (count > 0 ? 3 : 0); ++f)
    store.record_indexed_file("src/file" + std::to_string(f) + ".py", "sha" + std::to_string(f), f);
  store.commit();
}

const JournalledFiles& valid_journalled() {
  static const JournalledFiles files = [] {
    const fs::path dir = scratch("journalled") / "snap";
    {
      // The inner block ends the store's life before its files are read below.
      Store store(dir.string(), kDims, "model", kCapacity, 0, true);
      store.initialize();
      for (int version = 0; version < 4; ++version) {
        // The first commit writes the snapshot the journal continues; the
        // others are records of every kind of change.
        store.begin_transaction();
        // Successive versions overlap: version 0 writes nodes 0 to 5, and version 1 rewrites 1 to
        // 5 and adds 6. Each commit thus holds both updates and insertions.
        for (int i = version; i < version + 6; ++i) store.upsert_node(sample_node(i, version));
        store.upsert_nodes({sample_node(20 + version, 1), sample_node(30, version)});
        store.upsert_edge("node-" + std::to_string(version), "node-" + std::to_string(version + 1),
                          version % 4, "src/file0.py", "sha", version);
        if (version == 2) store.delete_node("node-3");
        if (version == 3) store.delete_nodes_for_file("src/file1.py");
        store.record_indexed_file("src/file" + std::to_string(version) + ".py", "sha", version);
        store.commit();
      }
    }
    // The order must follow the members of SnapshotFiles. The journal lies next to the snapshot
    // directory, not in it, which is why the parent is removed afterwards.
    JournalledFiles out{{read_file(dir / "graph.fb"), read_file(dir / "vectors.usearch"),
                         read_file(dir / "manifest.fb")},
                        read_file(fs::path(dir.string() + ".journal"))};
    fs::remove_all(dir.parent_path());
    return out;
  }();
  return files;
}

namespace {

template <typename T>
T get_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  // Copies the bytes because an offset in a damaged file need not be aligned for T. The caller
  // must have checked that the value lies within the vector.
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof value);
  return value;
}
template <typename T>
void put_at(std::vector<std::uint8_t>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

// The layout of journal_file.h: the header's salt and base are the valid
// journal's, its crc and every whole record's made right.
void make_checksums_right(std::vector<std::uint8_t>& bytes, const std::vector<std::uint8_t>& valid) {
  using ostrel::journal::crc32c;
  constexpr std::size_t kHeader = ostrel::journal::kHeaderSize;
  // Input too short for a header is left as it is.
  if (bytes.size() < kHeader || valid.size() < kHeader) return;
  // Must come before the header's checksum, which covers these 16 bytes. The checksum itself, at
  // bytes 12 to 15, is left out of its own calculation.
  std::memcpy(bytes.data() + 16, valid.data() + 16, 16);
  put_at<std::uint32_t>(bytes, 12,
                        crc32c(crc32c(0, bytes.data(), 12), bytes.data() + 16, kHeader - 16));
  const auto salt = get_at<std::uint64_t>(bytes, 16);
  std::size_t at = kHeader;
  // `at` never passes the end, so the subtraction cannot wrap. Each round advances by at least a
  // record header, so a length of zero cannot stall the loop.
  while (bytes.size() - at >= ostrel::journal::kRecordHeaderSize) {
    const auto length = get_at<std::uint32_t>(bytes, at);
    const std::size_t body = at + ostrel::journal::kRecordHeaderSize;
    // Comparing with the bytes that are left avoids an overflowing sum. A record that claims more
    // than that ends the walk, and the tail keeps the fuzzer's bytes.
    if (length > bytes.size() - body) break;
    // A record's checksum runs over the journal's salt, the eight bytes after its length and
    // checksum, and then its body. The salt read above is the valid one by now.
    std::uint8_t prefix[16];
    std::memcpy(prefix, &salt, 8);
    std::memcpy(prefix + 8, bytes.data() + at + 8, 8);
    put_at<std::uint32_t>(bytes, at + 4,
                          crc32c(crc32c(0, prefix, sizeof prefix), bytes.data() + body, length));
    at = body + length;
  }
}

}  // namespace

// Loads the store: a refusal must be one of the expected errors; a store that
// loaded must keep its invariants through exercise().
int load_and_exercise(Store& store) {
  try {
    store.initialize();
  } catch (const std::exception& e) {
    // Only the load may refuse. In exercise() below, even a runtime error counts as a failure, and
    // only running out of memory is tolerated.
    if (!is_expected(e)) fail(std::string("unexpected exception: ") + e.what());
    return 0;
  }
  try {
    exercise(store);
  } catch (const std::bad_alloc&) {
  } catch (const std::exception& e) {
    fail(std::string("a store that loaded failed later: ") + e.what());
  }
  return 0;
}

int load_with_journal(const std::uint8_t* data, std::size_t size) {
  // The first byte selects the mode, so empty input has nothing to run. A single byte gives an
  // empty journal.
  if (size == 0) return 0;
  const fs::path dir = scratch("journal") / "snap";
  const JournalledFiles& valid = valid_journalled();
  fs::remove_all(dir);
  fs::create_directories(dir);
  write_file(dir / "graph.fb", valid.snapshot.graph.data(), valid.snapshot.graph.size());
  write_file(dir / "vectors.usearch", valid.snapshot.vectors.data(), valid.snapshot.vectors.size());
  write_file(dir / "manifest.fb", valid.snapshot.manifest.data(), valid.snapshot.manifest.size());
  std::vector<std::uint8_t> journal(data + 1, data + size);
  // Works on the copy without the mode byte, so the offsets are those of the journal file.
  if (data[0] & 1) make_checksums_right(journal, valid.journal);
  write_file(fs::path(dir.string() + ".journal"), journal.data(), journal.size());

  Store store(dir.string(), kDims, "model", kCapacity, 0, true);
  return load_and_exercise(store);
}

const SnapshotFiles& valid_snapshot() {
  static const SnapshotFiles files = [] {
    const fs::path dir = scratch("template") / "snap";
    build_sample_store(dir, 0);
    SnapshotFiles out{read_file(dir / "graph.fb"), read_file(dir / "vectors.usearch"),
                      read_file(dir / "manifest.fb")};
    fs::remove_all(dir.parent_path());
    return out;
  }();
  return files;
}

bool is_expected(const std::exception& e) {
  // bad_alloc is not a runtime error and needs its own test. Types derived from runtime_error,
  // such as filesystem errors, pass the last line.
  if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
  if (dynamic_cast<const std::logic_error*>(&e)) return false;
  return dynamic_cast<const std::runtime_error*>(&e) != nullptr;
}

void check_invariants(const Store& store, bool embeddings_match) {
  const ostrel::Graph& g = store.graph();
  const ostrel::VectorIndex& v = store.vectors();
  const std::size_t n = g.nodes().size();
  // Tests the bound first, so that a key beyond the node table is reported instead of being used
  // as an index.
  auto live = [&](NodeIndex i) { return i < n && !g.is_removed(i); };
  if (const std::string broken = g.check_invariants(); !broken.empty()) fail("graph: " + broken);
  if (const std::string broken = v.check_invariants(); !broken.empty())
    fail("vector index: " + broken);

  // adjacency, on a copy brought up to date the way the store does it
  ostrel::Graph copy = g;
  // Only the copy is compacted; the store's own graph stays as it was for the checks that follow.
  if (copy.dirty()) copy.drop_deleted_status();
  // Both lists are filled in edge order and compared as they are, so the graph must return
  // neighbours in that order too. A node without edges gets an empty list through operator[].
  std::unordered_map<NodeIndex, std::vector<NodeIndex>> out, in;
  for (const ostrel::Edge& edge : copy.edges()) {
    if (edge.source == INVALID_NODE) continue;
    out[edge.source].push_back(edge.target);
    in[edge.target].push_back(edge.source);
  }
  for (std::size_t i = 0; i < copy.nodes().size(); ++i) {
    const auto node = static_cast<NodeIndex>(i);
    if (copy.is_removed(node)) continue;
    if (copy.neighbor_indices(node, 0, std::nullopt) != out[node])
      fail("outgoing adjacency differs");
    if (copy.neighbor_indices(node, 1, std::nullopt) != in[node])
      fail("incoming adjacency differs");
  }

  // vectors: every key is a live node with an embedding, typed like it
  std::size_t with_embedding = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (live(static_cast<NodeIndex>(i)) && !g.nodes()[i].embedding.empty()) ++with_embedding;
  const std::vector<NodeIndex> keys = v.keys();
  if (keys.size() != v.size()) fail("key count differs from vector count");
  std::unordered_set<NodeIndex> distinct(keys.begin(), keys.end());
  if (distinct.size() != keys.size()) fail("a key holds two vectors");
  for (NodeIndex key : keys) {
    if (!live(key)) fail("vector key is not a live node: " + std::to_string(key));
    const NodeData& node = g.nodes()[key];
    if (node.embedding.empty()) fail("vector key names a node without embedding");
    // A key for which the index knows no type fails here as well, since an empty optional differs
    // from any value.
    if (v.type_of(key) != std::optional<std::uint8_t>(node.type)) fail("vector type differs");
    if (embeddings_match) {
      const std::vector<float> stored = v.vector_of(key);
      if (stored.size() != node.embedding.size()) fail("stored vector length differs");
      // Exact equality is meant: both sides are the same double narrowed to a float, so no
      // rounding tolerance is needed.
      for (std::size_t k = 0; k < stored.size(); ++k)
        if (stored[k] != static_cast<float>(node.embedding[k])) fail("stored vector differs");
    }
  }
  // The keys are distinct by now and each names a live node with an embedding, so equal counts
  // mean that no embedding lacks its vector.
  if (embeddings_match && keys.size() != with_embedding) fail("a node's embedding has no vector");
}

namespace {

// Ids of the live nodes in slot order (a copy: reads may compact the graph).
std::vector<std::string> live_ids(const ostrel::Graph& graph) {
  std::vector<std::string> ids;
  for (NodeIndex v = 0; v < graph.nodes().size(); ++v)
    if (!graph.is_removed(v)) ids.push_back(graph.node(v).id.str());
  return ids;
}

void check_hits(const Store& store, const std::vector<std::pair<std::string, float>>& hits,
                std::uint64_t k, std::optional<std::uint8_t> type) {
  if (hits.size() > k) fail("more hits than asked for");
  float last = INFINITY;
  for (const auto& [id, score] : hits) {
    const auto node = store.get_node(id);
    if (!node) fail("search returned an unknown id");
    if (node->status != ostrel::kStatusActive) fail("search returned an inactive node");
    if (type && node->type != *type) fail("filtered search returned another type");
    // Equal scores may follow each other; only a rise is an error.
    if (score > last) fail("scores increase");
    last = score;
  }
}

}  // namespace

void exercise(Store& store) {
  check_invariants(store, true);
  const std::uint64_t dims = store.vectors().dims();
  // The dimension count comes from the store that loaded, so the bound keeps a huge value from
  // driving the size of the queries.
  if (dims > 0 && dims <= 4096) {
    for (int q = 0; q < 3; ++q) {
      std::vector<float> query(dims);
      for (std::size_t k = 0; k < dims; ++k) query[k] = std::cos(1.1f * q + 0.3f * k);
      // Asks for 1, 8 and 15 hits.
      const std::uint64_t k = 1 + 7 * q;
      check_hits(store, store.vector_search(query, k, std::nullopt), k, std::nullopt);
      for (std::uint8_t t = 0; t < 3; ++t)
        check_hits(store, store.vector_search(query, k, t), k, t);
    }
  }
  for (const std::string& id : live_ids(store.graph())) {
    store.neighbors(id, 0, std::nullopt);
    store.neighbors(id, 1, 1);
  }
  // The reads above may have compacted the graph, so the vector keys are checked against the nodes
  // again.
  check_invariants(store, true);

  // An edit on top of what loaded, written and read back.
  NodeData extra;
  extra.id = "fuzz-extra";
  extra.source_file = "src/file0.py";
  if (dims > 0 && dims <= 4096) extra.embedding = std::vector<double>(dims, 0.5);
  store.begin_transaction();
  // Deletes before the insertion, so a loaded node that already has the id of `extra` cannot take
  // the new one with it.
  if (const std::vector<std::string> ids = live_ids(store.graph()); !ids.empty())
    store.delete_node(ids.front());
  store.upsert_node(extra);
  // `extra` belongs to src/file0.py and so survives this deletion, which the last check relies on.
  store.delete_nodes_for_file("src/file1.py");
  check_invariants(store, true);
  store.commit();
  check_invariants(store, true);
  // Reads the commit back from disk, so the checks below cover what was written and not what was
  // in memory.
  store.initialize();
  check_invariants(store, true);
  if (!store.get_node("fuzz-extra")) fail("committed node lost on reload");
}

int load_with_replaced_file(const std::string& replaced, const std::uint8_t* data,
                            std::size_t size) {
  const std::filesystem::path dir = scratch(replaced) / "snap";
  const SnapshotFiles& valid = valid_snapshot();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_file(dir / "graph.fb", valid.graph.data(), valid.graph.size());
  write_file(dir / "vectors.usearch", valid.vectors.data(), valid.vectors.size());
  write_file(dir / "manifest.fb", valid.manifest.data(), valid.manifest.size());
  // Overwrites the valid copy written above, so `replaced` must be the name of one of the three
  // files for the load to meet the fuzzer's bytes.
  write_file(dir / replaced, data, size);

  Store store(dir.string(), kDims, "model", kCapacity);
  return load_and_exercise(store);
}

}  // namespace fuzz
