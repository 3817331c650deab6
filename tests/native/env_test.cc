// The file system seam: the POSIX Env answers as the system does, and the
// fault Env fails, or shortens, exactly the calls its rules name.
#include "io/env.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "io/fault_env.h"
#include "io/file_io.h"
#include "io/file_system.h"

namespace {

namespace fs = std::filesystem;
using ostrel::io::Call;
using ostrel::io::FaultEnv;

// Fixture giving each test an empty directory that is removed afterwards. It uses std::filesystem
// directly rather than the helpers under test. A FaultEnv local to a test body is out of force
// before TearDown runs.
class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes running side by side out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("ostrel-env-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process that died may have left a directory of this name, and stale files would upset the
    // exact name checks.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(EnvTest, ListsNamesThroughADescriptor) {
  for (const char* name : {"a", "b", "c"}) {
    const std::uint8_t byte = 1;
    ostrel::io::write_bytes(dir_ / name, &byte, 1);
  }
  auto& env = ostrel::io::env();
  const int fd = env.open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  std::vector<std::string> names;
  ASSERT_EQ(env.list(fd, names), 0);
  // Directory order is unspecified, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // A second listing of the same descriptor starts from the beginning again.
  ASSERT_EQ(env.list(fd, names), 0);
  // The vector still held three names when passed in, so 3 also shows that list replaces its
  // contents; appending would give 6.
  EXPECT_EQ(names.size(), 3u);
  env.close(fd);
}

TEST_F(EnvTest, FailsTheNthCallOfAKindAndOnlyThatOne) {
  FaultEnv faults;
  // Declared after the FaultEnv, so it is destroyed first and the Env in force never refers to a
  // dead object.
  const ostrel::io::ScopedEnv scoped(faults);
  // In order: kind of call, which one by count, whether later ones fail too, errno, whether the
  // transfer is cut short, and the path to match. Each write_bytes here syncs once, so sync 2
  // belongs to the second file.
  faults.fail({Call::sync, 2, false, EIO, false, ""});
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_NO_THROW(ostrel::io::write_bytes(dir_ / "first", bytes, 4));
  try {
    ostrel::io::write_bytes(dir_ / "second", bytes, 4);
    FAIL() << "the second sync was to fail";
  } catch (const ostrel::io::FileError& e) {
    EXPECT_EQ(e.error, EIO);
    EXPECT_EQ(e.kind(), ostrel::ErrorKind::io);
    EXPECT_EQ(std::string(e.what()), "snapshot: write failed: " + (dir_ / "second").string());
  }
  EXPECT_NO_THROW(ostrel::io::write_bytes(dir_ / "third", bytes, 4));
  // The failed sync is counted as well: three writes give three calls, one of them injected.
  EXPECT_EQ(faults.calls(Call::sync), 3u);
  EXPECT_EQ(faults.injected(), 1u);
}

TEST_F(EnvTest, FailsEveryCallFromTheNthOnWhereThePathMatches) {
  FaultEnv faults;
  const ostrel::io::ScopedEnv scoped(faults);
  // The true after the count keeps the rule in force from the first matching write on.
  faults.fail({Call::write, 1, true, ENOSPC, false, "journal"});
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_NO_THROW(ostrel::io::write_bytes(dir_ / "other", bytes, 4));
  // The second attempt tells a lasting rule from one that is spent after a single failure.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      ostrel::io::write_bytes(dir_ / "journal", bytes, 4);
      FAIL() << "writes to the journal were to fail";
    } catch (const ostrel::io::FileError& e) {
      EXPECT_EQ(e.error, ENOSPC);
    }
  }
}

TEST_F(EnvTest, ShortTransfersAreCompletedByTheCaller) {
  FaultEnv faults;
  const ostrel::io::ScopedEnv scoped(faults);
  // Errno 0 with the short flag set means the call succeeds but moves fewer bytes than asked.
  faults.fail({Call::write, 1, true, 0, true, ""});
  faults.fail({Call::read, 1, true, 0, true, ""});
  std::vector<std::uint8_t> bytes(1000);
  // Multiplying by 7 repeats only every 256 bytes, so a transfer resumed at the wrong offset
  // shows. Byte 500 is 3500 mod 256 = 172, whereas restarting from the beginning would put 0
  // there.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  ostrel::io::write_bytes(dir_ / "short", bytes.data(), bytes.size());
  EXPECT_EQ(ostrel::io::read_bytes(dir_ / "short"), bytes);
  // 1000 bytes in halves: at least ten calls each way.
  EXPECT_GE(faults.calls(Call::write), 10u);
  EXPECT_GE(faults.calls(Call::read), 10u);
}

TEST_F(EnvTest, ReadFailuresAreIoErrorsNamingTheFile) {
  const std::uint8_t bytes[3] = {9, 9, 9};
  ostrel::io::write_bytes(dir_ / "f", bytes, 3);
  FaultEnv faults;
  const ostrel::io::ScopedEnv scoped(faults);
  faults.fail({Call::read, 1, false, EIO, false, ""});
  try {
    ostrel::io::read_bytes(dir_ / "f");
    FAIL() << "the read was to fail";
  } catch (const ostrel::Error& e) {
    EXPECT_EQ(e.kind(), ostrel::ErrorKind::io);
    EXPECT_EQ(std::string(e.what()), "snapshot: read failed: " + (dir_ / "f").string());
  }
  // The rule covered just the first read, so the same file now reads whole with the FaultEnv still
  // in force.
  EXPECT_EQ(ostrel::io::read_bytes(dir_ / "f").size(), 3u);
}

// The path helpers stand in for std::filesystem's calls: where those fail,
// these raise the store's I/O error, in the same words and with the same errno.
TEST_F(EnvTest, PathHelpersFailAsStdFilesystemDoes) {
  namespace io = ostrel::io;
  const std::uint8_t byte = 1;
  io::write_bytes(dir_ / "file", &byte, 1);
  // The target is long enough to expose a small fixed buffer, since readlink cuts silently. It
  // names nothing that exists, which a symlink allows.
  const std::string long_target(300, 'x');
  fs::create_symlink(long_target, dir_ / "link");
  struct Case {
    const char* what;
    std::function<void()> ours;
    std::function<void()> theirs;
  };
  // Both calls of a pair run against the same tree, ours first, so a failing helper must leave
  // nothing behind that changes the library's answer.
  const std::vector<Case> cases = {
      {"directories under a file", [&] { io::make_directories(dir_ / "file" / "sub"); },
       [&] { fs::create_directories(dir_ / "file" / "sub"); }},
      {"directories where a file is", [&] { io::make_directories(dir_ / "file"); },
       [&] { fs::create_directories(dir_ / "file"); }},
      {"a directory where a file is", [&] { io::make_directory(dir_ / "file"); },
       [&] { fs::create_directory(dir_ / "file"); }},
      {"a directory in a missing one", [&] { io::make_directory(dir_ / "missing" / "sub"); },
       [&] { fs::create_directory(dir_ / "missing" / "sub"); }},
      {"a rename of nothing", [&] { io::rename_path(dir_ / "missing", dir_ / "to"); },
       [&] { fs::rename(dir_ / "missing", dir_ / "to"); }},
      {"a link that is a file", [&] { (void)io::read_link(dir_ / "file"); },
       [&] { (void)fs::read_symlink(dir_ / "file"); }},
      {"a missing link", [&] { (void)io::read_link(dir_ / "missing"); },
       [&] { (void)fs::read_symlink(dir_ / "missing"); }},
  };
  for (const Case& c : cases) {
    std::string ours, theirs;
    int our_errno = 0, their_errno = 0;
    try {
      c.ours();
    } catch (const io::FileError& e) {
      EXPECT_EQ(e.kind(), ostrel::ErrorKind::io) << c.what;
      ours = e.what();
      our_errno = e.error;
    }
    try {
      c.theirs();
    } catch (const fs::filesystem_error& e) {
      theirs = e.what();
      their_errno = e.code().value();
    }
    // Without this, a case in which neither call failed would pass, comparing two empty messages
    // and two zero errnos.
    EXPECT_FALSE(theirs.empty()) << c.what;
    // The expected words come from the library at run time, so none of its phrasing is fixed here.
    EXPECT_EQ(ours, theirs) << c.what;
    EXPECT_EQ(our_errno, their_errno) << c.what;
  }

  // And where they succeed, they do what those do.
  EXPECT_EQ(io::read_link(dir_ / "link"), long_target);
  // False means the directory was already there, which is no error, unlike the regular file in the
  // cases above.
  EXPECT_FALSE(io::make_directory(dir_));
  io::make_directories(dir_ / "a" / "b" / "c");
  EXPECT_TRUE(io::is_directory(dir_ / "a" / "b" / "c"));
  io::write_bytes(dir_ / "a" / "b" / "f", &byte, 1);
  EXPECT_EQ(io::kind_of(dir_ / "a"), io::FileKind::directory);
  EXPECT_EQ(io::kind_of(dir_ / "a" / "b" / "f"), io::FileKind::regular);
  // The link's target is missing, so this answer requires looking at the link itself without
  // following it.
  EXPECT_EQ(io::kind_of(dir_ / "link"), io::FileKind::symlink);
  // A path below a regular file fails with ENOTDIR rather than ENOENT, and it too counts as
  // missing.
  EXPECT_EQ(io::kind_of(dir_ / "file" / "under"), io::FileKind::missing);
  // Zero is a success status, not a count of entries: fs::remove_all would return 4 here, for a,
  // b, c and f.
  EXPECT_EQ(io::remove_tree(dir_ / "a"), 0);
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  EXPECT_EQ(io::remove_tree(dir_ / "a"), 0);  // nothing there is no failure
  io::rename_path(dir_ / "file", dir_ / "renamed");
  EXPECT_TRUE(fs::is_regular_file(dir_ / "renamed"));
  std::string text;
  // Files under /proc report size 0, so their text is obtained only by reading until the end.
  ASSERT_TRUE(io::read_to_end("/proc/self/status", text));
  EXPECT_NE(text.find("Pid:"), std::string::npos);
}

// Scopes nest: each ScopedEnv puts back the Env it found, so they must end in reverse order, as
// the blocks ensure.
TEST(EnvScope, RestoresTheEnvBeforeIt) {
  ostrel::io::Env* before = &ostrel::io::env();
  {
    FaultEnv outer;
    const ostrel::io::ScopedEnv a(outer);
    EXPECT_EQ(&ostrel::io::env(), &outer);
    {
      FaultEnv inner;
      const ostrel::io::ScopedEnv b(inner);
      EXPECT_EQ(&ostrel::io::env(), &inner);
    }
    EXPECT_EQ(&ostrel::io::env(), &outer);
  }
  EXPECT_EQ(&ostrel::io::env(), before);
  // This also shows that no earlier test in the process left its own Env in force.
  EXPECT_EQ(before, &ostrel::io::Env::posix());
}

}  // namespace
