/*
 * Checks how the client address is chosen from the direct peer and the proxy headers, and how
 * trusted ranges are parsed and matched. Req builds each request in memory, so no connection is
 * involved. Calls that pass no proxy set use the process-wide one, which these tests leave at its
 * loopback default.
 */
#include "lib/quenkit/client_ip.h"

#include <gtest/gtest.h>

namespace quenkit {
namespace {

platform::http::Request Req(std::string remote,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::http::Request r;
  r.remote_addr = std::move(remote);
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

TEST(GetIPFromRequest, ProxyHeadersOnlyFromTrustedPeers) {
  struct Case {
    platform::http::Request req;
    std::string ip;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {Req("203.0.113.7:5000", {{"X-Real-Ip", "198.51.100.1"}}), "203.0.113.7", 5000},
      {Req("127.0.0.1:5000", {{"x-real-ip", "198.51.100.1"}}), "198.51.100.1", std::nullopt},
      {Req("127.0.0.1:5000", {{"X-Real-Ip", "junk"}, {"X-Forwarded-For", "198.51.100.2"}}),
       "198.51.100.2", std::nullopt},
      {Req("127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.3, 127.0.0.5"}}), "198.51.100.3",
       std::nullopt},
      {Req("127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.3,  , 127.0.0.5"}}), "127.0.0.1",
       5000},
      {Req("127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.3, not-an-ip"}}), "127.0.0.1", 5000},
      {Req("[::1]:443", {{"X-Forwarded-For", "2001:db8::1"}}), "2001:db8::1", std::nullopt},
      {Req("[2001:db8::9]:443"), "2001:db8::9", 443},
  };
  for (const auto& c : cases) {
    auto r = GetIPFromRequest(&c.req);
    ASSERT_TRUE(r) << c.req.remote_addr << ": " << r.error().message();
    EXPECT_EQ(r->ip, c.ip) << c.req.remote_addr;
    EXPECT_EQ(r->port, c.port) << c.req.remote_addr;
  }
}

TEST(GetIPFromRequest, Errors) {
  EXPECT_EQ(GetIPFromRequest(nullptr).error().message(), "invalid request");
  auto no_port = Req("10.0.0.1");
  EXPECT_EQ(GetIPFromRequest(&no_port).error().message(),
            "failed to parse remote address '10.0.0.1': address 10.0.0.1: missing port in address");
  // Host and port split without error here, but a host name does not count as an address.
  auto named = Req("example.com:80");
  EXPECT_EQ(GetIPFromRequest(&named).error().message(), "no valid IP found in request");
  // The address is valid, so the error comes from the port, which must be numeric.
  auto bad_port = Req("10.0.0.1:http");
  EXPECT_EQ(GetIPFromRequest(&bad_port).error().message(),
            "failed to parse port from remote address '10.0.0.1:http': strconv.ParseUint: "
            "parsing \"http\": invalid syntax");
}

TEST(TrustedProxies, RangesAndParsing) {
  auto p = TrustedProxies::Parse({"10.0.0.0/8", "2001:db8::/32"});
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains("10.200.1.1"));
  EXPECT_FALSE(p->Contains("11.0.0.1"));
  EXPECT_TRUE(p->Contains("2001:db8:1::5"));
  // A parsed set holds just its own entries; loopback is not added.
  EXPECT_FALSE(p->Contains("127.0.0.1"));
  EXPECT_TRUE(TrustedProxies::Loopback().Contains("127.8.9.10"));
  EXPECT_TRUE(TrustedProxies::Loopback().Contains("::1"));
  EXPECT_FALSE(TrustedProxies::Loopback().Contains("::2"));
  // An IPv4 prefix can be at most 32.
  EXPECT_EQ(TrustedProxies::Parse({"10.0.0.0/33"}).error().message(),
            "invalid trusted proxy '10.0.0.0/33'");
  auto req = Req("10.1.1.1:80", {{"X-Real-Ip", "198.51.100.1"}});
  EXPECT_EQ(GetIPFromRequest(&req, *p)->ip, "198.51.100.1");
  EXPECT_EQ(GetIPFromRequest(&req)->ip, "10.1.1.1");  // default set: loopback only
}

}  // namespace
}  // namespace quenkit
