/*
 * Drives the adapters, New, Bind and the store deadline with in-memory requests and a recording
 * writer, so no server is needed. The small Family class stands in for a real handler family and
 * goes the usual way: New checks its Deps, Bind ties a member to a handler, and the call lands in
 * the writer. Expected bodies are compared as whole strings, so a change in key order or spacing
 * fails here.
 */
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
    // A status other than the default 200 shows that the handler's own choice is passed on.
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
    // Answer fixes the status at 401, while the code and the message come from the error JSON.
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
  // Nothing is written before the failure, so the adapter is free to answer; the kNotFound kind
  // gives status 404 and code -5006.
  AdaptWriting([](platform::http::Request&, platform::http::ResponseWriter&) {
    return platform::Result<void>(
        platform::Fail(BusinessError("no such page").WithKind(platform::ErrorKind::kNotFound)));
  })(r, before);
  EXPECT_EQ(before.Status(), 404);
  EXPECT_EQ(before.body, R"x({"error":{"code":-5006,"message":"not found (no such page)"}})x");

  RecordingWriter after;
  AdaptWriting([](platform::http::Request&, platform::http::ResponseWriter& w) {
    (void)w.Write("partial");
    // The write has already begun the answer, so this failure must leave status 200 and the
    // partial body as they are.
    return platform::Result<void>(platform::Fail("stream broke"));
  })(r, after);
  EXPECT_EQ(after.Status(), 200);
  EXPECT_EQ(after.body, "partial");
}

// A small family: one open operation, one behind a guard that leaves a Record, one writer.
struct Record {
  std::string name;
};
class Family {
 public:
  // Both members start unset, so a default Deps is the case where everything is missing.
  struct Deps {
    const int* counter = nullptr;  // required
    std::function<void()> hook;    // required
  };
  static platform::Result<void> CheckDeps(const Deps& d) {
    // The pointer and the std::function both convert to bool, which is what Required stores;
    // counter comes first and is therefore reported first.
    return common::CheckDeps("test::Family", {{"counter", d.counter}, {"hook", d.hook}});
  }
  explicit Family(Deps d) : d_(std::move(d)) {}
  // Dereferences counter without a check, relying on New having refused a null one.
  platform::Result<Ok> Open(platform::http::Request&) const { return Ok{*d_.counter}; }
  // The record arrives as a reference from the request context; Bind answers by itself when there
  // is none, so no null check is needed here.
  platform::Result<Ok> Guarded(platform::http::Request&, const Record& r) const {
    return Ok{r.name};
  }
  platform::Result<void> Page(platform::http::Request&, platform::http::ResponseWriter& w) const {
    (void)w.Write("page");
    return {};
  }

 private:
  Deps d_;
};

TEST(New, NamesTheFirstMissingDependency) {
  const int counter = 7;
  struct Case {
    Family::Deps deps;
    std::string error;  // "" builds
  };
  // With both members missing only counter is named; with counter set the check moves on to hook;
  // with both set the build succeeds.
  for (const auto& c : std::vector<Case>{
           {{}, "test::Family: Deps.counter is required"},
           {{.counter = &counter, .hook = {}}, "test::Family: Deps.hook is required"},
           {{.counter = &counter, .hook = [] {}}, ""},
       }) {
    // The case is const, so its deps are copied into New, which then moves that copy into the
    // handler.
    auto built = New<Family>(c.deps);
    if (c.error.empty()) {
      ASSERT_TRUE(built) << built.error().message();
    } else {
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().message(), c.error);
    }
  }
}

TEST(Bind, EachShapeAndTheMissingContextAnswer) {
  const int counter = 7;
  auto family = New<Family>({.counter = &counter, .hook = [] {}});
  ASSERT_TRUE(family);
  // Bind keeps a reference to this object, so family has to stay alive while the bound handlers
  // are called.
  const Family& f = **family;
  // Runs one request and returns status and body; a non-null record is put into the context first,
  // as a guard would do.
  auto serve = [](const platform::http::Handler& h, const Record* record) {
    auto r = MakeRequest("GET", "/");
    if (record) r.context.Set(*record);
    RecordingWriter w;
    h(r, w);
    return std::make_pair(w.Status(), w.body);
  };
  // Captures nothing, so the unary plus below can turn it into the plain function pointer Bind
  // takes.
  const auto missing = [] { return Answer(500, MakeErrorJsonInternal(std::string("no record"))); };
  const Record ann{"ann"};
  EXPECT_EQ(serve(Bind(f, &Family::Open), nullptr),
            std::make_pair(200, std::string(R"({"data":7})")));
  EXPECT_EQ(serve(Bind(f, &Family::Page), nullptr), std::make_pair(200, std::string("page")));
  EXPECT_EQ(serve(Bind(f, &Family::Guarded, +missing), &ann),
            std::make_pair(200, std::string(R"({"data":"ann"})")));
  // No record in the context: Guarded is not called and the missing-context answer becomes the
  // reply.
  EXPECT_EQ(
      serve(Bind(f, &Family::Guarded, +missing), nullptr),
      std::make_pair(
          500, std::string(
                   R"j({"error":{"code":-5001,"message":"server internal error (no record)"}})j")));
}

TEST(StoreCtx, OneTimeoutForEveryHandler) {
  const auto before = StoreTimeout();
  EXPECT_EQ(before, kDefaultStoreTimeout);
  SetStoreTimeout(std::chrono::seconds(3));
  // The clock is read on both sides of StoreCtx, so the deadline must lie between earliest + 3 s
  // and latest + 3 s; this holds however slowly the test runs.
  const auto earliest = std::chrono::steady_clock::now();
  const auto deadline = StoreCtx();
  const auto latest = std::chrono::steady_clock::now();
  ASSERT_TRUE(deadline.at());
  EXPECT_GE(*deadline.at(), earliest + std::chrono::seconds(3));
  EXPECT_LE(*deadline.at(), latest + std::chrono::seconds(3));
  // The timeout is shared by the whole process, so the value found at the start is put back for
  // other tests.
  SetStoreTimeout(before);
}

}  // namespace
}  // namespace common
