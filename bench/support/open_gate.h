// The player guard's address gate for benchmarks: every request comes from one documentation
// address that is let in (the brand's whitelist needs a brand configuration and a location
// lookup, which the benchmarks leave out).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/app/handler/clientui/handler.h"

namespace benchsupport {

class OpenGate final : public clientui::BrandGate {
 public:
  platform::Result<std::string> ServiceCanWorkForClient(
      const platform::http::Request&) const override {
    return std::string("203.0.113.7");
  }
  platform::Result<services::LocationInfo> CheckIsWhiteListIP(std::string_view ip) const override {
    return services::LocationInfo{std::string(ip), {}, "0.0,0.0", "Unknown", "UN"};
  }
  quenkit::UtcTimeMsec AddHours(std::optional<services::Hours>) const override { return 0; }
  platform::Result<std::string> GenerateSID() const override { return std::string("1"); }
  platform::Result<std::vector<brivkit_models::IntegrationLink>> GenNewSubscriberIDs(
      std::string_view, std::string_view, std::string_view) const override {
    return std::vector<brivkit_models::IntegrationLink>{};
  }
};

}  // namespace benchsupport
