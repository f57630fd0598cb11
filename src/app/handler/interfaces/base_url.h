// The role through which the account mails reach the public address of the server.
#pragma once

#include <string>

namespace interfaces {

// The scheme and host ("https://tv.example.com") of the latest request that reached the server
// (the brand services). Empty until the first request after a start or a reload.
class BaseURLProvider {
 public:
  virtual ~BaseURLProvider() = default;
  virtual std::string PublicBaseURL() const = 0;
};

}  // namespace interfaces
