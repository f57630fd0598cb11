// A loopback stand-in for the web shop's REST API as the order webhook reads it: GET
// "/wp-json/wc/v3/products/<id>" with HTTP Basic authentication. A product is answered with
// the status and body the test gives; wrong credentials get 401.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/platform/base/result.h"
#include "tests/support/http_test_server/http_test_server.h"

namespace fake_shop {

class FakeShop {
 public:
  static platform::Result<std::unique_ptr<FakeShop>> Start(std::string key, std::string secret);

  std::string base_url() const { return server_->base_url(); }
  // A product page: a JSON product with these attributes (name, first options).
  void AddProduct(std::uint64_t id,
                  std::vector<std::pair<std::string, std::vector<std::string>>> attributes);
  // Any answer for that product id.
  void SetReply(std::uint64_t id, int status, std::string body);
  std::vector<std::string> Paths() const;  // every request's path, in order

 private:
  FakeShop() = default;
  http_test_server::Response Handle(const http_test_server::Request& r);

  std::string authorization_;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::pair<int, std::string>> replies_;
  std::vector<std::string> paths_;
  std::unique_ptr<http_test_server::Server> server_;
};

}  // namespace fake_shop
