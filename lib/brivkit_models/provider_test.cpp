/*
 * Checks the stored layout of accounts and machine samples and their conversion to and from the
 * API types. Sample() supplies the filled account that several tests share. Where exact text is
 * compared, a renamed key or a changed field order fails the test; the round trips compare the
 * final JSON with that of the starting value.
 */
#include "lib/brivkit_models/provider.h"

#include <gtest/gtest.h>

#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"

namespace brivkit_models {
namespace {

using platform::ObjectId;

// Two different ids of 24 hex digits (12 bytes each): kId is the account itself and kOther its
// subscriber, so a lookup that mixes them up shows.
const auto kId = ObjectId::FromHex("0123456789abcdef01234567").value();
const auto kOther = ObjectId::FromHex("aaaaaaaaaaaaaaaaaaaaaaaa").value();

DBProvider Sample() {
  DBProvider p;
  p.id = kId;
  p.email = "op@example.com";
  p.first_name = "O";
  p.last_name = "P";
  p.password = std::string(64, 'a');
  p.type = ProviderType::kReseller;
  p.status = 3;
  p.country = "LV";
  p.language = "lv";
  p.credits = 100;
  p.created_date = rec::DateTime::FromUnixMillis(1700000000000);
  // The providers list is not set, so the layout test also covers an empty list, which must be
  // written as an array and not left out.
  p.subscribers = {kOther};
  // The inner braces fill the DBDeviceLoginInfo base and the last string is route: aggregate
  // initialisation takes the base first, although route comes first in the stored document.
  p.checkpoints = {DBCheckPoint{
      {"1.2.3.4", rec::DateTime::FromUnixMillis(5), "0.0,0.0", "Unknown", "UN"}, "subscribers"}};
  return p;
}

TEST(DBProviderTest, StoredLayoutAndRoundTrips) {
  const auto p = Sample();
  auto doc = rec::ToBson(p).value();
  // Embedded bases are written flat and in kFields order: _id precedes the account keys, and route
  // the login keys. 1700000000000 ms reads as 2023-11-14T22:13:20Z, and 5 ms keeps its .005
  // fraction.
  EXPECT_EQ(doc.ToRelaxedJson(),
            R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "email" : "op@example.com", )"
            R"("first_name" : "O", "last_name" : "P", "password" : ")" +
                std::string(64, 'a') +
                R"(", "type" : 2, "status" : 3, "country" : "LV", "language" : "lv", )"
                R"("credits" : 100, "created_date" : { "$date" : "2023-11-14T22:13:20Z" }, )"
                R"("subscribers" : [ { "$oid" : "aaaaaaaaaaaaaaaaaaaaaaaa" } ], )"
                R"("providers" : [  ], "checkpoints" : [ { "route" : "subscribers", )"
                R"("ip" : "1.2.3.4", "timestamp" : { "$date" : "1970-01-01T00:00:00.005Z" }, )"
                R"("loc" : "0.0,0.0", "city" : "Unknown", "country" : "UN" } ] })");
  auto back = rec::FromBson<DBProvider>(doc.bson()).value();
  EXPECT_EQ(back.checkpoints, p.checkpoints);
  // Whole accounts are compared through their JSON text, as DBProvider declares no operator== of
  // its own.
  EXPECT_EQ(rec::ToJson(back).value(), rec::ToJson(p).value());
  auto again = rec::FromJson<DBProvider>(rec::ToJson(p).value()).value();
  EXPECT_EQ(rec::ToJson(again).value(), rec::ToJson(p).value());
}

TEST(DBProviderTest, RolePredicates) {
  DBProvider p;
  // The values 5 and -1 lie outside the five named types: their empty role matches no predicate,
  // so all five must be false.
  const std::pair<int, const char*> cases[] = {{0, "admin"},   {1, "super"},     {2, "reseller"},
                                               {3, "channel"}, {4, "analytics"}, {5, ""},
                                               {-1, ""}};
  for (auto [type, role] : cases) {
    p.type = static_cast<ProviderType>(type);
    SCOPED_TRACE(type);
    EXPECT_EQ(p.IsAdmin(), std::string(role) == "admin");
    EXPECT_EQ(p.IsSuper(), std::string(role) == "super");
    EXPECT_EQ(p.IsReseller(), std::string(role) == "reseller");
    EXPECT_EQ(p.IsChannelAdmin(), std::string(role) == "channel");
    EXPECT_EQ(p.IsAnalytics(), std::string(role) == "analytics");
  }
}

TEST(DBProviderTest, LookupsAndEmail) {
  auto p = Sample();
  EXPECT_TRUE(p.ContainsSubscriber(kOther));
  EXPECT_FALSE(p.ContainsSubscriber(kId));
  EXPECT_FALSE(p.ContainsProvider(kOther));
  // A bare address and one behind a display name pass; a missing domain or empty text does not.
  const std::pair<const char*, bool> emails[] = {
      {"op@example.com", true}, {"Op <op@example.com>", true}, {"op@", false}, {"", false}};
  for (auto [email, valid] : emails) {
    p.email = email;
    EXPECT_EQ(p.IsValidEmail(), valid) << email;
  }
}

TEST(DBProviderTest, ToFrontLeavesThePasswordOut) {
  auto f = Sample().ToFront(std::string("owner1"), 40);
  EXPECT_FALSE(f.password.has_value());
  EXPECT_EQ(rec::ToJson(f).value(),
            R"({"email":"op@example.com","first_name":"O","last_name":"P","country":"LV",)"
            R"("language":"lv","credits":100,"type":2,"status":3,"owner":"owner1",)"
            R"("created_date":1700000000000,"id":"0123456789abcdef01234567",)"
            R"("credits_remaining":40})");
  // Without an owner the field stays unset rather than becoming an empty string.
  EXPECT_FALSE(Sample().ToFront(std::nullopt, 0).owner.has_value());
}

TEST(DBProviderTest, MakeProviderFromEditFront) {
  front::ProviderEdit e;
  e.email = "e@x.y";
  e.type = ProviderType::kSuper;
  e.status = 9;
  e.credits = 7;
  e.id = "ignored";
  // Differs from the 5 ms passed to the converter below, so the check shows which of the two dates
  // wins.
  e.created_date = 99;
  auto p = MakeProviderFromEditFront(e, rec::DateTime::FromUnixMillis(5));
  EXPECT_EQ(p.password, "");
  EXPECT_EQ(p.created_date.UnixMillis(), 5);
  EXPECT_EQ(p.type, ProviderType::kSuper);
  EXPECT_EQ(p.status, 9);
  EXPECT_EQ(p.credits, 7u);
  EXPECT_TRUE(p.checkpoints.empty());
  // The text must come through as given: the converter does no hashing.
  e.password = "digest";
  EXPECT_EQ(MakeProviderFromEditFront(e, {}).password, "digest");
}

TEST(DBCheckPointTest, ToFront) {
  EXPECT_EQ(rec::ToJson(Sample().checkpoints[0].ToFront()).value(),
            R"({"route":"subscribers","ip":"1.2.3.4","timestamp":5,"loc":"0.0,0.0",)"
            R"("city":"Unknown","country":"UN"})");
}

// The fields hold different values, so a converter that mixes up two of them changes the final
// JSON.
TEST(DBMachineTest, RoundTripThroughHttpMachine) {
  quenkit::HttpMachine h;
  h.machine.cpu = 12.5;
  h.machine.gpu = 0.25;
  h.machine.load_average = "0.10 0.20 0.30";
  // 2^40 doesn't fit in 32 bits, so a narrowed size would show.
  h.machine.memory_total_bytes = 1ull << 40;
  h.machine.memory_free_bytes = 2;
  h.machine.hdd_total_bytes = 3;
  h.machine.hdd_free_bytes = 4;
  h.machine.bandwidth_bytes_in = 5;
  h.machine.bandwidth_bytes_out = 6;
  h.machine.uptime = 7;
  h.machine.utc_timestamp = 1700000000123;
  h.machine.total_bytes_in = 8;
  h.machine.total_bytes_out = 9;
  h.machine.cost = 0.5;
  h.http = quenkit::ConnectionsStats{10, 11, 12};
  auto d = MakeMachineFromFront(h);
  auto doc = rec::ToBson(d).value();
  auto back = rec::FromBson<DBMachine>(doc.bson()).value();
  EXPECT_EQ(rec::ToJson(back.ToFront()).value(), rec::ToJson(h).value());
  bson_iter_t it;
  // The types are read from the raw document, since the decoded record would hide them. Each
  // lookup is an ASSERT because the iterator must stand on a found key before its type is read.
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "timestamp"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "memory_total"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "cpu"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DOUBLE);
}

}  // namespace
}  // namespace brivkit_models

namespace brivkit_models {
namespace {

// The reply JSON must be readable as an edit form. It carries no password, so the rebuilt fields
// hold "", and the creation date is passed in separately.
TEST(DBProviderTest, ReplyFormDecodesBack) {
  const auto json = rec::ToJson(Sample().ToFront(std::nullopt, 40)).value();
  auto edit = rec::FromJson<front::ProviderEdit>(json);
  ASSERT_TRUE(edit.has_value()) << edit.error().message();
  auto fields = MakeProviderFromEditFront(*edit, Sample().created_date);
  EXPECT_EQ(fields.email, Sample().email);
  EXPECT_EQ(fields.type, Sample().type);
  EXPECT_EQ(fields.credits, Sample().credits);
  EXPECT_EQ(fields.password, "");
}

}  // namespace
}  // namespace brivkit_models
