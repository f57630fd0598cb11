#include "src/app/common/handler.h"

#include <gtest/gtest.h>

#include "lib/platform/http_message/testing.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"

namespace common {
namespace {

using platform::http::MakeRequest;
using platform::http::RecordingWriter;

TEST(Adapt, SuccessIsTheEnvelopeWithItsStatus) {
  auto h = Adapt([](platform::http::Request&) -> platform::Result<Ok> {
    return Ok{.data = boost::json::value{{"id", 1}}, .status = 201};
  });
  auto r = MakeRequest("GET", "/");
  RecordingWriter w;
  h(r, w);
  EXPECT_EQ(w.Status(), 201);
  EXPECT_EQ(w.body, R"({"data":{"id":1}})");
}

TEST(Adapt, FailureIsReplyError) {
  auto h = Adapt([](platform::http::Request&) -> platform::Result<Ok> {
    return platform::Fail(Answer(401, MakeErrorJsonAuth("API-KEY required")));
  });
  auto r = MakeRequest("GET", "/");
  RecordingWriter w;
  h(r, w);
  EXPECT_EQ(w.Status(), 401);
  EXPECT_EQ(w.body,
            R"x({"error":{"code":-5004,"message":"authentificate failed (API-KEY required)"}})x");
}

TEST(AdaptWriting, AnswersOnlyWhenTheHandlerWroteNothing) {
  auto r = MakeRequest("GET", "/");
  RecordingWriter before;
  AdaptWriting([](platform::http::Request&, platform::http::ResponseWriter&) {
    return platform::Result<void>(
        platform::Fail(BusinessError("no such page").WithKind(platform::ErrorKind::kNotFound)));
  })(r, before);
  EXPECT_EQ(before.Status(), 404);
  EXPECT_EQ(before.body, R"x({"error":{"code":-5006,"message":"not found (no such page)"}})x");

  RecordingWriter after;
  AdaptWriting([](platform::http::Request&, platform::http::ResponseWriter& w) {
    (void)w.Write("partial");
    return platform::Result<void>(platform::Fail("stream broke"));
  })(r, after);
  EXPECT_EQ(after.Status(), 200);
  EXPECT_EQ(after.body, "partial");
}

}  // namespace
}  // namespace common
