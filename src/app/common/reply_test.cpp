/*
 * Runs the reply helpers against an in-memory writer and compares the status, headers and body
 * they leave there. The fixture swaps the default log's sink for one in memory, so a test can also
 * tell whether something was logged. The error table passes errors with and without a stated reply
 * through AnswerFor, and the last check there follows one through ReplyError to the written body.
 */
#include "src/app/common/reply.h"

#include <gtest/gtest.h>

#include <cmath>

#include "lib/platform/http_message/request.h"
#include "lib/platform/log/log.h"
#include "src/app/common/errors.h"

namespace common {
namespace {

// Records what the helpers wrote; can be told to fail body writes.
class Recorder : public platform::http::ResponseWriter {
 public:
  void SetHeader(std::string_view n, std::string_view v) override {
    // Header changes are dropped once the status is out, so a helper that set Content-Type too
    // late would fail the header comparison.
    if (!sent_) headers.Set(n, std::string(v));
  }
  void AddHeader(std::string_view n, std::string_view v) override {
    if (!sent_) headers.Add(std::string(n), std::string(v));
  }
  void DelHeader(std::string_view n) override {
    if (!sent_) headers.Del(n);
  }
  std::string GetHeader(std::string_view n) const override { return headers.Get(n); }
  void WriteHeader(int s) override {
    // The first status wins; a later call leaves it alone, which lets the tests see what was sent
    // first.
    if (!sent_) status = s;
    sent_ = true;
  }
  platform::Result<void> Write(std::string_view data) override {
    // A body without a status implies 200. This comes before the failure check, so a status is
    // recorded even when the write then fails.
    if (!sent_) WriteHeader(200);
    if (fail_writes) return platform::Fail("broken pipe");
    body.append(data);
    return platform::Ok();
  }
  bool HeaderWritten() const override { return sent_; }
  int Status() const override { return status; }

  platform::http::Headers headers;
  std::string body;
  // Stays 0 until a status is written, which tells "nothing sent" from any real status.
  int status = 0;
  bool fail_writes = false;

 private:
  bool sent_ = false;
};

class Reply : public ::testing::Test {
 protected:
  // The default log outlives a single test, so the former sink is kept here and put back in
  // TearDown; otherwise later tests would log into this fixture's sink.
  void SetUp() override { previous_ = platform::log::Default().SetOutput(sink_); }
  void TearDown() override { platform::log::Default().SetOutput(previous_); }
  // Searches for a part of a line, so whatever the log puts around the message does not matter. It
  // sees all lines held since the last Clear.
  bool Logged(std::string_view text) {
    for (const auto& l : sink_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  std::shared_ptr<platform::log::MemorySink> sink_ = std::make_shared<platform::log::MemorySink>();
  std::shared_ptr<platform::log::Sink> previous_;
  Recorder w_;
};

// Gives the envelope a double to carry, the one kind of field here that can hold a value JSON has
// no number for.
struct Load {
  double value = 0;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&Load::value, "value"));
};

TEST_F(Reply, JsonEnvelope) {
  // A type set earlier must be replaced by the helper, not kept beside the new one.
  w_.SetHeader("Content-Type", "text/plain");
  RespondWithJSON(w_, 201, quenkit::OkResponse{});
  EXPECT_EQ(w_.status, 201);
  EXPECT_EQ(w_.GetHeader("Content-Type"), "application/json; charset=utf-8");
  // A default envelope still has its "data" member, unlike the missing envelope of the next test,
  // which is null as a whole.
  EXPECT_EQ(w_.body, R"({"data":null})");
}

TEST_F(Reply, MissingEnvelopeIsNull) {
  RespondWithJSON(w_, 200, nullptr);
  EXPECT_EQ(w_.status, 200);
  EXPECT_EQ(w_.body, "null");
  // The first recorder has already sent its status, so a second answer needs a fresh one.
  Recorder w;
  RespondWithError(w, 403, -5003, "forbidden action (x)");
  // The delimiter x is needed because the text contains a parenthesis followed by a quote, which
  // would end a plain raw string early.
  EXPECT_EQ(w.body, R"x({"error":{"code":-5003,"message":"forbidden action (x)"}})x");
}

TEST_F(Reply, UnencodableDataFallsBackTo500) {
  // NaN and infinity. The 200 asked for below must not show, because encoding fails before any
  // status is written.
  for (double bad : {std::nan(""), HUGE_VAL}) {
    Recorder w;
    RespondWithJSON(w, 200, quenkit::OkResponse{Load{bad}});
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.GetHeader("Content-Type"), "application/json");
    EXPECT_EQ(w.body, R"({"error":"Internal Server Error"})");
  }
}

TEST_F(Reply, ErrorEnvelope) {
  RespondWithError(w_, 404, MakeErrorJsonNotFound("package"));
  EXPECT_EQ(w_.status, 404);
  EXPECT_EQ(w_.GetHeader("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w_.body, R"x({"error":{"code":-5006,"message":"not found (package)"}})x");
}

TEST_F(Reply, FailedWritesAreLogged) {
  w_.fail_writes = true;
  RespondWithJSON(w_, 200, quenkit::OkResponse{1});
  EXPECT_TRUE(Logged("failed to write JSON response: broken pipe"));
  // The sink is not cleared between the two halves; the different prefixes of the messages keep
  // them apart.
  Recorder w;
  w.fail_writes = true;
  RespondWithError(w, 400, MakeErrorJsonInvalidInput("x"));
  EXPECT_TRUE(Logged("failed to write error response: broken pipe"));
}

// Every kind's default, and the one-line statements of a route over it.
TEST_F(Reply, ErrorAnswers) {
  using K = platform::ErrorKind;
  // The text of the business error may reach the caller, while that of the internal one must be
  // replaced by "Internal server error". Wrapping the first with "update" must not bring that word
  // into the answer.
  const platform::Error business = BusinessError("subscriber with ID can't find");
  const platform::Error internal("dial tcp: refused");
  struct Case {
    platform::Error error;
    int status;
    std::int64_t code;
    std::string message;
    bool logged;  // as an internal error
  } cases[] = {
      {internal, 500, -5001, "server internal error (Internal server error)", true},
      {business.Wrap("update"), 500, -5001, "server internal error (subscriber with ID can't find)",
       false},
      {platform::Error("bad json", K::kInvalidInput), 400, -5000,
       "invalid input (Internal server error)", true},
      {platform::Error("mongo: no documents in result", K::kNoDocuments), 404, -5006,
       "not found (Internal server error)", true},
      {platform::Error("dup", K::kDuplicateKey, 11000), 409, -5009,
       "forbidden by conflict (Internal server error)", true},
      {BusinessError("API-KEY invalid").WithKind(K::kUnauthorized), 401, -5004,
       "authentificate failed (API-KEY invalid)", false},
      {BusinessError("banned").WithKind(K::kForbidden), 403, -5003, "forbidden action (banned)",
       false},
      {platform::Error("deadline", K::kTimeout), 503, -5001,
       "server internal error (Internal server error)", true},
      {platform::Error("refused", K::kUnavailable), 503, -5001,
       "server internal error (Internal server error)", true},
      // A peer's code is never our status.
      {platform::Error("stripe: 404", K::kOther, 404), 500, -5001,
       "server internal error (Internal server error)", true},
      {Answer(internal, 503, -5001), 503, -5001, "server internal error (Internal server error)",
       true},
      {AnswerBare(internal, 401, -5004), 401, -5004, "Internal server error", true},
      {Answer(business, 404, -5020).Wrap("outer"), 404, -5020, "subscriber with ID can't find",
       false},
      {Answer(internal, 500, quenkit::ErrorJson{-5001, "Database operation failed"}), 500, -5001,
       "Database operation failed", false},
      {Answer(401, quenkit::ErrorJson{-5020, "wrong login or password"}), 401, -5020,
       "wrong login or password", false},
      {platform::Error("x", K::kNotFound).WithReply({.code = -5008}), 404, -5008,
       "query params (Internal server error)", true},
  };
  for (const auto& c : cases) {
    // Without this, a line logged by an earlier row would satisfy the check of a later one.
    sink_->Clear();
    ErrorAnswer a = AnswerFor(c.error);
    EXPECT_EQ(a.status, c.status) << c.error.message();
    EXPECT_EQ(a.body.code, c.code) << c.error.message();
    EXPECT_EQ(a.body.message, c.message) << c.error.message();
    // Logging follows the sanitiser and not the status: the "Database operation failed" row
    // answers 500 for an internal error and still expects no line, because its message is stated.
    EXPECT_EQ(Logged("internal error: "), c.logged) << c.error.message();
  }
  // The body made by MakeErrorJsonAuth is already formatted and must go out as it is, without a
  // second "authentificate failed (...)" around it.
  ReplyError(w_, Answer(401, MakeErrorJsonAuth("API-KEY required")));
  EXPECT_EQ(w_.status, 401);
  EXPECT_EQ(w_.body,
            R"x({"error":{"code":-5004,"message":"authentificate failed (API-KEY required)"}})x");
}

TEST_F(Reply, Template) {
  auto page = platform::tmpl::Template::FromString("<p>{{name}}</p>");
  ASSERT_TRUE(page);
  // The "<" in the value must come out escaped, while the template's own tags stay as they are.
  RespondWithTemplate(w_, *page, boost::json::object{{"name", "a<b"}});
  EXPECT_EQ(w_.status, 200);
  EXPECT_EQ(w_.GetHeader("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w_.body, "<p>a&lt;b</p>");
}

}  // namespace
}  // namespace common
