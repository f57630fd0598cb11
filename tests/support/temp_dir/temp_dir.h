// A folder of a test's own under the system's temporary folder: made empty (mode 0700) when the
// test starts, removed with everything in it when it ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace testsupport {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "lomvira-test") {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << tmpl << " failed";
      return;
    }
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The fixture of tests that each want such a folder, as dir_.
class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string_view prefix = "lomvira-test") : folder_(prefix) {
    dir_ = folder_.path();
  }

  TempDir folder_;
  std::string dir_;
};

}  // namespace testsupport
