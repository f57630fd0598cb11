// The routes that need no login: the index page, the locale data of a sign-up form, the service
// information a player reads before it logs in, and two routes for programs on this host (a
// channel's guide and the media-node addresses with their credentials). It also serves the
// SSO partner's guide route.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/common/handler.h"
#include "src/app/handler/interfaces/brand.h"
#include "src/app/handler/interfaces/folders.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/provider_repository.h"
#include "src/app/program_info/program_info.h"
#include "src/app/services/facade.h"

namespace public_ {

// The languages a sign-up form offers, in this order.
std::vector<std::vector<std::string>> Languages();

// Whether a request comes from a program on this host. The guide asks that the client address
// be a loopback name and the network peer loopback; the node addresses (they carry node
// credentials) ask for a loopback peer and no forwarding header at all.
bool IsLocalGuideCaller(const platform::http::Request& r, const std::string& client_ip);
bool IsLocalPeerOnly(const platform::http::Request& r);

class Handler {
 public:
  static constexpr std::int64_t kVersion = 1280;

  struct Deps {
    const interfaces::BrandConfigProvider* brand = nullptr;
    const services::BrandServicesProvider* brand_services = nullptr;
    const interfaces::ShareFolderProvider* share_folder = nullptr;
    const interfaces::PackageRepository* packages = nullptr;
    const interfaces::ProviderRepository* providers = nullptr;
    const program_info::ProgramInfo* program_info = nullptr;
    std::int64_t refresh_token_time = 0;  // seconds
    std::string index_link;
  };
  // brand, packages and providers are required; without the brand services or the share
  // folder the routes that use them answer without.
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Handler(Deps deps) : d_(std::move(deps)) {}

  platform::Result<void> Index(platform::http::Request& r, platform::http::ResponseWriter& w) const;
  platform::Result<common::Ok> Locale(platform::http::Request& r) const;
  platform::Result<common::Ok> Info(platform::http::Request& r) const;
  platform::Result<common::Ok> GetStreamEPG(platform::http::Request& r) const;
  platform::Result<common::Ok> GetPackages(platform::http::Request& r) const;
  // {"epg": [...]}; no error reply.
  platform::Result<common::Ok> GetStreamEPGForSSO(platform::http::Request& r) const;

 private:
  Deps d_;
};

}  // namespace public_
