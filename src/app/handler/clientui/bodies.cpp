// The request bodies of the player logins and the request context behind the client guard.
#include <boost/json/parse.hpp>

#include "lib/platform/record/json.h"
#include "src/app/handler/clientui/handler.h"

namespace clientui {

namespace rec = platform::record;
using platform::Fail;

namespace {

// Each member may be missing; a JSON null is missing too.
struct LoginInfoWire {
  // The members are optional so that decoding itself accepts an absent key; DecodeLoginWire then
  // decides which ones are required and can name the one that is missing.
  std::optional<std::string> id;
  std::optional<quenkit::OperationSystem> os;
  std::optional<quenkit::ProjectInfo> project;
  std::optional<std::string> cpu_brand;
  std::optional<std::string> name;  // the device login's extra key
  static constexpr auto kFields = std::make_tuple(
      rec::Field(&LoginInfoWire::id, "id"), rec::Field(&LoginInfoWire::os, "os"),
      rec::Field(&LoginInfoWire::project, "project"),
      rec::Field(&LoginInfoWire::cpu_brand, "cpu_brand"), rec::Field(&LoginInfoWire::name, "name"));
};

struct RefreshWire {
  std::optional<std::string> refresh_token;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&RefreshWire::refresh_token, "refresh_token"));
};

// Checks the four required members in a fixed order and reports the first one missing, so an empty
// object gives "id can't be empty" even though os, project and cpu_brand are absent as well.
// Despite the wording, just presence is tested here, not the content. The name is left unchecked
// because plain logins do not carry it.
Result<LoginInfoWire> DecodeLoginWire(std::string_view body) {
  auto wire = rec::FromJson<LoginInfoWire>(body);
  if (!wire) return Fail(std::move(wire.error()));
  if (!wire->id) return Fail("id can't be empty");
  if (!wire->os) return Fail("os can't be empty");
  if (!wire->project) return Fail("project can't be empty");
  if (!wire->cpu_brand) return Fail("cpu_brand can't be empty");
  return wire;
}

// Requires a wire that passed DecodeLoginWire, since dereferencing an empty optional is undefined.
// The four members are moved out, so the wire must not be read for them afterwards; name is left
// untouched.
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
  // A missing name is not an error and becomes an empty string.
  std::string name = wire->name.value_or("");
  return DeviceLoginRequest{std::move(name), FromWire(*wire)};
}

Result<GettingAccessToken> GettingAccessToken::Decode(std::string_view body) {
  auto wire = rec::FromJson<RefreshWire>(body);
  if (!wire) return Fail(std::move(wire.error()));
  if (!wire->refresh_token) return Fail("refresh_token can't be empty");
  return GettingAccessToken{std::move(*wire->refresh_token)};
}

platform::http::Request storeClientInContext(const platform::http::Request& request,
                                             DBSubscriber subscriber, DBDevice device) {
  // The incoming request is const, so the client is attached to a copy and the caller has to pass
  // that copy on. Subscriber and device go in as one value, hence the getters below find both or
  // neither.
  platform::http::Request copy = request;
  copy.context.Set(interfaces::ClientAndDevice{std::move(subscriber), std::move(device)});
  return copy;
}

// Returns a pointer into the request's own context, null when no client was stored. It must not
// outlive the request or a replacement of the stored value.
const DBSubscriber* getClientFromContext(const platform::http::Request& request) {
  const auto* found = request.context.Get<interfaces::ClientAndDevice>();
  return found ? &found->subscriber : nullptr;
}

const DBDevice* getClientDeviceFromContext(const platform::http::Request& request) {
  const auto* found = request.context.Get<interfaces::ClientAndDevice>();
  return found ? &found->device : nullptr;
}

// Gives nullopt just when no client was stored; a default device still yields the hex form of its
// id.
std::optional<std::string> getDeviceIDFromContext(const platform::http::Request& request) {
  const DBDevice* device = getClientDeviceFromContext(request);
  if (!device) return std::nullopt;
  return device->id.Hex();
}

}  // namespace clientui
