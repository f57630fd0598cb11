// Round trips of the full stored subscriber (10 devices with 5 logins each, 50 entries in each
// of the four viewing-history lists): encode then decode, through JSON (Boost.JSON) and BSON
// (libbson), by the record codec and by hand-written code in the same run. Target: the codec at
// most 1.5x the hand-written cost.
//
// main() first checks that both sides produce the same JSON value, the same BSON bytes and the
// same decoded record, so the timings compare equal work. The decode alone, by both sides, is
// what the player guard pays for its subscriber read.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "bench/codec_bench/hand_codec.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/record/record.h"

namespace {

namespace bm = brivkit_models;
namespace rec = platform::record;
namespace json = boost::json;
using codec_bench::SubscriberFromBson;
using codec_bench::SubscriberFromJson;
using codec_bench::SubscriberJson;
using codec_bench::SubscriberToBson;
using platform::ObjectId;

// Also the record's max_devices_count. With five logins each, the devices hold 50 login entries.
constexpr int kDevices = 10;
constexpr int kLoginsPerDevice = 5;
constexpr int kHistory = 50;  // entries in each of streams, vods, episodes, serials

// Gives a distinct, repeatable id for each n from 0 to 65535: the leading bytes are fixed and n
// fills the last two, high byte first. For n = 300 they are 0x01 and 0x2C.
ObjectId Oid(int n) {
  ObjectId::Bytes b{0x65, 0x80, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0, 0, 0};
  b[10] = static_cast<std::uint8_t>(n >> 8);
  b[11] = static_cast<std::uint8_t>(n);
  return ObjectId(b);
}

// Uses fixed values only, no clock and no random numbers, so each run encodes the same data. The
// optional members that the hand-written code tests are all filled, which makes it write and read
// the nested and optional parts too.
bm::DBSubscriber Full() {
  bm::DBSubscriber s;
  s.id = Oid(1);
  s.email = "jonas.berzins@example.lv";
  s.first_name = "Jonas";
  s.last_name = "Berzins";
  s.password = "e14fcd72fc01736928c70c08a0328de5";
  s.exp_date = rec::DateTime::FromUnixMillis(1798761600000);
  s.status = bm::StatusSubscriber::kActive;
  s.country = "LV";
  s.language = "lv";
  for (int i = 0; i < 5; ++i) s.servers.push_back(Oid(10 + i));
  s.phone = "+371 2000 0000";
  s.details = "family plan";
  s.max_devices_count = kDevices;
  s.sid = "5512093847";
  // One link without a username and one with it, so both the omitted and the written case are
  // covered.
  s.ilinks = rec::List<bm::IntegrationLink>{
      bm::IntegrationLink{bm::PaymentProvider::kStripe, "cus_Q1w2E3r4T5y6U7", ""},
      bm::IntegrationLink{bm::PaymentProvider::kTelegram, "884412", "jonas_b"}};
  s.subscriptions = {Oid(20), Oid(21), Oid(22)};
  for (int d = 0; d < kDevices; ++d) {
    bm::DBDevice dev;
    dev.id = Oid(100 + d);
    dev.name = "Device " + std::to_string(d);
    dev.status = bm::front::DeviceStatus::kActive;
    dev.balance = 3.5 * d + 0.25;  // non-integral, so both writers give a double
    dev.active_duration = 125000LL * (d + 1);
    dev.logins.SetEmpty();
    for (int l = 0; l < kLoginsPerDevice; ++l)
      dev.logins.push_back(
          bm::DBDeviceLoginInfo{"198.51.100." + std::to_string(l + 1),
                                rec::DateTime::FromUnixMillis(1701000000000 + 3600000LL * l),
                                "56.9496,24.1052", "Riga", "LV"});
    // The total, 2147483648 bytes, does not fit an int32; the free memory, 536870912 bytes, would.
    dev.os = bm::DeviceOS{"tizen", "6.5", "armv7", 2ull << 30, 512ull << 20};
    dev.project = bm::DeviceProject{"tvplayer", "2.4.1.190 Revision: 9f8e7d6c"};
    dev.cpu_brand = "ARM Cortex-A53";
    dev.last_active = rec::DateTime::FromUnixMillis(1702000000000 + d);
    dev.created_date = rec::DateTime::FromUnixMillis(1690000000000 + d);
    s.devices.push_back(std::move(dev));
  }
  s.playlists = {bm::UserPlaylist{Oid(30), "Sports", "https://lists.example.lv/sport.m3u", true},
                 bm::UserPlaylist{Oid(31), "Kids", "https://lists.example.lv/kids.m3u", false}};
  s.created_date = rec::DateTime::FromUnixMillis(1680000000000);
  for (int i = 0; i < kHistory; ++i) {
    // Captures i by reference and varies only the id prefix between the three lists. For i = 7 and
    // "ch" it gives id ch1007, pid Oid(12), not a favourite, recent 1702000007000 and
    // interruption_time 210000.
    auto item = [&](const char* kind) {
      return bm::UserStream{std::string(kind) + std::to_string(1000 + i), Oid(10 + i % 5),
                            i % 4 == 0, 1702000000000 + 1000LL * i, 30000LL * i};
    };
    s.streams.push_back(item("ch"));
    s.vods.push_back(item("vod"));
    s.episodes.push_back(item("ep"));
    s.serials.push_back(bm::UserSerial{"ser" + std::to_string(i), Oid(10 + i % 5), i % 3 == 0,
                                       1702000000000 + 7LL * i});
  }
  return s;
}

// Built on the first call, which SameWork() makes before any timing, so the cost of Full() stays
// out of the loops.
const bm::DBSubscriber& Subscriber() {
  static const bm::DBSubscriber s = Full();
  return s;
}

// Text and record are created anew in each pass, so their allocation and release are part of the
// measured cost. DoNotOptimize keeps the compiler from dropping a result nobody reads.
void BM_SubscriberJsonRoundTrip_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto text = rec::ToJson(Subscriber());
    auto back = rec::FromJson<bm::DBSubscriber>(*text);
    benchmark::DoNotOptimize(back);
  }
}
// Covers building the value tree, serialising it, parsing and picking the members. The record is
// fresh each time because the reader leaves missing members untouched.
void BM_SubscriberJsonRoundTrip_Hand(benchmark::State& state) {
  for (auto _ : state) {
    std::string text = json::serialize(SubscriberJson(Subscriber()));
    bm::DBSubscriber back;
    bool ok = SubscriberFromJson(text, back);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(back);
  }
}
void BM_SubscriberBsonRoundTrip_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto doc = rec::ToBson(Subscriber());
    auto back = rec::FromBson<bm::DBSubscriber>(doc->bson());
    benchmark::DoNotOptimize(back);
  }
}
// A new document per pass is required, since SubscriberToBson appends to what is there.
void BM_SubscriberBsonRoundTrip_Hand(benchmark::State& state) {
  for (auto _ : state) {
    platform::bson::Document doc;
    SubscriberToBson(Subscriber(), doc.mutable_bson());
    bm::DBSubscriber back;
    SubscriberFromBson(doc.bson(), back);
    benchmark::DoNotOptimize(back);
  }
}

// The decode alone: what every guarded player request pays for its subscriber read.
const platform::bson::Document& StoredSubscriber() {
  // Encoded once and then shared, so both decode benchmarks read the same bytes.
  static const platform::bson::Document doc = *rec::ToBson(Subscriber());
  return doc;
}
void BM_SubscriberBsonDecode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto back = rec::FromBson<bm::DBSubscriber>(StoredSubscriber().bson());
    benchmark::DoNotOptimize(back);
  }
}
void BM_SubscriberBsonDecode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    bm::DBSubscriber back;
    SubscriberFromBson(StoredSubscriber().bson(), back);
    benchmark::DoNotOptimize(back);
  }
}

// These lines only register the functions; main() runs them. Each codec benchmark stands next to
// its hand-written counterpart, so the pairs are adjacent in the report.
BENCHMARK(BM_SubscriberJsonRoundTrip_Codec);
BENCHMARK(BM_SubscriberJsonRoundTrip_Hand);
BENCHMARK(BM_SubscriberBsonRoundTrip_Codec);
BENCHMARK(BM_SubscriberBsonRoundTrip_Hand);
BENCHMARK(BM_SubscriberBsonDecode_Codec);
BENCHMARK(BM_SubscriberBsonDecode_Hand);

// Returns false at the first difference. It compares the encoders first, then uses their output to
// test all four decoders.
bool SameWork() {
  const auto& s = Subscriber();
  const std::string text = *rec::ToJson(s);
  // Compares parsed values, not text, so member order and number spelling do not count. Number
  // kinds do: an integer is not equal to a double.
  if (json::parse(text) != json::value(SubscriberJson(s))) {
    std::fprintf(stderr, "codec and hand-written JSON differ\n");
    return false;
  }
  platform::bson::Document hand;
  SubscriberToBson(s, hand.mutable_bson());
  auto codec = rec::ToBson(s);
  // bson_equal compares the raw bytes, so here keys, order and value types must all agree.
  if (!codec || !bson_equal(hand.bson(), codec->bson())) {
    std::fprintf(stderr, "codec and hand-written BSON differ\n");
    return false;
  }
  bm::DBSubscriber a, b;
  auto from_json = rec::FromJson<bm::DBSubscriber>(text);
  auto from_bson = rec::FromBson<bm::DBSubscriber>(hand.bson());
  if (!SubscriberFromJson(text, a) || !from_json || !from_bson) return false;
  SubscriberFromBson(hand.bson(), b);
  // Each decoded record is encoded again by the codec and must give the original text. A member
  // that a decoder dropped or changed shows up as a difference, without a comparison operator for
  // the record.
  for (const auto* r : {&a, &b, &*from_json, &*from_bson})
    if (*rec::ToJson(*r) != text) {
      std::fprintf(stderr, "a decoder lost data\n");
      return false;
    }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any benchmark: if the two sides differ, the program exits with 1 and reports no
  // timings.
  if (!SameWork()) return 1;
  std::printf("subscriber: %zu bytes of JSON, %u bytes of BSON\n",
              rec::ToJson(Subscriber())->size(), rec::ToBson(Subscriber())->bson()->len);
  // Initialize removes the flags it knows from argv, so it must come before the check that treats
  // whatever is left as an error.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
