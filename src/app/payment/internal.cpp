/*
 * Encodes form bodies for requests to the providers and reads their JSON replies, reporting
 * malformed or mistyped input as kInvalidInput errors.
 */
#include "src/app/payment/internal.h"

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/platform/record/json.h"

namespace payment::internal {

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that bytes from 0x80 up give a valid index after the shift. Multi-byte characters
  // are encoded byte by byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      // For example '[' is 0x5B and becomes %5B; a space becomes %20, not '+'.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even when
    // keys and values are empty.
    if (!out.empty()) out.push_back('&');
    out += PercentEncode(k);
    out.push_back('=');
    out += PercentEncode(v);
  }
  return out;
}

platform::Result<std::string> StringMember(const boost::json::object& obj, std::string_view key) {
  auto it = obj.find(key);
  // Absent and null give the same result, so a caller cannot tell them apart, nor from a member
  // holding "".
  if (it == obj.end() || it->value().is_null()) return std::string();
  if (!it->value().is_string())
    return platform::Fail(fmt::format("{}: expected string, got {}", key,
                                      platform::record::JsonKindName(it->value())),
                          platform::ErrorKind::kInvalidInput);
  return std::string(it->value().get_string());
}

platform::Result<boost::json::value> ParseBody(std::string_view body) {
  // Answered before the parser runs, so a reply without a body is no error.
  if (body.empty()) return boost::json::value();
  boost::json::value v;
  std::string error;
  if (!platform::record::ParseJsonText(body, v, error))
    return platform::Fail(error, platform::ErrorKind::kInvalidInput);
  return v;
}

platform::httpclient::Options ClientOptions(std::chrono::milliseconds connect_timeout,
                                            std::chrono::milliseconds total_timeout,
                                            const std::string& ca_file) {
  platform::httpclient::Options o;
  o.connect_timeout = connect_timeout;
  o.total_timeout = total_timeout;
  o.ca_file = ca_file;
  return o;
}

}  // namespace payment::internal
