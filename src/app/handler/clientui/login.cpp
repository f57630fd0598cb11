// The one-step login (credentials or code, device, tokens; the device list and the device
// addition; token renewal) and the two-step login (an auth token first, then the device).
#include <algorithm>
#include <cctype>
#include <vector>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/internal.h"

namespace clientui {

namespace http = platform::http;
namespace rec = platform::record;
using brivkit_models::StatusSubscriber;
using brivkit_models::front::DeviceLoginFront;
using brivkit_models::front::DeviceStatus;
using common::Answer;
using common::Ok;
using internal::DatabaseFailure;
using internal::ParseFailure;
using internal::Refuse;
using platform::ErrorKind;
using platform::Fail;
using quenkit::ErrorJson;

namespace {

// The answer of Login, RefreshToken and DeviceLogin, which all end in respAccessTokenImpl.
struct ResponseAccess {
  std::string refresh_token;
  std::string access_token;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&ResponseAccess::refresh_token, "refresh_token"),
                  rec::Field(&ResponseAccess::access_token, "access_token"));
};
// Filled from NotActiveDevices, so a client sees only the devices that are still free to be
// activated.
struct DevicesReply {
  std::vector<DeviceLoginFront> devices;
  static constexpr auto kFields = rec::Fields(rec::Field(&DevicesReply::devices, "devices"));
};
struct DeviceReply {
  DeviceLoginFront device;
  static constexpr auto kFields = rec::Fields(rec::Field(&DeviceReply::device, "device"));
};
struct AddDeviceRequest {
  std::string name;
  static constexpr auto kFields = rec::Fields(rec::Field(&AddDeviceRequest::name, "name"));
};
struct AuthCredentialsRequest {
  std::string email;
  std::string password;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&AuthCredentialsRequest::email, "email"),
                  rec::Field(&AuthCredentialsRequest::password, "password"));
};
struct AuthCodeRequest {
  std::string code;
  static constexpr auto kFields = rec::Fields(rec::Field(&AuthCodeRequest::code, "code"));
};

// A token-step failure keeps its code and message and is answered 403.
platform::Error Forbidden(const platform::Error& error) {
  // Only the body of the usual answer is kept. Whatever status the error carried, even that of a
  // database failure, becomes 403.
  return Refuse(403, common::AnswerFor(error).body);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Either credentials or a subscriber code.
struct Proof {
  // When this is set, code is empty and unused; callers test credentials first and turn to code
  // only without them.
  std::optional<http::BasicCredentials> credentials;
  std::string code;
};

Result<Proof> parseSubAuthFromRequest(const http::Request& request) {
  if (auto creds = http::ParseBasicAuth(request)) {
    // Emails are looked up in lower case. AuthCredentials lowers its email too, so both logins
    // reach the same account.
    creds->user = Lower(creds->user);
    return Proof{std::move(creds), {}};
  }
  std::string header = request.headers.Get("Authorization");
  size_t space = header.find(' ');
  // Exactly one space is accepted: "Code 1234" gives the code 1234, while a header with no space
  // or with two is answered 400.
  if (space != std::string::npos && header.find(' ', space + 1) == std::string::npos)
    return Proof{std::nullopt, header.substr(space + 1)};
  return Fail(Refuse(400, common::MakeErrorJsonAuth()));
}

std::vector<DeviceLoginFront> NotActiveDevices(const DBSubscriber& subscriber) {
  std::vector<DeviceLoginFront> out;
  for (const DBDevice& d : subscriber.devices)
    if (d.status == DeviceStatus::kNotActive) out.push_back(d.ToFront(subscriber.id));
  return out;
}

}  // namespace

// ---- Shared checks

Result<DBSubscriber> Handler::getIsHavePermissionsForPlayerSubscriber(
    std::string_view email, std::string_view password) const {
  // Finds the account first, then accepts either a yes from the CRM or a matching stored digest,
  // and only then checks and activates the account. An unknown email therefore never reaches the
  // CRM.
  auto subscriber = findByEmail(email);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  // The record holds a digest and not the password, so digests are what is compared and stored
  // below.
  std::string digest = common::GetHashMD5(password);
  bool crm_yes = false;
  // The CRM is optional. With none set, only the stored digest decides.
  if (crmIntegration) {
    auto answer = crmIntegration->Authenticate(email, password);
    // A failed call counts as a no, so while the CRM is down a subscriber can still log in with
    // the stored digest.
    crm_yes = answer && *answer;
  }
  if (crm_yes) {
    // The CRM's yes outranks the stored digest, so a password changed there is copied here and
    // later works without the CRM as well.
    if (subscriber->password != digest) {
      // Only the record at hand must follow; a failed store leaves the next login to the CRM.
      (void)subscriberRepo->UpdatePassword(Ctx(), subscriber->id, digest);
      subscriber->password = digest;
    }
  } else if (subscriber->password.empty() || subscriber->password != digest) {
    // A record with an empty password is refused whatever was typed; such an account can enter by
    // password only through the CRM.
    return Fail(Refuse(401, {kWrongLoginCode, "wrong login or password"}));
  }
  if (auto r = validateAndActivateSubscriber(*subscriber); !r) return Fail(std::move(r.error()));
  return subscriber;
}

Result<DBSubscriber> Handler::getIsHaveCodeForPlayerSubscriber(std::string_view code) const {
  auto subscriber = subscriberRepo->FindBySubscriberCode(Ctx(), code);
  if (!subscriber) {
    // Only a missing record means a wrong code. Other store errors are reported as database
    // failures, so an outage does not look like a typing mistake.
    if (subscriber.error().Is(ErrorKind::kNoDocuments))
      return Fail(Refuse(401, {kWrongCodeCode, "wrong code"}));
    return Fail(DatabaseFailure(std::move(subscriber.error())));
  }
  if (auto r = validateAndActivateSubscriber(*subscriber); !r) return Fail(std::move(r.error()));
  return subscriber;
}

// Takes the subscriber by reference because it may set exp_date, and the callers go on to use the
// updated record.
Result<void> Handler::validateAndActivateSubscriber(DBSubscriber& subscriber) const {
  if (subscriber.status != StatusSubscriber::kActive)
    return Fail(Refuse(401, {kNotActiveCode, "client not active"}));
  std::optional<quenkit::UtcTimeMsec> start;
  // An exp_date of 0 or 10 milliseconds is a marker, not a real date: 0 is replaced by
  // AddHours(24) and 10 by AddHours without a number. This has to happen before the expiry check,
  // since both values lie in 1970 and would count as expired.
  if (subscriber.exp_date.UnixMillis() == 0) start = brandService->AddHours(24);
  if (subscriber.exp_date.UnixMillis() == 10) start = brandService->AddHours(std::nullopt);
  if (start) {
    subscriber.exp_date = rec::DateTime::FromUnixMillis(*start);
    // The new date must reach the store before the login goes on; otherwise the marker would
    // remain there and the next login would start the period again.
    if (auto r = subscriberRepo->UpdateExpTimeSubscriber(Ctx(), subscriber.id, subscriber.exp_date);
        !r)
      return Fail(DatabaseFailure(std::move(r.error())));
  }
  // An account whose date equals the present moment is already expired.
  if (subscriber.exp_date <= rec::DateTime::Now())
    return Fail(Refuse(401, {kExpiredAccountCode, "expired account"}));
  return platform::Ok();
}

Result<Handler::AccessPair> Handler::respAccessTokenImpl(const DBSubscriber& subscriber,
                                                         DBDevice device, const LoginInfo* info,
                                                         const http::Request& request) const {
  // Last step of every login and renewal. It checks the address, the account and the device, signs
  // both tokens, activates the device if needed and records the login. info is set for a login and
  // null for a renewal.
  auto ip = brandService->ServiceCanWorkForClient(request);
  if (!ip) return Fail(std::move(ip.error()));
  auto location = brandService->CheckIsWhiteListIP(*ip);
  if (!location) return Fail(std::move(location.error()));
  // The login paths have checked the account already, but a renewal arrives through
  // getSubscriberAndDeviceAuth, so status and date are checked here for all callers.
  if (subscriber.status != StatusSubscriber::kActive)
    return Fail(Refuse(403, {kNotActiveCode, "client not active"}));
  if (!common::NotExpired(subscriber.exp_date))
    return Fail(Refuse(403, {kExpiredAccountCode, "expired account"}));
  if (device.status == DeviceStatus::kBanned)
    return Fail(Refuse(403, {kBannedDeviceCode, "banned device"}));

  std::string device_hex = device.id.Hex();
  auto access = clientAuth->NewClientAccessJWT(subscriber.email, device_hex, refreshTokenExp);
  // If the access token failed, its error is copied into refresh and no second token is signed.
  // The line that picks the error relies on this.
  auto refresh = access ? clientAuth->NewRefreshToken(subscriber.email, device_hex) : access;
  if (!access || !refresh) {
    const platform::Error& e = access ? refresh.error() : access.error();
    return Fail(Refuse(403, common::MakeErrorJsonParseResponse(common::SanitizeInternalError(e))));
  }

  // With info, a device that is not active yet becomes active and takes its system, project and
  // processor from the login. An active device keeps the details it has.
  if (info) {
    if (device.status == DeviceStatus::kNotActive) {
      device.status = DeviceStatus::kActive;
      device.os = info->ToDeviceOS();
      device.project = info->ToDeviceProject();
      device.cpu_brand = info->CPU;
      // The tokens are already signed but not yet handed out. Returning here keeps a client from
      // holding tokens for a device the store still has as not active.
      if (auto r = subscriberRepo->AddDeviceInfoToSubscriber(Ctx(), subscriber.id, device); !r)
        return Fail(DatabaseFailure(std::move(r.error())));
    }
  } else if (device.status != DeviceStatus::kActive) {
    // A renewal brings no device details, so it cannot activate a device and is refused unless the
    // device is active already.
    return Fail(Refuse(403, {kNotActiveCode, "client not active"}));
  }

  brivkit_models::DBDeviceLoginInfo login{
      .ip = location->ip,
      .timestamp = rec::DateTime::FromTimePoint(location->timestamp),
      .location = location->location,
      .city = location->city,
      .country = location->country};
  // The login history is secondary: a failed write is logged and the tokens are still returned.
  if (auto r = subscriberRepo->AddUserLoginForDevice(Ctx(), subscriber.id, device.id, login); !r)
    platform::log::Error("failed to add login info for device {}: {}", device_hex,
                         r.error().message());
  return AccessPair{std::move(*access), std::move(*refresh)};
}

Result<DBSubscriber> Handler::proofFromRequest(const http::Request& request) const {
  // The gates come first: an address outside the white list learns nothing of the account.
  auto ip = brandService->ServiceCanWorkForClient(request);
  if (!ip) return Fail(Forbidden(ip.error()));
  if (auto loc = brandService->CheckIsWhiteListIP(*ip); !loc) return Fail(Forbidden(loc.error()));
  auto proof = parseSubAuthFromRequest(request);
  if (!proof) return Fail(std::move(proof.error()));
  // Both branches end in validateAndActivateSubscriber, so even asking for the device list can
  // start the period of an account with a marker date.
  if (proof->credentials)
    return getIsHavePermissionsForPlayerSubscriber(proof->credentials->user,
                                                   proof->credentials->password);
  return getIsHaveCodeForPlayerSubscriber(proof->code);
}

Result<DBDevice> Handler::addNewDevice(const DBSubscriber& subscriber, std::string name,
                                       const ErrorJson& store_failure, int failure_status) const {
  // The device starts as not active. It becomes active in respAccessTokenImpl, at the first login
  // that names it.
  DBDevice device = brivkit_models::NewNotActiveDevice(std::move(name), rec::DateTime::Now());
  // The limit is part of the update's filter, so concurrent additions cannot pass it.
  auto added = subscriberRepo->AddDeviceToSubscriberWithinLimit(Ctx(), subscriber.id, device);
  // There are three outcomes: an error is a store failure, answered with the status and body the
  // caller chose; false means the limit is reached; true means the device was added.
  if (!added) return Fail(DatabaseFailure(std::move(added.error()), failure_status, store_failure));
  if (!*added) return Fail(Refuse(400, {kMaxDevicesCode, "max count devices"}));
  return device;
}

Result<Ok> Handler::AddDeviceFromBody(const DBSubscriber& subscriber,
                                      const http::Request& request) const {
  // An early answer from the record already loaded: with a limit of 3 and 3 devices, neither the
  // body nor the store is touched. The update in addNewDevice still decides when requests overlap.
  if (subscriber.devices.size() >= subscriber.max_devices_count)
    return Fail(Refuse(400, {kMaxDevicesCode, "max count devices"}));
  auto body = rec::FromJson<AddDeviceRequest>(request.body);
  if (!body) return Fail(ParseFailure(body.error()));
  auto device = addNewDevice(subscriber, std::move(body->name),
                             common::MakeErrorJsonBadRequestData("Database operation failed"), 400);
  if (!device) return Fail(std::move(device.error()));
  return Ok{DeviceReply{device->ToFront(subscriber.id)}};
}

Result<void> Handler::CheckDeps(const Deps& d) {
  // crmIntegration is not listed because the handler works without it.
  return common::CheckDeps("clientui::Handler", {{"clientAuth", d.clientAuth},
                                                 {"brandService", d.brandService},
                                                 {"subscriberRepo", d.subscriberRepo}});
}

// ---- One-step login

Result<Ok> Handler::Login(http::Request& r) const {
  // Header and body are both parsed before any lookup, so a malformed request costs no store call.
  // Unlike proofFromRequest, the address gates run only at the end, in respAccessTokenImpl.
  auto proof = parseSubAuthFromRequest(r);
  if (!proof) return Fail(std::move(proof.error()));
  auto info = LoginInfo::Decode(r.body);
  if (!info) return Fail(ParseFailure(info.error()));
  auto subscriber = proof->credentials ? getIsHavePermissionsForPlayerSubscriber(
                                             proof->credentials->user, proof->credentials->password)
                                       : getIsHaveCodeForPlayerSubscriber(proof->code);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  // Login adds no device: if the lookup fails, the request ends here, whereas DeviceLogin would
  // create one.
  auto device = getDeviceFromSubscriberAuth(*subscriber, info->IDDevice);
  if (!device) return Fail(std::move(device.error()));
  auto tokens = respAccessTokenImpl(*subscriber, std::move(*device), &*info, r);
  if (!tokens) return Fail(Forbidden(tokens.error()));
  return Ok{ResponseAccess{std::move(tokens->refresh_token), std::move(tokens->access_token)}};
}

Result<Ok> Handler::GetDevices(http::Request& r) const {
  auto subscriber = proofFromRequest(r);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return Ok{DevicesReply{NotActiveDevices(*subscriber)}};
}

Result<Ok> Handler::AddDevice(http::Request& r) const {
  auto subscriber = proofFromRequest(r);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return AddDeviceFromBody(*subscriber, r);
}

// Swaps a refresh token for a new pair. The email and device come from the token's claims, and the
// account and device are loaded again, so a ban or expiry since the last login takes effect here.
Result<Ok> Handler::RefreshToken(http::Request& r) const {
  auto body = GettingAccessToken::Decode(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  auto claims = clientAuth->ParseRefreshToken(body->RefreshToken);
  if (!claims) return Fail(Answer(std::move(claims.error()), 400, -5000));
  auto found = getSubscriberAndDeviceAuth(claims->email, claims->device);
  if (!found) return Fail(std::move(found.error()));
  // The null info marks this as a renewal, which must not activate a device.
  auto tokens = respAccessTokenImpl(found->subscriber, std::move(found->device), nullptr, r);
  if (!tokens) return Fail(Forbidden(tokens.error()));
  return Ok{ResponseAccess{std::move(tokens->refresh_token), std::move(tokens->access_token)}};
}

// ---- Two-step login

Result<Ok> Handler::AuthCredentials(http::Request& r) const {
  auto body = rec::FromJson<AuthCredentialsRequest>(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  auto subscriber = getIsHavePermissionsForPlayerSubscriber(Lower(body->email), body->password);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  // The first step yields only an auth token for the subscriber. No device is involved until
  // DevicesAuth, AddDeviceAuth or DeviceLogin is called with that token.
  return internal::AuthTokenFor(*clientAuth, *subscriber);
}

Result<Ok> Handler::AuthCode(http::Request& r) const {
  auto body = rec::FromJson<AuthCodeRequest>(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  auto subscriber = getIsHaveCodeForPlayerSubscriber(body->code);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return internal::AuthTokenFor(*clientAuth, *subscriber);
}

// Entry check of the second step: reads the bearer token, loads the subscriber it names and checks
// the account again.
Result<DBSubscriber> Handler::parseJWT1AndGetSubscriber(const http::Request& request) const {
  std::string header = request.headers.Get("Authorization");
  // "Bearer " is 7 characters long, so a header of 7 or fewer has no token, and substr(7) below
  // always starts at the token's first character.
  if (header.size() <= 7 || !header.starts_with("Bearer "))
    return Fail(Refuse(401, common::MakeErrorJsonAuth()));
  auto claims = clientAuth->ParseAuthJWT(std::string_view(header).substr(7));
  if (!claims) return Fail(Refuse(401, common::MakeErrorJsonAuth("invalid or expired auth token")));
  auto id = platform::ObjectId::FromHex(claims->sub);
  if (!id) return Fail(Refuse(400, common::MakeErrorJsonBadRequestData("invalid subscriber id")));
  auto subscriber = subscriberRepo->FindByID(Ctx(), *id);
  if (!subscriber) {
    // The account may have been removed after the token was issued; that is answered like a failed
    // login and not as a database failure.
    if (subscriber.error().Is(ErrorKind::kNoDocuments))
      return Fail(Refuse(401, {kWrongLoginCode, "wrong login or password"}));
    return Fail(DatabaseFailure(std::move(subscriber.error())));
  }
  // The token shows only that the first step succeeded, and the account may have been disabled or
  // may have expired since then.
  if (auto r = internal::ActiveAndNotExpired(*subscriber); !r) return Fail(std::move(r.error()));
  return subscriber;
}

Result<Ok> Handler::DevicesAuth(http::Request& r) const {
  auto subscriber = parseJWT1AndGetSubscriber(r);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return Ok{DevicesReply{NotActiveDevices(*subscriber)}};
}

Result<Ok> Handler::AddDeviceAuth(http::Request& r) const {
  auto subscriber = parseJWT1AndGetSubscriber(r);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return AddDeviceFromBody(*subscriber, r);
}

// Second step of the two-step login: uses the named device or adds a new one, then issues the
// tokens.
Result<Ok> Handler::DeviceLogin(http::Request& r) const {
  auto subscriber = parseJWT1AndGetSubscriber(r);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  auto body = DeviceLoginRequest::Decode(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  std::optional<DBDevice> device;
  // An id that cannot be parsed or is not among the subscriber's devices is no error; device stays
  // empty and a new one is added below.
  if (auto id = platform::ObjectId::FromHex(body->info.IDDevice)) {
    for (const DBDevice& d : subscriber->devices)
      if (d.id == *id) {
        device = d;
        break;
      }
  }
  if (!device) {
    // Banned and inactive devices count towards the limit too, since the size of the whole list is
    // compared.
    if (subscriber->devices.size() >= subscriber->max_devices_count)
      return Fail(Refuse(400, {kMaxDevicesCode, "max count devices"}));
    // A client that sends no name gets "Device". Store failures are answered 500 here, while
    // AddDeviceFromBody uses 400.
    auto added = addNewDevice(*subscriber, body->name.empty() ? "Device" : body->name,
                              common::MakeErrorJsonInternal("Database operation failed"), 500);
    if (!added) return Fail(std::move(added.error()));
    device = std::move(*added);
  }
  // Checked before respAccessTokenImpl, which would refuse the same device with 403 instead of
  // 401. A banned device is matched by its id above, so it is not replaced by a new one.
  if (device->status == DeviceStatus::kBanned)
    return Fail(Refuse(401, {kBannedDeviceCode, "banned device"}));
  // A device added a moment ago is still not active; passing the info lets this call activate it
  // and store its details.
  auto tokens = respAccessTokenImpl(*subscriber, std::move(*device), &body->info, r);
  if (!tokens) return Fail(Forbidden(tokens.error()));
  return Ok{ResponseAccess{std::move(tokens->refresh_token), std::move(tokens->access_token)}};
}

}  // namespace clientui
