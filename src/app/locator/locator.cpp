/*
 * Turns a client address into a place by asking the ipinfo service over HTTP, and checks the
 * resulting country against a list. A lookup parses the address, sends one request, checks status
 * and JSON in turn, and copies the place only when the address in the reply is public. A failing
 * step returns the unknown location, not an error. The same byte parser guards the request path
 * and feeds the public-address test, so both agree on what counts as an address.
 */
#include "src/app/locator/locator.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <boost/json/parse.hpp>

#include "lib/platform/httpclient/httpclient.h"
#include "lib/platform/log/log.h"

namespace locator {

namespace {

namespace json = boost::json;

// 4 or 16 bytes, as inet_pton gives them; none for text that is no IP address.
std::optional<std::vector<std::uint8_t>> ParseIP(std::string_view text) {
  // inet_pton reads up to a terminating NUL, which a string_view does not promise.
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  // IPv4 fills only the first 4 bytes of the buffer, so only those are returned; the length, 4 or
  // 16, later selects the IPv4 or IPv6 rules.
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return std::vector<std::uint8_t>(buf.begin(), buf.begin() + 4);
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) {
    return std::vector<std::uint8_t>(buf.begin(), buf.end());
  }
  return std::nullopt;
}

bool IsPublicV4(const std::uint8_t* a) {
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;          // unspecified
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return false;  // broadcast
  if (a[0] == 127) return false;                                               // loopback
  if (a[0] >= 224 && a[0] <= 239) return false;                                // multicast
  if (a[0] == 169 && a[1] == 254) return false;                                // link-local
  if (a[0] == 10) return false;                                                // RFC 1918
  // The mask keeps the high four bits and so covers 172.16 to 172.31: 31 & 0xf0 is 16, but 32 &
  // 0xf0 is 32.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  return true;
}

bool IsPublicV6(const std::uint8_t* a) {
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a, kMapped, 12) == 0) return IsPublicV4(a + 12);
  static constexpr std::uint8_t kZero[16] = {};
  if (std::memcmp(a, kZero, 16) == 0) return false;                // unspecified
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return false;  // loopback
  if (a[0] == 0xff) return false;                                  // multicast
  // Only the top two bits of the second byte are compared, so fe80 to febf match.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;         // link-local
  if ((a[0] & 0xfe) == 0xfc) return false;                         // RFC 4193
  return true;
}

// Keeps the address text exactly as given, even when it is empty or no address.
LocationInfo Unknown(std::string ip) {
  LocationInfo info = quenkit::location::NewUnknownLocationInfo(std::nullopt);
  info.ip = std::move(ip);
  return info;
}

// A missing member, or one that is no string, reads as empty text.
std::string StringField(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

bool IsPublicUnicast(std::string_view ip) {
  auto bytes = ParseIP(ip);
  if (!bytes) return false;
  return bytes->size() == 4 ? IsPublicV4(bytes->data()) : IsPublicV6(bytes->data());
}

IpinfoLocator::IpinfoLocator(std::string token, std::vector<std::string> white_list,
                             IpinfoOptions options)
    : token_(std::move(token)), white_list_(std::move(white_list)) {
  base_url_ = std::move(options.base_url);
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
  platform::httpclient::Options client;
  client.total_timeout = options.total_timeout;
  // Connecting may not take longer than the whole lookup: a 200 ms total lowers any longer connect
  // limit to 200 ms.
  client.connect_timeout = std::min(client.connect_timeout, options.total_timeout);
  client.ca_file = std::move(options.ca_file);
  client_ = std::make_unique<platform::httpclient::Client>(std::move(client));
}

// Defined here because the header only forward-declares Client, and unique_ptr needs the complete
// type to delete it.
IpinfoLocator::~IpinfoLocator() = default;

platform::Result<LocationInfo> IpinfoLocator::GetLocationInfoByIP(std::string_view ip) const {
  const std::string asked(ip);
  // Only a real address goes into the request path.
  if (!ParseIP(asked)) return Unknown(asked);

  platform::httpclient::Request request;
  request.url = base_url_ + "/" + asked + "/json";
  // The token travels in a header, not in the URL, so it stays out of access logs.
  if (!token_.empty()) request.headers.Add("Authorization", "Bearer " + token_);
  request.headers.Add("Accept", "application/json");
  auto response = client_->Do(request);
  if (!response) {
    platform::log::Warning("ipinfo lookup of {} failed: {}", asked, response.error().message());
    return Unknown(asked);
  }
  // The status is checked before the body, so an error reply that happens to hold a valid location
  // is not used.
  if (response->status != 200) {
    platform::log::Warning("ipinfo lookup of {} answered HTTP {}", asked, response->status);
    return Unknown(asked);
  }
  boost::system::error_code ec;
  // This overload reports bad JSON through ec and does not throw for it.
  json::value body = json::parse(response->body, ec);
  if (ec || !body.is_object()) {
    platform::log::Warning("ipinfo lookup of {}: reply is no JSON object", asked);
    return Unknown(asked);
  }
  const json::object& o = body.as_object();
  // From here on the address is the one in the reply, not the one asked.
  LocationInfo info = Unknown(StringField(o, "ip"));
  if (IsPublicUnicast(info.ip)) {
    info.city = StringField(o, "city");
    info.country = StringField(o, "country");
    info.location = StringField(o, "loc");
  }
  return info;
}

bool IpinfoLocator::IsWhiteList(const LocationInfo& location) const {
  if (white_list_.empty()) return true;
  return std::find(white_list_.begin(), white_list_.end(), location.country) != white_list_.end();
}

std::unique_ptr<IpinfoLocator> NewIpinfoLocator(std::string token,
                                                std::optional<std::vector<std::string>> white_list,
                                                IpinfoOptions options) {
  return std::make_unique<IpinfoLocator>(
      std::move(token), white_list.value_or(std::vector<std::string>{}), std::move(options));
}

platform::Result<LocationInfo> DummyLocator::GetLocationInfoByIP(std::string_view ip) const {
  return quenkit::location::NewUnknownLocationInfo(ParseIP(ip));
}

}  // namespace locator
