// The roles between the SSO partner API (the statistics handler) and the player-app handler:
// the partner creates subscribers and reads their content through the player API, and every
// subscriber created, edited or deleted anywhere is told to the partner.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/brivkit_models/front/subscriber.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/deadline.h"
#include "lib/platform/base/object_id.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"
#include "lib/platform/record/json.h"

namespace interfaces {

// The player API's sign-up for the partner, given the e-mail (already lower-cased), password
// and names; the other fields of the form stay empty. The route answers by the kind of the failure:
// kDuplicateKey for an e-mail already signed up (409, -5000, the error's text), kInvalidInput
// for a validation failure such as a malformed e-mail, a short password or a missing name (400,
// -5000, the error's text); any other kind is 500, -5001 with the caller-safe text.
class SSOSignupCreator {
 public:
  virtual ~SSOSignupCreator() = default;
  virtual platform::Result<brivkit_models::DBSubscriber> SignupFromSSO(
      const platform::http::Request& request,
      const brivkit_models::front::SubscriberSignUpFront& form) const = 0;
};

// The partner's view of a subscriber's content: `streams`, `vods` and `serials`, as the player
// API encodes them (an object with those keys).
class SSOContentProvider {
 public:
  virtual ~SSOContentProvider() = default;
  virtual platform::Result<platform::record::AnyJson> GetContentForSSO(
      platform::Deadline deadline, std::string_view email,
      const std::optional<std::string>& client_ip) const = 0;
};

// Events for the partner; each call returns at once, before anything is sent, and reports no
// failure.
class SubscriberWebhookNotifier {
 public:
  virtual ~SubscriberWebhookNotifier() = default;
  virtual void NotifySubscriberCreated(const brivkit_models::DBSubscriber& subscriber) = 0;
  virtual void NotifySubscriberUpdated(const brivkit_models::DBSubscriber& subscriber) = 0;
  virtual void NotifySubscriberDeleted(const platform::ObjectId& id, std::string_view email) = 0;
};

}  // namespace interfaces
