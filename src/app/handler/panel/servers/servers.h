// The panel's media servers: the package list, adding, editing and deleting packages (each one
// media node with its prices and visibility rules), the node image versions available for local
// nodes, and a node's own version. A remote package points at a node that runs elsewhere; a
// local package's node runs as a container on this host (containers.h).
//
// Every reply and event carrying a package shows the node's password masked (kSecretMask); an
// edit that sends the mask or no password keeps the stored one. The caller is the provider the
// panel guard put into the request context (interfaces::ProviderInContext); admins and channel
// admins only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/front/package.h"
#include "lib/brivkit_models/package.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "src/app/common/handler.h"
#include "src/app/common/node.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/handler/interfaces/package_repository.h"
#include "src/app/handler/interfaces/subscriber_repository.h"
#include "src/app/handler/interfaces/subscription_repository.h"
#include "src/app/handler/panel/servers/containers.h"

namespace panel {

// The brand services' part the packages use: the price ids at each configured payment
// provider, and the view host shown with the list.
class PackagePrices {
 public:
  virtual ~PackagePrices() = default;
  virtual platform::Result<std::vector<brivkit_models::DBPriceEntry>> GenNewPackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit::front::PriceEntry> prices) const = 0;
  virtual platform::Result<std::vector<brivkit_models::DBPriceEntry>> UpdateOrCreatePackageIDs(
      std::string_view name, std::string_view description,
      std::span<const brivkit_models::DBPriceEntry> current,
      std::span<const brivkit::front::PriceEntry> prices) const = 0;
  virtual std::optional<std::string> GetViewHost() const = 0;
};

// The panel feed's server events: "server_added", "server_updated", "server_removed" with the
// package (password masked).
using ServerEvent =
    std::function<void(std::string_view type, const brivkit_models::front::PackageFront& package)>;
// Records the caller's audit check point for a read (its failure is the recorder's to log).
using CheckPoint =
    std::function<void(const platform::http::Request& r, const brivkit_models::DBProvider& caller)>;

// A remote node's address: http or https, a host, an explicit port up to 65535, and no
// credentials in the URL (they go in login and password).
platform::Result<void> CheckRemoteNodeURL(const brivkit::front::WSServerFront& host);

// The package with its node password masked, as every reply and event shows it.
brivkit_models::front::PackageFront MaskedFront(const brivkit_models::DBPackage& package);

class Servers {
 public:
  struct Deps {
    const interfaces::PackageRepository* packages = nullptr;
    const interfaces::SubscriberProviderRepository* subscribers = nullptr;
    const interfaces::SubscriptionRepository* subscriptions = nullptr;
    const PackagePrices* prices = nullptr;
    const common::BrivaneFactory* nodes = nullptr;
    // None: adding a local package, changing a package between local and remote and the image
    // list answer "Internal server error".
    const PackagesHandler* containers = nullptr;
    std::vector<std::int64_t> free_ports;  // settings.free_port
    bool https = false;                    // settings.https is set: local nodes speak TLS
    ServerEvent broadcast;                 // none: the events go nowhere
    CheckPoint checkpoint;                 // none: no check point is recorded
  };
  static platform::Result<void> CheckDeps(const Deps& d);
  explicit Servers(Deps deps) : d_(std::move(deps)) {}

  using Caller = interfaces::ProviderInContext;
  platform::Result<common::Ok> ServersList(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> PackageVersions(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> AddServer(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> EditServer(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> DeleteServer(platform::http::Request& r, const Caller& c) const;
  platform::Result<common::Ok> ServerVersion(platform::http::Request& r, const Caller& c) const;

  // A request that reached an operation without the guard: 500, -5001 "Internal server error".
  static platform::Error ProviderMissing();

 private:
  platform::Result<std::string> MakeWSUrl(const platform::http::Request& r) const;
  // Turns `host` into a local node of this server (its URL, generated credentials where none
  // were given) and returns the node's public host alias; failures are shown as 500, -5001.
  platform::Result<std::string> MakeLocal(const platform::http::Request& r,
                                          brivkit::front::WSServerFront& host) const;
  platform::Result<void> Deploy(const brivkit_models::DBPackage& package,
                                std::optional<std::string> tag, std::string alias) const;
  void Send(std::string_view type, const brivkit_models::DBPackage& package) const;

  Deps d_;
};

}  // namespace panel
