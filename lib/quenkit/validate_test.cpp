/*
 * Checks the validators, the address normalizer and the random generator by their results alone.
 * Failing validator cases compare the whole message, so its wording and the place of the label in
 * it are part of what is held fixed. Random output has no fixed text to compare with, so the
 * generator is judged by length, by the symbols it used and by its length error.
 */
#include "lib/quenkit/validate.h"

#include <gtest/gtest.h>

namespace quenkit {
namespace {

TEST(ValidateNotEmpty, Texts) {
  EXPECT_EQ(ValidateNotEmpty(std::nullopt, "name").error().message(), "name is required");
  EXPECT_EQ(ValidateNotEmpty(" \t ", "name").error().message(),
            "name cannot be empty or whitespace only");
  // Both characters take several bytes in UTF-8, so trimming that knew ASCII blanks alone would
  // let this value pass.
  EXPECT_EQ(ValidateNotEmpty("\u3000\u00a0", "name").error().message(),
            "name cannot be empty or whitespace only");
  EXPECT_TRUE(ValidateNotEmpty(" x ", "name"));
}

TEST(ValidateEmail, Addresses) {
  EXPECT_EQ(ValidateEmail(std::nullopt, "email").error().message(), "email is required");
  EXPECT_EQ(ValidateEmail(" ", "email").error().message(), "email cannot be empty");
  for (const char* ok :
       {"user@example.com", " user@example.com ", "John Doe <john@example.com>",
        "\"Doe, John\" <john.doe@example.com>", "a+b@[127.0.0.1]", "\"quoted local\"@example.com"})
    EXPECT_TRUE(ValidateEmail(ok, "email")) << ok;
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"userexample.com", "invalid email format: mail: missing '@' or angle-addr"},
      {"user@", "invalid email format: mail: no domain in addr-spec"},
      {"a@b, c@d", "invalid email format: mail: expected single address"},
      {"John <john@example.com", "invalid email format: mail: unclosed angle-addr"},
      {"a..b@example.com", "invalid email format: mail: double dot in atom"},
      {"John Doe", "invalid email format: mail: missing '@' or angle-addr"},
  };
  for (const auto& c : cases) {
    // Each expected text is the prefix with the label "email" followed by the parser's own
    // message, so a change in either part fails here.
    auto r = ValidateEmail(c.in, "email");
    // ASSERT, because error() is read next and has a meaning only on a failed result.
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error) << c.in;
  }
}

TEST(NormalizeEmail, LowerCasesAsciiLettersOnly) {
  EXPECT_EQ(NormalizeEmail("Admin.Ops@Example.COM"), "admin.ops@example.com");
  // Bytes of other letters are left alone: no locale ever changes an address.
  EXPECT_EQ(NormalizeEmail("\xc3\x84nne@EXAMPLE.de"), "\xc3\x84nne@example.de");
  EXPECT_EQ(NormalizeEmail(""), "");
}

TEST(Generate, LengthAndAlphabet) {
  EXPECT_EQ(Generate(0, "0123456789").error().message(), "invalid length");
  EXPECT_EQ(Generate(-3, "0123456789").error().message(), "invalid length");
  auto digits = Generate(6, "0123456789");
  ASSERT_TRUE(digits);
  EXPECT_EQ(digits->size(), 6u);
  EXPECT_EQ(digits->find_first_not_of("0123456789"), std::string::npos);
  // Every symbol of a small alphabet shows up in a long draw.
  auto many = Generate(2000, "ab");
  ASSERT_TRUE(many);
  // With 2000 uniform draws from two symbols, the chance that one never appears is 2 in 2^2000, so
  // these checks do not flake.
  EXPECT_NE(many->find('a'), std::string::npos);
  EXPECT_NE(many->find('b'), std::string::npos);
}

}  // namespace
}  // namespace quenkit
