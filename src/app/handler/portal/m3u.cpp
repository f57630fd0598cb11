// The M3U playlists: the text, the two downloads and the link pair.
#include <algorithm>
#include <utility>
#include <vector>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http/basic_auth.h"
#include "lib/platform/log/log.h"
#include "lib/quenkit/client_ip.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/playlist_links.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/gather.h"
#include "src/app/handler/portal/handler.h"
#include "src/app/handler/portal/internal.h"

namespace portal {

using brivkit_models::DBPackage;
using brivkit_models::DBSubscriber;
using brivkit_models::front::DeviceStatus;
using brivkit_models::front::StatusSubscriber;
using platform::Fail;

namespace {

// This line alone is also a complete answer: MakePlaylist returns it when the packages cannot be
// read or no package is left to list.
constexpr std::string_view kHeader = "#EXTM3U\n";
constexpr std::string_view kContentType = "application/x-mpequrl";

// Keeps a value inside its line and, with `attribute`, inside its quotes. Each CR or LF becomes
// one space, so a CR LF pair gives two, and in an attribute a double quote becomes a single one.
// The value a"b, a line feed and c is written a'b c as an attribute and a"b c as text.
void AppendClean(std::string& out, std::string_view value, bool attribute) {
  // Whole runs at a time: most values hold none of the three characters.
  const std::string_view special = attribute ? std::string_view("\r\n\"") : "\r\n";
  while (!value.empty()) {
    const std::size_t at = value.find_first_of(special);
    out.append(value.substr(0, at));
    if (at == std::string_view::npos) return;
    out += value[at] == '"' ? '\'' : ' ';
    // Drops the clean run and the replaced character. When that character was the last one, the
    // value is now empty and the loop ends.
    value.remove_prefix(at + 1);
  }
}

// A template because streams and vods are different types with the same member names. Of several
// groups or outputs only the first is used; an item that has none gets an empty group or address,
// yet is still listed.
template <class Item>
void AppendItem(std::string& out, const Item& item) {
  // Static, so the empty value given for a missing group or output outlives the call.
  static const std::string kNone;
  AppendM3uItem(out, {item.tvg_id, item.tvg_name, item.tvg_logo,
                      item.groups.empty() ? kNone : item.groups.front(), item.name,
                      item.output.empty() ? kNone : item.output.front().uri});
}

// ServePlaylist sends each failure of validateSubscriberAndDevice through here, a failed lookup in
// the store included, so they all look alike from outside.
platform::Error Unauthorized(platform::Error reason) {
  // The reason never reaches the caller: which of e-mail, password or device was wrong.
  return common::Answer(std::move(reason), 401, -5004);
}

// {"playlists": [Public M3U, Basic Auth M3U]}.
struct PlaylistLinks {
  platform::record::List<common::PlaylistLink> playlists;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&PlaylistLinks::playlists, "playlists"));
};

// The header has to be set before WriteHeader, which sends the headers off with the status. A
// browser or player that gets 401 with this header asks its user for a name and password.
void respondAuthDialog(ResponseWriter& w) {
  w.SetHeader("WWW-Authenticate", "Basic realm=\"Restricted Area\"");
  w.WriteHeader(401);
}

}  // namespace

// For values that stand between double quotes: HD "1" comes back as HD '1'.
std::string M3uAttribute(std::string_view value) {
  std::string out;
  AppendClean(out, value, true);
  return out;
}

// For values outside quotes, the name after the comma or the address line: double quotes stay and
// only line breaks are replaced.
std::string M3uText(std::string_view value) {
  std::string out;
  AppendClean(out, value, false);
  return out;
}

// Writes two lines for each item, the second holding just the address: #EXTINF:-1 tvg-id="c1"
// tvg-name="News" tvg-logo="" group-title="Info",News. A raw line break in a value would split the
// entry and shift the lines after it, so each value passes through AppendClean.
void AppendM3uItem(std::string& out, const M3uItem& item) {
  out += "#EXTINF:-1 tvg-id=\"";
  AppendClean(out, item.tvg_id, true);
  out += "\" tvg-name=\"";
  AppendClean(out, item.tvg_name, true);
  out += "\" tvg-logo=\"";
  AppendClean(out, item.tvg_logo, true);
  out += "\" group-title=\"";
  AppendClean(out, item.group, true);
  out += "\",";
  AppendClean(out, item.name, false);
  out += '\n';
  AppendClean(out, item.uri, false);
  out += '\n';
}

// Picks the subscriber's available packages, asks the node of each for its content, and joins the
// texts in the order of `subscriber.servers`. It has no error result: what cannot be read is
// logged and left out.
std::string Handler::MakePlaylist(const DBSubscriber& subscriber,
                                  std::optional<std::string> client_ip) const {
  std::string out(kHeader);
  const auto ctx = common::StoreCtx();
  auto found = d_.packages->FindByIDs(ctx, subscriber.servers);
  if (!found) {
    platform::log::Warning("playlist of subscriber {}: packages: {}", subscriber.id.Hex(),
                           found.error().message());
    return out;
  }
  const auto services = content();
  std::vector<const DBPackage*> listed;
  // Walks the subscriber's ids rather than the lookup result, which fixes the order of the
  // playlist. An id without a package is skipped. `listed` points into `found`, so `found` must
  // stay unchanged until the content is gathered.
  for (const auto& id : subscriber.servers) {
    auto it = found->find(id);
    if (it != found->end() && clientui::IsAvailablePackage(services, ctx, it->second, subscriber))
      listed.push_back(&it->second);
  }
  const clientui::Caller caller{std::move(client_ip), std::nullopt};
  // One text per package, each call writing only to slot `i`. The calls share no string, and the
  // order of the playlist does not depend on which node answers first.
  std::vector<std::string> slots(listed.size());
  clientui::Gather(listed.size(), [&](std::size_t i) {
    auto content = clientui::NodeFor(services, *listed[i], caller)->GetOttContent(true);
    if (!content) {
      // A node that fails leaves its slot empty, and the other packages still appear.
      clientui::LogNodeFailure(*listed[i], content.error());
      return;
    }
    std::string& text = slots[i];
    for (const auto& s : content->streams) AppendItem(text, s);
    for (const auto& v : content->vods) AppendItem(text, v);
  });
  // The lengths are summed first so that the final string grows once.
  std::size_t total = out.size();
  for (const auto& s : slots) total += s.size();
  out.reserve(total);
  for (const auto& s : slots) out += s;
  return out;
}

// Accepts either the account password, compared by its MD5 digest, or the key of this one device.
// Banned devices are refused here, while inactive ones pass, because ServePlaylist gives them an
// answer of their own.
platform::Result<Handler::SubscriberAndDevice> Handler::validateSubscriberAndDevice(
    std::string_view email, std::string_view password, std::string_view device_id,
    std::optional<std::string_view> device_key) const {
  // Stored addresses are lower case: an address typed with capitals finds its account.
  auto found = d_.subscribers->FindByEmail(common::StoreCtx(), quenkit::NormalizeEmail(email));
  if (!found) return Fail(std::move(found.error()));
  if (found->status != StatusSubscriber::kActive) return Fail("subscriber not active");
  // An account without a stored password cannot be opened by password. The constant-time
  // comparison does not show through its duration how much of the digest matched.
  const bool password_ok =
      !found->password.empty() &&
      platform::crypto::ConstantTimeEquals(common::GetHashMD5(password), found->password);
  // Takes the stored digest, not the typed password, the same inputs from which GetPlaylistURLs
  // makes the key.
  const bool key_ok = device_key && common::PlaylistDeviceKeyMatches(d_.signing_key, device_id,
                                                                     found->password, *device_key);
  if (!password_ok && !key_ok) return Fail("invalid credentials");
  auto id = platform::ObjectId::FromHex(device_id);
  if (!id) return Fail(std::move(id.error()));
  // Searches this subscriber's devices only, so a device id of another account is refused.
  auto device = std::find_if(found->devices.begin(), found->devices.end(),
                             [&](const auto& d) { return d.id == *id; });
  if (device == found->devices.end()) return Fail("device not found");
  if (device->status == DeviceStatus::kBanned) return Fail("device banned");
  SubscriberAndDevice out{std::move(*found), *device};
  return out;
}

// Shared end of both download routes. The checks run in a fixed order: 400 without a device id,
// 401 for bad credentials, 403 for an inactive device, then the playlist with 200.
platform::Result<void> Handler::ServePlaylist(Request& r, ResponseWriter& w, std::string_view email,
                                              std::string_view password,
                                              std::optional<std::string_view> device_key) const {
  const std::string did = r.PathParam("did");
  if (did.empty())
    return Fail(common::Answer(
        400, common::MakeErrorJsonInvalidQueryParams(std::string("did parameter required"))));
  auto checked = validateSubscriberAndDevice(email, password, did, device_key);
  if (!checked) return Fail(Unauthorized(std::move(checked.error())));
  // Comes after the credential check, so only a caller who passed it learns the state of the
  // device.
  if (checked->device.status == DeviceStatus::kNotActive)
    return Fail(common::Answer(
        403, common::MakeErrorJsonForbiddenAction(std::string("device is not active"))));
  // An unreadable client address is no error; the playlist is then built without one.
  std::optional<std::string> ip;
  if (auto addr = quenkit::GetIPFromRequest(&r)) ip = std::move(addr->ip);
  const std::string text = MakePlaylist(checked->subscriber, std::move(ip));
  w.SetHeader("Content-Type", kContentType);
  w.WriteHeader(200);
  // The status has already gone out, so a failed write can only be logged.
  if (auto written = w.Write(text); !written)
    platform::log::Error("failed to write playlist response: {}", written.error().message());
  return {};
}

platform::Result<void> Handler::GetPlaylistUnsafe(Request& r, ResponseWriter& w) const {
  const std::string user = r.QueryParam("user");
  const std::string password = r.QueryParam("password");
  if (user.empty() || password.empty())
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(
                                        std::string("user and password parameters required"))));
  auto email = platform::crypto::HexDecode(user);
  if (!email)
    return Fail(
        common::Answer(400, common::MakeErrorJsonInvalidInput(std::string("invalid user format"))));
  auto secret = platform::crypto::HexDecode(password);
  if (!secret)
    return Fail(common::Answer(
        400, common::MakeErrorJsonInvalidInput(std::string("invalid password format"))));
  // The link carries the device's key; a password in hex is still taken.
  return ServePlaylist(r, w, *email, *secret, std::string_view(password));
}

platform::Result<void> Handler::GetPlaylistProtected(Request& r, ResponseWriter& w) const {
  auto creds = platform::http::ParseBasicAuth(r);
  if (!creds) {
    respondAuthDialog(w);
    // The 401 is already written, so this returns success and leaves no error to be answered a
    // second time.
    return {};
  }
  return ServePlaylist(r, w, creds->user, creds->password, std::nullopt);
}

// Makes the links for the signed-in subscriber. Whether the device belongs to the account is
// checked when a link is used, in validateSubscriberAndDevice.
Reply Handler::GetPlaylistURLs(Request& r, const InContext& c) const {
  const std::string did = r.PathParam("did");
  if (did.empty())
    return Fail(common::Answer(400, common::MakeErrorJsonInvalidQueryParams(
                                        std::string("bad query parameters did not exists"))));
  const std::string key = common::PlaylistDeviceKey(d_.signing_key, did, c.subscriber.password);
  PlaylistLinks out;
  out.playlists =
      common::MakePlaylistLinks(common::MakeSelfUrl(r, ""), did, c.subscriber.email, key);
  out.playlists.MarkSet();
  return common::Ok{std::move(out)};
}

}  // namespace portal
