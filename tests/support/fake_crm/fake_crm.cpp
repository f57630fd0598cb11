/*
 * Answers the CRM's REST routes from in-memory contacts and subscriptions over a local HTTP
 * server. Each request runs through Handle, which records it, checks the key, applies the
 * configured fault and then matches method and path against the routes. Tests change the data and
 * faults through setters and read back the recorded calls. All of that shares one mutex, which
 * Handle holds while it works, so a request sees a setter's change whole or not at all. A stalled
 * request gives the mutex up while it waits.
 */
#include "tests/support/fake_crm/fake_crm.h"

#include <boost/json.hpp>

namespace fake_crm {

namespace json = boost::json;
using http_test_server::Request;
using http_test_server::Response;

namespace {

// Returns the percent-decoded value of the first pair with this key, or "" when there is none; '+'
// is left as it is. In "page=2&size=100" the key "size" is found in the second pass, at position
// 7.
std::string QueryValue(const std::string& query, const std::string& key) {
  std::size_t pos = 0;
  while (pos <= query.size()) {
    std::size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(pos, end - pos);
    // Comparing with the '=' included keeps "size" from matching "sizes=1".
    if (pair.rfind(key + "=", 0) == 0) {
      std::string raw = pair.substr(key.size() + 1), out;
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Both hex digits must be present, so "%40" becomes "@" and a cut-off "%4" is copied
        // literally.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out.push_back(static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
          i += 2;
        } else {
          out.push_back(raw[i]);
        }
      }
      return out;
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace

platform::Result<std::unique_ptr<FakeCrm>> FakeCrm::Start(std::string api_key) {
  std::unique_ptr<FakeCrm> f(new FakeCrm());
  // Set before the server starts, because Handle compares against it without any later
  // initialisation.
  f->api_key_ = std::move(api_key);
  // The handler keeps a raw pointer. It stays good when the unique_ptr is returned, as the object
  // itself does not move.
  auto server = http_test_server::Server::Start([p = f.get()](const Request& r) { return p->Handle(r); });
  if (!server) return platform::Fail(std::move(server.error()));
  f->server_ = std::move(*server);
  return f;
}

// Release comes first so that a stalled Handle can finish; then the server goes, while the mutex
// and the maps its handler uses still exist.
FakeCrm::~FakeCrm() {
  Release();
  server_.reset();
}

void FakeCrm::SetFault(Fault f) {
  std::lock_guard lock(mu_);
  fault_ = f;
}

// The flag is not reset, so after one Release a later kStall answers 500 at once.
void FakeCrm::Release() {
  std::lock_guard lock(mu_);
  released_ = true;
  cv_.notify_all();
}

std::string FakeCrm::AddContact(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  // With the key "k" the first ids are "k-c1" and "k-c2"; the counter is shared with registrations
  // over HTTP.
  std::string id = api_key_ + "-c" + std::to_string(next_id_++);
  contacts_[id] = {email, password};
  return id;
}

void FakeCrm::AddSubscription(Subscription s) {
  std::lock_guard lock(mu_);
  // The index stores a position, which stays valid because subscriptions are appended and not
  // removed. For a repeated id the details come from the latest one, while the list shows both.
  subscription_index_[s.id] = subscriptions_.size();
  subscriptions_.push_back(std::move(s));
}

void FakeCrm::SetAllBillingDates(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  for (auto& s : subscriptions_) s.next_billing_date = seconds;
}

// A status other than 0 replaces the registration answer and creates no contact; 0 brings back the
// built-in behaviour.
void FakeCrm::SetRegisterReply(int status, std::string body) {
  std::lock_guard lock(mu_);
  register_status_ = status;
  register_body_ = std::move(body);
}

void FakeCrm::SetDeleteStatus(int status) {
  std::lock_guard lock(mu_);
  delete_status_ = status;
}

std::vector<Call> FakeCrm::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::size_t FakeCrm::CallCount(const std::string& path_prefix) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // The comparison is a bool, adding 1 for a path that starts with the prefix.
  for (const auto& c : calls_) n += c.path.rfind(path_prefix, 0) == 0;
  return n;
}

std::optional<std::string> FakeCrm::ContactEmail(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(id);
  if (it == contacts_.end()) return std::nullopt;
  return it->second.first;
}

Response FakeCrm::Handle(const Request& r) {
  std::unique_lock lock(mu_);
  // Recorded before the key check and the faults, so rejected and stalled calls show up in Calls
  // as well.
  calls_.push_back({r.method, r.path, r.query, r.Header("api_key"), r.body});
  if (r.Header("api_key") != api_key_) return Response::Json(401, R"({"error":"bad key"})");
  switch (fault_) {
    case Fault::kRefuse:
      return Response::Json(500, R"({"error":"down"})");
    case Fault::kStall:
      // Waiting unlocks mu_, without which Release could not get in to set the flag.
      cv_.wait(lock, [&] { return released_; });
      return Response::Json(500, "{}");
    case Fault::kGarbage:
      return Response::Json(200, "<html>not json");
    case Fault::kHuge:
      // 67,108,864 spaces between brackets: still valid JSON, an empty array, so the size is what
      // a client has to cope with.
      return Response::Json(200, "[" + std::string(64 * 1024 * 1024, ' ') + "]");
    // kEndless passes through here and takes effect in the subscription list below.
    default:
      break;
  }
  const std::string contacts = "/self-service/v2/contacts/";
  if (r.method == "POST" && r.path == contacts + "register") {
    if (register_status_ != 0) return Response::Json(register_status_, register_body_);
    json::value body = json::parse(r.body);
    std::string email(body.at("identification").at("email").as_string());
    std::string password(body.at("identification").at("password").as_string());
    std::string id = api_key_ + "-c" + std::to_string(next_id_++);
    // E-mails are not checked for duplicates: registering one twice gives two contacts, and the
    // search returns both.
    contacts_[id] = {email, password};
    return Response::Json(201, R"({"contact":{"id":")" + id + R"("}})");
  }
  if (r.method == "POST" && r.path == contacts + "authenticate") {
    json::value body = json::parse(r.body);
    std::string user(body.at("username").as_string()), pass(body.at("password").as_string());
    // A contact stored with an empty password cannot authenticate, not even with an empty one.
    for (const auto& [id, c] : contacts_)
      if (c.first == user && !c.second.empty() && c.second == pass)
        return Response::Json(200, R"({"access_token":"x"})");
    return Response::Json(401, R"({"error":"no"})");
  }
  const std::string backoffice = "/backoffice/v2/";
  if (r.method == "GET" && r.path == backoffice + "contacts") {
    std::string email = QueryValue(r.query, "email_address");
    json::array content;
    for (const auto& [id, c] : contacts_)
      if (c.first == email) content.push_back(json::object{{"id", id}});
    return Response::Json(200, json::serialize(json::object{{"content", content}}));
  }
  // The exact search path was handled above. Here a DELETE removes, and any other method reads the
  // contact.
  if (r.path.rfind(backoffice + "contacts/", 0) == 0) {
    std::string id = r.path.substr((backoffice + "contacts/").size());
    auto it = contacts_.find(id);
    if (it == contacts_.end()) return Response::Json(404, R"({"error":"no contact"})");
    if (r.method == "DELETE") {
      // A configured failure such as 500 leaves the contact in place, so a test can retry the
      // deletion.
      if (delete_status_ == 200 || delete_status_ == 204) contacts_.erase(it);
      return Response::Json(delete_status_, "");
    }
    return Response::Json(200, json::serialize(json::object{
                                   {"id", id}, {"email_address", it->second.first},
                                   {"person_name", json::object{{"first_name", "A"}}}}));
  }
  if (r.method == "GET" && r.path == backoffice + "subscriptions") {
    // The leading "0" turns a missing parameter into 0, where std::stoll would throw on ""; "25"
    // becomes "025", still 25 in base ten.
    const std::int64_t page = std::stoll("0" + QueryValue(r.query, "page"));
    const std::int64_t size = std::stoll("0" + QueryValue(r.query, "size"));
    json::array content;
    const bool endless = fault_ == Fault::kEndless;
    // Pages count from 1: page 3 of size 100 starts at index 200. The endless fault serves the
    // first page whatever was asked.
    const std::size_t first = endless ? 0 : static_cast<std::size_t>((page - 1) * size);
    for (std::size_t i = first; i < subscriptions_.size() && i < first + size; ++i) {
      const auto& s = subscriptions_[i];
      content.push_back(json::object{{"id", s.id},
                                     {"contact", json::object{{"id", s.contact_id}, {"name", ""}}},
                                     {"state", s.state}});
    }
    // With 250 subscriptions and size 100, page 2 has more (200 < 250) and page 3 does not (300 <
    // 250 is false).
    const bool more = endless || first + size < subscriptions_.size();
    return Response::Json(
        200, json::serialize(json::object{
                 {"content", content},
                 {"paging", json::object{{"page", page}, {"size", size},
                                         {"total", subscriptions_.size()}, {"has_more", more}}}}));
  }
  // The billing date appears in this detail answer and not in the list, so a client needs one call
  // per subscription to learn it.
  if (r.method == "GET" && r.path.rfind(backoffice + "subscriptions/", 0) == 0) {
    std::string id = r.path.substr((backoffice + "subscriptions/").size());
    if (auto found = subscription_index_.find(id); found != subscription_index_.end()) {
      const auto& s = subscriptions_[found->second];
      json::object out{{"id", s.id},
                       {"contact", json::object{{"id", s.contact_id}, {"name", ""}}},
                       {"state", s.state}};
      if (s.next_billing_date) {
        out["billing_info"] = json::object{{"next_billing_date", *s.next_billing_date}};
      } else {
        out["billing_info"] = nullptr;
      }
      return Response::Json(200, json::serialize(out));
    }
    return Response::Json(404, R"({"error":"no subscription"})");
  }
  return Response::Json(404, R"({"error":"no route"})");
}

}  // namespace fake_crm
