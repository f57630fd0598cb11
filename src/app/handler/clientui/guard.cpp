// The client request guard, its query-token twin for the WebSocket, and the subscriber and
// device lookups the logins share.
#include <vector>

#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/internal.h"

namespace clientui {

namespace http = platform::http;
using common::Answer;
using internal::DatabaseFailure;
using internal::Refuse;
using platform::ErrorKind;
using platform::Fail;
using quenkit::ErrorJson;

namespace {

// Split at every single space, as the apps' clients expect: "Bearer  x" is three parts.
std::vector<std::string_view> SplitAtSpaces(std::string_view header) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t space = header.find(' ', start);
    // For the last part space is npos, and substr cuts the oversized length down to what is left.
    // A header without a space gives one part, and one ending in a space gives an empty last part.
    parts.push_back(header.substr(start, space - start));
    if (space == std::string_view::npos) break;
    start = space + 1;
  }
  return parts;
}

// A missing claim, one of another type and an empty string all count as absent. The result is a
// copy and does not depend on the claims object.
std::optional<std::string> NonEmptyString(const boost::json::object& claims,
                                          std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  if (!v || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

// The first entry of `devices` with that id, copied.
const DBDevice* FindDevice(const DBSubscriber& subscriber, const platform::ObjectId& id) {
  // The pointer leads into the subscriber's own list, so it must not be used once that list is
  // changed or the subscriber is moved away.
  for (const DBDevice& d : subscriber.devices)
    if (d.id == id) return &d;
  return nullptr;
}

// Shared by the two device lookups below. An id that cannot be parsed gives 400 with the caller's
// wording, while an unknown or banned device gives 401 with a code of its own.
Result<DBDevice> DeviceOf(const DBSubscriber& subscriber, std::string_view device_id,
                          ErrorJson bad_id) {
  auto id = platform::ObjectId::FromHex(device_id);
  if (!id) return Fail(Refuse(400, std::move(bad_id)));
  const DBDevice* device = FindDevice(subscriber, *id);
  if (!device) return Fail(Refuse(401, {kDeviceNotFoundCode, "device not found"}));
  if (device->status == brivkit_models::front::DeviceStatus::kBanned)
    return Fail(Refuse(401, {kBannedDeviceCode, "banned device"}));
  return *device;
}

}  // namespace

// Turns the Authorization header into a subscriber and one of its devices. The first failing test
// decides the message: token first, then subscriber, device, ban, subscriber status and expiry.
Result<interfaces::ClientAndDevice> Handler::authenticateClient(
    const http::Request& request) const {
  std::string header = request.headers.Get("Authorization");
  if (header.empty())
    return Fail(Refuse(401, common::MakeErrorJsonAuth("missing authorization header")));
  // The parts are views into header, which therefore has to stay alive until the token is parsed.
  auto parts = SplitAtSpaces(header);
  if (parts.size() != 2)
    return Fail(Refuse(401, common::MakeErrorJsonAuth("invalid authorization format")));
  auto claims = clientAuth->parseToken(parts[1]);
  if (!claims) return Fail(Refuse(401, common::MakeErrorJsonAuth("Validation failed")));
  if (!claims->contains("exp"))
    return Fail(Refuse(401, common::MakeErrorJsonAuth("not valid Token")));
  auto device_claim = NonEmptyString(*claims, "device");
  if (!device_claim) return Fail(Refuse(401, common::MakeErrorJsonAuth("not valid Token")));

  // One read: by id when the token names one, else (or when that finds nobody) by e-mail.
  std::optional<Result<DBSubscriber>> found;
  if (auto sub = NonEmptyString(*claims, "sub")) {
    if (auto id = platform::ObjectId::FromHex(*sub)) found = subscriberRepo->FindByID(Ctx(), *id);
  }
  // Only "not tried" and "no such document" go on to the e-mail. Another database error is kept
  // and reported below instead of being hidden by a second read.
  if (!found || (!*found && found->error().Is(ErrorKind::kNoDocuments))) {
    if (auto email = NonEmptyString(*claims, "email"))
      found = subscriberRepo->FindByEmail(Ctx(), *email);
  }
  // The same test again, now for the outcome of both lookups. It also catches a token that has
  // neither a usable id nor an e-mail.
  if (!found || (!*found && found->error().Is(ErrorKind::kNoDocuments)))
    return Fail(Refuse(401, common::MakeErrorJsonNotFound("subscriber not found")));
  if (!*found) return Fail(DatabaseFailure(std::move(found->error())));
  DBSubscriber& subscriber = **found;

  auto device_id = platform::ObjectId::FromHex(*device_claim);
  if (!device_id)
    return Fail(Refuse(401, common::MakeErrorJsonInvalidInput("invalid device id format")));
  const DBDevice* device = FindDevice(subscriber, *device_id);
  if (!device) return Fail(Refuse(401, common::MakeErrorJsonNotFound("device not found")));
  if (device->status == brivkit_models::front::DeviceStatus::kBanned)
    return Fail(Refuse(401, common::MakeErrorJsonForbiddenAction("device is banned")));
  if (subscriber.status != brivkit_models::StatusSubscriber::kActive)
    return Fail(Refuse(401, common::MakeErrorJsonForbiddenAction("subscriber is not active")));
  if (!common::NotExpired(subscriber.exp_date))
    return Fail(Refuse(401, common::MakeErrorJsonForbiddenAction("subscription expired")));
  // Copied before the subscriber is moved into the result, because device points into that
  // subscriber's list.
  DBDevice copy = *device;
  return interfaces::ClientAndDevice{std::move(subscriber), std::move(copy)};
}

void Handler::DeviceCheckPoint(const DBDevice& device) const {
  // The hook is optional: without one the call does nothing.
  if (deviceCheckPoint) deviceCheckPoint(device);
}

// The returned function keeps this, so the handler must outlive the routes that use it. The
// service check comes first and refuses with 403. A refusal at either step writes the reply and
// never calls next.
http::Middleware Handler::Middleware() const {
  return [this](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    if (auto ip = brandService->ServiceCanWorkForClient(r); !ip) {
      return common::RespondWithError(w, 403, common::AnswerFor(ip.error()).body);
    }
    auto client = authenticateClient(r);
    if (!client) return common::RespondWithError(w, 401, common::AnswerFor(client.error()).body);
    // Has to come before the next line, which moves the client into the request context where the
    // later handlers find it.
    DeviceCheckPoint(client->device);
    r.context.Set(std::move(*client));
    next(r, w);
  };
}

// Takes the token from the query and looks the subscriber up by e-mail only, without trying an id
// first. A banned device is still refused, since the lookup goes through DeviceOf.
Result<SubscriberAndDevice> Handler::currentSubscriberAndDeviceByRequestByQueryParams(
    const http::Request& request) const {
  std::string token = request.QueryParam("token");
  if (token.empty()) return Fail(Refuse(401, common::MakeErrorJsonAuth("Validation failed")));
  // Worded as the header guard's refusals: "authentificate failed (<caller-safe text>)".
  auto parsed = clientAuth->ParseAccessToken(token);
  if (!parsed) return Fail(Answer(std::move(parsed.error()), 401, -5004));
  auto found = getSubscriberAndDevice(parsed->email, parsed->device);
  if (!found) return Fail(std::move(found.error()));
  // No status or expiry test: an inactive or expired app stays reachable, so the panel can
  // see it online and send it a message; the header guard keeps those tests for every other
  // route.
  DeviceCheckPoint(found->device);
  return found;
}

Result<DBSubscriber> Handler::findByEmail(std::string_view email) const {
  auto found = subscriberRepo->FindByEmail(Ctx(), email);
  if (found) return found;
  // An unknown e-mail is answered with the words for a wrong password too, so the reply does not
  // tell which of the two was wrong. Other errors are reported as database failures.
  if (found.error().Is(ErrorKind::kNoDocuments))
    return Fail(Refuse(401, {kWrongLoginCode, "wrong login or password"}));
  return Fail(DatabaseFailure(std::move(found.error())));
}

Result<SubscriberAndDevice> Handler::getSubscriberAndDevice(std::string_view email,
                                                            std::string_view device_id) const {
  auto subscriber = findByEmail(email);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  auto device = getDeviceFromSubscriber(*subscriber, device_id);
  if (!device) return Fail(std::move(device.error()));
  // The device is already a copy, so moving the subscriber does not disturb it.
  return SubscriberAndDevice{std::move(*subscriber), std::move(*device)};
}

// Differs from getSubscriberAndDevice only in the text for a malformed device id: "invalid device
// ID format" here, "Validation failed" there.
Result<SubscriberAndDevice> Handler::getSubscriberAndDeviceAuth(std::string_view email,
                                                                std::string_view device_id) const {
  auto subscriber = findByEmail(email);
  if (!subscriber) return Fail(std::move(subscriber.error()));
  auto device = getDeviceFromSubscriberAuth(*subscriber, device_id);
  if (!device) return Fail(std::move(device.error()));
  return SubscriberAndDevice{std::move(*subscriber), std::move(*device)};
}

Result<DBDevice> Handler::getDeviceFromSubscriber(const DBSubscriber& subscriber,
                                                  std::string_view device_id) {
  return DeviceOf(subscriber, device_id, common::MakeErrorJsonBadRequestData("Validation failed"));
}

Result<DBDevice> Handler::getDeviceFromSubscriberAuth(const DBSubscriber& subscriber,
                                                      std::string_view device_id) {
  return DeviceOf(subscriber, device_id,
                  common::MakeErrorJsonBadRequestData("invalid device ID format"));
}

}  // namespace clientui
