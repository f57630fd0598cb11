// A loopback stand-in for PayPal's REST API as our PayPal client uses it: client-credentials
// tokens, catalogue products, billing plans (create, read, JSON Patch), webhooks, orders and
// the webhook-signature verification. JSON bodies; PayPal's error bodies ({"name", "message"}
// and, for the token endpoint, {"error", "error_description"}) with its status codes.
//
// Signatures: the fake verifies a notification when its transmission headers are those that
// SignNotification made for the same raw body and a registered webhook id (an HMAC under a key
// of the fake over id|time|webhook id|CRC-32 of the body, as PayPal's scheme signs them).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/fake_payments/fake_common.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_payments {

class FakePayPal {
 public:
  struct Call {
    std::string method;
    std::string path;
    std::string body;
    std::string client_id;  // whose token authorised it ("" for none)
  };
  struct Webhook {
    std::string id;
    std::string url;
    std::vector<std::string> event_types;
    std::string client_id;
  };

  static platform::Result<std::unique_ptr<FakePayPal>> Start();
  ~FakePayPal();

  std::string base_url() const { return server_->base_url(); }

  void AddClient(std::string client_id, std::string secret);
  // The next request to exactly this method and path gets this error reply.
  void FailNext(std::string method, std::string path, int status, std::string name,
                std::string message);
  // GET /v2/checkout/orders/<id> answers this JSON.
  void AddOrder(std::string id, std::string order_json);
  void Hold() { gate_.Hold(); }
  void Release() { gate_.Release(); }

  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(std::string_view method, std::string_view path_prefix) const;
  std::vector<Webhook> Webhooks() const;
  std::vector<std::string> DeletedWebhooks() const;
  // The stored plan JSON ("" when unknown) and the patches applied to it.
  std::string Plan(const std::string& id) const;
  std::vector<std::string> PlanPatches(const std::string& id) const;

  // Transmission headers (name, value) under which the fake confirms `body` for `webhook_id`.
  std::vector<std::pair<std::string, std::string>> SignNotification(std::string_view webhook_id,
                                                                    std::string_view body);

 private:
  struct Failure {
    int status;
    std::string name, message;
  };
  FakePayPal() = default;
  http_test_server::Response Handle(const http_test_server::Request& r);
  std::string Signature(std::string_view id, std::string_view time, std::string_view webhook_id,
                        std::string_view body) const;

  mutable std::mutex mu_;
  std::map<std::string, std::string> clients_;  // id -> secret
  std::map<std::string, std::string> tokens_;   // token -> client id
  std::map<std::pair<std::string, std::string>, Failure> failures_;
  std::map<std::string, std::string> orders_, plans_, products_;
  std::map<std::string, std::vector<std::string>> patches_;
  std::vector<Webhook> webhooks_;
  std::vector<std::string> deleted_;
  std::vector<Call> calls_;
  int next_id_ = 1;
  Gate gate_;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_payments
