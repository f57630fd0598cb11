// The update channel against a fake WebSocket node, plain and TLS: the handshake, every event
// type and the frames to ignore, the close codes, the refused and the unanswered handshake,
// Stop and cancellation with a node that never answers the close.
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "lib/brivkit_http/brivane.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/platform/record/json.h"
#include "tests/support/fake_node/fake_node.h"
#include "tests/support/fake_node/fake_ws_node.h"

namespace brivkit_http {
namespace {

namespace httpclient = platform::httpclient;
namespace media = brivkit::media;
using fake_node::FakeWsNode;
using fake_node::WsOptions;
using namespace std::chrono_literals;

// The upper bound for the waits on events, connections and results. A wait returns as soon as its
// condition holds, so only a failing test spends the full time.
constexpr auto kDeadline = 10s;

// Records the callbacks as "<name>" or "<name>:<detail>".
class Recorder : public WsClient {
 public:
  // The error text is kept behind the name, so a test can compare what the callback got with what
  // Run returned.
  void OnFinished(Brivane&, const platform::Error* error) override {
    Add(error ? "finished:" + error->message() : "finished");
  }
  void OnMediaCDNStatistic(Brivane&, media::CDNStatisticInfo info) override {
    Add("cdn:" + info.id);
  }
  void OnMediaSeriviceStatistic(Brivane&, media::ServiceStatisticInfo) override {
    Add("media_service");
  }
  void OnMediaServiceStateChanged(Brivane&, MediaServiceState s) override {
    // The status goes in as its number: data of {"status":1} is recorded as "state:1".
    Add(fmt::format("state:{}", static_cast<int>(s.status)));
  }
  void OnMediaStreamMlNotification(Brivane&, media::MlNotificationInfo info) override {
    Add("ml:" + info.id);
  }
  void OnMediaStreamQuit(Brivane&, media::QuitStatusInfo info) override { Add("quit:" + info.id); }
  void OnMediaStreamStatistic(Brivane&, media::StreamStatisticInfo) override { Add("stream"); }
  void OnSeriviceStatistic(Brivane&, quenkit::HttpMachine m) override {
    Add(fmt::format("service:{}", m.http.requests_count));
  }
  // running_at_start_ is written without the lock and after the event is added, so a test reads it
  // only once the run's result is in; WaitFor(1) alone does not order the two.
  void OnStarted(Brivane& node) override {
    Add("started");
    running_at_start_ = node.IsRunning();
  }

  // The count is the total since the recorder was made, not the number of new events, so events
  // that came before the call are included. False means the deadline passed first.
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kDeadline, [&] { return events_.size() >= count; });
  }
  // Gives a copy taken under the lock, so a test can compare it while Run's thread is still adding
  // events.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool running_at_start_ = false;

 private:
  void Add(std::string e) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    // Notified after the lock is released, so a woken WaitFor does not at once block on the mutex
    // again.
    cv_.notify_all();
  }
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Credentials left out are nullopt, which is not the same as empty strings: the handshake test
// expects a token for two empty strings and none when the login is absent.
std::unique_ptr<Brivane> Node(std::string endpoint, std::optional<std::string> login = {},
                              std::optional<std::string> password = {},
                              std::optional<std::string> ip = {}) {
  return std::make_unique<Brivane>(std::move(endpoint), login, password, ip, "dev-1",
                                   std::make_shared<httpclient::Client>(httpclient::Options{}));
}

// A failed start is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller gets null and has to check it.
std::unique_ptr<FakeWsNode> StartNode(WsOptions o = {}) {
  auto n = FakeWsNode::Start(o);
  EXPECT_TRUE(n) << n.error().message();
  return n ? std::move(*n) : nullptr;
}

// Run on its own thread.
struct Running {
  std::stop_source context;
  // A future from std::async blocks in its destructor until the task ends. Together with the stop
  // request in ~Running this joins the run before the objects declared ahead of it are destroyed.
  std::future<platform::Result<void>> result;
  // The client and the Brivane are captured by reference and must outlive this object; the options
  // and the token are copied. std::launch::async is needed because a deferred task would not start
  // until get, and Wait would never see it ready.
  Running(Brivane& b, WsClient& c, UpdateChannelOptions o = {}) {
    result = std::async(std::launch::async,
                        [&b, &c, o, token = context.get_token()] { return b.Run(token, c, o); });
  }
  // A test that failed half-way still ends its run rather than hanging on it.
  ~Running() { context.request_stop(); }
  // Call it once after the run has ended: get empties the future. A run that misses the deadline
  // gives "still running", which makes the comparison fail instead of blocking there.
  std::string Wait() {
    if (result.wait_for(kDeadline) != std::future_status::ready) return "still running";
    auto r = result.get();
    return r ? "ok" : r.error().message();
  }
};

// A node, a client and a run of the channel on it, connected.
struct Open {
  // Members are destroyed in reverse order, so the recorder and the Brivane, which the run refers
  // to, outlive it.
  std::unique_ptr<FakeWsNode> ws;
  std::unique_ptr<Brivane> b;
  Recorder rec;
  std::unique_ptr<Running> run;  // first to go: ends the run before the node goes
  // A constructor cannot use ASSERT, so the outcome is stored here and each test asserts it first.
  // It stays false, with b and run null, when the node did not start.
  bool connected = false;
  explicit Open(WsOptions node = {}, UpdateChannelOptions channel = {}) {
    ws = StartNode(node);
    if (!ws) return;
    b = Node(ws->base_url());
    run = std::make_unique<Running>(*b, rec, channel);
    connected = ws->WaitConnected(1, kDeadline);
  }
};

// The data of a statistic_service message, taken from the fake node's catalogue. Its request count
// is the 42 in the "service:42" that the events test expects.
std::string Machine() {
  const auto c = fake_node::DefaultCatalogue();
  return boost::json::serialize(c.server_stats.at("runtime"));
}

TEST(UpdateChannelTest, HandshakeCarriesTheTokenAndTheClientAddressOnly) {
  const struct {
    const char* name;
    bool tls;
    std::optional<std::string> login, password;
    std::string query;
    bool upper_scheme = false;  // "HTTPS://...": the scheme's letter case does not matter
  } cases[] = {
      // "user:pa ss?" in Base64 is dXNlcjpwYSBzcz8=, whose "=" the form encoding escapes.
      {"plain with credentials", false, "user", "pa ss?", "token=dXNlcjpwYSBzcz8%3D"},
      {"tls with credentials", true, "n", "p", "token=bjpw"},
      {"tls, scheme in capitals", true, "n", "p", "token=bjpw", true},
      {"empty credentials still sent", false, "", "", "token=Og%3D%3D"},
      {"login absent", false, std::nullopt, "p", ""},
  };
  for (const auto& c : cases) {
    auto ws = StartNode({.tls = c.tls});
    ASSERT_TRUE(ws);
    std::string endpoint = ws->base_url();
    if (c.upper_scheme) {
      for (size_t i = 0; i < endpoint.find(':'); ++i)
        endpoint[i] = static_cast<char>(std::toupper(endpoint[i]));
    }
    auto b = Node(endpoint, c.login, c.password, "203.0.113.9");
    Recorder rec;
    Running run(*b, rec, {.ca_file = ws->ca_file()});
    ASSERT_TRUE(ws->WaitConnected(1, kDeadline)) << c.name;
    // WaitConnected speaks for the node's side only. The recorded start shows that the client's
    // side is open too, before IsRunning is checked and Stop is called.
    ASSERT_TRUE(rec.WaitFor(1)) << c.name;
    EXPECT_TRUE(b->IsRunning()) << c.name;
    const auto h = ws->Handshakes().at(0);
    EXPECT_EQ(h.query, c.query) << c.name;
    // Without a token the target has no query at all, not even a bare question mark.
    EXPECT_EQ(h.target, c.query.empty() ? "/updates" : "/updates?" + c.query) << c.name;
    EXPECT_EQ(h.tls, c.tls) << c.name;
    EXPECT_EQ(h.real_ip, "203.0.113.9") << c.name;
    // The credentials travel in the query alone, and the device id "dev-1" given to the Brivane
    // must not appear in this handshake.
    EXPECT_FALSE(h.has_authorization) << c.name;
    EXPECT_FALSE(h.has_device_id) << c.name;
    b->Stop();
    EXPECT_EQ(run.Wait(), "ok") << c.name;
    // Comparing the whole list also shows that each of the two callbacks came once and that Stop
    // is reported without an error.
    EXPECT_EQ(rec.events(), (std::vector<std::string>{"started", "finished"})) << c.name;
    EXPECT_TRUE(rec.running_at_start_);
    EXPECT_FALSE(b->IsRunning()) << c.name;
  }
}

TEST(UpdateChannelTest, EventsReachTheirCallbacksAndEverythingElseIsIgnored) {
  // Pings every 5 ms put control frames between the messages; they must leave no trace in the
  // recorded events.
  Open o({.ping_interval = 5ms});
  ASSERT_TRUE(o.connected);
  // A structured binding has to name every member of Open, hence the attribute for those a test
  // does not use.
  [[maybe_unused]] auto& [ws, b, rec, run, connected] = o;
  // The data is pasted in as raw JSON, so a string has to bring its own quotes. The doubled braces
  // are fmt's escape for single ones: type "something_new" with "{}" gives
  // {"type":"something_new","data":{}}.
  auto msg = [](std::string_view type, std::string data) {
    return fmt::format(R"({{"type":"{}","data":{}}})", type, data);
  };
  const auto typed = [](auto record) { return *rec::ToJson(record); };
  // The ids set below come back in the recorded events, which shows that the payload was decoded
  // and not just the type recognised.
  media::CDNStatisticInfo cdn;
  cdn.id = "cdn-1";
  media::QuitStatusInfo quit;
  quit.id = "s-9";
  media::MlNotificationInfo ml;
  ml.id = "s-7";
  // The first seven frames each cause one callback, in this order; the five after them cause none
  // and must not end the channel.
  const std::vector<std::string> frames = {
      msg("statistic_service", Machine()),
      msg("media_statistic_service", typed(media::ServiceStatisticInfo{})),
      msg("media_state_service", R"({"status":1})"),
      msg("quit_status_stream", typed(quit)),
      msg("statistic_stream", typed(media::StreamStatisticInfo{})),
      msg("ml_notification_stream", typed(ml)),
      msg("statistic_cdn", typed(cdn)),
      msg("statistic_cdn", R"("not an object")"),  // no callback
      msg("Statistic_CDN", typed(cdn)),            // letter case counts: unknown
      msg("something_new", "{}"),
      "{not json",
      R"(["a list"])",
  };
  for (const auto& f : frames) ASSERT_TRUE(ws->SendText(f));
  // The same text that was accepted above as a text frame is ignored as a binary one: the expected
  // list holds "cdn:cdn-1" only once.
  ASSERT_TRUE(ws->SendBinary(msg("statistic_cdn", typed(cdn))));
  // A closing marker. Messages are handled in order, so once "state:0" is recorded the ignored
  // frames before it have been handled as well.
  ASSERT_TRUE(ws->SendText(msg("media_state_service", R"({"status":0})")));
  // Nine is the start, seven callbacks from the list and the marker.
  ASSERT_TRUE(rec.WaitFor(9));
  EXPECT_TRUE(b->IsRunning());
  ws->Close(1001);
  EXPECT_EQ(run->Wait(), "ok");
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"started", "service:42", "media_service",
                                                    "state:1", "quit:s-9", "stream", "ml:s-7",
                                                    "cdn:cdn-1", "state:0", "finished"}));
}

TEST(UpdateChannelTest, TheNodesCloseCodeDecidesTheResult) {
  // Codes 1000 and 1001 count as a normal end, 1011 as an error. The WebSocket standard reserves
  // 1006 for a connection lost without a close frame, so it is never sent; the client reports it
  // by itself after Drop.
  const struct {
    const char* name;
    std::function<void(FakeWsNode&)> end;
    std::string want;
  } cases[] = {
      {"1000", [](FakeWsNode& n) { n.Close(1000); }, "ok"},
      {"1001", [](FakeWsNode& n) { n.Close(1001); }, "ok"},
      {"1011", [](FakeWsNode& n) { n.Close(1011); },
       "websocket: close 1011 (internal server error)"},
      {"dropped without a close", [](FakeWsNode& n) { n.Drop(); },
       "websocket: close 1006 (abnormal closure): unexpected EOF"},
  };
  for (const auto& c : cases) {
    Open o;
    ASSERT_TRUE(o.connected);
    [[maybe_unused]] auto& [ws, b, rec, run, connected] = o;
    c.end(*ws);
    EXPECT_EQ(run->Wait(), c.want) << c.name;
    // OnFinished must carry the same text as Run's result, and no error where Run succeeds.
    EXPECT_EQ(rec.events().back(), c.want == "ok" ? "finished" : "finished:" + c.want) << c.name;
  }
}

// A node on a bare socket, for what the fake node cannot do: send one text message in
// fragments of the given sizes, then read the client's close frame off the wire.
class RawWsNode {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. From
  // listen on, a client's connection waits in the backlog, so it may dial before SendAndReadClose
  // gets to accept.
  RawWsNode() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~RawWsNode() { ::close(listen_); }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The close code the client sent, or -1 when none came within the deadline.
  int SendAndReadClose(const std::vector<std::size_t>& fragments) {
    // Polling first puts a bound of 10 seconds on the wait; accept alone would block for good if
    // no client came.
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return -1;
    const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    std::string head;
    char buf[4096];
    // The request may arrive in several pieces, so it is gathered up to the blank line that ends
    // an HTTP head.
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!Readable(fd)) return Closed(fd, -1);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Closed(fd, -1);
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string field = "Sec-WebSocket-Key: ";
    const std::size_t at = head.find(field) + field.size();
    // The WebSocket standard has the server join the client's key and this fixed GUID, hash them
    // with SHA-1 and return the digest in Base64. A client refuses the 101 answer if the value
    // does not match.
    const std::string key =
        head.substr(at, head.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    // The answer and the frames go into one buffer, so the client may receive the start of the
    // first frame together with the handshake.
    std::string out =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        platform::crypto::Base64Encode(
            std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) +
        "\r\n\r\n";
    for (std::size_t i = 0; i < fragments.size(); ++i) {
      // The first fragment carries opcode 1 (text) and later ones 0 (continuation); the top bit
      // marks the last. Two fragments start with 0x01 and 0x80, a single one with 0x81.
      out.push_back(static_cast<char>((i + 1 == fragments.size() ? 0x80 : 0) | (i == 0 ? 1 : 0)));
      const std::uint64_t size = fragments[i];  // in the shortest form, as the protocol asks
      if (size < 126) {
        out.push_back(static_cast<char>(size));
      } else {
        // A length byte of 126 announces two more length bytes, 127 announces eight. 16 MiB is
        // 0x1000000 and needs the eight-byte form; the mask bit stays clear because a server does
        // not mask its frames.
        const int bytes = size <= 0xffff ? 2 : 8;
        out.push_back(static_cast<char>(bytes == 2 ? 126 : 127));
        // The most significant byte goes first, as in network order: the shift runs from 56 down
        // to 0 for eight bytes and from 8 down to 0 for two.
        for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
          out.push_back(static_cast<char>(size >> shift));
      }
      // A text message must be valid UTF-8, which a run of x is, so the size is what the client
      // objects to.
      out.append(fragments[i], 'x');
    }
    for (std::size_t done = 0; done < out.size();) {
      // send may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a connection the
      // client has closed into an error return, where SIGPIPE would end the whole test process.
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return Closed(fd, -1);
      done += static_cast<std::size_t>(n);
    }
    // The client's frames are masked: 2 header bytes, 4 mask bytes, then the payload.
    std::string in;
    // Eight bytes reach just past the two-byte close code; a reason text behind it is not needed.
    while (in.size() < 8) {
      if (!Readable(fd)) return Closed(fd, -1);
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return Closed(fd, -1);
      in.append(buf, static_cast<std::size_t>(n));
    }
    if ((in[0] & 0x0f) != 8) return Closed(fd, -1);
    // Payload byte i is unmasked with mask byte i. The casts keep a byte above 0x7f from being
    // sign-extended: 1009 is 0x03 and 0xf1, so 3 * 256 + 241.
    const int code = (static_cast<unsigned char>(in[6] ^ in[2]) << 8) |
                     static_cast<unsigned char>(in[7] ^ in[3]);
    return Closed(fd, code);
  }

 private:
  // Also true when the client has hung up; the recv that follows then returns 0 or less and the
  // caller gives up.
  static bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  // Closes the connection and passes the code through, so each exit after accept is a single
  // return that leaves no descriptor open.
  static int Closed(int fd, int code) {
    ::close(fd);
    return code;
  }
  int listen_ = -1;
  std::uint16_t port_ = 0;
};

// The channel reads messages up to 16 MiB, and closes with 1009 on one byte more.
TEST(UpdateChannelTest, MessagesPastSixteenMiBCloseWith1009) {
  // Equal to the default of max_message_bytes; both halves of the test run with default options.
  constexpr std::size_t kCap = 16 * 1024 * 1024;
  {
    Open o;
    ASSERT_TRUE(o.connected);
    [[maybe_unused]] auto& [ws, b, rec, run, connected] = o;
    media::QuitStatusInfo quit;
    // quit is captured by reference, so each call encodes the id it has at that moment.
    auto frame = [&] {
      return fmt::format(R"({{"type":"quit_status_stream","data":{}}})", *rec::ToJson(quit));
    };
    // With the id still empty, frame() gives the size of the envelope alone. Each x adds exactly
    // one byte, as JSON does not escape it, so the padded message is exactly kCap long.
    quit.id = std::string(kCap - frame().size(), 'x');
    ASSERT_EQ(frame().size(), kCap);
    ASSERT_TRUE(ws->SendText(frame()));
    ASSERT_TRUE(rec.WaitFor(2));  // started, then the message, read whole
    EXPECT_EQ(rec.events()[1], "quit:" + quit.id);
    EXPECT_TRUE(b->IsRunning());
  }
  // One byte more, in a second fragment: the first is read in full, so the node is not in the
  // middle of a write when the client closes.
  RawWsNode node;
  auto b = Node(node.base_url());
  Recorder rec;
  // The node needs its own thread because Run blocks this one. The future is declared after the
  // node, so it is waited for before the node is destroyed.
  auto code = std::async(std::launch::async, [&] { return node.SendAndReadClose({kCap, 1}); });
  auto r = b->Run({}, rec);
  EXPECT_EQ(code.get(), 1009);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "websocket: read: The WebSocket message exceeded the locally configured limit");
}

TEST(UpdateChannelTest, HandshakeFailuresNameTheUrlWithoutItsQuery) {
  // Shared by the three failures, so the check at the end covers them all.
  Recorder rec;
  {
    auto ws = StartNode({.refuse_status = 401});
    ASSERT_TRUE(ws);
    auto b = Node(ws->base_url(), "user", "secret");
    auto r = b->Run({}, rec);
    ASSERT_FALSE(r);
    const std::string url = "ws://127.0.0.1:" + ws->base_url().substr(17) + "/updates";
    EXPECT_EQ(r.error().message(),
              "failed to dial websocket at " + url + " (HTTP 401): websocket: bad handshake");
    // The token did reach the node, so its absence from the error text is the client's doing.
    EXPECT_EQ(ws->Handshakes().at(0).query, "token=dXNlcjpzZWNyZXQ%3D");
  }
  {
    auto ws = StartNode({.hang_handshake = true});
    ASSERT_TRUE(ws);
    auto b = Node(ws->base_url(), "user", "secret");
    auto r = b->Run({}, rec, {.handshake_timeout = 200ms});
    ASSERT_FALSE(r);
    const std::string url = "ws://127.0.0.1:" + ws->base_url().substr(17) + "/updates";
    EXPECT_EQ(r.error().message(),
              "failed to dial websocket at " + url + ": websocket: handshake timed out");
  }
  {
    // The space makes the URL unparsable, so the run fails before it dials and no node is needed.
    auto b = Node("http://bad host");
    auto r = b->Run({}, rec);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to parse WebSocket URL: "))
        << r.error().message();
  }
  EXPECT_TRUE(rec.events().empty());  // neither OnStarted nor OnFinished
}

TEST(UpdateChannelTest, ASecondRunLeavesTheOpenChannelAlone) {
  Open o;
  ASSERT_TRUE(o.connected);
  [[maybe_unused]] auto& [ws, b, rec, run, connected] = o;
  Recorder second;
  // Called on this thread: the refusal has to come at once, since a run that was let in would
  // block here.
  auto r = b->Run({}, second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "websocket connection already running for endpoint " + ws->base_url());
  ASSERT_TRUE(ws->SendText(R"({"type":"media_state_service","data":{"status":1}})"));
  ASSERT_TRUE(rec.WaitFor(2));
  ws->Close(1000);
  EXPECT_EQ(run->Wait(), "ok");
  EXPECT_TRUE(second.events().empty());
  // A single handshake shows that the second run was turned away before it dialled.
  EXPECT_EQ(ws->Handshakes().size(), 1u);
}

TEST(UpdateChannelTest, StopAndCancelEndARunWhoseNodeNeverAnswersTheClose) {
  for (const bool cancel : {false, true}) {
    // A node that does not read never sees the close frame and so cannot answer it; only the 100
    // ms grace can end the run.
    Open o({.read = false}, {.close_grace = 100ms});
    ASSERT_TRUE(o.connected);
    [[maybe_unused]] auto& [ws, b, rec, run, connected] = o;
    ASSERT_TRUE(rec.WaitFor(1));
    if (cancel) {
      run->context.request_stop();
    } else {
      b->Stop();
    }
    // Both ways close the channel alike, but cancellation is reported as an error and Stop as
    // success.
    const std::string want = cancel ? "context canceled" : "ok";
    EXPECT_EQ(run->Wait(), want);
    EXPECT_EQ(rec.events().back(), cancel ? "finished:context canceled" : "finished");
    EXPECT_FALSE(b->IsRunning());
  }
}

TEST(UpdateChannelTest, StopAnsweredByTheNodeAndStopWhenIdle) {
  auto ws = StartNode();
  ASSERT_TRUE(ws);
  auto b = Node(ws->base_url());
  b->Stop();  // idle: nothing
  EXPECT_FALSE(b->IsRunning());
  Recorder rec;
  // A grace longer than the test deadline: only the node's answer can end the run.
  Running run(*b, rec, {.close_grace = 1h});
  ASSERT_TRUE(ws->WaitConnected(1, kDeadline));
  ASSERT_TRUE(rec.WaitFor(1));
  b->Stop();
  EXPECT_EQ(run.Wait(), "ok");
  auto closed = ws->WaitClosed(kDeadline);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->code, 1000);
  // The channel may be opened again afterwards.
  Running again(*b, rec);
  // Connections are counted from the node's start, so the second run's is number 2.
  ASSERT_TRUE(ws->WaitConnected(2, kDeadline));
  ws->Close(1000);
  EXPECT_EQ(again.Wait(), "ok");
}

// ProcessUpdate is called directly, without a connection. On an open channel these errors only
// cause a message to be skipped; here their texts can be seen.
TEST(UpdateChannelTest, DispatcherTexts) {
  Brivane b("http://127.0.0.1:1", {}, {}, {}, {},
            std::make_shared<httpclient::Client>(httpclient::Options{}));
  Recorder rec;
  // A type that is not a string fails the envelope and an unusable payload fails under its type's
  // name, while an unknown type succeeds whatever its data is.
  const struct {
    std::string message, want_prefix;
  } cases[] = {
      {"{not json", "failed to unmarshal websocket message: "},
      {R"({"type":5})", "failed to unmarshal websocket message: "},
      {R"({"type":"statistic_cdn","data":"x"})", "failed to unmarshal statistic_cdn message: "},
      {R"({"type":"statistic_service","data":{}})",
       "failed to unmarshal statistic_service message: "},
      {R"({"type":"unknown","data":"x"})", "ok"},
  };
  for (const auto& c : cases) {
    auto r = b.ProcessUpdate(c.message, rec);
    const std::string got = r ? "ok" : r.error().message();
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << c.message << ": " << got;
  }
  EXPECT_TRUE(rec.events().empty());
}

}  // namespace
}  // namespace brivkit_http
