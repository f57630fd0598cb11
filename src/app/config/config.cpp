/*
 * Turns the YAML file into a Config and answers questions about it. LoadConfig reads and decodes
 * the text, then fills in the share folder. The number getters of Settings apply their defaults at
 * each call, so the stored fields keep what the file said. The package lookups are free functions
 * that accept a null service, and the KestovaService methods forward to them. MakeInfoByType
 * builds the guide source from the program section.
 */
#include "src/app/config/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/yaml.h"

namespace config {

std::string DefaultShareFolder() { return LOMVIRA_SHARE_FOLDER; }

platform::Result<SubscriptionPackages> GetSubscriptionPackages(const KestovaService* service,
                                                               std::string_view sku) {
  // An absent map is told apart from an empty one: the first fails here, while `crm_packages: {}`
  // passes and ends in "no such SKU" for whatever SKU is asked.
  if (service == nullptr || service->crm_packages.IsNull()) {
    return platform::Fail("service not initialized");
  }
  auto it = service->crm_packages.find(sku);
  if (it == service->crm_packages.end()) return platform::Fail("no such SKU");
  return SubscriptionPackages{it->second.ids, it->second.devices, it->second.set_base_limit};
}

// Scans the packages one by one and stops at the first that lists the id, so if two SKUs share an
// id, the one earlier in the map's order decides. A caller must test `found`: devices 0 is also
// what a listed package without a device count gives.
PackageMatch ContainsPackageID(const KestovaService* service, const platform::ObjectId& id) {
  if (service == nullptr) return {};
  const std::string hex = id.Hex();
  for (const auto& [sku, package] : service->crm_packages) {
    for (const std::string& candidate : package.ids) {
      // Byte for byte: an id written in upper case never matches.
      if (candidate == hex) return {package.devices, package.set_base_limit, true};
    }
  }
  return {};
}

platform::Result<SubscriptionPackages> KestovaService::GetSubscriptionPackages(
    std::string_view sku) const {
  // The config:: prefix is needed: inside the class the bare name finds this one-argument method
  // and hides the free function.
  return config::GetSubscriptionPackages(this, sku);
}

PackageMatch KestovaService::ContainsPackageID(const platform::ObjectId& package_id) const {
  return config::ContainsPackageID(this, package_id);
}

void Config::Validate() const {
  namespace log = platform::log;
  const auto& https = settings.https;
  if (!https) {
    log::Info("Container HTTPS: disabled \u2014 local Docker containers will use HTTP");
    return;
  }
  struct stat st;
  // Only existence is tested, not the content. An empty path fails stat too and so gets the
  // warning.
  if (::stat(https->key.c_str(), &st) != 0) {
    log::Warning("Container HTTPS: key file not found at {}", https->key);
  }
  if (::stat(https->cert.c_str(), &st) != 0) {
    log::Warning("Container HTTPS: cert file not found at {}", https->cert);
  }
  // Logged even after the warnings above: a missing file does not turn HTTPS off here.
  log::Info("Container HTTPS: enabled (cert: {}, key: {})", https->cert, https->key);
}

std::chrono::seconds Settings::NodeConnectTimeout() const {
  return std::chrono::seconds(node_connect_timeout > 0 ? node_connect_timeout
                                                       : kDefaultNodeConnectTimeoutSec);
}

std::chrono::seconds Settings::NodeTimeout() const {
  return std::chrono::seconds(node_timeout > 0 ? node_timeout : kDefaultNodeTimeoutSec);
}

std::size_t Settings::NodeMaxReplyBytes() const {
  // The sign is tested before the cast, since a negative number cast to size_t would become a huge
  // limit. So -1 gives 64 MiB.
  return static_cast<std::size_t>(node_max_reply_bytes > 0 ? node_max_reply_bytes
                                                           : kDefaultNodeMaxReplyBytes);
}

std::chrono::seconds Settings::StoreTimeout() const {
  return std::chrono::seconds(store_timeout > 0 ? store_timeout : kDefaultStoreTimeoutSec);
}

std::chrono::seconds Settings::ProviderExpTime() const {
  return std::chrono::seconds(provider_exp_time > 0 ? provider_exp_time
                                                    : kDefaultProviderExpTimeSec);
}

std::size_t Settings::CampaignMaxBodyBytes() const {
  return static_cast<std::size_t>(campaign_max_body_bytes > 0 ? campaign_max_body_bytes
                                                              : kDefaultCampaignMaxBodyBytes);
}

std::size_t Settings::CampaignMaxLinks() const {
  return static_cast<std::size_t>(campaign_max_links > 0 ? campaign_max_links
                                                         : kDefaultCampaignMaxLinks);
}

platform::Result<Config> LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once: errno is needed twice below, and the formatting in between may change it.
    const int err = errno;
    return platform::Fail(
        fmt::format("open {}: {}", path, std::strerror(err)),
        err == ENOENT ? platform::ErrorKind::kNotFound : platform::ErrorKind::kOther);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return platform::Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  auto config = platform::record::FromYaml<Config>(text.str());
  if (!config) return config;
  // Done after decoding because an explicit `share_folder: ""` replaces the member's initial
  // value.
  if (config->settings.share_folder.empty()) {
    config->settings.share_folder = DefaultShareFolder();
  }
  return config;
}

std::unique_ptr<program_info::ProgramInfo> MakeInfoByType(
    const ProgramInfo* program, const std::string& guide_folder,
    program_info::OnChangedEpgContent on_changed, program_info::OnErrorEpgLink on_error) {
  // Must come first, as the lines below dereference program.
  if (program == nullptr) return std::make_unique<program_info::DummyProgramInfo>(3600);
  if (program->type != kEpgInfoType) {
    return std::make_unique<program_info::DummyProgramInfo>(program->duration);
  }
  std::vector<std::string> links;
  links.reserve(program->link.size());
  for (const EpgLink& l : program->link) links.push_back(l.url);
  program_info::EpgOptions options;
  // Zero or negative leaves the default that EpgOptions already holds; the same goes for the two
  // limits below.
  if (program->connect_timeout > 0) {
    options.connect_timeout = std::chrono::seconds(program->connect_timeout);
  }
  if (program->download_timeout > 0) {
    options.download_timeout = std::chrono::seconds(program->download_timeout);
  }
  if (program->max_inflated_bytes > 0) {
    options.max_inflated_bytes = static_cast<std::uint64_t>(program->max_inflated_bytes);
  }
  return std::make_unique<program_info::EpgProgramInfo>(std::move(links), program->duration,
                                                        guide_folder, std::move(on_changed),
                                                        std::move(on_error), options);
}

}  // namespace config
