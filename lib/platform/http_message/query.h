// Query-string parsing for handler code: "a=1&b=x+y&a=2" -> a: [1, 2], b: ["x y"].
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

// Decodes %XX escapes; with plus_is_space, "+" becomes a space (form encoding). A malformed
// escape is kept as it stands.
inline std::string PercentDecode(std::string_view in, bool plus_is_space) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '%' && i + 2 < in.size()) {
      int h = hex(in[i + 1]), l = hex(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Name -> values in arrival order. Names are case-sensitive, as in URLs.
class QueryValues {
 public:
  void Add(std::string name, std::string value) {
    values_[std::move(name)].push_back(std::move(value));
  }
  // First value, "" when absent.
  std::string Get(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() || it->second.empty() ? std::string() : it->second.front();
  }
  bool Has(std::string_view name) const { return values_.find(name) != values_.end(); }
  std::vector<std::string> Values(std::string_view name) const {
    auto it = values_.find(name);
    return it == values_.end() ? std::vector<std::string>() : it->second;
  }
  const std::map<std::string, std::vector<std::string>, std::less<>>& all() const {
    return values_;
  }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

// Pairs are separated by "&" (";" is not a separator); a pair without "=" has an empty value;
// empty pairs are skipped.
inline QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out.Add(PercentDecode(name, true), PercentDecode(value, true));
  }
  return out;
}

}  // namespace platform::http
