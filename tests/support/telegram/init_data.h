// Telegram Web App init data as the login widget hands it to a player: the pairs in query form
// with the bot's HMAC-SHA256 "hash" over the sorted, decoded "key=value" lines.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/platform/crypto/crypto.h"
#include "lib/platform/http_message/query.h"

namespace testsupport {

inline std::string SignedTelegramInitData(std::vector<std::pair<std::string, std::string>> pairs,
                                          std::string_view bot) {
  std::vector<std::string> lines;
  std::string query;
  for (const auto& [k, v] : pairs) {
    lines.push_back(k + "=" + platform::http::PercentDecode(v, true));
    query += (query.empty() ? "" : "&") + k + "=" + v;
  }
  std::sort(lines.begin(), lines.end());
  std::string check;
  for (const auto& l : lines) check += (check.empty() ? "" : "\n") + l;
  std::string secret = platform::crypto::HmacSha256("WebAppData", bot);
  return query + "&hash=" + platform::crypto::HmacSha256Hex(secret, check);
}

}  // namespace testsupport
