// Helpers the provider clients share: form encoding, reading provider JSON replies.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/httpclient/httpclient.h"

namespace payment::internal {

// application/x-www-form-urlencoded pairs, in the order given (Stripe's nested parameters are
// written by their bracketed names, "recurring[interval]").
using Form = std::vector<std::pair<std::string, std::string>>;
std::string EncodeForm(const Form& form);
std::string PercentEncode(std::string_view text);

// A JSON object member as text: "" when absent or null; an error naming the key when it holds
// another type.
platform::Result<std::string> StringMember(const boost::json::object& obj, std::string_view key);

// The reply body parsed as JSON; "" gives null.
platform::Result<boost::json::value> ParseBody(std::string_view body);

platform::httpclient::Options ClientOptions(std::chrono::milliseconds connect_timeout,
                                            std::chrono::milliseconds total_timeout,
                                            const std::string& ca_file);

}  // namespace payment::internal
