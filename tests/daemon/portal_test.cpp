// The subscribers' portal through the daemon as scripts/run starts it: a sign-up through the
// portal, the confirmation link from the mail the loopback SMTP server caught, the sign-in, a
// device added by the player app, both M3U downloads with the channels of a fake node, and a
// playlist file upload.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/daemon/daemon_process.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/fake_smtp/fake_smtp.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
namespace fs = std::filesystem;
namespace json = boost::json;
using store::testing::devdb;

// Starts the two fake servers, empties the collections and writes both configuration files. The
// daemon is left to the test, as everything it reads must be in place by then.
class PortalDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("portal-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    // The mail server and the node come first because their addresses are written into the brand
    // file and the package below.
    auto smtp = fake_smtp::Server::Start();
    ASSERT_TRUE(smtp) << smtp.error().message();
    // Moved into a member so that the server outlives SetUp and keeps running through the test.
    smtp_ = std::move(*smtp);
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    const fs::path runtime = dir_ / "home" / ".lomvirad" / "runtime_folder";
    fs::create_directories(runtime);
    // The temporary stream closes the file at the end of the statement. The mail port is the only
    // value filled in.
    std::ofstream(runtime / "brand.conf") << fmt::format(
        "title: NiceTV\n"
        "logo: https://www.example.com/logo.png\n"
        "landing: https://www.example.com\n"
        "intro: https://www.example.com/intro.m3u8\n"
        "organization: Nice TV Ltd\n"
        "contact: help@example.com\n"
        "theme: 0\n"
        "mode: 0\n"
        "background_image: https://www.example.com/background.jpg\n"
        "platforms:\n"
        "    - os: android\n"
        "      url: https://www.example.com/apps/android\n"
        "user_verification:\n"
        "    type: 0\n"
        "    email_server_settings:\n"
        "        mail_server: 127.0.0.1\n"
        "        user: tv@example.com\n"
        "        mail_password: pw\n"
        "        mail_port: {}\n",
        smtp_->port());
    std::shared_ptr<platform::mongo::ClientPool> pool;
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the body can rely on
    // everything prepared here.
    ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
    auto db = pool->database("ott");
    for (const char* c : {"subscribers", "packages", "providers", "subscriptions"})
      ASSERT_TRUE(db.collection(c).DeleteMany({}, store::testing::Json("{}")));
    // The host is the fake node, which is where the channels in the playlists come from. The test
    // does not pick a package for its subscriber, so this one is marked as available on sign-up.
    auto pack = db.collection("packages")
                    .InsertOne({}, store::testing::Json(fmt::format(
                                       R"({{"name":"Base","host":{{"url":"{}"}},"local":false,)"
                                       R"("visible":true,"available_on_signup":true,)"
                                       R"("public_sso":false,"description":"","background_url":"",)"
                                       R"("tags":[]}})",
                                       node_->base_url())));
    ASSERT_TRUE(pack) << pack.error().message();
    config_.port = testsupport::FreePort();
    config_.log = dir_ / "lomvirad.log";
    config_.share = LOMVIRA_SHARE_DIR;
    config_.db_uri = devdb->uri();
    base_ = fmt::format("http://127.0.0.1:{}", config_.port);
    // Uses base_, which must be set first: the confirmation link in the mail starts with it. The
    // spaces nest both keys in the YAML.
    config_.settings_extra = fmt::format("  public_base_url: {}\n  exp_time: 3600\n", base_);
    std::ofstream(dir_ / "lomvirad.conf") << config_.Yaml();
  }
  // The daemon is a local of the test body and has been destroyed by now.
  void TearDown() override { fs::remove_all(dir_); }

  // A transport failure is recorded and gives a default response, so the caller's own checks on
  // status or body fail next instead of an empty result being read.
  platform::httpclient::Response Call(const std::string& method, const std::string& url,
                                      const std::string& body = "",
                                      const std::string& authorization = "") {
    platform::httpclient::Request r;
    r.method = method;
    // The search is pinned to position 0, so it is a prefix test. "/client/login" gets the base
    // and the API prefix in front, while a link from a mail is used unchanged.
    r.url = url.rfind("http", 0) == 0 ? url : base_ + "/panel_pro/api" + url;
    r.body = body;
    // Requests without a body, such as the Basic logins, carry no content type.
    if (!body.empty()) r.headers.Set("Content-Type", "application/json");
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    r.total_timeout = 20s;
    auto reply = client_.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? *reply : platform::httpclient::Response{};
  }

  fs::path dir_;
  std::unique_ptr<fake_smtp::Server> smtp_;
  std::unique_ptr<fake_node::FakeNode> node_;
  testsupport::DaemonConfig config_;
  std::string base_;
  platform::httpclient::Client client_;
};

// One long path in which each step needs the result of an earlier one: the mail gives the link,
// the link activates the account, the login gives the token, and the device id selects the
// playlists.
TEST_F(PortalDaemonTest, SignUpConfirmSignInAndDownloadBothPlaylists) {
  testsupport::DaemonProcess d(dir_,
                               {"--config", (dir_ / "lomvirad.conf").string(), "--no-pid-file"});
  // The log and standard error are both printed on failure, since an early exit may have written
  // to either.
  ASSERT_TRUE(testsupport::WaitListening(config_.log, config_.port))
      << d.Err() << testsupport::ReadFile(config_.log);

  // Signed up in mixed case and then used in lower case, so the login succeeds only if the two
  // count as one address.
  auto r = Call("POST", "/subscriberui/signup",
                R"({"first_name":"Ann","last_name":"Lee","email":"Ann@Example.com",)"
                R"("password":"secret1","country":"DE","language":"de"})");
  ASSERT_EQ(r.status, 200) << r.body << testsupport::ReadFile(config_.log);
  const auto mails = smtp_->Messages();
  // Exactly one mail is expected, and the check guards the index below.
  ASSERT_EQ(mails.size(), 1u);
  std::smatch link;
  // The neighbouring literals join into one pattern, in which the question mark is escaped to
  // stand for itself. The token ends at the first character outside the class.
  ASSERT_TRUE(std::regex_search(mails[0].data, link,
                                std::regex(base_ + "/panel_pro/api/subscriberui/confirm_email"
                                                   "\\?token=[A-Za-z0-9_.-]+")))
      << mails[0].data;
  // Not active yet: no sign-in.
  EXPECT_EQ(Call("POST", "/subscriberui/login", "",
                 platform::http::BasicAuthHeader("ann@example.com", "secret1"))
                .status,
            401);
  // Opening the link is what activates the account: the same login that got 401 above gets 200
  // below.
  r = Call("GET", link.str());
  ASSERT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("Your account is active"));

  r = Call("POST", "/subscriberui/login", "",
           platform::http::BasicAuthHeader("ann@example.com", "secret1"));
  ASSERT_EQ(r.status, 200) << r.body;
  // The string is copied within this statement, because the parsed document it points into is gone
  // afterwards.
  const std::string token(json::parse(r.body).at("data").at("access_token").as_string());

  // The player app adds its device with the account's credentials.
  r = Call("POST", "/client/devices/add", R"({"name":"living room"})",
           platform::http::BasicAuthHeader("ann@example.com", "secret1"));
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/subscriberui/profile", "", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto profile = json::parse(r.body).at("data");
  // The device was added with Basic credentials by the player route, and the portal must show it
  // for the same account.
  ASSERT_EQ(profile.at("devices").as_array().size(), 1u) << r.body;
  // The profile lists devices as plain id strings, not as objects.
  const std::string did(profile.at("devices").at(0).as_string());
  // Its first login activates it.
  r = Call("POST", "/client/login",
           R"({"id":")" + did +
               R"(","os":{"name":"android","version":"14","arch":"arm64","ram_total":8,)"
               R"("ram_free":2},"project":{"project":"player","version":"1.2.3.4 Revision: ab"},)"
               R"("cpu_brand":"Snap"})",
           platform::http::BasicAuthHeader("ann@example.com", "secret1"));
  ASSERT_EQ(r.status, 200) << r.body;

  r = Call("GET", "/subscriberui/playlist/" + did + "/urls", "", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  // Declared without a reference so that the array is copied out of the temporary document.
  const auto links = json::parse(r.body).at("data").at("playlists").as_array();
  ASSERT_EQ(links.size(), 2u);
  // The first link works with no credentials at all, while the second is fetched with the
  // account's own.
  const auto public_m3u = Call("GET", std::string(links[0].at("url").as_string()));
  const auto basic_m3u = Call("GET", std::string(links[1].at("url").as_string()), "",
                              platform::http::BasicAuthHeader("ann@example.com", "secret1"));
  // Pointers let one loop check both responses without copying them.
  for (const auto* m3u : {&public_m3u, &basic_m3u}) {
    EXPECT_EQ(m3u->status, 200) << m3u->body;
    EXPECT_EQ(m3u->headers.Get("Content-Type"), "application/x-mpequrl");
    EXPECT_EQ(m3u->body.rfind("#EXTM3U\n", 0), 0u);
    // The channel name and its address have to stand on consecutive lines, so a right name paired
    // with a wrong address fails too.
    EXPECT_THAT(m3u->body, HasSubstr(",News 24\nhttp://cdn.example/news/master.m3u8\n"));
    EXPECT_THAT(m3u->body, HasSubstr(",The Long Road\nhttp://cdn.example/vods/long-road.mp4\n"));
  }
  // The two links differ in how access is granted, not in what they deliver.
  EXPECT_EQ(public_m3u.body, basic_m3u.body);

  // The portal's upload is the panel's: a stored file served from the playlists mount.
  platform::httpclient::Request upload;
  // Built by hand because Call sends a text body marked as JSON, and an upload needs multipart
  // form data.
  upload.method = "POST";
  upload.url = base_ + "/panel_pro/api/subscriberui/playlist/upload";
  upload.multipart = {{"playlist", "#EXTM3U\n", "mine.m3u", "audio/x-mpegurl"}};
  upload.total_timeout = 20s;
  // Copied before the token is added, so the two requests differ in that header alone and the
  // later 401 can have no other cause.
  const platform::httpclient::Request anonymous = upload;
  upload.headers.Set("Authorization", "Bearer " + token);
  auto uploaded = client_.Do(upload);
  ASSERT_TRUE(uploaded) << uploaded.error().message();
  ASSERT_EQ(uploaded->status, 200) << uploaded->body;
  const std::string path(json::parse(uploaded->body).at("data").at("path").as_string());
  // The pattern must match the whole path. The stored name has 24 hexadecimal digits and nothing
  // of the uploaded name mine.m3u.
  EXPECT_THAT(path, ::testing::MatchesRegex(".*/playlists/playlist_[0-9a-f]{24}\\.m3u"));
  // The returned path lacks the API prefix, so it is put in front here. The stored file is fetched
  // without a token.
  r = Call("GET", base_ + "/panel_pro/api" + path);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "#EXTM3U\n");
  EXPECT_EQ(r.headers.Get("Content-Type"), "audio/x-mpegurl");
  EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  auto refused = client_.Do(anonymous);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401) << "the portal guard stands before the upload";
  // Then added as one of the subscriber's playlists.
  r = Call("POST", "/subscriberui/playlist/add",
           R"({"name":"mine","url":")" + path + R"(","select":true})", "Bearer " + token);
  ASSERT_EQ(r.status, 200) << r.body;
  r = Call("GET", "/subscriberui/playlists", "", "Bearer " + token);
  EXPECT_THAT(r.body, HasSubstr(path));
  d.Signal(SIGTERM);
  // An empty optional differs from 0, so a daemon that does not stop fails this check as well.
  EXPECT_EQ(d.Wait(), 0);
}

}  // namespace
