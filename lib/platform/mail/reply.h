// The SMTP server's side of the conversation as text: reply lines (RFC 5321 4.2) and the
// extension list of an EHLO reply. Kept apart from the connection so that both can be tried
// on any bytes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace platform::mail {

// A whole reply may hold many lines; its text is bounded so that a server cannot make us keep
// an endless one ("reply too long").
inline constexpr std::size_t kMaxReplyBytes = 1024 * 1024;

struct Reply {
  int code = 0;
  std::string text;  // the lines' texts joined by "\n"
};

// Collects one reply: "ddd-text" lines, then one "ddd text" (or a bare "ddd") line, all with
// one code. Add fails with "malformed reply: <line>" for a line of another form or code.
class ReplyReader {
 public:
  // One line without its CR LF; true once the reply is complete.
  Result<bool> Add(std::string_view line);
  Reply& reply() { return reply_; }

 private:
  Reply reply_;
  bool first_ = true;
};

// The EHLO reply's text: a greeting line, then one extension per line ("KEYWORD params"), by
// upper-case keyword; a later line of the same keyword wins.
std::map<std::string, std::string> ParseExtensions(std::string_view text);

}  // namespace platform::mail
