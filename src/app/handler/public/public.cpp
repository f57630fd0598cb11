/*
 * Answers requests by reading the dependencies in `d_` and packing the results into small structs
 * whose `kFields` lists name the JSON members. Index writes its page to the ResponseWriter itself;
 * the other handlers return common::Ok or an error made with common::Answer. The two routes for
 * this host first read the client address with ClientIP, then apply IsLocalGuideCaller or
 * IsLocalPeerOnly, and only then touch the guide or the store. The brand, packages and providers
 * must be set, as CheckDeps requires, because Info and GetPackages use them without a null test.
 */
#include "src/app/handler/public/public.h"

#include <boost/asio/ip/address.hpp>
#include <boost/json.hpp>

#include "lib/platform/log/log.h"
#include "lib/platform/tmpl/tmpl.h"
#include "lib/quenkit/client_ip.h"
#include "lib/quenkit/location/location.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace public_ {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;

namespace {

// Countries and languages are lists of pairs, code first and label second, such as ["DE",
// "Germany"].
struct LocaleResponse {
  std::vector<std::vector<std::string>> countries;
  std::string current_country;
  std::string current_language;
  std::vector<std::vector<std::string>> languages;
  std::string loc;
  static constexpr auto kFields = rec::Fields(
      rec::Field(&LocaleResponse::countries, "countries"),
      rec::Field(&LocaleResponse::current_country, "current_country"),
      rec::Field(&LocaleResponse::current_language, "current_language"),
      rec::Field(&LocaleResponse::languages, "languages"), rec::Field(&LocaleResponse::loc, "loc"));
};

// EmbedBase puts the members of the base beside `tags` in one flat JSON object. The node's host is
// not among them.
struct PackagePublic : brivkit::player::PackagePublicFront {
  std::vector<std::string> tags;
  static constexpr auto kFields = rec::Fields(rec::EmbedBase<brivkit::player::PackagePublicFront>(),
                                              rec::Field(&PackagePublic::tags, "tags"));
};

// The last two lists stay empty when there are no brand services; they are still sent.
struct InfoResponse {
  std::int64_t providers_count = 0;
  brand::PublicBrand brand;
  std::int64_t exp = 0;
  std::vector<PackagePublic> packages;
  std::int64_t version = Handler::kVersion;
  std::vector<std::string> white_list;
  std::vector<int> payment_methods;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InfoResponse::providers_count, "providers_count"),
                  rec::Field(&InfoResponse::brand, "brand"), rec::Field(&InfoResponse::exp, "exp"),
                  rec::Field(&InfoResponse::packages, "packages"),
                  rec::Field(&InfoResponse::version, "version"),
                  rec::Field(&InfoResponse::white_list, "white_list"),
                  rec::Field(&InfoResponse::payment_methods, "payment_methods"));
};

struct EpgForSSO {
  program_info::Programs epg;
  static constexpr auto kFields = rec::Fields(rec::Field(&EpgForSSO::epg, "epg"));
};

// The full reason goes to the log, and the caller sees only the fixed text.
platform::Error DatabaseFailed(platform::Error err) {
  log::Error("database error: {}", err.message());
  return common::Answer(std::move(err), 500,
                        common::MakeErrorJsonInternal("Database operation failed"));
}

// The error-code overload does not throw: text that is no numeric address, such as localhost,
// gives nullopt.
std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return a;
}

// Looks only at the address of the connection itself, never at a header. An address that cannot be
// split or parsed counts as not local.
bool PeerIsLoopback(const http::Request& r) {
  auto hp = quenkit::SplitHostPort(r.remote_addr);
  if (!hp) return false;
  auto a = ParseIP(hp->first);
  if (!a) return false;
  if (a->is_loopback()) return true;
  return a->is_v6() && a->to_v6().is_v4_mapped() &&
         boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a->to_v6())
             .is_loopback();  // ::ffff:127.x.y.z
}

// The first step of the two local routes: the client address must be readable.
platform::Result<std::string> ClientIP(const http::Request& r) {
  auto ip = quenkit::GetIPFromRequest(&r);
  if (!ip) return platform::Fail(common::Answer(std::move(ip.error()), 400, -5000));
  return ip->ip;
}

platform::Error NotLocal() {
  return common::Answer(
      403, common::MakeErrorJsonForbiddenAction("access forbidden: only localhost allowed"));
}

// A missing guide and an unknown channel both give an empty list, so callers have no error to
// handle. The list is copied out of the shared pointer.
program_info::Programs Guide(const program_info::ProgramInfo* info, const std::string& id) {
  if (!info) return {};
  auto [list, found] = info->GetProgrammsByID(id);
  return found && list ? *list : program_info::Programs{};
}

}  // namespace

std::vector<std::vector<std::string>> Languages() {
  return {{"en", "English"}, {"ru", "Russian"}, {"es", "Spanish"}};
}

bool IsLocalGuideCaller(const http::Request& r, const std::string& client_ip) {
  const bool named_local = client_ip == "localhost" || client_ip == "127.0.0.1" ||
                           client_ip == "::1" || client_ip == "::ffff:127.0.0.1";
  return named_local && PeerIsLoopback(r);
}

bool IsLocalPeerOnly(const http::Request& r) {
  for (std::string_view h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded"}) {
    if (r.headers.Has(h)) return false;
  }
  return PeerIsLoopback(r);
}

platform::Result<void> Handler::CheckDeps(const Deps& d) {
  return common::CheckDeps(
      "public_::Handler",
      {{"brand", d.brand}, {"packages", d.packages}, {"providers", d.providers}});
}

platform::Result<void> Handler::Index(http::Request&, http::ResponseWriter& w) const {
  const std::string path = d_.share_folder ? d_.share_folder->GetTemplatePath("index.html") : "";
  // Read again for each request, so a template added or changed while the server runs is used at
  // once.
  auto page = platform::tmpl::Template::FromFile(path);
  if (!page) {
    log::Error("{}", page.error().message());
    return platform::Fail(
        common::Answer(500, common::MakeErrorJsonInternal(std::string("error template load"))));
  }
  common::RespondWithTemplate(w, *page, boost::json::object{{"link", d_.index_link}});
  return {};
}

// Fails only when the client address cannot be read. The location and the country list each have a
// fallback, so a sign-up form still gets an answer.
platform::Result<common::Ok> Handler::Locale(http::Request& r) const {
  auto ip = quenkit::GetIPFromRequest(&r);
  if (!ip) return platform::Fail(common::Answer(std::move(ip.error()), 500, -5001));
  // 4 bytes for IPv4, 16 for IPv6, unset when the address is not numeric. Only the unknown
  // location below uses them.
  std::optional<std::vector<std::uint8_t>> raw;
  if (auto a = ParseIP(ip->ip)) {
    if (a->is_v4()) {
      auto b = a->to_v4().to_bytes();
      raw.emplace(b.begin(), b.end());
    } else {
      auto b = a->to_v6().to_bytes();
      raw.emplace(b.begin(), b.end());
    }
  }
  quenkit::location::LocationInfo where;
  // A missing service is turned into a failed result, so one else branch covers both that and a
  // failed lookup.
  if (auto found = d_.brand_services ? d_.brand_services->GetLocationInfoByIP(ip->ip)
                                     : platform::Result<quenkit::location::LocationInfo>(
                                           platform::Fail("no locator"));
      found) {
    where = std::move(*found);
  } else {
    where = quenkit::location::NewUnknownLocationInfo(raw);
  }
  LocaleResponse out;
  if (auto list = d_.share_folder ? d_.share_folder->GetCountryList()
                                  : platform::Result<interfaces::CountryList>(
                                        platform::Fail("no share folder"));
      list) {
    out.countries = std::move(*list);
  } else {
    out.countries = {{"UN", "Unknown"}};
  }
  out.current_country = where.country;
  // Fixed: neither the location nor the request's Accept-Language changes it.
  out.current_language = "en";
  out.languages = Languages();
  out.loc = where.location;
  return common::Ok{std::move(out)};
}

// The count, the brand and the package list must all be readable, or the whole answer is a 500.
// Both store reads use the one context made here.
platform::Result<common::Ok> Handler::Info(http::Request&) const {
  const auto deadline = common::StoreCtx();
  auto count = d_.providers->Count(deadline);
  if (!count) return platform::Fail(DatabaseFailed(std::move(count.error())));
  auto brand = d_.brand->GetBrand();
  if (!brand) return platform::Fail(common::Answer(std::move(brand.error()), 500, -5001));
  auto packages = d_.packages->List(deadline);
  if (!packages) return platform::Fail(DatabaseFailed(std::move(packages.error())));
  InfoResponse out;
  out.providers_count = *count;
  // Copies only the PublicBrand part of the configuration. The SSO flag is set afterwards because
  // this assignment overwrites the whole of `out.brand`.
  out.brand = static_cast<const brand::PublicBrand&>(*brand);
  out.brand.sso_enabled = brand->IsSsoEnabled();
  out.exp = d_.refresh_token_time;
  for (const auto& p : *packages) {
    if (!p.visible) continue;
    PackagePublic pub;
    // Fills the base part alone; `tags` belongs to the derived struct and is set on its own.
    static_cast<brivkit::player::PackagePublicFront&>(pub) = p.ToPublic();
    pub.tags = p.tags;
    out.packages.push_back(std::move(pub));
  }
  if (d_.brand_services) {
    out.white_list = d_.brand_services->WhiteList();
    out.payment_methods = d_.brand_services->GetConfiguredProviders();
  }
  return common::Ok{std::move(out)};
}

// Refuses a caller from elsewhere before the lookup, so a 403 says nothing about whether the
// channel exists.
platform::Result<common::Ok> Handler::GetStreamEPG(http::Request& r) const {
  auto ip = ClientIP(r);
  if (!ip) return platform::Fail(std::move(ip.error()));
  if (!IsLocalGuideCaller(r, *ip)) return platform::Fail(NotLocal());
  return common::Ok{Guide(d_.program_info, r.PathParam("eid"))};
}

// Unlike Info, this lists hidden packages too and gives the host of each, login and password
// included, hence the stricter local test.
platform::Result<common::Ok> Handler::GetPackages(http::Request& r) const {
  auto ip = ClientIP(r);
  if (!ip) return platform::Fail(std::move(ip.error()));
  if (!IsLocalPeerOnly(r)) return platform::Fail(NotLocal());
  auto packages = d_.packages->List(common::StoreCtx());
  if (!packages) return platform::Fail(DatabaseFailed(std::move(packages.error())));
  std::vector<brivkit::front::WSServerFront> out;
  out.reserve(packages->size());
  for (const auto& p : *packages) out.push_back(p.host.ToFront());
  return common::Ok{std::move(out)};
}

// The same lookup as GetStreamEPG, but wrapped in an object: an unknown channel gives {"epg": []}
// instead of [].
platform::Result<common::Ok> Handler::GetStreamEPGForSSO(http::Request& r) const {
  return common::Ok{EpgForSSO{Guide(d_.program_info, r.PathParam("eid"))}};
}

}  // namespace public_
