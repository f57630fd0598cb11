/*
 * Pins the JSON behaviour of the device forms: what the edit form accepts, which error it reports
 * for bad input, and the exact text the login, statistics and checkpoint forms encode to. Decoding
 * is judged by the error message or by the decoded fields, while encoding is compared as one whole
 * string, so key order and left-out keys count as much as values. The tests share no state and can
 * run in any order.
 */
#include "lib/brivkit_models/front/device.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/front/test_util.h"
#include "lib/platform/record/json.h"

namespace brivkit_models::front {
namespace {

namespace rec = platform::record;

using testing::ExpectError;

TEST(DeviceEditFrontTest, DecoderChecksInOrder) {
  struct Case {
    const char* body;
    const char* error;  // nullptr: decodes
  };
  // A null value must give the same message as a missing key, while an empty or blank string has a
  // message of its own. 4294967296 is 2^32, one past the largest unsigned 32-bit value, so that
  // row shows the number is refused rather than wrapped to 0.
  const Case cases[] = {
      {R"({"name":"TV","status":1,"id":"abc"})", nullptr},
      {R"({"NAME":"TV","Status":7,"ID":"abc"})", nullptr},  // keys match without case
      {R"({"status":1,"id":"abc"})", "device name is required"},
      {R"({"name":null,"status":1,"id":"abc"})", "device name is required"},
      {R"({"name":" \t ","status":1,"id":"abc"})",
       "device name cannot be empty or whitespace only"},
      {R"({"name":"TV","id":"abc"})", "device status is required"},
      {R"({"name":"TV","status":null,"id":"abc"})", "device status is required"},
      {R"({"name":"TV","status":1})", "device ID is required"},
      {R"({"name":"TV","status":1,"id":""})", "device ID cannot be empty"},
      // The name comes first even when everything else is missing.
      {R"({})", "device name is required"},
      {R"({"name":"TV","status":"1","id":"abc"})",
       "invalid DeviceEditFront JSON: status: expected a number, got string"},
      {R"({"name":"TV","status":4294967296,"id":"abc"})",
       "invalid DeviceEditFront JSON: status: number 4294967296 out of range"},
      // The reader's own wording after the key is not fixed; the prefix and key are.
      {R"({"name":"TV","status":1.5,"id":"abc"})", "invalid DeviceEditFront JSON: status: *"},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which body failed.
    SCOPED_TRACE(c.body);
    auto d = rec::FromJson<DeviceEditFront>(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(d.has_value()) << d.error().message();
    } else {
      // error() may be read only when decoding failed, hence ASSERT: it leaves the test here, and
      // the later rows are not run.
      ASSERT_FALSE(d.has_value());
      ExpectError(d.error().message(), c.error);
    }
  }
}

TEST(DeviceEditFrontTest, ReadsOnlyNameStatusAndId) {
  // balance of the wrong type and created_date are not read at all.
  auto d = rec::FromJson<DeviceEditFront>(
      R"({"name":"TV","status":7,"id":"abc","balance":"lots","created_date":99,"x":1})");
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->name, "TV");
  // Compared by number, so the check does not depend on 7 having a named enumerator.
  EXPECT_EQ(d->status, static_cast<DeviceStatus>(7));
  EXPECT_EQ(d->id, "abc");
  // The body sent "lots" and 99 for these two; zeros show that both kept their defaults.
  EXPECT_EQ(d->balance, 0);
  EXPECT_EQ(d->created_date, 0);
}

TEST(DeviceEditFrontTest, MalformedBodyCarriesPrefix) {
  auto d = rec::FromJson<DeviceEditFront>(R"({"name":)");
  ASSERT_FALSE(d.has_value());
  // rfind with position 0 can match only at the start, so this is a starts-with check that leaves
  // the parser's own wording open.
  EXPECT_EQ(d.error().message().rfind("invalid DeviceEditFront JSON: ", 0), 0u)
      << d.error().message();
}

TEST(DeviceFormsTest, LoginFrontKeysAndOmissions) {
  DeviceLoginFront f;
  f.sid = "s";
  f.name = "TV";
  f.status = DeviceStatus::kActive;
  f.id = "d";
  f.balance = 1.5;
  f.created_date = 10;
  f.last_active = 0;
  f.logins_count = 2;
  // The optional fields not yet set leave no key at all, while last_active is written although it
  // is 0.
  EXPECT_EQ(rec::ToJson(f).value(),
            R"({"sid":"s","name":"TV","status":1,"id":"d","balance":1.5,"created_date":10,)"
            R"("last_active":0,"logins_count":2})");
  f.cpu_brand = "Intel";
  f.active_duration = 5;
  f.project = quenkit::ProjectInfo{{"app"}, "1.0"};
  // Keys keep their declared places whatever the order of assignment: project was set last but
  // comes before cpu_brand.
  EXPECT_EQ(rec::ToJson(f).value(),
            R"({"sid":"s","name":"TV","status":1,"id":"d","balance":1.5,"created_date":10,)"
            R"("project":{"project":"app","version":"1.0"},"cpu_brand":"Intel",)"
            R"("active_duration":5,"last_active":0,"logins_count":2})");
}

TEST(DeviceFormsTest, StatAndCheckPointKeys) {
  DeviceStatFront s;
  s.sid = "s";
  s.device_id = "d";
  s.device_name = "TV";
  s.device_os = "unknown";
  EXPECT_EQ(rec::ToJson(s).value(),
            R"({"sid":"s","device_id":"d","device_name":"TV","device_os":"unknown",)"
            R"("logins_count":0})");
  CheckPointFront c;
  c.route = "subscribers";
  c.ip = "1.2.3.4";
  c.timestamp = 7;
  // Only three fields were set; loc, city and country are still written, as empty strings.
  EXPECT_EQ(rec::ToJson(c).value(),
            R"({"route":"subscribers","ip":"1.2.3.4","timestamp":7,"loc":"","city":"",)"
            R"("country":""})");
}

}  // namespace
}  // namespace brivkit_models::front
