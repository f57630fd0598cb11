// lomvirad as a subprocess, started the way scripts/run starts it: devdb on a free port, a
// temporary HOME, a configuration written for the test, the source tree's share folder.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/httpclient/httpclient.h"
#include "src/app/store/test_devdb.h"
#include "tests/support/daemon/daemon_process.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;
using store::testing::devdb;

using testsupport::Eventually;
using testsupport::FreePort;
using testsupport::ReadFile;
using Daemon = testsupport::DaemonProcess;

// Prepares a folder, a port and a default configuration but starts no process: the tests do that
// themselves, since they differ in arguments and in what must be on disk beforehand.
class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs and the tests of one run out of each
    // other's folders.
    dir_ = fs::path(::testing::TempDir()) /
           ("daemon-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    port_ = FreePort();
    conf_ = dir_ / "lomvirad.conf";
    log_ = dir_ / "lomvirad.log";
    pid_file_ = dir_ / "run" / "lomvirad.pid";
    // Must come after the paths are set, because WriteConfig reads conf_ and log_.
    WriteConfig(port_);
  }
  // A Daemon is a local of the test body, so it is destroyed before its folder is removed here.
  void TearDown() override { fs::remove_all(dir_); }

  // Opening the stream truncates the file, so a second call replaces the configuration from SetUp
  // as a whole. The extra lines must carry their own indentation and final newline.
  void WriteConfig(int port, const std::string& extra = "") {
    testsupport::DaemonConfig c;
    c.port = port;
    c.log = log_;
    c.share = LOMVIRA_SHARE_DIR;
    c.db_uri = devdb->uri();
    c.settings_extra = extra;
    std::ofstream(conf_) << c.Yaml();
  }
  // The pid file is passed with one dash and an equals sign, while other tests use two dashes and
  // a separate argument, so both spellings are exercised.
  std::vector<std::string> Args(bool pid_file = false) {
    std::vector<std::string> a = {"--config", conf_.string()};
    if (pid_file) {
      a.push_back("-pid-file=" + pid_file_.string());
    } else {
      a.push_back("--no-pid-file");
    }
    return a;
  }
  // A failed request gives 0, which is no HTTP status, so callers can poll a daemon that is not up
  // yet. The static client outlives the single call and may keep its connection open, which
  // matters where connections are counted.
  int Status(const std::string& path) {
    static platform::httpclient::Client client;
    platform::httpclient::Request r;
    r.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    r.total_timeout = 5s;
    auto reply = client.Do(r);
    return reply ? reply->status : 0;
  }
  // No route serves the root path, so a 404 shows that the HTTP loop is answering; a refused
  // connection gives 0 and is tried again.
  bool Answers() {
    return Eventually([&] { return Status("/") == 404; });
  }
  // The file is read anew on each call, which the polling loops depend on.
  std::string Log() const { return ReadFile(log_); }
  // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
  // found twice in "aaa".
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t i = text.find(what); i != std::string::npos; i = text.find(what, i + 1)) ++n;
    return n;
  }

  fs::path dir_, conf_, log_, pid_file_;
  int port_ = 0;
};

TEST_F(DaemonTest, OneShotCommandsAndBadCommandLines) {
  // The bracket opens a YAML list that is not closed, so the file exists but cannot be parsed.
  std::ofstream(dir_ / "broken.conf") << "settings: [unclosed\n";
  std::ofstream(dir_ / "garbage.pid") << "not a pid\n";
  std::ofstream(dir_ / "foreign.pid") << ::getpid() << "\n";  // the test binary is no lomvirad
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  std::ofstream(dir_ / "dead.pid") << dead << "\n";
  // The out and err texts are looked for as substrings. An empty out therefore restricts nothing,
  // while an empty err is checked separately and demands a silent standard error.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string d = dir_.string();
  // Status 0 belongs to requests that were answered, 2 to command lines that could not be
  // understood, and 1 to commands that were understood and then failed. The second row shows that
  // asking for the version wins over a stop.
  const Case cases[] = {
      {{"--version"}, 0, "lomvirad version 1.28.0.68 Revision: ", ""},
      {{"-version", "-stop"}, 0, "lomvirad version ", ""},
      // The usage goes to stdout when asked for (so it pages), with the README's spelling.
      {{"--help"}, 0, "Usage: lomvirad [options]\n  --config FILE ", ""},
      {{"-h"},
       0,
       "  --pid-file FILE    pid file path (default \"/var/run/lomvirad/lomvirad.pid\")\n",
       ""},
      {{"--bogus"}, 2, "", "flag provided but not defined: --bogus\nUsage: lomvirad [options]\n"},
      {{"--config"}, 2, "", "flag needs an argument: --config"},
      {{"stray"}, 2, "", "Usage: lomvirad [options]\n  --config FILE "},
      {{"--config", d + "/missing.conf", "--no-pid-file"},
       1,
       "",
       "App::Initialize load config error: open " + d + "/missing.conf"},
      {{"--config=" + d + "/broken.conf", "--no-pid-file"},
       1,
       "",
       "App::Initialize load config error: "},
      {{"--stop", "--pid-file", d + "/none.pid"}, 1, "", "failed to read pid file: "},
      {{"--stop", "--pid-file", d + "/garbage.pid"},
       1,
       "",
       "failed to read pid file: pidfile has invalid contents"},
      {{"--stop", "--pid-file", d + "/foreign.pid"},
       1,
       "",
       fmt::format("refusing to stop process {}: it runs ", ::getpid())},
  };
  for (const auto& c : cases) {
    Daemon run(dir_, c.args);
    auto status = run.Wait();
    // The optional is empty if the process has not ended, so it must be checked before it is read.
    ASSERT_TRUE(status) << c.args[0];
    EXPECT_EQ(*status, c.status) << c.args[0] << "\n" << run.Err();
    EXPECT_THAT(run.Out(), HasSubstr(c.out)) << c.args[0];
    EXPECT_THAT(run.Err(), HasSubstr(c.err)) << c.args[0];
    if (c.err.empty()) {
      EXPECT_EQ(run.Err(), "") << c.args[0];
    }
  }
  // The version alone was printed: no configuration was read, nothing was started.
  EXPECT_FALSE(fs::exists(dir_ / "home" / ".lomvirad"));
}

// Follows one process through two serving cycles, the first ended by SIGHUP and the second by
// SIGTERM, and then counts the log lines that each cycle must leave.
TEST_F(DaemonTest, StartRequestReloadStop) {
  Daemon d(dir_, Args());
  // The daemon must be up before it is signalled: by default SIGHUP ends a process that has not
  // installed a handler.
  ASSERT_TRUE(Answers()) << d.Err() << Log();
  EXPECT_EQ(Status("/panel_pro/api/no/such/route"), 404);
  // The player apps' guard and WebSocket are served: without a token both refuse.
  EXPECT_EQ(Status("/panel_pro/api/client/content/packages"), 401);
  EXPECT_EQ(Status("/panel_pro/api/clients/updates"), 401);
  EXPECT_EQ(Status("/panel_pro/api/client/auth/devices"), 401);
  d.Signal(SIGHUP);
  // Signals are handled asynchronously, hence the polling. One quit line shows the first cycle has
  // ended, and a second start line shows the next has begun; either alone could be seen halfway
  // through the reload.
  ASSERT_TRUE(Eventually([&] {
    auto log = Log();
    return Count(log, "Quiting 1.28.0.68") == 1 && Count(log, "Started http loop") == 2;
  })) << Log();
  ASSERT_TRUE(Answers());
  // With no time to wait, an empty result means the process is still running.
  EXPECT_FALSE(d.Wait(0ms));  // the same process serves on
  d.Signal(SIGTERM);
  auto status = d.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(d.Err(), HasSubstr("Received reload config command"));
  EXPECT_THAT(d.Err(), HasSubstr("Received signal: terminated"));
  const std::string log = Log();
  // One from the reload and one from the final stop.
  EXPECT_EQ(Count(log, "Quiting 1.28.0.68"), 2);
  // Once per cycle each: the bound address after the loop's start, one close of the feeds.
  const std::string listening = fmt::format("listening on 127.0.0.1:{}", port_);
  EXPECT_EQ(Count(log, listening), 2) << log;
  // Both searches return the first hit, so this compares positions within the first cycle.
  EXPECT_LT(log.find("Started http loop"), log.find(listening));
  EXPECT_EQ(Count(log, "All API WebSocket connections closed"), 2) << log;
  // The fixture made the home folder alone, so the daemon itself must have created this file.
  EXPECT_TRUE(fs::exists(dir_ / "home" / ".lomvirad" / "runtime_folder" / "brand.conf"));
  EXPECT_FALSE(fs::exists(pid_file_.parent_path()));  // --no-pid-file touches no pid folder
}

TEST_F(DaemonTest, StopThroughThePidFile) {
  Daemon d(dir_, Args(true));
  ASSERT_TRUE(Answers()) << d.Err();
  EXPECT_EQ(ReadFile(pid_file_), fmt::format("{}\n", d.pid()));
  // Mode 0644. The mask drops bits outside the ordinary permissions, such as set-id bits.
  EXPECT_EQ(fs::status(pid_file_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  // Mode 0755. SetUp does not create this folder, so its permissions are the daemon's doing.
  EXPECT_EQ(fs::status(pid_file_.parent_path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);

  // Uses the same configuration and port as the first daemon, yet the pid file is what must stop
  // it. Its own name tells the two runs in one folder apart.
  Daemon second(dir_, Args(true), "second");
  auto second_status = second.Wait();
  ASSERT_TRUE(second_status);
  EXPECT_EQ(*second_status, 1);
  EXPECT_THAT(second.Err(), HasSubstr("pid file error: process is running"));

  // This process only delivers the signal and exits. The daemon ends on its own time, so its
  // status is awaited separately.
  Daemon stop(dir_, {"--stop", "--pid-file", pid_file_.string()}, "stop");
  auto stop_status = stop.Wait();
  ASSERT_TRUE(stop_status);
  EXPECT_EQ(*stop_status, 0) << stop.Err();
  EXPECT_THAT(stop.Err(), HasSubstr(fmt::format("Stop signal sent to process {}", d.pid())));
  auto status = d.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  // An orderly stop removes the file; compare the failed reload below, which leaves it.
  EXPECT_FALSE(fs::exists(pid_file_));
}

TEST_F(DaemonTest, StaleOrForeignPidFileIsReplaced) {
  // Once the child has been waited for, its id no longer belongs to a process, which makes it a
  // stale entry.
  pid_t dead = ::fork();
  // Unlike exit, _exit skips the exit handlers and buffered output the child copied from the test
  // binary.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Two kinds of leftover: an id with no process behind it, and the id of a live process that is
  // not the daemon. Neither may block a start.
  for (pid_t stale : {dead, ::getpid()}) {
    // On the second round the folder may exist already, which this call does not treat as an
    // error.
    fs::create_directories(pid_file_.parent_path());
    std::ofstream(pid_file_) << stale << "\n";
    Daemon d(dir_, Args(true));
    ASSERT_TRUE(Answers()) << d.Err();
    EXPECT_EQ(ReadFile(pid_file_), fmt::format("{}\n", d.pid()));
    d.Signal(SIGTERM);
    // The next round uses the same port and pid file, so this daemon must be gone first.
    ASSERT_EQ(d.Wait(), 0);
  }
}

TEST_F(DaemonTest, ReloadWithABrokenFileEndsWithStatusOne) {
  Daemon d(dir_, Args(true));
  ASSERT_TRUE(Answers()) << d.Err();
  // Replaces the good file under the running daemon, which has no effect until the signal makes it
  // read the file again.
  std::ofstream(conf_) << "settings: [unclosed\n";
  d.Signal(SIGHUP);
  auto status = d.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_THAT(d.Err(), HasSubstr("App::Initialize load config error: "));
  EXPECT_TRUE(fs::exists(pid_file_));  // left behind, as after every fatal end
}

// The test occupies the daemon's port itself, so that binding fails for as long as the test wants.
TEST_F(DaemonTest, TakenAddressRetriesWithAPauseUntilStopped) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address go into the structure in network byte order.
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Binding alone might not be enough: on Linux a socket with SO_REUSEADDR can share an address
  // with a bound one, but not with a listening one.
  ASSERT_EQ(::listen(fd, 1), 0);
  Daemon d(dir_, Args());
  // A single error would also fit a daemon that gave up; the second proves that it tried again.
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "http loop error: ") >= 2; })) << Log();
  d.Signal(SIGTERM);  // ends the pause at once
  auto status = d.Wait();
  ::close(fd);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_THAT(Log(), Not(HasSubstr("listening on ")));  // never bound, never said so
}

TEST_F(DaemonTest, DaemonModeWritesNothingToTheStandardStreams) {
  Daemon d(dir_, {"--config", conf_.string(), "--daemon", "--pid-file", pid_file_.string()});
  // Standard error is expected to stay empty here, so it would be of no help in a failure message.
  ASSERT_TRUE(Answers());
  d.Signal(SIGTERM);
  ASSERT_EQ(d.Wait(), 0);
  EXPECT_EQ(d.Err(), "");  // "Received signal" went to /dev/null
  // The messages are not lost in this mode: the log file still receives them.
  EXPECT_THAT(Log(), HasSubstr("Quiting "));
}

TEST_F(DaemonTest, HttpsThatCannotLoadEndsWithStatusOneInsteadOfPlainHttp) {
  // Rewrites the configuration from SetUp before the start. The scheme asks for HTTPS, and neither
  // the key nor the certificate exists.
  WriteConfig(port_, fmt::format("  preferred_url_scheme: https\n"
                                 "  https:\n"
                                 "    key: {0}/missing.key\n"
                                 "    cert: {0}/missing.crt\n",
                                 dir_.string()));
  Daemon d(dir_, Args());
  // No signal is sent and no answer awaited: the process has to end by itself.
  auto status = d.Wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  const std::string text = fmt::format(
      "Failed to load SSL certificates (key: {0}/missing.key, "
      "cert: {0}/missing.crt): ",
      dir_.string());
  EXPECT_THAT(d.Err(), HasSubstr(text));
  EXPECT_THAT(Log(), HasSubstr(text));
  EXPECT_THAT(Log(), Not(HasSubstr("Falling back")));
  // Together with the check before it, this shows that no plain HTTP service was started in place
  // of the encrypted one.
  EXPECT_THAT(Log(), Not(HasSubstr("Started http loop")));
}

// Each template the share folder lacks is named at start; without a log_path the log is
// standard error, with no complaint about the empty path.
TEST_F(DaemonTest, MissingTemplatesAreNamedAndAnEmptyLogPathIsStandardError) {
  // A share folder with a single template, so one name must be absent from the complaints while
  // others appear.
  fs::create_directories(dir_ / "partial-share" / "install" / "template");
  fs::copy_file(fs::path(LOMVIRA_SHARE_DIR) / "install" / "template" / "activate.html",
                dir_ / "partial-share" / "install" / "template" / "activate.html");
  // Built by hand because WriteConfig sets both a log path and the complete share folder, the two
  // things this test leaves out.
  testsupport::DaemonConfig c;
  c.port = port_;
  c.share = dir_ / "partial-share";
  c.db_uri = devdb->uri();
  std::ofstream(conf_) << c.Yaml();
  Daemon d(dir_, Args());
  ASSERT_TRUE(Answers()) << d.Err();
  // The one stop by SIGINT in these tests; it must end with status 0 like SIGTERM.
  d.Signal(SIGINT);
  ASSERT_EQ(d.Wait(), 0);
  const std::string err = d.Err();
  EXPECT_THAT(err, HasSubstr("template index.html is missing"));
  EXPECT_THAT(err, HasSubstr("template error_activate.html is missing"));
  EXPECT_THAT(err, Not(HasSubstr("template activate.html is missing")));
  EXPECT_THAT(err, HasSubstr("listening on 127.0.0.1:"));
  EXPECT_THAT(err, Not(HasSubstr("invalid path format")));
  EXPECT_THAT(err, HasSubstr("Received signal: interrupt"));
  // The path exists in the fixture only. The configuration does not name it, so nothing may be
  // written there.
  EXPECT_FALSE(fs::exists(log_));
}

// Started with a low soft open-file limit, the daemon takes the hard one and caps its
// connections below it: at the cap a new connection is closed at once, and the connections
// held (hundreds of idle clients) are still served.
TEST_F(DaemonTest, OpenFileLimitIsRaisedAndConnectionsCappedBelowIt) {
  // The pair holds the soft limit and then the hard one, applied to the daemon's process.
  Daemon d(dir_, Args(), "d", std::make_pair(rlim_t{300}, rlim_t{700}));
  ASSERT_TRUE(Answers()) << d.Err() << Log();
  EXPECT_THAT(d.Err(), HasSubstr("Open-file limit raised from 300 to 700"));
  EXPECT_THAT(Log(), HasSubstr("Open-file limit raised from 300 to 700"));
  // A cap of 700 - 256 = 444 connections.
  auto connect = [&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT is used because an ASSERT cannot return from a lambda with a result. Success here
    // only means the kernel completed the handshake; whether the daemon keeps the connection shows
    // in ask.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  // Returns the status line of the reply, or an empty string if the connection closes or stays
  // silent for ten seconds. The loop below takes the empty string as a refusal.
  auto ask = [](int fd) {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The daemon may already have closed this connection; the flag turns the SIGPIPE that would
    // kill the test binary into an error return.
    EXPECT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    pollfd p{fd, POLLIN, 0};
    std::string got;
    char buf[4096];
    // Reads up to the blank line that ends the headers, since a reply may arrive in several
    // pieces.
    while (got.find("\r\n\r\n") == std::string::npos && ::poll(&p, 1, 10000) == 1) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Zero means an orderly close and a negative value an error such as a reset; both end the
      // reading with what has arrived.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got.substr(0, got.find("\r\n"));
  };
  // Connections are taken one after the other until one is closed without a reply: that is
  // the cap (less the probe connection the test's client may still keep alive).
  std::vector<int> held;
  bool refused = false;
  // 500 lies above the cap of 444, so a daemon without a cap ends the loop with refused still
  // false instead of running on.
  for (int i = 0; i < 500 && !refused; ++i) {
    int fd = connect();
    std::string status = ask(fd);
    if (status.empty()) {
      refused = true;
      ::close(fd);
    } else {
      ASSERT_EQ(status, "HTTP/1.1 404 Not Found") << i;
      held.push_back(fd);
    }
  }
  EXPECT_TRUE(refused);
  // The lower bound leaves room for up to four places not held by this loop.
  EXPECT_GE(held.size(), 440u);
  EXPECT_LE(held.size(), 444u);
  // The oldest connection is asked again while the daemon is full, to show that reaching the cap
  // does not cost existing clients their service.
  EXPECT_EQ(ask(held.front()), "HTTP/1.1 404 Not Found");
  // Gives the places back; the fresh probe that follows can then be accepted again.
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(Answers());
  EXPECT_THAT(Log(), Not(HasSubstr("Accept error")));
}

// An operator puts a subscriber on the service through the panel routes alone (sign-up, a
// package, the subscriber with a grant and two devices, the playlist links), and the
// subscriber's player then logs in through the player API with one of those devices.
TEST_F(DaemonTest, PanelMadeSubscriberLogsInFromThePlayer) {
  {
    std::shared_ptr<platform::mongo::ClientPool> pool;
    ASSERT_NO_FATAL_FAILURE(store::testing::ConnectPool(pool));
    // The provider made below is expected to be the first one, and the addresses are fixed, so
    // leftovers from other tests must go.
    for (const char* name : {"providers", "subscribers", "packages", "subscriptions"}) {
      ASSERT_TRUE(
          pool->database("ott").collection(name).DeleteMany({}, store::testing::Json("{}")));
    }
  }
  // The SSO partner, told of every subscriber the panel creates.
  std::mutex mu;
  // Filled on the server's side while the test reads it, hence the mutex. Both are declared before
  // the server, so they are destroyed after it and outlive its handler.
  std::vector<http_test_server::Request> events;
  auto partner = http_test_server::Server::Start([&](const http_test_server::Request& r) {
    std::lock_guard lock(mu);
    events.push_back(r);
    return http_test_server::Response::Json(200, "{}");
  });
  ASSERT_TRUE(partner) << partner.error().message();
  WriteConfig(port_, "  exp_time: 3600\n  api_key: partner-key\n");  // an hour's tokens
  // This first start creates the brand file that the next step appends to.
  Daemon d(dir_, Args());
  ASSERT_TRUE(Answers()) << d.Err() << Log();
  // The brand names the partner; a reload reads it.
  std::ofstream(dir_ / "home" / ".lomvirad" / "runtime_folder" / "brand.conf", std::ios::app)
      << "sso:\n  host: " << (*partner)->base_url() << "\n  wallet_address: w\n";
  d.Signal(SIGHUP);
  // Without this wait the probe below could be answered by the first cycle, which does not know
  // the partner yet.
  ASSERT_TRUE(Eventually([&] { return Count(Log(), "Started http loop") == 2; })) << Log();
  ASSERT_TRUE(Answers());
  platform::httpclient::Client client;
  // Data parses the body afresh on each call and returns a copy. It throws if the body is not JSON
  // or has no data member, so the status is checked first.
  struct Reply {
    int status = 0;
    std::string body;
    boost::json::value Data() const { return boost::json::parse(body).at("data"); }
  };
  // A transport failure is recorded and yields status 0, so the caller's check for 200 then ends
  // the test.
  auto send = [&](std::string method, std::string path, std::string body,
                  std::string authorization) {
    platform::httpclient::Request r;
    r.method = std::move(method);
    r.url = fmt::format("http://127.0.0.1:{}/panel_pro/api{}", port_, path);
    r.body = std::move(body);
    if (!authorization.empty()) r.headers.Set("Authorization", authorization);
    r.total_timeout = 20s;
    auto reply = client.Do(r);
    EXPECT_TRUE(reply) << reply.error().message();
    return reply ? Reply{reply->status, reply->body} : Reply{};
  };
  auto text = [](const boost::json::value& v, std::string_view key) {
    return std::string(v.at(key).as_string());
  };

  auto r = send("POST", "/provider/signup",
                R"({"email":"admin@example.com","first_name":"A","last_name":"B",)"
                R"("password":"operator1","country":"DE","language":"de","credits":100,)"
                R"("type":0,"status":1})",
                "");
  ASSERT_EQ(r.status, 200) << r.body;
  // The credentials travel in the Basic header and the body stays empty. The token from the reply
  // authorizes the panel calls that follow.
  r = send("POST", "/provider/login", "",
           platform::http::BasicAuthHeader("admin@example.com", "operator1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string panel = "Bearer " + text(r.Data(), "access_token");
  // The first admin is the whole provider list, with its credits left.
  r = send("GET", "/provider/providers", "", panel);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("email":"admin@example.com")")) << r.body;
  EXPECT_THAT(r.body, HasSubstr(R"("credits_remaining":)")) << r.body;
  r = send("POST", "/provider/package/add",
           R"({"name":"Films","description":"d","background_url":"","public_sso":false,)"
           R"("tags":[],"host":{"url":"http://127.0.0.1:9","login":"n","password":"p"}})",
           panel);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string package = text(r.Data(), "id");
  // The address is given in mixed case and used in lower case at the player's login, so the daemon
  // must treat the two as the same. The device limit of two is reached by the loop further down.
  r = send("POST", "/provider/subscriber/add",
           R"({"first_name":"Vera","last_name":"W","email":"Vera@Example.com",)"
           R"("password":"viewer1","country":"DE","language":"de","exp_date":4102444800000,)"
           R"("status":1,"max_devices_count":2,"servers":[")" +
               package + R"("]})",
           panel);
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string sid = text(r.Data(), "id");
  r = send("POST", "/provider/subscriber/" + sid + "/subscription/" + package, R"({"grant":true})",
           panel);
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> devices;
  // Both ids are kept: the first is used for the playlist links and the second for the player's
  // login.
  for (const char* name : {"Living room", "Phone"}) {
    r = send("POST", "/provider/subscriber/device/" + sid + "/add",
             fmt::format(R"({{"name":"{}","status":1}})", name), panel);
    ASSERT_EQ(r.status, 200) << r.body;
    devices.push_back(text(r.Data(), "id"));
  }
  r = send("POST", "/provider/subscriber/device/" + sid + "/add", "{}", panel);
  EXPECT_EQ(r.status, 403) << "two is the limit: " << r.body;
  r = send("GET", "/provider/subscriber/playlist/" + sid + "/urls/" + devices[0], "", panel);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("/panel_pro/api/subscriberui/protected_playlist/" + devices[0]));

  // The account is in the header and the device in the body.
  r = send("POST", "/client/login",
           R"({"id":")" + devices[1] +
               R"(","os":{"name":"android","version":"14","arch":"arm64","ram_total":8,)"
               R"("ram_free":2},"project":{"project":"player","version":"1.0"},"cpu_brand":"X"})",
           platform::http::BasicAuthHeader("vera@example.com", "viewer1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string player = "Bearer " + text(r.Data(), "access_token");
  r = send("GET", "/client/profile", "", player);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_THAT(r.body, HasSubstr("vera@example.com"));

  // The notice to the partner may arrive later than the panel's reply. The lock is taken anew for
  // each look, so the server can store an event in between.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return !events.empty();
  }));
  // Destroyed before the daemon and the partner server, so the handler is not kept waiting while
  // they shut down.
  std::lock_guard lock(mu);
  EXPECT_EQ(events[0].path, "/api/webhooks/gobackend");
  EXPECT_THAT(events[0].body, HasSubstr("subscriber.created"));
  EXPECT_THAT(events[0].body, HasSubstr(sid));
  // Only the presence of a signature is checked, not its value.
  EXPECT_FALSE(events[0].Header("X-Webhook-Signature").empty());
}

}  // namespace
