// The brand settings and uploads over loopback HTTP through the route table, with the real
// brand file, brand editor and brand services; a test guard puts the calling provider into the
// context.
#include "src/app/test_routes.h"
#include "src/app/handler/panel/brand/settings.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/folders/folders.h"
#include "src/app/handler/brand/handler.h"
#include "src/app/routes.h"
#include "src/app/services/brand_services.h"
#include "src/app/wire.h"
#include "tests/support/fake_payments/fake_stripe.h"
#include "tests/support/router_server/router_server.h"

namespace panel {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = boost::json;
using brivkit_models::front::ProviderType;

// Stands in for the service updater and counts its calls, so a test can tell whether a save got as
// far as the rebuild.
class Rebuilds final : public interfaces::ServiceUpdater {
 public:
  void UpdateBrandServices(const brand::Brand&) override { ++count; }
  int count = 0;
};

// Builds the whole chain for each test: a temporary runtime folder, the brand file and its
// handler, a fake Stripe, the brand services, the settings operations, and an HTTP server over the
// route table. Tests talk to it through Json and Upload, then look at the stored brand, the static
// folder, the rebuild count and the recorded check points.
class BrandSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new id in the name gives each test its own folder, so tests running side by side don't see
    // each other's files.
    dir_ = fs::temp_directory_path() / ("brand_settings_test_" + platform::ObjectId::Generate().Hex());
    auto folder = folders::InitRuntimeFolder(dir_.string());
    ASSERT_TRUE(folder);
    folder_.emplace(std::move(*folder));
    ASSERT_TRUE(brand::MakeBrandConfigFile(folder_->GetBrandFilePath()));
    brand_ = std::make_unique<brand::Handler>(folder_->GetBrandFilePath(), &rebuilds_);
    auto stripe = fake_payments::FakeStripe::Start();
    ASSERT_TRUE(stripe) << stripe.error().message();
    stripe_ = std::move(*stripe);
    services::Options so;
    // Sends the Stripe client to the fake server on this machine, so no test depends on the real
    // service.
    so.payments.stripe.base_url = stripe_->base_url();
    so.brand_file = brand_.get();
    services_ = services::BrandServices::New(*brand_->GetBrand(), std::nullopt, std::move(so));
    BrandSettings::Deps d;
    // One handler serves as both reader and editor, so a saved brand is what the next read
    // returns.
    d.brand = brand_.get();
    d.editor = brand_.get();
    d.payments = services_.get();
    d.folder = &*folder_;
    d.checkpoint = [this](const http::Request&, const brivkit_models::DBProvider& p) {
      checkpoints_.push_back(p.email);
    };
    auto built = common::New<BrandSettings>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    settings_ = std::move(*built);
    app::RouteDeps deps;
    app::BindRows(*settings_, deps.ops);
    deps.guards.provider = app::testing::ProviderStandIn(caller_);
    auto router = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router));
    auto served = testsupport::ServeRouter(router);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
    // A default provider passes the admin check, as the tests that leave its type alone get 200.
    caller_ = brivkit_models::DBProvider{};
    caller_->email = "admin@example.com";
  }
  // The server goes first so that no request can reach services being stopped. The services may be
  // null here, because a failed assertion in SetUp returns early and TearDown still runs.
  void TearDown() override {
    server_.reset();
    if (services_) services_->Stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Adds the server address and the provider prefix, so tests pass only the tail of the path. A
  // failed exchange is recorded as a test failure and gives an empty response, which lets the
  // caller's own checks go on.
  platform::httpclient::Response Send(platform::httpclient::Request q) {
    q.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" + q.url;
    auto r = client_.Do(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::httpclient::Response{};
  }
  platform::httpclient::Response Json(std::string method, std::string path, std::string body = "") {
    platform::httpclient::Request q;
    q.method = std::move(method);
    q.url = std::move(path);
    q.body = std::move(body);
    return Send(q);
  }
  platform::httpclient::Response Upload(std::string path, std::string field, std::string name,
                                        std::string data) {
    platform::httpclient::Request q;
    q.method = "POST";
    q.url = std::move(path);
    // The part is always sent as plain bytes, even for images: the handler judges the file by its
    // name and ignores this type.
    q.multipart = {{std::move(field), std::move(data), std::move(name), "application/octet-stream"}};
    return Send(q);
  }
  std::vector<std::string> StaticFiles() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_->GetStaticPath())) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }
  // Takes the current brand in its masked front form and replaces only the payments, so a test's
  // save leaves the other settings as they are.
  std::string SettingsBody(std::string payments) {
    auto front = brand_->GetBrand()->ToFront();
    auto v = json::parse(*platform::record::ToJson(front));
    v.as_object()["payments"] = json::parse(payments);
    return json::serialize(v);
  }

  // Members are destroyed in reverse order, so each one is declared after what it points to: the
  // brand handler after the rebuild counter, the settings after the services and the folder.
  fs::path dir_;
  std::optional<folders::RuntimeFolder> folder_;
  Rebuilds rebuilds_;
  std::unique_ptr<brand::Handler> brand_;
  std::unique_ptr<fake_payments::FakeStripe> stripe_;
  std::unique_ptr<services::BrandServices> services_;
  std::unique_ptr<BrandSettings> settings_;
  std::unique_ptr<http::Server> server_;
  std::optional<brivkit_models::DBProvider> caller_;
  std::vector<std::string> checkpoints_;
  platform::httpclient::Client client_;
};

// Sends all four operations as a super provider, as a channel admin and with no provider at all.
// The last case shows the 500 of ProviderMissing, which differs from the 403 for a provider of the
// wrong type.
TEST_F(BrandSettingsTest, OnlyAdmins) {
  struct Case {
    std::optional<ProviderType> type;
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {ProviderType::kSuper, 403, "forbidden action (must be admin)"},
           {ProviderType::kChannelAdmin, 403, "forbidden action (must be admin)"},
           {std::nullopt, 500, "server internal error (Internal server error)"},
       }) {
    if (c.type) {
      caller_->type = *c.type;
    } else {
      caller_.reset();
    }
    // The uploads are valid image requests, so the refusal can come only from the caller check and
    // not from the form.
    for (auto r : {Json("GET", "/settings"), Json("POST", "/settings", SettingsBody("[]")),
                   Upload("/upload/logo", "logo", "a.png", "png"),
                   Upload("/upload/background_image", "background_image", "a.png", "png")}) {
      EXPECT_EQ(r.status, c.status) << r.body;
      EXPECT_EQ(json::parse(r.body).at("error").at("message"), c.message.c_str()) << r.body;
    }
    // Puts a provider back, since a further case would set the type through caller_ and that needs
    // a value.
    if (!caller_) caller_ = brivkit_models::DBProvider{};
  }
  // After twelve refused requests (three callers, four operations) there must be no stored file
  // and no rebuild.
  EXPECT_TRUE(StaticFiles().empty());
  EXPECT_EQ(rebuilds_.count, 0);
}

// Follows two secrets through a save, a read and a second save of what was read. The stored brand
// is checked directly, because the replies can show only masks.
TEST_F(BrandSettingsTest, SecretsAreMaskedAndAMaskedSaveKeepsThem) {
  auto saved = Json("POST", "/settings",
                    SettingsBody(R"([{"type":4,"helio":{"api_key":"helio_key"}},
                                     {"type":5,"telegram":{"bot_token":"bot_secret"}}])"));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body.find("helio_key"), std::string::npos) << saved.body;
  EXPECT_EQ(saved.body.find("bot_secret"), std::string::npos) << saved.body;
  EXPECT_EQ(rebuilds_.count, 1) << "the brand services are rebuilt at once";
  auto stored = brand_->GetBrand();
  ASSERT_EQ(stored->payments.size(), 2u) << "entries of both kinds are kept";

  auto read = Json("GET", "/settings");
  ASSERT_EQ(read.status, 200) << read.body;
  const auto settings = json::parse(read.body).at("data").at("settings");
  EXPECT_EQ(settings.at("payments").at(0).at("helio").at("api_key"), "********");
  EXPECT_EQ(settings.at("payments").at(1).at("telegram").at("bot_token"), "********");
  // One entry after a save and a read: only the read records a check point.
  EXPECT_EQ(checkpoints_, std::vector<std::string>{"admin@example.com"});

  // The form as read, saved back: every secret stays.
  auto again = json::parse(read.body).at("data").at("settings");
  // This body carries "********" for both secrets. Without KeepStoredSecrets the masks themselves
  // would be stored, and the two comparisons below would fail.
  ASSERT_EQ(Json("POST", "/settings", json::serialize(again)).status, 200);
  stored = brand_->GetBrand();
  ASSERT_EQ(stored->payments.size(), 2u);
  EXPECT_EQ(stored->payments[0].helio->api_key, "helio_key");
  EXPECT_EQ(stored->payments[1].telegram->bot_token, "bot_secret");

  // Without a locator section the saved brand has none; a bad form writes nothing.
  EXPECT_FALSE(stored->locator.has_value());
  const auto before = rebuilds_.count;
  // A number as the title fails in parsing, before the editor is called, so the rebuild count must
  // not move.
  auto bad = Json("POST", "/settings", R"({"title":7})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j");
  EXPECT_EQ(rebuilds_.count, before);
}

// The fake Stripe doesn't know this key, so preparing the payments fails and the save stops before
// the editor. The file is compared byte for byte, and the rebuild count covers a rewrite with
// equal content.
TEST_F(BrandSettingsTest, AStripeKeyTheProviderRefusesWritesNothing) {
  std::ifstream before_in(folder_->GetBrandFilePath());
  const std::string before((std::istreambuf_iterator<char>(before_in)), {});
  auto r = Json("POST", "/settings",
                SettingsBody(R"([{"type":0,"stripe":{"pub_key":"pk","secret_key":"sk_unknown"}}])"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j");
  std::ifstream after_in(folder_->GetBrandFilePath());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(after_in)), {}), before);
  EXPECT_EQ(rebuilds_.count, 0);
}

// Two accepted uploads come first, then a row of refused ones that must leave the number of stored
// files at two.
TEST_F(BrandSettingsTest, UploadsTakeImagesUpTo8MiBUnderAFreshName) {
  auto r = Upload("/upload/logo", "logo", "Logo.PNG", "\x89PNG...");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string path(json::parse(r.body).at("data").at("path").as_string());
  auto files = StaticFiles();
  ASSERT_EQ(files.size(), 1u);
  // The stored name is 24 characters of fresh id plus the 4 of ".PNG", 28 in all; nothing of
  // "Logo" remains, but the extension keeps its letter case.
  EXPECT_EQ(files[0].size(), 24u + 4u) << files[0];
  EXPECT_TRUE(files[0].ends_with(".PNG")) << files[0];
  EXPECT_TRUE(path.ends_with("/" + files[0])) << path;
  r = Upload("/upload/background_image", "background_image", "bg.svg", "<svg/>");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(StaticFiles().size(), 2u);

  const std::string parse =
      R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j";
  struct Case {
    std::string field, name;
    std::size_t size;
  };
  // Each row fails for its own reason. "../../etc.png.sh" ends in ".sh", and ".." has "." as its
  // extension. The large file is 9 MiB, over the body limit of 8 MiB + 64 KiB, so it is refused
  // before the form is parsed.
  for (const auto& c : std::vector<Case>{
           {"logo", "page.html", 10},
           {"logo", "noextension", 10},
           {"logo", "..", 10},
           {"logo", "../../etc.png.sh", 10},
           {"background_image", "a.png", 10},  // the logo route reads "logo"
           {"logo", "big.png", kMaxUploadBytes + 1024 * 1024},
       }) {
    // All rows go to the logo route, so the background_image row fails for lack of a "logo" field,
    // though its file name is fine.
    auto refused = Upload("/upload/logo", c.field, c.name, std::string(c.size, 'x'));
    EXPECT_EQ(refused.status, 400) << c.name;
    EXPECT_EQ(refused.body, parse) << c.name;
  }
  EXPECT_EQ(StaticFiles().size(), 2u) << "nothing written for a refused upload";
  auto not_multipart = Json("POST", "/upload/logo", "{}");
  EXPECT_EQ(not_multipart.status, 400);
  EXPECT_EQ(not_multipart.body, parse);
  // "a..png" is an image name: the stored name is fresh whatever the sent one holds.
  EXPECT_EQ(Upload("/upload/logo", "logo", "a..png", "x").status, 200);
}

TEST(IsImageFileName, ImageExtensionsInAnyCase) {
  for (std::string_view ok : {"a.png", "a.JPG", "b.jpeg", "c.gif", "d.webp", "e.svg", "a..png"}) {
    EXPECT_TRUE(IsImageFileName(ok)) << ok;
  }
  // Covers the edges of the dot search: no dot in "png", a dot at position 0 in ".png", and
  // nothing after the dot in "a.".
  for (std::string_view bad : {"", "..", ".png", "a.html", "a.png.sh", "png", "a."}) {
    EXPECT_FALSE(IsImageFileName(bad)) << bad;
  }
}

}  // namespace
}  // namespace panel
