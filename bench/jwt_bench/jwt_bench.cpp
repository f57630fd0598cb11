// Cost of issuing and checking the access token every player-app request carries.
#include <benchmark/benchmark.h>

#include <chrono>

#include "lib/platform/jwt/jwt.h"

namespace {

namespace json = boost::json;
using platform::jwt::Algorithm;

// HS256 is symmetric, so signing and verifying must use this same key.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

json::object ClientClaims() {
  // The expiry is in whole seconds since the epoch, 24 hours ahead, so the time check in
  // BM_SignVerifyHS256 does not meet an expired token.
  auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(24))
                 .count();
  return json::object{
      {"exp", exp}, {"id", "5f1d7a2b3c4d5e6f708192a3"}, {"device_id", "6a2e8b3c4d5e6f708192a3b4"}};
}

// Times the full round trip of signing, verifying and checking the time claims. The claims and the
// clock reading are taken before the loop, so their cost is not counted.
void BM_SignVerifyHS256(benchmark::State& state) {
  const json::object claims = ClientClaims();
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto token = platform::jwt::Sign(claims, kKey, Algorithm::kHS256);
    auto back = platform::jwt::Verify(*token, kKey, platform::jwt::kOnlyHS256);
    auto valid = platform::jwt::ValidateTimeClaims(*back, now);
    benchmark::DoNotOptimize(valid);
  }
}
BENCHMARK(BM_SignVerifyHS256);

void BM_SignHS256(benchmark::State& state) {
  const json::object claims = ClientClaims();
  for (auto _ : state) benchmark::DoNotOptimize(platform::jwt::Sign(claims, kKey));
}
BENCHMARK(BM_SignHS256);

void BM_VerifyHS256(benchmark::State& state) {
  // Signed once before the loop, so only Verify is timed; the time claims are not checked here.
  const std::string token = *platform::jwt::Sign(ClientClaims(), kKey);
  for (auto _ : state)
    benchmark::DoNotOptimize(platform::jwt::Verify(token, kKey, platform::jwt::kOnlyHS256));
}
BENCHMARK(BM_VerifyHS256);

}  // namespace

BENCHMARK_MAIN();
