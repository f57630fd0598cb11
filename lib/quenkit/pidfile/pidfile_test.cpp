/*
 * Runs the pid file functions against real files and processes. Each test gets a fresh temporary
 * directory from SetUp(), which TearDown() deletes, so no pid file carries over. Live and dead
 * pids come from the test process itself and from GonePid().
 */
#include "lib/quenkit/pidfile/pidfile.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace quenkit::pidfile {
namespace {

namespace fs = std::filesystem;

class PidFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/quenkit_pid_XXXXXX";
    root_ = mkdtemp(tmpl);
    // These two levels are only named here, which leaves their creation to Write() or Put().
    dir_ = root_ + "/run/lomvirad";
    file_ = dir_ + "/lomvirad.pid";
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Contents() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  void Put(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(file_) << text;
  }
  // The pid of a process that has exited and been reaped.
  static int GonePid() {
    pid_t child = fork();
    // _exit() ends the child without running the exit handlers or flushing the buffers it copied
    // from the test process.
    if (child == 0) _exit(0);
    // An exited child that has not been waited for still answers kill(), so IsRunning() would
    // return true.
    waitpid(child, nullptr, 0);
    return child;
  }
  std::string root_, dir_, file_;
};

TEST_F(PidFile, WritesOwnPidAndCreatesDirectory) {
  ASSERT_TRUE(Write(dir_, file_));
  EXPECT_EQ(Contents(), std::to_string(getpid()) + "\n");
  // The mode is 0644, which the common umask 022 leaves unchanged.
  EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(PidFile, ExistingContents) {
  struct Case {
    std::string contents;
    const char* error;  // nullptr: overwritten with the own pid
  } cases[] = {
      {std::to_string(getpid()) + "\n", "process is running"},
      {" \t" + std::to_string(GonePid()) + " \n", nullptr},
      {"abc", "pidfile has invalid contents"},
      {"", "pidfile has invalid contents"},
      {"0", nullptr},
  };
  // "0" parses but never counts as running, so it is overwritten; an empty file does not parse and
  // blocks the write.
  for (const auto& c : cases) {
    Put(c.contents);
    auto r = Write(dir_, file_);
    if (c.error) {
      ASSERT_FALSE(r) << c.contents;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(Contents(), c.contents);  // nothing written
    } else {
      ASSERT_TRUE(r) << c.contents << ": " << r.error().message();
      EXPECT_EQ(Contents(), std::to_string(getpid()) + "\n");
    }
  }
}

TEST_F(PidFile, ReadContentsAndIsRunning) {
  auto missing = ReadContents(file_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
  Put("  42\n");
  EXPECT_EQ(*ReadContents(file_), 42);
  EXPECT_TRUE(IsRunning(getpid()));
  EXPECT_FALSE(IsRunning(GonePid()));
  EXPECT_FALSE(IsRunning(0));
  EXPECT_FALSE(IsRunning(-1));
}

TEST_F(PidFile, DirectoryThatCannotBeCreated) {
  Put("");
  // The pid file is a regular file, so no directory can be created beneath it.
  auto r = Write(file_ + "/sub", file_ + "/sub/x.pid");  // a file in the way
  ASSERT_FALSE(r);
  // Only the prefix is compared, since the rest contains the system's own error text.
  EXPECT_EQ(r.error().message().rfind("create dir error: ", 0), 0u);
}

}  // namespace
}  // namespace quenkit::pidfile
