/*
 * Pins the exact JSON of the success and error envelopes and the messages of the validating
 * ErrorJson decoder, both alone and nested in an envelope.
 */
#include "lib/quenkit/response.h"

#include <gtest/gtest.h>

namespace quenkit {
namespace {

namespace rec = platform::record;

TEST(Envelopes, WireForm) {
  // An unset `data` must still be written, as null.
  EXPECT_EQ(*rec::ToJson(OkResponse{}), R"({"data":null})");
  const OkResponse list{std::vector<int>{1, 2}};
  EXPECT_EQ(*rec::ToJson(list), R"({"data":[1,2]})");
  const ErrorResponse err{ErrorJson{-5006, "not found (package)"}};
  // The message ends in a parenthesis followed by a quote, which would close a plain raw string,
  // hence the x delimiter.
  EXPECT_EQ(*rec::ToJson(err), R"x({"error":{"code":-5006,"message":"not found (package)"}})x");
  const ErrorJson boom{-1, "boom"};
  EXPECT_EQ(boom.Error().message(), "boom");
}

TEST(ErrorJson, ValidatingDecoder) {
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {R"({"code":-1})", "message field required in ErrorJson"},
      {R"({"message":"x"})", "code field required in ErrorJson"},
      {R"({"code":-1,"message":""})", nullptr},
      {R"({"code":"x","message":""})",
       "failed to unmarshal ErrorJson: code: expected a number, got string"},
      {R"(not json)", "failed to unmarshal ErrorJson: syntax error"},
  };
  for (const auto& c : cases) {
    auto r = rec::FromJson<ErrorJson>(c.body);
    // A null `error` marks a body that must decode; here it is the one with an empty message.
    if (!c.error) {
      ASSERT_TRUE(r) << c.body;
      EXPECT_EQ(r->code, -1);
      continue;
    }
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Nested in the envelope, the body's own decoder runs.
  auto env = rec::FromJson<ErrorResponse>(R"({"error":{"code":-3}})");
  ASSERT_FALSE(env);
  // The inner message arrives without a prefix from the envelope.
  EXPECT_EQ(env.error().message(), "message field required in ErrorJson");
}

}  // namespace
}  // namespace quenkit
