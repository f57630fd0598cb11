// Package access, the content tree, the package checks and the catalogue pages against devdb
// (through the real store) and fake media nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>

#include <boost/json.hpp>

#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/clientui/catalogue.h"
#include "src/app/handler/clientui/content.h"
#include "src/app/handler/clientui/content_test_devdb.h"
#include "src/app/handler/clientui/packages.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/fake_node/fake_node.h"

namespace clientui {

// Reads the store tests' global at each call instead of keeping a copy, so the caller gets
// whatever the pointer holds at that moment, null included.
testsupport::DevdbProcess* testing::ContentDevdb() { return ::store::testing::devdb; }

namespace {

using brivkit_models::DBPackageFields;
using brivkit_models::DBPriceEntry;
using platform::ObjectId;

// Every test gets its own database handle, fake node and service table. The table s_ holds plain
// pointers into db_ and nodes_, so those two members must stay alive as long as s_ is used.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body but still run TearDown, so the
    // bodies may rely on everything set here.
    ASSERT_NE(::store::testing::devdb, nullptr);
    auto opened = db_.InitializeMongoDataBase(::store::testing::devdb->uri());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node.has_value()) << node.error().message();
    node_ = std::move(*node);
    // A node that is down: its port was just closed.
    auto gone = fake_node::FakeNode::Start();
    ASSERT_TRUE(gone.has_value());
    // The address has to be read before the reset on the next line destroys the node. Only this
    // string is kept, and packages given it fail when their node is called.
    down_url_ = (*gone)->base_url();
    gone->reset();
    s_.packages = &db_.collection().service_collection;
    s_.subscriptions = &db_.collection().subscription_collection;
    s_.subscribers = &db_.collection().subscriber_collection;
    s_.nodes = &nodes_;
  }
  // Runs even after a SetUp that stopped early. The result is dropped so that a failed close does
  // not fail a test whose checks passed.
  void TearDown() override { (void)db_.DeInitializeMongoDataBase(); }

  // Stores a package and returns it with its new id. A paid one gets a single price of 5, an
  // unpaid one keeps an empty price list, and leaving out url points it at the running fake node.
  DBPackage AddPackage(std::string name, bool visible, bool paid, std::string url = "") {
    DBPackageFields f;
    f.name = std::move(name);
    f.host.url = url.empty() ? node_->base_url() : url;
    f.visible = visible;
    if (paid) {
      DBPriceEntry price;
      price.amount = 5;
      f.prices.push_back(price);
    }
    auto p = s_.packages->Create(ctx_, f);
    // EXPECT and not ASSERT, because gtest's fatal checks need a function returning void. A failed
    // insert therefore marks the test failed and goes on with a default package.
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : DBPackage{};
  }
  // Stores a subscription for the package and returns its id. The package counts as bought only
  // once the test puts that id into the subscriber's own subscriptions list.
  ObjectId Subscribe(const DBPackage& p) {
    auto sub = s_.subscriptions->Create(ctx_, {.package = p.id, .payment = ""});
    EXPECT_TRUE(sub.has_value()) << sub.error().message();
    return sub ? sub->id : ObjectId{};
  }

  store::MongoDataBase db_;
  common::BrivaneFactory nodes_{
      common::NodeClientSettings{.connect_timeout = std::chrono::milliseconds(2000),
                                 .total_timeout = std::chrono::milliseconds(10000)}};
  ContentServices s_;
  // Made with the fixture, so the ten seconds are shared by the setup and all the store calls of
  // one test.
  Ctx ctx_ = Ctx::After(std::chrono::seconds(10));
  std::unique_ptr<fake_node::FakeNode> node_;
  std::string down_url_;
};

// Both overloads keep order and duplicates, so comparing the result with a vector checks the
// sequence and the repeats as well as the names.
std::vector<std::string> Names(const std::vector<player::OttPackageInfo>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.name);
  return out;
}
std::vector<std::string> Names(const std::vector<PackagePublicFront>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(p.name);
  return out;
}

// Of the seven servers entries, offered lands in available, while free, bought and the second free
// land in packages. The made-up id, the hidden package and the one on the dead node drop out
// without an error.
TEST_F(ContentTest, TreeKeepsServersOrderAndSortsPackagesIntoBoughtAndOffered) {
  DBPackage free = AddPackage("free", true, false);
  DBPackage bought = AddPackage("bought", true, true);
  DBPackage offered = AddPackage("offered", true, true);
  DBPackage hidden = AddPackage("hidden", false, false);
  DBPackage down = AddPackage("down", true, false, down_url_);
  DBSubscriber sub;
  sub.id = ObjectId::Generate();
  // The subscription is written to the database, but the subscriber exists only in memory: the
  // functions under test take it as an argument.
  sub.subscriptions = {Subscribe(bought)};
  // A deleted package's id, a duplicate, and every kind of package.
  sub.servers = {offered.id, free.id, ObjectId::Generate(), hidden.id, down.id, bought.id, free.id};
  // Saved state names both the film and its package. The last two numbers are the recent mark (77)
  // and the interrupt time (88).
  sub.vods = {brivkit_models::UserStream{"film-drama", bought.id, true, 77, 88}};

  PackageTree tree = GetOttPackages(s_, ctx_, sub, {});
  EXPECT_EQ(Names(tree.packages), (std::vector<std::string>{"free", "bought", "free"}));
  EXPECT_EQ(Names(tree.available), (std::vector<std::string>{"offered"}));
  // Fatal, because the lines below index into the list and a shorter one would be read out of
  // range.
  ASSERT_EQ(tree.packages.size(), 3u);
  const auto& b = tree.packages[1];
  ASSERT_FALSE(b.vods.empty());
  for (const auto& v : b.vods) {
    EXPECT_EQ(v.pid, bought.id.Hex());
    EXPECT_FALSE(v.vod.urls.empty()) << "an available package keeps its playback addresses";
    // Checks both directions at once: film-drama must be a favourite and every other film must not
    // be.
    EXPECT_EQ(v.favorite, v.id == "film-drama");
  }
  // The free package is served by the same node and so may list the same film, but the saved state
  // carries the id of bought and must not leak over.
  for (const auto& v : tree.packages[0].vods) EXPECT_FALSE(v.favorite) << "other package";
  // Hidden node items are not asked for.
  for (const auto& c : b.streams) EXPECT_NE(c.id, "live-hidden");

  // The tree is moved from here, so checks through the reference b have to stay above this line.
  auto reply = platform::record::ToJson(ToContentReply(std::move(tree)));
  ASSERT_TRUE(reply.has_value());
  EXPECT_NE(reply->find("\"playlists\":[]"), std::string::npos) << *reply;

  // The plain list differs from the tree: offered is mixed in at its place, and down stays
  // although its node cannot answer. The deleted and hidden packages are left out here too.
  EXPECT_EQ(Names(GetPackageList(s_, ctx_, sub)),
            (std::vector<std::string>{"offered", "free", "down", "bought", "free"}));
}

TEST_F(ContentTest, EmptyServersGiveEmptyListsAndAnIptvTreeOfOnlyAll) {
  DBSubscriber sub;
  PackageTree tree = GetOttPackages(s_, ctx_, sub, {});
  EXPECT_TRUE(tree.packages.empty());
  EXPECT_TRUE(tree.available.empty());
  auto json = platform::record::ToJson(ToContentReply(std::move(tree)));
  ASSERT_TRUE(json.has_value());
  // The whole text is compared, which fixes the member order and shows that empty lists are
  // written as [] and not as null.
  EXPECT_EQ(*json, R"({"packages":[],"available":[],"playlists":[]})");

  // With no packages there is still one made-up entry, All. The logo becomes its background and
  // the last argument, 1234, its creation date.
  PackageTree iptv = GetIptvPackages(s_, ctx_, "logo.png", sub, {}, 1234);
  ASSERT_EQ(iptv.packages.size(), 1u);
  const auto& all = iptv.packages[0];
  EXPECT_EQ(all.name, "All");
  EXPECT_EQ(all.description, "Fake package");
  EXPECT_EQ(all.background_url, "logo.png");
  EXPECT_EQ(all.created_date, 1234);
  EXPECT_EQ(all.streams_version, 0);
  EXPECT_TRUE(all.streams.empty() && all.vods.empty() && all.serials.empty());
  // A made-up package has no prices at all: null, where a stored free package shows [].
  auto all_json = platform::record::ToJson(all);
  ASSERT_TRUE(all_json.has_value());
  EXPECT_NE(all_json->find(R"("background_url":"logo.png","prices":null,"public_sso":false,)"),
            std::string::npos)
      << *all_json;
  // The same arguments are used again, so a differing id can only come from the call itself.
  auto again = GetIptvPackages(s_, ctx_, "logo.png", sub, {}, 1234);
  EXPECT_NE(again.packages[0].id, all.id) << "fake ids are new on every request";
}

// Works on values in memory, without database or node. Each item goes into All and into a package
// for each of its groups, so channel 1 appears in All, Ärzte and News, while channel 2, having no
// group, appears in All alone.
TEST(IptvRegroup, GroupsByUnicodeLowerCaseWithAllFirst) {
  auto channel = [](std::string id, std::vector<std::string> groups) {
    player::ChannelInfo c;
    c.id = std::move(id);
    c.groups = std::move(groups);
    return c;
  };
  player::OttPackageInfo a, b;
  a.streams = {channel("1", {"Ärzte", "News"}), channel("2", {}), channel("3", {"All"})};
  a.streams_version = 5;
  player::VodInfo film;
  film.id = "f";
  film.groups = {"ärzte", "Zoo"};
  b.vods = {film};
  b.vods_version = 9;
  b.streams = {channel("4", {"Éclair", "news"})};
  b.streams_version = 3;

  // The groups Ärzte, News, All, Éclair, news, ärzte and Zoo give seven packages. Lower case
  // serves only for sorting: names differing in case stay separate packages, and the literal All
  // joins the built-in one.
  auto out = RegroupIptv({a, b}, "logo", 1);
  std::vector<std::string> names;
  for (const auto& p : out) names.push_back(p.name);
  // Lower-cased keys: "all" first by rule, then "zoo" < "ärzte" < "éclair" by bytes, with the
  // case twins ("Ärzte"/"ärzte", "News"/"news") side by side in either order.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names[0], "All");
  // Takes positions 1 and 2 as a set, because the two names share one sort key and their order
  // between themselves is not fixed.
  std::set<std::string> news(names.begin() + 1, names.begin() + 3);
  EXPECT_EQ(news, (std::set<std::string>{"News", "news"}));
  EXPECT_EQ(names[3], "Zoo");
  std::set<std::string> arzte(names.begin() + 4, names.begin() + 6);
  EXPECT_EQ(arzte, (std::set<std::string>{"Ärzte", "ärzte"}));
  EXPECT_EQ(names[6], "Éclair");

  const auto& all = out[0];
  std::vector<std::string> ids;
  for (const auto& c : all.streams) ids.push_back(c.id);
  // Channel 3 is listed once by the rule for All and once through its own group, and the channels
  // of a come before those of b.
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "3", "4"}))
      << "a group literally \"All\" lists the item twice";
  // Channels reach All from a with version 5 and from b with version 3. The 5 must remain although
  // b comes later.
  EXPECT_EQ(all.streams_version, 5);
  EXPECT_EQ(all.vods_version, 9);
  for (const auto& p : out) {
    if (p.name == "Zoo") {
      EXPECT_EQ(p.vods.size(), 1u);
      EXPECT_EQ(p.streams_version, 0) << "no channel came from any package";
      EXPECT_EQ(p.vods_version, 9);
    }
    if (p.name == "Éclair") {
      // Only channel 4 of b is in this group, so the version is b's 3 and not the 5 that All
      // carries.
      EXPECT_EQ(p.streams_version, 3);
    }
  }
}

// Walks one refusal after another, then a request that passes. The hidden package is also unpaid
// and both refusals are 403 with -5003, so only the text "package not visible" proves that
// visibility is tested before payment.
TEST_F(ContentTest, PackageChecksInOrder) {
  DBPackage free = AddPackage("free", true, false);
  DBPackage hidden_paid = AddPackage("hidden", false, true);
  DBPackage paid = AddPackage("paid", true, true);
  DBPackage outside = AddPackage("outside", true, false);
  // Never stored but listed in servers below, so it passes the membership test and fails only when
  // the package is read.
  const ObjectId deleted = ObjectId::Generate();
  DBSubscriber sub;
  sub.servers = {free.id, hidden_paid.id, paid.id, deleted};
  // Upper-case hex digits name the same id, so this spelling must still match the entry in
  // servers.
  std::string upper = free.id.Hex();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);

  // An empty message means that the expected text is built from the code and the detail table
  // below. The malformed pid keeps the full 24 characters with two that are not hex digits, while
  // the short one has 23 good digits.
  struct Case {
    const char* name;
    const DBSubscriber* sub;
    std::string pid;
    int status;
    std::int64_t code;
    std::string message;
  } cases[] = {
      {"no context", nullptr, free.id.Hex(), 500, -5001,
       "server internal error (client not in context)"},
      {"no pid", &sub, "", 400, -5008, "query params (bad query parameters pid not exists)"},
      {"malformed pid", &sub, "zz" + free.id.Hex().substr(2), 400, -5005, ""},
      {"short pid", &sub, free.id.Hex().substr(1), 400, -5005, ""},
      {"not in servers", &sub, outside.id.Hex(), 404, -5006, ""},
      {"deleted package", &sub, deleted.Hex(), 500, -5001, ""},
      {"invisible and unpaid", &sub, hidden_paid.id.Hex(), 403, -5003, ""},
      {"visible, paid, unsubscribed", &sub, paid.id.Hex(), 403, -5003, ""},
  };
  const std::map<std::string, std::string> detail = {
      {"malformed pid", "Validation failed"},
      {"short pid", "Validation failed"},
      {"not in servers", "package"},
      {"deleted package", "Database operation failed"},
      {"invisible and unpaid", "package not visible"},
      {"visible, paid, unsubscribed", "package not available"}};
  for (const auto& c : cases) {
    auto r = ValidatePackageParams(s_, ctx_, c.sub, c.pid, {});
    ASSERT_FALSE(r.has_value()) << c.name;
    auto a = common::AnswerFor(r.error());
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body.code, c.code) << c.name;
    // at() throws for a name the table lacks, so a new case without its own message needs an entry
    // in detail under exactly the same name.
    std::string want =
        c.message.empty() ? common::FormatErrorMessage(c.code, detail.at(c.name)) : c.message;
    EXPECT_EQ(a.body.message, want) << c.name;
  }
  auto ok = ValidatePackageParams(s_, ctx_, &sub, upper, {});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->pid, free.id.Hex()) << "lower-cased once validated";
  EXPECT_EQ(ok->pack.name, "free");

  auto missing = RequiredParam("sid", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(common::AnswerFor(missing.error()).body.message,
            "query params (bad query parameters sid not exists)");
}

// An absent, empty or unreadable text gives offset 0 and limit -1. The two parsers part ways on
// overflow: 9223372036854775808 is clamped to INT64_MAX as an offset but falls back to -1 as a
// limit, while 9223372036854775807 still fits and is kept by both.
TEST(PageParams, EveryShape) {
  struct Case {
    std::optional<std::string_view> text;
    std::int64_t offset, limit;
  } cases[] = {
      {std::nullopt, 0, -1},
      {"", 0, -1},
      {"0", 0, 0},
      {"25", 25, 25},
      {"+7", 7, 7},
      {"-3", -3, -3},
      {"-1", -1, -1},
      {"abc", 0, -1},
      {"12abc", 0, -1},
      {" 5", 0, -1},
      {"5.0", 0, -1},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, -1},
      {"-9223372036854775808", INT64_MIN, INT64_MIN},
      {"-99999999999999999999", INT64_MIN, -1},
  };
  for (const auto& c : cases) {
    const std::string shown = c.text ? std::string(*c.text) : "<absent>";
    EXPECT_EQ(ParseOffset(c.text), c.offset) << shown;
    EXPECT_EQ(ParseLimit(c.text), c.limit) << shown;
  }
}

TEST_F(ContentTest, PagesMergeStateAndEchoTheAskedWindow) {
  DBPackage free = AddPackage("free", true, false);
  DBSubscriber sub;
  sub.servers = {free.id};
  sub.vods = {brivkit_models::UserStream{"film-comedy", free.id, true, 5, 6}};
  auto params = ValidatePackageParams(s_, ctx_, &sub, free.id.Hex(), {});
  ASSERT_TRUE(params.has_value());
  PaginateParams p;
  // Copies just the base part, the checked package and its subscriber data, into the larger
  // parameter object. The paging fields are not touched by this and are set by hand below.
  static_cast<PackageParams&>(p) = *params;
  p.offset = 0;
  p.limit = -1;
  auto page = PaginateVodList(s_, p);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The reply repeats the -1 that was asked for, not the number of items it led to. That number is
  // in count.
  EXPECT_EQ(page->limit, -1);
  EXPECT_EQ(page->offset, 0);
  EXPECT_EQ(page->count, static_cast<std::int64_t>(page->items.size()));
  // Starts false, so the test fails both when film-comedy is missing from the page and when its
  // saved state was not merged in.
  bool merged = false;
  for (const auto& v : page->items) {
    EXPECT_NE(v.id, "film-hidden");
    if (v.id == "film-comedy") merged = v.favorite && v.recent == 5 && v.interrupt_time == 6;
  }
  EXPECT_TRUE(merged);
  auto json = platform::record::ToJson(*page);
  ASSERT_TRUE(json.has_value());
  // A search limited to position 0 is a prefix test: count has to be the first member written.
  EXPECT_EQ(json->rfind("{\"count\":", 0), 0u) << *json;

  // A larger offset than the list: the node's empty page, the asked values echoed.
  p.offset = 1000;
  p.limit = 10;
  auto beyond = PaginateVodList(s_, p);
  ASSERT_TRUE(beyond.has_value());
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->offset, 1000);
  EXPECT_EQ(platform::record::ToJson(*beyond)->find("\"vods\":[]") != std::string::npos, true);

  // Group filter and the node query it sends.
  node_->ClearRequests();
  p.offset = 0;
  p.limit = -1;
  p.group = "Drama";
  auto drama = PaginateVodList(s_, p);
  ASSERT_TRUE(drama.has_value());
  auto last = node_->LastRequest();
  ASSERT_TRUE(last.has_value());
  EXPECT_NE(last->query.find("group=Drama"), std::string::npos) << last->query;

  // A node that fails answers 500 with the caller-safe text.
  node_->Script("/server/db/vods", {.status = 500, .body = R"({"error":{"message":"boom"}})"});
  auto failed = PaginateVodList(s_, p);
  ASSERT_FALSE(failed.has_value());
  auto a = common::AnswerFor(failed.error());
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.code, -5001);
  EXPECT_EQ(a.body.message, "server internal error (Internal server error)");
}

TEST_F(ContentTest, SingleItemsGroupsAndTheirNodeFailures) {
  DBPackage free = AddPackage("free", true, false);
  DBSubscriber sub;
  sub.servers = {free.id};
  sub.episodes = {brivkit_models::UserStream{"episode-1", free.id, true, 1, 2}};
  auto params = ValidatePackageParams(s_, ctx_, &sub, free.id.Hex(), {});
  ASSERT_TRUE(params.has_value());
  // One parameter object serves the three lookups that follow. Its id means a season, a serial or
  // a film depending on the function called.
  PackageWithIDParams p;
  static_cast<PackageParams&>(p) = *params;

  auto groups = GetVodGroups(s_, *params);
  ASSERT_TRUE(groups.has_value());
  ASSERT_TRUE(groups->contains("Drama"));
  EXPECT_EQ(groups->at("Drama").front().id, "film-drama");

  p.id = "season-1";
  auto episodes = GetSeasonEpisodes(s_, p);
  ASSERT_TRUE(episodes.has_value()) << episodes.error().message();
  ASSERT_FALSE(episodes->empty());
  EXPECT_EQ((*episodes)[0].id, "episode-1");
  // The state saved for episode-1 is merged here as it is for films: favourite set, and 2 as the
  // interrupt time.
  EXPECT_TRUE((*episodes)[0].favorite);
  EXPECT_EQ((*episodes)[0].interrupt_time, 2);
  EXPECT_FALSE((*episodes)[0].vod.urls.empty());

  p.id = "serial-1";
  auto seasons = GetSerialSeasons(s_, p);
  ASSERT_TRUE(seasons.has_value());
  ASSERT_FALSE(seasons->empty());
  EXPECT_EQ((*seasons)[0].pid, free.id.Hex());

  p.id = "no-such-film";
  auto missing = GetVod(s_, p);
  ASSERT_FALSE(missing.has_value());
  auto a = common::AnswerFor(missing.error());
  // An id that the node does not have is answered with 500 and not 404, and with another text than
  // the scripted node failure in the paging test.
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body.message, "server internal error (External service unavailable)");
}

// Ten available packages on one stalling node: never more than eight calls open, and the
// channels come back in the order of `servers`.
TEST_F(ContentTest, FullListGathersAtMostEightAtATimeInServersOrder) {
  DBSubscriber sub;
  std::vector<DBPackage> packs;
  for (int i = 0; i < 10; ++i) {
    packs.push_back(AddPackage("p" + std::to_string(i), true, false));
    sub.servers.push_back(packs.back().id);
  }
  DBPackage down = AddPackage("down", true, false, down_url_);
  // Puts the dead package in fourth place, giving eleven entries. It is not in packs, so the live
  // packages must close up over the gap: packs[3] is expected at list[3].
  sub.servers.insert(sub.servers.begin() + 3, down.id);
  // Each node reply holds exactly one channel, so the length of the final list equals the number
  // of packages that answered.
  boost::json::object data{
      {"count", 1},
      {"version", 7},
      {"limit", -1},
      {"offset", 0},
      {"streams", boost::json::array{fake_node::DefaultCatalogue().streams[0]}}};
  node_->Script(
      "/server/db/lives",
      {.body = boost::json::serialize(boost::json::object{{"data", data}}), .stall = true});
  // Needs a thread of its own, because the call cannot return until this thread lets the stalled
  // replies go.
  auto done = std::async(std::launch::async, [&] { return GetLiveStreamList(s_, ctx_, sub, {}); });
  // The dead package fails without stalling and its worker takes the next index, so eight held
  // calls are still reached with two packages left waiting.
  ASSERT_TRUE(node_->WaitStalled(8, std::chrono::seconds(10)));
  EXPECT_FALSE(node_->WaitStalled(9, std::chrono::milliseconds(300)))
      << "a ninth node call was opened while eight were running";
  // Releasing once is not enough: the last two calls open only after earlier ones end, and they
  // may stall in their turn.
  while (done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready)
    node_->ReleaseStalled();
  auto list = done.get();
  ASSERT_EQ(list.size(), 10u);
  // Every reply carries the same channel, so the package id is the only thing that tells the
  // entries apart and shows their order.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(list[i].pid, packs[i].id.Hex()) << i;
}

TEST_F(ContentTest, StrippedPackageForUnboughtAndSsoContent) {
  DBPackage paid = AddPackage("paid", true, true);
  DBSubscriber sub;
  sub.servers = {paid.id};
  auto safe = GetSafePackage(s_, sub, paid, true, {});
  ASSERT_TRUE(safe.has_value());
  ASSERT_FALSE(safe->streams.empty());
  // Empty but not null: the stripped addresses are to be written as [] so that the member keeps
  // its list shape.
  for (const auto& c : safe->streams) EXPECT_TRUE(c.epg.urls.empty() && !c.epg.urls.IsNull());
  for (const auto& v : safe->vods) EXPECT_TRUE(v.vod.urls.empty() && !v.vod.urls.IsNull());
  // When the node cannot be reached there is no stripped package at all, rather than one with
  // empty lists.
  EXPECT_FALSE(GetSafePackage(s_, sub, AddPackage("down", true, false, down_url_), false, {}));

  auto sso = GetContentForSSO(s_, ctx_, "nobody@example.com", std::nullopt, 0);
  ASSERT_FALSE(sso.has_value());
  // The store's own error text stays visible behind the prefix, so a change of wording in either
  // part breaks this check.
  EXPECT_EQ(sso.error().message(), "subscriber not found: mongo: no documents in result");
}

}  // namespace
}  // namespace clientui
