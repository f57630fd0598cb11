/*
 * Exercises the JSON decoding, encoding and derived values of the media statistics, probe and
 * notification records with GoogleTest. A typical test decodes a literal body, checks the record
 * or the exact error text, then encodes it again and compares the strings byte for byte, so key
 * order and number formatting are part of what is fixed. Two literals, one of machine fields and
 * one of probe output, supply the larger bodies. The probe tests go further and check stream
 * lookup, durations, rotation, and the BSON and YAML forms of a format record.
 */
#include "lib/brivkit/media/statistics.h"

#include <gtest/gtest.h>

#include "lib/brivkit/media/string_number_codec.h"
#include "lib/platform/record/json.h"

namespace brivkit::media {
namespace {

namespace rec = platform::record;

TEST(OnlineUsers, Decode) {
  struct Case {
    // The body is both the input and, for a case that decodes, the expected output, so its keys
    // must stand in the encoder's order. A null error marks a case that must decode.
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {R"({"daemon":0,"http":0,"vods":0,"cods":0})", nullptr},
      {R"({"http":0,"vods":0,"cods":0})", "OnlineUsers validation failed: daemon field required"},
      {R"({"daemon":1,"vods":0,"cods":0})", "OnlineUsers validation failed: http field required"},
      {R"({"daemon":1,"http":0})", "OnlineUsers validation failed: vods field required"},
      {R"({"daemon":1,"http":0,"vods":null,"cods":1})",
       "OnlineUsers validation failed: vods field required"},
      {R"({"daemon":1,"http":0,"vods":2})", "OnlineUsers validation failed: cods field required"},
      {R"({"daemon":"1"})",
       "failed to unmarshal OnlineUsers: daemon: expected a number, got string"},
  };
  for (const auto& c : cases) {
    // Names the body in a failure message. A failed ASSERT leaves the whole test, so the cases
    // after it do not run.
    SCOPED_TRACE(c.body);
    auto r = rec::FromJson<OnlineUsers>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      // The accepted body has no proxy key: the field must stay unset and must not appear when the
      // record is encoded.
      EXPECT_FALSE(r->proxy);
      EXPECT_EQ(*rec::ToJson(*r), c.body);
    }
  }
}

// Members without the enclosing braces, so that a test can splice further keys after them. The
// order is the one the encoder writes, since the joined text is compared with its output.
constexpr const char* kMachine =
    R"("cpu":1.5,"gpu":0,"load_average":"0.1 0.2 0.3","memory_total":8,"memory_free":4,)"
    R"("hdd_total":100,"hdd_free":50,"bandwidth_in":1,"bandwidth_out":2,"uptime":60,)"
    R"("timestamp":1700000000000,"total_bytes_in":18446744073709551615,"total_bytes_out":7,)"
    R"("cost":0.25,"http":{"online_clients":1,"connections_count":2,"requests_count":3})";

TEST(ServiceStatisticInfo, Decode) {
  const std::string full = std::string("{") + kMachine +
                           R"(,"online_users":{"daemon":1,"http":2,"vods":3,"cods":4,"proxy":5}})";
  auto ok = rec::FromJson<ServiceStatisticInfo>(full);
  ASSERT_TRUE(ok) << ok.error().message();
  // 18446744073709551615 is 2^64-1, the largest unsigned 64-bit value; a path through a signed
  // integer or a double would lose it.
  EXPECT_EQ(ok->machine.machine.total_bytes_in, 18446744073709551615ull);
  EXPECT_EQ(*rec::ToJson(*ok), full);

  // online_users is checked before the machine statistics are looked at.
  auto no_users = rec::FromJson<ServiceStatisticInfo>(R"({"cpu":"x"})");
  ASSERT_FALSE(no_users);
  EXPECT_EQ(no_users.error().message(),
            "ServiceStatisticInfo validation failed: online_users field required");

  // The inner record's own message is kept whole behind the outer context, so the missing key can
  // still be read from it.
  auto bad_users = rec::FromJson<ServiceStatisticInfo>(R"({"online_users":{"daemon":1}})");
  ASSERT_FALSE(bad_users);
  EXPECT_EQ(bad_users.error().message(),
            "failed to unmarshal ServiceStatisticInfo: OnlineUsers validation failed: http field "
            "required");

  // The users object is complete here, as proxy is optional, so decoding gets as far as the
  // machine fields, which are absent.
  auto bad_machine = rec::FromJson<ServiceStatisticInfo>(
      R"({"online_users":{"daemon":1,"http":2,"vods":3,"cods":4}})");
  ASSERT_FALSE(bad_machine);
  // rfind with position 0 matches only at the start of the string. The prefix is fixed, while the
  // rest of the message is left open.
  EXPECT_EQ(bad_machine.error().message().rfind(
                "failed to unmarshal HttpMachine in ServiceStatisticInfo: ", 0),
            0u)
      << bad_machine.error().message();
}

// Quality is the share of the running time not spent idle, in percent. From 1000 to 11000 is
// 10000, of which 2500 idle is 25, leaving 75. With no time elapsed the result is 100 rather than
// a division by zero, a quality sent in the body is replaced by the computed one, and the value is
// not clamped: 3000 idle in 1000 gives -200.
TEST(StreamStatisticInfo, Quality) {
  struct Case {
    const char* body;
    double quality;
  };
  const Case cases[] = {
      {R"({"start_time":1000,"timestamp":11000,"idle_time":2500})", 75},
      {R"({"start_time":1000,"timestamp":1000,"idle_time":2500})", 100},
      {R"({"start_time":1000,"timestamp":11000,"idle_time":2500,"quality":5})", 75},
      {R"({"start_time":0,"timestamp":1000,"idle_time":3000})", -200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = rec::FromJson<StreamStatisticInfo>(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_DOUBLE_EQ(r->quality, c.quality);
  }
  // 3000000000 would fit 32 unsigned bits but not 32 signed ones; the decoder must reject it
  // rather than wrap it, and name the field.
  auto bad = rec::FromJson<StreamStatisticInfo>(R"({"rss":3000000000})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "failed to unmarshal StreamStatisticInfo: rss: number 3000000000 out of range");
}

TEST(StreamStatisticInfo, RoundTrip) {
  // The quality of 75 agrees with the times given, (10000 - 2500) / 10000. As decoding recomputes
  // it, another number here would not come back unchanged. The null output_streams must also be
  // written as null, not as an empty list.
  const std::string body =
      R"({"id":"s1","type":3,"cpu":12.5,"loop_start_time":1,"rss":2,"status":9,"restarts":1,)"
      R"("start_time":1000,"timestamp":11000,"idle_time":2500,"input_streams":[{"id":0,)"
      R"("last_update_time":5,"prev_total_bytes":6,"total_bytes":7,"bps":8,"dbps":"9"}],)"
      R"("output_streams":null,"quality":75})";
  auto r = rec::FromJson<StreamStatisticInfo>(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*rec::ToJson(*r), body);
}

// Covers both ends of the integer handling, -1 and 2^64-1, and fractions such as
// 0.3333333333333333 that must print with the same digits they were read from.
TEST(MlNotificationInfo, WideNumbersKeepRange) {
  const std::string body =
      R"({"id":"s","images":[{"sender":"x","timestamp":5,"unique_component_id":-1,)"
      R"("class_id":2,"object_id":18446744073709551615,"confidence":0.1,"left":1,"top":2,)"
      R"("width":3,"height":4,"layers":[{"name":"l","size":18446744073709551615,"type":1,)"
      R"("data":[0.1,2.5e-7]}],"labels":[{"label":"cat","id":4294967295,"class_id":0,)"
      R"("probability":0.3333333333333333}]}]})";
  auto r = rec::FromJson<MlNotificationInfo>(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->images[0].object_id, 18446744073709551615ull);
  EXPECT_EQ(*rec::ToJson(*r), body);
  // One past 4294967295, the label id accepted above, so this is the first value outside 32
  // unsigned bits.
  EXPECT_FALSE(rec::FromJson<LabelInfo>(R"({"id":4294967296})"));
}

// Two video streams and no subtitle stream, so the lookups can show that the first match wins and
// that a missing type yields nothing. Times and rotation are quoted strings, while the other
// numbers are plain.
constexpr const char* kProbe = R"({
  "streams": [
    {"index": 0, "codec_type": "audio", "duration_ts": 18446744073709551615},
    {"index": 1, "codec_type": "video", "width": 1920, "height": 1080,
     "tags": {"rotate": "-90", "language": "eng"}},
    {"index": 2, "codec_type": "video", "width": 640}
  ],
  "format": {"filename": "http://h/a.mp4", "start_time": "0.000000", "duration": "12.3456",
             "probe_score": 100}
})";

TEST(ProbeData, Readers) {
  auto p = rec::FromJson<ProbeData>(kProbe);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->StreamTypeText("audio").size(), 1u);
  // An empty type acts as no filter and returns all three streams.
  EXPECT_EQ(p->StreamTypeText("").size(), 3u);
  EXPECT_TRUE(p->StreamTypeText("data").empty());
  EXPECT_EQ(p->FirstVideoStream()->index, 1);
  EXPECT_EQ(p->FirstAudioStream()->duration_ts, 18446744073709551615ull);
  EXPECT_FALSE(p->FirstSubtitleStream());
  // 12.3456 seconds is 12345.6 milliseconds, cut to 12345 and not rounded up; Duration counts
  // nanoseconds and keeps the fraction.
  EXPECT_EQ(p->format->DurationMsec(), 12345);
  EXPECT_EQ(p->format->Duration(), 12345600000);

  // Size and rotation come from stream 1, the first video stream, not from stream 2 with its width
  // of 640. The rotation of -90 then maps to flip 3.
  const auto info = p->MediaUrlInfo();
  EXPECT_EQ(
      *rec::ToJson(info),
      R"({"rotation":-90,"width":1920,"height":1080,"duration":12345,"url":"http://h/a.mp4"})");
  EXPECT_EQ(VideoFlipOf(info), 3);
}

TEST(ProbeData, NumbersWrittenAsStrings) {
  auto p = rec::FromJson<ProbeData>(kProbe);
  ASSERT_TRUE(p);
  // The number is stored, not its text: "0.000000" comes back as "0". Keys missing from the input
  // are written too, as 0, an empty string or null.
  auto text = rec::ToJson(p->format);
  EXPECT_EQ(*text,
            R"({"filename":"http://h/a.mp4","nb_streams":0,"nb_programs":0,"format_name":"",)"
            R"("format_long_name":"","start_time":"0","duration":"12.3456","size":"",)"
            R"("bit_rate":"","probe_score":100,"tags":null})");
  EXPECT_EQ(*rec::ToJson(p->streams[1]->tags), R"({"rotate":"-90","language":"eng"})");
  // In JSON these fields must be quoted: a bare 12.5 is refused, and so is a string that holds no
  // number.
  auto unquoted = rec::FromJson<Format>(R"({"duration":12.5})");
  EXPECT_FALSE(unquoted);
  auto garbage = rec::FromJson<StreamTags>(R"({"rotate":"ninety"})");
  EXPECT_FALSE(garbage);
}

// The quoting belongs to JSON alone. BSON and YAML carry 12.5 as a plain number, and both must
// read it back to the same value.
TEST(ProbeData, StoredAndConfiguredNumbersArePlain) {
  Format f;
  f.duration.value = 12.5;
  auto doc = rec::ToBson(f);
  ASSERT_TRUE(doc);
  EXPECT_NE(doc->ToRelaxedJson().find(R"("duration" : 12.5)"), std::string::npos)
      << doc->ToRelaxedJson();
  auto back = rec::FromBson<Format>(doc->bson());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->duration.value, 12.5);
  auto yaml = rec::ToYaml(f);
  ASSERT_TRUE(yaml);
  EXPECT_NE(yaml->find("duration: 12.5"), std::string::npos) << *yaml;
  EXPECT_EQ(rec::FromYaml<Format>(*yaml)->duration.value, 12.5);
}

TEST(ProbeData, AudioOnly) {
  // There is no format key either, and the body still decodes.
  auto p = rec::FromJson<ProbeData>(R"({"streams":[null,{"codec_type":"audio"}]})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->FirstVideoStream());
  EXPECT_EQ(p->StreamTypeText("audio").size(), 1u);
  EXPECT_EQ(p->StreamTypeText("").size(), 1u);  // the null entry is skipped
}

TEST(MediaInfo, VideoFlip) {
  struct Case {
    std::optional<std::int64_t> rotation;
    VideoFlip flip;
  };
  // Only 90, 180 and -90 select a flip. 270 is not folded onto -90 and gives 0, the same as no
  // rotation at all.
  for (const auto& c :
       {Case{90, 1}, Case{180, 2}, Case{-90, 3}, Case{270, 0}, Case{0, 0}, Case{std::nullopt, 0}}) {
    MediaInfo m;
    m.rotation = c.rotation;
    EXPECT_EQ(VideoFlipOf(m), c.flip);
  }
}

TEST(ProgramInfo, RoundTrip) {
  const std::string full =
      R"({"channel":"c1","start":1,"stop":2,"title":"News","category":"info","desc":"d","icon":"i"})";
  auto r = rec::FromJson<ProgramInfo>(full);
  ASSERT_TRUE(r);
  EXPECT_EQ(*rec::ToJson(*r), full);
  // Unset category, desc and icon are left out, whereas start, stop and title are written even at
  // their defaults.
  ProgramInfo bare;
  bare.channel = "c";
  EXPECT_EQ(*rec::ToJson(bare), R"({"channel":"c","start":0,"stop":0,"title":""})");
}

TEST(SmallRecords, RoundTrip) {
  // The values within each record differ from one another, so two fields swapped in reading or
  // writing would show up in the comparison.
  const std::string quit = R"({"id":"s","exit_status":1,"signal":9})";
  EXPECT_EQ(*rec::ToJson(*rec::FromJson<QuitStatusInfo>(quit)), quit);
  const std::string cdn =
      R"({"id":"c","rss":1,"cpu":0.5,"timestamp":2,"last_update":3,"online_clients":4,)"
      R"("requests_count":5,"connections_count":6})";
  EXPECT_EQ(*rec::ToJson(*rec::FromJson<CDNStatisticInfo>(cdn)), cdn);
  const std::string balance = R"({"data":{"balance":10.5,"speed":0.001}})";
  EXPECT_EQ(*rec::ToJson(*rec::FromJson<BalanceResponse>(balance)), balance);
}

}  // namespace
}  // namespace brivkit::media
