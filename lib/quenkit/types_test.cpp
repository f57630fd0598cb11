/*
 * Checks the value types with tables of inputs and expected results: clock helpers, platform
 * names, JSON decoders, version texts, host-and-port parsing, and the host and IP tests. Most
 * tables are walked by a loop that prints the failing input, so a new case usually needs only a
 * new row. Decoder rows compare the whole error text, which makes the wording and the order of the
 * checks part of the contract. The tests share no state and can run in any order.
 */
#include "lib/quenkit/types.h"

#include <gtest/gtest.h>

#include "lib/platform/record/json.h"

namespace quenkit {
namespace {

namespace rec = platform::record;

TEST(UtcTimeMsec, SecondsAndPast) {
  // Division truncates toward zero: -1500 / 1000 gives -1, where rounding down would give -2.
  EXPECT_EQ(Seconds(-1500), -1);
  EXPECT_EQ(Seconds(1999), 1);
  EXPECT_TRUE(IsInPast(NewUTCTimestamp() - 1));
  // The minute of margin keeps a slow run from reaching the future timestamp before IsInPast reads
  // the clock again.
  EXPECT_FALSE(IsInPast(NewUTCTimestamp() + 60'000));
  EXPECT_EQ(Time(1500).time_since_epoch(), std::chrono::milliseconds(1500));
}

// Matching is on the lower-cased text with no trimming, so " web" is unknown. U+212A is the Kelvin
// sign, whose Unicode lower case is a plain k; lowering only ASCII letters would leave it in place
// and miss "roku". "Darwin" is an alias that comes back as "macosx".
TEST(PlatformType, FromString) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"Darwin", "macosx"}, {"APPLE_TV", "apple_tv"}, {"", "unknown"},
               {" web", "unknown"},  {"WebOS", "webos"},       {"RO\u212AU", "roku"},
               {"macosx", "macosx"}, {"toaster", "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(NewPlatformTypeFromString(c.in), c.out) << c.in;
}

TEST(Decoders, CheckOrderAndTexts) {
  struct Case {
    // Erases the record type so that one table can hold rows for all the decoders; each lambda
    // below drops the decoded value and passes on only success or the error.
    std::function<platform::Result<void>(std::string_view)> decode;
    const char* body;
    const char* error;  // nullptr: decodes
  };
  auto os = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<OperationSystem>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  // In JSON the port must fit 16 bits: 65536 is refused and 0 is accepted.
  // NewHostAndPortFromString differs, as it wraps a large port instead.
  auto hp = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<HostAndPort>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  auto https = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<HttpsConfig>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  // The address only has to be present and non-empty; the row "not checked" decodes, so the
  // decoder does not apply IsIP.
  auto ip = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<IPAddress>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  auto project = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<Project>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  // The version must be present but may be empty, unlike the project. Errors about the embedded
  // project name ProjectInfo, the outer record, and not Project.
  auto info = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<ProjectInfo>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  // The type decides which settings block is required. A block for the other type does not count:
  // type 0 with only sendpulse_settings still fails for want of email_server_settings.
  auto notif = [](std::string_view b) -> platform::Result<void> {
    auto r = rec::FromJson<Notification>(b);
    if (!r) return platform::Fail(r.error());
    return platform::Ok();
  };
  // Bodies often lack several fields, and the expected text names the one reported first. With
  // ram_total -1 and no ram_free, the range error wins over the missing field. Errors found while
  // reading the JSON itself carry the record's kJsonParsePrefix; the checks on required fields
  // have their own texts.
  const Case cases[] = {
      {os, R"({"name":" \t","version":"1","arch":"x","ram_total":1,"ram_free":1})",
       "name in OperationSystem cannot be empty or whitespace only"},
      {os, R"({"version":"1"})", "name in OperationSystem is required"},
      {os, R"({"name":"linux","arch":"x"})", "version field required in OperationSystem"},
      {os, R"({"name":"linux","version":""})", "invalid version in OperationSystem"},
      {os, R"({"name":"linux","version":"1"})", "arch field required in OperationSystem"},
      {os, R"({"name":"linux","version":"1","arch":""})", "invalid arch in OperationSystem"},
      {os, R"({"name":"linux","version":"1","arch":"x","ram_free":1})",
       "ram_total field required in OperationSystem"},
      {os, R"({"name":"linux","version":"1","arch":"x","ram_total":1})",
       "ram_free field required in OperationSystem"},
      {os, R"({"name":"linux","version":"1","arch":"x","ram_total":-1})",
       "failed to unmarshal OperationSystem: ram_total: number -1 out of range"},
      {os, R"({"name":"linux","version":"1","arch":"x","ram_total":1,"ram_free":1})", nullptr},
      {hp, R"({"port":1})", "host field required in HostAndPort"},
      {hp, R"({"host":"","port":1})", "invalid host in HostAndPort"},
      {hp, R"({"host":"h"})", "port field required in HostAndPort"},
      {hp, R"({"host":"h","port":65536})",
       "failed to unmarshal HostAndPort: port: number 65536 out of range"},
      {hp, R"({"host":"h","port":0})", nullptr},
      {https, R"({"cert":"c"})", "key field required in HttpsConfig"},
      {https, R"({"key":"","cert":"c"})", "invalid key in HttpsConfig"},
      {https, R"({"key":"k"})", "cert field required in HttpsConfig"},
      {https, R"({"key":"k","cert":""})", "invalid cert in HttpsConfig"},
      {https, "{", "failed to unmarshal HttpsConfig: incomplete JSON"},
      {ip, R"({})", "ip field required in IPAddress"},
      {ip, R"({"ip":""})", "invalid ip in IPAddress"},
      {ip, R"({"ip":"not checked"})", nullptr},
      {project, R"({})", "project field is required in Project"},
      {project, R"({"project":""})", "invalid project in Project"},
      {info, R"({"project":"p","version":""})", nullptr},
      {info, R"({"project":"","version":"1"})", "invalid project in ProjectInfo"},
      {info, R"({"version":"1"})", "project field is required in ProjectInfo"},
      {info, R"({"project":"p"})", "version field required in ProjectInfo"},
      {notif, R"({"email_server_settings":{}})", "type field is required in Notification"},
      {notif, R"({"type":2})", "invalid input Notification Type in Notification"},
      {notif, R"({"type":0,"sendpulse_settings":{}})",
       "email_server_settings is required for email notification"},
      {notif, R"({"type":1,"email_server_settings":{}})",
       "sendpulse_settings is required for sendpulse notification"},
      {notif, R"({"type":"1"})",
       "failed to unmarshal Notification: type: expected a number, got string"},
  };
  for (const auto& c : cases) {
    auto r = c.decode(c.body);
    if (!c.error) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a successful result.
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    } else {
      // ASSERT leaves the test here on an unexpected success, because the next line needs an error
      // to read. The rows after it are then not run.
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
}

TEST(Decoders, NormaliseAndKeepOnlyTheChosenBlock) {
  auto os = rec::FromJson<OperationSystem>(
      R"({"name":"DARWIN","version":"14","arch":"arm64","ram_total":8,"ram_free":2})");
  ASSERT_TRUE(os);
  EXPECT_EQ(os->name, "macosx");
  // A name outside the platform table is not an error: it decodes as "unknown", so a decoded name
  // can differ from the one sent.
  auto other = rec::FromJson<OperationSystem>(
      R"({"name":"beos","version":"1","arch":"x","ram_total":1,"ram_free":1})");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name, "unknown");

  // Both blocks are sent with type 1; decoding keeps the SendPulse block and drops the e-mail
  // server block, so unused settings do not travel on with the record.
  auto n = rec::FromJson<Notification>(
      R"({"type":1,"email_server_settings":{"mail_server":"m"},)"
      R"("sendpulse_settings":{"host":"h","port":2525,"username":"u","password":"p","from":"f"}})");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_FALSE(n->email_service);
  ASSERT_TRUE(n->send_pulse_service);
  EXPECT_EQ(n->send_pulse_service->port, 2525);
  // The dropped block is left out entirely, not written as null, because its field is marked
  // kOmitEmpty. Keys follow the order of kFields.
  EXPECT_EQ(*rec::ToJson(*n),
            R"({"type":1,"sendpulse_settings":{"host":"h","port":2525,"username":"u",)"
            R"("password":"p","from":"f"}})");
  // The embedded Project adds its key directly to the outer object; there is no nested object
  // under "project".
  auto info = rec::ToJson(ProjectInfo{Project{"player"}, "1.0.0.1 Revision: ab"});
  EXPECT_EQ(*info, R"({"project":"player","version":"1.0.0.1 Revision: ab"})");
}

TEST(Versions, Forms) {
  const std::string own = "1.28.0.68 Revision: 1a2b3c4d";
  EXPECT_EQ(ShortVersion(own), "1.28.0");
  EXPECT_EQ(FullVersion(own), "1.28.0.68");
  EXPECT_EQ(DockerVersion(own), "v1.28.0");
  EXPECT_EQ(DockerVersion("latest"), "latest");
  EXPECT_EQ(DockerVersion("nightly"), std::nullopt);

  // Long inputs for the version search. A matcher that recursed for each character would go very
  // deep here, and one that retried from each digit of a long run would do quadratic work.
  const std::string long_revision = "1.2.3.4 Revision: " + std::string(100'000, 'a');
  const std::string many_digits(16'000, '7');
  struct Case {
    std::string text;
    std::optional<std::string> full;  // FullVersion
  };
  const Case cases[] = {
      {"build x 2.3.4.5 Revision: dev_1 extra", "2.3.4.5"},
      {"1-28-0-68 Revision: 1a2b3c4d", std::nullopt},
      {"1.28.0.68", std::nullopt},
      {"1.28.0.68 Revision: ", std::nullopt},    // an empty revision
      {"1.28.0.68 Revision: -x", std::nullopt},  // the revision starts with a word character
      {"1.28.0.68 Revision:x", std::nullopt},
      {"1.28.0 Revision: x", std::nullopt},
      {"1..0.68 Revision: x", std::nullopt},
      // The first place that matches wins, and a run of digits is taken whole.
      {"9.1.2.3.4 Revision: x", "1.2.3.4"},
      {"v12.34.56.78 Revision: r 1.1.1.1 Revision: s", "12.34.56.78"},
      {"1.2.3.4 Revision x 5.6.7.8 Revision: y", "5.6.7.8"},
      {long_revision, "1.2.3.4"},
      {many_digits, std::nullopt},
      {many_digits + ".1.2.3 Revision: z", many_digits + ".1.2.3"},
      {std::string(16'000, '.') + "1.2.3.4 Revision: x", "1.2.3.4"},
  };
  for (const auto& c : cases) {
    // Cut to 60 characters so that a failure on a long input does not flood the log.
    SCOPED_TRACE(c.text.substr(0, 60));
    EXPECT_EQ(FullVersion(c.text), c.full);
    if (c.full)
      EXPECT_EQ(ShortVersion(c.text), c.full->substr(0, c.full->rfind('.')));
    else
      EXPECT_EQ(ShortVersion(c.text), std::nullopt);
  }
}

TEST(HostAndPort, FromString) {
  auto hp = NewHostAndPortFromString("localhost:8080");
  ASSERT_TRUE(hp);
  EXPECT_EQ(hp->host, "localhost");
  EXPECT_EQ(hp->port, 8080);
  EXPECT_EQ(hp->String(), "localhost:8080");
  struct Case {
    const char* in;
    const char* error;
  } cases[] = {
      {"localhost", "invalid host:port format 'localhost'"},
      {"localhost:http",
       "invalid port in host:port string 'localhost:http': strconv.Atoi: parsing \"http\": "
       "invalid syntax"},
      {"-bad:80", "invalid host in host:port string '-bad:80'"},
      {"[::1]:80",
       "invalid port in host:port string '[::1]:80': strconv.Atoi: parsing \"\": "
       "invalid syntax"},
  };
  // In "[::1]:80" the text between the first two colons is empty, and that is what is parsed as
  // the port. Bracketed IPv6 is therefore refused with a port error, not a host error.
  for (const auto& c : cases) {
    auto r = NewHostAndPortFromString(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Only the low 16 bits are kept: 70000 - 65536 = 4464.
  EXPECT_EQ(NewHostAndPortFromString("h:70000")->port, 4464);
  // Text after a second colon is ignored, so "h:1:2" has port 1.
  EXPECT_EQ(NewHostAndPortFromString("h:1:2")->port, 1);
}

TEST(HostAndPort, RoutesAndLocalHosts) {
  struct Case {
    const char* host;
    bool default_route, local;
  } cases[] = {{"", false, false},         {"0.0.0.0", true, false},
               {"::", true, false},        {"0", true, false},
               {"[::]", true, false},      {"0.0.0.1", false, false},
               {"localhost", false, true}, {"127.0.0.1", false, true},
               {"::1", false, true},       {"::ffff:127.0.0.1", false, true},
               {"127.0.0.2", false, false}};
  for (const auto& c : cases) {
    HostAndPort hp{c.host, 1};
    EXPECT_EQ(hp.IsDefaultRoute(), c.default_route) << c.host;
    EXPECT_EQ(hp.IsLocalHost(), c.local) << c.host;
  }
}

TEST(HostNames, IsHostAndIsIP) {
  struct Case {
    std::string text;
    bool host, ip;
  } cases[] = {{"localhost", true, false},
               {"a-1.example.com", true, false},
               {"a..b", false, false},
               {"a-.b", false, false},
               {"example.com.", false, false},
               {"127.0.0.1", false, true},
               {std::string(64, 'a') + ".com", false, false},
               {std::string(63, 'a') + ".com", true, false},
               {"::1", false, true},
               {"::ffff:1.2.3.4", false, true},
               {"01.2.3.4", false, false},
               {"fe80::1%eth0", false, false},
               {"under_score", false, false},
               {"", false, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(IsHost(c.text), c.host) << c.text;
    EXPECT_EQ(IsIP(c.text), c.ip) << c.text;
    // The combined test must be exactly the union of the other two.
    EXPECT_EQ(IsIPOrHost(c.text), c.host || c.ip) << c.text;
  }
}

}  // namespace
}  // namespace quenkit
