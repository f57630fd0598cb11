/*
 * Pins the code and text of ten error makers, then what SanitizeInternalError lets a client see.
 * The first test calls each maker through one function pointer type, so a new maker needs only a
 * new row. The Sanitize tests swap the default log output for a memory sink, because hiding an
 * error and logging it are checked together.
 */
#include "src/app/common/errors.h"

#include <gtest/gtest.h>

#include "lib/platform/log/log.h"

namespace common {
namespace {

TEST(ErrorCodes, CodesAndFormats) {
  using Maker = quenkit::ErrorJson (*)(std::optional<std::string_view>);
  struct Case {
    Maker make;
    std::int64_t code;
    // Expected text when the maker gets nullopt; the literal (nil) marks an absent detail.
    const char* nil_message;
  } cases[] = {
      {MakeErrorJsonInvalidInput, -5000, "invalid input (nil)"},
      {MakeErrorJsonInternal, -5001, "server internal error (nil)"},
      {MakeErrorJsonParseResponse, -5002, "parse internal service response (nil)"},
      {MakeErrorJsonForbiddenAction, -5003, "forbidden action (nil)"},
      {MakeErrorJsonAuth, -5004, "authentificate failed (nil)"},
      {MakeErrorJsonBadRequestData, -5005, "bad request data (nil)"},
      {MakeErrorJsonNotFound, -5006, "not found (nil)"},
      {MakeErrorJsonGenerateToken, -5007, "generate token (nil)"},
      {MakeErrorJsonInvalidQueryParams, -5008, "query params (nil)"},
      {MakeErrorJsonForbiddenByConflict, -5009, "forbidden by conflict (nil)"},
  };
  for (const auto& c : cases) {
    auto e = c.make(std::nullopt);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.nil_message);
  }
  EXPECT_EQ(MakeErrorJsonNotFound("package").message, "not found (package)");
  // An empty string is a present detail, so it prints as () and not as (nil).
  EXPECT_EQ(MakeErrorJsonNotFound("").message, "not found ()");
  // Percent signs and %v must come through unchanged: the detail is data, not a format string.
  EXPECT_EQ(MakeErrorJsonNotFound("100% %v").message, "not found (100% %v)");
}

// Sends the default logger to sink_ for one test and puts the previous sink back afterwards, so
// later tests in the process log as before.
class Sanitize : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = platform::log::Default().SetOutput(sink_); }
  void TearDown() override { platform::log::Default().SetOutput(previous_); }
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<platform::log::Sink> previous_;
};

TEST_F(Sanitize, BusinessErrorsAtAnyDepthAndEverythingElseHidden) {
  // Two wraps put the business error below the top, so the lookup has to go down the chain; the
  // wrap texts must not reach the reply.
  auto wrapped =
      BusinessError("provider with ID can't find").Wrap("update credits").Wrap("handler");
  EXPECT_EQ(SanitizeInternalError(wrapped), "provider with ID can't find");
  EXPECT_TRUE(sink_->Lines().empty());

  // Same text as the business error but a plain Error: the kind of error decides, not its wording.
  const platform::Error lookalike("provider with ID can't find");
  EXPECT_EQ(SanitizeInternalError(lookalike), "Internal server error");
  ASSERT_EQ(sink_->Lines().size(), 1u);
  EXPECT_NE(sink_->Lines()[0].find("internal error: provider with ID can't find"),
            std::string::npos);

  // A null error still gets the generic text and adds a log line, the second after the
  // lookalike's.
  EXPECT_EQ(SanitizeInternalError(nullptr), "Internal server error");
  EXPECT_EQ(sink_->Lines().size(), 2u);
}

}  // namespace
}  // namespace common
