// The shop's order webhook over HTTP through the route table, with the loopback shop and a
// stand-in for the sign-up that records what it was asked and refuses a taken address.
#include "src/app/handler/webshop/handler.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/request.h"
#include "src/app/routes.h"
#include "src/app/test_log.h"
#include "src/app/wire.h"
#include "tests/support/fake_shop/fake_shop.h"
#include "tests/support/router_server/router_server.h"

namespace webshop {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using namespace std::chrono_literals;
using brivkit_models::DBSubscriber;

// Both the secret SetUp configures and the default key of Sign, so orders signed without naming a
// key are accepted by the default handler.
constexpr std::string_view kSecret = "wc-secret";

// Keeps its records in mutable members because the interface method is const. The fixture owns one
// instance for the whole test, so calls and taken addresses survive a second Build.
class RecordingSignup final : public interfaces::ActiveSubscriberCreator {
 public:
  Result<DBSubscriber> SignupAndActivate(const interfaces::Ctx&,
                                         const brivkit_models::front::SubscriberSignUpFront& form,
                                         interfaces::SignupHours hours,
                                         interfaces::SignupDevices devices,
                                         bool send_welcome) const override {
    // Requests are served away from the test's own thread, so the records are guarded. The tests
    // read them without the lock, after the reply has arrived.
    std::lock_guard lock(mu);
    // Recorded before the duplicate check, so a refused repeat still appears in calls.
    calls.push_back({form, hours, devices, send_welcome});
    // insert() reports false for an address seen before. The handler looks at the error kind, not
    // the text, to recognise a repeat delivery.
    if (!emails.insert(form.email).second)
      return platform::Fail("E11000 duplicate key", platform::ErrorKind::kDuplicateKey);
    // Fixed values that the profile test expects back. The password is filled in so that its
    // absence from the answer means something.
    DBSubscriber s;
    s.id = platform::ObjectId::Generate();
    s.email = form.email;
    s.sid = "SID1";
    s.password = "digest";
    s.status = brivkit_models::StatusSubscriber::kActive;
    s.exp_date = platform::record::DateTime::FromUnixMillis(1'700'000'000'000);
    return s;
  }
  struct Call {
    brivkit_models::front::SubscriberSignUpFront form;
    interfaces::SignupHours hours;
    interfaces::SignupDevices devices;
    bool welcome;
  };
  mutable std::mutex mu;
  mutable std::vector<Call> calls;
  mutable std::set<std::string> emails;
};

struct Reply {
  int status = 0;
  std::string body;
};

// Starts a fake shop and a real server around the handler for each test. Requests travel through
// the route table, so routing and error rendering are covered together with the handler.
class ShopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto shop = fake_shop::FakeShop::Start("ck", "cs");
    ASSERT_TRUE(shop);
    shop_ = std::move(*shop);
    // The trailing slash is deliberate input: PostSigned names the shop without one, so ordinary
    // orders pass only if the handler trims the configured URL.
    Build(std::string(kSecret), shop_->base_url() + "/");
  }
  void TearDown() override {
    // server_ is still null when SetUp stopped at a failed assertion.
    if (server_) server_->Shutdown(1s);
  }
  // May be called again within a test to change the configuration. shop_ and signup_ are kept, so
  // their recorded paths, calls and addresses carry over to the new handler.
  void Build(std::string secret, std::string shop_url, std::string key = "ck") {
    // The old server must stop before handler_ is replaced below, since its routes are bound to
    // the handler that the assignment destroys.
    if (server_) server_->Shutdown(1s);
    auto built = common::New<Handler>(
        {.wooConfig = {key, "cs", std::move(secret), std::move(shop_url)}, .subscriberCreator = &signup_});
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    app::RouteDeps deps;
    app::BindRows(*handler_, deps.ops);
    // Passes each request straight on, so this guard plays no part in the results.
    deps.guards.public_base_url = [](http::Request& r, http::ResponseWriter& w,
                                     const http::Handler& next) { next(r, w); };
    router_ = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router_));
    auto served = testsupport::ServeRouter(router_);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
  }

  // Builds the header value the handler expects: the Base64 form of the raw HMAC, not of its hex
  // text.
  static std::string Sign(std::string_view body, std::string_view secret = kSecret) {
    return platform::crypto::Base64Encode(platform::crypto::HmacSha256(secret, body));
  }
  // A valid order by default, with each argument changing one thing. An empty products list gives
  // an order without line items, and the fixed id 99 is what the repeat test looks for in the log.
  static std::string Order(std::string status = "completed", std::string email = "ann@example.com",
                           std::vector<std::uint64_t> products = {7}) {
    json::array items;
    for (auto p : products) items.push_back(json::object{{"product_id", p}});
    return json::serialize(json::object{
        {"id", 99},
        {"status", status},
        {"line_items", items},
        {"billing", json::object{{"first_name", "Ann"}, {"last_name", "Lee"}, {"email", email},
                                 {"country", "NL"}}}});
  }
  // For both headers, nullopt leaves the header out while an empty string sends it empty; the
  // refusal table uses both forms for the signature.
  Reply Post(const std::string& body, std::optional<std::string> signature,
             std::optional<std::string> source) {
    platform::httpclient::Request r;
    r.method = "POST";
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) +
            "/panel_pro/api/woocommerce/order_updated";
    r.body = body;
    if (signature) r.headers.Set("X-WC-Webhook-Signature", *signature);
    if (source) r.headers.Set("X-WC-Webhook-Source", *source);
    r.total_timeout = 20s;
    auto reply = client_.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    // A transport failure yields status 0 instead of dereferencing a missing reply, so the
    // caller's status check fails as well.
    return reply ? Reply{reply->status, reply->body} : Reply{};
  }
  Reply PostSigned(const std::string& body) { return Post(body, Sign(body), shop_->base_url()); }
  // Only for error answers: parsing throws on a body that is not JSON, and at() throws when there
  // is no error object.
  static std::string ErrorOf(const Reply& r) {
    return std::string(json::parse(r.body).at("error").at("message").as_string());
  }

  // Members are destroyed in reverse order, so server_ goes before the router, handler and sign-up
  // it uses. Keep it declared after them.
  std::unique_ptr<fake_shop::FakeShop> shop_;
  RecordingSignup signup_;
  std::unique_ptr<Handler> handler_;
  std::shared_ptr<http::Router> router_;
  std::unique_ptr<http::Server> server_;
  platform::httpclient::Client client_;
};

// Each row departs from an acceptable order in one respect and is otherwise correctly signed and
// sourced, so the status and message show which check answered. The over-long body is 2 MiB (2 <<
// 20 bytes) against the default limit of 1 MiB, and it is signed so that only its size can be the
// reason.
TEST_F(ShopTest, RefusalsAndAcknowledgementsCreateNothing) {
  const std::string good = Order();
  struct Case {
    std::string name, body;
    std::optional<std::string> signature, source;
    int status;
    std::string error;  // "" : the body is null
  } cases[] = {
      {"unsigned", good, std::nullopt, shop_->base_url(), 200, ""},
      {"empty signature", good, "", shop_->base_url(), 200, ""},
      {"other secret", good, Sign(good, "other"), shop_->base_url(), 401,
       common::MakeErrorJsonAuth("Validation failed").message},
      {"processing", Order("processing"), Sign(Order("processing")), shop_->base_url(), 200, ""},
      {"not an order", "[1]", Sign("[1]"), shop_->base_url(), 400,
       common::MakeErrorJsonInvalidInput("Failed to parse request").message},
      {"id of another type", R"({"id":"x","status":"completed"})",
       Sign(R"({"id":"x","status":"completed"})"), shop_->base_url(), 400,
       common::MakeErrorJsonInvalidInput("Failed to parse request").message},
      {"no source", good, Sign(good), std::nullopt, 401,
       common::MakeErrorJsonAuth("missing source").message},
      {"another shop", good, Sign(good), "http://127.0.0.2:1", 401,
       common::MakeErrorJsonAuth("missing source").message},
      {"no line items", Order("completed", "ann@example.com", {}),
       Sign(Order("completed", "ann@example.com", {})), shop_->base_url(), 400,
       common::MakeErrorJsonInvalidInput("order has no line items").message},
      {"two addresses", Order("completed", "a@example.com, b@example.com"),
       Sign(Order("completed", "a@example.com, b@example.com")), shop_->base_url(), 400,
       common::MakeErrorJsonInvalidInput("Failed to parse request").message},
      {"display name", Order("completed", "Ann <a@example.com>"),
       Sign(Order("completed", "Ann <a@example.com>")), shop_->base_url(), 400,
       common::MakeErrorJsonInvalidInput("Failed to parse request").message},
      {"over-long", std::string(2 << 20, ' '), Sign(std::string(2 << 20, ' ')), shop_->base_url(),
       401, common::MakeErrorJsonAuth("Failed to parse request").message},
  };
  for (const auto& c : cases) {
    auto r = Post(c.body, c.signature, c.source);
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "null") << c.name;
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.name;
    }
  }
  // Checked once after the loop: a single row reaching the sign-up would leave an entry here.
  EXPECT_TRUE(signup_.calls.empty());
  EXPECT_TRUE(shop_->Paths().empty());  // no request went to any shop

  // An empty secret refuses every signature, the one made with the empty key included.
  Build("", shop_->base_url());
  EXPECT_EQ(Post(good, Sign(good, ""), shop_->base_url()).status, 401);
  EXPECT_TRUE(signup_.calls.empty());
}

// Product 8 shows that a later attribute that does not parse leaves the earlier one standing: "x"
// does not displace 2. Product 9 has a duration of 4294967296, one more than 32 bits can hold.
// Product 11 is never added, so the shop answers 404. Each order still creates an account.
TEST_F(ShopTest, ProductAttributesSetHoursAndDevices) {
  shop_->AddProduct(7, {{"duration", {"720"}}, {"devices", {"2"}}});
  shop_->AddProduct(8, {{"devices", {"2"}}, {"devices", {"x"}}, {"duration", {"abc"}}});
  shop_->AddProduct(9, {{"duration", {"4294967296"}}, {"devices", {}}, {"color", {"3"}}});
  shop_->SetReply(10, 200, "<html>");
  struct Case {
    std::uint64_t product;
    interfaces::SignupHours hours;
    interfaces::SignupDevices devices;
  } cases[] = {
      {7, 720, 2},
      {8, std::nullopt, 2},
      {9, std::nullopt, std::nullopt},   // over 32 bits; no options
      {10, std::nullopt, std::nullopt},  // garbage
      {11, std::nullopt, std::nullopt},  // 404
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string email = "buyer" + std::to_string(n++) + "@example.com";
    // Product 7 follows as a second item, so reading the wrong item would show up as 720 hours and
    // 2 devices in the later rows.
    auto r = PostSigned(Order("completed", email, {c.product, 7}));
    ASSERT_EQ(r.status, 200) << r.body;
    const auto& call = signup_.calls.back();
    EXPECT_EQ(call.hours, c.hours) << c.product;
    EXPECT_EQ(call.devices, c.devices) << c.product;
    EXPECT_TRUE(call.welcome);
    EXPECT_EQ(call.form.language, "en");
    EXPECT_EQ(call.form.country, "NL");
    // Stops the test here if there is no password, since the next checks dereference the optional.
    ASSERT_TRUE(call.form.password);
    EXPECT_EQ(call.form.password->size(), 6u);
    EXPECT_EQ(call.form.password->find_first_not_of(
                  "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"),
              std::string::npos);
  }
  // Only the first line item's product is read, at the configured shop.
  EXPECT_EQ(shop_->Paths().size(), 5u);
  EXPECT_EQ(shop_->Paths().front(), "/wp-json/wc/v3/products/7");

  // Credentials the shop refuses: the defaults.
  Build(std::string(kSecret), shop_->base_url(), "wrong");
  // Needs an address not used above, as signup_ still remembers the earlier buyers after Build.
  // The order succeeds although the product read is refused.
  ASSERT_EQ(PostSigned(Order("completed", "late@example.com")).status, 200);
  EXPECT_EQ(signup_.calls.back().hours, std::nullopt);
}

TEST_F(ShopTest, TheNewProfileAndARepeatedDelivery) {
  // Must exist before the requests whose log lines are searched below.
  app::testing::CapturedLog log;
  const std::string body = Order();
  auto r = PostSigned(body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = json::parse(r.body).at("data").as_object();
  EXPECT_EQ(data.at("sid"), "SID1");
  EXPECT_EQ(data.at("status"), 1);
  EXPECT_EQ(data.at("exp_date"), 1'700'000'000'000);
  EXPECT_TRUE(data.contains("id"));
  EXPECT_FALSE(data.contains("password"));
  auto again = PostSigned(body);
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(ErrorOf(again), common::MakeErrorJsonInternal("Internal server error").message);
  EXPECT_NE(log.All().find("shop order 99: repeat delivery, ann@example.com has an account already"),
            std::string::npos);
}

// A plain http URL to a host that is not loopback costs only the product read: the order is still
// accepted, with hours left empty. The log is captured before Build because the warning comes from
// the handler's constructor.
TEST_F(ShopTest, AShopUrlThatWouldSendTheCredentialsInClearIsNotRead) {
  app::testing::CapturedLog log;
  Build(std::string(kSecret), "http://shop.example.com");
  const std::string body = Order();
  // Here the header has the trailing slash and the configuration does not, the reverse of the
  // usual setup.
  ASSERT_EQ(Post(body, Sign(body), "http://shop.example.com/").status, 200);
  EXPECT_EQ(signup_.calls.back().hours, std::nullopt);
  EXPECT_NE(log.All().find("woocommerce_info.shop_url http://shop.example.com refused"),
            std::string::npos);
}

}  // namespace
}  // namespace webshop
