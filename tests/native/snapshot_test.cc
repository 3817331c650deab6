// Snapshot buffers: presence rules, verification and the swap's recovery.
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <fstream>

#include "snapshot_generated.h"

using namespace ostrel;
namespace fs = std::filesystem;

TEST(SnapshotBuffer, EmptyRootIsTwelveBytes) {
  fb::SnapshotRootT root;
  const auto buffer = snapshot::pack_snapshot(root);
  const std::vector<std::uint8_t> expected = {8, 0, 0, 0, 4, 0, 4, 0, 4, 0, 0, 0};
  EXPECT_EQ(buffer.bytes, expected);
  EXPECT_TRUE(snapshot::verify_snapshot(buffer.bytes));
}

TEST(SnapshotBuffer, RoundTripKeepsBytesAboveSevenBitsAndNuls) {
  fb::SnapshotRootT root;
  auto node = std::make_unique<fb::NodeEntryT>();
  node->id = std::string("a\0b", 3);
  node->category = static_cast<std::int8_t>(200);
  node->embedding = {0.1, -2.5};
  root.nodes.push_back(std::move(node));
  root.nodes.push_back(std::make_unique<fb::NodeEntryT>());
  const auto buffer = snapshot::pack_snapshot(root);
  ASSERT_TRUE(snapshot::verify_snapshot(buffer.bytes));
  const auto back = snapshot::unpack_snapshot(buffer.bytes);
  ASSERT_EQ(back->nodes.size(), 2u);
  EXPECT_EQ(back->nodes[0]->id, std::string("a\0b", 3));
  EXPECT_EQ(static_cast<std::uint8_t>(back->nodes[0]->category), 200);
  EXPECT_EQ(back->nodes[0]->embedding, (std::vector<double>{0.1, -2.5}));
  EXPECT_EQ(back->nodes[1]->category, 0);
  EXPECT_TRUE(back->nodes[1]->id.empty());
}

TEST(SnapshotBuffer, VerifierRefusesDamagedBuffers) {
  fb::SnapshotRootT root;
  auto node = std::make_unique<fb::NodeEntryT>();
  node->id = "node";
  node->text = std::string(100, 'x');
  root.nodes.push_back(std::move(node));
  const auto bytes = snapshot::pack_snapshot(root).bytes;
  EXPECT_FALSE(snapshot::verify_snapshot({}));
  EXPECT_FALSE(snapshot::verify_snapshot({1, 2, 3}));
  // (Cutting only trailing alignment padding would leave a valid buffer.)
  for (std::size_t cut : {std::size_t{4}, std::size_t{12}, bytes.size() / 2})
    EXPECT_FALSE(snapshot::verify_snapshot({bytes.begin(), bytes.begin() + cut})) << cut;
}

TEST(SnapshotPath, UnsafeDirectoriesAreRefused) {
  for (const char* bad : {"", ".", "..", "/", "a/..", "a/.", "//"})
    EXPECT_THROW(snapshot::checked_directory(bad), std::runtime_error) << bad;
  EXPECT_EQ(snapshot::checked_directory("kb/"), fs::path("kb"));
  EXPECT_EQ(snapshot::checked_directory("/data/kb"), fs::path("/data/kb"));
  EXPECT_EQ(snapshot::temporary_directory("/data/kb").filename().string(),
            "kb.tmp." + std::to_string(::getpid()));
}

namespace {

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p) << text;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(SnapshotRecovery, InterruptedSwapsResolveToACompleteSnapshot) {
  const fs::path base =
      fs::temp_directory_path() / ("ostrel_recover." + std::to_string(::getpid()));
  fs::remove_all(base);
  const fs::path dir = base / "kb";

  // Crash between the two renames: the old snapshot aside, the new one complete.
  fs::create_directories(base / "kb.old.77");
  fs::create_directories(base / "kb.tmp.77");
  write_file(base / "kb.old.77" / "graph.fb", "old");
  write_file(base / "kb.tmp.77" / "graph.fb", "new");
  snapshot::recover(dir);
  EXPECT_EQ(read_file(dir / "graph.fb"), "new");
  EXPECT_FALSE(fs::exists(base / "kb.old.77"));

  // Crash after the swap, before the backup was removed.
  fs::create_directories(base / "kb.old.78");
  write_file(base / "kb.old.78" / "graph.fb", "older");
  snapshot::recover(dir);
  EXPECT_EQ(read_file(dir / "graph.fb"), "new");
  EXPECT_FALSE(fs::exists(base / "kb.old.78"));

  // The directory gone and only a backup left: the backup comes back.
  fs::remove_all(dir);
  fs::create_directories(base / "kb.old.79");
  write_file(base / "kb.old.79" / "graph.fb", "kept");
  snapshot::recover(dir);
  EXPECT_EQ(read_file(dir / "graph.fb"), "kept");

  // A temporary directory of another process, with no backup, is left alone.
  fs::create_directories(base / "kb.tmp.80");
  snapshot::recover(dir);
  EXPECT_TRUE(fs::exists(base / "kb.tmp.80"));
  fs::remove_all(base);
}
