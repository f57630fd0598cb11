/*
 * Tests the locators against a local HTTP server whose handlers play the ipinfo service. Handlers
 * record the request or return a prepared reply, and the tests compare the resulting location with
 * the reply or with the unknown location. State shared with a handler is guarded by a mutex or is
 * atomic, since a request may be served on another thread. Such state is declared before its
 * server, so it outlives it.
 */
#include "src/app/locator/locator.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "tests/support/http_test_server/http_test_server.h"

namespace locator {
namespace {

namespace hts = http_test_server;

// Start gives a result that may hold an error; a failed start is recorded with its message and
// yields a null pointer.
std::unique_ptr<hts::Server> StartServer(hts::Handler handler) {
  auto server = hts::Server::Start(std::move(handler));
  EXPECT_TRUE(server) << server.error().message();
  return server ? std::move(*server) : nullptr;
}

// The added slash makes these tests cover the trimming of the base URL: without it the path would
// begin with two slashes.
IpinfoOptions At(const hts::Server& server) {
  IpinfoOptions o;
  o.base_url = server.base_url() + "/";
  return o;
}

void ExpectUnknown(const LocationInfo& info, const std::string& ip) {
  EXPECT_EQ(info.ip, ip);
  EXPECT_EQ(info.city, "Unknown");
  EXPECT_EQ(info.country, "UN");
  EXPECT_EQ(info.location, "0.0,0.0");
}

// The handler copies the request it got, so the path, header and query can be checked once the
// lookup has returned.
TEST(IpinfoLocator, AsksTheServiceWithTheToken) {
  std::mutex mu;
  hts::Request seen;
  auto server = StartServer([&](const hts::Request& r) {
    std::lock_guard lock(mu);
    seen = r;
    return hts::Response::Json(
        200, R"({"ip":"8.8.8.8","city":"Mountain View","country":"US","loc":"37.4,-122.1"})");
  });
  auto locator = NewIpinfoLocator("tok-123", std::nullopt, At(*server));
  // Taken before the lookup, as a lower bound for the timestamp of the result.
  auto before = std::chrono::system_clock::now();
  auto info = locator->GetLocationInfoByIP("8.8.8.8");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, "8.8.8.8");
  EXPECT_EQ(info->city, "Mountain View");
  EXPECT_EQ(info->country, "US");
  EXPECT_EQ(info->location, "37.4,-122.1");
  EXPECT_GE(info->timestamp, before);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.path, "/8.8.8.8/json");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen.query, "");  // the token never goes into the URL
}

TEST(IpinfoLocator, PlaceOnlyForPublicUnicastAddresses) {
  struct Case {
    std::string reported;
    bool placed;
  };
  const std::vector<Case> cases = {
      {"10.0.0.1", false},       {"172.16.5.4", false},    {"172.31.255.255", false},
      {"192.168.1.1", false},    {"127.0.0.1", false},     {"169.254.1.1", false},
      {"0.0.0.0", false},        {"224.0.0.1", false},     {"fd00::1", false},
      {"fe80::1", false},        {"::1", false},           {"::ffff:10.1.2.3", false},
      {"not an ip", false},      {"172.32.0.1", true},     {"8.8.8.8", true},
      {"2001:4860::8888", true}, {"::ffff:8.8.4.4", true},
  };
  std::mutex mu;
  std::string reported;
  auto server = StartServer([&](const hts::Request&) {
    std::lock_guard lock(mu);
    return hts::Response::Json(
        200, R"({"ip":")" + reported + R"(","city":"Berlin","country":"DE","loc":"52.5,13.4"})");
  });
  auto locator = NewIpinfoLocator("t", std::nullopt, At(*server));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    {
      // The lock must end before the lookup: the handler takes the same mutex, and holding it here
      // would block the reply until the time-out.
      std::lock_guard lock(mu);
      reported = c.reported;
    }
    auto info = locator->GetLocationInfoByIP("1.2.3.4");
    ASSERT_TRUE(info);
    if (c.placed) {
      EXPECT_EQ(info->ip, c.reported);
      EXPECT_EQ(info->city, "Berlin");
      EXPECT_EQ(info->country, "DE");
      EXPECT_EQ(info->location, "52.5,13.4");
    } else {
      ExpectUnknown(*info, c.reported);  // the address the service reports
    }
  }
}

// Each reply fails a different check or the same one in another way. The 429 body is a well-formed
// location with country US, so it shows that the status alone rejects it; "[]" is valid JSON but
// no object.
TEST(IpinfoLocator, FailuresGiveTheUnknownLocationOfTheAddressAsked) {
  const std::vector<hts::Response> replies = {
      hts::Response::Json(500, R"({"error":"boom"})"),
      hts::Response::Json(429, R"({"ip":"8.8.8.8","country":"US"})"),
      hts::Response::Text(200, "<html>not json</html>"),
      hts::Response::Json(200, "[]"),
  };
  for (const hts::Response& reply : replies) {
    SCOPED_TRACE(reply.body);
    auto server = StartServer([&](const hts::Request&) { return reply; });
    auto info = NewIpinfoLocator("t", std::nullopt, At(*server))->GetLocationInfoByIP("8.8.8.8");
    ASSERT_TRUE(info);
    ExpectUnknown(*info, "8.8.8.8");
  }
}

// The handler waits until the test releases it, so the lookup can end only by its own time-out.
TEST(IpinfoLocator, HangingServiceTimesOutToUnknown) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = StartServer([&](const hts::Request&) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    return hts::Response::Json(200, R"({"ip":"8.8.8.8","country":"US"})");
  });
  IpinfoOptions options = At(*server);
  // Well below the 5 s default, to keep the test short.
  options.total_timeout = std::chrono::milliseconds(200);
  auto info = NewIpinfoLocator("t", std::nullopt, options)->GetLocationInfoByIP("8.8.8.8");
  {
    // The handler is released before the assertions, because a failing ASSERT leaves the test at
    // once and would leave the handler waiting while the server is torn down.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(info);
  ExpectUnknown(*info, "8.8.8.8");
}

// Covers two paths that get no HTTP reply: a refused connection, and text rejected before a
// request is made.
TEST(IpinfoLocator, UnreachableServiceAndBadAddress) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. The socket never
  // listens and is closed, which leaves a port where no server is expected to answer.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  IpinfoOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  auto locator = NewIpinfoLocator("t", std::nullopt, options);
  auto info = locator->GetLocationInfoByIP("2001:db8::1");
  ASSERT_TRUE(info);
  ExpectUnknown(*info, "2001:db8::1");

  // Text that is no address is never put into a request path.
  std::atomic<int> calls{0};
  auto server = StartServer([&](const hts::Request&) {
    ++calls;
    return hts::Response::Json(200, "{}");
  });
  // Put into a path, this text would change both the path and the query; the call count shows that
  // no request arrived.
  info = NewIpinfoLocator("t", std::nullopt, At(*server))->GetLocationInfoByIP("../me?x=1");
  ASSERT_TRUE(info);
  ExpectUnknown(*info, "../me?x=1");
  EXPECT_EQ(calls.load(), 0);
}

// A missing list and an empty one both admit everyone. The unknown country "UN" gets no special
// treatment: it is refused by {"DE"} and admitted by {"UN"}.
TEST(IpinfoLocator, WhiteList) {
  LocationInfo de;
  de.country = "DE";
  LocationInfo un;
  un.country = "UN";
  struct Case {
    std::optional<std::vector<std::string>> list;
    // Points at de or un above, which outlive the table.
    const LocationInfo* location;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, &de, true},
      {std::vector<std::string>{}, &un, true},
      {std::vector<std::string>{"DE", "FR"}, &de, true},
      {std::vector<std::string>{"de"}, &de, false},  // exact, case-sensitive
      {std::vector<std::string>{"DE"}, &un, false},
      {std::vector<std::string>{"UN"}, &un, true},
  };
  for (const Case& c : cases) {
    // No lookup is made here, so the default service address is never contacted.
    auto locator = NewIpinfoLocator("t", c.list);
    EXPECT_EQ(locator->IsWhiteList(*c.location), c.admitted) << c.location->country;
    EXPECT_EQ(locator->WhiteList(), c.list.value_or(std::vector<std::string>{}));
  }
}

TEST(DummyLocator, UnknownPlaceEveryoneAdmitted) {
  DummyLocator dummy;
  auto info = dummy.GetLocationInfoByIP("8.8.8.8");
  ASSERT_TRUE(info);
  ExpectUnknown(*info, "8.8.8.8");
  // The dummy builds its text from the parsed bytes, so a mapped address comes back in IPv4 form,
  // while a failed ipinfo lookup keeps the text asked.
  info = dummy.GetLocationInfoByIP("::ffff:1.2.3.4");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, "1.2.3.4");
  info = dummy.GetLocationInfoByIP("garbage");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ip, "127.0.0.1");
  LocationInfo de;
  de.country = "DE";
  EXPECT_TRUE(dummy.IsWhiteList(de));
  EXPECT_TRUE(dummy.WhiteList().empty());
}

}  // namespace
}  // namespace locator
