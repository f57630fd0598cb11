/*
 * Fixes the ASCII-only behaviour of the text helpers and the single pass of the regex escaper.
 */
#include "lib/platform/base/text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Text, TrimLowerEqualFold) {
  EXPECT_EQ(Trim(" \t a b \t"), "a b");
  EXPECT_EQ(Trim(" \t "), "");
  EXPECT_EQ(Trim("\r\n x \n", " \t\r\n"), "x");
  EXPECT_EQ(Trim("\nx"), "\nx");  // only the blanks asked for
  EXPECT_EQ(Lower("Content-TYPE ÄB"), "content-type Äb");
  EXPECT_TRUE(EqualFold("GZip", "gzip"));
  EXPECT_FALSE(EqualFold("gzip", "gzip "));
  // These two characters differ by 32, just as a letter's two cases do, so folding by a bit mask
  // would wrongly match them.
  EXPECT_FALSE(EqualFold("[", "{"));  // not folded: only letters are
}

TEST(Text, RegexEscaperOnePass) {
  EXPECT_EQ(RegexEscaper.Replace("a.b+c"), "a\\.b\\+c");
  EXPECT_EQ(RegexEscaper.Replace("\\"), "\\\\");
  EXPECT_EQ(RegexEscaper.Replace("a-b"), "a-b");
  EXPECT_EQ(RegexEscaper("[x]{1}(y)*?^$|"), "\\[x\\]\\{1\\}\\(y\\)\\*\\?\\^\\$\\|");
}

}  // namespace
}  // namespace platform
