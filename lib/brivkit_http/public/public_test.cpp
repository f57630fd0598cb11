/*
 * Checks the request and data records through the JSON reader and writer, comparing whole messages
 * and whole texts, so that wording, order of checks and order of keys are all pinned. Request
 * cases are reduced to one string apiece by a helper and compared in a table. The data records are
 * decoded from literal JSON, written back and, for the snapshot, read once more. The last test
 * fills the statistics in code and follows single values through the conversion.
 */
#include "lib/brivkit_http/public/public.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace brivkit_http::public_ {
namespace {

namespace rec = platform::record;

// Folds success and failure into one text, so a case needs a single comparison; the decoded value
// is dropped, and tests that look at members call FromJson themselves.
template <class T>
std::string Decode(std::string_view body) {
  auto r = rec::FromJson<T>(body);
  return r ? std::string("ok") : r.error().message();
}

// Gives the parser's own words for a broken text, so the cases for "{" can expect them with or
// without a prefix and do not depend on how the JSON library phrases the error.
std::string JsonError(std::string_view body) {
  boost::json::value v;
  std::string error;
  (void)rec::ParseJsonText(body, v, error);
  // The outcome of the parse is discarded, since the text is all that is wanted; call this with
  // input that does not parse.
  return error;
}

TEST(RequestRecordsTest, DecodersCheckInOrderWithTheirTexts) {
  // A complete input address, spliced into the bodies below, so that a case with it fails for the
  // key under test and not for the address.
  const std::string input = R"({"id":1,"uri":"udp://239.0.0.1:1234"})";
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The decoders run while this array is being built, before the loop starts. Most refused bodies
  // have one fault; those with several show which check comes first, as with the blank bucket name
  // whose body also lacks key and secret. The null url case expects the address decoder's
  // complaint about the id and not "url field required", so a null does reach that decoder.
  const Case cases[] = {
      // probe requests: only "url"
      {"probe in", Decode<ProbeRequestIn>(R"({"url":)" + input + "}"), "ok"},
      {"probe in extra key", Decode<ProbeRequestIn>(R"({"url":)" + input + R"(,"extra":1})"),
       "unknown field \"extra\" in ProbeRequestIn"},
      {"probe in key with quote", Decode<ProbeRequestIn>(R"({"a\"b":1})"),
       "unknown field \"a\\\"b\" in ProbeRequestIn"},
      {"probe in empty", Decode<ProbeRequestIn>("{}"), "url field required"},
      {"probe in null url", Decode<ProbeRequestIn>(R"({"url":null})"),
       "failed to unmarshal ProbeRequestIn: failed to unmarshal InputUrl: id field required"},
      {"probe in array", Decode<ProbeRequestIn>("[]"),
       "failed to unmarshal ProbeRequestIn: expected an object, got array"},
      {"probe in not JSON", Decode<ProbeRequestIn>("{"),
       "failed to unmarshal ProbeRequestIn: " + JsonError("{")},
      {"probe out extra key", Decode<ProbeRequestOut>(R"({"x":1})"),
       "unknown field \"x\" in ProbeRequestOut"},
      {"probe out", Decode<ProbeRequestOut>(R"({"URL":{"id":1,"uri":"http://a/b.m3u8"}})"), "ok"},
      // host
      {"project empty host", Decode<GetNodeProjectRequest>(R"({"host":""})"), "ok"},
      {"project no host", Decode<GetNodeProjectRequest>("{}"), "host field required"},
      {"project bad host", Decode<GetNodeProjectRequest>(R"({"host":1})"),
       "failed to unmarshal GetNodeProjectRequest: host: expected a string, got number"},
      // stop / restart
      {"stop", Decode<StopStreamRequest>(R"({"id":"s1","force":false})"), "ok"},
      {"stop empty id", Decode<StopStreamRequest>(R"({"id":"","force":true})"),
       "id can't be empty"},
      {"stop no force", Decode<StopStreamRequest>(R"({"id":"s1"})"), "force field required"},
      {"stop no id", Decode<StopStreamRequest>(R"({"force":true})"), "id field required"},
      {"restart no id", Decode<RestartStreamRequest>("{}"), "id field required"},
      {"restart empty id", Decode<RestartStreamRequest>(R"({"id":""})"), "id can't be empty"},
      // paths
      {"remove video no path", Decode<RemoveVideoRequest>("{}"), "path field required"},
      {"remove video empty path", Decode<RemoveVideoRequest>(R"({"path":""})"),
       "path can't be empty"},
      {"remove video spaces", Decode<RemoveVideoRequest>(R"({"path":" "})"), "ok"},
      {"unmount empty path", Decode<UnmountBucketRequest>(R"({"path":""})"), "path can't be empty"},
      {"unmount bad JSON", Decode<UnmountBucketRequest>("[1]"),
       "failed to unmarshal UnmountBucketRequest: expected an object, got array"},
      // buckets
      {"mount", Decode<MountBucketRequest>(R"({"name":"b","path":" ","key":"k","secret":"s"})"),
       "ok"},
      {"mount no name", Decode<MountBucketRequest>(R"({"path":"p","key":"k","secret":"s"})"),
       "name is required"},
      {"mount blank name", Decode<MountBucketRequest>(R"({"name":"  ","path":"p"})"),
       "name cannot be empty or whitespace only"},
      {"mount no path", Decode<MountBucketRequest>(R"({"name":"b"})"), "path field required"},
      {"mount empty key", Decode<MountBucketRequest>(R"({"name":"b","path":"p","key":""})"),
       "key can't be empty"},
      {"mount no secret", Decode<MountBucketRequest>(R"({"name":"b","path":"p","key":"k"})"),
       "secret field required"},
      {"mount empty secret",
       Decode<MountBucketRequest>(R"({"name":"b","path":"p","key":"k","secret":""})"),
       "secret can't be empty"},
      // scan
      {"scan empty list", Decode<ScanFolderRequest>(R"({"directory":"/d","extensions":[]})"), "ok"},
      {"scan empty entry",
       Decode<ScanFolderRequest>(R"({"directory":"/d","extensions":["mp4","","mkv"]})"),
       "extensions can't be empty"},
      {"scan no extensions", Decode<ScanFolderRequest>(R"({"directory":"/d"})"),
       "extensions field required"},
      {"scan empty directory", Decode<ScanFolderRequest>(R"({"directory":""})"),
       "directory can't be empty"},
      {"scan no directory", Decode<ScanFolderRequest>(R"({"extensions":[]})"),
       "directory field required"},
      // input changes
      {"change input", Decode<ChangeInputStreamRequest>(R"({"id":"s","channel_id":0})"), "ok"},
      {"change input no channel", Decode<ChangeInputStreamRequest>(R"({"id":"s"})"),
       "channel_id field required"},
      {"change input empty id", Decode<ChangeInputStreamRequest>(R"({"id":"","channel_id":1})"),
       "id can't be empty"},
      {"inject", Decode<InjectMasterInputRequest>(R"({"id":"s","url":)" + input + "}"), "ok"},
      {"inject no url", Decode<InjectMasterInputRequest>(R"({"id":"s"})"), "url field required"},
      {"inject bad url", Decode<InjectMasterInputRequest>(R"({"id":"s","url":{"id":1}})"),
       "failed to unmarshal InjectMasterInputRequest: failed to unmarshal InputUrl: uri field "
       "required"},
      {"remove master no id", Decode<RemoveMasterInputRequest>(R"({"url":)" + input + "}"),
       "id field required"},
      // metadata searches: missing is "empty", empty is "invalid"
      {"vod info",
       Decode<VodInfoRequest>(
           R"({"text":"t","stream_logo_url":"l","background_url":"b","language":"en"})"),
       "ok"},
      {"vod info no text", Decode<VodInfoRequest>("{}"), "text can't be empty"},
      {"vod info empty text", Decode<VodInfoRequest>(R"({"text":""})"), "invalid text"},
      {"vod info no logo", Decode<VodInfoRequest>(R"({"text":"t"})"),
       "streamLogoUrl can't be empty"},
      {"vod info empty background",
       Decode<VodInfoRequest>(R"({"text":"t","stream_logo_url":"l","background_url":""})"),
       "invalid backgroundUrl"},
      {"vod info no language",
       Decode<VodInfoRequest>(R"({"text":"t","stream_logo_url":"l","background_url":"b"})"),
       "language can't be empty"},
      {"vod info not JSON", Decode<VodInfoRequest>("{"), JsonError("{")},
      {"serial info empty language",
       Decode<SerialInfoRequest>(
           R"({"text":"t","stream_logo_url":"l","background_url":"b","language":""})"),
       "invalid language"},
      {"vod by id no logo", Decode<VodInfoByIDRequest>(R"({"text":""})"),
       "streamLogoUrl can't be empty"},
      {"vod by id empty logo", Decode<VodInfoByIDRequest>(R"({"stream_logo_url":""})"),
       "invalid streamLogoUrl"},
      {"serial by id no background", Decode<SerialInfoByIDRequest>(R"({"stream_logo_url":"l"})"),
       "backgroundUrl can't be empty"},
      {"serial by id",
       Decode<SerialInfoByIDRequest>(R"({"stream_logo_url":"l","background_url":"b"})"), "ok"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows all the failing cases, and the
  // name tells them apart.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(RequestRecordsTest, EncodingKeepsTableOrderAndLeavesOutOnlyAnAbsentBucketUrl) {
  // The false flag has to appear in the body, because the decoder refuses a stop request without
  // "force".
  EXPECT_EQ(*rec::ToJson(StopStreamRequest{"s1", false}), R"({"id":"s1","force":false})");
  // No value for the url means no "url" key at all, not null or "".
  EXPECT_EQ(*rec::ToJson(MountBucketRequest{"b", "p", "k", "s", std::nullopt}),
            R"({"name":"b","path":"p","key":"k","secret":"s"})");
  EXPECT_EQ(*rec::ToJson(MountBucketRequest{"b", "p", "k", "s", "https://s3.example"}),
            R"({"name":"b","path":"p","key":"k","secret":"s","url":"https://s3.example"})");
  // Encoding makes no checks: the empty directory is written out, although decoding the same text
  // would give "directory can't be empty".
  EXPECT_EQ(*rec::ToJson(ScanFolderRequest{"", rec::List<std::string>::Empty()}), R"({"directory":"","extensions":[]})");
  EXPECT_EQ(*rec::ToJson(ChangeInputStreamRequest{"s", 0}), R"({"id":"s","channel_id":0})");
  VodInfoRequest v{"", "", "", ""};
  // Empty texts are kept as keys here too, which matters because the decoder reports a missing
  // text and an empty one differently.
  EXPECT_EQ(*rec::ToJson(v),
            R"({"text":"","stream_logo_url":"","background_url":"","language":""})");
}

// --- data records --------------------------------------------------------------------------

constexpr const char* kCatchup =
    R"({"id":"c1","name":"Morning","type":8,"parts":["p1","p2"],"start":10,"stop":20,)"
    R"("created_date":1700000000000})";

TEST(DataRecordsTest, DecodeThroughTheFrontRecords) {
  auto c = rec::FromJson<CatchupData>(kCatchup);
  // ASSERT stops the test at this point, since the lines below read through the result and must
  // not do so when it holds an error.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "c1");
  // The value does not fit in 32 bits, so a narrowed date would show here.
  EXPECT_EQ(c->created_date, 1700000000000);
  EXPECT_TRUE(c->IsVod());
  EXPECT_TRUE(c->ContainsPart("p2"));
  // Part ids are compared exactly: "P2" does not match the stored "p2".
  EXPECT_FALSE(c->ContainsPart("P2"));
  EXPECT_EQ(Decode<CatchupData>(R"({"name":"Morning"})"), "id field required");

  // Leaves out the description on purpose, to see it come back as an empty text from ToBytes.
  const std::string season =
      R"({"id":"s1","name":"Season 1","trailer_url":"","background_url":"","icon":"",)"
      R"("season":1,"episodes":["e1","e2"],"visible":true,"created_date":5})";
  auto s = rec::FromJson<SeasonData>(season);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE(s->ContainsEpisode("e2"));
  EXPECT_FALSE(s->ContainsEpisode("E2"));
  // Compares the whole text, so it covers the key order and the added "description" as well as the
  // absence of id and created_date.
  EXPECT_EQ(*s->ToBytes(), R"({"name":"Season 1","trailer_url":"","background_url":"","icon":"",)"
                           R"("description":"","season":1,"episodes":["e1","e2"],"visible":true})");
  // The input lacks an id too, yet the error comes from the nested add record, under that record's
  // own name.
  EXPECT_EQ(Decode<SeasonData>(R"({"name":"x"})"),
            "failed to unmarshal SeasonAddFront: background can't be empty");

  const std::string serial =
      R"({"id":"r1","name":"Harbour","trailer_url":"","background_url":"","icon":"",)"
      R"("visible":true,"prime_date":1,"iarc":0,"seasons":["s1"],"created_date":7})";
  auto r = rec::FromJson<SerialData>(serial);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->ContainsSeason("s1"));
  EXPECT_EQ(r->created_date, 7);
  const auto bytes = *r->ToBytes();
  // The quotes are part of the search, so that other keys containing the letters "id" do not count
  // as a match.
  EXPECT_EQ(bytes.find("\"id\""), std::string::npos);
  EXPECT_EQ(bytes.find("created_date"), std::string::npos);
  EXPECT_TRUE(bytes.starts_with(R"({"name":"Harbour")")) << bytes;

  const auto catchup_bytes = *c->ToBytes();
  EXPECT_EQ(catchup_bytes.find("\"id\""), std::string::npos);
  EXPECT_EQ(catchup_bytes.find("created_date"), std::string::npos);
  // Makes sure that leaving out the id and the date has not cost the catch-up its own times.
  EXPECT_NE(catchup_bytes.find(R"("stop":20)"), std::string::npos) << catchup_bytes;
}

// Members without the surrounding braces, so the tests can put a date in front, add "http" behind
// or leave either out. The numbers differ from one another, so two swapped keys would show in the
// round trip.
constexpr const char* kMachine =
    R"("cpu":1.5,"gpu":0,"load_average":"0 0 0","memory_total":4,"memory_free":3,)"
    R"("hdd_total":2,"hdd_free":1,"bandwidth_in":5,"bandwidth_out":6,"uptime":7,)"
    R"("timestamp":8,"total_bytes_in":9,"total_bytes_out":10,"cost":0.5)";

TEST(DataRecordsTest, SnapshotRoundTripsWithItsDate) {
  // Written in the record's own key order, since the test compares it byte for byte with what
  // ToBytes returns.
  const std::string text =
      std::string(R"({"created_date":1700000000000,)") + kMachine +
      R"(,"http":{"online_clients":1,"connections_count":2,"requests_count":3}})";
  auto s = rec::FromJson<Snapshot>(text);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->created_date, 1700000000000);
  // Holds only while key order and number format stay the same; the fractions 1.5 and 0.5 are
  // exact in binary and come back unchanged.
  EXPECT_EQ(*s->ToBytes(), text);
  auto again = rec::FromJson<Snapshot>(*s->ToBytes());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->created_date, 1700000000000);

  auto envelope = rec::FromJson<SnapshotResponse>(std::string(R"({"data":)") + text + "}");
  ASSERT_TRUE(envelope);
  // Reaches through envelope, snapshot and machine to the nested counters, which shows that the
  // embedded part is filled inside an envelope too.
  EXPECT_EQ(envelope->data.machine.http.requests_count, 3u);

  // Without "http" the machine's decoder refuses the sample, and its message arrives with no
  // prefix from Snapshot.
  EXPECT_EQ(Decode<Snapshot>(std::string("{") + kMachine + "}"),
            "http field required in HttpMachine");
  auto no_date = rec::FromJson<Snapshot>(std::string("{") + kMachine +
                                         R"(,"http":{"online_clients":0,"connections_count":0,)"
                                         R"("requests_count":0}})");
  ASSERT_TRUE(no_date) << no_date.error().message();
  // A missing date is accepted, in contrast to the missing "http" above, and leaves the default.
  EXPECT_EQ(no_date->created_date, 0);
}

TEST(DataRecordsTest, StatisticsConvertToTheMachineRecord) {
  FullServerStats server;
  server.runtime.machine.cpu = 42;
  server.runtime.http.online_clients = 9;
  server.project.version = "1.2";
  server.vrole = "guest";
  // Inherited from the base of FullServerStats. It drops one level: runtime.machine.cpu becomes
  // runtime.cpu, here 42.
  const auto a = server.ToFullMachineStat();
  EXPECT_EQ(a.runtime.cpu, 42);
  EXPECT_EQ(a.project.version, "1.2");
  EXPECT_EQ(a.vrole, "guest");

  FullMediaStatService media;
  // One level deeper than in the server record, so a conversion that took the wrong layer would
  // lose the 77.
  media.runtime.machine.machine.hdd_free_bytes = 77;
  media.os.arch = "arm64";
  media.vsystem = "kvm";
  const auto b = media.ToFullMachineStat();
  EXPECT_EQ(b.runtime.hdd_free_bytes, 77u);
  EXPECT_EQ(b.os.arch, "arm64");
  EXPECT_EQ(b.vsystem, "kvm");
  // Absence is checked on the encoded text, because the target type has no such members to
  // compare; it would also catch a key added to its table later.
  const auto keys = *rec::ToJson(b);
  EXPECT_EQ(keys.find("online_users"), std::string::npos);
  EXPECT_EQ(keys.find("\"http\""), std::string::npos);
}

}  // namespace
}  // namespace brivkit_http::public_
