/*
 * Drives the request guards with fakes and checks both what the client receives and what the next
 * handler is given. The token, key and SSO tests build a middleware, send a request through Pass
 * and compare the recorded status and body, where a body of "next" means the guard let the request
 * through. The fakes accept or refuse according to a field that a test can change after the guard
 * is built. The limiter tests share a fixture whose clock moves only by hand, so the tokens spent
 * and refilled can be counted exactly.
 */
#include "src/app/guards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/platform/http_message/testing.h"
#include "lib/quenkit/client_ip.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace app {
namespace {

namespace http = platform::http;
using platform::Result;

struct Reply {
  int status;
  std::string body;
};

// Sends one request through `m` with a next handler that writes "next", and returns what the
// writer recorded. The request is taken by value, so records a guard puts into its context do not
// reach the caller's copy or a later call.
Reply Pass(const http::Middleware& m, http::Request r, std::string* seen = nullptr) {
  http::RecordingWriter w;
  m(r, w, [&](http::Request& req, http::ResponseWriter& out) {
    // Copies out the email of whichever record the guard stored in the context. When there is
    // none, `*seen` keeps its former value, so a test that reuses the string must expect a
    // different email each time.
    if (seen) {
      if (auto* c = req.context.Get<interfaces::ClientAndDevice>()) *seen = c->subscriber.email;
      if (auto* p = req.context.Get<interfaces::ProviderInContext>()) *seen = p->provider.email;
      if (auto* s = req.context.Get<interfaces::SubscriberUIInContext>()) {
        *seen = s->subscriber.email;
      }
    }
    (void)out.Write("next");
  });
  return {w.Status(), w.body};
}

// Builds the expected body byte for byte. `message` goes in without JSON escaping, so it must hold
// no quotes, backslashes or control characters.
std::string ErrorBody(std::int64_t code, std::string message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("}})";
}

// The check's error as the check states it (the reply shape of src/app/common).
platform::Error Refusal(int status, quenkit::ErrorJson body) {
  return common::Answer(status, std::move(body));
}

// Stands in for all three token checks at once, so one `refuse` steers the provider, portal and
// client guards alike. The interface methods are const, hence the mutable records of what was
// called.
struct FakeChecks : interfaces::ProviderAuthenticator,
                    interfaces::SubscriberAuthenticator,
                    interfaces::ClientAuthenticator {
  // Unset means every check succeeds. Tests change it after building the guards, which works only
  // because the guards call this same object and not a copy.
  std::optional<platform::Error> refuse;
  mutable std::vector<std::string> checkpoints;
  // Counts the three authenticate calls together; DeviceCheckPoint does not add to it.
  mutable int calls = 0;

  Result<brivkit_models::DBProvider> authenticateProvider(const http::Request&) const override {
    ++calls;
    if (refuse) return platform::Fail(*refuse);
    brivkit_models::DBProvider p;
    p.email = "admin@example.com";
    return p;
  }
  Result<brivkit_models::DBSubscriber> authenticateSubscriber(const http::Request&) const override {
    ++calls;
    if (refuse) return platform::Fail(*refuse);
    brivkit_models::DBSubscriber s;
    s.email = "portal@example.com";
    return s;
  }
  Result<interfaces::ClientAndDevice> authenticateClient(const http::Request&) const override {
    ++calls;
    if (refuse) return platform::Fail(*refuse);
    interfaces::ClientAndDevice c;
    c.subscriber.email = "player@example.com";
    // The same 24 hex digits are expected back in `checkpoints`, which shows that the checkpoint
    // got the device of the authenticated client.
    c.device.id = platform::ObjectId::FromHex("6571f0c2a1b2c3d4e5f60718").value();
    return c;
  }
  void DeviceCheckPoint(const brivkit_models::DBDevice& device) const override {
    checkpoints.push_back(device.id.Hex());
  }
};

// The guards answer with the check's code and message and their own status, whatever status
// the check states.
TEST(TokenGuards, RefusalsCarryTheChecksBodyWithTheGuardsStatus) {
  struct Case {
    std::string name;
    platform::Error error;
    std::int64_t code;
    std::string message;
  };
  // Both parts of the refusal matter here: the stated status must be dropped, the code and message
  // kept. For example "no provider" states 404 with -5006, and the client must get 401 with -5006.
  // The rows that state 401 could not show the difference on their own.
  const Case cases[] = {
      {"missing header", Refusal(401, common::MakeErrorJsonAuth("missing authorization header")),
       -5004, "authentificate failed (missing authorization header)"},
      {"malformed", Refusal(401, common::MakeErrorJsonAuth("invalid authorization format")), -5004,
       "authentificate failed (invalid authorization format)"},
      {"bad token", Refusal(401, common::MakeErrorJsonAuth("Validation failed")), -5004,
       "authentificate failed (Validation failed)"},
      {"no provider", Refusal(404, common::MakeErrorJsonNotFound("provider not found")), -5006,
       "not found (provider not found)"},
      {"database", Refusal(500, {-5001, "server internal error (Database operation failed)"}),
       -5001, "server internal error (Database operation failed)"},
      {"banned", Refusal(403, common::MakeErrorJsonForbiddenAction("device is banned")), -5003,
       "forbidden action (device is banned)"},
      {"device id", Refusal(400, common::MakeErrorJsonInvalidInput("invalid device id format")),
       -5000, "invalid input (invalid device id format)"},
  };
  FakeChecks checks;
  // The client guard gets a gate that always yields an address, so a refusal seen below can come
  // only from the token check.
  const http::Middleware guards[] = {
      ProviderAuthMiddleware(checks),
      subscriberUIMiddleware(checks),
      clientUIMiddleware([](const http::Request&) { return Result<std::string>("1.2.3.4"); },
                         checks),
  };
  for (const auto& c : cases) {
    // The guards already exist at this point; the next call through each of them picks up the new
    // refusal.
    checks.refuse = c.error;
    for (const auto& guard : guards) {
      auto reply = Pass(guard, http::MakeRequest("GET", "/x"));
      EXPECT_EQ(reply.status, 401) << c.name;
      EXPECT_EQ(reply.body, ErrorBody(c.code, c.message)) << c.name;
    }
  }
  // After 7 cases through 3 guards, no device may have been checkpointed: that step belongs to a
  // successful client check only.
  EXPECT_TRUE(checks.checkpoints.empty());
}

TEST(TokenGuards, SuccessHandsOnTheRecords) {
  FakeChecks checks;
  // Shared by the three passes below. Each guard must store its own kind of record, or the email
  // of the pass before would still be here and fail the comparison.
  std::string seen;
  EXPECT_EQ(Pass(ProviderAuthMiddleware(checks), http::MakeRequest("GET", "/"), &seen).body,
            "next");
  EXPECT_EQ(seen, "admin@example.com");
  EXPECT_EQ(Pass(subscriberUIMiddleware(checks), http::MakeRequest("GET", "/"), &seen).body,
            "next");
  EXPECT_EQ(seen, "portal@example.com");
  auto gate = [](const http::Request&) { return Result<std::string>("1.2.3.4"); };
  EXPECT_EQ(Pass(clientUIMiddleware(gate, checks), http::MakeRequest("GET", "/"), &seen).body,
            "next");
  EXPECT_EQ(seen, "player@example.com");
  // Exactly one entry: the client guard checkpoints the device once, and the provider and portal
  // guards not at all.
  EXPECT_EQ(checks.checkpoints, std::vector<std::string>{"6571f0c2a1b2c3d4e5f60718"});
}

// The brand services' gate answers first, with 403, and the token is never examined.
TEST(TokenGuards, ClientGateRefusesBeforeTheToken) {
  // `refuse` stays unset, so the token check would succeed if it were asked; the 403 can come only
  // from the gate.
  FakeChecks checks;
  auto gate = [](const http::Request&) -> Result<std::string> {
    // The kind gives the 403 and the reply code the -5005. The client's text is the business
    // message set inside the wording for that code: "bad request data (...)".
    return platform::Fail(platform::Error::Business("getting ip from request error")
                              .WithKind(platform::ErrorKind::kForbidden)
                              .WithReply({.code = -5005}));
  };
  auto reply = Pass(clientUIMiddleware(gate, checks), http::MakeRequest("GET", "/"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, ErrorBody(-5005, "bad request data (getting ip from request error)"));
  EXPECT_EQ(checks.calls, 0);
}

TEST(ApiKeyGuard, HeaderThenQuery) {
  struct Case {
    std::string header, query;
    int status;
    std::string body;
  };
  const std::string required = ErrorBody(-5004, "authentificate failed (API-KEY required)");
  const std::string invalid = ErrorBody(-5004, "authentificate failed (API-KEY invalid)");
  // A header that is present decides alone: a wrong header is refused even when the query holds
  // the right key. The last two rows show an exact comparison, since neither a key one character
  // short nor one with a trailing blank is accepted.
  const Case cases[] = {
      {"", "", 401, required},
      {"k3y-s3cret", "", 200, "next"},
      {"", "k3y-s3cret", 200, "next"},
      {"k3y-s3cret", "wrong", 200, "next"},  // the header is used
      {"wrong", "k3y-s3cret", 401, invalid},
      {"k3y-s3cre", "", 401, invalid},
      {"k3y-s3cret ", "", 401, invalid},
  };
  auto guard = apiKeyMiddleware("k3y-s3cret");
  for (const auto& c : cases) {
    // An empty `query` in the table means the parameter is left out altogether, not sent empty;
    // the header is treated likewise below.
    auto r = http::MakeRequest("GET", c.query.empty() ? "/s" : "/s?API-KEY=" + c.query);
    if (!c.header.empty()) r.headers.Set("API-KEY", c.header);
    auto reply = Pass(guard, r);
    EXPECT_EQ(reply.status, c.status) << c.header << "/" << c.query;
    EXPECT_EQ(reply.body, c.body) << c.header << "/" << c.query;
  }
}

// No key configured: every key is refused, the empty one included.
TEST(ApiKeyGuard, EmptyInstallationKeyRefusesAll) {
  auto guard = apiKeyMiddleware("");
  auto r = http::MakeRequest("GET", "/s?API-KEY=");
  r.headers.Set("API-KEY", "anything");
  EXPECT_EQ(Pass(guard, r).body, ErrorBody(-5004, "authentificate failed (API-KEY invalid)"));
  EXPECT_EQ(Pass(guard, http::MakeRequest("GET", "/s")).body,
            ErrorBody(-5004, "authentificate failed (API-KEY required)"));
}

// Accepts until `refuse` is set; as with FakeChecks, the guard must consult this object on every
// request.
struct FakeSSO : interfaces::SSOGate {
  std::optional<platform::Error> refuse;
  Result<void> CheckSSORequest(const http::Request&) const override {
    if (refuse) return platform::Fail(*refuse);
    return {};
  }
};

// Unlike the token guards, which turn every refusal into 401, this guard keeps the status the
// check states, so 503 and 403 arrive unchanged.
TEST(SSOGuard, AnswersWhatTheCheckStates) {
  FakeSSO sso;
  auto guard = ssoMiddleware(sso);
  EXPECT_EQ(Pass(guard, http::MakeRequest("GET", "/")).body, "next");
  sso.refuse = Refusal(503, common::MakeErrorJsonInternal("SSO not configured"));
  auto reply = Pass(guard, http::MakeRequest("GET", "/"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body, ErrorBody(-5001, "server internal error (SSO not configured)"));
  sso.refuse = Refusal(403, common::MakeErrorJsonAuth("request origin not allowed"));
  reply = Pass(guard, http::MakeRequest("GET", "/"));
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(reply.body, ErrorBody(-5004, "authentificate failed (request origin not allowed)"));
}

TEST(PublicBaseURL, HostOfEachRequest) {
  struct Case {
    std::string scheme, host;
    std::optional<std::string> base;  // nullopt: unchanged
  };
  // An empty scheme yields https, and a port is kept as sent, even 80. The hosts with nullopt
  // would put a path, a line break, a blank, user info or a malformed port into the base URL. The
  // NUL row passes its length of 3, because a plain literal would end at "a" and be a valid host.
  const Case cases[] = {
      {"", "tv.example.com:8443", "https://tv.example.com:8443"},
      {"http", "tv.example.com", "http://tv.example.com"},
      {"", "10.0.0.1:80", "https://10.0.0.1:80"},
      {"", "[::1]:8080", "https://[::1]:8080"},
      {"", "", std::nullopt},
      {"", "evil.example/path", std::nullopt},
      {"", "evil.example\r\nSet-Cookie: a=b", std::nullopt},
      {"", "evil.example\n", std::nullopt},
      {"", "a b", std::nullopt},
      {"", "host:", std::nullopt},
      {"", ":80", std::nullopt},
      {"", "host:123456", std::nullopt},
      {"", "host:8o", std::nullopt},
      {"", "user@host", std::nullopt},
      {"", "[::1", std::nullopt},
      {"", std::string("a\0b", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so nullopt afterwards proves that the setter was not called, rather
    // than called with an empty string.
    std::optional<std::string> set;
    auto step = publicBaseURLMiddleware([&](std::string url) { set = url; }, {c.scheme, ""});
    auto r = http::MakeRequest("GET", "/");
    r.host = c.host;
    // A host that is not usable leaves the base URL alone but does not stop the request.
    EXPECT_EQ(Pass(step, r).body, "next");
    EXPECT_EQ(set, c.base) << c.host;
  }
}

TEST(PublicBaseURL, LaterRequestWins) {
  std::string base;
  // One middleware serves both requests: it must call the setter again for the second host instead
  // of stopping after the first.
  auto step = publicBaseURLMiddleware([&](std::string url) { base = url; }, {"", ""});
  for (std::string host : {"a.example", "b.example:81"}) {
    auto r = http::MakeRequest("GET", "/");
    r.host = host;
    Pass(step, r);
  }
  EXPECT_EQ(base, "https://b.example:81");
}

// With the setting, Host plays no part: nothing is set from it, and the request carries the
// configured base for the links handlers build.
TEST(PublicBaseURL, ConfiguredBaseIgnoresHost) {
  int sets = 0;
  // The scheme "http" is given beside an https base to show that the configured base is used whole
  // and the scheme is not applied to it.
  auto step =
      publicBaseURLMiddleware([&](std::string) { ++sets; }, {"http", "https://tv.example.com"});
  auto r = http::MakeRequest("GET", "/");
  r.host = "evil.example";
  http::RecordingWriter w;
  std::string link;
  // Calls the step directly instead of through Pass, because the link has to be built inside the
  // next handler, from the request as the step has prepared it.
  step(r, w, [&](http::Request& req, http::ResponseWriter&) {
    link = common::MakeSelfUrl(req, "/client/confirm_email");
  });
  EXPECT_EQ(sets, 0);
  EXPECT_EQ(link, "https://tv.example.com/panel_pro/api/client/confirm_email");
}

TEST(PublicBaseURL, SettingIsNormalised) {
  const std::pair<std::string, std::string> good[] = {
      {"", ""},
      {"https://tv.example.com", "https://tv.example.com"},
      {"HTTPS://tv.example.com/", "https://tv.example.com"},
      {"http://10.0.0.2:8080", "http://10.0.0.2:8080"},
  };
  for (const auto& [in, out] : good) {
    auto r = NormalizePublicBaseURL(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(*r, out);
  }
  // Refused for, in turn, no scheme, a scheme other than http or https, a path, no host, and a
  // blank in the host. The error must quote the setting as it was written.
  for (std::string bad : {"tv.example.com", "ftp://tv.example.com", "https://tv.example.com/app",
                          "https://", "https://a b"}) {
    auto r = NormalizePublicBaseURL(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(),
              "invalid settings.public_base_url \"" + bad + "\": want http(s)://host[:port]");
  }
}

// Puts the sign-in guard and the credential guard on one limiter, so both draw from the same
// buckets. The limiter reads `now_` instead of the real clock and no cleaner is started; a test
// refills buckets by moving `now_` forward.
class LimiterGuard : public ::testing::Test {
 protected:
  LimiterGuard()
      : limiter_(
            IpRateLimiter::kBurst, IpRateLimiter::kRate, [this] { return now_.load(); },
            IpRateLimiter::kMaxEntries, /*start_cleaner=*/false),
        guard_(rateLimitMiddleware(limiter_)),
        credential_(credentialRateLimitMiddleware(limiter_)) {}

  Reply From(std::string peer, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client/signup");
    r.remote_addr = std::move(peer);
    // Add rather than Set, so that a header given twice stays two lines.
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return Pass(guard_, r);
  }
  // One request through `guard` whose operation answers `status`; `ran` counts the operations.
  int Answering(const http::Middleware& guard, const std::string& peer, int status) {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client/login");
    r.remote_addr = peer;
    http::RecordingWriter w;
    guard(r, w, [&](http::Request&, http::ResponseWriter& out) {
      ++ran_;
      out.WriteHeader(status);
    });
    // When the guard refuses, the operation has not run and this is the guard's own 429; otherwise
    // it is the `status` passed in.
    return w.Status();
  }

  std::atomic<IpRateLimiter::Clock::time_point> now_{IpRateLimiter::Clock::time_point{} +
                                                     std::chrono::hours(1)};
  // Declared after `now_`, which its clock callback reads, and before the two guards that use it.
  // Members are built in this order and destroyed in reverse, so keep it.
  IpRateLimiter limiter_;
  http::Middleware guard_;
  http::Middleware credential_;
  int ran_ = 0;
};

// The bucket holds 10 tokens and gains one every 6 s. The port is no part of the key: the refused
// request comes from port 4001, after ten from port 4000.
TEST_F(LimiterGuard, EleventhIsRefusedAndTheBucketRefills) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(From("203.0.113.5:4000").status, 200) << i;
  auto refused = From("203.0.113.5:4001");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, ErrorBody(-5003, "forbidden action (too many requests)"));
  // Another address is not affected.
  EXPECT_EQ(From("203.0.113.6:4000").status, 200);
  // Five seconds give 5/6 of a token, which buys nothing. The refused try must cost nothing
  // either, because one more second has to complete the token.
  now_ = now_.load() + std::chrono::seconds(5);
  EXPECT_EQ(From("203.0.113.5:4002").status, 429);
  now_ = now_.load() + std::chrono::seconds(1);
  EXPECT_EQ(From("203.0.113.5:4003").status, 200);
  EXPECT_EQ(From("203.0.113.5:4004").status, 429);
}

TEST(LimiterKeyTest, ForwardedAddressOnlyFromATrustedPeerAndOnlyItsLastEntry) {
  struct Case {
    const char* what;
    std::string peer;
    // A list of pairs and not a map, since the order and repetition of header lines decide the
    // key.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string key;
  };
  const Case cases[] = {
      {"plain peer", "203.0.113.9:4000", {}, "203.0.113.9"},
      {"untrusted peer sending both headers",
       "203.0.113.9:4000",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Real-Ip", "198.51.100.2"}},
       "203.0.113.9"},
      {"proxy without a header", "127.0.0.1:5000", {}, "127.0.0.1"},
      {"X-Real-Ip never counts", "127.0.0.1:5000", {{"X-Real-Ip", "198.51.100.2"}}, "127.0.0.1"},
      {"the proxy's entry, not the one the client sent",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "10.9.9.9, 198.51.100.1"}, {"X-Real-Ip", "10.8.8.8"}},
       "198.51.100.1"},
      {"blanks around the entry", "127.0.0.1:5000", {{"X-Forwarded-For", "a,\t198.51.100.1 "}},
       "198.51.100.1"},
      {"the last of several lines",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.1"}, {"X-Forwarded-For", "10.9.9.9, 198.51.100.3"}},
       "198.51.100.3"},
      {"IPv6 proxy and client", "[::1]:5000", {{"X-Forwarded-For", "2001:db8::7"}}, "2001:db8::7"},
      {"a last entry that is no address", "127.0.0.1:5000",
       {{"X-Forwarded-For", "198.51.100.1, unknown"}}, "127.0.0.1"},
      {"an empty last entry", "127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.1, "}},
       "127.0.0.1"},
      {"a peer without a port is the key whole", "peer-without-port",
       {{"X-Forwarded-For", "198.51.100.1"}}, "peer-without-port"},
  };
  for (const Case& c : cases) {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client/login");
    r.remote_addr = c.peer;
    for (const auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(LimiterKey(r), c.key) << c.what;
  }
}

// A client behind the operator's proxy that sends its own X-Real-Ip still spends its one bucket.
TEST_F(LimiterGuard, ChangingXRealIpBehindTheProxyBuysNoFreshBucket) {
  // X-Real-Ip differs on each pass while the forwarded address stays, so all ten must spend from
  // the bucket of 198.51.100.200.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(From("127.0.0.1:5000", {{"X-Real-Ip", "198.51.100." + std::to_string(i)},
                                      {"X-Forwarded-For", "198.51.100.200"}})
                  .status,
              200);
  }
  EXPECT_EQ(From("127.0.0.1:5000", {{"X-Real-Ip", "198.51.100.99"},
                                    {"X-Forwarded-For", "198.51.100.200"}})
                .status,
            429);
  // Same peer, other forwarded address: clients behind one proxy have separate buckets.
  EXPECT_EQ(From("127.0.0.1:5000", {{"X-Forwarded-For", "198.51.100.201"}}).status, 200);
}

TEST_F(LimiterGuard, CredentialRoutesSpendOnlyOnRefusalsSignInRoutesOnEveryRequest) {
  auto times = [](int n, int status) { return std::vector<int>(n, status); };
  auto join = [](std::initializer_list<std::vector<int>> parts) {
    std::vector<int> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    const char* what;
    bool credential;
    std::vector<int> answers;  // what the operation would answer, request by request
    std::vector<int> want;     // what the client gets
  };
  // A credential route spends a token when the operation answers 401, and not for 200, 400 or 403.
  // In "successes between refusals" nine 401s leave one token, five 200s leave it there, the next
  // 401 takes it, and the final request gets 429 although it would have succeeded. A sign-in route
  // spends one token per request, so its eleventh is refused whatever the answer.
  const Case cases[] = {
      {"successful logins never spend", true, times(40, 200), times(40, 200)},
      {"ten refusals, then 429 before the operation", true, join({times(10, 401), {200, 401}}),
       join({times(10, 401), {429, 429}})},
      {"successes between refusals cost nothing", true,
       join({times(9, 401), times(5, 200), {401, 200}}),
       join({times(9, 401), times(5, 200), {401, 429}})},
      {"other refusals are not guesses", true, join({times(12, 400), times(12, 403), {200}}),
       join({times(12, 400), times(12, 403), {200}})},
      {"sign-in routes: every request spends", false, times(11, 200),
       join({times(10, 200), {429}})},
      {"sign-in routes: refusals spend as well", false, times(11, 401),
       join({times(10, 401), {429}})},
  };
  int address = 0;
  for (const Case& c : cases) {
    // A new address for each case gives it a full bucket; the clock stands still, so nothing
    // refills in between.
    const std::string peer = "198.51.100." + std::to_string(++address) + ":4000";
    const http::Middleware& guard = c.credential ? credential_ : guard_;
    ran_ = 0;
    std::vector<int> got;
    for (int answer : c.answers) got.push_back(Answering(guard, peer, answer));
    EXPECT_EQ(got, c.want) << c.what;
    // Every answer other than 429 must come from exactly one run of the operation.
    EXPECT_EQ(ran_, std::count_if(c.want.begin(), c.want.end(), [](int s) { return s != 429; }))
        << c.what << ": a 429 runs no operation";
  }
  // The sign-in and credential routes draw from one bucket per address; after 6 s one more try.
  const std::string peer = "198.51.100.100:4000";
  // Five sign-ins and five refused credentials make ten tokens, which empties the bucket for both
  // guards.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Answering(guard_, peer, 200), 200);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Answering(credential_, peer, 401), 401);
  EXPECT_EQ(Answering(credential_, peer, 200), 429);
  EXPECT_EQ(Answering(guard_, peer, 200), 429);
  now_ = now_.load() + std::chrono::seconds(6);
  // The one token gained in 6 s lets this attempt in, and its 401 spends it, so the next is
  // refused again.
  EXPECT_EQ(Answering(credential_, peer, 401), 401);
  EXPECT_EQ(Answering(credential_, peer, 200), 429);
}

// Refusals that were already running when the bucket emptied are charged too: the bucket goes
// into debt and the refill pays it back first, so fifteen guesses at once leave the address
// where fifteen guesses one after another would (the sixteenth 36 s later).
TEST_F(LimiterGuard, ParallelRefusedAttemptsArePaidForByALongerWait) {
  const std::string peer = "198.51.100.7:4000";
  // Counts the attempts whose operation has started; it is never lowered, so it also ends the
  // nesting at 15.
  int running = 0;
  // Each attempt's operation lets the next attempt in before it answers its own 401.
  std::function<void()> attempt = [&] {
    auto r = http::MakeRequest("POST", "/panel_pro/api/client/auth");
    r.remote_addr = peer;
    http::RecordingWriter w;
    // The attempts nest on one thread: the first operation starts the second attempt, and so on,
    // so all fifteen have passed the guard before the first 401 is written. A guard that held a
    // non-recursive lock while the operation runs would hang here.
    credential_(r, w, [&](http::Request&, http::ResponseWriter& out) {
      if (++running < 15) attempt();
      out.WriteHeader(401);
    });
    EXPECT_EQ(w.Status(), 401);
  };
  attempt();
  ASSERT_EQ(running, 15);
  // Ten tokens less fifteen refusals leave -5. After 35 s the refill is 35/6, about 5.8, which
  // brings the bucket to about 0.8 and still short of a token; at 36 s it is 6, which makes
  // exactly 1.
  EXPECT_EQ(Answering(credential_, peer, 200), 429);
  now_ = now_.load() + std::chrono::seconds(35);
  EXPECT_EQ(Answering(credential_, peer, 200), 429);
  now_ = now_.load() + std::chrono::seconds(1);
  EXPECT_EQ(Answering(credential_, peer, 401), 401);
  EXPECT_EQ(Answering(credential_, peer, 200), 429);
}

TEST_F(LimiterGuard, PeerWithoutPortIsTheKeyWhole) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(From("peer-without-port").status, 200);
  EXPECT_EQ(From("peer-without-port").status, 429);
  // All eleven requests, the refused one included, share a single entry.
  EXPECT_EQ(limiter_.Size(), 1u);
}

}  // namespace
}  // namespace app
