/*
 * Pins the observable behaviour of the stream model through its public functions: JSON text goes
 * in through the record codec and comes back as an exact error message or an exact string. The
 * table-driven tests run each body through FromJson and the type's own decoder, while the address
 * tests build an output in memory with Out and check what the URL operations return. Message texts
 * and JSON key order are compared literally, so rewording an error or reordering kFields in the
 * header breaks tests here. The tests share no state and can run in any order.
 */
#include "lib/brivkit/media/stream.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace brivkit::media {
namespace {

namespace rec = platform::record;

// One row of a decoding table, used for both inputs and outputs. The error is the full message
// including its prefixes, not a fragment.
struct DecodeCase {
  const char* name;
  const char* body;
  const char* error;  // nullptr: decodes
};

TEST(OutputUri, DecodeErrors) {
  // The rows fix boundaries as well as messages: id 0 passes while -1 fails, and hlssink_type 3 is
  // the first value above its maximum of 2. A null id reads as a missing one. In "first range
  // check wins" the body lists rtmpsink_type first, yet the error names hls_type, so the order of
  // the checks decides and not the order of the keys. A failure inside the nested ndi object shows
  // the OutputUriData prefix twice.
  const DecodeCase cases[] = {
      {"minimal", R"({"id":0,"uri":"http://h/a"})", nullptr},
      {"missing id", R"({"uri":"http://h/a"})", "failed to unmarshal OutputUrl: id field required"},
      {"null id", R"({"id":null,"uri":"http://h/a"})",
       "failed to unmarshal OutputUrl: id field required"},
      {"negative id", R"({"id":-1,"uri":"http://h/a"})",
       "failed to unmarshal OutputUrl: invalid id"},
      {"missing uri", R"({"id":1})", "failed to unmarshal OutputUrl: uri field required"},
      {"empty uri", R"({"id":1,"uri":""})", "failed to unmarshal OutputUrl: invalid uri"},
      {"id not a number", R"({"id":"1","uri":"x"})",
       "failed to unmarshal OutputUrl: failed to unmarshal required fields: id: expected a "
       "number, got string"},
      {"hls_type 2", R"({"id":1,"uri":"x","hls_type":2})",
       "failed to unmarshal OutputUriData: not correct field hls_type"},
      {"hls_type -1", R"({"id":1,"uri":"x","hls_type":-1})",
       "failed to unmarshal OutputUriData: not correct field hls_type"},
      {"hlssink_type 3", R"({"id":1,"uri":"x","hlssink_type":3})",
       "failed to unmarshal OutputUriData: not correct field hlssink_type"},
      {"srt_mode 4", R"({"id":1,"uri":"x","srt_mode":4})",
       "failed to unmarshal OutputUriData: not correct field srt_mode"},
      {"rtmpsink_type 2", R"({"id":1,"uri":"x","rtmpsink_type":2})",
       "failed to unmarshal OutputUriData: not correct field rtmpsink_type"},
      {"rtmp_type unchecked", R"({"id":1,"uri":"x","rtmp_type":99})", nullptr},
      {"first range check wins", R"({"id":1,"uri":"x","rtmpsink_type":5,"hls_type":7})",
       "failed to unmarshal OutputUriData: not correct field hls_type"},
      {"ndi without name", R"({"id":1,"uri":"x","ndi":{}})",
       "failed to unmarshal OutputUriData: failed to unmarshal OutputUriData: name field required"},
      {"ndi with empty name", R"({"id":1,"uri":"x","ndi":{"name":""}})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rec::FromJson<OutputUri>(c.body);
    if (c.error) {
      // ASSERT leaves the whole test on failure, so the error is read only from a result that
      // holds one; the remaining rows are then skipped.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(InputUri, DecodeErrors) {
  // The stream_link rows show that prefer may be absent, which leaves it at 0, but is range
  // checked when given: 3 is above the maximum of 2. In the last row both values are out of range
  // and user_agent is reported, although srt_mode comes first in the body.
  const DecodeCase cases[] = {
      {"minimal", R"({"id":0,"uri":"udp://239.0.0.1:1234"})", nullptr},
      {"negative id", R"({"id":-1,"uri":"x"})", "failed to unmarshal InputUrl: invalid id"},
      {"missing id", R"({"uri":"x"})", "failed to unmarshal InputUrl: id field required"},
      {"empty uri", R"({"id":0,"uri":""})", "failed to unmarshal InputUrl: invalid uri"},
      {"user agent 7", R"({"id":0,"uri":"x","user_agent":7})",
       "failed to unmarshal InputUriData: not correct field user_agent"},
      {"user agent 6", R"({"id":0,"uri":"x","user_agent":6})", nullptr},
      {"empty stream_link", R"({"id":0,"uri":"x","stream_link":{}})", nullptr},
      {"prefer 3", R"({"id":0,"uri":"x","stream_link":{"prefer":3}})",
       "failed to unmarshal InputUriData: not correct field prefer"},
      {"rtmpsrc_type 2", R"({"id":0,"uri":"x","rtmpsrc_type":2})",
       "failed to unmarshal InputUriData: not correct field rtmpsrc_type"},
      {"srt_mode 4", R"({"id":0,"uri":"x","srt_mode":4})",
       "failed to unmarshal InputUriData: not correct field srt_mode"},
      {"user_agent before srt_mode", R"({"id":0,"uri":"x","srt_mode":9,"user_agent":9})",
       "failed to unmarshal InputUriData: not correct field user_agent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = rec::FromJson<InputUri>(c.body);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(OutputUri, MinimalHasNoDataKeys) {
  // The body carries an unknown key, which must neither fail the decoding nor reappear in the
  // written text.
  auto r = rec::FromJson<OutputUri>(R"({"id":0,"uri":"http://h/a","unknown":1})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->http_root || r->hls_type || r->whip || r->drm || r->cdn77);
  // A list tells null from empty; a key that never appeared must leave it null.
  EXPECT_TRUE(r->http_headers.IsNull());
  EXPECT_EQ(*rec::ToJson(*r), R"({"id":0,"uri":"http://h/a"})");
}

TEST(OutputUri, RoundTrip) {
  // Every output data key is present and in kFields order, because the written text is compared
  // byte for byte. The value "token":false checks that kOmitEmpty drops an absent optional, not
  // one that holds a false value.
  const std::string body =
      R"({"id":3,"uri":"http://h:8000/1/s/3/master.m3u8","http_root":"/var/hls","chunk_duration":5,)"
      R"("hls_type":1,"hlssink_type":2,"token":false,"whip":{"auth_token":"t"},)"
      R"("drm":{"widevine":"w"},"cdn77":{"token":"k","ttl":60},)"
      R"("http_headers":[{"key":"a","value":"b"}],"playlist_root":"p","srt_mode":3,)"
      R"("srt_key":{"passphrase":"x","pbkeylen":16},"rtmp_type":7,"rtmp_web_url":"w",)"
      R"("rtmpsink_type":1,"kvs":{"stream_name":"n","access_key":"a","secret_key":"s",)"
      R"("aws_region":"r","storage_size":9},"azure":{"account_name":"n","account_key":"k",)"
      R"("location":"l"},"aws":{"access_key":"a","secret_key":"s"},)"
      R"("google":{"account_creds":"c"},"ndi":{"name":"n"},"webrtc":{"stun":"s","turn":"t"},)"
      R"("multicast_iface":"eth0"})";
  auto r = rec::FromJson<OutputUri>(body);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*rec::ToJson(*r), body);
}

TEST(InputUri, RoundTrip) {
  // Zero and empty values inside present optionals ("srt_mode":0, "whep":{}, an empty ndi name)
  // have to survive the trip. Only the empty http_headers list is expected to vanish.
  const std::string body =
      R"({"id":1,"uri":"http://h/a","user_agent":2,"stream_link":{"wwe":{"login":"l",)"
      R"("password":"p"},"http_proxy":"hp","prefer":1},"proxy":"px","wpe":{"gl":true},)"
      R"("cef":{"gpu":false},"keys":[{"kid":"k","key":"v"}],"whep":{},)"
      R"("http_headers":[],"program_number":4,"multicast_iface":"m","srt_mode":0,)"
      R"("srt_key":{"passphrase":"","pbkeylen":0},"rtmpsrc_type":1,"ndi":{"name":""},)"
      R"("aws":{"access_key":"","secret_key":""},"webrtc":{"stun":"","turn":""}})";
  auto r = rec::FromJson<InputUri>(body);
  ASSERT_TRUE(r) << r.error().message();
  // An empty list is left out like an absent one.
  std::string expected = body;
  // 18 is the length of the erased text including its trailing comma: 14 for the quoted key, 1 for
  // the colon, 2 for the brackets and 1 for the comma. Change the count together with the literal.
  expected.erase(expected.find(R"("http_headers":[],)"), 18);
  EXPECT_EQ(*rec::ToJson(*r), expected);
}

TEST(StreamType, Ranges) {
  EXPECT_TRUE(IsVod(StreamType{14}));
  EXPECT_FALSE(IsVod(StreamType{13}));
  for (int t : {1, 7, 8, 14}) EXPECT_TRUE(IsVod(StreamType{t})) << t;
  for (int t : {0, 2, 3, 4, 5, 6, 9, 10, 11, 12, 13}) EXPECT_FALSE(IsVod(StreamType{t})) << t;
  EXPECT_TRUE(IsValid(StreamType{14}));
  EXPECT_FALSE(IsValid(StreamType{15}));
  // Seen as unsigned, -1 becomes 18446744073709551615, far above 14, so one comparison rejects
  // both ends of the range.
  EXPECT_FALSE(IsValid(StreamType{-1}));
  EXPECT_FALSE(IsValid(UserAgent{-1}));
  EXPECT_TRUE(IsValid(std::string_view("a")));
  EXPECT_FALSE(IsValid(std::string_view("")));
}

// Builds an output with only an address and the fixed id 2; that id is the last folder in the
// stable HLS address expected further down.
OutputUri Out(std::string uri) {
  OutputUri o;
  o.id = 2;
  o.uri = std::move(uri);
  return o;
}

TEST(ParseUrl, PortEndsTheAuthority) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"http://h:8080/p", nullptr},
      {"http://h:8080", nullptr},
      {"http://h:8080?q", nullptr},
      {"http://h:/p", nullptr},  // an empty port is allowed
      {"http://h", nullptr},
      {"http://[::1]:80/a", nullptr},
      {"live/a.m3u8", nullptr},  // no authority: a relative path
      {"mailto:a@b", nullptr},
      {"http://h:8a", "invalid port \":8a\" after host"},
      {"http://h:8080x/p", "invalid port \":8080x\" after host"},
      {"http://h:x", "invalid port \":x\" after host"},
      {"http://[::1]x/p", "invalid port \"x\" after host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseUrl(c.text);
    if (c.error) {
      ASSERT_FALSE(r) << r->buffer();
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
}

TEST(OutputUri, SchemeAndOrigin) {
  EXPECT_EQ(*Out("HTTP://Host:8080/a?b").Scheme(), "http");
  EXPECT_EQ(*Out("http://h:8080/a?b").Origin(), "http://h:8080");
  EXPECT_EQ(*Out("http://[::1]:8080/a").Origin(), "http://[::1]:8080");
  EXPECT_EQ(Out("/only/path").Scheme().error().message(), "url schema is required");
  auto bad = Out("http://[::1/a").Scheme();
  ASSERT_FALSE(bad);
  // rfind with position 0 is a starts-with test. Only the prefix is pinned, since the rest is the
  // URL parser's own wording.
  EXPECT_EQ(bad.error().message().rfind("failed to parse URL: ", 0), 0u);
  auto bad_origin = Out("http://[::1/a").Origin();
  ASSERT_FALSE(bad_origin);
  // Origin puts its own prefix in front of the one that Scheme reports for the same bad address.
  EXPECT_EQ(bad_origin.error().message().rfind("failed to get URL: failed to parse URL: ", 0), 0u);
  EXPECT_EQ(Out("http://h:8080x/p").Origin().error().message(),
            "failed to get URL: failed to parse URL: invalid port \":8080x\" after host");
}

TEST(OutputUri, IsHlsAndIsWebRTC) {
  OutputUri hls = Out("http://h/a");
  // Presence counts, not value: an empty root, zero enumerations and a false token are enough to
  // make the output HLS.
  hls.http_root = "";
  hls.hls_type = HlsType{0};
  hls.hlssink_type = HlsSinkType{0};
  EXPECT_FALSE(hls.IsHls());  // token missing
  hls.token = false;
  EXPECT_TRUE(hls.IsHls());
  // A whip object, even an empty one, overrides the four HLS fields.
  hls.whip = WhipProp{};
  EXPECT_FALSE(hls.IsHls());

  EXPECT_TRUE(Out("WEBRTC://h/s").IsWebRTC());
  EXPECT_TRUE(Out("webrtcs://h/s").IsWebRTC());
  EXPECT_FALSE(Out("webrtcx://h/s").IsWebRTC());
  // An address that cannot be parsed gives a plain false here, not an error.
  EXPECT_FALSE(Out("http://[::1/a").IsWebRTC());
}

TEST(MakeHttpRootFull, Slashes) {
  EXPECT_EQ(MakeHttpRootFull("/var/hls", StreamType{1}, "abc", 3), "/var/hls/1/abc/3");
  // A trailing slash on the root must not produce a double slash.
  EXPECT_EQ(MakeHttpRootFull("/var/hls/", StreamType{1}, "abc", 3), "/var/hls/1/abc/3");
  EXPECT_EQ(MakeHttpRootFull("", StreamType{1}, "abc", 3), "1/abc/3");
}

TEST(MakeHlsOutputUri, Address) {
  // The address is origin, type, sid and id, then master.m3u8: "/2/sid/4/master.m3u8". The root is
  // stored exactly as passed, with no type, sid or id folders added, and the absent chunk duration
  // leaves no key.
  auto o = MakeHlsOutputUri("http://h:8000", StreamType{2}, "sid", 4, "/root", HlsType{1},
                            HlsSinkType{2}, true, std::nullopt);
  EXPECT_EQ(*rec::ToJson(o),
            R"({"id":4,"uri":"http://h:8000/2/sid/4/master.m3u8","http_root":"/root",)"
            R"("hls_type":1,"hlssink_type":2,"token":true})");
  EXPECT_EQ(
      MakeHlsOutputUri("http://h/", StreamType{2}, "s", 4, "", HlsType{}, HlsSinkType{}, false, 6)
          .uri,
      "http://h/2/s/4/master.m3u8");
}

TEST(OutputUri, StableForStreaming) {
  OutputUri hls = Out("http://node:8000/some/where/index.m3u8?x=1");
  hls.http_root = "/old";
  hls.hls_type = HlsType{1};
  hls.hlssink_type = HlsSinkType{0};
  hls.token = true;
  hls.chunk_duration = 10;
  hls.http_headers = {HttpHeader{"k", "v"}};
  hls.drm = DRMProp{};  // not carried into the stable address
  EXPECT_EQ(*rec::ToJson(hls.StableForStreaming("/var/hls", StreamType{0}, "s1")),
            R"({"id":2,"uri":"http://node:8000/0/s1/2/master.m3u8","http_root":"/var/hls/0/s1/2",)"
            R"("chunk_duration":10,"hls_type":1,"hlssink_type":0,"token":true,)"
            R"("http_headers":[{"key":"k","value":"v"}]})");

  OutputUri rtc = Out("webrtc://node:8443/whatever?x");
  rtc.webrtc = WebRTCProp{"stun:s", "turn:t"};
  // For WebRTC the scheme, host and port stay and the path becomes the sid alone. The root and the
  // type leave no trace in the result.
  EXPECT_EQ(*rec::ToJson(rtc.StableForStreaming("/var/hls", StreamType{0}, "s1")),
            R"({"id":2,"uri":"webrtc://node:8443/s1","webrtc":{"stun":"stun:s","turn":"turn:t"}})");

  // With no HLS fields and an rtmp scheme, neither branch applies and the output must come back as
  // it was.
  OutputUri plain = Out("rtmp://node/live");
  EXPECT_EQ(*rec::ToJson(plain.StableForStreaming("/r", StreamType{0}, "s1")), *rec::ToJson(plain));
}

TEST(NDIProp, Equals) {
  EXPECT_TRUE((NDIProp{"a"}).Equals(NDIProp{"a"}));
  EXPECT_FALSE((NDIProp{"a"}).Equals(NDIProp{"A"}));
  // Decoded on its own, the record reports the bare message; the prefixes seen in the table above
  // come from the enclosing output.
  EXPECT_EQ(rec::FromJson<NDIProp>("{}").error().message(), "name field required");
}

}  // namespace
}  // namespace brivkit::media
