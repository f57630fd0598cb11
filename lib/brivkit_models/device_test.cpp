/*
 * Checks the stored device record in its three shapes: the BSON layout, the untagged JSON and the
 * API forms made by its converters. Two fixtures feed the tests: NewNotActiveDevice gives a record
 * with no optional part, and FullDevice gives one with everything set. Running both through the
 * same converters shows which keys vanish, which turn null and which are sent as 0. Expected JSON
 * is mostly literal text, so key names and their order are part of what is tested.
 */
#include "lib/brivkit_models/device.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/test_util.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"

namespace brivkit_models {
namespace {

// The two ids differ, so a converter that mixed up sid and id would be caught.
const auto kSubscriber = platform::ObjectId::FromHex("0123456789abcdef01234567").value();
const auto kDeviceId = platform::ObjectId::FromHex("aaaaaaaaaaaaaaaaaaaaaaaa").value();

using testing::Keys;

// Only the address and the time vary, so the tests tell logins apart by these two.
DBDeviceLoginInfo Login(std::string ip, std::int64_t ms) {
  return DBDeviceLoginInfo{std::move(ip), rec::DateTime::FromUnixMillis(ms), "1.5,2", "Riga", "LV"};
}

// Gives each field a value other than its default, so that a field lost on the way shows up. The
// two logins are in time order, as the record requires, and make the first and the last entry
// differ.
DBDevice FullDevice() {
  DBDevice d;
  d.id = kDeviceId;
  d.name = "Living room";
  d.status = front::DeviceStatus::kActive;
  d.balance = 2.25;
  d.active_duration = 60000;
  d.logins = {Login("10.0.0.1", 1000), Login("10.0.0.2", 2000)};
  d.os = DeviceOS{"android", "13", "arm64", 4096, 1024};
  d.project = DeviceProject{"player", "1.2.3.4 Revision: abc"};
  d.cpu_brand = "Snapdragon";
  d.last_active = rec::DateTime::FromUnixMillis(3000);
  d.created_date = rec::DateTime::FromUnixMillis(500);
  return d;
}

TEST(DBDeviceTest, NewNotActiveDeviceStoresOnlyItsFiveKeys) {
  auto d = NewNotActiveDevice("Device", rec::DateTime::FromUnixMillis(1700000000123));
  EXPECT_FALSE(d.id.IsZero());
  // The id is generated on each call, so an equal name still gives another device.
  EXPECT_NE(d.id, NewNotActiveDevice("Device", {}).id);
  auto doc = rec::ToBson(d).value();
  // The generated id has to be spliced into the expected text. Balance prints as 0.0 because it is
  // stored as a double, and the 123 ms at the end of the time must survive as .123.
  EXPECT_EQ(doc.ToRelaxedJson(),
            R"({ "id" : { "$oid" : ")" + d.id.Hex() +
                R"(" }, "name" : "Device", "status" : 0, "balance" : 0.0, )"
                R"("created_date" : { "$date" : "2023-11-14T22:13:20.123Z" } })");
}

TEST(DBDeviceTest, BsonRoundTripKeepsEverything) {
  const auto d = FullDevice();
  auto doc = rec::ToBson(d).value();
  auto back = rec::FromBson<DBDevice>(doc.bson()).value();
  // DBDevice has no equality operator, so the two records are compared through their JSON text;
  // logins have one and are compared directly below.
  EXPECT_EQ(rec::ToJson(back).value(), rec::ToJson(d).value());
  EXPECT_EQ(back.logins, d.logins);
  // The untagged JSON form reads back too (RFC 3339 dates, field-name keys).
  auto json = rec::ToJson(d).value();
  auto from_json = rec::FromJson<DBDevice>(json);
  ASSERT_TRUE(from_json.has_value()) << from_json.error().message();
  EXPECT_EQ(rec::ToJson(*from_json).value(), json);
  // With all eleven fields set nothing is omitted, and the keys come in the order of kFields.
  EXPECT_EQ(Keys(doc.bson()),
            "id,name,status,balance,active_duration,logins,os,project,cpu_brand,last_active,"
            "created_date");
}

TEST(DBDeviceTest, BsonReaderAcceptsEitherIntegerWidth) {
  // Status comes 64 bits wide for a 32-bit enum, and balance as an integer for a field written as
  // a double. Name and created_date are missing, and the read must still succeed.
  bson_t* doc =
      BCON_NEW("id", BCON_OID(reinterpret_cast<const bson_oid_t*>(kDeviceId.data())), "status",
               BCON_INT64(7), "active_duration", BCON_INT32(5), "balance", BCON_INT32(3));
  auto d = rec::FromBson<DBDevice>(doc);
  // Freed before the assertion, since a failing ASSERT_TRUE returns from the test and would leak
  // the document. The decoded record is read afterwards, so it must not depend on it.
  bson_destroy(doc);
  ASSERT_TRUE(d.has_value()) << d.error().message();
  // The panel may store any status; only 2 is banned.
  EXPECT_EQ(d->status, static_cast<front::DeviceStatus>(7));
  EXPECT_EQ(d->active_duration, 5);
  EXPECT_EQ(d->balance, 3.0);
}

TEST(DBDeviceTest, UntaggedJsonFormUsesFieldNames) {
  DBDevice d;
  d.id = kDeviceId;
  d.name = "TV";
  d.created_date = rec::DateTime::FromUnixMillis(1500);
  // kOmitEmptyBson drops keys in BSON only, so here the unset parts are null, and so is the empty
  // login list instead of []. 1500 ms prints as 01.5Z, without trailing zeros.
  EXPECT_EQ(rec::ToJson(d).value(),
            R"({"IDDevice":"aaaaaaaaaaaaaaaaaaaaaaaa","Name":"TV","Status":0,"Balance":0,)"
            R"("ActiveDuration":null,"Logins":null,"OS":null,"Project":null,"CPU":null,)"
            R"("LastActiveTime":null,"CreatedDate":"1970-01-01T00:00:01.5Z"})");
  auto full = rec::ToJson(FullDevice()).value();
  EXPECT_NE(full.find(R"("Logins":[{"IP":"10.0.0.1","Timestamp":"1970-01-01T00:00:01Z",)"
                      R"("Location":"1.5,2","City":"Riga","Country":"LV"})"),
            std::string::npos)
      << full;
  EXPECT_NE(full.find(R"("OS":{"Name":"android","Version":"13","Arch":"arm64",)"
                      R"("RamTotalBytes":4096,"RamFreeBytes":1024})"),
            std::string::npos)
      << full;
}

TEST(DBDeviceTest, ToFrontOfNeverActiveDevice) {
  auto d = NewNotActiveDevice("Device", rec::DateTime::FromUnixMillis(42));
  auto f = d.ToFront(kSubscriber);
  // last_active is sent as 0, while os, project, cpu_brand and active_duration leave no key.
  EXPECT_EQ(rec::ToJson(f).value(),
            R"({"sid":"0123456789abcdef01234567","name":"Device","status":0,"id":")" + d.id.Hex() +
                R"(","balance":0,"created_date":42,"last_active":0,"logins_count":0})");
}

TEST(DBDeviceTest, ToFrontOfFullDevice) {
  auto f = FullDevice().ToFront(kSubscriber);
  EXPECT_EQ(f.id, "aaaaaaaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ(f.sid, "0123456789abcdef01234567");
  ASSERT_TRUE(f.os.has_value());
  EXPECT_EQ(f.os->name, "android");
  EXPECT_EQ(f.os->ram_total, 4096u);
  ASSERT_TRUE(f.project.has_value());
  EXPECT_EQ(f.project->project.project, "player");
  EXPECT_EQ(f.cpu_brand, "Snapdragon");
  EXPECT_EQ(f.active_duration, 60000);
  EXPECT_EQ(f.last_active, 3000);
  EXPECT_EQ(f.logins_count, 2);
  EXPECT_EQ(f.created_date, 500);
}

TEST(DBDeviceTest, StatFront) {
  // A default creation date will do, as the statistics row does not carry it.
  auto bare = NewNotActiveDevice("Device", {}).ToDeviceStatFront(kSubscriber);
  EXPECT_EQ(bare.device_os, "unknown");
  EXPECT_FALSE(bare.last_place.has_value());
  EXPECT_FALSE(bare.active_duration.has_value());

  auto full = FullDevice().ToDeviceStatFront(kSubscriber);
  EXPECT_EQ(full.device_os, "android");
  EXPECT_EQ(full.device_name, "Living room");
  EXPECT_EQ(full.logins_count, 2);
  ASSERT_TRUE(full.last_place.has_value());
  // The later of the two logins, at 2000 ms, supplies the place.
  EXPECT_EQ(full.last_place->ip, "10.0.0.2");
  EXPECT_EQ(full.last_place->timestamp, 2000);
}

TEST(DBDeviceTest, LoginLookups) {
  auto d = NewNotActiveDevice("Device", {});
  EXPECT_TRUE(d.LoginsFront().empty());
  EXPECT_EQ(d.ActivationPlace(), nullptr);
  EXPECT_EQ(d.LastLocation(), nullptr);

  d.logins = {Login("10.0.0.1", 1000)};
  // A single login is both the first and the last entry.
  EXPECT_EQ(d.ActivationPlace(), d.LastLocation());
  EXPECT_EQ(d.ActivationPlace(), &d.logins[0]);  // the entry itself, not a copy

  // This replaces the login list, so pointers taken from the old one no longer hold.
  d = FullDevice();
  EXPECT_EQ(d.ActivationPlace()->ip, "10.0.0.1");
  EXPECT_EQ(d.LastLocation()->ip, "10.0.0.2");
  auto fronts = d.LoginsFront();
  ASSERT_EQ(fronts.size(), 2u);
  EXPECT_EQ(fronts[0].loc, "1.5,2");
  EXPECT_EQ(fronts[1].timestamp, 2000);
}

}  // namespace
}  // namespace brivkit_models
