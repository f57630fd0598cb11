// Header fields of a request or a reply: case-insensitive names, several values per name kept
// in arrival order. Header-only, so the outgoing HTTP client shares it without the server.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

// Case-insensitive header names, several values per name kept in arrival order.
class Headers {
 public:
  void Add(std::string name, std::string value) {
    items_.emplace_back(std::move(name), std::move(value));
  }
  void Set(std::string_view name, std::string value) {
    Del(name);
    Add(std::string(name), std::move(value));
  }
  void Del(std::string_view name) {
    std::erase_if(items_, [&](const auto& kv) { return EqualsIgnoreCase(kv.first, name); });
  }
  // First value, "" when absent.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : items_)
      if (EqualsIgnoreCase(k, name)) return v;
    return {};
  }
  bool Has(std::string_view name) const {
    for (const auto& kv : items_)
      if (EqualsIgnoreCase(kv.first, name)) return true;
    return false;
  }
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
      if (EqualsIgnoreCase(k, name)) out.push_back(v);
    return out;
  }
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

  static bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      char x = a[i], y = b[i];
      if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
      if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
      if (x != y) return false;
    }
    return true;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

}  // namespace platform::http
