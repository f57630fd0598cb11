/*
 * Checks the shape and spread of generated SIDs and the refusals of the factory. The generators
 * are built directly where lengths below the factory's minimum are needed, since their
 * constructors accept any length.
 */
#include "src/app/generator_sid/generator.h"

#include <gtest/gtest.h>

#include <set>

namespace generator_sid {
namespace {

// An empty string passes as well, so the callers check the size alongside.
bool AllDigits(const std::string& s) {
  return s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(GenerateSID, MakesLenDigits) {
  // 127 is the largest value an int8_t holds, and 1 the shortest length that succeeds.
  for (std::int8_t len : {std::int8_t{1}, std::int8_t{12}, std::int8_t{20}, std::int8_t{127}}) {
    auto standard = StandardGenerator(len).GenerateSID();
    auto custom = CustomersGenerator(len, "https://ids.example.com").GenerateSID();
    ASSERT_TRUE(standard && custom);
    EXPECT_EQ(standard->size(), static_cast<std::size_t>(len));
    EXPECT_EQ(custom->size(), static_cast<std::size_t>(len));
    EXPECT_TRUE(AllDigits(*standard) && AllDigits(*custom)) << *standard << " " << *custom;
  }
  for (std::int8_t len : {std::int8_t{0}, std::int8_t{-5}}) {
    auto sid = StandardGenerator(len).GenerateSID();
    ASSERT_FALSE(sid);
    EXPECT_EQ(sid.error().message(), "invalid length");
  }
}

TEST(GenerateSID, EveryDigitOccursInEveryPosition) {
  // 2000 SIDs of 12 digits: a position missing a digit would be a 1e-9 accident.
  std::vector<std::set<char>> seen(12);
  StandardGenerator generator(12);
  for (int i = 0; i < 2000; ++i) {
    auto sid = generator.GenerateSID();
    ASSERT_TRUE(sid);
    // Collects the characters seen at each position; a full set of ten shows that no position, the
    // first included, leaves out a digit such as 0.
    for (std::size_t p = 0; p < sid->size(); ++p) seen[p].insert((*sid)[p]);
  }
  for (const auto& digits : seen) EXPECT_EQ(digits.size(), 10u);
}

TEST(NewCustomerGenerator, Refusals) {
  struct Case {
    std::int8_t len;
    std::string url;
    std::string error;  // "" = built
  };
  const std::vector<Case> cases = {
      {20, "https://ids.example.com", ""},
      {12, "x", ""},
      {11, "https://ids.example.com", "lenght of sid shoult be more or equel 12"},
      {-5, "https://ids.example.com", "lenght of sid shoult be more or equel 12"},
      {8, "", "lenght of sid shoult be more or equel 12"},
      {20, "", "invalid url"},
  };
  for (const Case& c : cases) {
    auto g = NewCustomerGenerator(c.len, c.url);
    // The case {8, ""} breaks both rules and expects the length message, which fixes the order of
    // the checks. The length is widened to int because a stream would print an int8_t as a
    // character.
    EXPECT_EQ(g ? "" : g.error().message(), c.error) << int{c.len} << " " << c.url;
    if (g) {
      EXPECT_EQ((*g)->Len, c.len);
      EXPECT_EQ((*g)->Url, c.url);
    }
  }
}

}  // namespace
}  // namespace generator_sid
