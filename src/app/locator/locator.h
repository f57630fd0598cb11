// IP locators: place a client address in a country, and decide whether that country may use
// the service.
//
// IpinfoLocator asks the ipinfo geolocation service (one request per lookup, no cache) and
// turns every failure into the unknown location (city "Unknown", country "UN", "0.0,0.0"), so
// a broken or hanging service never stops a login: each lookup has a total time-out (5 s by
// default). DummyLocator places everyone in the unknown location and admits everyone.
// Immutable after construction, safe for concurrent use.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/quenkit/location/location.h"

namespace platform::httpclient {
class Client;
}

namespace locator {

using quenkit::location::LocationInfo;

class Locator {
 public:
  virtual ~Locator() = default;
  virtual platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const = 0;
  virtual bool IsWhiteList(const LocationInfo& location) const = 0;
  virtual std::vector<std::string> WhiteList() const = 0;
};

inline constexpr std::string_view kDefaultIpinfoBaseURL = "https://ipinfo.io";
inline constexpr std::chrono::milliseconds kDefaultIpinfoTimeout{5'000};

struct IpinfoOptions {
  std::string base_url = std::string(kDefaultIpinfoBaseURL);  // scheme and host, no path
  std::chrono::milliseconds total_timeout = kDefaultIpinfoTimeout;
  std::string ca_file{};  // PEM bundle trusted instead of the system's; for tests
};

class IpinfoLocator final : public Locator {
 public:
  IpinfoLocator(std::string token, std::vector<std::string> white_list, IpinfoOptions options = {});
  ~IpinfoLocator() override;

  // Never fails. The address text is the one the service reports; city, country and "lat,lng"
  // are the service's only for a global unicast address outside the private ranges, else the
  // unknown values. A failed lookup (or an `ip` that is no IP address) gives the unknown
  // location of the address asked.
  platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const override;
  // True for an empty white list; else exactly when the country code is listed (case matters).
  bool IsWhiteList(const LocationInfo& location) const override;
  std::vector<std::string> WhiteList() const override { return white_list_; }

 private:
  std::string token_;
  std::vector<std::string> white_list_;
  std::string base_url_;
  std::unique_ptr<platform::httpclient::Client> client_;
};

// A fresh service client for the token; no white list means an empty one.
std::unique_ptr<IpinfoLocator> NewIpinfoLocator(std::string token,
                                                std::optional<std::vector<std::string>> white_list,
                                                IpinfoOptions options = {});

class DummyLocator final : public Locator {
 public:
  // The unknown location of the address (127.0.0.1 when `ip` is no IP address); never fails.
  platform::Result<LocationInfo> GetLocationInfoByIP(std::string_view ip) const override;
  bool IsWhiteList(const LocationInfo&) const override { return true; }
  std::vector<std::string> WhiteList() const override { return {}; }
};

// A global unicast address outside the private ranges (RFC 1918, RFC 4193); IPv4-mapped IPv6
// addresses count as IPv4. False for text that is no IP address.
bool IsPublicUnicast(std::string_view ip);

}  // namespace locator
