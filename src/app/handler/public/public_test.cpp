// The public routes over HTTP, with the packages and providers in devdb and fakes of the brand,
// its services and the guide.
#include "src/app/handler/public/public.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/http/test_support.h"
#include "src/app/folders/folders.h"
#include "src/app/store/providers_collection.h"
#include "src/app/store/service_collection.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/fake_brand/fake_brand.h"
#include "tests/support/router_server/router_server.h"

namespace public_ {
namespace {

namespace http = platform::http;
namespace fs = std::filesystem;
using platform::ObjectId;

// Fixed answers, so the tests can compare exact JSON. Setting `locator_fails` drives Locale into
// its unknown location.
class FakeServices final : public services::BrandServicesProvider {
 public:
  std::vector<int> GetConfiguredProviders() const override { return {1, 3}; }
  platform::Result<quenkit::location::LocationInfo> GetLocationInfoByIP(
      std::string_view ip) const override {
    if (locator_fails) return platform::Fail("locator: status 502");
    quenkit::location::LocationInfo l;
    l.ip = std::string(ip);
    l.country = "DE";
    l.location = "52.52,13.4";
    return l;
  }
  std::vector<std::string> WhiteList() const override { return {"DE", "FR"}; }
  bool locator_fails = false;
};

// Knows the single channel ch1, with one programme. For other ids it returns a list that is empty
// but not null, with false beside it, as a guide without that channel.
class FakeGuide final : public program_info::ProgramInfo {
 public:
  std::pair<program_info::ProgramsPtr, bool> GetProgrammsByID(std::string_view id) const override {
    if (id != "ch1") return {std::make_shared<const program_info::Programs>(), false};
    program_info::Programs p(1);
    p[0].title = "News";
    return {std::make_shared<const program_info::Programs>(std::move(p)), true};
  }
  std::int64_t GetSize() const override { return 1; }
  void Run() override {}
  void Stop() override {}
};

// SetUp prepares the database and the share folder but starts no server. A test first sets up the
// fakes, packages or files it needs and then calls Start; requests go over real HTTP to the port
// the server got.
class PublicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion in a helper leaves only that helper; the wrapper makes SetUp stop as well,
    // before it uses an unset pool.
    ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool_));
    // A new name for each test, so runs side by side or data left by an earlier run cannot change
    // the counts.
    db_.emplace(pool_->database("public_test_" + ObjectId::Generate().Hex()));
    packages_ = store::ServiceCollection(db_->collection("services"));
    providers_ = store::ProvidersCollection(db_->collection("providers"));
    share_dir_ = fs::temp_directory_path() / ("public_test_" + ObjectId::Generate().Hex());
    // WriteShare opens files under these directories, and an ofstream does not create missing
    // ones.
    fs::create_directories(share_dir_ / "install" / "template");
    share_.emplace(share_dir_.string());
  }
  void TearDown() override {
    // Null in a test that never calls Start, or when SetUp stopped early.
    if (server_) server_->Shutdown(std::chrono::seconds(1));
    // With an error code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(share_dir_, ec);
  }
  // With `broken_store` the handler gets collections that were never bound to a database, so its
  // reads fail while the brand and the guide still work. Calling it again replaces the handler, so
  // the earlier server must be stopped first.
  void Start(bool broken_store = false) {
    Handler::Deps d;
    d.brand = &brand_;
    d.brand_services = &services_;
    d.share_folder = &*share_;
    d.packages = broken_store ? &broken_packages_ : &packages_;
    d.providers = broken_store ? &broken_providers_ : &providers_;
    d.program_info = &guide_;
    d.refresh_token_time = 3600;
    d.index_link = "https://product.example.com";
    auto built = common::New<Handler>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    auto router = std::make_shared<http::Router>();
    // The routes are bound to the object behind `handler_`, which therefore has to live as long as
    // the server answers.
    auto json = [this](auto op) { return common::Bind(*handler_, op); };
    const std::string api = "/panel_pro/api";
    ASSERT_TRUE(router->Get(api + "/", json(&Handler::Index)));
    ASSERT_TRUE(router->Get(api + "/locale", json(&Handler::Locale)));
    ASSERT_TRUE(router->Get(api + "/info", json(&Handler::Info)));
    ASSERT_TRUE(router->Get(api + "/content/{eid}/epg", json(&Handler::GetStreamEPG)));
    ASSERT_TRUE(router->Get(api + "/content/packages", json(&Handler::GetPackages)));
    ASSERT_TRUE(
        router->Get(api + "/internal/content/{eid}/epg", json(&Handler::GetStreamEPGForSSO)));
    auto s = testsupport::ServeRouter(router);
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  http::test::Reply Get(const std::string& path, std::vector<std::string> headers = {}) {
    return http::test::Get(
        "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api" + path,
        http::test::Opt("GET", "", std::move(headers)));
  }
  // Parses with an error code, so a malformed body is reported with its text.
  static boost::json::value Body(const http::test::Reply& r) {
    boost::system::error_code ec;
    auto v = boost::json::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  // Each package gets the same node address and credentials, so one test can look for them in the
  // reply and another can prove them absent.
  void AddPackage(std::string name, bool visible, std::vector<std::string> tags) {
    brivkit_models::DBPackageFields f;
    f.name = std::move(name);
    f.visible = visible;
    f.tags = std::move(tags);
    f.host.url = "http://10.0.0.9:8080";
    f.host.login = "node";
    f.host.password = "secret";
    ASSERT_TRUE(packages_.Create({}, f));
  }
  void WriteShare(const std::string& rel, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next request.
    std::ofstream(share_dir_ / "install" / rel) << text;
  }

  std::shared_ptr<platform::mongo::ClientPool> pool_;
  std::optional<platform::mongo::Database> db_;
  // The two `broken_` collections stay default-constructed; SetUp binds only the others.
  store::ServiceCollection packages_, broken_packages_;
  store::ProvidersCollection providers_, broken_providers_;
  fs::path share_dir_;
  std::optional<folders::ShareFolder> share_;
  testsupport::FakeBrand brand_;
  FakeServices services_;
  FakeGuide guide_;
  std::unique_ptr<Handler> handler_;
  // Declared last and so destroyed first, before the handler and the fakes that its routes use.
  std::unique_ptr<http::Server> server_;
};

// Asks once before the template exists and once after it is written, with the same server running.
// This pins down that the file is read for each request and not kept from the start.
TEST_F(PublicTest, IndexRendersTheLinkAndFailsWithoutTheTemplate) {
  Start();
  auto missing = Get("/");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(
      missing.body,
      R"j({"error":{"code":-5001,"message":"server internal error (error template load)"}})j");
  WriteShare("template/index.html", "<a href=\"{{link}}\">site</a>");
  auto page = Get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<a href=\"https://product.example.com\">site</a>");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
}

// The file maps names to codes, while the reply holds pairs with the code first, and France comes
// before Germany although the file lists Germany first. The ru header shows that the current
// language stays en.
TEST_F(PublicTest, LocaleUsesTheLocatorAndTheCountryFile) {
  WriteShare("countries.json", R"({"Germany":"DE","France":"FR"})");
  Start();
  auto v = Body(Get("/locale", {"Accept-Language: ru"}));
  auto& d = v.at("data");
  EXPECT_EQ(boost::json::serialize(d.at("countries")), R"([["FR","France"],["DE","Germany"]])");
  EXPECT_EQ(d.at("current_country"), "DE");
  EXPECT_EQ(d.at("current_language"), "en");
  EXPECT_EQ(d.at("loc"), "52.52,13.4");
  EXPECT_EQ(boost::json::serialize(d.at("languages")),
            R"([["en","English"],["ru","Russian"],["es","Spanish"]])");
}

// No countries.json is written here, so both sources fail at once and the reply must still be 200
// with the two fallbacks.
TEST_F(PublicTest, LocaleFallsBackWhenLocatorAndCountryFileFail) {
  services_.locator_fails = true;
  Start();
  auto r = Get("/locale");
  EXPECT_EQ(r.status, 200);
  auto v = Body(r);
  auto& d = v.at("data");
  EXPECT_EQ(boost::json::serialize(d.at("countries")), R"([["UN","Unknown"]])");
  EXPECT_EQ(d.at("current_country"), "UN");
  EXPECT_EQ(d.at("loc"), "0.0,0.0");
}

// Covers the filter, the tags and the values taken from the brand, its services and the Deps.
TEST_F(PublicTest, InfoListsVisiblePackagesWithTags) {
  AddPackage("hidden", false, {"x"});
  AddPackage("plain", true, {});
  AddPackage("tagged", true, {"sport", "hd"});
  brand_.SetSSO("https://partner.example.com");
  Start();
  auto r = Get("/info");
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = Body(r);
  auto& d = v.at("data").as_object();
  // No provider was added to this test's own database.
  EXPECT_EQ(d.at("providers_count"), 0);
  EXPECT_EQ(d.at("exp"), 3600);
  EXPECT_EQ(d.at("version"), 1280);
  EXPECT_EQ(d.at("brand").at("sso_enabled"), true);
  EXPECT_EQ(boost::json::serialize(d.at("white_list")), R"(["DE","FR"])");
  EXPECT_EQ(boost::json::serialize(d.at("payment_methods")), "[1,3]");
  auto& p = d.at("packages").as_array();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].at("name"), "plain");
  // A package without tags still sends the member, as an empty list.
  EXPECT_EQ(boost::json::serialize(p[0].at("tags")), "[]");
  EXPECT_EQ(p[1].at("name"), "tagged");
  EXPECT_EQ(boost::json::serialize(p[1].at("tags")), R"(["sport","hd"])");
  EXPECT_FALSE(p[1].as_object().contains("host"));
  // Searches the raw body as well, since the password could appear under some other member than
  // host.
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
}

// With all packages filtered out the member must be [] and not null or absent. No SSO address is
// set here, so the flag is false.
TEST_F(PublicTest, InfoWithNoVisiblePackageHasAnEmptyList) {
  AddPackage("hidden", false, {});
  Start();
  auto v = Body(Get("/info"));
  EXPECT_EQ(boost::json::serialize(v.at("data").at("packages")), "[]");
  EXPECT_EQ(v.at("data").at("brand").at("sso_enabled"), false);
}

// Both failures give 500 with code -5001, but the text differs: a store failure carries its own
// detail, a brand failure the general one. Info counts the providers before it reads the brand, so
// the first part stops at the store.
TEST_F(PublicTest, InfoFailures) {
  Start(/*broken_store=*/true);
  auto r = Get("/info");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
  // The server has to be gone before Start replaces the handler its routes are bound to.
  server_->Shutdown(std::chrono::seconds(1));
  server_.reset();
  brand_.SetFail(true);
  Start();
  r = Get("/info");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j");
}

// The package is hidden and must be listed all the same: only Info filters on visibility.
TEST_F(PublicTest, LocalRoutesAnswerProgramsOnThisHostOnly) {
  AddPackage("a", false, {});
  Start();
  auto nodes = Get("/content/packages");
  ASSERT_EQ(nodes.status, 200) << nodes.body;
  EXPECT_EQ(boost::json::serialize(Body(nodes).at("data")),
            R"([{"url":"http://10.0.0.9:8080","login":"node","password":"secret"}])");
  auto guide = Body(Get("/content/ch1/epg"));
  ASSERT_TRUE(guide.at("data").is_array());
  EXPECT_EQ(guide.at("data").as_array().size(), 1u);
  // An unknown channel is an empty list, not an error.
  EXPECT_EQ(boost::json::serialize(Body(Get("/content/other/epg")).at("data")), "[]");

  const std::string refused =
      R"j({"error":{"code":-5003,"message":"forbidden action (access forbidden: only localhost allowed)"}})j";
  // A proxied caller: forwarding headers, even ones naming this host, are never local.
  for (std::string h : {"X-Real-Ip: 10.1.2.3", "X-Forwarded-For: 127.0.0.1",
                        "Forwarded: for=127.0.0.1", "X-Real-Ip: 127.0.0.1"}) {
    // The connection comes from loopback in each of these cases, so the header alone causes the
    // refusal.
    auto r = Get("/content/packages", {h});
    EXPECT_EQ(r.status, 403) << h;
    EXPECT_EQ(r.body, refused) << h;
  }
  // Here the peer is local and the client address named by the header is not, which is enough for
  // the guide to refuse.
  auto remote_guide = Get("/content/ch1/epg", {"X-Real-Ip: 10.1.2.3"});
  EXPECT_EQ(remote_guide.status, 403);
  EXPECT_EQ(remote_guide.body, refused);
}

// Calls the two checks directly with a made-up `remote_addr`, because requests sent over loopback
// cannot show a remote peer.
TEST_F(PublicTest, LocalCallerTestOnThePeer) {
  http::Request r;
  r.remote_addr = "127.0.0.1:5000";
  EXPECT_TRUE(IsLocalPeerOnly(r));
  EXPECT_TRUE(IsLocalGuideCaller(r, "127.0.0.1"));
  EXPECT_FALSE(IsLocalGuideCaller(r, "10.0.0.1"));
  // An IPv4 loopback peer in its IPv6-mapped form, which has to be unwrapped to be recognised.
  r.remote_addr = "[::ffff:127.0.0.1]:5000";
  EXPECT_TRUE(IsLocalPeerOnly(r));
  r.remote_addr = "[::1]:5000";
  EXPECT_TRUE(IsLocalPeerOnly(r));
  r.remote_addr = "192.168.1.4:5000";
  EXPECT_FALSE(IsLocalPeerOnly(r));
  EXPECT_FALSE(IsLocalGuideCaller(r, "127.0.0.1"));  // a remote peer naming this host
}

// The guide does not touch the store, so the partner's route answers normally while the package
// route fails.
TEST_F(PublicTest, LocalRoutesFailOnTheStoreAndTheSSOGuideIsWrapped) {
  Start(/*broken_store=*/true);
  auto r = Get("/content/packages");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(
      r.body,
      R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
  // Unknown channel: the wrapper object stays and only the list inside it is empty.
  auto sso = Body(Get("/internal/content/nothing/epg"));
  EXPECT_EQ(boost::json::serialize(sso.at("data")), R"({"epg":[]})");
  EXPECT_EQ(Body(Get("/internal/content/ch1/epg")).at("data").at("epg").as_array().size(), 1u);
}

}  // namespace
}  // namespace public_
