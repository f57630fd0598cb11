// The media-server rows over loopback HTTP through the route table, with devdb, the fake Docker
// Engine and a fake media node; a test guard puts the calling provider into the context.
#include "src/app/test_routes.h"
#include "src/app/handler/panel/servers/servers.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "lib/platform/http/router.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/folders/folders.h"
#include "src/app/routes.h"
#include "src/app/store/database.h"
#include "src/app/wire.h"
#include "tests/support/devdb/devdb_process.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/router_server/router_server.h"

namespace panel {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace json = boost::json;
using brivkit_models::DBPackage;
using brivkit_models::DBPriceEntry;
using brivkit_models::front::ProviderType;
using platform::ObjectId;

// Price ids at `providers` configured payment providers (0: none configured).
class FakePrices final : public PackagePrices {
 public:
  // An add has no earlier entries, so with an empty `current` every entry gets a new id.
  platform::Result<std::vector<DBPriceEntry>> GenNewPackageIDs(
      std::string_view, std::string_view,
      std::span<const brivkit::front::PriceEntry> prices) const override {
    return Make({}, prices);
  }
  // Passing the stored entries on is what lets an unchanged price keep its id.
  platform::Result<std::vector<DBPriceEntry>> UpdateOrCreatePackageIDs(
      std::string_view, std::string_view, std::span<const DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const override {
    return Make(current, prices);
  }
  std::optional<std::string> GetViewHost() const override { return view_host; }

  // With 2, one price gives two entries, first kStripe and then kPaypal. With 0, Make fails, which
  // the handler answers with "External service unavailable".
  int providers = 2;
  // Unset by default, so the list test can expect no view_host key in the reply.
  std::optional<std::string> view_host;
  // Mutable because the interface's methods are const. It only counts up, so a new id never
  // repeats an earlier one from the same fixture.
  mutable int made = 0;

 private:
  // One price of 5 USD at two providers gives price_1 and price_2. Sending it again with those
  // entries as `current` gives the same two ids, while an amount of 6 matches neither and gives
  // price_3 and price_4.
  platform::Result<std::vector<DBPriceEntry>> Make(
      std::span<const DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const {
    if (providers == 0) return platform::Fail("no payment provider configured");
    std::vector<DBPriceEntry> out;
    for (const auto& p : prices) {
      for (int i = 0; i < providers; ++i) {
        auto provider = i == 0 ? brivkit::front::PaymentProvider::kStripe
                               : brivkit::front::PaymentProvider::kPaypal;
        // The provider comes from the loop, not from the sent price: the caller names an amount,
        // and each configured provider gets an entry for it.
        DBPriceEntry e{p.amount, p.currency, p.type, provider, ""};
        for (const auto& c : current) {
          // All four values must agree and the old id must not be empty; otherwise the entry
          // counts as new.
          if (c.provider == provider && c.amount == p.amount && c.type == p.type &&
              c.currency.code == p.currency.code && !c.pid.empty())
            e.pid = c.pid;
        }
        if (e.pid.empty()) e.pid = "price_" + std::to_string(++made);
        out.push_back(e);
      }
    }
    return out;
  }
};

// The values are pasted in without escaping, so they must be plain text. `extra` follows a comma
// and must hold at least one member. The body starts with a brace, so tests add more members with
// insert(1, ...).
std::string PackageBody(std::string name, bool local, std::string url,
                        std::string extra = R"("login":"node","password":"secret")") {
  return R"({"name":")" + name +
         R"(","description":"d","background_url":"","public_sso":false,"tags":["t"],"local":)" +
         (local ? "true" : "false") + R"(,"host":{"url":")" + url + R"(",)" + extra + "}}";
}

// Runs the handler behind a real router and HTTP client. The database process is shared by the
// whole suite, while the engine, node, folder and server are new for each test.
class ServersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testsupport::DevdbProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    // The suite takes ownership of the raw pointer here and gives it up in TearDownTestSuite.
    devdb_ = started->release();
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the start failed.
    delete devdb_;
    devdb_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(db_.InitializeMongoDataBase(devdb_->uri()).has_value());
    // The database outlives a single test, and the tests compare exact package counts, so packages
    // left by an earlier test go first.
    for (const auto& p : Stored()) ASSERT_TRUE(db_.collection().service_collection.Delete({}, p.id));
    // A generated id in the name keeps test runs on the same machine out of each other's folders.
    dir_ = fs::temp_directory_path() / ("servers_test_" + ObjectId::Generate().Hex());
    auto folder = folders::InitRuntimeFolder(dir_.string());
    ASSERT_TRUE(folder) << folder.error().message();
    folder_.emplace(std::move(*folder));
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    auto node = fake_node::FakeNode::Start();
    ASSERT_TRUE(node) << node.error().message();
    node_ = std::move(*node);
    common::NodeClientSettings ns;
    // Keeps the stalled-node case short: the request gives up after two seconds. The reply limit
    // of 1 << 20 is 1048576 bytes, which the 2 << 20 byte reply in the version test exceeds.
    ns.total_timeout = std::chrono::seconds(2);
    ns.max_reply_bytes = 1 << 20;
    nodes_ = std::make_unique<common::BrivaneFactory>(ns);
    // Two ports are enough for two local packages; a third has none left, which
    // LocalPortsHostsAndMissingManager relies on.
    Build(true, {9000, 9001});
  }
  void TearDown() override {
    // The server goes first because its routes use the handler, and the handler before the manager
    // because it holds a plain pointer to it.
    server_.reset();
    servers_.reset();
    containers_.reset();
    (void)db_.DeInitializeMongoDataBase();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // (Re)builds the handler and its router: with or without a container manager.
  void Build(bool with_containers, std::vector<std::int64_t> free_ports) {
    // Stops the old server before anything it uses is replaced, so no request meets a half-built
    // handler.
    server_.reset();
    containers_.reset();
    if (with_containers) {
      ContainerSettings cs;
      cs.docker.socket_path = engine_->socket_path();
      cs.content_auth_secret = "abcdefghij";
      cs.runtime_folder_path = folder_->Path;
      // The manager gets a pointer to folder_, so the folder object must live longer than the
      // manager.
      auto made = PackagesHandler::New({}, {}, &*folder_, std::move(cs));
      ASSERT_TRUE(made) << made.error().message();
      containers_ = std::move(*made);
    }
    Servers::Deps d;
    d.packages = &db_.collection().service_collection;
    d.subscribers = &db_.collection().subscriber_collection;
    d.subscriptions = &db_.collection().subscription_collection;
    d.prices = &prices_;
    d.nodes = nodes_.get();
    // Null when no manager was built, which is how the handler learns that containers are
    // unavailable.
    d.containers = containers_.get();
    d.free_ports = std::move(free_ports);
    d.broadcast = [this](std::string_view type, const brivkit_models::front::PackageFront& p) {
      // The event is sent while the server handles a request, and the test body reads the same
      // list, so both sides take the lock.
      std::lock_guard lock(mu_);
      // The type, a space and the JSON make one string, so a test can check the prefix and also
      // search the package for secrets.
      events_.push_back(std::string(type) + " " + *platform::record::ToJson(p));
    };
    auto built = common::New<Servers>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    servers_ = std::move(*built);
    app::RouteDeps deps;
    app::BindRows(*servers_, deps.ops);
    // Handed over before the caller is filled in below. Tests also change caller_ between requests
    // and expect the next request to see it.
    deps.guards.provider = app::testing::ProviderStandIn(caller_);
    auto router = std::make_shared<http::Router>();
    ASSERT_TRUE(app::BuildRouteTable(deps, *router));
    auto served = testsupport::ServeRouter(router);
    ASSERT_TRUE(served) << served.error().message();
    server_ = std::move(*served);
    // Every Build call starts with a fresh caller. Its type stays at the default, which the role
    // check lets through, so tests act as an admin unless they set another type.
    caller_ = brivkit_models::DBProvider{};
    caller_->id = ObjectId::Generate();
    caller_->email = "admin@example.com";
  }

  // A transport failure is recorded and gives an empty response, so the test goes on to fail at
  // its own status check instead of crashing here.
  platform::httpclient::Response Send(std::string method, std::string path, std::string body = "") {
    platform::httpclient::Request q;
    q.method = std::move(method);
    q.url = "http://127.0.0.1:" + std::to_string(server_->port()) + "/panel_pro/api/provider" + path;
    q.headers.Add("Host", "panel.example.com:8443");
    q.body = std::move(body);
    if (!q.body.empty()) q.headers.Add("Content-Type", "application/json");
    auto r = client_.Do(q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : platform::httpclient::Response{};
  }
  // An error reply has no data key, and at() throws then, so check the status before calling this.
  json::value Data(const platform::httpclient::Response& r) {
    return json::parse(r.body).at("data");
  }
  std::vector<DBPackage> Stored() {
    auto all = db_.collection().service_collection.List({});
    EXPECT_TRUE(all);
    return all ? *all : std::vector<DBPackage>{};
  }
  // Returns the record from the store, not from the reply, since the reply shows only the masked
  // password.
  DBPackage AddRemote(std::string name = "remote") {
    auto r = Send("POST", "/package/add", PackageBody(name, false, node_->base_url()));
    EXPECT_EQ(r.status, 200) << r.body;
    auto id = ObjectId::FromHex(std::string(Data(r).at("id").as_string()));
    auto found = db_.collection().service_collection.FindByID({}, *id);
    EXPECT_TRUE(found);
    return *found;
  }
  // The URL sent here is replaced when the node is made local, so its value does not matter.
  // `query` carries the image version, and an `extra` without a password makes the handler
  // generate one.
  DBPackage AddLocal(std::string query = "", std::string extra = R"("login":"node","password":"secret")") {
    auto r = Send("POST", "/package/add" + query, PackageBody("local", true, "http://ignored:1", extra));
    EXPECT_EQ(r.status, 200) << r.body;
    auto id = ObjectId::FromHex(std::string(Data(r).at("id").as_string()));
    auto found = db_.collection().service_collection.FindByID({}, *id);
    EXPECT_TRUE(found);
    return *found;
  }

  static inline testsupport::DevdbProcess* devdb_ = nullptr;
  store::MongoDataBase db_;
  fs::path dir_;
  std::optional<folders::RuntimeFolder> folder_;
  std::unique_ptr<fake_docker::FakeEngine> engine_;
  std::unique_ptr<fake_node::FakeNode> node_;
  std::unique_ptr<common::BrivaneFactory> nodes_;
  FakePrices prices_;
  std::unique_ptr<PackagesHandler> containers_;
  std::unique_ptr<Servers> servers_;
  std::unique_ptr<http::Server> server_;
  // Empty stands for a request with no provider in the context.
  std::optional<brivkit_models::DBProvider> caller_;
  platform::httpclient::Client client_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Follows one remote and one local package from the add through the container and its config file
// to the list, and checks at each place whether the password may appear.
TEST_F(ServersTest, RemoteAndLocalNodesAreListedWithMaskedPasswords) {
  DBPackage remote = AddRemote();
  EXPECT_EQ(remote.host.url, node_->base_url());
  // The store keeps the real password, since the server needs it to log in to the node; only what
  // leaves the handler is masked.
  EXPECT_EQ(remote.host.password, "secret");
  EXPECT_FALSE(remote.local);

  // No password is sent, so this add goes through password generation, and the version in the
  // query must turn up as the image tag.
  DBPackage local = AddLocal("?version=1.2", R"("login":"node")");
  // The sent URL is never stored: the first free configured port on the request's host.
  EXPECT_EQ(local.host.url, "http://panel.example.com:9000");
  EXPECT_EQ(local.host.login, "node");
  ASSERT_TRUE(local.host.password.has_value());
  EXPECT_EQ(local.host.password->size(), docker::kGeneratedPasswordLength) << "generated";
  auto container = engine_->FindContainer(local.id.Hex());
  ASSERT_TRUE(container) << "deployed under the package id";
  EXPECT_EQ(container->state, "running");
  EXPECT_NE(container->create_body.find("brivane/brivkit_backend:1.2"), std::string::npos)
      << container->create_body;
  EXPECT_NE(container->create_body.find(R"("HostPort":"9000")"), std::string::npos)
      << container->create_body;
  // The node reads its own copy of the file: nothing of the runtime folder is mounted.
  EXPECT_EQ(container->create_body.find(folder_->Path), std::string::npos)
      << container->create_body;
  // One upload into the container carries the config, in place of a mount.
  EXPECT_EQ(container->archives.size(), 1u);
  const fs::path conf = fs::path(folder_->GetDockersConfigsPath()) / (local.id.Hex() + ".conf");
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0) << conf;
  // The file holds the node's password in plain text, so only its owner may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(conf);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The generated password must be the same in the record and in the node's config, or the server
  // could not log in.
  EXPECT_NE(text.find("node:" + *local.host.password), std::string::npos) << text;
  EXPECT_NE(text.find("panel.example.com"), std::string::npos) << "the alias: " << text;

  auto list = Send("GET", "/packages");
  ASSERT_EQ(list.status, 200) << list.body;
  const json::value data = Data(list);
  const auto& servers = data.at("servers").as_array();
  ASSERT_EQ(servers.size(), 2u);
  for (const auto& s : servers) {
    EXPECT_EQ(s.at("host").at("password"), "********") << s;
  }
  // Searches the whole body, so a password that slipped into another field would be caught as
  // well.
  EXPECT_EQ(list.body.find("secret"), std::string::npos);
  EXPECT_EQ(list.body.find(*local.host.password), std::string::npos);
  EXPECT_FALSE(data.as_object().contains("view_host"));
  std::lock_guard lock(mu_);
  // Two adds give exactly two events: reading the list sends none.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].rfind("server_added ", 0), 0u);
  EXPECT_EQ(events_[0].find("secret"), std::string::npos) << events_[0];
}

TEST_F(ServersTest, OnlyAdminsAndChannelAdminsAndNeverWithoutTheGuard) {
  struct Case {
    std::optional<ProviderType> type;  // none: no provider in the context
    int status;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {ProviderType::kSuper, 403, "forbidden action (must be admin or channel admin)"},
           {ProviderType::kReseller, 403, "forbidden action (must be admin or channel admin)"},
           {ProviderType::kAnalytics, 403, "forbidden action (must be admin or channel admin)"},
           {std::nullopt, 500, "server internal error (Internal server error)"},
       }) {
    if (c.type) {
      caller_->type = *c.type;
    } else {
      caller_.reset();
    }
    // The ids are random and match no package, so a 403 also shows that the role is checked before
    // the lookup. The last case must give the same 500 on every route.
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/packages"},
             {"GET", "/package/versions"},
             {"POST", "/package/add"},
             {"PATCH", "/package/" + ObjectId::Generate().Hex() + "/edit"},
             {"DELETE", "/package/" + ObjectId::Generate().Hex() + "/remove"},
             {"GET", "/package/" + ObjectId::Generate().Hex() + "/version"}}) {
      auto r = Send(method, path, PackageBody("x", false, node_->base_url()));
      EXPECT_EQ(r.status, c.status) << method << " " << path;
      EXPECT_EQ(json::parse(r.body).at("error").at("message"), c.message.c_str()) << r.body;
    }
    // The case without a provider emptied the optional, and the code after the loop writes through
    // it.
    if (!caller_) caller_ = brivkit_models::DBProvider{};
  }
  caller_->type = ProviderType::kChannelAdmin;
  EXPECT_EQ(Send("GET", "/packages").status, 200);
  // The refused adds carried a valid body, so an empty store shows that they stopped before
  // Create.
  EXPECT_TRUE(Stored().empty());
}

TEST_F(ServersTest, BadBodiesUrlsAndVersionsAreRefusedAndStoreNothing) {
  // The message ends with a bracket and a quote, which would close a plain raw string, hence the
  // extra delimiter.
  const std::string parse = R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j";
  const std::string version = R"j({"error":{"code":-5000,"message":"invalid input (invalid version)"}})j";
  struct Case {
    std::string query;
    std::string body;
    std::string reply;
  };
  const std::string url = node_->base_url();
  // The cases move from broken JSON and missing or null members through wrong types and a blank
  // name to bad node URLs and bad versions. The version cases send a valid local body, so only the
  // version can be the cause. A Docker tag has at most 128 characters, so 200 are too many.
  for (const auto& c : std::vector<Case>{
           {"", "", parse},
           {"", "null", parse},
           {"", "[1]", parse},
           {"", R"({"name":"x"})", parse},
           {"", R"({"name":"x","description":"d","background_url":"","public_sso":false,"tags":[]})", parse},
           {"", R"({"name":"x","description":"d","background_url":"","public_sso":false,"tags":[],"host":null})", parse},
           {"", R"({"name":7,"description":"d","background_url":"","public_sso":false,"tags":[],"host":{"url":"http://h:1"}})", parse},
           {"", R"({"name":"x","description":"d","background_url":"","public_sso":"no","tags":[],"host":{"url":"http://h:1"}})", parse},
           {"", R"({"name":"  ","description":"d","background_url":"","public_sso":false,"tags":[],"host":{"url":"http://h:1"}})", parse},
           {"", PackageBody("x", false, "ftp://h:21"), parse},
           {"", PackageBody("x", false, "file:///etc/passwd"), parse},
           {"", PackageBody("x", false, "http://user:pw@h:80"), parse},
           {"", PackageBody("x", false, "http://h:70000"), parse},
           {"", PackageBody("x", false, "http://h"), parse},
           {"?version=a/b", PackageBody("x", true, url), version},
           {"?version=a:b", PackageBody("x", true, url), version},
           {"?version=a%20b", PackageBody("x", true, url), version},
           {"?version=.hidden", PackageBody("x", true, url), version},
           {"?version=" + std::string(200, 'a'), PackageBody("x", true, url), version},
       }) {
    auto r = Send("POST", "/package/add" + c.query, c.body);
    EXPECT_EQ(r.status, 400) << c.query << " " << c.body;
    // Compares the whole body: the caller gets no hint about which field was wrong.
    EXPECT_EQ(r.body, c.reply) << c.query << " " << c.body;
  }
  EXPECT_TRUE(Stored().empty());
  // A refused local add must not have reached the engine either.
  EXPECT_TRUE(engine_->Containers().empty());
}

TEST_F(ServersTest, PricesAreMadeOncePerConfiguredProviderAndKeptWhenUnchanged) {
  const std::string prices =
      R"("prices":[{"amount":5,"type":2,"currency":"USD","provider":0}],)";
  auto body = PackageBody("paid", false, node_->base_url());
  // Position 1 is just after the opening brace, so the prices become the first member.
  body.insert(1, prices);
  auto r = Send("POST", "/package/add", body);
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = Stored();
  ASSERT_EQ(stored.size(), 1u);
  // One sent price at two providers makes two entries, although the body names one provider.
  ASSERT_EQ(stored[0].prices.size(), 2u);
  const std::string first_pid = stored[0].prices[0].pid;

  // The same price again keeps its ids; a new amount gets new ones; no prices clears them.
  auto edit = [&](std::string prices_json) {
    auto b = PackageBody("paid", false, node_->base_url());
    // The edit body needs the package id as well. It comes from the copy read earlier, so `edit`
    // keeps addressing the same package.
    b.insert(1, R"("id":")" + stored[0].id.Hex() + R"(",)" + prices_json);
    return Send("PATCH", "/package/" + stored[0].id.Hex() + "/edit", b);
  };
  ASSERT_EQ(edit(prices).status, 200);
  EXPECT_EQ(Stored()[0].prices[0].pid, first_pid);
  ASSERT_EQ(edit(R"("prices":[{"amount":6,"type":2,"currency":"USD","provider":0}],)").status, 200);
  EXPECT_NE(Stored()[0].prices[0].pid, first_pid);
  // Without a price list the handler skips the price service and stores an empty list.
  ASSERT_EQ(edit("").status, 200);
  EXPECT_TRUE(Stored()[0].prices.empty());

  prices_.providers = 0;
  auto refused = Send("POST", "/package/add", body);
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body,
            R"j({"error":{"code":-5001,"message":"server internal error (External service unavailable)"}})j");
  // The prices are made before the record, so the refused add leaves the one package from before.
  EXPECT_EQ(Stored().size(), 1u);
}

// The endpoints are in the order a deploy calls them, so each round fails one step later and has
// more to undo.
TEST_F(ServersTest, AnEngineRefusingEachDeployCallInTurnLeavesNothingBehind) {
  for (const std::string endpoint :
       {"POST /images/create", "POST /containers/create", "PUT /containers/{id}/archive", "POST /containers/{id}/start",
       }) {
    // The engine's own text must not reach the caller; the reply is the general one for each step.
    engine_->Fail(endpoint, 500, "engine says no");
    auto r = Send("POST", "/package/add", PackageBody("local", true, "http://x:1"));
    EXPECT_EQ(r.status, 500) << endpoint;
    EXPECT_EQ(r.body,
              R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j")
        << endpoint;
    EXPECT_TRUE(Stored().empty()) << endpoint << ": the package is rolled back";
    EXPECT_TRUE(engine_->Containers().empty()) << endpoint << ": the container is removed";
    // Failures stay set until cleared, and the next round must get past this endpoint.
    engine_->ClearFailures();
  }
  // A port another program holds is named in the answer.
  engine_->Fail("POST /containers/{id}/start", 500,
                "driver failed programming external connectivity on endpoint x: Bind for "
                "0.0.0.0:9000 failed: port is already allocated");
  // The store is empty again after each round, so the first configured port, 9000, is chosen and
  // named in the reply.
  auto taken = Send("POST", "/package/add", PackageBody("local", true, "http://x:1"));
  EXPECT_EQ(taken.status, 500);
  EXPECT_EQ(taken.body,
            R"j({"error":{"code":-5001,"message":"server internal error (port 9000 is already in use)"}})j");
  EXPECT_TRUE(Stored().empty());
  EXPECT_TRUE(engine_->Containers().empty());
  engine_->ClearFailures();
  // A failed deploy uses up nothing: the same port can be given out at once.
  AddLocal();
  EXPECT_EQ(engine_->Containers().size(), 1u);
}

// Covers the three port situations: a used-up list, no list at all, and no manager to run a node.
TEST_F(ServersTest, LocalPortsHostsAndMissingManager) {
  AddLocal();
  AddLocal();
  // Ports 9000 and 9001 belong to the two packages above, so this add finds none.
  auto full = Send("POST", "/package/add", PackageBody("local", true, "http://x:1"));
  EXPECT_EQ(full.status, 500) << "don't have free ports";
  EXPECT_EQ(Stored().size(), 2u);

  // Without a configured list the handler picks a port itself, so the test can only check that it
  // is a real one.
  Build(true, {});
  DBPackage any = AddLocal();
  auto hp = any.host.GetHostAndPort();
  ASSERT_TRUE(hp);
  EXPECT_GT(hp->port, 0);

  // Rebuilding drops the manager but keeps the database, so `any` is still there to be edited.
  Build(false, {9000});
  // The edit moves a local package to remote, which would have to remove a container. substr(1)
  // drops the opening brace, because the text before it already has one.
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/package/add", PackageBody("local", true, "http://x:1")},
           {"GET", "/package/versions", ""},
           {"PATCH", "/package/" + any.id.Hex() + "/edit",
            R"({"id":")" + any.id.Hex() + "\"," + PackageBody("now remote", false, node_->base_url()).substr(1)},
       }) {
    auto r = Send(method, path, body);
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.body,
              R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j");
  }
  // Two packages from the start and one from the rebuild: the refused requests neither added nor
  // changed a record.
  EXPECT_EQ(Stored().size(), 3u);
  // A remote package needs no container, so it can be added without a manager.
  EXPECT_EQ(Send("POST", "/package/add", PackageBody("r", false, node_->base_url())).status, 200);
}

TEST_F(ServersTest, EditsKeepWhatTheNodeRunsWithAndMoveBetweenLocalAndRemote) {
  DBPackage local = AddLocal();
  // Taken after the add, so any later difference comes from the edit.
  const auto calls = engine_->Calls().size();
  auto edit = [&](const DBPackage& p, std::string body) {
    // Puts the id into the body as well as the path. Only the id of `p` is used, so an older copy
    // of a package serves just as well.
    body.insert(1, R"("id":")" + p.id.Hex() + R"(",)");
    return Send("PATCH", "/package/" + p.id.Hex() + "/edit", body);
  };
  // Staying local: new url, login and password are not applied, and the node is not touched.
  auto r = edit(local, PackageBody("renamed", true, "http://elsewhere:1",
                                   R"("login":"other","password":"changed")"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("host").at("password"), "********");
  DBPackage now = *db_.collection().service_collection.FindByID({}, local.id);
  EXPECT_EQ(now.name, "renamed");
  EXPECT_EQ(now.host.url, local.host.url);
  EXPECT_EQ(now.host.login, local.host.login);
  EXPECT_EQ(now.host.password, local.host.password);
  EXPECT_EQ(now.created_date, local.created_date);
  // An equal count proves that renaming a local package makes no engine call at all.
  EXPECT_EQ(engine_->Calls().size(), calls);

  // Local to remote removes the container; the mask keeps the stored password.
  r = edit(local, PackageBody("remote", false, node_->base_url(),
                              R"("login":"node","password":"********")"));
  ASSERT_EQ(r.status, 200) << r.body;
  now = *db_.collection().service_collection.FindByID({}, local.id);
  EXPECT_FALSE(now.local);
  EXPECT_EQ(now.host.url, node_->base_url());
  // The mask was sent, so the password the local node had must still be stored, not the eight
  // stars.
  EXPECT_EQ(now.host.password, local.host.password);
  EXPECT_FALSE(engine_->FindContainer(local.id.Hex()));

  // Remote to local deploys with "latest"; a failed deploy restores the record.
  engine_->Fail("POST /containers/create", 500, "no");
  r = edit(now, PackageBody("local again", true, "http://x:1"));
  // The record was already written as local when the deploy failed, so the checks below see the
  // rollback and not an early refusal.
  EXPECT_EQ(r.status, 500);
  DBPackage kept = *db_.collection().service_collection.FindByID({}, local.id);
  EXPECT_FALSE(kept.local);
  EXPECT_EQ(kept.name, "remote");
  engine_->ClearFailures();
  // The same edit succeeds once the engine works, so the failed try left nothing in the way.
  r = edit(now, PackageBody("local again", true, "http://x:1"));
  ASSERT_EQ(r.status, 200) << r.body;
  auto container = engine_->FindContainer(local.id.Hex());
  ASSERT_TRUE(container);
  EXPECT_NE(container->create_body.find("brivane/brivkit_backend:latest"), std::string::npos);

  // Back to remote when the container is already gone still succeeds.
  ASSERT_TRUE(containers_->RemoveContainer({}, local.id.Hex()));
  r = edit(now, PackageBody("remote", false, node_->base_url()));
  EXPECT_EQ(r.status, 200) << r.body;

  // Only the id matters here. An edit's failed lookup answers 500, where a delete's answers 400.
  DBPackage unknown_package;
  unknown_package.id = ObjectId::Generate();
  auto unknown = edit(unknown_package, PackageBody("x", false, node_->base_url()));
  EXPECT_EQ(unknown.status, 500);
  EXPECT_EQ(unknown.body,
            R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
}

// Two subscribers with the same access differ only in whose they are, so any difference after the
// delete comes from the caller's own list.
TEST_F(ServersTest, DeleteTakesThePackageFromTheCallersSubscribersAndRemovesTheContainer) {
  DBPackage local = AddLocal();
  auto& subs = db_.collection().subscriber_collection;
  auto& subscriptions = db_.collection().subscription_collection;
  auto grant = subscriptions.Create({}, {local.id, ""});
  ASSERT_TRUE(grant);
  // Both access paths are filled: the direct server entry and a subscription to the same package.
  // The handler has to clear each with its own call.
  auto make = [&](std::string email) {
    brivkit_models::DBSubscriberFields f;
    f.email = email;
    f.sid = email;
    f.servers = {local.id};
    f.subscriptions = {grant->id};
    auto s = subs.Create({}, f);
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  };
  auto own = make("own@example.com");
  auto other = make("other@example.com");
  // Limits what the delete may touch; the other subscriber is left out on purpose.
  caller_->subscribers = {own.id};

  auto r = Send("DELETE", "/package/" + local.id.Hex() + "/remove");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  EXPECT_TRUE(Stored().empty());
  EXPECT_FALSE(engine_->FindContainer(local.id.Hex()));
  auto own_now = subs.FindByID({}, own.id);
  auto other_now = subs.FindByID({}, other.id);
  EXPECT_TRUE(own_now->servers.empty());
  EXPECT_TRUE(own_now->subscriptions.empty());
  EXPECT_EQ(other_now->servers.size(), 1u) << "not the caller's";
  EXPECT_EQ(other_now->subscriptions.size(), 1u);
  EXPECT_TRUE(subscriptions.FindByIDs({}, std::vector{grant->id})->size() == 1)
      << "the subscription record itself stays";

  DBPackage gone = AddLocal();
  // The container is removed beforehand, so the delete meets a "not found" from the engine and
  // must still answer 200.
  ASSERT_TRUE(containers_->RemoveContainer({}, gone.id.Hex()));
  EXPECT_EQ(Send("DELETE", "/package/" + gone.id.Hex() + "/remove").status, 200);

  struct Case {
    std::string pid;
    int status;
    std::string reply;
  };
  for (const auto& c : std::vector<Case>{
           {ObjectId::Generate().Hex(), 400,
            R"j({"error":{"code":-5008,"message":"query params (Database operation failed)"}})j"},
           {"xyz", 400, R"j({"error":{"code":-5008,"message":"query params (Validation failed)"}})j"},
       }) {
    // An unknown id fails at the lookup and a malformed one before it; both are 400 with code
    // -5008 and differ only in the text.
    auto d = Send("DELETE", "/package/" + c.pid + "/remove");
    EXPECT_EQ(d.status, c.status);
    EXPECT_EQ(d.body, c.reply);
  }
  std::lock_guard lock(mu_);
  // The refused deletes come last and send nothing, so the newest event is still the one from a
  // successful delete.
  EXPECT_EQ(events_.back().rfind("server_removed ", 0), 0u);
}

TEST_F(ServersTest, VersionsListTheLocalImagesAfterLatest) {
  // Without a single image the default tag is still offered.
  auto r = Send("GET", "/package/versions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"local":["latest"]}})");
  engine_->AddImage({"sha256:1", {"brivane/brivkit_backend:latest"}, {}});
  // The second image brings "1.2" and repeats "latest"; the repeat is dropped and "1.2" follows
  // the default.
  engine_->AddImage({"sha256:2", {"brivane/brivkit_backend:1.2", "brivane/brivkit_backend:latest"}, {}});
  EXPECT_EQ(Send("GET", "/package/versions").body, R"({"data":{"local":["latest","1.2"]}})");
  // A failing engine shortens the list but does not fail the request.
  engine_->Fail("GET /images/json", 500, "down");
  EXPECT_EQ(Send("GET", "/package/versions").body, R"({"data":{"local":["latest"]}})");
  engine_->ClearFailures();
  // A closed manager must behave like an engine that is down, not like a missing one, which would
  // give a 500.
  containers_->Close({}, {});
  EXPECT_EQ(Send("GET", "/package/versions").body, R"({"data":{"local":["latest"]}})");
}

TEST_F(ServersTest, ServerVersionAsksTheNodeAndShowsItsFailuresSanitised) {
  DBPackage remote = AddRemote();
  auto r = Send("GET", "/package/" + remote.id.Hex() + "/version");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply is the project part of the node's stats, not the whole of them.
  EXPECT_EQ(Data(r), json::parse(R"({"project":"media-node","version":"1.4.2"})"));
  const std::string internal =
      R"j({"error":{"code":-5001,"message":"server internal error (Internal server error)"}})j";
  // Refused login, unreadable reply, a reply of 2097152 bytes against a limit of 1048576, a
  // dropped connection and a node that never answers: the caller must not be able to tell them
  // apart.
  for (const auto& reply : std::vector<fake_node::Reply>{
           {.status = 401, .body = R"({"error":"no"})"},
           {.status = 200, .body = "garbage"},
           {.status = 200, .body = std::string(2 << 20, 'x')},
           {.close = true},
           {.stall = true},
       }) {
    node_->Script("/server/stats", reply);
    auto v = Send("GET", "/package/" + remote.id.Hex() + "/version");
    EXPECT_EQ(v.status, 500) << v.body.substr(0, 100);
    EXPECT_EQ(v.body, internal);
    // The stalled connection is let go before the reset, so the next round starts with a free
    // node.
    node_->ReleaseStalled();
    node_->Reset();
  }
  // Fails at the lookup, so no node is asked and the text is the database one.
  auto missing = Send("GET", "/package/" + ObjectId::Generate().Hex() + "/version");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body,
            R"j({"error":{"code":-5001,"message":"server internal error (Database operation failed)"}})j");
}

// Prints timings and checks no limit on them. It is disabled, so it runs only when asked for with
// --gtest_also_run_disabled_tests.
TEST_F(ServersTest, DISABLED_ListCostWithFiftyPackages) {
  for (int i = 0; i < 50; ++i) AddRemote("p" + std::to_string(i));
  const int rounds = 200;
  auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; ++i) ASSERT_EQ(Send("GET", "/packages").status, 200);
  auto list_us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - began).count() / rounds;
  began = std::chrono::steady_clock::now();
  // The same read without HTTP, masking or JSON, so the gap between the two averages is what the
  // handler and transport add.
  for (int i = 0; i < rounds; ++i) ASSERT_TRUE(db_.collection().service_collection.List({}));
  auto find_us = std::chrono::duration_cast<std::chrono::microseconds>(
                     std::chrono::steady_clock::now() - began).count() / rounds;
  const auto node_requests = node_->Requests().size();
  std::cout << "list of 50 over HTTP: " << list_us << " us; bare List: " << find_us
            << " us; node requests: " << node_requests << "\n";
  engine_->Calls();
  began = std::chrono::steady_clock::now();
  const auto before = engine_->Calls().size();
  AddLocal();
  auto deploy_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - began).count();
  // The count before the add is subtracted, so the figure covers this one deploy.
  std::cout << "local add: " << deploy_ms << " ms, engine calls: " << engine_->Calls().size() - before
            << "\n";
}

}  // namespace
}  // namespace panel
