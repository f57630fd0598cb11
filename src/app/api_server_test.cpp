/*
 * Runs the whole daemon inside the test process, against a shared test database and fake outside
 * services, and checks it by its HTTP replies, its log file and the records it stores. The usual
 * path is Initialize with a Config, Run on a thread of its own, WaitServing before the first
 * request, then Stop, join and DeInitialize, in that order. The fixture gives a test its own
 * directory for the runtime folder, the log and the share folder. The database outlives a test, so
 * tests either use identifiers of their own or empty a collection first. Brand settings that are
 * read at start are saved in an earlier cycle over the same directory, and the next Initialize
 * picks them up.
 */
#include "src/app/api_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/jwt/jwt.h"
#include "lib/quenkit/files.h"
#include "src/app/docker/config_file.h"
#include "src/app/payment/stripe.h"
#include "src/app/store/test_devdb.h"
#include "src/app/test_log.h"
#include "tests/support/fake_crm/fake_crm.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/fake_instagram/fake_instagram.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/fake_payments/fake_stripe.h"
#include "tests/support/fake_shop/fake_shop.h"
#include "tests/support/fake_smtp/fake_smtp.h"
#include "tests/support/http_test_server/http_test_server.h"
#include "tests/support/telegram/init_data.h"

namespace app {
namespace {

using namespace std::chrono_literals;
using store::testing::devdb;
using testing::CapturedLog;
using ::testing::HasSubstr;

// Holds the directory and builds options and configurations, but no server. Tests make their own
// servers because several of them need more than one start over the same directory, with the saved
// brand and the log carried from one to the next.
class APIserverTest : public ::testing::Test {
 protected:
  // Leaves an empty directory behind. The runtime folder and the share folder inside it are not
  // made here: the first is left to Initialize, the second to the tests that need templates.
  void SetUp() override {
    // The process id keeps two runs of the binary apart and the test name keeps the tests of one
    // run apart. Process 4242 running ConfiguredPublicBaseURL, for instance, gets
    // "apiserver-4242-ConfiguredPublicBaseURL" under the temporary directory.
    root_ = std::filesystem::path(::testing::TempDir()) /
            ("apiserver-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again after a run that ended without TearDown. Without this
    // line, an old brand.conf would be loaded as the saved brand, and old log lines could satisfy
    // the checks on Log().
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  // Runs after the test body has returned, so the servers declared in the body are already
  // destroyed when their files go.
  void TearDown() override { std::filesystem::remove_all(root_); }

  // Returns a fresh object on each call, so a test may change its copy (limits, clock, socket
  // path, service addresses) without touching the others. The options must be complete before they
  // go to the APIserver constructor.
  APIserver::Options Options() {
    APIserver::Options o;
    o.runtime_folder = (root_ / "runtime_folder").string();
    o.http.io_threads = 1;
    o.http.worker_threads = 2;
    // Replaces the reading of the real machine with zeros, so that the statistics are the same on
    // any host. CyclesServeAndRebuildFromScratch relies on it when it expects a load average of "0
    // 0 0".
    o.read_host = [] { return stats::Readings{}; };
    return o;
  }
  // The smallest configuration that starts. Port 0 asks the kernel for a free port, so runs side
  // by side do not collide; the real number comes from port() once WaitServing has returned true.
  config::Config Config(std::string host = "127.0.0.1:0") {
    config::Config c;
    c.settings.host = std::move(host);
    // Must be the file that Log() reads, and must be absolute:
    // InvalidLogPathKeepsThePreviousOutput shows that a relative path is turned down and the
    // output stays where it was.
    c.settings.log_path = (root_ / "lomvirad.log").string();
    c.settings.log_level = "info";
    // Names a directory that need not exist. A start without templates succeeds and says so in the
    // log; tests that send confirmation mails or render pages fill it before Initialize.
    c.settings.share_folder = (root_ / "share").string();
    // The two signing keys must both be set and must differ, or Initialize fails.
    // CrmTokenKeyMustDifferFromTheOtherKeys repeats these two literals, so a change here has to be
    // made there as well.
    c.settings.jwt = {"provider", "subscriber"};
    // The same database for all configurations made here, so records survive DeInitialize and are
    // seen by later servers and later tests.
    c.db_path = devdb->uri();
    return c;
  }
  // One cycle that saves the brand with its mails going to the SMTP server at `smtp_port`.
  void SaveBrandMailer(const config::Config& config, int smtp_port) {
    // Run is not needed: the brand handler works as soon as Initialize has succeeded. A failed
    // ASSERT leaves only this helper, not the calling test, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    APIserver server("conf", Options());
    ASSERT_TRUE(server.Initialize(config));
    // The current brand is fetched, changed and handed back whole, so that the settings this
    // helper does not touch keep their values.
    auto brand = server.brand_handler()->GetBrand();
    ASSERT_TRUE(brand);
    quenkit::Notification mail;
    mail.email_service =
        quenkit::EmailServerSettings{"127.0.0.1", "tv@example.com", "pw", smtp_port};
    brand->user_verification = mail;
    // Stores the brand in this test's runtime folder. The caller's next Initialize has to use the
    // same root_, or it would start with a brand that has no mail server.
    ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));
    ASSERT_TRUE(server.DeInitialize());
  }
  // Gives the whole file as it stands, with the lines of all cycles run so far in this test. Lines
  // written while closing are there only after DeInitialize. A missing file gives an empty string,
  // so a HasSubstr check fails with a readable message.
  std::string Log() const {
    std::ifstream in(root_ / "lomvirad.log");
    // Stream-buffer iterators copy the bytes unchanged, white space and terminal colour codes
    // included; reading with >> would drop the blanks the expected texts contain.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Parent of "runtime_folder", "lomvirad.log" and "share". It stays the same through all cycles
  // of a test, which is what lets one server find what an earlier one saved.
  std::filesystem::path root_;
};

// Fetches a path from the server on the loopback address. An HTTP error status still comes back as
// a value, so callers first assert the Result (the exchange took place) and then compare the
// status. The path must start with a slash, since it is put straight after the port.
platform::Result<platform::httpclient::Response> Get(std::uint16_t port, const std::string& path) {
  static platform::httpclient::Client client;
  platform::httpclient::Request r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  // Bounds a server that accepts the connection but never answers: the test then fails instead of
  // hanging.
  r.total_timeout = 10s;
  return client.Do(r);
}

TEST_F(APIserverTest, CyclesServeAndRebuildFromScratch) {
  APIserver server("conf", Options());
  // Both rounds use one server object. If DeInitialize or the next Initialize kept anything of the
  // first round, the second would find at least one counted request and fail on the check for zero
  // below.
  for (int cycle = 0; cycle < 2; ++cycle) {
    ASSERT_TRUE(server.Initialize(Config()));
    // In the first round the directory was empty before Initialize, so the file's presence shows
    // that the start itself writes a brand file when there is none.
    EXPECT_TRUE(std::filesystem::exists(root_ / "runtime_folder" / "brand.conf"));
    auto stats = server.GetServerStats();
    EXPECT_EQ(stats.runtime().http.requests_count, 0u);  // counters start afresh each cycle
    EXPECT_EQ(stats.runtime().machine.load_average, "0 0 0");
    EXPECT_EQ(stats.credits_remaining, 0u);
    EXPECT_EQ(server.GetServerBalance().balance, 0);

    // Written by the serving thread and read after join, which orders the two accesses; no lock is
    // needed.
    APIserver::RunResult result;
    std::thread run([&] { result = server.Run(); });
    // Requests must wait for this: the configured port is 0, so port() has no usable number until
    // the server is listening.
    ASSERT_TRUE(server.WaitServing(10s));
    auto reply = Get(server.port(), "/panel_pro/api/no/such/route");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(reply->status, 404);  // no row: the router's own answer
    EXPECT_EQ(reply->body, "404 page not found");
    // A lower bound, because the request above is the one certain to have been counted.
    EXPECT_GE(server.GetServerStats().runtime().http.requests_count, 1u);
    server.Stop();
    server.Stop();  // a second stop in the same cycle does nothing
    // Run has to return before DeInitialize takes down what it is working with.
    run.join();
    EXPECT_FALSE(result.failed);
    ASSERT_TRUE(server.DeInitialize());
  }
  // Read once, after both cycles, so a match may come from either of them: these checks show that
  // a line is written, not how often.
  auto log = Log();
  // "\33" is the octal escape for the ESC character and "\33[0m" ends a terminal colour. The level
  // tag is therefore coloured in the log file too, and the message starts after the reset.
  EXPECT_THAT(log, HasSubstr("[INFO]\33[0m Running "));
  EXPECT_THAT(log, HasSubstr("Database connection has been opened, version: "));
  EXPECT_THAT(log, HasSubstr("EPG will be updated every: 0 seconds"));
  EXPECT_THAT(log, HasSubstr("Started http loop"));
  EXPECT_THAT(log, HasSubstr("Finished http loop"));
  EXPECT_THAT(log, HasSubstr("Database connection has been closed"));
  EXPECT_THAT(log, HasSubstr("Quiting "));
  // The share folder of the test has no templates: said at every start.
  EXPECT_THAT(log, HasSubstr("has no templates"));
  // Neither has its configuration a token lifetime.
  EXPECT_THAT(log, HasSubstr("settings.exp_time is 0: player access tokens and portal sign-ins "
                             "expire as soon as they are issued"));
}

// Covers a stop that arrives between Initialize and Run, as a signal early in the start might
// bring it. The stop has to be remembered by the cycle it was made in, and forgotten by the next
// one.
TEST_F(APIserverTest, StopBeforeRunMakesRunReturnAtOnce) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  server.Stop();
  // Called on the test's own thread on purpose: if the earlier stop were lost, Run would serve on
  // and the test would never get past this line.
  auto result = server.Run();
  EXPECT_FALSE(result.failed);
  // Still 0 because Run returned without listening, so there was no port to report.
  EXPECT_EQ(server.port(), 0);
  ASSERT_TRUE(server.DeInitialize());
  // The next cycle is not affected by the earlier stop.
  ASSERT_TRUE(server.Initialize(Config()));
  // If the stop from the first cycle were still pending, this Run would return at once and
  // WaitServing could not succeed.
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// Occupies a loopback port with a plain socket and then tells the server to use exactly that port.
// The failure has to come back through the result of Run, with the server still able to close in
// order.
TEST_F(APIserverTest, TakenAddressFailsTheRunWithoutEndingTheProcess) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  // The value-initialised struct leaves sin_port at 0, so bind picks a free port. A fixed number
  // could already be in use on the machine, and the test would fail in its own set-up.
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening, and not just binding, keeps the address taken even for a server that sets
  // SO_REUSEADDR before it binds.
  ASSERT_EQ(::listen(fd, 1), 0);
  // getsockname reads this as the size of the buffer and overwrites it with the size of the
  // address, so it has to be set before the call.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // The port is stored in network byte order. Without ntohs, port 40000 (0x9C40) would be read as
  // 16540 (0x409C) on a little-endian machine, and the server would be given an address nobody
  // holds.
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  APIserver server("conf", Options());
  // Initialize succeeds although the address is taken: the listening socket is opened in Run, and
  // the conflict shows up there.
  ASSERT_TRUE(server.Initialize(Config(host)));
  auto result = server.Run();
  // The two flags are separate answers: "failed" says the run ended in an error, "fatal" stays
  // false for an address in use. DeInitialize is expected to work afterwards as after a normal
  // run.
  EXPECT_TRUE(result.failed);
  EXPECT_FALSE(result.fatal);
  ASSERT_TRUE(server.DeInitialize());
  ::close(fd);
  EXPECT_THAT(Log(), HasSubstr("http loop error: "));
}

// Spoils one thing at a time in an otherwise working set-up and checks which step of Initialize
// reports it. The texts name the step, and what follows the prefix is the detail of that failure.
TEST_F(APIserverTest, FatalStartFailuresCarryTheirTexts) {
  // "setup" changes the configuration, the test directory or both before the start; "text" is the
  // beginning the error message must have; "name" only labels a failed check.
  struct Case {
    const char* name;
    std::function<void(config::Config&, const std::filesystem::path& root)> setup;
    const char* text;
  };
  const Case cases[] = {
      {"runtime folder is a file",
       [](config::Config&, const std::filesystem::path& root) {
         // A plain file stands where Initialize needs a directory, so the runtime folder can be
         // neither created nor used.
         std::ofstream(root / "runtime_folder") << "x";
       },
       "error initialize runtime folder: "},
      {"broken brand file",
       [](config::Config&, const std::filesystem::path& root) {
         std::filesystem::create_directories(root / "runtime_folder");
         // The bracket is never closed, so the file cannot be parsed. This also shows that a
         // broken brand file stops the start and is not quietly replaced by a new one.
         std::ofstream(root / "runtime_folder" / "brand.conf") << "title: [unclosed\n";
       },
       "error load brand config file: "},
      {"empty provider key",
       [](config::Config& c, const std::filesystem::path&) {
         c.settings.jwt.provider_secret_key = "";
       },
       "failed to create provider auth manager: provider JWT secret key is required"},
      {"one key for the panel and the players",
       [](config::Config& c, const std::filesystem::path&) {
         // Both keys now hold "subscriber". With a shared key, a token signed for a player would
         // also verify as one of the panel, so the start refuses the pair.
         c.settings.jwt.provider_secret_key = c.settings.jwt.subscriber_secret_key;
       },
       "failed to create provider auth manager: settings.jwt.provider_secret_key must differ "
       "from settings.jwt.subscriber_secret_key"},
      {"empty subscriber key",
       [](config::Config& c, const std::filesystem::path&) {
         // The panel's key is untouched and still differs from this one, so the panel's manager is
         // created and the error comes from the players' manager that follows.
         c.settings.jwt.subscriber_secret_key = "";
       },
       "failed to create client auth manager: client JWT secret key is required"},
      {"database URI invalid",
       [](config::Config& c, const std::filesystem::path&) { c.db_path = "not a uri"; },
       "error initialize database: "},
  };
  // The directory is emptied for each case because the cases leave things in it: the file called
  // "runtime_folder" from the first would stand in the way of the directory the second one makes.
  for (const auto& c : cases) {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    auto cfg = Config();
    c.setup(cfg, root_);
    APIserver server("conf", Options());
    auto r = server.Initialize(cfg);
    ASSERT_FALSE(r) << c.name;
    // rfind with position 0 can match nowhere but at the start, so the result 0 means "begins
    // with" and anything else is npos. The rest of the message is left open because it comes from
    // lower layers.
    EXPECT_EQ(r.error().message().rfind(c.text, 0), 0u) << c.name << ": " << r.error().message();
    (void)server.DeInitialize();
  }
}

// Drives the periodic machine sample with a clock the test moves by hand, and follows one reading
// from read_host into the statistics and one price from the configuration into the balance.
TEST_F(APIserverTest, RunArmsTheStatisticsSampleOnTheLoop) {
  // Shared with the server through the options, so that Advance below is seen by the loop's timers
  // and the test need not wait for real seconds.
  auto clock = std::make_shared<quenkit::ManualClock>();
  auto options = Options();
  options.loop_clock = clock;
  options.read_host = [] {
    stats::Readings r;
    // A fixed and recognisable time in milliseconds. The check further down can only succeed if
    // the sample came from this function and not from the host's clock.
    r.now = 1'700'000'000'000;
    return r;
  };
  APIserver server("conf", options);
  auto cfg = Config();
  cfg.settings.hardware_price_per_month = 100;
  ASSERT_TRUE(server.Initialize(cfg));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  // Being in service is not enough for a sample: until the manual clock moves, the timestamp keeps
  // its initial 0. The loop below uses that 0 as its sign that nothing has arrived yet.
  EXPECT_EQ(server.GetServerStats().runtime().machine.utc_timestamp, 0);
  // Far enough for the sample to fall due. It is taken by the server and not inside this call, so
  // the result may appear a moment later.
  clock->Advance(10s);
  // Measured on the real steady clock, since the manual one no longer moves. If the sample is
  // never taken, the loop ends after ten seconds and the check after it reports the missing value.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.GetServerStats().runtime().machine.utc_timestamp == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server.GetServerStats().runtime().machine.utc_timestamp, 1'700'000'000'000);
  // The price of a month is spread evenly over its seconds: 100 is divided by the days of a month
  // and then by the seconds of a day. The result is a few hundred-thousandths, so the tolerance of
  // 1e-12 only absorbs floating-point rounding.
  EXPECT_NEAR(server.GetServerBalance().speed, 100 / kDaysInMonth / kSecondsInDay, 1e-12);
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// Prepares a log file of a given size before the start and sees whether its contents survive.
TEST_F(APIserverTest, OversizedLogFileIsStartedAfresh) {
  struct Case {
    std::uintmax_t size;
    bool kept;
  };
  // The two cases sit on either side of the limit: one byte above it the old contents go, and at
  // exactly the limit they stay. The comparison in the server must therefore be "greater than".
  for (const Case c :
       {Case{quenkit::kMaxLogFileSize + 1, false}, Case{quenkit::kMaxLogFileSize, true}}) {
    // resize_file needs an existing file, so an empty one is made first; the stream is closed at
    // once. Growing the file by resizing avoids writing all its bytes.
    std::ofstream(root_ / "lomvirad.log", std::ios::trunc).close();
    std::filesystem::resize_file(root_ / "lomvirad.log", c.size);
    APIserver server("conf", Options());
    ASSERT_TRUE(server.Initialize(Config()));
    ASSERT_TRUE(server.DeInitialize());
    auto size = std::filesystem::file_size(root_ / "lomvirad.log");
    // Starting and closing both write to the log, so a file that was kept ends up longer than it
    // began, and one started afresh holds just those few lines. "Longer than before" is therefore
    // the same as "kept".
    EXPECT_EQ(size > c.size, c.kept) << c.size << " -> " << size;
  }
}

// Stores a package whose host is a fake node and a subscriber with one device, then checks which
// device ids arrive at the node over HTTP.
TEST_F(APIserverTest, DeviceSyncReachesTheMediaNodeThroughTheRealClient) {
  auto node = fake_node::FakeNode::Start();
  ASSERT_TRUE(node) << node.error().message();
  APIserver server("conf", Options());
  // The server is never run here: the database and the jobs are ready after Initialize, and the
  // calls go out from the daemon, not into it.
  ASSERT_TRUE(server.Initialize(Config()));
  const auto& c = server.database().collection();
  const store::Ctx ctx;
  brivkit_models::DBPackageFields package;
  package.visible = true;
  package.host.url = (*node)->base_url();
  // The package goes in first because the subscriber refers to it by the id that Create returns.
  auto stored = c.service_collection.Create(ctx, package);
  ASSERT_TRUE(stored) << stored.error().message();
  brivkit_models::DBSubscriberFields subscriber;
  subscriber.email = "sync@example.test";
  subscriber.status = brivkit_models::front::StatusSubscriber::kActive;
  // This reference ties the device to the node: the subscriber holds the package, and the package
  // names the node's address.
  subscriber.servers = {stored->id};
  brivkit_models::DBDevice device;
  device.id = platform::ObjectId::Generate();
  device.status = brivkit_models::front::DeviceStatus::kActive;
  subscriber.devices = {device};
  ASSERT_TRUE(c.subscriber_collection.Create(ctx, subscriber));

  // Called directly instead of waiting for its timer. The node is asked for the result on the next
  // line, so the call has to have finished its requests when it returns.
  server.jobs()->SyncAllowedDevicesToNodes();
  auto synced = (*node)->SyncedDevices();
  // One call with one id in it. Other tests may have left subscribers in the shared database, but
  // none of them holds the package created here, so their devices do not belong in this list.
  ASSERT_EQ(synced.size(), 1u);
  EXPECT_EQ(synced[0], std::vector<std::string>{device.id.Hex()});
  ASSERT_TRUE(server.DeInitialize());
}

// The configured node time-out reaches the clients the daemon makes: a node that stalls ends the
// call after `node_timeout` (1 s), not after the 30 s default.
TEST_F(APIserverTest, NodeTimeoutFromTheConfigurationBoundsNodeCalls) {
  // This node is scripted to accept the sync request and then leave it unanswered, which is the
  // case that only a time-out can end.
  auto node = fake_node::FakeNode::Start();
  ASSERT_TRUE(node) << node.error().message();
  (*node)->Script("/server/db/sync_devices", fake_node::Reply{.stall = true});
  APIserver server("conf", Options());
  auto config = Config();
  config.settings.node_timeout = 1;
  ASSERT_TRUE(server.Initialize(config));
  brivkit_models::DBPackageFields package;
  package.visible = true;
  package.host.url = (*node)->base_url();
  ASSERT_TRUE(server.database().collection().service_collection.Create(store::Ctx{}, package));

  // Runs on another thread so that the test can watch the clock. Called directly, a request that
  // ignored the configured limit would block the test itself.
  auto sync = std::async(std::launch::async, [&] { server.jobs()->SyncAllowedDevicesToNodes(); });
  // Ten seconds separate the two possible limits: a call bound by the configured 1 s is over long
  // before, one on the 30 s default is still waiting. The answer is recorded before the node is
  // released, so the release cannot turn a failure into a pass.
  const bool ended = sync.wait_for(10s) == std::future_status::ready;
  (*node)->ReleaseStalled();
  // Comes after the release because get waits for the job to end; the other way round, a request
  // still held by the node would keep the test here.
  sync.get();
  EXPECT_TRUE(ended);
  // The log must name the node and the cause. The word "Timeout" distinguishes this ending from a
  // refused connection or a reply cut short.
  EXPECT_THAT(Log(), HasSubstr("SyncDevices: failed to sync to " + (*node)->base_url() +
                               ": failed to execute HTTP request for SyncDevices: Timeout"));
  ASSERT_TRUE(server.DeInitialize());
}

// A bad log path is not a reason to refuse the start. The daemon reports it and goes on writing to
// the output that was set before.
TEST_F(APIserverTest, InvalidLogPathKeepsThePreviousOutput) {
  // Has to exist before Initialize: it takes the place of the previous output, which is the one
  // expected to stay in force.
  CapturedLog log;
  APIserver server("conf", Options());
  auto cfg = Config();
  cfg.settings.log_path = "relative.log";
  ASSERT_TRUE(server.Initialize(cfg));
  ASSERT_TRUE(server.DeInitialize());
  EXPECT_THAT(log.All(), HasSubstr("invalid path format 'relative.log'"));
  // This line is written while closing, so finding it here shows that the captured output was kept
  // until the end and not just for the first complaint.
  EXPECT_THAT(log.All(), HasSubstr("Quiting "));
}

// The general form of Get, for requests where the method, a body or headers matter. As there, a
// refusal by the server is a value with its status, so the tests can compare 401, 413 or 503
// directly.
platform::Result<platform::httpclient::Response> Send(std::uint16_t port, std::string method,
                                                      const std::string& path,
                                                      std::string body = "",
                                                      platform::http::Headers headers = {}) {
  static platform::httpclient::Client client;
  platform::httpclient::Request r;
  r.method = std::move(method);
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.total_timeout = 10s;
  return client.Do(r);
}

// Bytes curl would never send: a reply read until the server closes (or 10 s pass).
std::string RawExchange(std::uint16_t port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Must be in network byte order, the counterpart of the ntohs used when a port is read back from
  // a socket.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Ten seconds and no microseconds. The limit holds for each recv call, not for the whole
  // exchange; when it runs out, recv returns -1 and the loop below ends with what has arrived.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  // A failed connection or a request sent in part gives an empty reply. The matchers used on the
  // result all want some text, so such a failure cannot pass unnoticed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    // 0 means that the server has closed and a negative value an error or a time-out; both end the
    // loop. Callers send "Connection: close", because a connection kept open would hold them here
    // until the time-out.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

// The daemon's own table: the static mounts, the fixed routes, the router's own replies, the
// platform's limits, and a Host that must not become the public base URL.
TEST_F(APIserverTest, RouteTableOfTheServerCore) {
  auto options = Options();
  // Lowered so that small requests can cross the limits: the 16 KiB header further down exceeds
  // these 8 KiB, and the 128 KiB body exceeds the 64 KiB on the next line, while the ordinary
  // requests stay well below both.
  options.http.max_header_bytes = 8 * 1024;
  options.http.max_body_bytes = 64 * 1024;
  APIserver server("conf", options);
  ASSERT_TRUE(server.Initialize(Config()));
  { std::ofstream(root_ / "runtime_folder" / "static" / "x.png") << "PNG"; }
  // x.png was written after Initialize because the static folder inside the runtime folder is made
  // there; an output stream creates files but no directories.
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();

  auto file = Get(port, "/panel_pro/api/runtime_folder/static/x.png");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "PNG");
  EXPECT_EQ(file->headers.Get("Content-Type"), "image/png");
  // Four ways to ask for the brand file, which lies one level above the static folder: plain dots,
  // encoded dots, an encoded slash and the direct path. The file does exist, so a 404 means that
  // the mount does not reach it, not that there is nothing to find.
  for (const char* path : {"/panel_pro/api/runtime_folder/static/../brand.conf",
                           "/panel_pro/api/runtime_folder/static/%2e%2e/brand.conf",
                           "/panel_pro/api/runtime_folder/static/..%2fbrand.conf",
                           "/panel_pro/api/runtime_folder/brand.conf"}) {
    auto r = Get(port, path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404) << path;
    EXPECT_EQ(r->body, "404 page not found") << path;
  }
  // The body is not JSON and is still acknowledged, so this route answers without looking at what
  // it was sent.
  auto ack = Send(port, "POST", "/panel_pro/api/provisioning/entitlements", "anything");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->status, 200);
  EXPECT_EQ(ack->body, R"({"data":null})");
  // No shop handler: the shop's order webhook is answered, not left to the router's 404.
  auto shop = Send(port, "POST", "/panel_pro/api/woocommerce/order_updated", "{}");
  ASSERT_TRUE(shop);
  EXPECT_EQ(shop->status, 503);
  EXPECT_EQ(
      shop->body,
      R"j({"error":{"code":-5001,"message":"server internal error (WooCommerce not configured)"}})j");
  // The sign-up and its poll are served (the sign-up with the panel's credit checker): an empty
  // form is refused by the sign-up's decoder, not by the client guard.
  auto poll = Get(port, "/panel_pro/api/client/verify_status?email=None@Example.com");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200);
  // An address without an account gets an ordinary "not verified" and no error status.
  EXPECT_EQ(poll->body, R"({"data":{"verified":false}})");
  auto signup = Send(port, "POST", "/panel_pro/api/client/signup", "{}");
  ASSERT_TRUE(signup);
  EXPECT_EQ(signup->status, 400) << signup->body;

  // The platform's limits stand in front of every route.
  platform::http::Headers big;
  big.Set("X-Big", std::string(16 * 1024, 'a'));
  auto header = Send(port, "GET", "/panel_pro/api/", "", big);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->status, 431);
  auto body =
      Send(port, "POST", "/panel_pro/api/provisioning/entitlements", std::string(128 * 1024, 'b'));
  // The same route took a short body of any kind above, so the refusal can only come from the size
  // limit, before the handler.
  ASSERT_TRUE(body);
  EXPECT_EQ(body->status, 413);

  // A Host with a path or a line break never becomes the base of links.
  EXPECT_THAT(RawExchange(port,
                          "GET /panel_pro/api/x HTTP/1.1\r\nHost: evil.example/reset\r\n"
                          "Connection: close\r\n\r\n"),
              HasSubstr("404 page not found"));
  // The carriage return without a line feed sits inside the Host value. Such a request is
  // malformed and is refused with 400, whereas the Host with a path above is well formed enough to
  // be routed and get the router's 404.
  EXPECT_THAT(RawExchange(port,
                          "GET /panel_pro/api/x HTTP/1.1\r\nHost: evil.example\rX: y\r\n"
                          "Connection: close\r\n\r\n"),
              ::testing::StartsWith("HTTP/1.1 400"));
  EXPECT_EQ(server.brand_services()->PublicBaseURL(), "https://127.0.0.1:" + std::to_string(port));

  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
  auto log = Log();
  EXPECT_THAT(log, HasSubstr("settings.public_base_url is not set: links in e-mails follow the "
                             "request's Host header"));
  EXPECT_THAT(log, HasSubstr("settings.api_key is not set: the statistics and partner API are "
                             "disabled"));
}

// The subscriber's own routes are served behind the client guard with a real access token:
// account, item state, views and playlists.
TEST_F(APIserverTest, PlayerStateRoutesBehindTheGuard) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  const auto device = platform::ObjectId::Generate();
  // Just an id: no package with it is stored. The routes below take the subscriber's own list of
  // servers as enough to work on it.
  const auto package = platform::ObjectId::Generate();
  brivkit_models::DBSubscriberFields fields;
  fields.email = "state-" + device.Hex() + "@example.com";
  fields.status = brivkit_models::front::StatusSubscriber::kActive;
  fields.exp_date = platform::record::DateTime::FromUnixMillis(0);  // not started yet
  fields.sid = device.Hex();  // the sid index is unique; the test binary shares one database
  fields.servers = {package};
  brivkit_models::DBDevice d;
  d.id = device;
  d.status = brivkit_models::front::DeviceStatus::kActive;
  // Comes back unchanged as the balance in the first case of the table.
  d.balance = 1.5;
  fields.devices = {d};
  auto created = server.database().collection().subscriber_collection.Create(
      store::Ctx::After(10s), fields);
  ASSERT_TRUE(created) << created.error().message();
  // Made by the daemon's own token manager, so the guard checks a real signature. The lifetime is
  // given here because the test configuration has no exp_time, and a token from a normal sign-in
  // would expire as soon as it was issued.
  auto token = server.client_auth()->NewClientAccessJWT(fields.email, device.Hex(), 3600);
  ASSERT_TRUE(token);
  platform::http::Headers auth;
  auth.Set("Authorization", "Bearer " + *token);

  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  const std::string pid = package.Hex();
  // The cases are run in the order listed, and the order matters: the view has to be posted before
  // the count of 1 can be read. An empty "reply" means that the body is not compared.
  struct Case {
    std::string method, path, body;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/panel_pro/api/client/balance", "", 200, R"({"data":{"balance":1.5,"speed":0}})"},
      {"POST", "/panel_pro/api/client/content/" + pid + "/vod/film1/favorite",
       R"({"favorite":true})", 200, R"({"data":null})"},
      {"POST", "/panel_pro/api/client/content/" + pid + "/vod/film1/views", "", 200, ""},
      {"GET", "/panel_pro/api/client/content/" + pid + "/vod/film1/views", "", 200,
       R"({"data":1})"},
      {"GET", "/panel_pro/api/client/playlists", "", 200, R"({"data":{"playlists":[]}})"},
  };
  for (const auto& c : cases) {
    auto r = Send(port, c.method, c.path, c.body, auth);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path << ": " << r->body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r->body, c.reply) << c.method << " " << c.path;
    }
    // The same request without a token. It also checks that a refused request changes nothing: the
    // views route is posted twice, once with and once without the token, and the count read in the
    // next case is 1.
    auto refused = Send(port, c.method, c.path, c.body);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401) << c.path;
  }
  auto stored = server.database().collection().subscriber_collection.FindByEmail(
      store::Ctx::After(10s), fields.email);
  ASSERT_TRUE(stored);
  // The favourite mark and the view were two requests for the same film, and they share one entry
  // in the subscriber's record.
  ASSERT_EQ(stored->vods.size(), 1u);
  EXPECT_EQ(stored->vods[0].id, "film1");

  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// The player's credential routes in the daemon: logins that succeed spend none of the sign-in
// bucket of the address, refused ones do, and an empty bucket refuses before the operation.
TEST_F(APIserverTest, PlayerLoginsSpendTheSignInBucketOnlyWhenRefused) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  brivkit_models::DBSubscriberFields fields;
  const std::string code = platform::ObjectId::Generate().Hex();  // the sid index is unique
  fields.email = "code-" + code + "@example.com";
  fields.sid = code;
  fields.status = brivkit_models::front::StatusSubscriber::kActive;
  // One hour ahead: 3'600'000 ms are added to the present time, so the account is active and not
  // expired, and the right code gives a 200.
  fields.exp_date = platform::record::DateTime::FromUnixMillis(
      platform::record::DateTime::Now().UnixMillis() + 3'600'000);
  ASSERT_TRUE(server.database().collection().subscriber_collection.Create(store::Ctx::After(10s),
                                                                          fields));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  // Returns the status of one sign-in with a code, or 0 if the exchange failed, which matches none
  // of the expected values. The code is pasted into the JSON as it is, so it must not contain
  // characters that need escaping.
  auto auth_code = [&](const std::string& c) {
    auto r = Send(port, "POST", "/panel_pro/api/client/auth/code", R"({"code":")" + c + R"("})");
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->status : 0;
  };
  // Fifteen successes are more than the ten refusals that empty the bucket on the next line. If a
  // success cost anything, this loop itself would run into a 429.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(auth_code(code), 200) << i;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(auth_code("wrong"), 401) << i;
  // The code is right and worked fifteen times before. With the bucket emptied by ten refusals,
  // the answer is 429 and no longer depends on the code.
  EXPECT_EQ(auth_code(code), 429);
  // The sign-up's poll, a route that spends on every request, finds the same bucket empty.
  auto poll = Get(port, "/panel_pro/api/client/verify_status?email=a@example.com");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 429);
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// The WebSocket's query-token entry: a bad token answers as the header guard's does, and an
// inactive or expired account still passes it (the request below is no WebSocket handshake, so
// passing shows as the WebSocket layer's 400); a banned device does not.
TEST_F(APIserverTest, ClientWebSocketTokenEntry) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  // Stores an account with a single device and returns an access token for it. The fresh device id
  // also serves as the sid and as part of the address, so repeated calls do not clash. Returns an
  // empty string if no token could be made.
  auto add = [&](brivkit_models::front::StatusSubscriber status, std::int64_t exp_ms,
                 brivkit_models::front::DeviceStatus device_status) {
    const auto device = platform::ObjectId::Generate();
    brivkit_models::DBSubscriberFields fields;
    fields.email = "ws-" + device.Hex() + "@example.com";
    fields.sid = device.Hex();
    fields.status = status;
    fields.exp_date = platform::record::DateTime::FromUnixMillis(exp_ms);
    brivkit_models::DBDevice d;
    d.id = device;
    d.status = device_status;
    fields.devices = {d};
    EXPECT_TRUE(server.database().collection().subscriber_collection.Create(
        store::Ctx::After(10s), fields));
    auto token = server.client_auth()->NewClientAccessJWT(fields.email, device.Hex(), 3600);
    return token ? *token : std::string();
  };
  using brivkit_models::front::DeviceStatus;
  using brivkit_models::front::StatusSubscriber;
  // Taken once, so that the expiry times below lie one hour before or after the same moment.
  const std::int64_t now = platform::record::DateTime::Now().UnixMillis();
  // Three entries call add while the array is being filled, so their accounts are stored before
  // the server runs. An empty "body" leaves the reply text unchecked, which fits the 400 of the
  // WebSocket layer.
  struct Case {
    std::string what, token;
    int status;
    std::string body;
  } cases[] = {
      {"garbage", "garbage", 401,
       R"j({"error":{"code":-5004,"message":"authentificate failed (Internal server error)"}})j"},
      {"inactive", add(StatusSubscriber::kNotActive, now + 3'600'000, DeviceStatus::kActive), 400,
       ""},
      {"expired", add(StatusSubscriber::kActive, now - 3'600'000, DeviceStatus::kActive), 400, ""},
      {"banned device", add(StatusSubscriber::kActive, now + 3'600'000, DeviceStatus::kBanned),
       401, R"({"error":{"code":-5022,"message":"banned device"}})"},
  };
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  for (const auto& c : cases) {
    // The token can go into the query as it is: a JWT consists of base64url characters and dots,
    // none of which needs escaping there.
    auto r = Get(server.port(), "/panel_pro/api/clients/updates?token=" + c.token);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.what;
    }
  }
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// A configured base address wins over the Host of requests, and one without a scheme is refused at
// the start.
TEST_F(APIserverTest, ConfiguredPublicBaseURL) {
  APIserver server("conf", Options());
  auto config = Config();
  // The slash at the end is there to be removed. Paths that start with a slash are appended to the
  // base, and keeping both would give "//" in links.
  config.settings.public_base_url = "https://tv.example.com/";
  config.settings.api_key = "k";
  ASSERT_TRUE(server.Initialize(config));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  ASSERT_TRUE(Get(server.port(), "/panel_pro/api/"));
  EXPECT_EQ(server.brand_services()->PublicBaseURL(), "https://tv.example.com");
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
  EXPECT_THAT(Log(), ::testing::Not(HasSubstr("settings.public_base_url is not set")));

  // The same text without a scheme. The server object has completed a full cycle by now, so this
  // is a refused second start and not a first one.
  config.settings.public_base_url = "tv.example.com";
  auto failed = server.Initialize(config);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "invalid settings.public_base_url \"tv.example.com\": want http(s)://host[:port]");
  // DeInitialize is expected to succeed after a failed Initialize too, so callers can tidy up in
  // the same way in both cases.
  ASSERT_TRUE(server.DeInitialize());
}

// The statistics, partner, public and tracking rows as the daemon serves them: the API key in
// the header or the query, the partner gate behind it, the open routes without either.
TEST_F(APIserverTest, StatisticsPartnerPublicAndTrackingRoutes) {
  APIserver server("conf", Options());
  auto config = Config();
  config.settings.api_key = "key-1";
  ASSERT_TRUE(server.Initialize(config));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();

  // Sent without a key although the configuration sets one: this route is open.
  auto info = Get(port, "/panel_pro/api/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_THAT(info->body, HasSubstr(R"("version":1280)"));

  // Both texts carry the same code, so the message alone tells a missing key from a wrong one.
  const std::string required =
      R"j({"error":{"code":-5004,"message":"authentificate failed (API-KEY required)"}})j";
  const std::string invalid =
      R"j({"error":{"code":-5004,"message":"authentificate failed (API-KEY invalid)"}})j";
  struct Case {
    std::string query;
    std::string header;  // "" sends none
    int status;
    std::string body;
  };
  // A key that is present but empty in the query counts as missing ("required"), not as wrong. The
  // fifth case gives a right key in the query and a wrong one in the header; its 401 shows that
  // the query is not a second chance.
  for (const auto& c : std::vector<Case>{
           {"", "", 401, required},
           {"?API-KEY=", "", 401, required},
           {"", "key-2", 401, invalid},
           {"?API-KEY=key-2", "", 401, invalid},
           {"?API-KEY=key-1", "key-2", 401, invalid},  // the header wins
           {"", "key-1", 200, ""},
           {"?API-KEY=key-1", "", 200, ""},
       }) {
    platform::http::Headers h;
    // Spelt in lower case here and in capitals further down; HTTP header names do not depend on
    // case, so both must work.
    if (!c.header.empty()) h.Set("api-key", c.header);
    auto r = Send(port, "GET", "/panel_pro/api/api/server/stats" + c.query, "", h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.query << " " << c.header;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.query << " " << c.header;
    }
  }
  // Behind the key, the partner gate: the brand has no sso section.
  platform::http::Headers key;
  key.Set("API-KEY", "key-1");
  auto partner =
      Send(port, "GET", "/panel_pro/api/internal/subscriber/content?email=a@b.cd", "", key);
  ASSERT_TRUE(partner);
  // 403 and not 401: the key has been accepted, and what is lacking is the brand's permission for
  // partners.
  EXPECT_EQ(partner->status, 403);
  EXPECT_EQ(
      partner->body,
      R"j({"error":{"code":-5004,"message":"authentificate failed (request origin not allowed)"}})j");
  // With an sso section the partner reaches the player API's content and the store.
  auto brand = server.brand_handler()->GetBrand();
  ASSERT_TRUE(brand);
  brand->sso = brand::SSOConfig{"https://partner.example.com", "wallet"};
  // Done while the server is running. The requests that follow carry the same key as the refused
  // one above, so the change in their answers comes from the reloaded brand.
  ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));
  struct PartnerCase {
    std::string method, path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<PartnerCase>{
           {"GET", "/internal/subscriber/content?email=None@Example.com", 404, ""},
           {"GET", "/internal/subscriber/earn-data?email=none@example.com", 404,
            R"j({"error":{"code":-5006,"message":"not found (subscriber not found)"}})j"},
           // The partner's sign-up is the player sign-up with the panel's credit checker.
           {"POST", "/internal/subscriber/signup", 200, ""},
       }) {
    // The form is sent with the POST alone; the GET rows carry their address in the query.
    auto r = Send(port, c.method, "/panel_pro/api" + c.path,
                  c.method == "POST" ? R"({"email":"a@b.cd","password":"secret1"})" : "", key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.path << " " << r->body;
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body) << c.path;
    }
  }
  // The id is freshly generated and belongs to no mail. The image is served all the same, so a
  // mail program never shows a broken picture, and no key is asked for.
  auto pixel = Get(port, "/panel_pro/api/track/open/" + platform::ObjectId::Generate().Hex());
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->status, 200);
  EXPECT_EQ(pixel->headers.Get("Content-Type"), "image/gif");

  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// A first Telegram login goes through the daemon's player sign-up with the panel's device-credit
// checker: it answers the login and stores one active account, which the next login finds; the
// partner's webhook hears of the new subscriber.
TEST_F(APIserverTest, FirstTelegramLoginCreatesTheAccountThroughTheSignup) {
  constexpr std::string_view kBot = "123456:bot-token";
  // Guards the list below, which is filled from the partner server's callback and read from the
  // test's thread. Both are declared before that server, so they are destroyed after it and the
  // callback never refers to something already gone.
  std::mutex heard_mu;
  std::vector<std::string> heard;
  auto partner = http_test_server::Server::Start([&](const http_test_server::Request& r) {
    std::lock_guard lock(heard_mu);
    // Path and body are joined with one space, which the search further down relies on to see
    // where the path ends.
    heard.push_back(r.path + " " + r.body);
    return http_test_server::Response::Json(200, "{}");
  });
  ASSERT_TRUE(partner) << partner.error().message();
  {
    // The brand's Telegram entry, saved in a cycle of its own: the social login is read at start.
    APIserver server("conf", Options());
    ASSERT_TRUE(server.Initialize(Config()));
    auto brand = server.brand_handler()->GetBrand();
    ASSERT_TRUE(brand);
    // The partner's address is that of the local test server, so the daemon's webhook calls land
    // in the list above.
    brand->sso = brand::SSOConfig{(*partner)->base_url(), "wallet"};
    brivkit_models::Payment telegram;
    telegram.type = brivkit::front::PaymentProvider::kTelegram;
    // The same token signs the login data below. The daemon checks the signature with the token
    // from the brand, so the two have to match.
    telegram.telegram = brivkit_models::PaymentTelegramData{std::string(kBot)};
    brand->payments = {telegram};
    ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));
    ASSERT_TRUE(server.DeInitialize());
  }
  // The test binary shares one database: a user id of this run only.
  const std::string user_id = std::to_string(1'000'000 + (::getpid() % 1'000'000));
  // The percent-encoded form of {"id":1004242}, with the braces, quotes and colon escaped, since
  // the login data is built like a query string.
  const std::string user = "%7B%22id%22%3A" + user_id + "%7D";
  // Signed once and used for both logins. auth_date is in seconds, so the present time in
  // milliseconds is divided by 1000.
  const std::string body = boost::json::serialize(boost::json::object{
      {"init_data",
       testsupport::SignedTelegramInitData(
           {{"auth_date", std::to_string(platform::record::DateTime::Now().UnixMillis() / 1000)},
            {"user", user}},
           kBot)}});
  struct Case {
    int status;
    std::size_t accounts;
  };
  const std::vector<Case> cases = {
      {200, 1}, {200, 1},  // the second login finds the account
  };
  // A new server for each login: the second one can know the account only from the database, not
  // from something kept in memory.
  for (const auto& c : cases) {
    APIserver server("conf", Options());
    ASSERT_TRUE(server.Initialize(Config()));
    std::thread run([&] { server.Run(); });
    ASSERT_TRUE(server.WaitServing(10s));
    auto r = Send(server.port(), "POST", "/panel_pro/api/client/auth/telegram", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    const auto& subscribers = server.database().collection().subscriber_collection;
    auto stored = subscribers.FindByIntegrationLink(
        store::Ctx::After(10s), brivkit_models::PaymentProvider::kTelegram, user_id);
    // The lookup returns at most one account, so finding it counts as 1 and not finding it as 0.
    EXPECT_EQ(stored.has_value() ? 1u : 0u, c.accounts);
    if (stored) {
      EXPECT_EQ(stored->status, brivkit_models::front::StatusSubscriber::kActive);
      // Telegram gives no e-mail address, so the account gets one made from the user id. Only its
      // beginning up to the "@" is checked.
      EXPECT_EQ(stored->email.rfind("tg_" + user_id + "@", 0), 0u) << stored->email;
      if (c.status == 200) {
        // A 200 alone would not show who was signed in. The token's subject must be the id of the
        // account found through the Telegram link.
        auto claims = server.client_auth()->ParseAuthJWT(
            boost::json::parse(r->body).at("data").at("auth_token").as_string());
        ASSERT_TRUE(claims);
        EXPECT_EQ(claims->sub, stored->id.Hex());
      }
    }
    // Comparing addresses picks out the first case, which works because the loop variable is a
    // reference into the vector. Only that login creates an account and therefore sends the event.
    if (&c == &cases.front()) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      // Takes the lock anew on each call and releases it before the pause between two looks, so
      // the partner's callback can add its entry meanwhile.
      auto created = [&] {
        std::lock_guard lock(heard_mu);
        return std::any_of(heard.begin(), heard.end(), [&](const std::string& h) {
          // The blank at the end of the prefix closes the path, so a longer path with the same
          // beginning would not count.
          return h.starts_with("/api/webhooks/gobackend ") &&
                 h.find("\"subscriber.created\"") != std::string::npos;
        });
      };
      // The event may reach the partner after the login has been answered, so it is waited for,
      // ten seconds at most.
      while (!created() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
      }
      EXPECT_TRUE(created());
    }
    server.Stop();
    run.join();
    ASSERT_TRUE(server.DeInitialize());
  }
}

// A first Instagram login, like the Telegram one, creates its account through the player sign-up
// with the panel's credit checker; the second finds it.
TEST_F(APIserverTest, FirstInstagramLoginCreatesTheAccountThroughTheSignup) {
  // The test binary shares one database: a user id of this run only.
  const std::string user_id = std::to_string(2'000'000 + (::getpid() % 1'000'000));
  // Given the app id, its secret and the user it is to report. The id and secret are repeated in
  // the brand's entry below, as the daemon has to present them.
  auto instagram =
      fake_instagram::FakeInstagram::Start({"app-1", "app-secret", user_id, "ig.viewer"});
  ASSERT_TRUE(instagram) << instagram.error().message();
  auto options = Options();
  // Both addresses of the service, the one for the token exchange and the one for the profile,
  // lead to the fake. The options go to the saving server and to the serving ones alike.
  options.social.instagram_oauth_url = (*instagram)->base_url();
  options.social.instagram_graph_url = (*instagram)->base_url();
  {
    APIserver server("conf", options);
    ASSERT_TRUE(server.Initialize(Config()));
    auto brand = server.brand_handler()->GetBrand();
    ASSERT_TRUE(brand);
    brivkit_models::Payment entry;
    entry.type = brivkit::front::PaymentProvider::kInstagram;
    entry.instagram = brivkit_models::PaymentInstagramData{"app-1", "app-secret"};
    brand->payments = {entry};
    ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));
    ASSERT_TRUE(server.DeInitialize());
  }
  // Two separate starts, as in the Telegram test. The account is looked up by its Instagram link
  // after each login, so the second has to leave it in place and active.
  for (int login = 0; login < 2; ++login) {
    APIserver server("conf", options);
    ASSERT_TRUE(server.Initialize(Config()));
    std::thread run([&] { server.Run(); });
    ASSERT_TRUE(server.WaitServing(10s));
    auto r = Send(server.port(), "POST", "/panel_pro/api/client/auth/instagram",
                  R"({"code":"c1","redirect_uri":"https://tv.example.com/cb"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    auto stored = server.database().collection().subscriber_collection.FindByIntegrationLink(
        store::Ctx::After(10s), brivkit_models::PaymentProvider::kInstagram, user_id);
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->status, brivkit_models::front::StatusSubscriber::kActive);
    server.Stop();
    run.join();
    ASSERT_TRUE(server.DeInitialize());
  }
}

// The player sign-up through the daemon: the confirmation mail goes out, the panel's credit
// checker admits the account, and it is stored inactive; a second sign-up of the address is
// refused.
TEST_F(APIserverTest, PlayerSignupWithThePanelsCreditChecker) {
  auto smtp = fake_smtp::Server::Start({});
  ASSERT_TRUE(smtp) << smtp.error().message();
  // The share folder is otherwise empty. The confirmation mail is made from this template, so it
  // has to be there before the server that sends the mail starts.
  std::filesystem::create_directories(root_ / "share" / "install" / "template");
  std::ofstream(root_ / "share" / "install" / "template" / "activate.html")
      << "<a href=\"{{link}}\">ok</a>";
  // Without the wrapper, a failure inside the helper would end the helper alone, and the test
  // would go on with a brand that cannot send mail.
  ASSERT_NO_FATAL_FAILURE(SaveBrandMailer(Config(), (*smtp)->port()));
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const std::string email = "viewer" + std::to_string(::getpid()) + "@example.com";
  boost::json::object form{{"email", email}, {"password", "secret1"}, {"first_name", "V"}};
  form["last_name"] = "W";
  form["country"] = "DE";
  form["language"] = "de";
  const std::string body = boost::json::serialize(form);
  auto r = Send(server.port(), "POST", "/panel_pro/api/client/signup", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Checked without waiting: the sign-up hands the mail to the SMTP server before it answers the
  // request.
  EXPECT_EQ((*smtp)->Messages().size(), 1u);
  auto stored = server.database().collection().subscriber_collection.FindByEmail(
      store::Ctx::After(10s), email);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->status, brivkit_models::front::StatusSubscriber::kNotActive);
  // The very same form again. The account is still inactive at this point, and the address counts
  // as taken nevertheless.
  r = Send(server.port(), "POST", "/panel_pro/api/client/signup", body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":{"code":-5030,"message":"email already signed up"}})");
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// The operator's first steps on an empty installation through the daemon's own wiring: the
// first admin, its sign-in, a reseller with credits, the reseller's sign-in and limits.
TEST_F(APIserverTest, FirstAdminCreatesAResellerWithCredits) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  const auto& providers = server.database().collection().providers_collection;
  // Earlier tests may have left providers in the shared database, and the open sign-up is meant
  // for an installation that has none. The empty JSON filter matches all documents.
  ASSERT_TRUE(providers.handle()->DeleteMany({}, store::testing::Json("{}")));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  // An empty "auth" sends no Authorization header. If the exchange fails, an empty response is
  // returned, so the caller's status check fails in the normal way and nothing is read from a
  // missing reply.
  auto send = [&](std::string method, std::string path, std::string body, std::string auth) {
    platform::http::Headers h;
    if (!auth.empty()) h.Set("Authorization", auth);
    auto r = Send(port, std::move(method), "/panel_pro/api/provider" + path, std::move(body), h);
    EXPECT_TRUE(r);
    return r ? *r : platform::httpclient::Response{};
  };
  // The form for both kinds of account used here: type 0 for the admin and type 2 for the
  // reseller. The password is fixed because login below always signs in with the same one.
  auto account = [](std::string email, int type, int credits) {
    return boost::json::serialize(boost::json::object{{"email", email},
                                                      {"first_name", "A"},
                                                      {"last_name", "B"},
                                                      {"password", "s3cret!"},
                                                      {"country", "DE"},
                                                      {"language", "de"},
                                                      {"credits", credits},
                                                      {"type", type},
                                                      {"status", 1}});
  };
  // Trades e-mail and password, sent as Basic credentials, for an access token, and returns the
  // complete header value to pass to send.
  auto login = [&](std::string email) {
    auto r = send("POST", "/login", "", platform::http::BasicAuthHeader(email, "s3cret!"));
    EXPECT_EQ(r.status, 200) << r.body;
    return "Bearer " +
           std::string(boost::json::parse(r.body).at("data").at("access_token").as_string());
  };
  auto r = send("POST", "/signup", account("admin@example.com", 0, 1000), "");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string admin = login("admin@example.com");
  r = send("POST", "/add", account("reseller@example.com", 2, 100), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The owner is not part of the form that was sent; it is filled in from the account that made
  // the request.
  EXPECT_EQ(boost::json::parse(r.body).at("data").at("owner"), "admin@example.com");
  const std::string reseller = login("reseller@example.com");
  r = send("GET", "/profile", "", reseller);
  EXPECT_EQ(boost::json::parse(r.body).at("data").at("user").at("credits_remaining"), 100)
      << r.body;
  r = send("GET", "/limits", "", admin);
  EXPECT_EQ(r.status, 200) << r.body;
  // The figure is not the 1000 credits from the sign-up form, so it does not simply repeat what
  // the admin asked for.
  EXPECT_EQ(boost::json::parse(r.body).at("data").at("credits"), 1'000'000);
  r = send("GET", "/limits", "", reseller);
  // The reseller's token is valid, as the profile request has just shown. The refusal therefore
  // concerns the kind of account, hence 403 and not 401.
  EXPECT_EQ(r.status, 403) << r.body;
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// Signs up the first admin of an empty installation and signs in: the Authorization header.
platform::http::Headers FirstAdmin(std::uint16_t port) {
  // Expects the providers collection to be empty, so callers clear it first. The checks are EXPECT
  // and not ASSERT because the function returns a value.
  platform::http::Headers h;
  auto r = Send(port, "POST", "/panel_pro/api/provider/signup",
                R"({"email":"admin@example.com","first_name":"A","last_name":"B",)"
                R"("password":"s3cret!","country":"DE","language":"de","credits":10,"type":0,)"
                R"("status":1})");
  // The detail is chosen with care: a reply shows its body, a failed exchange its error, since
  // neither can be read from the other.
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  h.Set("Authorization", platform::http::BasicAuthHeader("admin@example.com", "s3cret!"));
  r = Send(port, "POST", "/panel_pro/api/provider/login", "", h);
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  // Without a usable reply there is no token to extract. The headers then still hold the Basic
  // credentials, and the failure has already been recorded above.
  if (!r || r->status != 200) return h;
  // From here on the Bearer token stands under the same header name in place of the Basic
  // credentials.
  h.Set("Authorization", "Bearer " + std::string(boost::json::parse(r->body)
                                                      .at("data")
                                                      .at("access_token")
                                                      .as_string()));
  return h;
}

// The midnight job's body stores the day's snapshot through the panel's analytics, and the
// snapshot row lists it for an admin.
TEST_F(APIserverTest, MidnightSnapshotIsStoredAndListed) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  const auto& c = server.database().collection();
  // All three collections are emptied because the checks below want exact figures: no provider for
  // FirstAdmin, a single subscriber and device to count, and one snapshot in the list.
  for (const auto* h : {&*c.providers_collection.handle(), &*c.subscriber_collection.handle(),
                        &*c.snapshot_collection.handle()}) {
    ASSERT_TRUE(h->DeleteMany({}, store::testing::Json("{}")));
  }
  brivkit_models::DBSubscriberFields f;
  f.email = "watcher@example.com";
  f.sid = "77";
  f.status = brivkit_models::front::StatusSubscriber::kActive;
  // Two devices allowed, one present. The difference lets the checks tell the two figures apart.
  f.max_devices_count = 2;
  brivkit_models::DBDevice device;
  device.id = platform::ObjectId::Generate();
  device.status = brivkit_models::front::DeviceStatus::kActive;
  f.devices = {device};
  ASSERT_TRUE(c.subscriber_collection.Create({}, f));
  // The body of the job is called directly, so the test need not run at midnight. It works before
  // Run, on the database alone.
  ASSERT_TRUE(server.jobs()->DumpHistory());
  EXPECT_EQ(server.jobs()->amount_active_devices(), 1);

  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto h = FirstAdmin(server.port());
  auto r = Send(server.port(), "GET", "/panel_pro/api/provider/snapshots", "", h);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto snapshots = boost::json::parse(r->body).at("data").at("snapshots").as_array();
  ASSERT_EQ(snapshots.size(), 1u);
  // Follows from the record above: the limit of 2 becomes the allocated devices, while the count
  // of active devices was 1. The one device stored is listed with its id as free.
  EXPECT_EQ(snapshots[0].at("allocated_devices"), 2);
  EXPECT_EQ(snapshots[0].at("free_devices").as_array()[0].at("device_id").as_string(),
            device.id.Hex());
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// A campaign through the daemon's wiring: a segment of the admin's, the send, the mail caught by
// the fake SMTP server; following the mail's open image and its link changes the campaign's
// figures, and the link leads to the address written in the body.
TEST_F(APIserverTest, CampaignMailOpenAndClickAreCounted) {
  auto smtp = fake_smtp::Server::Start({});
  ASSERT_TRUE(smtp) << smtp.error().message();
  auto config = Config();
  // The links in the mail are followed over plain HTTP further down. Without this they would start
  // with https, which this server does not speak, and would not match the prefix searched for.
  config.settings.preferred_url_scheme = "http";
  ASSERT_NO_FATAL_FAILURE(SaveBrandMailer(config, (*smtp)->port()));
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(config));
  const auto& c = server.database().collection();
  // FirstAdmin signs up through the open route, which needs an installation without providers. The
  // subscribers are left alone, since the segment below names its one reader.
  ASSERT_TRUE(c.providers_collection.handle()->DeleteMany({}, store::testing::Json("{}")));
  brivkit_models::DBSubscriberFields f;
  f.email = "reader" + std::to_string(::getpid()) + "@example.com";
  f.sid = "campaign-" + std::to_string(::getpid());
  auto reader = c.subscriber_collection.Create({}, f);
  ASSERT_TRUE(reader) << reader.error().message();
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  const auto admin = FirstAdmin(port);
  // The segment holds a single subscriber, so the campaign sends one mail whatever else is in the
  // shared database.
  auto r = Send(port, "POST", "/panel_pro/api/provider/segments",
                R"({"name":"Readers","subscriber_ids":[")" + reader->id.Hex() + R"("]})", admin);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string segment(boost::json::parse(r->body).at("data").at("id").as_string());
  // The text is chosen for its special characters: angle brackets that have to be escaped in an
  // HTML mail, and an address with an "&" that must survive the way through the tracked link.
  r = Send(port, "POST", "/panel_pro/api/provider/broadcast/email",
           R"({"subject":"New films","body":"Look <here>: https://films.example/new?a=1&b=2",)"
           R"("segment_id":")" + segment + R"("})",
           admin);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string bid(boost::json::parse(r->body).at("data").at("broadcast_id").as_string());

  // The send goes on after the request has been answered, so the mail is waited for instead of
  // being expected at once.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((*smtp)->Messages().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);  // bounded by the deadline above
  }
  const auto messages = (*smtp)->Messages();
  ASSERT_EQ(messages.size(), 1u);
  const std::string& data = messages[0].data;
  // The brackets from the body have been turned into entities, so what the operator typed shows as
  // text and cannot act as markup.
  EXPECT_NE(data.find("Look &lt;here&gt;: "), std::string::npos) << data;
  const std::string prefix = "http://127.0.0.1:" + std::to_string(port);
  auto url_after = [&](std::string_view marker) {
    const auto at = data.find(prefix + std::string(marker));
    EXPECT_NE(at, std::string::npos) << marker << "\n" << data;
    const auto end = data.find('"', at);
    if (at == std::string::npos) return std::string();
    return data.substr(at + prefix.size(), end - at - prefix.size());
  };
  const std::string open = url_after("/panel_pro/api/track/open/");
  const std::string click = url_after("/panel_pro/api/track/click/");
  // Asks the server anew on each call, so the checks below follow the figures step by step: 0
  // opened, 1 opened with 0 clicked, then 1 clicked.
  auto figures = [&] {
    auto s = Send(port, "GET", "/panel_pro/api/provider/broadcast/stats?bid=" + bid, "", admin);
    EXPECT_TRUE(s);
    return boost::json::parse(s->body).at("data").at("stats");
  };
  EXPECT_EQ(figures().at("total_sent"), 1);
  EXPECT_EQ(figures().at("total_opened"), 0);
  auto pixel = Get(port, open);
  ASSERT_TRUE(pixel);
  EXPECT_EQ(pixel->status, 200);
  EXPECT_EQ(figures().at("total_opened"), 1);
  // Loading the image counts as opening and must not count as a click as well.
  EXPECT_EQ(figures().at("total_clicked"), 0);
  auto followed = Get(port, click);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 302);
  // The address comes back exactly as it was typed, with a plain "&" and not the entity used
  // inside HTML.
  EXPECT_EQ(followed->headers.Get("Location"), "https://films.example/new?a=1&b=2");
  EXPECT_EQ(figures().at("total_clicked"), 1);
  // One mail sent and one opened make 1 / 1, or 100 per cent. to_number accepts the figure whether
  // the JSON holds it as an integer or as a floating-point number.
  EXPECT_EQ(figures().at("open_rate").to_number<double>(), 100.0);
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// Every start builds the local-node container manager and starts the containers of the local
// packages; every tear-down stops them (a reload therefore restarts them).
TEST_F(APIserverTest, StartAndTearDownStartAndStopTheLocalNodes) {
  auto engine = fake_docker::FakeEngine::Start();
  ASSERT_TRUE(engine) << engine.error().message();
  auto options = Options();
  // Leads the daemon to the fake engine's socket, so no real containers are touched.
  options.docker_socket = (*engine)->socket_path();
  // Empty until the first round has stored the package, and then carried into the second. It
  // decides which half of the loop body runs.
  std::optional<platform::ObjectId> id;
  // In the first round the package is stored after Initialize, so that start has nothing to
  // launch. The second Initialize finds it in the database and must have its container running;
  // DeInitialize must then bring the state back to "exited".
  for (int cycle = 0; cycle < 2; ++cycle) {
    APIserver server("conf", options);
    ASSERT_TRUE(server.Initialize(Config()));
    ASSERT_NE(server.packages_handler(), nullptr);
    if (!id) {
      brivkit_models::DBPackageFields local;
      local.name = "local";
      local.local = true;
      local.host.url = "http://127.0.0.1:9000";
      auto made = server.database().collection().service_collection.Create(store::Ctx::After(10s), local);
      ASSERT_TRUE(made);
      id = made->id;
      (*engine)->AddContainer(id->Hex(), "exited");
    } else {
      // The container was put there as "exited" and left so by the first tear-down. Only the start
      // that has just taken place can have changed it to "running".
      EXPECT_EQ((*engine)->FindContainer(id->Hex())->state, "running");
    }
    ASSERT_TRUE(server.DeInitialize());
    EXPECT_EQ((*engine)->FindContainer(id->Hex())->state, "exited");
  }
  EXPECT_THAT(Log(), HasSubstr("Closing packages handler, containerIDs: [" + id->Hex() + "]"));
  // The package is in the shared database and would be treated as a local node by the servers of
  // later tests. One more start gives access to the collection to delete it.
  APIserver cleanup("conf", options);
  ASSERT_TRUE(cleanup.Initialize(Config()));
  EXPECT_TRUE(cleanup.database().collection().service_collection.Delete(store::Ctx::After(10s), *id));
  ASSERT_TRUE(cleanup.DeInitialize());
}

// An operator on an empty installation, through the panel routes alone: the first admin adds a
// remote media node and a local one (deployed on the Docker Engine), and the package list shows
// both with the node passwords masked.
TEST_F(APIserverTest, FirstAdminAddsARemoteAndALocalMediaServer) {
  auto engine = fake_docker::FakeEngine::Start();
  ASSERT_TRUE(engine) << engine.error().message();
  // The fake node has credentials of its own, and the remote package is added with the same pair.
  auto node = fake_node::FakeNode::Start({.login = "node", .password = "node-secret"});
  ASSERT_TRUE(node) << node.error().message();
  auto options = Options();
  options.docker_socket = (*engine)->socket_path();
  auto config = Config();
  config.settings.free_port = {9000};
  APIserver server("conf", options);
  ASSERT_TRUE(server.Initialize(config));
  const auto& c = server.database().collection();
  ASSERT_TRUE(c.providers_collection.handle()->DeleteMany({}, store::testing::Json("{}")));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  // Like the helper in FirstAdminCreatesAResellerWithCredits, but a request with a body also
  // declares it as JSON.
  auto send = [&](std::string method, std::string path, std::string body, std::string auth) {
    platform::http::Headers h;
    if (!auth.empty()) h.Set("Authorization", auth);
    if (!body.empty()) h.Set("Content-Type", "application/json");
    auto r = Send(port, std::move(method), "/panel_pro/api/provider" + path, std::move(body), h);
    EXPECT_TRUE(r);
    return r ? *r : platform::httpclient::Response{};
  };
  auto r = send("POST", "/signup",
                R"({"email":"admin@example.com","password":"s3cret!","first_name":"A",)"
                R"("last_name":"B","country":"DE","language":"de","credits":10,"type":0,"status":1})",
                "");
  ASSERT_EQ(r.status, 200) << r.body;
  r = send("POST", "/login", "", platform::http::BasicAuthHeader("admin@example.com", "s3cret!"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string admin =
      "Bearer " + std::string(boost::json::parse(r.body).at("data").at("access_token").as_string());
  // The host is given as JSON text and parsed here, so that it becomes a nested object; inserted
  // as a string it would be quoted.
  auto package = [](std::string name, bool local, std::string host) {
    return boost::json::serialize(boost::json::object{{"name", name},
                                                      {"description", "d"},
                                                      {"background_url", ""},
                                                      {"public_sso", false},
                                                      {"tags", boost::json::array{}},
                                                      {"local", local},
                                                      {"host", boost::json::parse(host)}});
  };
  auto id_of = [](const platform::httpclient::Response& added) {
    return std::string(boost::json::parse(added.body).at("data").at("id").as_string());
  };
  const std::string remote_host =
      R"({"url":")" + (*node)->base_url() + R"(","login":"node","password":"node-secret"})";
  r = send("POST", "/package/add", package("Remote", false, remote_host), "");
  EXPECT_EQ(r.status, 401) << "no package without a sign-in: " << r.body;
  r = send("POST", "/package/add", package("Remote", false, remote_host), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  // The password is masked in the reply to the very request that supplied it, not just in later
  // listings.
  EXPECT_EQ(boost::json::parse(r.body).at("data").at("host").at("password"), "********") << r.body;
  const std::string remote = id_of(r);
  r = send("POST", "/package/add?version=1.2", package("Local", true, R"({"url":"http://x:1"})"),
           admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string local = id_of(r);
  // The container is looked up by the package id as soon as the reply is there, so the request
  // answers after the deployment and not before it.
  auto container = (*engine)->FindContainer(local);
  ASSERT_TRUE(container) << "deployed under the package id";
  EXPECT_EQ(container->state, "running");
  auto stored = c.service_collection.FindByID(store::Ctx::After(10s),
                                              *platform::ObjectId::FromHex(local));
  ASSERT_TRUE(stored) << stored.error().message();
  // Read from the database, since the API shows a mask. No password was sent for the local
  // package, so this one was generated; if it were absent, the fallback would fail the length
  // check.
  const std::string generated = stored->host.password.value_or("");
  EXPECT_EQ(generated.size(), docker::kGeneratedPasswordLength);

  r = send("GET", "/packages", "", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const boost::json::value list = boost::json::parse(r.body);
  // Keyed by id because the list may also hold packages left by other tests, in an order this test
  // does not control.
  std::map<std::string, boost::json::value> listed;
  for (const auto& s : list.at("data").at("servers").as_array()) {
    listed[std::string(s.at("id").as_string())] = s;
  }
  // Has to come before the lookups with []: on a missing id the map would insert a null value, and
  // reading "host" from it would throw instead of giving a readable failure.
  ASSERT_TRUE(listed.contains(remote) && listed.contains(local)) << r.body;
  // Compares the whole host object, so a further field in the reply would fail the check as well.
  // The order of the members plays no part.
  EXPECT_EQ(listed[remote].at("host"),
            boost::json::parse(R"({"url":")" + (*node)->base_url() +
                               R"(","login":"node","password":"********"})"));
  EXPECT_EQ(listed[local].at("local"), true);
  EXPECT_EQ(listed[local].at("host").at("url"), "http://127.0.0.1:9000");
  EXPECT_EQ(listed[local].at("host").at("password"), "********");
  // Searches the raw reply, so neither password may appear under any other field either.
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr("node-secret")));
  EXPECT_THAT(r.body, ::testing::Not(HasSubstr(generated)));
  // Both packages are removed from the shared database, or later servers would go on treating them
  // as their own remote and local nodes.
  for (const auto& id : {remote, local}) {
    EXPECT_TRUE(c.service_collection.Delete(store::Ctx::After(10s), *platform::ObjectId::FromHex(id)));
  }
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// The commerce family through the daemon's wiring: a brand with Stripe saved while serving
// reaches the webhook at once; a notification signed the way Stripe signs grants the package
// once, a repeat is acknowledged without a second grant; a bad signature, a body re-serialised
// after signing and an old signature are refused; the checkout page is rendered from the
// shipped template.
TEST_F(APIserverTest, StripeWebhookAndCheckoutThroughTheDaemon) {
  constexpr std::string_view kSecret = "whsec_daemon";
  // The shipped templates.
  std::filesystem::copy(LOMVIRA_SHARE_DIR, root_ / "share",
                        std::filesystem::copy_options::recursive);
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  // The brand is changed while requests are being served, unlike in the tests that save it in an
  // earlier cycle: the payment routes have to use the new keys without a restart.
  auto brand = server.brand_handler()->GetBrand();
  ASSERT_TRUE(brand);
  brand->title = "Daemon TV";
  brivkit_models::Payment stripe;
  stripe.type = brivkit_models::PaymentProvider::kStripe;
  // The first value may be shown to the browser and is searched for in the checkout page. The
  // third is the key that notifications are signed with, and the test signs with the same one.
  stripe.stripe = brivkit_models::PaymentStripeData{"pk_daemon", "sk_daemon", std::string(kSecret),
                                                    "we_daemon"};
  brand->payments = {stripe};
  ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));

  // The test binary shares one database: ids of this test only.
  const std::string run_id = platform::ObjectId::Generate().Hex();
  const auto& c = server.database().collection();
  // Makes a fresh ten-second limit for each database call. One context shared by the whole test
  // would run out on a slow machine, even if no single call was slow.
  const auto ctx = [] { return store::Ctx::After(10s); };
  brivkit_models::DBPackageFields pf;
  pf.name = "Gold";
  brivkit_models::DBPriceEntry price;
  price.amount = 9.99;
  price.currency = "usd";
  price.type = brivkit_models::PriceType::kMonth;
  price.provider = brivkit_models::PaymentProvider::kStripe;
  // The event below names this price id, which is how the payment can be traced to the package.
  price.pid = "price_" + run_id;
  pf.prices = {price};
  auto package = c.service_collection.Create(ctx(), pf);
  ASSERT_TRUE(package) << package.error().message();
  brivkit_models::DBSubscriberFields sf;
  sf.email = "s" + run_id + "@example.com";
  sf.sid = run_id;
  sf.servers = {package->id};
  // Links the subscriber to the customer id that the event carries. Without it the paid session
  // could not be matched to an account.
  const std::vector<brivkit_models::IntegrationLink> links = {
      {brivkit_models::PaymentProvider::kStripe, "cus_" + run_id, ""}};
  auto subscriber = c.subscriber_collection.Create(ctx(), sf, links);
  ASSERT_TRUE(subscriber) << subscriber.error().message();

  // The checkout page, before anything is paid.
  const std::string checkout =
      "/panel_pro/api/package/stripe/" + package->id.Hex() + "/checkout/" + subscriber->id.Hex();
  auto page = Send(server.port(), "GET", checkout);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->status, 200) << page->body;
  EXPECT_THAT(page->body, HasSubstr("<title>Daemon TV: Checkout</title>"));
  EXPECT_THAT(page->body, HasSubstr(R"(var pubKey = "pk_daemon";)"));
  EXPECT_THAT(page->body, HasSubstr("/package/stripe/" + package->id.Hex() + "/checkout_cb/" +
                                    subscriber->id.Hex()));

  // Doubled braces stand for single ones in the format string, and {0} puts the run's id into all
  // five identifiers. The customer and price ids are the ones stored above; the event, session and
  // payment ids are new.
  const std::string body = fmt::format(
      R"({{"id":"evt_{0}","object":"event","api_version":"2025-08-27.basil",)"
      R"("type":"checkout.session.completed","data":{{"object":{{"id":"cs_{0}",)"
      R"("object":"checkout.session","mode":"payment","subscription":null,)"
      R"("payment_intent":"pi_{0}","customer":"cus_{0}","client_reference_id":"price_{0}"}}}}}})",
      run_id);
  // Stripe's scheme: "t=<unix seconds>,v1=<hex HMAC-SHA256 of "<t>.<raw body>">".
  const auto signature = [&](std::string_view secret, std::chrono::seconds age) {
    const std::string t =
        std::to_string(platform::record::DateTime::Now().UnixMillis() / 1000 - age.count());
    platform::http::Headers h;
    h.Set("Stripe-Signature",
          "t=" + t + ",v1=" + platform::crypto::HmacSha256Hex(secret, t + "." + body));
    h.Set("Content-Type", "application/json");
    return h;
  };
  std::string respaced = body;
  // Replaces the 16 characters of "mode":"payment", quotes included, by the same text with a blank
  // after the colon. The JSON means the same, but the bytes differ, and the signature covers the
  // bytes.
  respaced.replace(respaced.find(R"("mode":"payment")"), 16, R"("mode": "payment")");
  // Reads the subscriber from the database on each call, so the number is what the webhook has
  // really stored.
  const auto subscriptions = [&] {
    auto s = c.subscriber_collection.FindByID(ctx(), subscriber->id);
    EXPECT_TRUE(s) << s.error().message();
    return s ? s->subscriptions.size() : 0u;
  };
  struct Case {
    const char* name;
    std::string body;  // sent; the signature is always over `body`
    std::string secret;
    std::chrono::seconds age;
    int status;
    std::size_t subscriptions;
  };
  const std::string secret(kSecret);
  // The order carries the test: three refused deliveries leave the count at 0, the first good one
  // makes it 1, and the repeat is answered with 200 while the count stays at 1. The 200 tells
  // Stripe to stop sending the event again.
  for (const Case& k :
       std::vector<Case>{{"bad signature", body, "whsec_other", 0s, 400, 0},
                         {"re-serialised with other white space", respaced, secret, 0s, 400, 0},
                         {"signed ten minutes ago", body, secret, 600s, 400, 0},
                         {"first delivery", body, secret, 0s, 200, 1},
                         {"repeat", body, secret, 0s, 200, 1}}) {
    auto r = Send(server.port(), "POST", "/panel_pro/api/webhooks/stripe", k.body,
                  signature(k.secret, k.age));
    ASSERT_TRUE(r) << k.name << ": " << r.error().message();
    EXPECT_EQ(r->status, k.status) << k.name << ": " << r->body;
    EXPECT_EQ(subscriptions(), k.subscriptions) << k.name;
  }
  // Paid now: the checkout refuses a second purchase.
  page = Send(server.port(), "GET", checkout);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 409) << page->body;

  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
  EXPECT_THAT(Log(), HasSubstr("Failed to verify Stripe webhook: "));
}

// The MMG gateway's returns come through the browser, so they are behind the per-IP limiter:
// without an MMG entry each answers 503 until the address's bucket is spent, then 429, the
// other return included.
TEST_F(APIserverTest, MMGReturnsAreBehindThePerAddressLimiter) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  // Fetches one of the gateway's return paths and gives its status, 0 if the exchange failed. For
  // a 503 it also compares the text, so that some other cause of that status would be noticed.
  auto status = [&](const std::string& path) {
    auto r = Get(server.port(), "/panel_pro/api/package/mmg/" + path);
    EXPECT_TRUE(r) << r.error().message();
    if (r && r->status == 503) {
      EXPECT_EQ(
          r->body,
          R"j({"error":{"code":-5001,"message":"server internal error (MMG payment not configured)"}})j");
    }
    return r ? r->status : 0;
  };
  // Uses the limiter's own constant, so the test follows a change of the burst. Each of these
  // requests is answered with an error and still takes its share of the bucket.
  for (int i = 0; i < IpRateLimiter::kBurst; ++i) EXPECT_EQ(status("checkout_error"), 503) << i;
  EXPECT_EQ(status("checkout_error"), 429);
  // This path has not been asked for before in this test. Its first answer is already 429, so the
  // two returns draw on one bucket per address.
  EXPECT_EQ(status("checkout_cb?token=x"), 429);
  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
}

// Every row of the route table is bound by the daemon's wiring: a row left unbound by mistake (a
// forgotten Bind line answers 404) fails this test.
TEST_F(APIserverTest, EveryRowOfTheRouteTableIsBound) {
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  // The rows are bound during Initialize, so Run is not needed. If the list is not empty, the
  // failure message prints the rows that were left out.
  EXPECT_THAT(server.unregistered_rows(), ::testing::IsEmpty());
  ASSERT_TRUE(server.DeInitialize());
}

// The CRM link and the shop's webhook through the daemon's own wiring: two CRM instances ("a"
// refusing everything), the player login asking the CRM, contact and service events creating
// and granting through the real sign-up, a contact update reaching the brand's Stripe client,
// the device API, the hourly sync's body, and a shop order whose welcome mail goes out.
TEST_F(APIserverTest, CrmAndShopThroughTheDaemon) {
  auto smtp = fake_smtp::Server::Start({});
  ASSERT_TRUE(smtp) << smtp.error().message();
  auto crm_a = fake_crm::FakeCrm::Start("key-a");
  auto crm_b = fake_crm::FakeCrm::Start("key-b");
  auto shop = fake_shop::FakeShop::Start("ck", "cs");
  auto stripe_fake = fake_payments::FakeStripe::Start();
  ASSERT_TRUE(crm_a && crm_b && shop && stripe_fake);
  (*crm_a)->SetFault(fake_crm::Fault::kRefuse);
  (*stripe_fake)->AddKey("sk_crm");
  std::filesystem::copy(LOMVIRA_SHARE_DIR, root_ / "share",
                        std::filesystem::copy_options::recursive);
  // Part of the addresses and identifiers below, since the database is shared and the sid and
  // e-mail of an earlier run must not be met again.
  const std::string run_id = platform::ObjectId::Generate().Hex();
  const std::string package = platform::ObjectId::Generate().Hex();
  auto config = Config();
  config.crm_info = {{"a", (*crm_a)->base_url(), "secret-a", "key-a", "hook-a"},
                     {"b", "", "secret-b", "key-b", "hook-b"}};
  // The address of the second fake CRM is given here and nowhere else in the configuration, so
  // instance "b" works only if it falls back to this default.
  config.settings.crm_default_url = (*crm_b)->base_url();
  config.settings.crm_token_key = "crm-token";
  config::KestovaService table;
  table.crm_packages = platform::record::Map<config::PackageConfig>{};
  // Maps the CRM's product code to a package and a limit of 3 devices. The service event below
  // sends "GOLD", and both values are then found in the subscriber's record.
  table.crm_packages.emplace("GOLD", config::PackageConfig{{package}, 3, true});
  config.kestova_service = table;
  config.woocommerce_info = config::WooCommerceInfo{"ck", "cs", "wc-secret", (*shop)->base_url()};
  auto options = Options();
  // Keeps the daemon's Stripe client on the fake, which accepts the key "sk_crm" registered above.
  options.payments.stripe.base_url = (*stripe_fake)->base_url();
  {
    APIserver server("conf", options);
    // This first cycle exists to save the brand with its mail server and Stripe entry. The server
    // after it uses the same options and runtime folder and starts with both in place.
    ASSERT_TRUE(server.Initialize(config));
    auto brand = server.brand_handler()->GetBrand();
    ASSERT_TRUE(brand);
    quenkit::Notification mail;
    mail.email_service =
        quenkit::EmailServerSettings{"127.0.0.1", "tv@example.com", "pw", (*smtp)->port()};
    brand->user_verification = mail;
    brivkit_models::Payment stripe;
    stripe.type = brivkit_models::PaymentProvider::kStripe;
    stripe.stripe = brivkit_models::PaymentStripeData{"pk_crm", "sk_crm", "whsec_crm", "we_crm"};
    brand->payments = {stripe};
    ASSERT_TRUE(server.brand_handler()->UpdateBrandAndReload(*brand));
    ASSERT_TRUE(server.DeInitialize());
  }
  APIserver server("conf", options);
  ASSERT_TRUE(server.Initialize(config));
  std::thread run([&] { server.Run(); });
  ASSERT_TRUE(server.WaitServing(10s));
  const auto port = server.port();
  const auto& c = server.database().collection();
  const auto ctx = [] { return store::Ctx::After(10s); };
  // Reads the account anew on each call, because the steps below change it one after another. If
  // it is missing, the failure is recorded and an empty record returned, so the following checks
  // fail without reading from nothing.
  const auto stored = [&](const std::string& email) {
    auto s = c.subscriber_collection.FindByEmail(ctx(), email);
    EXPECT_TRUE(s) << email << ": " << s.error().message();
    return s ? *s : brivkit_models::DBSubscriber{};
  };
  // Builds the header that authenticates an incoming event. The default is the key of instance
  // "b", the one that works.
  const auto hook = [](std::string key = "hook-b") {
    platform::http::Headers h;
    h.Set("X-API-KEY", key);
    return h;
  };

  // A contact of the CRM becomes a subscriber through the sign-up; its service grants GOLD.
  const std::string email = "crm-" + run_id + "@example.com";
  const std::string contact = (*crm_b)->AddContact(email, "crm-pass");
  // The address is sent in mixed case, while the CRM contact and the lookup below use lower case.
  // The account is found, so it is stored in the normalised form.
  const std::string created = boost::json::serialize(boost::json::object{
      {"data", boost::json::object{{"email", "CRM-" + run_id + "@Example.com"},
                                   {"email_is_verified", 1},
                                   {"demographics", boost::json::object{{"first_name", "Cy"}}}}}});
  // Uses the key of instance "a", which refuses the calls made to it. An incoming event needs only
  // a key that belongs to one of the instances, so the fault plays no part here.
  auto r = Send(port, "POST", "/panel_pro/api/crm/events/contact/create", created, hook("hook-a"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto sub = stored(email);
  EXPECT_EQ(sub.status, brivkit_models::front::StatusSubscriber::kActive);
  EXPECT_EQ(sub.first_name, "Cy");
  r = Send(port, "POST", "/panel_pro/api/crm/events/contact/create", created, hook("wrong"));
  ASSERT_TRUE(r);
  // The body is the one accepted a moment ago, so the wrong key alone causes the refusal.
  EXPECT_EQ(r->status, 400);
  // next_billing_date is in seconds and the stored expiry in milliseconds: 1'900'000'000 becomes
  // 1'900'000'000'000 in the check below.
  const std::string service = boost::json::serialize(boost::json::object{
      {"data", boost::json::object{
                   {"contact_id", contact},
                   {"next_billing_date", 1'900'000'000},
                   {"services", boost::json::array{boost::json::object{
                                    {"product", boost::json::object{{"sku", "GOLD"}}}}}}}}});
  r = Send(port, "POST", "/panel_pro/api/crm/events/service/add", service, hook());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  sub = stored(email);
  ASSERT_EQ(sub.servers.size(), 1u);
  EXPECT_EQ(sub.servers[0].Hex(), package);
  EXPECT_EQ(sub.max_devices_count, 3u);
  EXPECT_EQ(sub.exp_date.UnixMillis(), 1'900'000'000'000);

  // The player's password login asks the CRM ("a" fails, "b" accepts) and keeps its digest.
  r = Send(port, "GET", "/panel_pro/api/client/devices", "", [&] {
    platform::http::Headers h;
    h.Set("Authorization", platform::http::BasicAuthHeader(email, "crm-pass"));
    return h;
  }());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // The contact event carried no password, so the digest in the record can only have been written
  // by the login that has just succeeded.
  EXPECT_EQ(stored(email).password, platform::crypto::Md5Hex("crm-pass"));

  // A name change reaches the subscriber's Stripe customer through the brand's client.
  payment::Stripe stripe_client("sk_crm", "pk_crm", "", "",
                                {.base_url = (*stripe_fake)->base_url()});
  auto customer = stripe_client.GenNewSubscriberID("Cy", "", email);
  ASSERT_TRUE(customer) << customer.error().message();
  const std::vector<brivkit_models::IntegrationLink> links = {
      {brivkit_models::PaymentProvider::kStripe, *customer, ""}};
  // Starts from the record as it is now and changes the links alone; an update built from empty
  // fields would lose the package and the limit granted above.
  brivkit_models::DBSubscriberFields fields = stored(email);
  fields.ilinks = links;
  ASSERT_TRUE(c.subscriber_collection.Update(ctx(), sub.id, fields));
  const std::string renamed = boost::json::serialize(boost::json::object{
      {"data", boost::json::object{{"email", email},
                                   {"demographics", boost::json::object{{"first_name", "Cyd"}}}}}});
  r = Send(port, "PUT", "/panel_pro/api/crm/events/contact/update", renamed, hook());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  auto params = (*stripe_fake)->Object(*customer);
  ASSERT_TRUE(params);
  // No last name was ever sent, so what is left of it is the blank that joins the two names.
  EXPECT_EQ(params->Get("name"), "Cyd ");  // first and last name
  // The contact update rewrites the name and has to leave the payment link as it was.
  EXPECT_EQ(stored(email).ilinks.size(), 1u);

  // The device API with a token the CRM signed.
  auto token = platform::jwt::Sign(
      {{"email", email}, {"exp", platform::record::DateTime::Now().UnixMillis() / 1000 + 60}},
      "crm-token");
  ASSERT_TRUE(token);
  platform::http::Headers bearer;
  bearer.Set("authorization", "Bearer " + *token);
  r = Send(port, "GET", "/panel_pro/api/crm/subscriber/devices", "", bearer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, R"({"data":{"devices":[]}})");

  // The hourly job's body: the CRM's next billing date becomes the expiry.
  (*crm_b)->AddSubscription({"sub-" + run_id, contact, "ACTIVE", 1'950'000'000});
  ASSERT_TRUE(server.jobs()->StartCrmSync());
  // The sync goes on in the background after StartCrmSync has returned true. Without this wait,
  // the expiry would be read before it is written.
  server.jobs()->JoinCrmSync();
  // Instance "a" still refuses its calls, as the log check at the end shows, and "b" is
  // synchronised all the same: one failing instance does not stop the others.
  EXPECT_EQ(stored(email).exp_date.UnixMillis(), 1'950'000'000'000);

  // A shop order: an active account and its welcome mail; the repeat answers 500.
  (*shop)->AddProduct(5, {{"duration", {"720"}}, {"devices", {"2"}}});
  const std::string buyer = "buyer-" + run_id + "@example.com";
  const std::string order = boost::json::serialize(boost::json::object{
      {"id", 1},
      {"status", "completed"},
      {"line_items", boost::json::array{boost::json::object{{"product_id", 5}}}},
      {"billing", boost::json::object{{"email", buyer}, {"first_name", "B"}}}});
  platform::http::Headers signed_order;
  // The signature is the Base64 form of the raw HMAC bytes over the exact body, unlike the
  // hexadecimal one in the Stripe test. The order must therefore be sent as the same string that
  // was signed.
  signed_order.Set("X-WC-Webhook-Signature", platform::crypto::Base64Encode(
                                                 platform::crypto::HmacSha256("wc-secret", order)));
  // Has one slash more than the configured shop address and is accepted, so the comparison does
  // not depend on it.
  signed_order.Set("X-WC-Webhook-Source", (*shop)->base_url() + "/");
  // Counted beforehand because earlier steps of this test may have sent mail; the checks below
  // look at the difference.
  const auto mails = (*smtp)->Messages().size();
  r = Send(port, "POST", "/panel_pro/api/woocommerce/order_updated", order, signed_order);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Not is found without its namespace because its argument has a type from ::testing. The reply
  // goes to the shop, and the new account's password must not be in it.
  EXPECT_THAT(r->body, Not(HasSubstr("password")));
  auto account = stored(buyer);
  EXPECT_EQ(account.status, brivkit_models::front::StatusSubscriber::kActive);
  EXPECT_EQ(account.max_devices_count, 2u);
  EXPECT_EQ((*smtp)->Messages().size(), mails + 1);
  r = Send(port, "POST", "/panel_pro/api/woocommerce/order_updated", order, signed_order);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  // The repeat carries a valid signature and still causes no second welcome mail; the count stays
  // where the first delivery left it.
  EXPECT_EQ((*smtp)->Messages().size(), mails + 1);

  server.Stop();
  run.join();
  ASSERT_TRUE(server.DeInitialize());
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("CRM AUTH: Successfully authenticated " + email + " on instance 'b'"));
  EXPECT_THAT(log, HasSubstr("CRM SYNC [a]: failed to fetch subscriptions page 1"));
  // The reason for the 500 given to the second delivery, which the reply itself is not checked
  // for.
  EXPECT_THAT(log, HasSubstr("repeat delivery"));
}

// The start refuses a CRM token key that is one of the two other keys, and says when the device
// API is off.
TEST_F(APIserverTest, CrmTokenKeyMustDifferFromTheOtherKeys) {
  // These are the two JWT keys set by Config(). A CRM key equal to either would let a token signed
  // for one purpose pass for the other, so both are tried.
  for (const std::string key : {"subscriber", "provider"}) {
    auto config = Config();
    config.settings.crm_token_key = key;
    APIserver server("conf", Options());
    auto started = server.Initialize(config);
    ASSERT_FALSE(started) << key;
    EXPECT_EQ(started.error().message(),
              "failed to create CRM handler: crm_token_key must differ from the player and panel "
              "keys");
    (void)server.DeInitialize();
  }
  // The plain configuration sets no CRM token key. That is allowed: the start succeeds and the log
  // says what is switched off.
  APIserver server("conf", Options());
  ASSERT_TRUE(server.Initialize(Config()));
  ASSERT_TRUE(server.DeInitialize());
  EXPECT_THAT(Log(), HasSubstr("CRM device API is disabled: settings.crm_token_key is empty"));
}

}  // namespace
}  // namespace app
