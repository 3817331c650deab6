// The store's file system operations under the fault Env, in-process: a load,
// a commit, the recovery of an interrupted swap and the writers' lock, each
// run once cleanly to count the calls it makes by kind, then once for every
// call of every kind with that call failed (or its transfer cut short) as the
// table of faults says. Whatever fails, nothing crashes, no descriptor or
// lock is left behind, and:
// - a load either loads the snapshot whole or raises and leaves the Store
//   empty (as its reset left it), knowing no version on disk;
// - a commit either succeeds or raises with its transaction open and its
//   edits in memory; a fresh Store then loads the old or the new version
//   whole, never a mix, and the commit retried without faults succeeds;
// - recovery leaves one complete version, old or new, in place;
// - the lock either is had and given back, or raises and holds nothing.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "io/env.h"
#include "io/fault_env.h"
#include "snapshot/directory.h"
#include "snapshot/snapshot.h"
#include "store/store.h"
#include "store_state.h"

namespace {

namespace fs = std::filesystem;
using ostrel::NodeData;
using ostrel::Store;
using ostrel::io::Call;
using ostrel::io::FaultEnv;

constexpr std::size_t kDims = 8;

// One row of the table: which kind of call fails and how.
struct Fault {
  Call call;
  int error = EIO;
  bool short_count = false;  // the transfer is cut short, without an error
  bool and_after = false;    // every call of the kind from the nth on fails
};

const std::vector<Fault> kFaults = {
    {Call::open, EIO},    {Call::open, EACCES},   {Call::close, EIO},
    {Call::read, EIO},    {Call::read, 0, true},  {Call::write, ENOSPC},
    {Call::write, EIO},   {Call::write, 0, true}, {Call::write, ENOSPC, false, true},
    {Call::sync, EIO},    {Call::truncate, EIO},  {Call::stat, EIO},
    {Call::stat, EACCES}, {Call::rename, EIO},    {Call::rename, EROFS},
    {Call::remove, EIO},  {Call::mkdir, EIO},     {Call::mkdir, ENOSPC},
    {Call::list, EIO},    {Call::lock, EIO},      {Call::map, EIO},
};

std::string describe(const Fault& fault, std::size_t nth) {
  std::string text = std::string(ostrel::io::call_name(fault.call)) + " call " +
                     std::to_string(nth) + (fault.and_after ? " and after" : "");
  return text +
         (fault.short_count ? " cut short" : " failing with errno " + std::to_string(fault.error));
}

// What one run of an operation under a FaultEnv did.
struct Outcome {
  std::array<std::size_t, ostrel::io::kCallKinds> calls{};
  std::size_t injected = 0;
  bool threw = false;
  bool store_error = false;  // what it threw is one of the store's kinds of Error
  std::string error;
};

// Runs `operation` with a FaultEnv in force that fails as `rule` says (none:
// it only counts).
Outcome under(const std::optional<FaultEnv::Rule>& rule, const std::function<void()>& operation) {
  FaultEnv faults;
  if (rule) faults.fail(*rule);
  Outcome run;
  {
    const ostrel::io::ScopedEnv scoped(faults);
    try {
      operation();
    } catch (const std::exception& e) {
      run.threw = true;
      run.store_error = dynamic_cast<const ostrel::Error*>(&e) != nullptr;
      run.error = e.what();
    }
  }
  for (std::size_t kind = 0; kind < ostrel::io::kCallKinds; ++kind)
    run.calls[kind] = faults.calls(static_cast<Call>(kind));
  run.injected = faults.injected();
  return run;
}

// Calls `each(rule, where)` for every row of the table and every call of its
// kind that the clean run made.
void for_each_fault(const Outcome& clean,
                    const std::function<void(const FaultEnv::Rule&, const std::string&)>& each) {
  std::size_t cases = 0;
  for (const Fault& fault : kFaults) {
    const std::size_t made = clean.calls[static_cast<std::size_t>(fault.call)];
    for (std::size_t nth = 1; nth <= made; ++nth) {
      FaultEnv::Rule rule;
      rule.call = fault.call;
      rule.nth = nth;
      rule.and_after = fault.and_after;
      rule.error = fault.error;
      rule.short_count = fault.short_count;
      each(rule, describe(fault, nth) + " of " + std::to_string(made));
      ++cases;
    }
  }
  EXPECT_GT(cases, 0u);
}

// Checks what every faulted run must do: meet its fault, and report a
// failure only as one of the store's own kinds of error.
void expect_reported(const Outcome& run, const std::string& where) {
  EXPECT_GE(run.injected, 1u) << where;
  if (run.threw) EXPECT_TRUE(run.store_error) << where << ": " << run.error;
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

NodeData node(const std::string& id, const std::string& file, const std::string& text,
              double angle) {
  NodeData n;
  n.id = id;
  n.source_file = file;
  n.type = 2;
  n.text = text;
  std::vector<double> embedding(kDims);
  for (std::size_t c = 0; c < kDims; ++c) embedding[c] = 1.0 + angle * static_cast<double>(c + 1);
  n.embedding = ostrel::Embedding(embedding);
  return n;
}

// The first version: nodes in three files, edges, registry rows.
void fill_old(Store& s) {
  for (int i = 0; i < 24; ++i)
    s.upsert_node(node("n" + std::to_string(i), "f" + std::to_string(i % 3) + ".py",
                       "old text " + std::to_string(i), 0.05 * i));
  for (int i = 0; i + 1 < 24; i += 2)
    s.upsert_edge("n" + std::to_string(i), "n" + std::to_string(i + 1), 0, "f0.py", "sha", 1);
  s.record_indexed_file("f0.py", "sha-0", 1);
  s.record_indexed_file("f1.py", "sha-1", 1);
}

// The edits that make the second version of it.
void edit_to_new(Store& s) {
  for (int i = 0; i < 5; ++i)
    s.upsert_node(
        node("n" + std::to_string(i), "f0.py", "new text " + std::to_string(i), -0.1 * i));
  for (int i = 20; i < 24; ++i) s.delete_node("n" + std::to_string(i));
  for (int i = 0; i < 4; ++i)
    s.upsert_node(node("m" + std::to_string(i), "g.py", "added " + std::to_string(i), 0.3 + i));
  s.upsert_edge("m0", "n1", 1, "g.py", "sha", 2);
  s.record_indexed_file("g.py", "sha-g", 2);
}

std::string state_of(Store& s) {
  return store_state(s, kDims);
}

// The names in a directory and the bytes of the files in it, one level down.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).string();
    if (entry.is_regular_file()) {
      std::ifstream in(entry.path(), std::ios::binary);
      tree[name] = std::string(std::istreambuf_iterator<char>(in), {});
    } else {
      tree[name] = "<dir>";
    }
  }
  return tree;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The graph in one file, or split into parts that are streamed to disk.
class StoreFaults : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(test.begin(), test.end(), '/', '-');
    base_ = fs::temp_directory_path() /
            ("ostrel-store-faults-" + std::to_string(::getpid()) + "-" + test);
    fs::remove_all(base_);
    fs::create_directories(base_ / "work");
    // The two versions, each a snapshot directory with its lock file beside.
    Store s = open_store();
    s.initialize();
    s.begin_transaction();
    fill_old(s);
    s.commit();
    old_state_ = state_of(s);
    fs::copy(base_ / "work", base_ / "old", fs::copy_options::recursive);
    s.begin_transaction();
    edit_to_new(s);
    new_edited_ = state_of(s);
    s.commit();
    new_state_ = state_of(s);
    fs::copy(base_ / "work", base_ / "new", fs::copy_options::recursive);
    ASSERT_NE(old_state_, new_state_);
    ASSERT_EQ(fs::exists(snap() / "graph.1.fb"), GetParam() != 0);
    ASSERT_EQ(loaded(), new_state_);
  }
  void TearDown() override { fs::remove_all(base_); }

  fs::path snap() const { return base_ / "work" / "snap"; }
  Store open_store() const { return Store(snap().string(), kDims, "model", 64, GetParam()); }
  // Lays the work directory out anew as a copy of `version` ("old", "new").
  void lay_out(const std::string& version) {
    fs::remove_all(base_ / "work");
    fs::copy(base_ / version, base_ / "work", fs::copy_options::recursive);
  }
  // What a fresh Store loads from the work directory, without faults.
  std::string loaded() {
    Store fresh = open_store();
    fresh.initialize();
    return state_of(fresh);
  }

  fs::path base_;
  std::string old_state_;
  std::string new_state_;
  std::string new_edited_;  // the new version's edits, not yet committed
};

TEST_P(StoreFaults, AFailedLoadRaisesAndLeavesTheStoreEmpty) {
  lay_out("old");
  const auto disk = tree_of(base_ / "work");
  const std::size_t descriptors = open_descriptors();
  const auto load = [&](Store& s) { return [&s] { s.initialize(); }; };
  Store empty_store("unused", kDims, "model", 64);
  const std::string empty = state_of(empty_store);
  Store clean_store = open_store();
  const Outcome clean = under(std::nullopt, load(clean_store));
  ASSERT_FALSE(clean.threw) << clean.error;
  ASSERT_EQ(state_of(clean_store), old_state_);
  EXPECT_GT(clean.calls[static_cast<std::size_t>(Call::read)], 0u);

  for_each_fault(clean, [&](const FaultEnv::Rule& rule, const std::string& where) {
    lay_out("old");
    {
      Store s = open_store();
      s.upsert_node(node("unsaved", "u.py", "in memory only", 0.5));  // the reset drops it
      const Outcome run = under(rule, load(s));
      expect_reported(run, where);
      if (rule.call == Call::read && !rule.short_count)
        EXPECT_TRUE(run.threw) << where << ": a failed read went unnoticed";
      if (rule.short_count) EXPECT_FALSE(run.threw) << where << ": " << run.error;
      if (run.threw) {
        EXPECT_EQ(state_of(s), empty) << where;
        EXPECT_FALSE(s.in_transaction()) << where;
        // Knowing no version on disk, it refuses to commit over the snapshot.
        s.begin_transaction();
        s.upsert_node(node("over", "o.py", "would overwrite", 0.7));
        EXPECT_THROW(s.commit(), std::runtime_error) << where;
        s.rollback();
      }
      EXPECT_EQ(state_of(s), old_state_) << where << " (" << run.error << ")";
      EXPECT_EQ(tree_of(base_ / "work"), disk) << where;
      // Either way the Store knows the version it holds now: its commit lands.
      s.begin_transaction();
      edit_to_new(s);
      EXPECT_NO_THROW(s.commit()) << where;
      EXPECT_EQ(loaded(), new_state_) << where;
    }
    EXPECT_EQ(open_descriptors(), descriptors) << where;
  });
}

TEST_P(StoreFaults, ACommitThatRaisesLeavesTheOldVersionAndOnePastItsSwapSucceeds) {
  const std::size_t descriptors = open_descriptors();
  // A Store that loaded the old version and holds the new one's edits.
  const auto edited = [&] {
    lay_out("old");
    auto s = std::make_unique<Store>(open_store());
    s->initialize();
    s->begin_transaction();
    edit_to_new(*s);
    return s;
  };
  auto clean_store = edited();
  const Outcome clean = under(std::nullopt, [&] { clean_store->commit(); });
  ASSERT_FALSE(clean.threw) << clean.error;
  clean_store.reset();
  const auto written = tree_of(base_ / "work");
  EXPECT_GT(clean.calls[static_cast<std::size_t>(Call::write)], 0u);
  EXPECT_GT(clean.calls[static_cast<std::size_t>(Call::rename)], 0u);

  std::map<std::string, int> outcomes;
  for_each_fault(clean, [&](const FaultEnv::Rule& rule, const std::string& where) {
    {
      auto s = edited();
      const Outcome run = under(rule, [&] { s->commit(); });
      expect_reported(run, where);
      if (rule.short_count) {
        // Cut transfers are completed: the same files as a clean commit's
        // (byte for byte where no part carries its snapshot's random mark).
        EXPECT_FALSE(run.threw) << where << ": " << run.error;
        if (GetParam() == 0) EXPECT_EQ(tree_of(base_ / "work"), written) << where;
      }
      if (run.threw) {
        EXPECT_TRUE(s->in_transaction()) << where;
        EXPECT_EQ(state_of(*s), new_edited_) << where;
        // A commit that raises changed nothing on disk.
        EXPECT_EQ(loaded(), old_state_) << where << " (" << run.error << ")";
        ++outcomes["old"];
        EXPECT_NO_THROW(s->commit()) << where << ": the retry";
      } else {
        ++outcomes["committed"];
      }
      EXPECT_FALSE(s->in_transaction()) << where;
      EXPECT_EQ(loaded(), new_state_) << where;
      EXPECT_EQ(names_in(base_ / "work"), (std::vector<std::string>{"snap", "snap.lock"})) << where;
    }
    EXPECT_EQ(open_descriptors(), descriptors) << where;
  });
  // Faults before the swap leave the old version; faults after it (syncing
  // the parent, removing the replaced directory) do not fail the commit.
  EXPECT_GT(outcomes["old"], 0);
  EXPECT_GT(outcomes["committed"], 0);
}

TEST_P(StoreFaults, AFailedRecoveryLeavesOneCompleteVersion) {
  const std::size_t descriptors = open_descriptors();
  // A swap that stopped between its renames: the old version moved aside, the
  // new one complete in its temporary directory, nothing in place. The write
  // did not return, so recovery puts the old version back.
  const auto interrupted = [&] {
    fs::remove_all(base_ / "work");
    fs::create_directories(base_ / "work");
    fs::copy(base_ / "old" / "snap", base_ / "work" / "snap.old.77.5");
    fs::copy(base_ / "new" / "snap", base_ / "work" / "snap.tmp.77.5");
    fs::copy(base_ / "new" / "snap.lock", base_ / "work" / "snap.lock");
  };
  const auto recover = [&] { ostrel::snapshot::recover(snap()); };
  interrupted();
  const Outcome clean = under(std::nullopt, recover);
  ASSERT_FALSE(clean.threw) << clean.error;
  ASSERT_EQ(loaded(), old_state_);
  EXPECT_GT(clean.calls[static_cast<std::size_t>(Call::rename)], 0u);

  for_each_fault(clean, [&](const FaultEnv::Rule& rule, const std::string& where) {
    interrupted();
    const Outcome run = under(rule, recover);
    expect_reported(run, where);
    // Whatever the fault left, the next recovery (a load runs one) puts the
    // complete old version in place and clears the rest.
    EXPECT_EQ(loaded(), old_state_) << where << " (" << run.error << ")";
    EXPECT_NO_THROW(recover()) << where;
    EXPECT_EQ(names_in(base_ / "work"), (std::vector<std::string>{"snap", "snap.lock"})) << where;
    EXPECT_EQ(open_descriptors(), descriptors) << where;
  });
}

TEST_P(StoreFaults, AFailedLockRaisesAndHoldsNothing) {
  using ostrel::snapshot::WriterLock;
  const std::size_t descriptors = open_descriptors();
  const fs::path dir = base_ / "work" / "deeper" / "snap";
  struct Case {
    const char* what;
    std::function<void()> lay_out;
    std::function<void()> take;
  };
  const std::vector<Case> cases = {
      {"a writer's, its parents and lock file made",
       [&] { fs::remove_all(base_ / "work" / "deeper"); },
       [&] { const WriterLock lock = WriterLock::acquire(dir, true); }},
      {"a reader's, on an existing lock file",
       [&] {
         fs::create_directories(dir.parent_path());
         std::ofstream(ostrel::snapshot::lock_file(dir));
       },
       [&] {
         std::string why;
         const auto lock = WriterLock::acquire_if_possible(dir, why);
         if (!lock) ostrel::fail(ostrel::ErrorKind::conflict, "snapshot: cannot lock: " + why);
       }},
  };
  for (const Case& c : cases) {
    c.lay_out();
    const Outcome clean = under(std::nullopt, c.take);
    ASSERT_FALSE(clean.threw) << c.what << ": " << clean.error;
    EXPECT_GT(clean.calls[static_cast<std::size_t>(Call::lock)], 0u) << c.what;
    for_each_fault(clean, [&](const FaultEnv::Rule& rule, const std::string& where) {
      c.lay_out();
      const Outcome run = under(rule, c.take);
      expect_reported(run, std::string(c.what) + ", " + where);
      if (run.threw)
        EXPECT_TRUE(run.error.rfind("snapshot: cannot lock: ", 0) == 0 ||
                    run.error.rfind("filesystem error: cannot create directories", 0) == 0)
            << c.what << ", " << where << ": " << run.error;
      // Nothing is held: the lock is free at once, and no descriptor stays.
      EXPECT_EQ(open_descriptors(), descriptors) << c.what << ", " << where;
      fs::create_directories(dir.parent_path());
      EXPECT_TRUE(WriterLock::try_acquire(dir).has_value()) << c.what << ", " << where;
    });
  }
}

INSTANTIATE_TEST_SUITE_P(Graph, StoreFaults, ::testing::Values(std::size_t{0}, std::size_t{6144}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 0 ? "OneFile" : "StreamedParts";
                         });

}  // namespace
