#include "lib/platform/tar/tar.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace platform::tar {
namespace {

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The archive is checked by the system's tar, an independent reader: names, mode, size and
// bytes must come out as written.
TEST(TarTest, SystemTarReadsTheEntryBack) {
  std::string contents = "settings:\n  host: 0.0.0.0:8088\n";
  contents += std::string(600, 'x');  // spans two blocks
  auto archive = SingleFileArchive("brivkit_backend.conf", 0644, contents, 1700000000);
  ASSERT_TRUE(archive) << archive.error().message();
  EXPECT_EQ(archive->size() % 512, 0u);
  EXPECT_EQ(archive->size(), 512u + 1024u + 1024u);

  auto dir = std::filesystem::temp_directory_path() / ("tar_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(dir / "a.tar", std::ios::binary);
    out << *archive;
  }
  std::string listing_cmd = "tar -tvf " + (dir / "a.tar").string() + " > " +
                            (dir / "list.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(listing_cmd.c_str()), 0) << ReadFile(dir / "list.txt");
  std::string listing = ReadFile(dir / "list.txt");
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_NE(listing.find("brivkit_backend.conf"), std::string::npos) << listing;
  EXPECT_NE(listing.find(std::to_string(contents.size())), std::string::npos) << listing;

  std::string extract_cmd =
      "tar -xf " + (dir / "a.tar").string() + " -C " + dir.string() + " 2>/dev/null";
  ASSERT_EQ(std::system(extract_cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(dir / "brivkit_backend.conf"), contents);
  std::filesystem::remove_all(dir);
}

TEST(TarTest, RefusesNamesTheHeaderCannotHold) {
  struct Case {
    std::string name;
  } cases[] = {{""}, {std::string(101, 'a')}, {std::string("a\0b", 3)}};
  for (const auto& c : cases) {
    auto archive = SingleFileArchive(c.name, 0644, "x");
    ASSERT_FALSE(archive);
    EXPECT_TRUE(archive.error().Is(ErrorKind::kInvalidInput));
  }
  EXPECT_TRUE(SingleFileArchive(std::string(100, 'a'), 0644, ""));
}

}  // namespace
}  // namespace platform::tar
