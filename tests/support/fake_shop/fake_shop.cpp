/*
 * Serves canned product replies over a loopback server to callers that present the expected Basic
 * credentials. A test stores a status and body per product id, directly or as a generated product
 * page, and Handle looks them up under the same mutex. Each request's path is recorded first, so
 * refused ones show up as well.
 */
#include "tests/support/fake_shop/fake_shop.h"

#include <boost/json.hpp>

#include "lib/platform/crypto/crypto.h"

namespace fake_shop {

namespace json = boost::json;

platform::Result<std::unique_ptr<FakeShop>> FakeShop::Start(std::string key, std::string secret) {
  std::unique_ptr<FakeShop> f(new FakeShop());
  // Built once, so that Handle can compare the whole header as a string.
  f->authorization_ = "Basic " + platform::crypto::Base64Encode(key + ":" + secret);
  auto server = http_test_server::Server::Start(
      [p = f.get()](const http_test_server::Request& r) { return p->Handle(r); });
  if (!server) return platform::Fail(std::move(server.error()));
  f->server_ = std::move(*server);
  return f;
}

void FakeShop::AddProduct(std::uint64_t id,
                          std::vector<std::pair<std::string, std::vector<std::string>>> attributes) {
  json::array list;
  std::int64_t n = 1;
  for (auto& [name, options] : attributes) {
    json::array opts;
    for (auto& o : options) opts.push_back(json::string(o));
    // Attribute ids count from 1 in the order given.
    list.push_back(json::object{{"id", n++}, {"name", name}, {"options", opts}});
  }
  // SetReply takes the mutex itself, so it must not be held here.
  SetReply(id, 200,
           json::serialize(json::object{{"id", id}, {"name", "Plan"}, {"attributes", list}}));
}

void FakeShop::SetReply(std::uint64_t id, int status, std::string body) {
  std::lock_guard lock(mu_);
  replies_[id] = {status, std::move(body)};
}

std::vector<std::string> FakeShop::Paths() const {
  std::lock_guard lock(mu_);
  return paths_;
}

http_test_server::Response FakeShop::Handle(const http_test_server::Request& r) {
  std::lock_guard lock(mu_);
  paths_.push_back(r.path);
  if (r.Header("Authorization") != authorization_)
    return http_test_server::Response::Json(401, R"({"code":"woocommerce_rest_cannot_view"})");
  const std::string prefix = "/wp-json/wc/v3/products/";
  if (r.method != "GET" || r.path.rfind(prefix, 0) != 0)
    return http_test_server::Response::Json(404, R"({"code":"rest_no_route"})");
  // The leading "0" keeps stoull from throwing when no digit follows the prefix: "" and "abc" both
  // read as id 0, and "12" becomes "012", still decimal 12.
  auto it = replies_.find(std::stoull("0" + r.path.substr(prefix.size())));
  if (it == replies_.end())
    return http_test_server::Response::Json(404, R"({"code":"woocommerce_rest_product_invalid_id"})");
  return http_test_server::Response::Json(it->second.first, it->second.second);
}

}  // namespace fake_shop
