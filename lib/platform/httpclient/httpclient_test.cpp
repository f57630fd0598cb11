#include "lib/platform/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/support/http_test_server/http_test_server.h"

namespace platform::httpclient {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;
namespace hts = http_test_server;

std::unique_ptr<hts::Server> StartServer(hts::Handler handler, hts::Options options = {}) {
  auto server = hts::Server::Start(std::move(handler), std::move(options));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// What the server saw of the last request.
struct Seen {
  std::mutex mutex;
  hts::Request last;

  hts::Handler Record(hts::Response reply = hts::Response::Text(200, "ok")) {
    return [this, reply](const hts::Request& r) {
      std::lock_guard lock(mutex);
      last = r;
      return reply;
    };
  }
  hts::Request Get() {
    std::lock_guard lock(mutex);
    return last;
  }
};

TEST(Client, SendsMethodAndBodyExactly) {
  struct Case {
    std::string method;
    std::string body;
  };
  const std::string binary("a\0b\r\nc", 6);
  const std::string large(2 * 1024 * 1024 + 3, 'x');  // above curl's "Expect: 100-continue" size
  const std::vector<Case> cases = {
      {"GET", ""},    {"POST", "a=1&b=2"}, {"POST", ""},    {"PUT", "{\"x\":1}"}, {"PATCH", binary},
      {"DELETE", ""}, {"DELETE", "{}"},    {"OPTIONS", ""}, {"POST", large},
  };
  auto server = StartServer([](const hts::Request& r) {
    hts::Response out = hts::Response::Text(200, r.body);
    out.headers.emplace_back("X-Method", r.method);
    out.headers.emplace_back("X-Content-Type", r.Header("Content-Type"));
    out.headers.emplace_back("X-Content-Length", r.Header("Content-Length"));
    out.headers.emplace_back("X-Expect", r.Header("Expect"));
    return out;
  });
  ASSERT_TRUE(server);
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " with " + std::to_string(c.body.size()) + " bytes");
    Request req;
    req.method = c.method;
    req.url = server->base_url() + "/echo";
    req.body = c.body;
    auto res = client.Do(req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.Get("X-Method"), c.method);
    EXPECT_EQ(res->body, c.body);
    // A plain body goes out as it is: no form content type slipped in, and no waiting for a
    // "100 Continue" that many servers never send.
    EXPECT_EQ(res->headers.Get("X-Content-Type"), "");
    EXPECT_EQ(res->headers.Get("X-Expect"), "");
    if (!c.body.empty()) {
      EXPECT_EQ(res->headers.Get("X-Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(Client, HeadReadsNoBody) {
  auto server = StartServer([](const hts::Request&) { return hts::Response::Text(200, "body"); });
  ASSERT_TRUE(server);
  auto res = Client().Do({.method = "HEAD", .url = server->base_url() + "/"});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->headers.Get("Content-Length"), "4");
  EXPECT_EQ(res->body, "");
}

TEST(Client, HeadersGoBothWaysWithRepeatsAndAnyCase) {
  Seen seen;
  hts::Response reply = hts::Response::Json(201, "{}");
  reply.headers.emplace_back("Set-Cookie", "a=1");
  reply.headers.emplace_back("X-Reply", "yes");
  reply.headers.emplace_back("Set-Cookie", "b=2");
  auto server = StartServer(seen.Record(reply));
  ASSERT_TRUE(server);

  Request req{.method = "POST", .url = server->base_url() + "/h", .body = "{}"};
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("X-Multi", "one");
  req.headers.Add("X-Multi", "two");
  req.headers.Add("X-Empty", "");
  auto res = Client().Do(req);
  ASSERT_TRUE(res) << res.error().message();

  hts::Request got = seen.Get();
  EXPECT_EQ(got.Header("content-type"), "application/json");
  EXPECT_THAT(got.HeaderValues("x-multi"), ElementsAre("one", "two"));
  EXPECT_EQ(got.HeaderValues("X-Empty").size(), 1u);
  EXPECT_EQ(got.Header("X-Empty"), "");

  EXPECT_EQ(res->status, 201);
  EXPECT_EQ(res->headers.Get("x-REPLY"), "yes");
  EXPECT_EQ(res->headers.Get("content-type"), "application/json");
  EXPECT_THAT(res->headers.Values("set-cookie"), ElementsAre("a=1", "b=2"));
  EXPECT_FALSE(res->headers.Has("X-Absent"));
}

TEST(Client, BasicAuthenticationHeader) {
  Seen seen;
  auto server = StartServer(seen.Record());
  ASSERT_TRUE(server);
  Client client;

  // The example credentials of the Basic scheme's definition.
  Request req{.url = server->base_url() + "/", .basic_auth = BasicAuth{"Aladdin", "open sesame"}};
  ASSERT_TRUE(client.Do(req));
  EXPECT_EQ(seen.Get().Header("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  ASSERT_TRUE(client.Do({.url = server->base_url() + "/"}));
  EXPECT_EQ(seen.Get().Header("Authorization"), "");  // nothing left over in the pooled handle
}

TEST(Client, AnyStatusIsAResponseAndRedirectsAreNotFollowed) {
  for (int status : {200, 204, 301, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    hts::Response reply = hts::Response::Text(status, status == 204 ? "" : "text");
    reply.headers.emplace_back("Location", "/elsewhere");
    Seen seen;
    auto server = StartServer(seen.Record(reply));
    ASSERT_TRUE(server);
    auto res = Client().Do({.url = server->base_url() + "/start"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, status == 204 ? "" : "text");
    EXPECT_EQ(server->requests(), 1u);
    EXPECT_EQ(seen.Get().path, "/start");
  }
}

TEST(Client, ReplyBodyCap) {
  auto server = StartServer([](const hts::Request& r) {
    return hts::Response::Text(200, std::string(std::stoul(r.query), 'z'));
  });
  ASSERT_TRUE(server);
  Client capped_client(Options{.max_body_bytes = 16});
  struct Case {
    std::size_t size;
    std::optional<std::size_t> per_call_cap;
    bool ok;
    std::string error;
  };
  const std::vector<Case> cases = {
      {16, std::nullopt, true, ""},
      {17, std::nullopt, false, "reply body exceeds the limit of 16 bytes"},
      {1 << 20, std::nullopt, false, "reply body exceeds the limit of 16 bytes"},
      {100, 100, true, ""},
      {101, 100, false, "reply body exceeds the limit of 100 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Request req{.url = server->base_url() + "/?" + std::to_string(c.size),
                .max_body_bytes = c.per_call_cap};
    auto res = capped_client.Do(req);
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body.size(), c.size);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
  EXPECT_EQ(Client().options().max_body_bytes, 64u * 1024 * 1024);
}

TEST(Client, BodyConsumerGetsEveryByteAndCanStop) {
  auto server = StartServer([](const hts::Request& r) {
    return hts::Response::Text(200, std::string(std::stoul(r.query), 'q'));
  });
  ASSERT_TRUE(server);
  Client client(Options{.max_body_bytes = 1 << 20});

  std::string streamed;
  auto res = client.Do(
      Request{.url = server->base_url() + "/?300000", .body_consumer = [&](std::string_view chunk) {
                streamed.append(chunk);
                return true;
              }});
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(streamed, std::string(300000, 'q'));

  // The cap counts streamed bytes too.
  auto over = client.Do(Request{.url = server->base_url() + "/?2000000",
                                .body_consumer = [](std::string_view) { return true; }});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "reply body exceeds the limit of 1048576 bytes");

  auto stopped = client.Do(Request{.url = server->base_url() + "/?300000",
                                   .body_consumer = [](std::string_view) { return false; }});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "reply body consumer stopped");
}

// Holds handlers until released; released at the latest when the test ends, before the server
// (which waits for its handlers) goes away.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return open; });
  }
  void Release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};
struct ReleaseOnExit {
  std::shared_ptr<Gate> gate;
  ~ReleaseOnExit() { gate->Release(); }
};

TEST(Client, TotalTimeoutAgainstAStallingServer) {
  auto gate = std::make_shared<Gate>();
  auto server = StartServer([gate](const hts::Request&) {
    gate->Wait();
    return hts::Response::Text(200, "late");
  });
  ASSERT_TRUE(server);
  ReleaseOnExit release{gate};

  Client client;
  auto res = client.Do(
      {.url = server->base_url() + "/slow", .total_timeout = std::chrono::milliseconds(200)});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrorKind::kTimeout)) << res.error().message();
  EXPECT_THAT(res.error().message(), StartsWith("Timeout was reached: "));
}

TEST(Client, UnreachablePeersAreUnavailable) {
  // A bound socket that does not listen: connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto refused = Client().Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/"});
  ::close(fd);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUnavailable));
  EXPECT_THAT(refused.error().message(),
              StartsWith("Couldn't connect to server: Failed to connect to 127.0.0.1 port " +
                         std::to_string(port)));

  Client no_socket(Options{.unix_socket_path = "/nonexistent/docker.sock"});
  auto missing = no_socket.Do({.url = "http://localhost/_ping"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kUnavailable));
  EXPECT_THAT(missing.error().message(),
              StartsWith("Unix socket /nonexistent/docker.sock: Couldn't connect to server"));
}

// "/r/N" redirects to "/r/N-1" (301, 302, 307, 308 in turn); "/r/0" answers. Other paths
// redirect to the address in the query.
hts::Response Redirecting(const hts::Request& r) {
  static constexpr int kStatuses[] = {301, 302, 307, 308};
  hts::Response out = hts::Response::Text(200, r.tls ? "secure" : "plain");
  if (r.path.starts_with("/r/")) {
    const int n = std::stoi(r.path.substr(3));
    if (n == 0) return out;
    out = hts::Response::Text(kStatuses[n % 4], "moved");
    out.headers.emplace_back("Location", "/r/" + std::to_string(n - 1));
  } else if (!r.query.empty()) {
    out = hts::Response::Text(302, "moved");
    out.headers.emplace_back("Location", r.query);
  }
  return out;
}

TEST(Client, RedirectsFollowedOnlyWhenAskedAndNeverToPlainHttp) {
  auto plain = StartServer(&Redirecting);
  auto secure = StartServer(&Redirecting, {.tls = hts::TlsOptions{"media.test"}});
  ASSERT_TRUE(plain && secure);
  const std::string plain_url = plain->base_url();
  const std::string secure_url = "https://media.test:" + std::to_string(secure->port());
  Client client(
      Options{.ca_file = secure->ca_file(), .address_overrides = {{"media.test", "127.0.0.1"}}});
  struct Case {
    std::string name;
    std::string url;
    int max_redirects;
    int status;        // 0: the call fails
    std::string body;  // or the error
  };
  const std::vector<Case> cases = {
      {"not asked", plain_url + "/r/1", 0, 302, "moved"},
      {"five of five", plain_url + "/r/5", 5, 200, "plain"},
      {"six of five", plain_url + "/r/6", 5, 0,
       "Number of redirects hit maximum amount: Maximum (5) redirects followed"},
      {"http to https", plain_url + "/x?" + secure_url + "/r/0", 5, 200, "secure"},
      {"https to https", secure_url + "/r/2", 5, 200, "secure"},
      {"https to http", secure_url + "/x?" + plain_url + "/r/0", 5, 0,
       "Unsupported protocol: Protocol \"http\" not supported or disabled in libcurl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = client.Do({.url = c.url, .max_redirects = c.max_redirects});
    if (c.status != 0) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->status, c.status);
      EXPECT_EQ(res->body, c.body);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.body);
    }
  }
  auto negative = client.Do({.url = plain_url + "/r/0", .max_redirects = -1});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "negative redirect count");
}

TEST(Client, TlsVerifiesTheConfiguredNameWhileConnectingToLoopback) {
  auto server = StartServer(
      [](const hts::Request& r) { return hts::Response::Text(200, r.tls ? "secure" : "plain"); },
      {.tls = hts::TlsOptions{"media.test"}});
  ASSERT_TRUE(server);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string name;
    std::string url;
    bool trust_ca;
    std::vector<AddressOverride> overrides;
    std::string error;  // "" when the call must succeed
  };
  const std::vector<Case> cases = {
      {"trusted name via override",
       "https://media.test:" + port + "/",
       true,
       {{"media.test", "127.0.0.1"}},
       ""},
      {"override for this port only",
       "https://media.test:" + port + "/",
       true,
       {{"media.test", "127.0.0.1", server->port()}},
       ""},
      {"certificate not trusted",
       "https://media.test:" + port + "/",
       false,
       {{"media.test", "127.0.0.1"}},
       "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: self-signed "
       "certificate"},
      {"wrong host name",
       "https://other.test:" + port + "/",
       true,
       {{"other.test", "127.0.0.1"}},
       "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate subject "
       "name matches target host name 'other.test'"},
      {"address the certificate does not name",
       "https://127.0.0.1:" + port + "/",
       true,
       {},
       "SSL peer certificate or SSH remote key was not OK: SSL: no alternative certificate subject "
       "name matches target host name '127.0.0.1'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(
        Options{.ca_file = c.trust_ca ? server->ca_file() : "", .address_overrides = c.overrides});
    auto res = client.Do({.url = c.url});
    if (c.error.empty()) {
      ASSERT_TRUE(res) << res.error().message();
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().message(), c.error);
    }
  }
}

TEST(Client, UnixSocket) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("httpclient_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "engine.sock").string();
  Seen seen;
  {
    auto server = StartServer(seen.Record(hts::Response::Json(200, "{\"ApiVersion\":\"1.41\"}")),
                              {.unix_socket_path = path});
    ASSERT_TRUE(server);
    Client client(Options{.unix_socket_path = path});
    auto res = client.Do({.url = "http://localhost/v1.41/version"});
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{\"ApiVersion\":\"1.41\"}");
    EXPECT_EQ(seen.Get().path, "/v1.41/version");
    EXPECT_EQ(seen.Get().Header("Host"), "localhost");
  }
  std::filesystem::remove_all(dir);
}

TEST(Client, MultipartUpload) {
  Seen seen;
  auto server = StartServer(seen.Record());
  ASSERT_TRUE(server);
  // Binary content holding what looks like a delimiter must come through unchanged.
  const std::string content("\x00\x01\r\n--not-a-boundary\r\n\xff", 24);
  Request req{.method = "POST", .url = server->base_url() + "/server/video/upload"};
  req.multipart = {
      {.name = "meta", .data = "{\"a\":1}", .content_type = "application/json"},
      {.name = "file", .data = content, .filename = "clip.mp4", .content_type = "video/mp4"},
  };
  auto res = Client().Do(req);
  ASSERT_TRUE(res) << res.error().message();

  hts::Request got = seen.Get();
  EXPECT_THAT(got.Header("Content-Type"), StartsWith("multipart/form-data; boundary="));
  auto parts = hts::ParseMultipart(got);
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "meta");
  EXPECT_EQ((*parts)[0].filename, std::nullopt);
  EXPECT_EQ((*parts)[0].content_type, "application/json");
  EXPECT_EQ((*parts)[0].data, "{\"a\":1}");
  EXPECT_EQ((*parts)[1].name, "file");
  EXPECT_EQ((*parts)[1].filename, "clip.mp4");
  EXPECT_EQ((*parts)[1].content_type, "video/mp4");
  EXPECT_EQ((*parts)[1].data, content);
}

TEST(Client, RequestsThatCannotBeSentAsGiven) {
  Seen seen;
  auto server = StartServer(seen.Record());
  ASSERT_TRUE(server);
  const std::string url = server->base_url() + "/";
  struct Case {
    Request request;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({Request{.method = "GET /x HTTP/1.1\r\n", .url = url},
                   "invalid HTTP method \"GET /x HTTP/1.1\r\n\""});
  cases.push_back({Request{.method = "", .url = url}, "invalid HTTP method \"\""});
  {
    Request r{.url = url};
    r.headers.Add("X-Bad", "v\r\nX-Injected: 1");
    cases.push_back({r, "invalid value for header \"X-Bad\""});
  }
  {
    Request r{.url = url};
    r.headers.Add("Bad Name", "v");
    cases.push_back({r, "invalid header name \"Bad Name\""});
  }
  {
    Request r{.method = "POST", .url = url, .body = "x"};
    r.multipart = {{.name = "a", .data = "b"}};
    cases.push_back({r, "a request has either a body or multipart parts, not both"});
  }
  cases.push_back({Request{.url = url + "x HTTP/1.1\r\nX-Injected: 1"},
                   "URL using bad/illegal format or missing URL"});
  cases.push_back(
      {Request{.url = url, .total_timeout = std::chrono::milliseconds(-1)}, "negative time-out"});
  cases.push_back({Request{.url = "file:///etc/passwd"},
                   "Unsupported protocol: Protocol \"file\" not supported or disabled in libcurl"});
  Client client;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto res = client.Do(c.request);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::kInvalidInput));
    EXPECT_EQ(res.error().message(), c.error);
  }
  EXPECT_EQ(server->requests(), 0u);
}

TEST(Client, ReusesConnectionsAcrossCalls) {
  auto server = StartServer([](const hts::Request& r) {
    hts::Response out = hts::Response::Text(200, std::to_string(r.connection));
    if (r.path == "/close") out.headers.emplace_back("Connection", "close");
    return out;
  });
  ASSERT_TRUE(server);
  Client client;
  const std::string base = server->base_url();

  auto first = client.Do({.url = base + "/a"});
  auto second = client.Do({.method = "POST", .url = base + "/b", .body = "x"});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(server->accepted_connections(), 1u);
  EXPECT_EQ(first->body, second->body);

  // A connection the server closed is not reused.
  ASSERT_TRUE(client.Do({.url = base + "/close"}));
  auto third = client.Do({.url = base + "/c"});
  ASSERT_TRUE(third);
  EXPECT_EQ(server->accepted_connections(), 2u);
  EXPECT_EQ(third->body, "2");

  // A call that failed half-way leaves a handle that works.
  ASSERT_FALSE(client.Do({.url = base + "/d", .max_body_bytes = 0}));
  auto after_failure = client.Do({.url = base + "/e"});
  ASSERT_TRUE(after_failure) << after_failure.error().message();
}

TEST(Client, ConcurrentCallsShareOneClient) {
  auto server = StartServer([](const hts::Request& r) { return hts::Response::Text(200, r.body); });
  ASSERT_TRUE(server);
  Client client;
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string body = std::to_string(t) + ":" + std::to_string(i);
        auto res = client.Do({.method = "POST", .url = server->base_url() + "/", .body = body});
        if (!res || res->status != 200 || res->body != body) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, ::testing::Each(0));
  EXPECT_EQ(server->requests(), static_cast<std::size_t>(kThreads * kCalls));
  // Handles are pooled, each keeping its connection: never more connections than callers.
  EXPECT_LE(server->accepted_connections(), static_cast<std::size_t>(kThreads));
}

}  // namespace
}  // namespace platform::httpclient
