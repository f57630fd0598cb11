// A loopback stand-in for one instance of the external CRM's REST API, as the CRM link calls
// it: contact registration and authentication, contact search, read and deletion, the
// subscription pages and details. Every call must carry the instance key in "api_key"
// (otherwise 401). A Fault makes every call misbehave the way a broken CRM does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_crm {

enum class Fault {
  kNone,
  kRefuse,   // 500 to everything
  kStall,    // no answer until the fake is destroyed (or Release)
  kGarbage,  // 200 with a body that is no JSON
  kHuge,     // 200 with a 64 MiB body
  kEndless,  // subscription pages: the same page with has_more true, for ever
};

struct Subscription {
  std::string id;
  std::string contact_id;
  std::string state = "ACTIVE";
  std::optional<std::int64_t> next_billing_date;  // none: billing_info null
};

struct Call {
  std::string method, path, query, api_key, body;
};

class FakeCrm {
 public:
  static platform::Result<std::unique_ptr<FakeCrm>> Start(std::string api_key);
  ~FakeCrm();

  std::string base_url() const { return server_->base_url(); }

  void SetFault(Fault f);
  void Release();  // answers the stalled calls (with 500)
  // A contact with that e-mail (and password for authentication); returns its id.
  std::string AddContact(const std::string& email, const std::string& password = "");
  // Subscriptions are listed in the order added, 100 a page unless `size` says otherwise.
  void AddSubscription(Subscription s);
  // Every subscription's next billing date.
  void SetAllBillingDates(std::int64_t seconds);
  // Answer for the registration: status and body ("" : 201 with a new contact id).
  void SetRegisterReply(int status, std::string body);
  void SetDeleteStatus(int status);

  std::vector<Call> Calls() const;
  std::size_t CallCount(const std::string& path_prefix) const;
  std::optional<std::string> ContactEmail(const std::string& id) const;

 private:
  FakeCrm() = default;
  http_test_server::Response Handle(const http_test_server::Request& r);

  std::string api_key_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  Fault fault_ = Fault::kNone;
  std::map<std::string, std::pair<std::string, std::string>> contacts_;  // id -> email, password
  std::vector<Subscription> subscriptions_;
  std::map<std::string, std::size_t> subscription_index_;  // id -> position
  std::vector<Call> calls_;
  int register_status_ = 0;
  std::string register_body_;
  int delete_status_ = 204;
  int next_id_ = 1;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_crm
