/*
 * Decodes form bodies and queries into ordered pairs, and blocks threads on a flag until it is
 * cleared. Parse splits the raw text first and has PercentDecode decode each name and value.
 */
#include "tests/support/fake_payments/fake_common.h"

namespace fake_payments {

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // %2B gives 2 * 16 + 11 = 43, which is '+'. An incomplete or non-hex escape such as %4 or
      // %G1 takes the branch below and is kept as it stands.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Params Params::Parse(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> items;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view item = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (item.empty()) continue;
    // Splits at the first '=' and before decoding, so token=ab== keeps the value ab== and an
    // encoded %26 or %3D can't split a pair.
    auto eq = item.find('=');
    if (eq == std::string_view::npos)
      items.emplace_back(PercentDecode(item), "");
    else
      items.emplace_back(PercentDecode(item.substr(0, eq)), PercentDecode(item.substr(eq + 1)));
  }
  return Params(std::move(items));
}

std::string Params::Get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return {};
}

// Tells an absent name from one with an empty value; Get() returns "" for both.
bool Params::Has(std::string_view name) const {
  for (const auto& kv : items_)
    if (kv.first == name) return true;
  return false;
}

void Gate::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void Gate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void Gate::Wait() {
  std::unique_lock lock(mu_);
  // Returns at once when the gate isn't held.
  cv_.wait(lock, [&] { return !held_; });
}

}  // namespace fake_payments
