/*
 * Tests the node settings from JSON text to YAML file. The JSON tests start from one valid body
 * and change a single key, so a failure can be traced to that key. The URL and YAML tests fill the
 * record directly and so bypass the decoder's checks. The YAML test compares whole files and then
 * reads one back to show that nothing is lost.
 */
#include "lib/brivkit_media_models/brivkit_backend/settings.h"

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace brivkit_media_models::brivkit_backend {
namespace {

namespace rec = platform::record;

// A valid body with one key replaced (nullptr removes it).
std::string Body(std::string_view key = "", const char* value = nullptr) {
  // The values also serve the other tests: the upper-case scheme shows the rewriting of URLs, and
  // the empty proxy_host shows that a service URL may be empty. Keys not listed, such as
  // blacklist, are optional.
  boost::json::object o{
      {"host", "0.0.0.0:6317"},
      {"hls_host", "HTTP://0.0.0.0:8010"},
      {"vods_host", "http://localhost:7010/vods"},
      {"cods_host", "http://127.0.0.2:6001"},
      {"proxy_host", ""},
      {"preferred_url_scheme", "http"},
      {"log_level", "INFO"},
      {"log_path", "/var/log/node.log"},
      {"cors", false},
      {"auth", "admin:pass"},
      {"auth_content", 2},
      {"content_auth_secret", "s3cret"},
      {"max_upload_file_size", 0},
      {"files_ttl", 0},
      {"alias", "media.example.com"},
  };
  if (!key.empty()) {
    // The value is JSON text, so a string brings its own quotes: R"("")" is an empty string, while
    // null is a JSON null and not a removed key.
    if (value)
      o[key] = boost::json::parse(value);
    else
      o.erase(key);
  }
  return boost::json::serialize(o);
}

TEST(GoBackendSettings, DecodeChecks) {
  struct Case {
    const char* key;
    const char* value;
    const char* error_prefix;  // nullptr: decodes
  };
  // Fields that must not be empty give one message for a missing key and for an empty string. For
  // cors, a null counts as missing too. Wrong types and faulty nested records carry the "failed to
  // unmarshal GoBackendSettings" prefix, which the checks on the decoded record do not.
  const Case cases[] = {
      {"", nullptr, nullptr},
      {"host", R"("")", "host field is required and can't be empty"},
      {"host", nullptr, "host field is required and can't be empty"},
      {"host", R"("nodehost")", "host field should have format host:port"},
      {"log_level", R"("")", "logLevel field is required and can't be empty"},
      {"preferred_url_scheme", nullptr, "preferredUrlScheme field is required and can't be empty"},
      {"log_path", nullptr, "logPath field is required and can't be empty"},
      {"cors", nullptr, "cors field is required"},
      {"cors", "null", "cors field is required"},
      {"max_upload_file_size", nullptr, "max_upload_file_size field is required"},
      {"files_ttl", nullptr, "files_ttl field is required"},
      {"auth", R"("a:b:c")", "auth field should have format username:password"},
      {"auth", R"("ab")", "auth field should have format username:password"},
      {"auth", R"(":")", nullptr},
      {"auth", R"("")", nullptr},
      {"auth_content", nullptr, "auth_content filed is required"},
      {"auth_content", "3", "invalid data auth_content filed"},
      {"auth_content", "-1", "invalid data auth_content filed"},
      {"hls_host", R"("0.0.0.0:8010")", "invalid hls url: "},
      {"hls_host", R"("http://0.0.0.0:80x")", "invalid hls url: invalid port \":80x\" after host"},
      {"vods_host", R"("0.0.0.0:8010")", "invalid vods url: "},
      {"cods_host", R"("0.0.0.0:8010")", "invalid cods url: "},
      {"proxy_host", R"("0.0.0.0:8010")", "invalid proxy url: "},
      {"blacklist", R"([{"ip":""}])",
       "failed to unmarshal GoBackendSettings: invalid ip in IPAddress"},
      {"https", R"({"key":"k"})",
       "failed to unmarshal GoBackendSettings: cert field required in HttpsConfig"},
      {"alarm", R"({"type":1})",
       "failed to unmarshal GoBackendSettings: sendpulse_settings is required for sendpulse "
       "notification"},
      {"files_ttl", R"("1")",
       "failed to unmarshal GoBackendSettings: files_ttl: expected a number, got string"},
  };
  for (const auto& c : cases) {
    // Names the key and value in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(std::string(c.key) + " = " + (c.value ? c.value : "absent"));
    auto r = rec::FromJson<GoBackendSettings>(Body(c.key, c.value));
    if (c.error_prefix) {
      ASSERT_FALSE(r);
      // rfind with start 0 can match only at the beginning, so this is a prefix test; the rest of
      // the message is not compared.
      EXPECT_EQ(r.error().message().rfind(c.error_prefix, 0), 0u) << r.error().message();
    } else {
      EXPECT_TRUE(r) << r.error().message();
    }
  }
  // The auth check runs before the auth_content check.
  boost::json::object o = boost::json::parse(Body("auth", R"("x:y:z")")).as_object();
  // This body now breaks two rules at once, a malformed auth and a missing auth_content, so the
  // message tells which check comes first.
  o.erase("auth_content");
  EXPECT_EQ(rec::FromJson<GoBackendSettings>(boost::json::serialize(o)).error().message(),
            "auth field should have format username:password");
}

TEST(GoBackendSettings, DecodedValues) {
  // The key is not in the standard body, so Body adds it. JSON ignores the field, and the 12.5
  // must not get through.
  auto r = rec::FromJson<GoBackendSettings>(Body("hardware_price_per_month", "12.5"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hls_host, "http://0.0.0.0:8010");  // written back with the scheme lower-cased
  EXPECT_EQ(r->auth, "admin:pass");
  EXPECT_TRUE(r->blacklist.empty());
  EXPECT_EQ(r->hardware_price_per_month, 0);  // YAML only
  // An empty auth is accepted but decoded as absent, so the key is also missing from the JSON
  // written below.
  auto empty_auth = rec::FromJson<GoBackendSettings>(Body("auth", R"("")"));
  ASSERT_TRUE(empty_auth);
  EXPECT_FALSE(empty_auth->auth);
  // The exact text fixes the key order, which follows kFields, the lists written as [] when empty,
  // and the absence of unset optional fields and of the hardware price.
  EXPECT_EQ(*rec::ToJson(*empty_auth),
            R"({"host":"0.0.0.0:6317","hls_host":"http://0.0.0.0:8010",)"
            R"("vods_host":"http://localhost:7010/vods","cods_host":"http://127.0.0.2:6001",)"
            R"("proxy_host":"","preferred_url_scheme":"http","blacklist":[],"scan_folders":[],)"
            R"("log_level":"INFO","log_path":"/var/log/node.log","cors":false,"auth_content":2,)"
            R"("content_auth_secret":"s3cret","max_upload_file_size":0,"files_ttl":0,)"
            R"("alias":"media.example.com"})");
}

TEST(GoBackendSettings, ResolveHost) {
  GoBackendSettings s;
  s.alias = "media.example.com";
  s.hls_host = "http://0.0.0.0:8010/hls";
  s.vods_host = "https://localhost/vods";
  // A loopback address, but not one of the three texts that are replaced, so it stays as it is.
  s.cods_host = "http://127.0.0.2:6001";
  s.proxy_host = "http://127.0.0.1:9000";
  EXPECT_EQ(s.GetHlsHost().buffer(), "http://media.example.com:8010/hls");
  // No port is added where the URL had none, and the path is kept.
  EXPECT_EQ(s.GetVodsHost().buffer(), "https://media.example.com/vods");
  EXPECT_EQ(s.GetCodsHost().buffer(), "http://127.0.0.2:6001");
  EXPECT_EQ(s.GetProxyHost().buffer(), "http://media.example.com:9000");
  s.alias.clear();
  EXPECT_EQ(s.GetHlsHost().buffer(), "http://0.0.0.0:8010/hls");
  // Without a scheme this text does not parse, and the getter reports that with an empty URL and
  // no error. The decoder would have refused it, but the field is set directly here.
  s.hls_host = "0.0.0.0:8010";
  EXPECT_EQ(s.GetHlsHost().buffer(), "");
}

TEST(GoBackendSettings, YamlFileGolden) {
  GoBackendSettings s;
  s.host = "0.0.0.0:6317";
  s.hls_host = "http://0.0.0.0:8010";
  s.vods_host = "http://0.0.0.0:7010";
  s.cods_host = "http://0.0.0.0:6001";
  s.proxy_host = "";
  s.preferred_url_scheme = "http";
  s.log_level = "INFO";
  s.log_path = "~/node.log";
  s.cors = true;
  s.auth = "admin:1234";
  s.auth_content = brivkit::auth_content::AuthContent{2};
  // All digits on purpose: the writer has to quote it, or a YAML reader could take it for a number
  // and lose the leading zeros.
  s.content_auth_secret = "00112233";
  s.max_upload_file_size = 1024;
  s.files_ttl = 86400;
  s.alias = "media.example.com";
  s.hardware_price_per_month = 49.99;
  // The optional sections are still unset and must be missing from the file, while the two empty
  // lists are written as [].
  auto bare = MakeConfigFileYaml(s);
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(*bare,
            "settings:\n"
            "  host: 0.0.0.0:6317\n"
            "  hls_host: http://0.0.0.0:8010\n"
            "  vods_host: http://0.0.0.0:7010\n"
            "  cods_host: http://0.0.0.0:6001\n"
            "  proxy_host: \"\"\n"
            "  preferred_url_scheme: http\n"
            "  blacklist: []\n"
            "  scan_folders: []\n"
            "  log_level: INFO\n"
            "  log_path: ~/node.log\n"
            "  cors: true\n"
            "  auth: admin:1234\n"
            "  auth_content: 2\n"
            "  content_auth_secret: \"00112233\"\n"
            "  max_upload_file_size: 1024\n"
            "  files_ttl: 86400\n"
            "  alias: media.example.com\n"
            "  hardware_price_per_month: 49.99\n");

  // From here the same record is filled up, so the second file differs from the first only by the
  // sections added below.
  s.https = quenkit::HttpsConfig{"/k.pem", "/c.pem"};
  s.blacklist = {quenkit::IPAddress{"10.1.2.3"}};
  s.scan_folders = {ScanFolder{brivkit::media::StreamType{1}, "/media"}};
  s.vod_info = VodInfoSettings{TypeVodService{1}, TmdbSettings{"tk"}};
  // Only the settings that match the notification type are filled in, and the file shows just
  // those. The type is written although its number is 0.
  quenkit::Notification alarm;
  alarm.type = quenkit::NotificationType::kEmailServer;
  alarm.email_service = quenkit::EmailServerSettings{"smtp.example.com", "u", "p", 587};
  s.alarm = alarm;
  s.webrtc = WebRTCSettings{"stun:s:3478", "turn:t:3478"};
  auto full = MakeConfigFileYaml(s);
  ASSERT_TRUE(full);
  // The new sections appear at their places in kFields, not at the end of the file.
  EXPECT_EQ(*full,
            "settings:\n"
            "  host: 0.0.0.0:6317\n"
            "  hls_host: http://0.0.0.0:8010\n"
            "  vods_host: http://0.0.0.0:7010\n"
            "  cods_host: http://0.0.0.0:6001\n"
            "  proxy_host: \"\"\n"
            "  preferred_url_scheme: http\n"
            "  https:\n"
            "    key: /k.pem\n"
            "    cert: /c.pem\n"
            "  blacklist:\n"
            "    - ip: 10.1.2.3\n"
            "  scan_folders:\n"
            "    - media_type: 1\n"
            "      path: /media\n"
            "  log_level: INFO\n"
            "  log_path: ~/node.log\n"
            "  cors: true\n"
            "  auth: admin:1234\n"
            "  auth_content: 2\n"
            "  content_auth_secret: \"00112233\"\n"
            "  vod_info:\n"
            "    type: 1\n"
            "    tmdb:\n"
            "      key: tk\n"
            "  alarm:\n"
            "    type: 0\n"
            "    email_server_settings:\n"
            "      mail_server: smtp.example.com\n"
            "      user: u\n"
            "      mail_password: p\n"
            "      mail_port: 587\n"
            "  max_upload_file_size: 1024\n"
            "  files_ttl: 86400\n"
            "  webrtc:\n"
            "    stun: stun:s:3478\n"
            "    turn: turn:t:3478\n"
            "  alias: media.example.com\n"
            "  hardware_price_per_month: 49.99\n");

  // Reading the file back gives the same record (YAML runs no checks).
  auto back = rec::FromYaml<GoBackendSettingsFile>(*full);
  ASSERT_TRUE(back) << back.error().message();
  // The records are compared by writing the second one out again: equal text means that every
  // written field survived the reading, the YAML-only price included.
  EXPECT_EQ(*MakeConfigFileYaml(back->settings), *full);
}

}  // namespace
}  // namespace brivkit_media_models::brivkit_backend
