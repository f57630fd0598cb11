// The read a player's film page makes: GET a page of 50 films from the node on loopback.
//
//   BareCurlGet       a reused libcurl handle fetching the same bytes (the floor)
//   HttpClientGet     the platform HTTP client alone on the same URL (no decoding)
//   ClientPage        a client made by the factory per call, as handlers do, GET + decode
//   ClientPageToPlayer the same plus the conversion into the player records (moved out of the
//                     page, as the catalogue handlers do)
//   DecodePage        the client's decoding of the same bytes alone (no HTTP)
//   DecodePageCodec   the same through the codec's plain FromJson (general allocator)
//   ParsePage, ParsePageMonotonic  the JSON parse alone, general allocator and one arena
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <string>

#include <boost/json.hpp>

#include "lib/brivkit_models/front/player/player.h"
#include "src/app/common/node.h"
#include "tests/support/fake_node/fake_node.h"

namespace {

constexpr std::size_t kPage = 50;

struct Fixture {
  std::unique_ptr<fake_node::FakeNode> node;
  std::string body;
  std::string url;
  common::BrivaneFactory factory;

  Fixture() {
    auto n = fake_node::FakeNode::Start();
    if (!n) std::abort();
    node = std::move(*n);
    boost::json::object data{{"count", 1200},
                             {"version", 1700000000000},
                             {"limit", kPage},
                             {"offset", 0},
                             {"vods", fake_node::MakeFilms(kPage)}};
    body = boost::json::serialize(boost::json::object{{"data", std::move(data)}});
    node->Script("/server/db/vods", fake_node::Reply{200, body});
    url = node->base_url() + "/server/db/vods?offset=0&limit=50&visible=true&group=Drama";
  }
};

Fixture& F() {
  static Fixture f;
  return f;
}

const brivkit::ott::PageQuery kQuery{0, 50, std::nullopt, true, "Drama"};

size_t Append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

void BareCurlGet(benchmark::State& state) {
  auto& f = F();
  CURL* h = curl_easy_init();
  std::string out;
  curl_easy_setopt(h, CURLOPT_URL, f.url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out);
  for (auto _ : state) {
    out.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out != f.body) state.SkipWithError("unexpected body");
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

// The platform HTTP client alone on the same URL: the transport part of ClientPage.
void HttpClientGet(benchmark::State& state) {
  auto& f = F();
  platform::httpclient::Client client;
  platform::httpclient::Request request;
  request.url = f.url;
  for (auto _ : state) {
    auto reply = client.Do(request);
    if (!reply || reply->body.size() != f.body.size()) state.SkipWithError("GET failed");
    benchmark::DoNotOptimize(reply);
  }
}

void ClientPage(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto client = f.factory.NewBrivaneNodeWithDevice(f.node->base_url(), "admin", "pw", false,
                                                     "203.0.113.7", "5f1a0c2e9b1d4a0001a1b001");
    auto page = client->PaginateVodsOTT(kQuery);
    if (!page || page->vods.size() != kPage) state.SkipWithError("page read failed");
    benchmark::DoNotOptimize(page);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.body.size()));
}

void ClientPageToPlayer(benchmark::State& state) {
  auto& f = F();
  const std::optional<std::string> pid = "5f1a0c2e9b1d4a0001a1b002";
  for (auto _ : state) {
    auto client = f.factory.NewBrivaneNodeWithDevice(f.node->base_url(), "admin", "pw", false,
                                                     "203.0.113.7", "5f1a0c2e9b1d4a0001a1b001");
    auto page = client->PaginateVodsOTT(kQuery);
    if (!page) state.SkipWithError("page read failed");
    std::vector<brivkit_models::front::player::VodInfo> films;
    films.reserve(page->vods.size());
    for (auto& v : page->vods)
      films.push_back(brivkit_models::front::player::ToPlayer(std::move(v), pid));
    benchmark::DoNotOptimize(films);
  }
}

void DecodePage(benchmark::State& state) {
  auto& f = F();
  platform::httpclient::Response reply{200, {}, f.body};
  for (auto _ : state) {
    brivkit_http::DataEnvelope<brivkit::ott::PaginateVods> envelope;
    if (!brivkit_http::DecodeJSONResponse(reply, envelope)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(envelope);
  }
}

void ParsePage(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    boost::json::value v;
    std::string error;
    platform::record::ParseJsonText(f.body, v, error);
    benchmark::DoNotOptimize(v);
  }
}
void ParsePageMonotonic(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    boost::json::monotonic_resource mr;
    boost::json::error_code ec;
    auto v = boost::json::parse(f.body, ec, &mr);
    benchmark::DoNotOptimize(v);
  }
}
void DecodePageCodec(benchmark::State& state) {
  auto& f = F();
  for (auto _ : state) {
    auto r =
        platform::record::FromJson<brivkit_http::DataEnvelope<brivkit::ott::PaginateVods>>(f.body);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(DecodePageCodec)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParsePage)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParsePageMonotonic)->Unit(benchmark::kMicrosecond);

BENCHMARK(BareCurlGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(HttpClientGet)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientPage)->Unit(benchmark::kMicrosecond);
BENCHMARK(ClientPageToPlayer)->Unit(benchmark::kMicrosecond);
BENCHMARK(DecodePage)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
