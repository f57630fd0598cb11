/*
 * Checks the brand handler against a real file in a temporary directory. Each test starts from a
 * freshly made brand file, changes it by hand or through the handler, and reads it back with
 * GetBrand. A fake updater records the titles it is given, so a test can tell whether a rebuild
 * was asked for.
 */
#include "src/app/handler/brand/handler.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

#include "lib/platform/record/json.h"

namespace brand {
namespace {

namespace fs = std::filesystem;

// Records the brands the server was asked to rebuild from.
class FakeServiceUpdater : public interfaces::ServiceUpdater {
 public:
  void UpdateBrandServices(const Brand& brand) override { titles.push_back(brand.title); }
  std::vector<std::string> titles;
};

// Each test gets its own valid brand file and an updater with no titles recorded.
class BrandHandler : public testsupport::TempDirTest {
 protected:
  BrandHandler() : TempDirTest("brand-handler") {}
  void SetUp() override {
    path_ = dir_ + "/brand.conf";
    ASSERT_TRUE(MakeBrandConfigFile(path_));
  }

  std::string path_;
  FakeServiceUpdater updater_;
};

TEST_F(BrandHandler, GetBrandReadsTheFileOnEveryCall) {
  Handler h(path_, &updater_);
  auto first = h.GetBrand();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->title, DefaultBrand().title);

  // A hand edit shows in the next answer, and so does a broken file.
  Brand edited = DefaultBrand();
  edited.title = "Edited by hand";
  // The temporary stream is closed at the end of the statement, so the whole text is in the file
  // before GetBrand reads it.
  std::ofstream(path_, std::ios::trunc) << *BrandYaml(edited);
  EXPECT_EQ(h.GetBrand()->title, "Edited by hand");
  // Has a title but no logo, so loading must fail on the first read after the edit instead of
  // answering with the brand read before.
  std::ofstream(path_, std::ios::trunc) << "title: t\n";
  auto broken = h.GetBrand();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "logo field is required");
}

TEST_F(BrandHandler, UpdateBrandWritesWithoutRebuilding) {
  Handler h(path_, &updater_);
  Brand b = DefaultBrand();
  b.title = "Saved";
  ASSERT_TRUE(h.UpdateBrand(b));
  EXPECT_EQ(h.GetBrand()->title, "Saved");
  EXPECT_TRUE(updater_.titles.empty());
}

TEST_F(BrandHandler, UpdateBrandAndReloadRebuildsFromTheSavedBrand) {
  Handler h(path_, &updater_);
  Brand b = DefaultBrand();
  b.title = "Reloaded";
  b.sso = SSOConfig{"https://sso.example", "wallet"};
  ASSERT_TRUE(h.UpdateBrandAndReload(b));
  EXPECT_EQ(updater_.titles, std::vector<std::string>{"Reloaded"});
  auto back = h.GetBrand();
  ASSERT_TRUE(back) << back.error().message();
  // Compares the two brands as JSON, which covers the `sso` part as well as the title.
  EXPECT_EQ(*rec::ToJson(*back), *rec::ToJson(b));
}

TEST_F(BrandHandler, FailedWriteRebuildsNothing) {
  Handler h(path_, &updater_);
  // Saving needs an existing file: with it gone the write fails on open and must not create a new
  // one.
  fs::remove(path_);
  auto r = h.UpdateBrandAndReload(DefaultBrand());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path_ + ": No such file or directory");
  EXPECT_TRUE(updater_.titles.empty());
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(BrandHandler, WithoutUpdaterOnlyWrites) {
  Handler h(path_, nullptr);
  Brand b = DefaultBrand();
  b.title = "No server";
  ASSERT_TRUE(h.UpdateBrandAndReload(b));
  EXPECT_EQ(h.GetBrand()->title, "No server");
}

}  // namespace
}  // namespace brand
