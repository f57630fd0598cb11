// The content routes through the route table's rows (the real router, path parameters and
// query), behind a stand-in for the client guard that puts a subscriber and device into the
// request context, against devdb and a fake media node.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"
#include "src/app/handler/clientui/content_http.h"
#include "src/app/handler/clientui/content_test_devdb.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/test_routes.h"
#include "src/app/wire.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {
namespace {

namespace http = platform::http;
using platform::ObjectId;

// Configuration held in plain members that are read on each call, so a test can switch the mode
// between two requests without rebuilding the routes.
class Brand : public interfaces::BrandConfigProvider {
 public:
  platform::Result<brand::Brand> GetBrand() const override {
    if (fail) return platform::Fail("brand file unreadable");
    brand::Brand b;
    b.mode = mode;
    b.logo = "logo.png";
    return b;
  }
  int mode = 0;
  bool fail = false;
};

// Knows one channel, "news24", with two default-built programmes. Any other id gets an empty list
// behind a non-null pointer, which the handler needs because it dereferences without a test.
class Guide : public program_info::ProgramInfo {
 public:
  std::pair<program_info::ProgramsPtr, bool> GetProgrammsByID(std::string_view id) const override {
    if (id == "news24")
      return {std::make_shared<const program_info::Programs>(program_info::Programs(2)), true};
    return {std::make_shared<const program_info::Programs>(), false};
  }
  std::int64_t GetSize() const override { return 1; }
  void Run() override {}
  void Stop() override {}
};

class ContentHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* devdb = testing::ContentDevdb();
    ASSERT_NE(devdb, nullptr);
    ASSERT_TRUE(db_.InitializeMongoDataBase(devdb->uri()).has_value());
    // The public routes read every package: start each test from none.
    auto all = db_.collection().service_collection.List({});
    ASSERT_TRUE(all.has_value());
    // Packages left over from an earlier test would change the counts of the public pages and
    // could answer first in the public lookups.
    for (const auto& p : *all) ASSERT_TRUE(db_.collection().service_collection.Delete({}, p.id));
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node.has_value());
    node_ = std::move(*node);
    Content::Deps d;
    // Filled by position, so the order has to follow the fields of ContentServices: packages,
    // subscriptions, subscribers, nodes.
    d.services = {&db_.collection().service_collection, &db_.collection().subscription_collection,
                  &db_.collection().subscriber_collection, &nodes_};
    d.brand = &brand_;
    d.guide = &guide_;
    auto built = common::New<Content>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    content_ = std::move(*built);
    app::RouteDeps deps;
    // The rows of the handlers have to be in `deps.ops` before BuildRouteTable reads them.
    app::BindRows(*content_, deps.ops);
    // The client guard's hand-over: the subscriber and device of this test, when there is one.
    deps.guards.client = app::testing::ClientStandIn(sub_, device_, with_client_);
    deps.guards.public_base_url = app::testing::PassThrough();
    auto table = app::BuildRouteTable(deps, router_);
    ASSERT_TRUE(table.has_value()) << table.error().message();
    device_.id = ObjectId::Generate();
  }
  // The result is dropped on purpose: a failing disconnect does not fail the test.
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  // Stores a package on the fixture's own node unless `url` names another. `paid` adds one price;
  // as no test creates a subscription, such a package is never available to the subscriber.
  DBPackage AddPackage(std::string name, bool visible, bool paid, std::string url = "",
                       bool public_sso = false) {
    brivkit_models::DBPackageFields f;
    f.name = std::move(name);
    f.host.url = url.empty() ? node_->base_url() : url;
    f.public_sso = public_sso;
    f.visible = visible;
    if (paid) {
      brivkit_models::DBPriceEntry price;
      price.amount = 3;
      f.prices.push_back(price);
    }
    auto p = db_.collection().service_collection.Create({}, f);
    // EXPECT and not ASSERT, because the fatal form needs a function returning void.
    EXPECT_TRUE(p.has_value());
    return *p;
  }

  struct Got {
    int status;
    boost::json::value body;
  };
  // Runs one GET through the router without a socket. The query is split off by hand:
  // "/vods?limit=-1" becomes path "/panel_pro/api/vods" and raw query "limit=-1".
  Got Get(std::string target) {
    http::Request r;
    r.method = "GET";
    r.target = "/panel_pro/api" + target;
    auto q = r.target.find('?');
    r.path = r.target.substr(0, q);
    if (q != std::string::npos) r.raw_query = r.target.substr(q + 1);
    // Gives the handlers a client address to derive from the request.
    r.remote_addr = "127.0.0.1:40000";
    http::RecordingWriter w;
    router_.Serve(r, w);
    boost::json::error_code ec;
    auto v = boost::json::parse(w.body, ec);  // the router's own 404 is plain text
    // A body that is not JSON is returned as one string value, so such an answer can still be
    // checked by its status.
    return {w.Status(), ec ? boost::json::value(w.body) : v};
  }

  // The store, factory, brand and guide are declared before `content_`, which keeps pointers to
  // them, and are therefore destroyed after it.
  store::MongoDataBase db_;
  common::BrivaneFactory nodes_;
  Brand brand_;
  Guide guide_;
  std::unique_ptr<fake_node::FakeNode> node_;
  std::unique_ptr<Content> content_;
  http::Router router_;
  DBSubscriber sub_;
  brivkit_models::DBDevice device_;
  bool with_client_ = true;
};

// One case per stage of the gate, each chosen to pass the earlier stages and fail at the next, so
// the statuses pin the order of the checks as well as the answers.
TEST_F(ContentHttpTest, PackageRouteChecksAnswerInOrder) {
  DBPackage free = AddPackage("free", true, false);
  DBPackage hidden = AddPackage("hidden", false, true);
  DBPackage paid = AddPackage("paid", true, true);
  DBPackage outside = AddPackage("outside", true, false);
  ObjectId deleted = ObjectId::Generate();
  // `outside` is stored but not listed here, which gives 404; `deleted` is listed but not stored,
  // which gives 500.
  sub_.servers = {free.id, hidden.id, paid.id, deleted};
  struct Case {
    const char* name;
    bool client;
    std::string path;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"no context", false, "/client/content/" + free.id.Hex() + "/vods", 500, -5001,
       "server internal error (client not in context)"},
      {"malformed pid", true, "/client/content/nothex/vods", 400, -5005, ""},
      {"pid not in servers", true, "/client/content/" + outside.id.Hex() + "/vods", 404, -5006, ""},
      {"deleted package", true, "/client/content/" + deleted.Hex() + "/vods", 500, -5001, ""},
      {"invisible package", true, "/client/content/" + hidden.id.Hex() + "/vods", 403, -5003, ""},
      {"unpaid package", true, "/client/content/" + paid.id.Hex() + "/vods", 403, -5003, ""},
      {"empty item id", true, "/client/content/" + free.id.Hex() + "/vod/", 404, 0, ""},
  };
  for (const auto& c : cases) {
    with_client_ = c.client;
    auto got = Get(c.path);
    EXPECT_EQ(got.status, c.status) << c.name;
    // Code 0 marks a case whose answer has no error object to look into.
    if (c.code == 0) continue;  // the router's own 404
    auto& err = got.body.at("error");
    EXPECT_EQ(err.at("code").as_int64(), c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(err.at("message").as_string(), c.message) << c.name;
    }
  }
  with_client_ = true;
  // The hidden package is also unpaid, and both refusals are 403 with the same code. Only the
  // message shows that visibility is checked before payment.
  auto not_visible = Get("/client/content/" + hidden.id.Hex() + "/vods");
  EXPECT_NE(std::string(not_visible.body.at("error").at("message").as_string())
                .find("package not visible"),
            std::string::npos);
}

TEST_F(ContentHttpTest, VodPageWithEveryOffsetAndLimitShape) {
  DBPackage free = AddPackage("free", true, false);
  std::string upper = free.id.Hex();
  // An upper-case pid has to be accepted in the path, while the items still carry it in lower
  // case.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  sub_.servers = {free.id};
  // The subscriber's stored state for one film, marked as a favourite; the page has to show it
  // merged into the node's item.
  sub_.vods = {brivkit_models::UserStream{"film-drama", free.id, true, 9, 10}};
  // The reply echoes the parsed window. Negative numbers pass through, text falls back to 0 and
  // -1, and of two offsets the first counts. A number too large for 64 bits becomes INT64_MAX as
  // an offset but -1 as a limit.
  struct Case {
    std::string query;
    std::int64_t offset, limit;
  } cases[] = {
      {"", 0, -1},
      {"?offset=-5&limit=-7", -5, -7},
      {"?offset=abc&limit=xyz", 0, -1},
      {"?offset=99999999999999999999&limit=99999999999999999999", INT64_MAX, -1},
      {"?offset=1000&limit=2", 1000, 2},
      {"?limit=0", 0, 0},
      {"?offset=1&offset=7&limit=1", 1, 1},
  };
  for (const auto& c : cases) {
    auto got = Get("/client/content/" + upper + "/vods" + c.query);
    ASSERT_EQ(got.status, 200) << c.query;
    const auto& data = got.body.at("data");
    EXPECT_EQ(data.at("offset").as_int64(), c.offset) << c.query;
    EXPECT_EQ(data.at("limit").as_int64(), c.limit) << c.query;
    // A page past the end or with limit 0 must still carry an array and not null.
    ASSERT_TRUE(data.at("vods").is_array()) << c.query;
    for (const auto& v : data.at("vods").as_array()) {
      EXPECT_EQ(v.at("pid").as_string(), free.id.Hex()) << "pid lower-cased";
      // Conditional because not each window includes the film.
      if (v.at("id").as_string() == "film-drama") {
        EXPECT_TRUE(v.at("favorite").as_bool());
      }
    }
  }
  // The last case was offset=1&offset=7, so the node's last request shows that the window is sent
  // on to the node and that the first value was used.
  auto q = node_->LastRequest();
  ASSERT_TRUE(q.has_value());
  EXPECT_NE(q->query.find("offset=1"), std::string::npos) << q->query;
}

TEST_F(ContentHttpTest, TreeListsSingleItemsAndBrandModes) {
  DBPackage free = AddPackage("free", true, false);
  DBPackage paid = AddPackage("paid", true, true);
  sub_.servers = {free.id, paid.id};

  auto tree = Get("/client/ott");
  ASSERT_EQ(tree.status, 200);
  // The free package arrives with its catalogue; the paid one, visible but without a subscription,
  // is offered under "available".
  EXPECT_EQ(tree.body.at("data").at("packages").as_array().size(), 1u);
  EXPECT_EQ(tree.body.at("data").at("available").as_array().size(), 1u);
  EXPECT_TRUE(tree.body.at("data").at("playlists").as_array().empty());

  // The same route now gives the regrouped tree, whose first entry is the made-up package "All".
  brand_.mode = 1;
  auto iptv = Get("/client/content");
  ASSERT_EQ(iptv.status, 200);
  EXPECT_EQ(iptv.body.at("data").at("packages").as_array()[0].at("name").as_string(), "All");
  // 7 has no branch in GetContent, so the answer is an error naming the mode and not a default
  // tree.
  brand_.mode = 7;
  auto odd = Get("/client/content");
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(odd.body.at("error").at("message").as_string(),
            "server internal error (unhandled mode: 7)");
  brand_.mode = 0;

  // The unpaid package's catalogue without playback addresses.
  auto one = Get("/client/content/" + paid.id.Hex());
  ASSERT_EQ(one.status, 200);
  // The paid package answers 200 here, although its item and list routes refuse it with 403; in
  // exchange its films carry no urls.
  for (const auto& v : one.body.at("data").at("vods").as_array())
    EXPECT_TRUE(v.at("vod").at("urls").as_array().empty());

  auto lives = Get("/client/content/lives");
  ASSERT_EQ(lives.status, 200);
  EXPECT_FALSE(lives.body.at("data").at("streams").as_array().empty());

  // Groups come as an object keyed by group name and not as an array.
  auto groups = Get("/client/content/" + free.id.Hex() + "/lives/groups");
  ASSERT_EQ(groups.status, 200);
  EXPECT_TRUE(groups.body.at("data").at("groups").as_object().contains("News"));

  auto seasons = Get("/client/content/" + free.id.Hex() + "/serial/serial-1/seasons");
  ASSERT_EQ(seasons.status, 200);
  // The data is the array itself, with no "seasons" key around it.
  EXPECT_TRUE(seasons.body.at("data").is_array());

  auto missing = Get("/client/content/" + free.id.Hex() + "/vod/nope");
  // An item the node does not know is a failed node call to the handler, hence 500 and not 404.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body.at("error").at("message").as_string(),
            "server internal error (External service unavailable)");

  auto packages = Get("/client/content/packages");
  ASSERT_EQ(packages.status, 200);
  // Both packages are listed, the unpaid one included, as availability does not matter for this
  // list.
  EXPECT_EQ(packages.body.at("data").as_array().size(), 2u);
}

// An unknown channel is a normal 200 with an empty array. Without a client the route fails even
// though the handler never looks at the client.
TEST_F(ContentHttpTest, ProgrammeGuideOfAChannel) {
  auto known = Get("/client/content/news24/epg");
  ASSERT_EQ(known.status, 200);
  EXPECT_EQ(known.body.at("data").at("epg").as_array().size(), 2u);
  auto unknown = Get("/client/content/nobody/epg");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_TRUE(unknown.body.at("data").at("epg").as_array().empty());
  with_client_ = false;
  EXPECT_EQ(Get("/client/content/news24/epg").status, 500);
}

TEST_F(ContentHttpTest, PublicPagesWindowEveryShape) {
  // The first package keeps its addresses through public_sso, the second does not, and the third
  // is invisible. Their order matters, since the first and last items of the whole list are
  // checked below.
  AddPackage("sso", true, false, "", true);
  AddPackage("plain", true, false);
  AddPackage("hidden", false, false);
  with_client_ = false;  // open routes
  auto all = Get("/vods?limit=-1");
  // A limit of -1 gives the whole list, and the reply then reports the limit as the count n
  // instead of -1.
  ASSERT_EQ(all.status, 200);
  const auto n = all.body.at("data").at("count").as_int64();
  // More than two items are needed for the limit=2 and offset=2 windows below to mean anything.
  ASSERT_GT(n, 2);
  EXPECT_EQ(all.body.at("data").at("limit").as_int64(), n);
  const auto& vods = all.body.at("data").at("vods").as_array();
  ASSERT_EQ(static_cast<std::int64_t>(vods.size()), n);
  EXPECT_FALSE(vods.front().at("vod").at("urls").as_array().empty()) << "public_sso keeps urls";
  EXPECT_TRUE(vods.back().at("vod").at("urls").as_array().empty());
  // Offsets are brought into 0..n, so -4 answers as 0 and 1000 as n. A missing or unreadable limit
  // is 0 and gives no items. With offset 2 and limit INT64_MAX the sum would overflow, yet n - 2
  // items are expected. A limit too large to parse becomes INT64_MAX, unlike the -1 of the
  // subscriber's pages.
  struct Case {
    std::string query;
    std::int64_t size, offset, limit;
  } cases[] = {
      {"", 0, 0, 0},
      {"?offset=abc&limit=xyz", 0, 0, 0},
      {"?offset=-4&limit=2", 2, 0, 2},
      {"?offset=1000&limit=5", 0, n, 5},
      {"?offset=2&limit=9223372036854775807", n - 2, 2, INT64_MAX},
      {"?offset=1&limit=99999999999999999999", n - 1, 1, INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = Get("/vods" + c.query);
    ASSERT_EQ(got.status, 200) << c.query;
    const auto& d = got.body.at("data");
    EXPECT_EQ(static_cast<std::int64_t>(d.at("vods").as_array().size()), c.size) << c.query;
    EXPECT_EQ(d.at("offset").as_int64(), c.offset) << c.query;
    EXPECT_EQ(d.at("limit").as_int64(), c.limit) << c.query;
    // The count stays that of the whole list, whatever the window.
    EXPECT_EQ(d.at("count").as_int64(), n) << c.query;
  }
  auto lives = Get("/lives?limit=-1");
  ASSERT_EQ(lives.status, 200);
  EXPECT_FALSE(lives.body.at("data").at("streams").as_array().empty());
  auto search = Get("/serials/search?name=Harbour");
  ASSERT_EQ(search.status, 200);
  EXPECT_TRUE(search.body.at("data").at("serials").is_array());
}

TEST_F(ContentHttpTest, SearchLimitIsPerPackageAndFirstAnsweringNodeDecides) {
  DBPackage a = AddPackage("a", true, false);
  DBPackage b = AddPackage("b", true, false);
  DBPackage c = AddPackage("c", true, false);
  sub_.servers = {a.id, b.id, c.id};
  auto found = Get("/client/content/lives/search?limit=1");
  ASSERT_EQ(found.status, 200);
  // Three packages on the same node with limit=1 give 1 + 1 + 1 = 3 items; a limit over the whole
  // reply would give 1.
  EXPECT_EQ(found.body.at("data").at("streams").as_array().size(), 3u) << "1 per package";

  // Public seasons: the first visible package's node fails, the second answers.
  auto other = fake_node::FakeNode::Start();
  ASSERT_TRUE(other.has_value());
  auto all = db_.collection().service_collection.List({});
  ASSERT_TRUE(all.has_value());
  // The public routes read all packages, so the three from the first half have to go before the
  // failing one can come first.
  for (const auto& p : *all) ASSERT_TRUE(db_.collection().service_collection.Delete({}, p.id));
  // Created first and placed on the fixture's node, which is about to fail; the second package has
  // a node of its own.
  AddPackage("failing", true, false);
  DBPackage second = AddPackage("second", true, false, (*other)->base_url());
  // Scripts a failure for this one path on the first node, so the seasons can only come from the
  // second.
  node_->Script("/server/db/serials/serial-1/seasons", {.status = 500, .body = "{}"});
  with_client_ = false;
  auto seasons = Get("/serials/serial-1/seasons");
  ASSERT_EQ(seasons.status, 200);
  const auto& list = seasons.body.at("data").at("seasons").as_array();
  ASSERT_FALSE(list.empty());
  // The pid shows which node answered: the failure of the first package was passed over and did
  // not end the request.
  EXPECT_EQ(list[0].at("pid").as_string(), second.id.Hex());
  auto episodes = Get("/seasons/season-1/episodes");
  ASSERT_EQ(episodes.status, 200);
  // Whichever package answers, neither was created with public_sso, so no episode may carry
  // addresses.
  for (const auto& e : episodes.body.at("data").at("episodes").as_array())
    EXPECT_TRUE(e.at("vod").at("urls").as_array().empty()) << "not public_sso";
}

}  // namespace
}  // namespace clientui
