// A loopback stand-in for Stripe's REST API as our Stripe client uses it: customers, prices,
// Checkout sessions, subscriptions, payment intents and webhook endpoints. Form-encoded
// requests, JSON replies, Stripe's error body ({"error": {"type", "message", "code"}}) with
// its status codes; every request must carry a known secret key as bearer credential.
//
//   auto stripe = fake_payments::FakeStripe::Start();
//   (*stripe)->AddKey("sk_test_1");
//   payment::Stripe client("sk_test_1", "pk", "", "", {.base_url = (*stripe)->base_url()});
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/fake_payments/fake_common.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_payments {

class FakeStripe {
 public:
  struct Call {
    std::string method;
    std::string path;
    Params params;        // the form body
    std::string api_key;  // the bearer credential
    std::string version;  // Stripe-Version
  };
  struct Endpoint {
    std::string id;
    std::string url;
    std::string secret;
    std::vector<std::string> enabled_events;
    std::string api_version;
    std::string api_key;  // who registered it
  };

  static platform::Result<std::unique_ptr<FakeStripe>> Start();
  ~FakeStripe();

  std::string base_url() const { return server_->base_url(); }

  void AddKey(std::string secret_key);
  // The next request to exactly this method and path gets this error reply.
  void FailNext(std::string method, std::string path, int status, std::string type,
                std::string message);
  void SetSubscriptionStatus(std::string id, std::string status);
  void SetPaymentIntentStatus(std::string id, std::string status);
  // Replies wait while held; the destructor releases.
  void Hold() { gate_.Hold(); }
  void Release() { gate_.Release(); }

  std::vector<Call> Calls() const;
  std::vector<Endpoint> Endpoints() const;  // registered and not deleted
  std::vector<std::string> DeletedEndpoints() const;
  // The parameters an object was created or last updated with (customers, prices).
  std::optional<Params> Object(const std::string& id) const;

 private:
  struct Failure {
    int status;
    std::string type, message;
  };
  FakeStripe() = default;
  http_test_server::Response Handle(const http_test_server::Request& r);

  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::map<std::pair<std::string, std::string>, Failure> failures_;
  std::map<std::string, std::string> subscription_status_, intent_status_;
  std::map<std::string, Params> objects_;
  std::vector<Endpoint> endpoints_;
  std::vector<std::string> deleted_;
  std::vector<Call> calls_;
  int next_id_ = 1;
  Gate gate_;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_payments
