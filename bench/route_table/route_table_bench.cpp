// Cost of the route table and the player guard chain per request, in process (no sockets):
// the daemon's 222-row table with every operation a 200-byte reply, one request to a player
// route. "Bare" serves it through the same table with every guard a pass-through; "Guarded"
// runs the real chain: the public-base-URL step, the client-address gate and a client check
// that verifies a real access token (HS256, the manager the daemon uses) and finds its
// subscriber and device in an in-process subscriber source (a copy of a 10-device record per
// request, as a store read would hand back). The database read of the daemon is not in it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "lib/platform/http_message/testing.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/guards.h"
#include "src/app/handler/clientui/client_auth.h"
#include "src/app/payment/setup.h"
#include "src/app/routes.h"

namespace {

namespace http = platform::http;
using brivkit_models::DBDevice;
using brivkit_models::DBSubscriber;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTarget = "/panel_pro/api/client/content/6571f0c2a1b2c3d4e5f60718/vods";

// The client check of the player guard over an in-process subscriber source: the header's two
// words, the access token, the subscriber by e-mail, the device, banned/active/expired.
class InProcessClients final : public interfaces::ClientAuthenticator {
 public:
  explicit InProcessClients(const clientui::ClientAuthManager& auth) : auth_(auth) {}
  void Add(DBSubscriber s) { by_email_[s.email] = std::move(s); }

  platform::Result<interfaces::ClientAndDevice> authenticateClient(
      const http::Request& r) const override {
    auto refuse = [](quenkit::ErrorJson body) {
      return platform::Fail(common::Answer(401, std::move(body)));
    };
    const std::string header = r.headers.Get("Authorization");
    if (header.empty()) return refuse(common::MakeErrorJsonAuth("missing authorization header"));
    const size_t space = header.find(' ');
    if (space == std::string::npos || header.find(' ', space + 1) != std::string::npos) {
      return refuse(common::MakeErrorJsonAuth("invalid authorization format"));
    }
    auto claims = auth_.ParseAccessToken(std::string_view(header).substr(space + 1));
    if (!claims) return refuse(common::MakeErrorJsonAuth("Validation failed"));
    auto it = by_email_.find(claims->email);
    if (it == by_email_.end()) return refuse(common::MakeErrorJsonNotFound("subscriber not found"));
    interfaces::ClientAndDevice out{it->second, {}};  // the store hands back a copy
    auto id = platform::ObjectId::FromHex(claims->device);
    if (!id) return refuse(common::MakeErrorJsonInvalidInput("invalid device id format"));
    for (const auto& d : out.subscriber.devices) {
      if (d.id == *id) out.device = d;
    }
    if (out.device.id != *id) return refuse(common::MakeErrorJsonNotFound("device not found"));
    if (out.subscriber.status != brivkit_models::front::StatusSubscriber::kActive) {
      return refuse(common::MakeErrorJsonForbiddenAction("subscriber is not active"));
    }
    if (!common::NotExpired(out.subscriber.exp_date)) {
      return refuse(common::MakeErrorJsonForbiddenAction("subscription expired"));
    }
    return out;
  }
  void DeviceCheckPoint(const DBDevice&) const override {}

 private:
  const clientui::ClientAuthManager& auth_;
  std::map<std::string, DBSubscriber, std::less<>> by_email_;
};

struct Bench {
  explicit Bench(bool guarded) : auth(std::string(kKey)), clients(auth) {
    DBSubscriber s;
    s.id = platform::ObjectId::FromHex("5f1d7a2b3c4d5e6f708192a3").value();
    s.email = "viewer@example.com";
    s.status = brivkit_models::front::StatusSubscriber::kActive;
    s.exp_date = platform::record::DateTime::FromUnixMillis(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24 * 30))
            .count());
    for (int i = 0; i < 10; ++i) {
      DBDevice d;
      d.id = platform::ObjectId::FromHex(fmt::format("6a2e8b3c4d5e6f708192a3{:02x}", i)).value();
      d.name = "device " + std::to_string(i);
      d.status = brivkit_models::front::DeviceStatus::kActive;
      s.devices.push_back(d);
    }
    clients.Add(s);
    token = *auth.NewClientAccessJWT(s.email, "6a2e8b3c4d5e6f708192a309", 86400);

    app::RouteDeps deps;
    const std::string body(200, 'x');
    for (const app::Route& row : app::RouteTable()) {
      const_cast<http::Handler&>(row.op(deps.ops)) = [body](http::Request&,
                                                            http::ResponseWriter& w) {
        w.SetHeader("Content-Type", "application/json");
        (void)w.Write(body);
      };
    }
    auto pass = [](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
      next(r, w);
    };
    deps.guards = {pass, pass, pass, pass, pass, pass, pass, pass};
    if (guarded) {
      deps.guards.public_base_url = app::publicBaseURLMiddleware(
          [this](std::string url) { base_url = std::move(url); }, {"", ""});
      deps.guards.client = app::clientUIMiddleware(
          [](const http::Request& r) { return payment::ServiceCanWorkForClient(r); }, clients);
    }
    if (auto r = app::BuildRouteTable(deps, router); !r) std::abort();
  }

  http::Request MakeRequest() const {
    auto r = http::MakeRequest("GET", std::string(kTarget));
    r.host = "tv.example.com";
    r.remote_addr = "203.0.113.7:52000";
    r.headers.Set("Authorization", "Bearer " + token);
    return r;
  }

  clientui::ClientAuthManager auth;
  InProcessClients clients;
  std::string token;
  std::string base_url;
  http::Router router;
};

void Run(benchmark::State& state, bool guarded) {
  Bench b(guarded);
  const http::Request request = b.MakeRequest();
  {
    http::Request r = request;
    http::RecordingWriter w;
    b.router.Serve(r, w);
    if (w.Status() != 200 || w.body.size() != 200) {
      state.SkipWithError("the route did not answer 200");
      return;
    }
  }
  for (auto _ : state) {
    http::Request r = request;  // the server builds a fresh request each time
    http::RecordingWriter w;
    b.router.Serve(r, w);
    benchmark::DoNotOptimize(w.body.data());
  }
}

void BM_BareRoute(benchmark::State& state) { Run(state, false); }
void BM_GuardedRoute(benchmark::State& state) { Run(state, true); }
// The token verification alone, the larger part of the chain.
void BM_ParseAccessToken(benchmark::State& state) {
  Bench b(false);
  for (auto _ : state) benchmark::DoNotOptimize(b.auth.ParseAccessToken(b.token));
}
BENCHMARK(BM_BareRoute);
BENCHMARK(BM_GuardedRoute);
BENCHMARK(BM_ParseAccessToken);

}  // namespace

BENCHMARK_MAIN();
