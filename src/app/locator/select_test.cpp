/*
 * Checks which locator a brand section yields, using a dynamic_cast on the returned pointer to
 * tell the two classes apart. The ipinfo case also runs a lookup against a local server, to show
 * that the token, the white list and the options reach the locator.
 */
#include "src/app/locator/select.h"

#include <gtest/gtest.h>

#include <mutex>

#include "tests/support/http_test_server/http_test_server.h"

namespace locator {
namespace {

namespace hts = http_test_server;

TEST(MakeLocatorByType, IpinfoWithTokenAndWhiteList) {
  std::mutex mu;
  std::string authorization;
  auto server = hts::Server::Start([&](const hts::Request& r) {
    std::lock_guard lock(mu);
    // Kept under the lock and compared after the lookup, to prove that the section's token is the
    // one sent.
    authorization = r.Header("Authorization");
    return hts::Response::Json(200, R"({"ip":"8.8.8.8","city":"X","country":"FR","loc":"1,2"})");
  });
  ASSERT_TRUE(server) << server.error().message();
  IpinfoOptions options;
  options.base_url = (*server)->base_url();

  brand::LocatorInfo section;
  section.type = brand::LocatorType::kIpinfo;
  section.ipinfo = brand::IpinfoLocatorSettings{"tok-9", {"DE", "FR"}};
  auto locator = MakeLocatorByType(section, options);
  ASSERT_NE(dynamic_cast<const IpinfoLocator*>(locator.get()), nullptr);
  EXPECT_EQ(locator->WhiteList(), (std::vector<std::string>{"DE", "FR"}));
  auto info = locator->GetLocationInfoByIP("8.8.8.8");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->country, "FR");
  // Admitted because the reply's country, FR, is in the section's list.
  EXPECT_TRUE(locator->IsWhiteList(*info));
  std::lock_guard lock(mu);
  EXPECT_EQ(authorization, "Bearer tok-9");
}

// The type is left at its default, so this also relies on a new section being of type ipinfo.
TEST(MakeLocatorByType, IpinfoWithoutWhiteListAdmitsEveryone) {
  brand::LocatorInfo section;
  section.ipinfo = brand::IpinfoLocatorSettings{"tok", {}};
  auto locator = MakeLocatorByType(section);
  ASSERT_NE(dynamic_cast<const IpinfoLocator*>(locator.get()), nullptr);
  EXPECT_TRUE(locator->WhiteList().empty());
  LocationInfo anywhere;
  anywhere.country = "ZZ";
  EXPECT_TRUE(locator->IsWhiteList(anywhere));
}

TEST(MakeLocatorByType, EverythingElseIsTheDummy) {
  brand::LocatorInfo without_settings;  // type 0 without `ipinfo`
  brand::LocatorInfo other_type;
  // A value other than kIpinfo: the complete ipinfo settings set below must then be ignored, and
  // their list {"DE"} must not turn anyone away.
  other_type.type = static_cast<brand::LocatorType>(3);
  other_type.ipinfo = brand::IpinfoLocatorSettings{"tok", {"DE"}};
  const std::optional<brand::LocatorInfo> sections[] = {std::nullopt, without_settings, other_type};
  for (const auto& section : sections) {
    auto locator = MakeLocatorByType(section);
    ASSERT_NE(dynamic_cast<const DummyLocator*>(locator.get()), nullptr);
    EXPECT_TRUE(locator->WhiteList().empty());
    auto info = locator->GetLocationInfoByIP("8.8.8.8");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->country, "UN");
    EXPECT_TRUE(locator->IsWhiteList(*info));
  }
}

}  // namespace
}  // namespace locator
