// The checks the route table's guards run, one role per guarded family. Each handler family
// implements its own; the server's guards (src/app/guards.h) call them in front of every route
// of the family and answer a failure themselves, so these roles never touch a writer.
//
// A refusal is an error whose reply() states the code and message of the answer (see
// src/app/common/README.md, "From an error to a reply"); the guard fixes the status (401 for the
// token checks whatever the error says), so the status a check states is not used.
#pragma once

#include "lib/brivkit_models/device.h"
#include "lib/brivkit_models/provider.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/base/result.h"
#include "lib/platform/http_message/request.h"

namespace interfaces {

// What the guards hand on in the request context (Context::Set, one type per family, so equal
// key texts of different families never collide): "provider" and "subscriberui" are these
// records, "client" and "client_device" the ClientAndDevice below.
struct ProviderInContext {
  brivkit_models::DBProvider provider;
};
struct SubscriberUIInContext {
  brivkit_models::DBSubscriber subscriber;
};

// The panel: the "Authorization" header's access token and the provider it names.
class ProviderAuthenticator {
 public:
  virtual ~ProviderAuthenticator() = default;
  virtual platform::Result<brivkit_models::DBProvider> authenticateProvider(
      const platform::http::Request& request) const = 0;
};

// The subscriber portal: the portal access token and its subscriber (e-mail lower-cased).
class SubscriberAuthenticator {
 public:
  virtual ~SubscriberAuthenticator() = default;
  virtual platform::Result<brivkit_models::DBSubscriber> authenticateSubscriber(
      const platform::http::Request& request) const = 0;
};

// The player apps: the access token, its subscriber and the calling device (the subscriber's
// own entry of `devices`), with the banned, inactive and expired refusals.
struct ClientAndDevice {
  brivkit_models::DBSubscriber subscriber;
  brivkit_models::DBDevice device;
};

class ClientAuthenticator {
 public:
  virtual ~ClientAuthenticator() = default;
  virtual platform::Result<ClientAndDevice> authenticateClient(
      const platform::http::Request& request) const = 0;
  // Marks the device active for the panel when it holds a live WebSocket.
  virtual void DeviceCheckPoint(const brivkit_models::DBDevice& device) const = 0;
};

// The SSO partner routes: the partner's dependencies and its origin check. A refusal states
// its whole answer (503 -5001 "SSO not configured", 403 -5004 "request origin not allowed").
class SSOGate {
 public:
  virtual ~SSOGate() = default;
  virtual platform::Result<void> CheckSSORequest(const platform::http::Request& request) const = 0;
};

}  // namespace interfaces
