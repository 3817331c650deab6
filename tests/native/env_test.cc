// The file system seam: the POSIX Env answers as the system does, and the
// fault Env fails, or shortens, exactly the calls its rules name.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "io/env.h"
#include "io/fault_env.h"
#include "io/file_io.h"

namespace {

namespace fs = std::filesystem;
using ostrel::io::Call;
using ostrel::io::FaultEnv;

class EnvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-env-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
  // A second listing of the same descriptor starts from the beginning again.
  ASSERT_EQ(env.list(fd, names), 0);
  EXPECT_EQ(names.size(), 3u);
  env.close(fd);
}

TEST_F(EnvTest, FailsTheNthCallOfAKindAndOnlyThatOne) {
  FaultEnv faults;
  const ostrel::io::ScopedEnv scoped(faults);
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
  EXPECT_EQ(faults.calls(Call::sync), 3u);
  EXPECT_EQ(faults.injected(), 1u);
}

TEST_F(EnvTest, FailsEveryCallFromTheNthOnWhereThePathMatches) {
  FaultEnv faults;
  const ostrel::io::ScopedEnv scoped(faults);
  faults.fail({Call::write, 1, true, ENOSPC, false, "journal"});
  const std::uint8_t bytes[4] = {1, 2, 3, 4};
  EXPECT_NO_THROW(ostrel::io::write_bytes(dir_ / "other", bytes, 4));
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
  faults.fail({Call::write, 1, true, 0, true, ""});
  faults.fail({Call::read, 1, true, 0, true, ""});
  std::vector<std::uint8_t> bytes(1000);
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
  EXPECT_EQ(ostrel::io::read_bytes(dir_ / "f").size(), 3u);
}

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
  EXPECT_EQ(before, &ostrel::io::Env::posix());
}

}  // namespace
