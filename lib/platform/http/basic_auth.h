// HTTP Basic authentication: "Authorization: Basic base64(user:password)".
#pragma once

#include <optional>
#include <string>

#include "lib/platform/http_message/request.h"

namespace platform::http {

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The credentials of the request's Authorization header; none when the header is absent, is
// not Basic (the scheme name is case-insensitive), is not standard Base64, or has no ":".
// The password may contain ":"; the user may not.
std::optional<BasicCredentials> ParseBasicAuth(const Request& request);
std::optional<BasicCredentials> ParseBasicAuthHeader(std::string_view header_value);

// The header value for credentials ("Basic dXNlcjpwYXNz").
std::string BasicAuthHeader(std::string_view user, std::string_view password);

}  // namespace platform::http
