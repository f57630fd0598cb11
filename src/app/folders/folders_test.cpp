/*
 * Checks how the runtime and share folders turn a root path into disk paths, upload names and
 * URLs, how the runtime folder is created, and how the country list and page templates are found
 * and read. The path and upload tests use made-up roots and compare strings alone. Tests on the
 * TempDir fixture build their own tree under dir_ and then point a folder object at it. A third
 * group reads the folders named by LOMVIRA_SHARE_DIR and LOMVIRA_SOURCE_DIR, so it fails when the
 * shipped data and the code drift apart.
 */
#include "src/app/folders/folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/tmpl/tmpl.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace folders {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class TempDir : public testsupport::TempDirTest {
 protected:
  TempDir() : TempDirTest("folders-test") {}

  // The mask strips the file type but keeps the set-id and sticky bits, so a stray special bit
  // also breaks a comparison with 0700. st starts zeroed, so a failed stat returns 0 after
  // recording its failure.
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
};

TEST(RuntimeFolderPaths, JoinedAndCleaned) {
  // The root ends in a slash, yet the joined paths below must not hold a double slash.
  const RuntimeFolder f("/home/u/.lomvirad/runtime_folder/");
  EXPECT_EQ(f.GetStaticPath(), "/home/u/.lomvirad/runtime_folder/static");
  EXPECT_EQ(f.GetPlaylistPath(), "/home/u/.lomvirad/runtime_folder/playlists");
  EXPECT_EQ(f.GetEpgsPath(), "/home/u/.lomvirad/runtime_folder/epg");
  EXPECT_EQ(f.GetDockersConfigsPath(), "/home/u/.lomvirad/runtime_folder/dockers");
  EXPECT_EQ(f.GetBrandFilePath(), "/home/u/.lomvirad/runtime_folder/brand.conf");
  // The Abs variants keep only the last component of the root, the form in which the upload tests
  // expect their URLs: /home/u/.lomvirad/runtime_folder becomes /runtime_folder.
  EXPECT_EQ(f.GetAbsStaticPath(), "/runtime_folder/static");
  EXPECT_EQ(f.GetAbsPlaylistPath(), "/runtime_folder/playlists");
  EXPECT_EQ(f.GenerateGoDockerConfigPath("node-1.conf"),
            "/home/u/.lomvirad/runtime_folder/dockers/node-1.conf");
}

TEST(RuntimeFolderUploads, LogoNamesKeepOnlyImageExtensions) {
  const RuntimeFolder f("/srv/rt");
  struct Case {
    std::string name;
    std::string ext;
  };
  const Case cases[] = {
      {"logo.PNG", ".PNG"},  {"photo.jpg", ".jpg"},  {"photo.JPEG", ".JPEG"}, {"anim.gif", ".gif"},
      {"pic.webp", ".webp"}, {"archive.tar.gz", ""}, {"dir.v1/file", ""},     {"noext", ""},
      {"page.html", ""},     {"vector.svg", ".svg"}, {"logo.png.html", ""},   {"trailing.", ""},
  };
  for (const auto& c : cases) {
    auto p = f.GenerateUploadLogoPath(c.name);
    ASSERT_TRUE(p) << c.name;
    // The stem differs on each call, so the pattern fixes only its shape: 24 lower-case hex
    // digits. The dot of the extension is escaped first, because a bare dot in a regex would
    // accept any character there.
    const std::regex file("/srv/rt/static/([0-9a-f]{24})" +
                          std::regex_replace(c.ext, std::regex(R"(\.)"), R"(\.)"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p->file_path, m, file)) << c.name << " -> " << p->file_path;
    // m[1] is the stem captured from the disk path, so the URL has to name the same file. For
    // logo.PNG it is /rt/static/, the stem and .PNG, with the case of the extension kept.
    EXPECT_EQ(p->url_path, "/rt/static/" + m[1].str() + c.ext) << c.name;
  }
  auto a = f.GenerateUploadLogoPath("a.png");
  auto b = f.GenerateUploadLogoPath("a.png");
  // One upload name used twice must give two files, or the second upload would replace the first.
  EXPECT_NE(a->file_path, b->file_path);

  auto empty = f.GenerateUploadLogoPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid input (nil)");
}

TEST(RuntimeFolderUploads, PlaylistNames) {
  const RuntimeFolder f("/home/u/.lomvirad/runtime_folder");
  // The capture spans the whole file name with its prefix, because the URL below must repeat all
  // of it.
  const std::regex file("/home/u/.lomvirad/runtime_folder/playlists/(playlist_[0-9a-f]{24}\\.m3u)");
  auto p = f.GenerateUploadPlaylistPath("list.m3u");
  ASSERT_TRUE(p);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(p->file_path, m, file)) << p->file_path;
  EXPECT_EQ(p->url_path, "/runtime_folder/playlists/" + m[1].str());
  // Not an ObjectID: two names of the same second share no time prefix.
  const std::string a = m[1].str(), b = f.GenerateUploadPlaylistPath("list.m3u")->url_path;
  // Compares the first eight hex digits after the nine characters of "playlist_". In b the file
  // name starts one past the last slash, hence the offset of 10 (1 + 9).
  EXPECT_NE(a.substr(9, 8), b.substr(b.rfind('/') + 10, 8));

  // The extension is recognised whatever its case and kept as typed; m3u8 counts as a playlist
  // too.
  EXPECT_THAT(f.GenerateUploadPlaylistPath("LIST.M3U8")->file_path, ::testing::EndsWith(".M3U8"));
  // A foreign extension is no error: the upload still gets a name, only without an extension. The
  // last one decides, so list.m3u.sh does not fall back to .m3u.
  for (const char* dropped : {"list.txt", "list.png", "list.m3u.sh"})
    EXPECT_THAT(f.GenerateUploadPlaylistPath(dropped)->file_path,
                ::testing::MatchesRegex(".*/playlist_[0-9a-f]{24}"))
        << dropped;
  auto empty = f.GenerateUploadPlaylistPath("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "invalid input (nil)");
}

TEST_F(TempDir, InitRuntimeFolderCreatesPrivateFolders) {
  // The parents home and .lomvirad are part of the test: the call has to create them as well, with
  // the same private mode as the root.
  const std::string root = dir_ + "/home/.lomvirad/runtime_folder";
  auto f = InitRuntimeFolder(root);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Path, root);
  for (const std::string& p : {dir_ + "/home", dir_ + "/home/.lomvirad", root, f->GetStaticPath(),
                               f->GetPlaylistPath(), f->GetEpgsPath(), f->GetDockersConfigsPath()})
    EXPECT_EQ(Mode(p), 0700u) << p;

  // A second start finds them; a folder the operator opened up keeps its mode.
  ASSERT_EQ(::chmod(f->GetStaticPath().c_str(), 0755), 0);
  ASSERT_TRUE(InitRuntimeFolder(root));
  EXPECT_EQ(Mode(f->GetStaticPath()), 0755u);
}

TEST_F(TempDir, InitRuntimeFolderBadInput) {
  // Regular files stand where folders are needed: one serves as the root itself or as its parent,
  // the other takes the place of the epg subfolder in an otherwise usable root.
  std::ofstream(dir_ + "/file") << "x";
  fs::create_directory(dir_ + "/rt");
  std::ofstream(dir_ + "/rt/epg") << "x";
  struct Case {
    std::string path;
    std::string error;
  };
  // The message names the component that blocked the creation, not the path that was asked for:
  // for /file/rt it speaks of /file, and for /rt of /rt/epg.
  const Case cases[] = {
      {dir_ + "/file", "mkdir " + dir_ + "/file: Not a directory"},
      {dir_ + "/file/rt", "mkdir " + dir_ + "/file: Not a directory"},
      {dir_ + "/rt", "mkdir " + dir_ + "/rt/epg: Not a directory"},
      {"relative/rt", "invalid path format 'relative/rt'"},
      {"", "invalid path format ''"},
  };
  for (const auto& c : cases) {
    auto f = InitRuntimeFolder(c.path);
    ASSERT_FALSE(f) << c.path;
    EXPECT_EQ(f.error().message(), c.error);
  }
}

TEST(ShareFolderPaths, JoinedAndCleaned) {
  // Built without a path, the folder points at the installed location; the other tests pass a root
  // of their own.
  const ShareFolder f;
  EXPECT_EQ(f.Path, "/usr/share/lomvirad");
  EXPECT_EQ(f.GetInstallPath(), "/usr/share/lomvirad/install");
  // Unlike the Abs paths of the runtime folder, this one ends in a slash, so code that appends a
  // name must not add another.
  EXPECT_EQ(f.GetAbsInstallPath(), "/lomvirad/install/");
  EXPECT_EQ(f.GetTemplatePath("confirm.html"), "/usr/share/lomvirad/install/template/confirm.html");
  EXPECT_EQ(f.GetCountriesPath(), "/usr/share/lomvirad/install/countries.json");
}

TEST_F(TempDir, CountryListIsSortedByName) {
  fs::create_directories(dir_ + "/install");
  std::ofstream(dir_ + "/install/countries.json")
      << R"({"Germany":"DE","Austria":"AT","Zambia":"ZM","land":"LL"})";
  // The file maps name to code, while the list holds pairs of code and then name. The sort key is
  // the name: LL comes after ZM because "land" follows "Zambia", although by code it would come
  // first.
  const ShareFolder f(dir_);
  auto list = f.GetCountryList();
  ASSERT_TRUE(list) << list.error().message();
  // Byte order: upper-case names before lower-case ones.
  EXPECT_THAT(*list, ElementsAre(ElementsAre("AT", "Austria"), ElementsAre("DE", "Germany"),
                                 ElementsAre("ZM", "Zambia"), ElementsAre("LL", "land")));
}

// The list shipped in share/install (scripts/gen-countries): every ISO 3166-1 country once.
TEST(CountryList, ShippedListHoldsEveryCountry) {
  auto list = ShareFolder(LOMVIRA_SHARE_DIR).GetCountryList();
  ASSERT_TRUE(list) << list.error().message();
  // Together with the duplicate check in the loop this pins 249 different codes; the count alone
  // would accept a repeated one.
  EXPECT_EQ(list->size(), 249u);
  std::set<std::string> codes;
  for (const auto& entry : *list) {
    // This must stop the test on failure, since the next lines index into the entry.
    ASSERT_EQ(entry.size(), 2u);
    // The casts are needed because isupper is undefined for negative values, which a plain char
    // can hold.
    EXPECT_TRUE(entry[0].size() == 2 && std::isupper(static_cast<unsigned char>(entry[0][0])) &&
                std::isupper(static_cast<unsigned char>(entry[0][1])))
        << entry[0];
    // insert reports false in second when the code was already there, so the message names the
    // repeated code.
    EXPECT_TRUE(codes.insert(entry[0]).second) << entry[0];
  }
  EXPECT_THAT(list->front(), ElementsAre("AF", "Afghanistan"));
  EXPECT_THAT(*list, ::testing::Contains(ElementsAre("DE", "Germany")));
  EXPECT_THAT(*list, ::testing::Contains(ElementsAre("CI", "C\u00f4te d'Ivoire")));
  EXPECT_EQ(codes.count("UN"), 0u);  // the stand-in for a missing list is no country
}

TEST(CountryList, ParseTexts) {
  // An object without members is a valid list of no countries, not an error.
  EXPECT_TRUE(ParseCountryList("{}")->empty());
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {R"({"Germany":1})", "Germany: expected a string, got number"},
      {R"(["DE"])", "expected an object, got array"},
      {R"({"Germany":)", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseCountryList(c.json);
    ASSERT_FALSE(r) << c.json;
    // Matching a substring leaves room for context around the part of the message that the case
    // names.
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr(c.error)) << c.json;
  }
}

TEST_F(TempDir, CountryListFailureStaysUntilReload) {
  const ShareFolder f(dir_);
  auto first = f.GetCountryList();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(),
            "open " + dir_ + "/install/countries.json: No such file or directory");

  fs::create_directories(dir_ + "/install");
  std::ofstream(dir_ + "/install/countries.json") << R"({"Germany":"DE"})";
  // The file is valid by now, but f has already tried and keeps that outcome. The second call must
  // therefore repeat the first message, which shows that failures are remembered just like
  // results.
  auto again = f.GetCountryList();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), first.error().message());

  // A reload builds a new share folder, which reads the file again.
  EXPECT_TRUE(ShareFolder(dir_).GetCountryList());
}

TEST_F(TempDir, ConcurrentFirstCallersShareOneParse) {
  fs::create_directories(dir_ + "/install");
  std::ofstream(dir_ + "/install/countries.json") << R"({"Germany":"DE","Austria":"AT"})";
  const ShareFolder f(dir_);
  std::vector<std::thread> threads;
  std::vector<std::size_t> sizes(8);
  // sizes has its full length before the first thread starts, so it never reallocates, and each
  // thread writes only its own element, which needs no lock. i is captured by value because the
  // loop goes on changing it.
  for (std::size_t i = 0; i < sizes.size(); ++i)
    threads.emplace_back([&, i] {
      auto r = f.GetCountryList();
      // A failed call is stored as 0 and so shows up as a wrong size in the last check.
      sizes[i] = r ? r->size() : 0;
    });
  // Joining comes before sizes is read, as reading earlier would race with the writers. Destroying
  // a thread that is still joinable would also terminate the whole test program.
  for (auto& t : threads) t.join();
  // Removing the file changes nothing for this share folder.
  fs::remove(dir_ + "/install/countries.json");
  EXPECT_EQ(f.GetCountryList()->size(), 2u);
  for (auto s : sizes) EXPECT_EQ(s, 2u);
}

// The shipped share/ holds every template the server opens, each one parses, and it holds no
// other: a template added to the code without its file (or a file nothing opens) shows here.
TEST(ShippedTemplates, AreExactlyTheOnesTheServerOpens) {
  const ShareFolder shipped(LOMVIRA_SHARE_DIR);
  EXPECT_THAT(shipped.MissingTemplates(), ::testing::IsEmpty());
  std::set<std::string> names;
  // One pass does two jobs: it parses each template and collects the names that the comparisons
  // below rely on.
  for (const TemplateUse& t : kTemplates) {
    names.insert(std::string(t.name));
    auto page = platform::tmpl::Template::FromFile(shipped.GetTemplatePath(t.name));
    // gtest evaluates the streamed message only when the check fails, so error() is not touched on
    // a page that loaded.
    EXPECT_TRUE(page) << page.error().message();
  }
  std::set<std::string> files;
  const fs::path root = shipped.GetInstallPath() + "/template";
  // Names are taken relative to the template folder, so a file in a subfolder keeps that part of
  // its path. Comparing whole sets then catches a listed template without a file as well as a file
  // that is not listed.
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.insert(e.path().lexically_relative(root).string());
  EXPECT_EQ(files, names);

  // Every name the code hands to GetTemplatePath is one of them.
  std::set<std::string> opened;
  // The sources are searched as plain text. A call counts when a string literal directly follows
  // the parenthesis; a name held in a variable, like t.name above, is passed over.
  for (const char* root : {"src", "lib"}) {
    for (const auto& e : fs::recursive_directory_iterator(fs::path(LOMVIRA_SOURCE_DIR) / root)) {
      const std::string file = e.path().filename().string();
      // Tests are left out because they may ask for names of their own, as the path test above
      // does with confirm.html.
      if (!e.is_regular_file() || file.ends_with("_test.cpp") ||
          !(file.ends_with(".cpp") || file.ends_with(".h")))
        continue;
      std::ifstream in(e.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      constexpr std::string_view kCall = "GetTemplatePath(\"";
      for (auto at = text.find(kCall); at != std::string::npos; at = text.find(kCall, at + 1)) {
        const auto begin = at + kCall.size();
        // The name runs from just after the opening quote up to the next quote, so a call with
        // "index.html" yields index.html.
        const std::string name = text.substr(begin, text.find('"', begin) - begin);
        opened.insert(name);
        EXPECT_TRUE(names.count(name)) << e.path() << " opens " << name;
      }
    }
  }
  // Keeps the scan honest: if the method were renamed, the loop would find no calls and pass
  // without having checked a single name.
  EXPECT_THAT(opened, ::testing::IsSupersetOf({"index.html", "activate.html",
                                               "success_activate.html", "error_activate.html"}));
}

// The pages leave out what their data does not give: no index link, no app list, no home page
// or contact line (the browser test sees them with all of it).
TEST(ShippedTemplates, PagesWithoutOptionalData) {
  const ShareFolder shipped(LOMVIRA_SHARE_DIR);
  struct Case {
    const char* name;
    const char* data;
    std::vector<std::string> shown;
    std::vector<std::string> left_out;
  };
  const Case cases[] = {
      {"index.html", R"({"link":""})", {"The service is running"}, {"<a ", "Learn more"}},
      {"success_activate.html",
       R"({"Landing":"","Platforms":[],"ContactUs":""})",
       {"Your account is active", "Your service will tell you where to get the player app"},
       {"<a ", "Contact us", "home page"}},
      {"error_activate.html", R"("")", {"The account could not be activated"}, {"<a "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = platform::tmpl::Template::FromFile(shipped.GetTemplatePath(c.name));
    ASSERT_TRUE(page) << page.error().message();
    auto html = page->Render(boost::json::parse(c.data));
    ASSERT_TRUE(html) << html.error().message();
    // These texts prove that the page was really rendered; a blank page would satisfy the checks
    // for left-out texts on its own.
    for (const std::string& s : c.shown) EXPECT_THAT(*html, ::testing::HasSubstr(s));
    for (const std::string& s : c.left_out)
      EXPECT_THAT(*html, ::testing::Not(::testing::HasSubstr(s)));
  }
}

TEST_F(TempDir, MissingTemplatesAreNamedWithWhatTheyServe) {
  // Without a template folder there is one message for the whole set, not one for each template.
  EXPECT_THAT(ShareFolder(dir_).MissingTemplates(),
              ElementsAre(fmt::format("share folder {} has no templates ({}/install/template): "
                                      "pages and e-mails cannot be built",
                                      dir_, dir_)));
  fs::create_directories(dir_ + "/install/template");
  // Writes the whole table except two entries, so the next check shows both that files in place
  // are not reported and that each gap gets its own message. The content "page" is enough, since
  // only missing files are reported here.
  for (const TemplateUse& t : kTemplates)
    if (t.name != "index.html" && t.name != "error_activate.html") {
      const fs::path file = dir_ + "/install/template/" + std::string(t.name);
      // A template name may contain a subfolder, and ofstream does not create folders.
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "page";
    }
  EXPECT_THAT(
      ShareFolder(dir_).MissingTemplates(),
      ElementsAre(fmt::format("share folder {0}: template index.html is missing "
                              "({0}/install/template/index.html): the index page cannot be built",
                              dir_),
                  fmt::format("share folder {0}: template error_activate.html is missing "
                              "({0}/install/template/error_activate.html): the page of a "
                              "confirmation link that fails cannot be built",
                              dir_)));
}

}  // namespace
}  // namespace folders
