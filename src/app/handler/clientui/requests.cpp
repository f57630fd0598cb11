/*
 * Decodes the login and token-renewal bodies, carries the subscriber and device in the request
 * context, derives a mail host and checks Telegram's signed init data. Bodies go through wire
 * structs of optional members first, which keeps a missing key apart from an empty value, and are
 * then moved into the plain request types. The context readers find something only on a request
 * that went through storeClientInContext or was given the same ClientAndDevice record.
 */
#include "src/app/handler/clientui/requests.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <boost/url/parse.hpp>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http_message/query.h"
#include "lib/platform/record/json.h"
#include "src/app/handler/interfaces/guards.h"

namespace clientui {

namespace http = platform::http;
namespace rec = platform::record;
using platform::Fail;

namespace {

// Each member may be missing; a JSON null is missing too.
struct LoginInfoWire {
  std::optional<std::string> id;
  std::optional<quenkit::OperationSystem> os;
  std::optional<quenkit::ProjectInfo> project;
  std::optional<std::string> cpu_brand;
  std::optional<std::string> name;  // the device login's extra key
  static constexpr auto kFields = rec::Fields(
      rec::Field(&LoginInfoWire::id, "id"), rec::Field(&LoginInfoWire::os, "os"),
      rec::Field(&LoginInfoWire::project, "project"),
      rec::Field(&LoginInfoWire::cpu_brand, "cpu_brand"), rec::Field(&LoginInfoWire::name, "name"));
};

struct RefreshWire {
  std::optional<std::string> refresh_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&RefreshWire::refresh_token, "refresh_token"));
};

// Shared by both logins. On success id, os, project and cpu_brand are all set, which FromWire
// relies on; name may still be missing.
Result<LoginInfoWire> DecodeLoginWire(std::string_view body) {
  auto wire = rec::FromJson<LoginInfoWire>(body);
  if (!wire) return Fail(std::move(wire.error()));
  if (!wire->id) return Fail("id can't be empty");
  if (!wire->os) return Fail("os can't be empty");
  if (!wire->project) return Fail("project can't be empty");
  if (!wire->cpu_brand) return Fail("cpu_brand can't be empty");
  return wire;
}

// Needs a wire record that passed DecodeLoginWire, since it dereferences the four optionals
// unchecked. It moves their contents out, so the record should not be read for them afterwards.
LoginInfo FromWire(LoginInfoWire& wire) {
  return LoginInfo{std::move(*wire.id), std::move(*wire.os), std::move(*wire.project),
                   std::move(*wire.cpu_brand)};
}

}  // namespace

Result<LoginInfo> LoginInfo::Decode(std::string_view body) {
  auto wire = DecodeLoginWire(body);
  if (!wire) return Fail(std::move(wire.error()));
  return FromWire(*wire);
}

brivkit_models::DeviceOS LoginInfo::ToDeviceOS() const {
  return brivkit_models::DeviceOS{OS.name, OS.version, OS.arch, OS.ram_total, OS.ram_free};
}

brivkit_models::DeviceProject LoginInfo::ToDeviceProject() const {
  return brivkit_models::DeviceProject{Project.project.project, Project.version};
}

Result<DeviceLoginRequest> DeviceLoginRequest::Decode(std::string_view body) {
  auto wire = DecodeLoginWire(body);
  if (!wire) return Fail(std::move(wire.error()));
  // A missing name becomes an empty text, not an error.
  std::string name = wire->name.value_or("");
  return DeviceLoginRequest{std::move(name), FromWire(*wire)};
}

Result<GettingAccessToken> GettingAccessToken::Decode(std::string_view body) {
  auto wire = rec::FromJson<RefreshWire>(body);
  if (!wire) return Fail(std::move(wire.error()));
  // Refuses a missing token only; an empty text passes on to the caller.
  if (!wire->refresh_token) return Fail("refresh_token can't be empty");
  return GettingAccessToken{std::move(*wire->refresh_token)};
}

// The subscriber and device are stored together as one ClientAndDevice, the type both getters
// below look up, so neither can be present without the other.
platform::http::Request storeClientInContext(const platform::http::Request& request,
                                             DBSubscriber subscriber, DBDevice device) {
  platform::http::Request copy = request;
  copy.context.Set(interfaces::ClientAndDevice{std::move(subscriber), std::move(device)});
  return copy;
}

// The pointer leads into the request's own context, so it must not be kept longer than the
// request. Null means no client was stored.
const DBSubscriber* getClientFromContext(const platform::http::Request& request) {
  const auto* found = request.context.Get<interfaces::ClientAndDevice>();
  return found ? &found->subscriber : nullptr;
}

const DBDevice* getClientDeviceFromContext(const platform::http::Request& request) {
  const auto* found = request.context.Get<interfaces::ClientAndDevice>();
  return found ? &found->device : nullptr;
}

std::optional<std::string> getDeviceIDFromContext(const platform::http::Request& request) {
  const DBDevice* device = getClientDeviceFromContext(request);
  if (!device) return std::nullopt;
  return device->id.Hex();
}

// parse_uri demands a scheme, so a bare host name falls back. A text like "host:8080" does parse,
// but with "host" as its scheme and no host at all, which the empty test sends to the fallback
// too.
std::string MailHost(std::string_view landing, std::string_view fallback) {
  auto url = boost::urls::parse_uri(landing);
  // An address with a port is not an address: the host alone.
  if (!url || url->host().empty()) return std::string(fallback);
  return std::string(url->encoded_host());
}

// Proves the signature first and reads auth_date and user afterwards, so a bad signature is
// reported before any fault in those two. The current time is a parameter, so the result does not
// depend on a clock read here.
Result<TelegramUser> verifyTelegramInitData(std::string_view init_data, std::string_view bot_token,
                                            std::chrono::system_clock::time_point now,
                                            std::chrono::seconds max_age) {
  http::QueryValues values = http::ParseQuery(init_data);
  std::string hash = values.Get("hash");
  if (hash.empty()) return Fail("hash is missing from init_data");
  std::vector<std::string> lines;
  for (const auto& [key, list] : values.all()) {
    if (key == "hash") continue;
    // A repeated key contributes its first value alone.
    lines.push_back(key + "=" + (list.empty() ? std::string() : list.front()));
  }
  // The signed string has its lines in alphabetical order, so the order of keys in the query must
  // not matter.
  std::ranges::sort(lines);
  std::string check;
  for (const std::string& line : lines) {
    // Puts a newline between lines but not at either end. A line holds at least "=", so check is
    // empty only before the first: auth_date=5 and user=x give "auth_date=5", a newline, "user=x".
    if (!check.empty()) check += '\n';
    check += line;
  }
  // The constant is the HMAC key and the bot token the message; the raw result, not its hex form,
  // is the key for the next step.
  std::string secret = platform::crypto::HmacSha256("WebAppData", bot_token);
  std::string expected = platform::crypto::HmacSha256Hex(secret, check);
  if (!platform::crypto::ConstantTimeEquals(expected, hash))
    return Fail("HMAC verification failed");

  // A signed init data replayed later than this is refused.
  std::string auth_date = values.Get("auth_date");
  std::int64_t seconds = 0;
  auto [end, ec] = std::from_chars(auth_date.data(), auth_date.data() + auth_date.size(), seconds);
  // The number must fill the whole text: "17x" stops early and an overflowing value sets ec, and
  // both get the same error as a missing date.
  if (auth_date.empty() || ec != std::errc() || end != auth_date.data() + auth_date.size())
    return Fail("auth_date is missing from init_data");
  auto signed_at = std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
  // Data exactly max_age old still passes.
  if (now - signed_at > max_age) return Fail("init_data is too old");

  std::string user_json = values.Get("user");
  if (user_json.empty()) return Fail("user data is missing from init_data");
  auto user = rec::FromJson<TelegramUser>(user_json);
  if (!user) return Fail(user.error().Wrap("failed to parse user data"));
  // 0 is also the field's default, so an id left unfilled is refused as well.
  if (user->id == 0) return Fail("invalid telegram user id");
  return user;
}

}  // namespace clientui
