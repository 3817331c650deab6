// A journalled Store under I/O faults injected in-process through the Env:
// every call of each kind that an append, a checkpoint and a load make is
// failed in turn (and writes and reads shortened). Whatever fails, nothing
// crashes, a failed commit leaves the transaction open and changes nothing on
// disk, a fresh Store loads a committed version whole, and once the fault is
// gone the same Store commits again.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "io/env.h"
#include "io/fault_env.h"
#include "store/store.h"

namespace {

namespace fs = std::filesystem;
using ostrel::NodeData;
using ostrel::Store;
using ostrel::io::Call;
using ostrel::io::FaultEnv;

constexpr std::size_t kDims = 4;

NodeData numbered(int i, int version) {
  NodeData node;
  node.id = "n" + std::to_string(i);
  node.text = "v" + std::to_string(version);
  node.source_file = "f" + std::to_string(i % 3) + ".py";
  node.embedding = std::vector<double>{1.0 + i, 0.5 * version, -0.25 * i, 2.0};
  return node;
}

// Version v: nodes 0..v+4 with texts naming the version that last wrote them.
void commit_version(Store& store, int version) {
  store.begin_transaction();
  for (int i = 0; i < version + 5; ++i)
    if (i % 2 == version % 2 || i >= version + 3) store.upsert_node(numbered(i, version));
  if (version > 2) store.delete_node("n1");
  store.upsert_edge("n" + std::to_string(version + 3), "n" + std::to_string(version + 4), 1, "f0.py",
                    "sha", version);
  store.record_indexed_file("version", std::to_string(version), version);
  store.commit();
}

// What a caller observes, as text.
std::string observed(const Store& store) {
  std::string out;
  for (const auto& id : store.reads().node_ids(std::nullopt, std::nullopt)) {
    const auto node = store.get_node(id.str());
    out += id.str() + ":" + node->text.str() + ":";
    for (double x : node->embedding.doubles()) out += std::to_string(x) + ",";
    out += ";";
  }
  for (const auto& [path, sha, at] : store.list_indexed_files()) out += path + "=" + sha + ";";
  return out;
}

class JournalFaults : public ::testing::Test {
 public:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("ostrel-journal-faults-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string path(int run) const { return (root_ / ("r" + std::to_string(run)) / "kb").string(); }
  static Store open(const std::string& path) {
    Store store(path, kDims, "m", 64, 0, true);
    store.initialize();
    return store;
  }
  // The state of versions 1..v, committed by a store without faults.
  std::string expected(int version) {
    Store store = open((root_ / ("model" + std::to_string(version)) / "kb").string());
    for (int v = 1; v <= version; ++v) commit_version(store, v);
    return observed(store);
  }
  // A store at `path` with versions 1..3 committed (1 a checkpoint, 2 and 3
  // records of the journal).
  static Store prepared(const std::string& path) {
    Store store = open(path);
    for (int v = 1; v <= 3; ++v) commit_version(store, v);
    return store;
  }

  fs::path root_;
};

// The kinds of call to fail, with the errno, or a short transfer.
struct Fault {
  Call call;
  int error;
  bool short_count;
};
const std::vector<Fault> kFaults = {
    {Call::open, EIO, false},     {Call::read, EIO, false},  {Call::read, 0, true},
    {Call::write, ENOSPC, false}, {Call::write, EIO, false}, {Call::write, 0, true},
    {Call::sync, EIO, false},     {Call::truncate, EIO, false}, {Call::stat, EIO, false},
    {Call::rename, EIO, false},   {Call::remove, EIO, false}, {Call::lock, EIO, false},
    {Call::close, EIO, false},    {Call::mkdir, EIO, false},  {Call::list, EIO, false},
};

// Runs `operation` once per call of each kind it makes, that call failed.
template <typename Prepare, typename Operation, typename Check>
void each_call(JournalFaults& test, Prepare prepare, Operation operation, Check check) {
  std::array<std::size_t, ostrel::io::kCallKinds> counts{};
  {
    Store store = prepare(test, -1);
    FaultEnv counting;
    const ostrel::io::ScopedEnv scoped(counting);
    operation(store);
    for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = counting.calls(static_cast<Call>(k));
  }
  int run = 0;
  for (const Fault& fault : kFaults) {
    const std::size_t calls = counts[static_cast<std::size_t>(fault.call)];
    for (std::size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(std::string(ostrel::io::call_name(fault.call)) + " call " + std::to_string(n) +
                   " of " + std::to_string(calls) + (fault.short_count ? " (short)" : ""));
      Store store = prepare(test, run++);
      bool failed = false;
      {
        FaultEnv faults;
        faults.fail({fault.call, n, false, fault.error, fault.short_count, ""});
        const ostrel::io::ScopedEnv scoped(faults);
        try {
          operation(store);
        } catch (const std::exception& e) {
          failed = true;
          // Only the store's own kinds of error, never anything else (a path
          // call's failure too is the store's I/O error).
          EXPECT_NE(dynamic_cast<const ostrel::Error*>(&e), nullptr) << e.what();
        }
      }
      try {
        check(store, failed, run - 1);
      } catch (const std::exception& e) {
        ADD_FAILURE() << "after the fault: " << e.what();
      }
    }
  }
}

TEST_F(JournalFaults, AFailedAppendChangesNothingOnDisk) {
  const std::string before = expected(3), after = expected(4);
  const std::uintmax_t journal_size = [&] {
    prepared(path(1000));
    return fs::file_size(path(1000) + ".journal");
  }();
  each_call(
      *this, [](JournalFaults& t, int run) { return prepared(t.path(run)); },
      [](Store& store) { commit_version(store, 4); },
      [&](Store& store, bool failed, int run) {
        const std::string loaded = observed(open(path(run)));
        if (failed) {
          EXPECT_TRUE(store.in_transaction());
          EXPECT_EQ(loaded, before);
          // The journal is as it was: the record's bytes were cut back off.
          EXPECT_EQ(fs::file_size(path(run) + ".journal"), journal_size);
          store.commit();  // the fault is gone: the same commit lands
        }
        EXPECT_EQ(observed(open(path(run))), after);
        EXPECT_EQ(observed(store), after);
      });
}

TEST_F(JournalFaults, ACheckpointThatFailsLosesNothing) {
  const std::string state = expected(3), next = expected(4);
  each_call(
      *this, [](JournalFaults& t, int run) { return prepared(t.path(run)); },
      [](Store& store) { store.checkpoint(); },
      [&](Store& store, bool, int run) {
        EXPECT_EQ(observed(open(path(run))), state);
        EXPECT_EQ(observed(store), state);
        commit_version(store, 4);
        EXPECT_EQ(observed(open(path(run))), next);
      });
}

TEST_F(JournalFaults, AFailedLoadLeavesAnEmptyStoreThatLoadsLater) {
  const std::string state = expected(3);
  each_call(
      *this,
      [](JournalFaults& t, int run) {
        prepared(t.path(run));
        return Store(t.path(run), kDims, "m", 64, 0, true);
      },
      [](Store& store) { store.initialize(); },
      [&](Store& store, bool failed, int) {
        if (failed) {
          EXPECT_EQ(store.reads().node_count(std::nullopt), 0u);
          store.initialize();
        }
        EXPECT_EQ(observed(store), state);
      });
}

}  // namespace
