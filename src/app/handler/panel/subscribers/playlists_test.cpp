// A subscriber's playlists, the upload and the link pair over HTTP against devdb.
#include "src/app/handler/panel/subscribers/playlists.h"

#include <filesystem>
#include <fstream>
#include <regex>

#include "lib/platform/crypto/crypto.h"
#include "src/app/common/playlist_links.h"
#include "src/app/handler/panel/subscribers/test_fixture.h"

namespace panel::testing {
namespace {

namespace fs = std::filesystem;

// The secret Build gives the handler. LinksCarryTheDevicesKey checks the link's key with the same
// value, so the two must agree.
constexpr std::string_view kLinkSecret = "subscriber-key";

// Each test gets its own temporary folder, an upload store in it and a handler served over HTTP.
// subscriber_ belongs to reseller_, who is the caller unless a test calls As again; admin_ owns
// the foreign subscribers the tests add.
class PlaylistsTest : public SubscriberRowsTest {
 protected:
  void SetUp() override {
    SubscriberRowsTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so without this check the
    // set-up would go on with a half-built base.
    if (HasFatalFailure()) return;
    // The generated id keeps runs that share the temporary directory apart.
    // UploadsKeepOnlyPlaylists also expects this folder name in the paths the upload returns.
    dir_ = fs::temp_directory_path() / ("playlists_test_" + ObjectId::Generate().Hex());
    auto folder = folders::InitRuntimeFolder(dir_.string());
    ASSERT_TRUE(folder) << folder.error().message();
    // Build passes the address of this object to the upload, so the folder must be in place before
    // Build runs.
    folder_.emplace(std::move(*folder));
    Build(kMaxPlaylistUploadBytes);
    admin_ = Provider("admin@example.com", ProviderType::kAdmin, 100);
    reseller_ = Provider("reseller@example.com", ProviderType::kReseller, 100);
    subscriber_ = StoredSubscriber("Viewer@Example.com", 2, 1, &reseller_);
    As(reseller_);
  }
  void TearDown() override {
    // The order matters: the base goes first, then the handler, then the upload it holds a pointer
    // to, and the directory last. The error_code overload keeps a failed removal from throwing out
    // of the tear-down.
    SubscriberRowsTest::TearDown();
    handler_.reset();
    upload_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Also called in the middle of a test to change the upload limit. The server is stopped first
  // because its rows use *handler_, and replacing upload_ leaves the old handler with a dangling
  // pointer until handler_ is replaced too.
  void Build(std::size_t max_bytes) {
    if (server_) server_->Shutdown(1s);
    server_.reset();
    auto upload = common::New<PlaylistUpload>({&*folder_, max_bytes, dir_ / "spill"});
    ASSERT_TRUE(upload) << upload.error().message();
    upload_ = std::move(*upload);
    // An existing directory is no error here, so a second Build passes. SpillEmpty needs the
    // directory to exist, as is_empty throws on a missing path.
    fs::create_directories(dir_ / "spill");
    auto built = common::New<Playlists>(
        {&db_.collection().subscriber_collection, upload_.get(), std::string(kLinkSecret)});
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    // The rows are bound to *handler_, so the handler has to be built before the server starts.
    Serve([this](app::Operations& ops) { app::BindRows(*handler_, ops); });
  }
  std::string Base() const { return "/subscriber/playlist/" + subscriber_.id.Hex(); }
  // Sends a real multipart form, with the field name and file name open to the test; an empty base
  // means the fixture's own subscriber. A transport failure is recorded as a test failure and
  // gives an empty Reply instead of reading a missing result.
  Reply Upload(std::string name, std::string data, std::string field = "playlist",
               std::string base = "") {
    platform::httpclient::Request q;
    q.method = "POST";
    q.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" +
            (base.empty() ? Base() : base) + "/upload";
    q.multipart = {{std::move(field), std::move(data), std::move(name), "audio/x-mpegurl"}};
    q.total_timeout = 20s;
    auto r = client_.Do(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? Reply{r->status, r->body} : Reply{};
  }
  std::vector<std::string> Stored() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_->GetPlaylistPath())) {
      out.push_back(e.path().filename().string());
    }
    // Directory iteration has no fixed order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Binary mode keeps line ends as stored. A file that cannot be opened reads as empty, so a
  // comparison with non-empty data fails.
  std::string Content(const std::string& name) const {
    std::ifstream in(fs::path(folder_->GetPlaylistPath()) / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  bool SpillEmpty() const { return fs::is_empty(dir_ / "spill"); }

  fs::path dir_;
  // Declared before upload_ and handler_: members are destroyed in reverse order, so what each
  // pointer refers to outlives its holder.
  std::optional<folders::RuntimeFolder> folder_;
  std::unique_ptr<PlaylistUpload> upload_;
  std::unique_ptr<Playlists> handler_;
  brivkit_models::DBProvider admin_, reseller_;
  brivkit_models::DBSubscriber subscriber_;
};

// Takes one playlist through its whole life and shows which route may change the select flag: edit
// does not, select does.
TEST_F(PlaylistsTest, AddEditSelectRemove) {
  auto r = Send("GET", Base());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"playlists":[]}})");
  r = Send("POST", Base() + "/add", R"({"name":"News","url":"http://x/news.m3u","select":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string id(r.Data().at("id").as_string());
  EXPECT_EQ(r.Data().at("select"), true);

  // The playlist was added with select true and the edit sends false; the answer must still say
  // true while name and url change.
  r = Send("PATCH", Base() + "/edit/" + id,
           R"({"name":"Sport","url":"http://x/s.m3u","select":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"id":")" + id +
                        R"(","name":"Sport","url":"http://x/s.m3u","select":true}})")
      << "the select flag stays";
  r = Send("POST", Base() + "/select/" + id, R"({"select":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = Send("GET", Base());
  EXPECT_EQ(r.Data().at("playlists").at(0).at("select"), false);

  // Removing an id that was never stored answers 200 and must leave the real playlist for the next
  // removal.
  r = Send("DELETE", Base() + "/remove/" + ObjectId::Generate().Hex());
  EXPECT_EQ(r.status, 200) << "an unknown playlist is no failure: " << r.body;
  r = Send("DELETE", Base() + "/remove/" + id);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  // Looks at the stored record, since the answer to a removal carries no playlists.
  EXPECT_TRUE(Subscriber(subscriber_.id)->playlists.empty());
}

// The caller is the reseller. Rows on the admin's subscriber must fail on ownership, and rows on
// the caller's own subscriber get past that to the check they name.
TEST_F(PlaylistsTest, RefusalsAndTheirTexts) {
  auto foreign = StoredSubscriber("foreign@example.com", 1, 0, &admin_);
  const std::string other = "/subscriber/playlist/" + foreign.id.Hex();
  // Well formed but never stored, so it passes the id check and, on the caller's own subscriber,
  // reaches the database.
  const std::string pid = ObjectId::Generate().Hex();
  const std::string body = R"({"name":"n","url":"u","select":false})";
  const std::string not_owner = Err(-5003, "forbidden action (must be admin or subscriber owner)");
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // Code and text are both compared because they vary separately: "Failed to parse request" comes
  // with -5000 from add but with -5005 from select.
  const std::vector<Case> cases = {
      {"list another's", "GET", other, "", 403, not_owner},
      {"add to another's", "POST", other + "/add", body, 403, not_owner},
      {"edit another's", "PATCH", other + "/edit/" + pid, body, 403, not_owner},
      {"select another's", "POST", other + "/select/" + pid, R"({"select":true})", 403, not_owner},
      {"remove another's", "DELETE", other + "/remove/" + pid, "", 403, not_owner},
      {"links of another's", "GET", other + "/urls/" + pid, "", 403, not_owner},
      {"bad subscriber id", "GET", "/subscriber/playlist/xyz", "", 400,
       Err(-5008, "query params (Validation failed)")},
      {"bad playlist id", "PATCH", Base() + "/edit/xyz", body, 400,
       Err(-5008, "query params (Validation failed)")},
      {"blank name", "POST", Base() + "/add", R"({"name":" ","url":"u","select":true})", 400,
       parse},
      {"no select", "POST", Base() + "/add", R"({"name":"n","url":"u"})", 400, parse},
      {"empty url", "POST", Base() + "/add", R"({"name":"n","url":"","select":true})", 400, parse},
      {"bad body id", "POST", Base() + "/add", R"({"id":"zz","name":"n","url":"u","select":true})",
       400, Err(-5000, "invalid input (Validation failed)")},
      {"select without the flag", "POST", Base() + "/select/" + pid, "{}", 400,
       Err(-5005, "bad request data (Failed to parse request)")},
      {"edit an unknown playlist", "PATCH", Base() + "/edit/" + pid, body, 500,
       Err(-5001, "server internal error (Database operation failed)")},
  };
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // None of the refused requests may have written a playlist to either subscriber.
  EXPECT_TRUE(Subscriber(subscriber_.id)->playlists.empty());
  EXPECT_TRUE(Subscriber(foreign.id)->playlists.empty());
  // An admin is not stopped by the owner rule, so an unknown subscriber id shows up as a database
  // failure with 500 and not as 403.
  As(admin_);
  auto r = Send("GET", "/subscriber/playlist/" + ObjectId::Generate().Hex() + "/urls/" + pid);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err(-5001, "server internal error (Database operation failed)"));
}

TEST_F(PlaylistsTest, LinksCarryTheDevicesKey) {
  const std::string did = subscriber_.devices[0].id.Hex();
  auto r = Send("GET", Base() + "/urls/" + did);
  ASSERT_EQ(r.status, 200) << r.body;
  // Kept in a local because links is a reference into it.
  const json::value data = r.Data();
  const auto& links = data.at("playlists").as_array();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].at("name"), "Public M3U");
  EXPECT_EQ(links[1].at("name"), "Basic Auth M3U");
  const std::regex pub("/panel_pro/api/subscriberui/playlist/" + did +
                       R"(\.m3u\?user=([0-9a-f]+)&password=([0-9a-f]{32}))");
  std::smatch m;
  // The match results hold iterators into this string, so it must outlive m.
  const std::string url(links[0].at("url").as_string());
  ASSERT_TRUE(std::regex_match(url, m, pub)) << url;
  // The user part is the hex form of the address with its capitals kept, so the link follows the
  // stored spelling.
  EXPECT_EQ(platform::crypto::HexEncode("Viewer@Example.com"), m[1].str()) << "the stored e-mail";
  // The key depends on the secret, the device id and the stored password digest; it is tested with
  // the shared matching function, not against a fixed text.
  EXPECT_TRUE(common::PlaylistDeviceKeyMatches(kLinkSecret, did, subscriber_.password, m[2].str()));
  EXPECT_EQ(r.body.find(subscriber_.password), std::string::npos) << "never the digest";
  EXPECT_EQ(links[1].at("url"),
            json::value("/panel_pro/api/subscriberui/protected_playlist/" + did + ".m3u"));
}

TEST_F(PlaylistsTest, UploadsKeepOnlyPlaylists) {
  const std::string big(3 * 1024 * 1024 + 17, 'x');  // past the in-memory part: spilled
  struct Accepted {
    std::string name;
    std::string data;
    std::string ext;
  };
  // The stored name is generated and only the extension survives, letter case included:
  // "dir/../evil.m3u" ends up as playlist_ plus 24 hex digits plus ".m3u", with no folder part.
  for (const Accepted& a :
       {Accepted{"list.m3u", "#EXTM3U\n", ".m3u"}, Accepted{"LIST.M3U8", big, ".M3U8"},
        Accepted{"dir/../evil.m3u", "#EXTM3U\n#x\n", ".m3u"}}) {
    auto r = Upload(a.name, a.data);
    ASSERT_EQ(r.status, 200) << a.name << ": " << r.body;
    const std::string path(r.Data().at("path").as_string());
    // The extension's dot is escaped for the pattern, so ".M3U8" becomes "\.M3U8" and matches only
    // a real dot.
    const std::regex shape("/" + dir_.filename().string() + "/playlists/(playlist_[0-9a-f]{24})" +
                           std::regex_replace(a.ext, std::regex(R"(\.)"), R"(\.)"));
    std::smatch m;
    ASSERT_TRUE(std::regex_match(path, m, shape)) << path;
    EXPECT_EQ(Content(path.substr(path.rfind('/') + 1)), a.data) << a.name;
  }
  // Another provider's subscriber in the path is no refusal: the file belongs to nobody yet.
  auto foreign = StoredSubscriber("foreign@example.com", 1, 0, &admin_);
  auto r = Upload("x.m3u", "#EXTM3U\n", "playlist", "/subscriber/playlist/" + foreign.id.Hex());
  EXPECT_EQ(r.status, 200) << r.body;
  // Three accepted files plus the one sent under the foreign subscriber make four. The count is
  // taken again at the end to show that the refusals stored nothing.
  EXPECT_EQ(Stored().size(), 4u);
  EXPECT_TRUE(SpillEmpty()) << "the parser's temporary file is gone";

  const std::string parse = Err(-5005, "bad request data (Failed to parse request)");
  const std::string kind =
      Err(-5000, "invalid input (only .m3u and .m3u8 playlist files are accepted)");
  struct Refused {
    std::string name;
    std::string file;
    std::string field;
    std::string answer;
  };
  // The extension is looked for after the folder part is cut, so "a.m3u/evil" has none, and ".m3u"
  // with nothing before the dot does not count either. A wrong field name fails earlier, as a
  // parse error.
  for (const Refused& c : {Refused{"no extension", "playlist", "playlist", kind},
                           Refused{"html", "page.html", "playlist", kind},
                           Refused{"extension before the folder", "a.m3u/evil", "playlist", kind},
                           Refused{"bare extension", ".m3u", "playlist", kind},
                           Refused{"another field", "list.m3u", "file", parse}}) {
    r = Upload(c.file, "#EXTM3U\n", c.field);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // A body that is no form, and one cut off before its closing boundary.
  for (std::string body : {std::string("#EXTM3U\n"),
                           std::string("--b\r\nContent-Disposition: form-data; name=\"playlist\"; "
                                       "filename=\"cut.m3u\"\r\n\r\n#EXTM3U\n")}) {
    // Built by hand because Upload sends a well-formed form. Both bodies declare boundary b: the
    // first never uses it, the second lacks the closing "--b--".
    platform::httpclient::Request q;
    q.method = "POST";
    q.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" +
            Base() + "/upload";
    q.headers.Set("Content-Type", "multipart/form-data; boundary=b");
    q.body = body;
    auto raw = client_.Do(q);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->status, 400) << raw->body;
    EXPECT_EQ(raw->body, parse);
  }
  // Past the body limit.
  Build(1024 * 1024);
  // The data alone is 1048576 bytes, the limit itself; the form's boundaries and headers take the
  // body over it.
  r = Upload("huge.m3u", std::string(1024 * 1024, 'y'));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, parse);
  EXPECT_EQ(Stored().size(), 4u);
  EXPECT_TRUE(SpillEmpty());
}

}  // namespace
}  // namespace panel::testing
