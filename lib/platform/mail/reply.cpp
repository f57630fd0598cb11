/*
 * Turns the server's lines into one bounded reply, and an EHLO reply's text into a keyword map.
 * The reader keeps the code and text between calls, so a reply needs its own reader.
 */
#include "lib/platform/mail/reply.h"

#include <fmt/format.h>

namespace platform::mail {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// ASCII only, so the locale cannot change a keyword.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

Result<bool> ReplyReader::Add(std::string_view l) {
  if (l.size() < 3 || !IsDigit(l[0]) || !IsDigit(l[1]) || !IsDigit(l[2]) ||
      (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
    return Fail(fmt::format("malformed reply: {}", l));
  }
  const int code = (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  // "250-a" followed by "251 b" is refused here.
  if (!first_ && code != reply_.code) return Fail(fmt::format("malformed reply: {}", l));
  reply_.code = code;
  const std::string_view text = l.size() > 4 ? l.substr(4) : std::string_view();
  // Checked before appending, so the stored text never exceeds the bound; the 1 stands for the
  // joining newline.
  if (reply_.text.size() + 1 + text.size() > kMaxReplyBytes) return Fail("reply too long");
  if (!first_) reply_.text += '\n';
  reply_.text += text;
  first_ = false;
  return l.size() == 3 || l[3] == ' ';
}

std::map<std::string, std::string> ParseExtensions(std::string_view text) {
  std::map<std::string, std::string> ext;
  bool first = true;
  // `first` forces one pass even for empty text, so the greeting is always what gets skipped.
  while (!text.empty() || first) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (first) {
      first = false;
      continue;
    }
    auto sp = line.find(' ');
    std::string key = Upper(line.substr(0, sp));
    if (key.empty()) continue;
    ext[key] = sp == std::string_view::npos ? std::string{} : std::string(line.substr(sp + 1));
  }
  return ext;
}

}  // namespace platform::mail
