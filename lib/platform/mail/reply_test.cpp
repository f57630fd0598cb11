/*
 * Feeds reply lines to the reader one at a time and checks when it reports completion, what it
 * refuses and where it stops growing. The extension parser is tried on finished reply text.
 */
#include "lib/platform/mail/reply.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::mail {
namespace {

TEST(ReplyReader, CollectsLinesOfOneCode) {
  struct Case {
    std::vector<std::string> lines;
    int code;
    std::string text;
  } cases[] = {
      {{"220 ready"}, 220, "ready"},
      {{"250"}, 250, ""},
      {{"250-mail.example", "250-SIZE 100", "250 AUTH PLAIN"},
       250,
       "mail.example\nSIZE 100\nAUTH PLAIN"},
      {{"354 "}, 354, ""},
  };
  for (const auto& c : cases) {
    ReplyReader r;
    for (size_t i = 0; i < c.lines.size(); ++i) {
      auto done = r.Add(c.lines[i]);
      // Tests that the line was accepted; whether the reply is complete is the value inside,
      // checked next.
      ASSERT_TRUE(done) << c.lines[i];
      EXPECT_EQ(*done, i + 1 == c.lines.size()) << c.lines[i];
    }
    EXPECT_EQ(r.reply().code, c.code);
    EXPECT_EQ(r.reply().text, c.text);
  }
}

TEST(ReplyReader, RefusesMalformedLines) {
  struct Case {
    // The earlier lines must be accepted, so that "251 b" fails for its differing code and not for
    // its form.
    std::vector<std::string> lines;  // the last one is refused
  } cases[] = {{{"25"}}, {{"2x0 ok"}}, {{"250xok"}}, {{"250-a", "251 b"}}, {{""}}};
  for (const auto& c : cases) {
    ReplyReader r;
    for (size_t i = 0; i + 1 < c.lines.size(); ++i) ASSERT_TRUE(r.Add(c.lines[i]));
    auto bad = r.Add(c.lines.back());
    ASSERT_FALSE(bad) << c.lines.back();
    EXPECT_EQ(bad.error().message(), "malformed reply: " + c.lines.back());
  }
}

TEST(ReplyReader, BoundsTheWholeReply) {
  ReplyReader r;
  const std::string line = "250-" + std::string(1000, 'x');
  // Starts as a success holding false, so the loop runs at least once.
  Result<bool> last = false;
  size_t lines = 0;
  // The cap of 2097 lines only stops a runaway loop. Each line adds 1001 bytes with its newline,
  // so 1047 fit and the 1048th is refused.
  while (last && lines < 2 * kMaxReplyBytes / 1000) {
    last = r.Add(line);
    ++lines;
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().message(), "reply too long");
  EXPECT_LE(r.reply().text.size(), kMaxReplyBytes);
}

TEST(ParseExtensions, KeywordsUpperCasedAfterTheGreeting) {
  // The blank line must be skipped without ending the list, as 8BITMIME comes after it.
  auto ext = ParseExtensions("mail.example greets you\nstarttls\nAUTH PLAIN LOGIN\n\n8BITMIME");
  EXPECT_EQ(ext, (std::map<std::string, std::string>{
                     {"STARTTLS", ""}, {"AUTH", "PLAIN LOGIN"}, {"8BITMIME", ""}}));
  EXPECT_TRUE(ParseExtensions("only a greeting").empty());
  EXPECT_TRUE(ParseExtensions("").empty());
}

}  // namespace
}  // namespace platform::mail
