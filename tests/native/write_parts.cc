// Commits one version of a small store whose graph is written as several
// parts: the writer that tests/test_graph_parts.py checks from Python (the
// module always writes parts of the full size, which a test cannot fill).
//
//   ostrel_write_parts DIR PART_BYTES VERSION
//
// Loads DIR, gives every node the texts, vectors and edges of version
// VERSION, and commits with graph parts of about PART_BYTES. A node upserted
// among them with an edge of its own is deleted before the commit, so the
// graph written holds a removed slot and a tombstoned edge (in the middle of
// its arrays when DIR was empty): the files number the live nodes densely. With the iofail
// shim (tests/faults/iofail.c) preloaded, the shim is armed for the commit
// alone; prints {"calls": N}, the file-system calls of its classes that the
// commit made (0 without the shim).
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "store/store.h"

namespace {

constexpr int kNodes = 60;

ostrel::NodeData version_node(int i, long version) {
  ostrel::NodeData n;
  n.id = "n" + std::to_string(i);
  n.type = static_cast<std::uint8_t>(i % 3);
  n.text = "v" + std::to_string(version) + ":" + std::to_string(i);
  n.body = std::string(static_cast<std::size_t>(i * 37 % 400), 'x');
  n.source_file = "f" + std::to_string(i % 5) + ".py";
  n.embedding = ostrel::Embedding(
      std::vector<double>{1.0, static_cast<double>(i), static_cast<double>(version), 0.5});
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR PART_BYTES VERSION\n", argv[0]);
    return 2;
  }
  const long version = std::atol(argv[3]);
  try {
    ostrel::Store store(argv[1], 4, "parts", 16, std::strtoull(argv[2], nullptr, 10));
    store.initialize();
    store.begin_transaction();
    for (int i = 0; i < kNodes; ++i) {
      store.upsert_node(version_node(i, version));
      if (i == kNodes / 2) {
        ostrel::NodeData passing = version_node(kNodes, version);
        passing.id = "passing";
        store.upsert_node(passing);
        store.upsert_edge("passing", "n0", 2, "f.py", "", version);
      }
    }
    store.delete_node("passing");
    ostrel::NodeData marker;
    marker.id = "version";
    marker.text = std::to_string(version);
    store.upsert_node(marker);
    const std::string sha = "v" + std::to_string(version);
    for (int i = 0; i < kNodes; ++i) {
      const std::string from = "n" + std::to_string(i);
      store.upsert_edge(from, "n" + std::to_string((i + 1) % kNodes), 0, "f.py", sha, version);
      store.upsert_edge(from, "n" + std::to_string(i * 7 % kNodes), 1, "f.py", sha, version);
    }
    store.record_indexed_file("f.py", sha, version);
    using Arm = void (*)();
    using Disarm = long (*)();
    const auto arm = reinterpret_cast<Arm>(::dlsym(RTLD_DEFAULT, "iofail_arm"));
    const auto disarm = reinterpret_cast<Disarm>(::dlsym(RTLD_DEFAULT, "iofail_disarm"));
    if (arm != nullptr) arm();
    store.commit();
    const long calls = disarm != nullptr ? disarm() : 0;
    std::printf("{\"calls\": %ld}\n", calls);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
