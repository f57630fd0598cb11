// The record codec against hand-written code for the same record: a subscriber document with
// 10 devices (5 logins each) and 50 viewing-history entries, through JSON (Boost.JSON) and BSON
// (libbson). The codec may cost at most 1.5x the hand-written code.
//
// Before timing, main() checks that both sides produce the same document, so the comparison is
// between equal work.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include <boost/json.hpp>

#include "bench/codec_bench/hand_codec.h"
#include "lib/brivkit_models/subscriber.h"
#include "lib/platform/record/record.h"

namespace {

using brivkit_models::DBDevice;
using brivkit_models::DBDeviceLoginInfo;
using brivkit_models::DBSubscriber;
using brivkit_models::IntegrationLink;
using brivkit_models::UserPlaylist;
using brivkit_models::UserSerial;
using brivkit_models::UserStream;
namespace rec = platform::record;
namespace json = boost::json;
using codec_bench::SubscriberFromBson;
using codec_bench::SubscriberFromJson;
using codec_bench::SubscriberJson;
using codec_bench::SubscriberToBson;

// The first eight bytes stay fixed and n goes into the last two, high byte first, so ids are the
// same on every run and distinct for n from 0 to 65535. Id(300) ends in the bytes 1 and 44, since
// 300 = 1 * 256 + 44.
platform::ObjectId Id(int n) {
  platform::ObjectId::Bytes b{0x65, 0x1f, 0x2a, 0x3b, 0x4c, 0x5d, 0x6e, 0x7f, 0, 0, 0, 0};
  b[10] = static_cast<std::uint8_t>(n >> 8);
  b[11] = static_cast<std::uint8_t>(n);
  return platform::ObjectId(b);
}

// Builds the record from constants and loop counters alone, with no clock and no generated ids, so
// the measured document has the same content and size on every run. Each kind of id has its own
// range: 1 for the subscriber, from 100 for servers, 200 for subscriptions, 300 for devices and
// 400 for playlists.
DBSubscriber Sample() {
  DBSubscriber s;
  s.id = Id(1);
  s.email = "viewer.number.one@example.com";
  s.first_name = "Maria";
  s.last_name = "Kowalska-Smith";
  s.password = "5f933566e6a228758725650790720349";
  s.exp_date = rec::DateTime::FromUnixMillis(1767225600000);
  s.status = brivkit_models::StatusSubscriber::kActive;
  s.country = "PL";
  s.language = "pl";
  // Ids 100 to 103; the history entries below pick from the same four through i % 4.
  for (int i = 0; i < 4; ++i) s.servers.push_back(Id(100 + i));
  s.phone = "+48 600 700 800";
  s.max_devices_count = 10;
  s.sid = "4829174650";
  s.ilinks = rec::List<IntegrationLink>{
      IntegrationLink{brivkit_models::PaymentProvider::kStripe, "cus_PqR8s7T6u5V4w3", ""},
      IntegrationLink{brivkit_models::PaymentProvider::kPaypal, "I-BW452GLLEP1G", "maria"}};
  s.subscriptions = {Id(200), Id(201)};
  for (int d = 0; d < 10; ++d) {
    DBDevice dev;
    dev.id = Id(300 + d);
    dev.name = "Living room TV " + std::to_string(d);
    dev.status = brivkit_models::front::DeviceStatus::kActive;
    dev.balance = 12.75 + d;
    dev.active_duration = 3600000LL * (d + 1);
    dev.logins.SetEmpty();
    for (int l = 0; l < 5; ++l)
      dev.logins.push_back(
          DBDeviceLoginInfo{"203.0.113." + std::to_string(10 + l),
                            rec::DateTime::FromUnixMillis(1700000000000 + l * 1000),
                            "52.2297,21.0122", "Warsaw", "PL"});
    // The ull suffix makes the shifts 64-bit: 4ull << 30 is 4294967296, which does not fit in 32
    // bits.
    dev.os = brivkit_models::DeviceOS{"android", "13", "arm64-v8a", 4ull << 30, 1ull << 30};
    dev.project = brivkit_models::DeviceProject{"player", "1.28.0.68 Revision: 1a2b3c4d"};
    dev.cpu_brand = "Amlogic S905X4";
    dev.last_active = rec::DateTime::FromUnixMillis(1700000500000);
    dev.created_date = rec::DateTime::FromUnixMillis(1690000000000);
    s.devices.push_back(std::move(dev));
  }
  for (int p = 0; p < 2; ++p)
    s.playlists.push_back(UserPlaylist{Id(400 + p), "My list " + std::to_string(p),
                                       "https://lists.example.com/p" + std::to_string(p) + ".m3u",
                                       p == 0});
  s.created_date = rec::DateTime::FromUnixMillis(1680000000000);
  // Derives a whole entry from i. stream(7) gives "stream-7", Id(103), false because 7 % 3 is 1,
  // then 1700000000007 and 420000.
  auto stream = [](int i) {
    return UserStream{"stream-" + std::to_string(i), Id(100 + i % 4), i % 3 == 0, 1700000000000 + i,
                      60000LL * i};
  };
  // The four loops add 20 + 15 + 10 + 5 = 50 history entries. The offsets 100 and 200 keep the
  // stream names distinct across the three lists.
  for (int i = 0; i < 20; ++i) s.streams.push_back(stream(i));
  for (int i = 0; i < 15; ++i) s.vods.push_back(stream(100 + i));
  for (int i = 0; i < 10; ++i) s.episodes.push_back(stream(200 + i));
  for (int i = 0; i < 5; ++i)
    s.serials.push_back(
        UserSerial{"serial-" + std::to_string(i), Id(100 + i % 4), i % 2 == 0, 1700000000000 + i});
  return s;
}

// Built once on the first call and const afterwards, so the codec and the hand-written encoders
// read the very same object.
const DBSubscriber& Subscriber() {
  static const DBSubscriber s = Sample();
  return s;
}
// The codec's JSON serves as input to both JSON decoders, and its length as the byte count for all
// four JSON benchmarks.
const std::string& Text() {
  static const std::string t = *rec::ToJson(Subscriber());
  return t;
}
// The codec's BSON is likewise the input to both BSON decoders.
const platform::bson::Document& Doc() {
  static const platform::bson::Document d = *rec::ToBson(Subscriber());
  return d;
}

void BM_JsonEncode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto text = rec::ToJson(Subscriber());
    benchmark::DoNotOptimize(text);
  }
  // Both sides are credited with the same text length per iteration, so their bytes per second
  // compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonEncode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    // Building the JSON value and serializing it are both timed, since the codec also goes from
    // record to finished text.
    auto text = json::serialize(SubscriberJson(Subscriber()));
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonDecode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rec::FromJson<DBSubscriber>(Text());
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_JsonDecode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    // A new record each pass, so its construction and destruction are timed as they are for the
    // codec, and no list carries over from the pass before.
    DBSubscriber s;
    bool ok = SubscriberFromJson(Text(), s);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * Text().size()));
}
void BM_BsonEncode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto d = rec::ToBson(Subscriber());
    benchmark::DoNotOptimize(d);
  }
}
void BM_BsonEncode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    // A fresh document each pass: reusing one would leave out the cost of creating and freeing it,
    // which the codec side pays.
    platform::bson::Document d;
    SubscriberToBson(Subscriber(), d.mutable_bson());
    benchmark::DoNotOptimize(d);
  }
}
void BM_BsonDecode_Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto s = rec::FromBson<DBSubscriber>(Doc().bson());
    benchmark::DoNotOptimize(s);
  }
}
void BM_BsonDecode_Hand(benchmark::State& state) {
  for (auto _ : state) {
    DBSubscriber s;
    SubscriberFromBson(Doc().bson(), s);
    benchmark::DoNotOptimize(s);
  }
}

// Registered in pairs, codec first, so the two times that form each ratio stand next to each other
// in the report.
BENCHMARK(BM_JsonEncode_Codec);
BENCHMARK(BM_JsonEncode_Hand);
BENCHMARK(BM_JsonDecode_Codec);
BENCHMARK(BM_JsonDecode_Hand);
BENCHMARK(BM_BsonEncode_Codec);
BENCHMARK(BM_BsonEncode_Hand);
BENCHMARK(BM_BsonDecode_Codec);
BENCHMARK(BM_BsonDecode_Hand);

// Both sides must do the same work: same JSON value, same BSON bytes, same decoded record.
bool SameWork() {
  const DBSubscriber& s = Subscriber();
  // Compares parsed values, not text, so the order of an object's members does not matter here.
  if (json::parse(Text()) != json::value(SubscriberJson(s))) {
    std::fprintf(stderr, "codec and hand-written JSON differ\n");
    return false;
  }
  platform::bson::Document hand;
  SubscriberToBson(s, hand.mutable_bson());
  // Stricter than the JSON check: the bytes must match, so field order and value types count too.
  if (!bson_equal(hand.bson(), Doc().bson())) {
    std::fprintf(stderr, "codec and hand-written BSON differ\n");
    return false;
  }
  DBSubscriber a, b;
  if (!SubscriberFromJson(Text(), a)) return false;
  auto c = rec::FromJson<DBSubscriber>(Text());
  // The decoded records are compared through the codec's JSON encoding of each.
  if (!c || *rec::ToJson(a) != *rec::ToJson(*c)) {
    std::fprintf(stderr, "JSON decoders differ\n");
    return false;
  }
  SubscriberFromBson(Doc().bson(), b);
  auto d = rec::FromBson<DBSubscriber>(Doc().bson());
  // The last comparison closes the round trip: record to BSON, back to a record, then to JSON,
  // which must equal the text of the original.
  if (!d || *rec::ToJson(b) != *rec::ToJson(*d) || *rec::ToJson(b) != Text()) {
    std::fprintf(stderr, "BSON decoders differ\n");
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Runs ahead of the benchmarks, and by calling Subscriber(), Text() and Doc() it also builds
  // their statics, so no timed loop pays for that.
  if (!SameWork()) return 1;
  std::printf("document: %zu bytes of JSON, %u bytes of BSON\n", Text().size(), Doc().bson()->len);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; anything left over, such as a mistyped flag,
  // ends the run with exit code 1.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
