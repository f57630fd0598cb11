// The CRM's device API: a CRM-issued token in "authorization" names the subscriber by e-mail.
#include <fmt/format.h>

#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/handler/crm/handler.h"

namespace crm {

namespace http = platform::http;
namespace log = platform::log;
using brivkit_models::DBSubscriber;
using brivkit_models::front::DeviceLoginFront;

namespace {

// The device list goes out as an object with the single key "devices", not as a bare array.
struct DevicesReply {
  std::vector<DeviceLoginFront> devices;
  static constexpr auto kFields = rec::Fields(rec::Field(&DevicesReply::devices, "devices"));
};

// Both handlers send each failure of getSubscriberFromToken through here, so a missing header, a
// disabled API, a refused token and an unknown subscriber all give the same 400 body. The cause
// stays in the error.
platform::Error ValidationFailed(platform::Error e) {
  return common::Answer(std::move(e), 400, common::MakeErrorJsonInvalidInput("Validation failed"));
}

}  // namespace

Result<DBSubscriber> Handler::getSubscriberFromToken(const http::Request& r) const {
  const std::string header = r.headers.Get("authorization");
  if (header.empty()) return platform::Fail("invalid input authorization");
  const std::size_t space = header.find(' ');
  // The header must hold exactly one space. "Bearer abc" has it at index 6 and the token starts at
  // 7; "abc" and "Bearer a b" are refused.
  if (space == std::string::npos || header.find(' ', space + 1) != std::string::npos)
    return platform::Fail("invalid input authorization");
  // This test must stay ahead of the dereference below.
  if (!tokens_) return platform::Fail("the CRM device API is disabled");
  // options_.now replaces the system clock when set, so the time used for the token can be fixed
  // from outside.
  auto email = tokens_->Email(std::string_view(header).substr(space + 1),
                              options_.now ? options_.now() : std::chrono::system_clock::now());
  if (!email) return platform::Fail(std::move(email.error()));
  // Stored addresses are looked up in normalised form, so the token's e-mail has to be normalised
  // first.
  return FindSubscriber(quenkit::NormalizeEmail(*email));
}

Result<Ok> Handler::GetDevices(http::Request& r) const {
  auto subscriber = getSubscriberFromToken(r);
  if (!subscriber) return platform::Fail(ValidationFailed(std::move(subscriber.error())));
  DevicesReply reply;
  reply.devices.reserve(subscriber->devices.size());
  for (const auto& d : subscriber->devices) reply.devices.push_back(d.ToFront(subscriber->id));
  return Ok{std::move(reply)};
}

Result<Ok> Handler::DeleteDevice(http::Request& r) const {
  auto subscriber = getSubscriberFromToken(r);
  if (!subscriber) return platform::Fail(ValidationFailed(std::move(subscriber.error())));
  // The path is read after the token, so a request with both wrong gets the token's answer.
  const std::string did = r.PathParam("did");
  if (did.empty())
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidQueryParams("device id not provided")));
  auto device = platform::ObjectId::FromHex(did);
  if (!device)
    return platform::Fail(
        common::Answer(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
  // The delete names the token's subscriber along with the device, not the device alone.
  if (auto removed =
          subscriberRepo_->DeleteDeviceFromSubscriber(common::StoreCtx(), subscriber->id, *device);
      !removed) {
    // The message is logged before the error is moved into the answer.
    log::Error("database error: {}", removed.error().message());
    return platform::Fail(common::Answer(
        std::move(removed.error()), 500, common::MakeErrorJsonInternal("Database operation failed")));
  }
  return Ok{};
}

}  // namespace crm
