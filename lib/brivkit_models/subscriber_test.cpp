/*
 * Checks the stored subscriber's BSON and JSON layout, the reader's errors, the converters to and
 * from the account forms, and the lookups. Cases start from Sample(), a record with every list
 * filled, from AddForm(), a filled add form, or from a bare default object when empty values
 * matter. Both helpers build a new object on each call, so a test may change its own freely. Many
 * expectations compare whole key lists, messages or JSON strings, so a change of key order or
 * wording fails here.
 */
#include "lib/brivkit_models/subscriber.h"

#include <gtest/gtest.h>

#include "lib/brivkit_models/test_util.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/json.h"

namespace brivkit_models {
namespace {

using platform::ObjectId;

// This is the subscriber's own id and is in neither the package nor the subscription list, so the
// lookup tests also use it as an id that must not be found.
const auto kId = ObjectId::FromHex("0123456789abcdef01234567").value();
const auto kPkg = ObjectId::FromHex("aaaaaaaaaaaaaaaaaaaaaaaa").value();
const auto kPkg2 = ObjectId::FromHex("bbbbbbbbbbbbbbbbbbbbbbbb").value();

using testing::Keys;

// The values are picked to expose mix-ups. `phone` is set and `details` is not, which covers a
// present and an absent optional; `servers` holds both packages but `subscriptions` only the
// first, so a lookup in the wrong list gives the wrong answer.
DBSubscriber Sample() {
  DBSubscriber s;
  s.id = kId;
  s.email = "ann@example.com";
  s.first_name = "Ann";
  s.last_name = "Lee";
  s.password = "5f933566e6a228758725650790720349";
  s.exp_date = rec::DateTime::FromUnixMillis(1800000000000);
  s.status = StatusSubscriber::kActive;
  s.country = "LV";
  s.language = "lv";
  s.servers = {kPkg, kPkg2};
  s.phone = "+371";
  s.max_devices_count = 3;
  s.sid = "123456";
  // A Telegram link sits between two Stripe links, so a lookup by provider has to skip one and
  // keep the order of the others.
  s.ilinks = {IntegrationLink{PaymentProvider::kStripe, "cus_1", ""},
              IntegrationLink{PaymentProvider::kTelegram, "77", "ann"},
              IntegrationLink{PaymentProvider::kStripe, "cus_2", ""}};
  s.subscriptions = {kPkg};
  s.devices = {NewNotActiveDevice("TV", rec::DateTime::FromUnixMillis(1))};
  s.playlists = {UserPlaylist{kPkg2, "Mine", "http://x/p.m3u", true}};
  s.created_date = rec::DateTime::FromUnixMillis(1700000000000);
  // Each entry has its own id and numbers, so fields or lists swapped in a round trip would show.
  s.streams = {UserStream{"ch1", kPkg, true, 10, 20}};
  s.vods = {UserStream{"film", kPkg2, false, 11, 21}};
  s.episodes = {UserStream{"ep", kPkg, false, 12, 22}};
  s.serials = {UserSerial{"ser", kPkg, true, 13}};
  return s;
}

TEST(DBSubscriberTest, StoredLayout) {
  auto doc = rec::ToBson(Sample()).value();
  // `_id` comes first because DBSubscriber lists it ahead of the embedded base fields. `details`
  // is unset and omitted, so `max_devices_count` follows `phone` directly.
  EXPECT_EQ(Keys(doc.bson()),
            "_id,email,first_name,last_name,password,exp_date,status,country,language,servers,"
            "phone,max_devices_count,sid,ilinks,subscriptions,devices,playlists,created_date,"
            "streams,vods,episodes,serials");
  bson_iter_t it;
  // The BSON types are part of the stored format: the status is 32 bits wide, the device allowance
  // 64. Each lookup starts again from the top of the document, so the order of these checks does
  // not matter.
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "status"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT32);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "max_devices_count"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_INT64);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "exp_date"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_DATE_TIME);
  ASSERT_TRUE(bson_iter_init_find(&it, doc.bson(), "_id"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_OID);
}

TEST(DBSubscriberTest, BsonAndJsonRoundTrips) {
  const auto s = Sample();
  auto doc = rec::ToBson(s).value();
  auto back = rec::FromBson<DBSubscriber>(doc.bson());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // The records are compared through their JSON because DBSubscriber declares no equality;
  // IntegrationLink does, so the links can be compared directly below.
  EXPECT_EQ(rec::ToJson(*back).value(), rec::ToJson(s).value());
  EXPECT_EQ(back->id, kId);
  EXPECT_EQ(back->ilinks, s.ilinks);

  auto json = rec::ToJson(s).value();
  auto again = rec::FromJson<DBSubscriber>(json);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(rec::ToJson(*again).value(), json);
}

TEST(DBSubscriberTest, EmptyListsAreArraysAndNullLinksReadAsEmpty) {
  DBSubscriber s;
  s.id = kId;
  auto doc = rec::ToBson(s).value();
  // The search strings below rely on libbson's spacing, which prints an empty array with two
  // blanks between the brackets.
  const auto text = doc.ToRelaxedJson();
  for (const char* key : {"servers", "subscriptions", "devices", "playlists", "streams", "vods",
                          "episodes", "serials"})
    EXPECT_NE(text.find(std::string("\"") + key + "\" : [  ]"), std::string::npos) << text;
  // Never-set links are stored as null; phone and details are left out.
  EXPECT_NE(text.find(R"("ilinks" : null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("phone"), std::string::npos);
  // The stored null must read back as a list that can be iterated, so the provider lookup finds
  // nothing instead of failing.
  auto back = rec::FromBson<DBSubscriber>(doc.bson()).value();
  EXPECT_TRUE(back.ilinks.empty());
  EXPECT_TRUE(back.GetIntegrationLinksByService(PaymentProvider::kStripe).empty());
}

TEST(DBSubscriberTest, BsonReaderErrors) {
  struct Case {
    bson_t* doc;
    const char* error;
  };
  // 4294967296 is 2^32, which would become 0 if cut to 32 bits, so it has to be refused and not
  // truncated. -1 does not fit the unsigned allowance. The messages give the path to the bad
  // value, down to the array index as in "servers: [0]", and a plain integer is not taken for a
  // date.
  Case cases[] = {
      {BCON_NEW("max_devices_count", BCON_INT32(-1)),
       "bson: max_devices_count: number -1 out of range"},
      {BCON_NEW("status", BCON_INT64(4294967296)), "bson: status: number 4294967296 out of range"},
      {BCON_NEW("servers", BCON_UTF8("x")), "bson: servers: expected an array, got string"},
      {BCON_NEW("servers", "[", BCON_UTF8("x"), "]"),
       "bson: servers: [0]: expected an ObjectID, got string"},
      {BCON_NEW("exp_date", BCON_INT64(5)), "bson: exp_date: expected a date-time, got int64"},
  };
  // Each document is freed right after the read, before the assertions, since a failing ASSERT
  // leaves the test at once. The error message does not depend on the document.
  for (auto& c : cases) {
    auto s = rec::FromBson<DBSubscriber>(c.doc);
    bson_destroy(c.doc);
    ASSERT_FALSE(s.has_value()) << c.error;
    EXPECT_EQ(s.error().message(), c.error);
  }
  // Either integer width, null lists and unknown keys are accepted.
  bson_t* ok = BCON_NEW("status", BCON_INT64(1), "max_devices_count", BCON_INT32(4), "servers",
                        BCON_NULL, "later_key", BCON_BOOL(true));
  // Most keys, such as `email` and `exp_date`, are missing from this document, so it also shows
  // that a missing key is no error.
  auto s = rec::FromBson<DBSubscriber>(ok);
  bson_destroy(ok);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->status, StatusSubscriber::kActive);
  EXPECT_EQ(s->max_devices_count, 4u);
  EXPECT_TRUE(s->servers.empty());
}

TEST(DBSubscriberTest, ToFront) {
  auto f = Sample().ToFront(std::string("prov"));
  EXPECT_FALSE(f.password.has_value());
  EXPECT_EQ(f.id, "0123456789abcdef01234567");
  EXPECT_EQ(f.servers,
            (std::vector<std::string>{"aaaaaaaaaaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbbbbbbbbbb"}));
  EXPECT_EQ(f.owner, "prov");
  EXPECT_EQ(f.exp_date, 1800000000000);
  EXPECT_EQ(f.created_date, 1700000000000);
  EXPECT_EQ(f.phone, "+371");
  EXPECT_FALSE(f.details.has_value());
  ASSERT_EQ(f.devices.size(), 1u);
  ASSERT_EQ(f.integration_links.size(), 3u);
  EXPECT_EQ(f.integration_links[1].username, "ann");
  EXPECT_TRUE(f.is_paid);
  // Searches the text for the key itself, so even a null password in the reply would fail.
  EXPECT_EQ(rec::ToJson(f).value().find("password"), std::string::npos);

  // Its links were never set and are null in the record, yet the reply must show an empty array
  // for them, as for the devices.
  DBSubscriber bare;
  bare.servers = {kPkg};  // packages but no subscription
  auto b = bare.ToFront(std::nullopt);
  EXPECT_FALSE(b.is_paid);
  EXPECT_FALSE(b.owner.has_value());
  auto json = rec::ToJson(b).value();
  EXPECT_NE(json.find(R"("devices":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("integration_links":[])"), std::string::npos) << json;
  EXPECT_EQ(json.find("owner"), std::string::npos) << json;
}

TEST(DBSubscriberTest, ToPubSubscriberFront) {
  // The full string shows what this shorter form leaves out: names, devices and packages do not
  // appear, and an absent owner has no key at all.
  EXPECT_EQ(rec::ToJson(Sample().ToPubSubscriberFront(std::nullopt)).value(),
            R"({"id":"0123456789abcdef01234567","email":"ann@example.com","status":1,)"
            R"("exp_date":1800000000000})");
}

// Holds inputs a converter might be tempted to tidy: blanks around the first name, one package id
// in both upper and lower case, and an expiry with a millisecond part. Password and phone stay
// unset, and the owner has no counterpart in the stored fields.
front::SubscriberAdd AddForm() {
  front::SubscriberAdd f;
  f.email = "ann@example.com";
  f.first_name = " Ann ";
  f.last_name = "Lee";
  f.country = "LV";
  f.language = "lv";
  f.exp_date = 1800000000123;
  f.status = StatusSubscriber::kActive;
  f.max_devices_count = 2;
  f.servers = {"AAAAAAAAAAAAAAAAAAAAAAAA", "aaaaaaaaaaaaaaaaaaaaaaaa"};
  f.details = "note";
  f.owner = "ignored";
  return f;
}

TEST(MakeSubscriberTest, FromAddFront) {
  auto s = MakeSubscriberFromAddFront(AddForm(), rec::DateTime::FromUnixMillis(7), "654321");
  ASSERT_TRUE(s.has_value()) << s.error().message();
  // Names are taken as they are, without trimming.
  EXPECT_EQ(s->first_name, " Ann ");
  EXPECT_EQ(s->password, "");  // no password in the form
  EXPECT_EQ(s->exp_date.UnixMillis(), 1800000000123);
  // The upper-case and lower-case strings parse to the same id, and both entries stay.
  EXPECT_EQ(s->servers, (std::vector<ObjectId>{kPkg, kPkg}));  // duplicates kept
  EXPECT_EQ(s->sid, "654321");
  EXPECT_EQ(s->created_date.UnixMillis(), 7);
  EXPECT_EQ(s->details, "note");
  EXPECT_FALSE(s->phone.has_value());
  EXPECT_FALSE(s->ilinks.IsNull());
  EXPECT_TRUE(s->devices.empty());

  auto f = AddForm();
  f.password = "digest";
  // The second id has 23 hex digits, one short of the 24 an ObjectID needs. The valid first id
  // does not save the form.
  f.servers = {"aaaaaaaaaaaaaaaaaaaaaaaa", "0123456789abcdef0123456"};
  auto bad = MakeSubscriberFromAddFront(f, {}, "1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid server ID format: the provided hex string is not a valid ObjectID");
  // A form without packages is accepted, and the given digest passes through unchanged.
  f.servers = {};
  EXPECT_EQ(MakeSubscriberFromAddFront(f, {}, "1")->password, "digest");
}

TEST(MakeSubscriberTest, FromEditFrontTakesSidFromFormAndDateFromArgument) {
  front::SubscriberEdit e;
  // Assigns only the add part of the edit form; the members that belong to the edit form itself
  // are set one by one below.
  static_cast<front::SubscriberAdd&>(e) = AddForm();
  e.sid = "111";
  // Differs from the 5 passed as the argument, so the result shows which of the two dates was
  // used.
  e.created_date = 99;
  e.id = "0123456789abcdef01234567";
  // "x" is no ObjectID, yet the conversion succeeds because the form's devices are not read.
  e.devices = {"x"};
  auto s = MakeSubscriberFromEditFront(e, rec::DateTime::FromUnixMillis(5));
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(s->sid, "111");
  EXPECT_EQ(s->created_date.UnixMillis(), 5);
  EXPECT_TRUE(s->devices.empty());
}

TEST(UserPlaylistTest, Converters) {
  front::UserPlaylistFront f;
  f.name = "n";
  f.url = "u";
  f.select = true;
  auto a = MakeUserPlaylistFromFront(f).value();
  auto b = MakeUserPlaylistFromFront(f).value();
  EXPECT_NE(a.id, b.id);  // a fresh id on every call
  EXPECT_EQ(a.ToFront().id, a.id.Hex());
  // A present but empty id is parsed like any other and fails; only an absent one leads to a fresh
  // id.
  f.id = "";
  auto bad = MakeUserPlaylistFromFront(f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid playlist ID format: the provided hex string is not a valid ObjectID");
  // Upper-case input is accepted and comes back in lower case, because the reply prints the parsed
  // id and not the text received.
  f.id = "BBBBBBBBBBBBBBBBBBBBBBBB";
  auto p = MakeUserPlaylistFromFront(f).value();
  EXPECT_EQ(p.id, kPkg2);
  EXPECT_EQ(rec::ToJson(p.ToFront()).value(),
            R"({"id":"bbbbbbbbbbbbbbbbbbbbbbbb","name":"n","url":"u","select":true})");
}

TEST(DBSubscriberTest, Lookups) {
  const auto s = Sample();
  EXPECT_TRUE(s.ContainsPackage(kPkg2));
  EXPECT_FALSE(s.ContainsPackage(kId));
  EXPECT_TRUE(s.ContainsSubscription(kPkg));
  EXPECT_FALSE(s.ContainsSubscription(kPkg2));
  EXPECT_TRUE(s.ContainsUserStream("ch1", kPkg));
  EXPECT_FALSE(s.ContainsUserStream("ch1", kPkg2));  // right item, other package
  EXPECT_FALSE(s.ContainsUserStream("CH1", kPkg));   // byte for byte
  EXPECT_TRUE(s.ContainsUserVods("film", kPkg2));
  EXPECT_TRUE(s.ContainsUserEpisodes("ep", kPkg));
  // "film" is stored with this very package, but among the films, so the episode lookup must not
  // see it.
  EXPECT_FALSE(s.ContainsUserEpisodes("film", kPkg2));
  EXPECT_TRUE(s.ContainsUserSerial("ser", kPkg));
  EXPECT_FALSE(s.ContainsUserSerial("ser", kPkg2));

  auto links = s.GetIntegrationLinksByService(PaymentProvider::kStripe);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].iid, "cus_1");
  EXPECT_EQ(links[1].iid, "cus_2");
  EXPECT_TRUE(s.GetIntegrationLinksByService(PaymentProvider::kPaypal).empty());

  // The device is looked up in a copy of the record by the original's device id, which copying
  // preserves.
  auto copy = s;
  auto dev = copy.GetDevice(s.devices[0].id);
  ASSERT_TRUE(dev.has_value());
  dev->name = "changed";
  EXPECT_EQ(copy.devices[0].name, "TV");  // an independent copy
  EXPECT_FALSE(s.GetDevice(kId).has_value());
}

}  // namespace
}  // namespace brivkit_models

namespace brivkit_models {
namespace {

// A reply form goes back through the form's own validating decoder unchanged.
TEST(DBSubscriberTest, ReplyFormsDecodeBack) {
  // Follows the round trip a panel would make: record to reply, reply to JSON, JSON to edit form,
  // and edit form back to stored fields.
  const auto profile = Sample().ToFront(std::string("prov"));
  const auto json = rec::ToJson(profile).value();
  auto back = rec::FromJson<front::SubProfile>(json);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->servers, profile.servers);
  EXPECT_EQ(back->devices, profile.devices);
  EXPECT_TRUE(back->is_paid);
  EXPECT_TRUE(back->integration_links.empty());  // not read by the decoder
  auto edit = rec::FromJson<front::SubscriberEdit>(json);
  ASSERT_TRUE(edit.has_value()) << edit.error().message();
  // The creation date is handed in separately because the converter ignores the one in the form.
  auto fields = MakeSubscriberFromEditFront(*edit, Sample().created_date);
  ASSERT_TRUE(fields.has_value()) << fields.error().message();
  EXPECT_EQ(fields->servers, Sample().servers);
  EXPECT_EQ(fields->exp_date, Sample().exp_date);
  EXPECT_EQ(fields->password, "");  // the reply carried no digest
}

}  // namespace
}  // namespace brivkit_models
