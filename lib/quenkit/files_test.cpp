/*
 * Exercises the log-file cap, mode and error text on real files in a temporary directory, then the
 * path helpers on plain strings. The expected home directory is taken from PreparePath("~")
 * itself, so the later expansions are checked relative to it.
 */
#include "lib/quenkit/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include "tests/support/temp_dir/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace quenkit {
namespace {

namespace fs = std::filesystem;

using TempDir = testsupport::TempDirTest;

// Replaces an existing file, since ofstream truncates on opening; LogFileCap relies on this when
// it reuses one path.
void WriteBytes(const std::string& path, size_t n) {
  std::ofstream(path, std::ios::binary) << std::string(n, 'x');
}

TEST_F(TempDir, LogFileCap) {
  // The cap is 10 * 1024 * 1024 = 10485760 bytes. One byte more empties the log, while exactly the
  // cap leaves it whole.
  struct Case {
    size_t size;
    size_t after_open;
  } cases[] = {{10485761, 0}, {10485760, 10485760}};
  for (const auto& c : cases) {
    const std::string path = dir_ + "/server.log";
    WriteBytes(path, c.size);
    auto sink = InitLogFile(path, kMaxLogFileSize);
    ASSERT_TRUE(sink) << sink.error().message();
    EXPECT_EQ(fs::file_size(path), c.after_open);
    (*sink)->Write("line\n");
    (*sink)->Close();
    // "line\n" adds 5 bytes, giving 5 or 10485765, which shows that a kept file is appended to and
    // not overwritten.
    EXPECT_EQ(fs::file_size(path), c.after_open + 5);
  }
  auto fresh = InitLogFile(dir_ + "/new.log", kMaxLogFileSize);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fs::exists(dir_ + "/new.log"));
}

// A new log file is readable by its owner and group only, whatever the umask lets through.
TEST_F(TempDir, LogFileIsCreatedOwnerAndGroupOnly) {
  // A zero umask masks nothing, so the permissions seen are those requested at creation. The umask
  // belongs to the whole process and is restored before the assertions, which may leave the test
  // early.
  const mode_t saved = ::umask(0);
  const std::string fresh = dir_ + "/fresh.log", oversized = dir_ + "/big.log",
                    plain = dir_ + "/sink.log";
  WriteBytes(oversized, kMaxLogFileSize + 1);  // removed and created anew
  auto a = InitLogFile(fresh, kMaxLogFileSize);
  auto b = InitLogFile(oversized, kMaxLogFileSize);
  auto c = platform::log::FileSink::Open(plain);
  ::umask(saved);
  ASSERT_TRUE(a && b && c);
  for (const auto& path : {fresh, oversized, plain}) {
    EXPECT_EQ(fs::status(path).permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << path;
  }
}

TEST_F(TempDir, LogFileInMissingDirectory) {
  const std::string path = dir_ + "/missing/server.log";
  auto sink = InitLogFile(path, kMaxLogFileSize);
  ASSERT_FALSE(sink);
  // stat also reports ENOENT when the directory is missing, so the code goes on to create the file
  // and the error comes from open.
  EXPECT_EQ(sink.error().message(), "failed to create log file '" + path + "': open " + path +
                                        ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST(Paths, PrepareAndStable) {
  const char* home_env = std::getenv("HOME");
  auto home = PreparePath("~");
  ASSERT_TRUE(home);
  ASSERT_FALSE(home->empty());
  if (home_env) {
    EXPECT_EQ(*home, CleanPath(home_env));
  }
  // The doubled slash collapses and ".." removes b, leaving a/c under the home directory.
  EXPECT_EQ(*PreparePath("~/a//b/../c"), CleanPath(*home + "/a/c"));
  EXPECT_EQ(*PreparePath("~name"), CleanPath(*home + "/name"));
  // An absolute path is returned as given, without cleaning.
  EXPECT_EQ(*PreparePath("/var//log/"), "/var//log/");
  EXPECT_EQ(PreparePath("relative/x").error().message(), "invalid path format 'relative/x'");
  EXPECT_EQ(PreparePath("").error().message(), "invalid path format ''");
  EXPECT_EQ(*StableDirPath("/srv/data"), "/srv/data/");
  EXPECT_EQ(*StableDirPath("/srv/data/"), "/srv/data/");
  EXPECT_EQ(StableDirPath("x").error().message(),
            "failed to create stable directory path: invalid path format 'x'");
}

// Covers ".." popping earlier parts, stopping at the root, and surviving in a relative path that
// climbs above its start.
TEST(Paths, Clean) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"/a/./b/../../c/", "/c"}, {"/..", "/"}, {"a/../..", ".."}, {"//x//y", "/x/y"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quenkit
