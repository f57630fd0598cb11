// SubscriberCollection against devdb through the driver, opened the way the server opens it
// (so the unique indexes are in place). Every test starts with an empty "subscribers".
#include "src/app/store/subscriber_collection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lib/platform/mongo/bson.h"
#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
namespace rec = platform::record;
using brivkit_models::StatusSubscriber;
using brivkit_models::front::DeviceStatus;
using platform::ErrorKind;
using testing::devdb;
using testing::Json;

// An outcome in one line, so a table row states the exact text and the kind of failure.
template <class T>
std::string Describe(const Result<T>& r) {
  // The value is dropped on success, so the same template also takes Result<void>; tests that care
  // about the value check it separately.
  if (r) return "ok";
  const platform::Error& e = r.error();
  // The business check must stay first, because one error can be both. The missing-subscriber
  // error of the history setters is a business error and also answers true to Is(kNoDocuments).
  // With the order reversed it would read "no documents: ..." and the comparisons with
  // kSubscriberMissing would fail.
  const char* kind = e.IsBusiness()                   ? "business"
                     : e.Is(ErrorKind::kNoDocuments)  ? "no documents"
                     : e.Is(ErrorKind::kInvalidInput) ? "invalid input"
                     : e.Is(ErrorKind::kDuplicateKey) ? "duplicate key"
                     : e.Is(ErrorKind::kTimeout)      ? "timeout"
                                                      : "other";
  // Kind and message are joined so that one comparison fixes both. Two errors with the same text
  // but different kinds give different lines.
  return std::string(kind) + ": " + e.message();
}

// Most writes here give this text when their filter matches nothing, also when the subscriber
// exists but the addressed device, playlist or history entry does not. It does not prove that the
// subscriber itself is missing.
const std::string kSubscriberMissing = "business: subscriber with ID can't find";
// Expected from DeleteDeviceFromSubscriber, the write that tells a missing device from a missing
// subscriber.
const std::string kDeviceMissing = "business: device with ID can't find";
// Expected from the lookups and from the two find-and-modify edits, which pass on the driver's own
// error.
const std::string kNoDocuments = "no documents: mongo: no documents in result";

// Whole milliseconds, the resolution of a BSON date, so a value written and read back compares
// equal.
const rec::DateTime kCreated = rec::DateTime::FromUnixMillis(1'700'000'000'000);
const rec::DateTime kExpiry = rec::DateTime::FromUnixMillis(1'800'000'000'000);

// Builds a record that Create accepts. Email and sid are parameters because both have a unique
// index, so two records stored in one test must differ in both. The other values are fixed, and
// tests compare against them, for example first_name "Ann" after a refused update.
DBSubscriberFields Fields(std::string email, std::string sid) {
  DBSubscriberFields f;
  f.email = std::move(email);
  f.sid = std::move(sid);
  f.first_name = "Ann";
  f.last_name = "Lee";
  f.password = "5f933566e6a228758725650790720349";
  f.status = StatusSubscriber::kActive;
  f.exp_date = kExpiry;
  f.country = "DE";
  f.language = "de";
  // Stored as a 64-bit integer; the Create test checks the BSON type as well as the number.
  f.max_devices_count = 3;
  f.created_date = kCreated;
  return f;
}

// Sets just the plain parts of a device. Optional ones such as os, logins and active_duration stay
// unset, and tests rely on that to see what is stored for an absent part and how a first increment
// behaves.
DBDevice Device(const ObjectId& id, std::string name) {
  DBDevice d;
  d.id = id;
  d.name = std::move(name);
  d.status = DeviceStatus::kActive;
  // The starting point of the balance test: 1.0 plus an amount of -2.5 must give -1.5.
  d.balance = 1.0;
  d.created_date = kCreated;
  return d;
}

// The package id keeps its default, so entries built here differ by item id alone. Since history
// entries are keyed by item and package, a different id is enough to make a new entry.
UserStream Stream(std::string id) {
  UserStream s;
  s.id = std::move(id);
  return s;
}

// Connects each test to the database and gives it two ways in: repo_ for the operation under test,
// and raw() for seeding or inspecting documents without the repository's encoding and decoding.
// Add, Stored, StoredValue and Read are the usual steps built on these two.
class SubscriberCollectionTest : public ::testing::Test {
 protected:
  // A fatal failure in here makes googletest skip the test body, so the bodies may use repo_ and
  // raw() without checking the handle again.
  void SetUp() override {
    ASSERT_NE(devdb, nullptr) << "devdb did not start";
    // Opening goes through the server's own path because the duplicate-key tests depend on the
    // unique indexes it puts in place.
    auto opened = db_.InitializeMongoDataBase(devdb->uri());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    repo_ = db_.collection().subscriber_collection;
    // Must come before the first raw(), which dereferences the optional without a check.
    ASSERT_TRUE(repo_.handle().has_value());
    // The documents are deleted rather than the collection dropped, because a drop would take the
    // unique indexes with it.
    ASSERT_TRUE(raw().DeleteMany({}, Json("{}")).has_value());
  }

  // Bypasses SubscriberCollection, so a test can store documents the repository would not write,
  // such as a text status or a duplicate history entry, and see the stored BSON types. Valid once
  // SetUp has checked the handle.
  const mongo::Collection& raw() const { return *repo_.handle(); }

  DBSubscriber Add(std::string email, std::string sid = "") {
    if (sid.empty()) sid = "sid-" + email;
    auto created = repo_.Create({}, Fields(email, sid));
    EXPECT_TRUE(created.has_value()) << Describe(created);
    return created ? *created : DBSubscriber{};
  }

  // Reads the whole document as stored. A missing document is recorded as a failure and gives an
  // empty document, so StoredValue then answers "absent".
  mongo::Document Stored(const ObjectId& id) const {
    mongo::Builder filter;
    filter.AppendObjectId("_id", id);
    auto doc = raw().FindOne({}, *filter.Build());
    EXPECT_TRUE(doc.has_value()) << Describe(doc);
    return doc ? *doc : mongo::Document();
  }

  // The stored value at a dotted path as canonical JSON ({ "v" : ... }), so BSON types show;
  // "absent" when the path does not exist.
  std::string StoredValue(const ObjectId& id, std::string_view path) const {
    // The document is kept in a local because the element found below is reached through its view
    // and is still used when the answer is built.
    const mongo::Document doc = Stored(id);
    // A number in the path is an array index: "devices.0.name" is the name of the first device.
    auto element = doc.view().FindPath(path);
    if (!element) return "absent";
    mongo::Builder b;
    // BSON has no bare top-level value, so the element is wrapped under the key "v". That is why
    // the expected strings start with { "v" :.
    b.AppendElement("v", *element);
    return b.Build()->ToCanonicalJson();
  }

  // Reads through the repository, so decoding is tested along with the stored value. Use
  // StoredValue where null and absent, or two number types, must be told apart, because decoding
  // can hide that difference.
  DBSubscriber Read(const ObjectId& id) const {
    auto found = repo_.FindByID({}, id);
    EXPECT_TRUE(found.has_value()) << Describe(found);
    return found ? *found : DBSubscriber{};
  }

  // Declared before repo_, so it is destroyed after it and the opened database outlives the
  // repository taken from it.
  MongoDataBase db_;
  SubscriberCollection repo_;
};

TEST_F(SubscriberCollectionTest, WithoutAHandleEveryOperationAnswersInvalidInput) {
  // Built by the default constructor, so it holds no collection. The object is const because the
  // operations are const members.
  const SubscriberCollection none;
  const ObjectId id = ObjectId::Generate();
  // Holds one id on purpose. With a handle, an empty id list is a success for
  // RemoveServerFromSubscribers and ListProviderSubscribers, so an empty list here could hide a
  // missing handle check.
  const std::vector<ObjectId> ids{id};
  // Each call is wrapped to return its Describe line, which lets operations with different result
  // types share one table. The lambdas capture locals by reference and are run before this scope
  // ends.
  const std::vector<std::pair<const char*, std::function<std::string()>>> ops = {
      {"Create", [&] { return Describe(none.Create({}, Fields("a@b.cd", "1"))); }},
      {"Update", [&] { return Describe(none.Update({}, id, Fields("a@b.cd", "1"))); }},
      {"Delete", [&] { return Describe(none.Delete({}, id)); }},
      {"FindByID", [&] { return Describe(none.FindByID({}, id)); }},
      {"FindByEmail", [&] { return Describe(none.FindByEmail({}, "a@b.cd")); }},
      {"FindBySubscriberCode", [&] { return Describe(none.FindBySubscriberCode({}, "1")); }},
      {"FindByIntegrationLink",
       [&] { return Describe(none.FindByIntegrationLink({}, PaymentProvider::kStripe, "c")); }},
      {"FindByPaymentCustomerID", [&] { return Describe(none.FindByPaymentCustomerID({}, "c")); }},
      {"CheckPresentEmail", [&] { return Describe(none.CheckPresentEmail({}, "a@b.cd")); }},
      {"ActivateStatusSubscriber",
       [&] { return Describe(none.ActivateStatusSubscriber({}, "a@b.cd")); }},
      {"UpdatePassword", [&] { return Describe(none.UpdatePassword({}, id, "x")); }},
      {"UpdateExpTimeSubscriber",
       [&] { return Describe(none.UpdateExpTimeSubscriber({}, id, kExpiry)); }},
      {"Count", [&] { return Describe(none.Count({})); }},
      {"AddDeviceToSubscriber",
       [&] { return Describe(none.AddDeviceToSubscriber({}, id, Device(id, "tv"))); }},
      {"DeleteDeviceFromSubscriber",
       [&] { return Describe(none.DeleteDeviceFromSubscriber({}, id, id)); }},
      {"EditDeviceToSubscriber",
       [&] {
         return Describe(none.EditDeviceToSubscriber({}, id, id, "tv", DeviceStatus::kActive));
       }},
      {"AddDeviceInfoToSubscriber",
       [&] { return Describe(none.AddDeviceInfoToSubscriber({}, id, Device(id, "tv"))); }},
      {"AddUserLoginForDevice",
       [&] { return Describe(none.AddUserLoginForDevice({}, id, id, DBDeviceLoginInfo{})); }},
      {"AddOnlineDurationForDevice",
       [&] { return Describe(none.AddOnlineDurationForDevice({}, id, id, 1, kCreated)); }},
      {"AddBalanceForDevice", [&] { return Describe(none.AddBalanceForDevice({}, id, id, 1)); }},
      {"AddPlaylistToSubscriber",
       [&] { return Describe(none.AddPlaylistToSubscriber({}, id, UserPlaylist{})); }},
      {"RemovePlaylistFromSubscriber",
       [&] { return Describe(none.RemovePlaylistFromSubscriber({}, id, id)); }},
      {"EditPlaylistToSubscriber",
       [&] { return Describe(none.EditPlaylistToSubscriber({}, id, id, UserPlaylist{})); }},
      {"SetSlectedPlaylistToSubscriber",
       [&] { return Describe(none.SetSlectedPlaylistToSubscriber({}, id, id, true)); }},
      {"GetPlaylistFromSubscriber",
       [&] { return Describe(none.GetPlaylistFromSubscriber({}, id)); }},
      {"AddSubscription", [&] { return Describe(none.AddSubscription({}, id, id)); }},
      {"RemoveSubscription", [&] { return Describe(none.RemoveSubscription({}, id, id)); }},
      {"RemoveServerFromSubscribers",
       [&] { return Describe(none.RemoveServerFromSubscribers({}, ids, id)); }},
      {"AddUserStream", [&] { return Describe(none.AddUserStream({}, id, UserStream{})); }},
      {"AddUserVod", [&] { return Describe(none.AddUserVod({}, id, UserStream{})); }},
      {"AddUserEpisode", [&] { return Describe(none.AddUserEpisode({}, id, UserStream{})); }},
      {"AddUserSerial", [&] { return Describe(none.AddUserSerial({}, id, UserSerial{})); }},
      {"SetFavoriteStream",
       [&] { return Describe(none.SetFavoriteStream({}, id, "s", id, true)); }},
      {"SetFavoriteVod", [&] { return Describe(none.SetFavoriteVod({}, id, "s", id, true)); }},
      {"SetFavoriteEpisode",
       [&] { return Describe(none.SetFavoriteEpisode({}, id, "s", id, true)); }},
      {"SetFavoriteSerial",
       [&] { return Describe(none.SetFavoriteSerial({}, id, "s", id, true)); }},
      {"SetRecentStream", [&] { return Describe(none.SetRecentStream({}, id, "s", id, 1)); }},
      {"SetRecentVod", [&] { return Describe(none.SetRecentVod({}, id, "s", id, 1)); }},
      {"SetRecentEpisode", [&] { return Describe(none.SetRecentEpisode({}, id, "s", id, 1)); }},
      {"SetRecentSerial", [&] { return Describe(none.SetRecentSerial({}, id, "s", id, 1)); }},
      {"SetInterruptStream", [&] { return Describe(none.SetInterruptStream({}, id, "s", id, 1)); }},
      {"SetInterruptVod", [&] { return Describe(none.SetInterruptVod({}, id, "s", id, 1)); }},
      {"SetInterruptEpisode",
       [&] { return Describe(none.SetInterruptEpisode({}, id, "s", id, 1)); }},
      {"List", [&] { return Describe(none.List({})); }},
      {"ListProviderSubscribers", [&] { return Describe(none.ListProviderSubscribers({}, ids)); }},
      {"ListWithFilter", [&] { return Describe(none.ListWithFilter({}, "", std::nullopt, 0, 0)); }},
      {"CountWithFilter", [&] { return Describe(none.CountWithFilter({}, "", std::nullopt)); }},
  };
  // The first half is the label from Describe and the second the error's own message. EXPECT with
  // the name lets one run report each operation that answers something else.
  for (const auto& [name, op] : ops) EXPECT_EQ(op(), "invalid input: invalid input") << name;
}

// ---- Accounts and lookups ----

TEST_F(SubscriberCollectionTest, CreateStoresEmptyListsAsArraysAndExactlyTheGivenLinks) {
  DBSubscriberFields fields = Fields("a@b.cd", "111");
  // A link already in the record, there to show that Create takes the links from its own argument:
  // this PayPal entry must appear neither in the reply nor in the store.
  fields.ilinks = std::vector<IntegrationLink>{{PaymentProvider::kPaypal, "old", ""}};
  const std::vector<IntegrationLink> links = {{PaymentProvider::kStripe, "cus_1", ""},
                                              {PaymentProvider::kTelegram, "42", "ann"}};
  // The second link has a username and the first has none, which covers both stored shapes of a
  // link.
  auto created = repo_.Create({}, fields, links);
  ASSERT_TRUE(created.has_value()) << Describe(created);
  // The id in the reply is the one the following reads use to find the stored document.
  EXPECT_FALSE(created->id.IsZero());
  EXPECT_EQ(created->ilinks, links);
  EXPECT_EQ(created->email, "a@b.cd");

  // An empty list must be stored as an array, not as null, since MongoDB refuses $push and $pull
  // on a field that holds null. The first device or playlist added later depends on this.
  for (const char* key : {"devices", "subscriptions", "playlists", "servers"})
    EXPECT_EQ(StoredValue(created->id, key), R"({ "v" : [  ] })") << key;
  // The provider is stored as a 32-bit number, 0 for kStripe and 5 for kTelegram here, and the
  // order of the links is kept. The empty username of the first link is left out rather than
  // stored as an empty string.
  EXPECT_EQ(StoredValue(created->id, "ilinks"),
            R"({ "v" : [ { "type" : { "$numberInt" : "0" }, "iid" : "cus_1" }, )"
            R"({ "type" : { "$numberInt" : "5" }, "iid" : "42", "username" : "ann" } ] })");
  // A record without a phone stores no phone key at all.
  EXPECT_EQ(StoredValue(created->id, "phone"), "absent");
  EXPECT_EQ(StoredValue(created->id, "max_devices_count"), R"({ "v" : { "$numberLong" : "3" } })");

  // Without links, ilinks holds no list, whatever the record held.
  fields.email = "bare@b.cd";
  // Email and sid both need new values, or the second Create would be refused by a unique index
  // before it reached the case under test.
  fields.sid = "112";
  // The record still carries the PayPal link set above, but no links argument is passed, so the
  // stored value must be null.
  auto bare = repo_.Create({}, fields);
  ASSERT_TRUE(bare.has_value()) << Describe(bare);
  // Null is kept apart from an empty list both in the reply and in the store; reading it back
  // still gives a list that callers can iterate over.
  EXPECT_TRUE(bare->ilinks.IsNull());
  EXPECT_EQ(StoredValue(bare->id, "ilinks"), R"({ "v" : null })");
  EXPECT_TRUE(Read(bare->id).ilinks.empty());
}

TEST_F(SubscriberCollectionTest, CreateWithATakenEmailOrSidGivesTheDuplicateKeyError) {
  Add("a@b.cd", "111");
  const std::pair<const char*, DBSubscriberFields> cases[] = {
      {"same email", Fields("a@b.cd", "222")},
      {"same sid", Fields("other@b.cd", "111")},
  };
  for (const auto& [name, fields] : cases) {
    auto created = repo_.Create({}, fields);
    // Only the start of the message is compared, because the server goes on with details such as
    // the index and the value.
    EXPECT_TRUE(Describe(created).starts_with("duplicate key: E11000 duplicate key error"))
        << name << ": " << Describe(created);
  }
  // A failed count becomes -1 and so cannot pass for a real number. The answer 1 shows that
  // neither refused insert left a document behind.
  EXPECT_EQ(repo_.CountWithFilter({}, "", std::nullopt).value_or(-1), 1);
}

TEST_F(SubscriberCollectionTest, UpdateSetsTheAccountKeysOnlyAndReturnsWhatWasPassed) {
  DBSubscriber stored = Add("a@b.cd", "111");
  const ObjectId device = ObjectId::Generate();
  // The device and the history entry give the update something to destroy, if it replaced the
  // document instead of setting single keys.
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, stored.id, Device(device, "tv"))), "ok");
  ASSERT_EQ(Describe(repo_.AddUserVod({}, stored.id, Stream("v1"))), "ok");

  DBSubscriberFields edit = Fields("new@b.cd", "999");  // sid must not be written
  // An absent phone is written as null by Update, while Create leaves the key out. Both mean no
  // phone, so a query on the stored field has to allow for both forms.
  edit.phone = std::nullopt;
  edit.details = "vip";
  edit.first_name = "Bo";
  edit.status = StatusSubscriber::kNotActive;
  edit.servers = {ObjectId::Generate()};
  edit.ilinks = std::vector<IntegrationLink>{{PaymentProvider::kMMG, "m1", ""}};
  edit.devices.clear();                         // must not be written
  edit.subscriptions = {ObjectId::Generate()};  // must not be written
  // Differs from kCreated, so the check further down can tell whether this key was written.
  edit.created_date = rec::DateTime::FromUnixMillis(5);

  auto updated = repo_.Update({}, stored.id, edit);
  ASSERT_TRUE(updated.has_value()) << Describe(updated);
  // The reply is built from the arguments, not read back.
  EXPECT_EQ(updated->id, stored.id);
  // The reply repeats the sid that was passed although the store still holds "111". A caller that
  // needs the stored values of keys Update does not write must read the document again.
  EXPECT_EQ(updated->sid, "999");
  EXPECT_EQ(updated->subscriptions.size(), 1u);

  // The checks from here on use the stored document, since the reply would show the passed values
  // even if nothing had been written.
  const DBSubscriber after = Read(stored.id);
  EXPECT_EQ(after.email, "new@b.cd");
  EXPECT_EQ(after.first_name, "Bo");
  EXPECT_EQ(after.status, StatusSubscriber::kNotActive);
  EXPECT_EQ(after.servers, edit.servers);
  EXPECT_EQ(after.ilinks, edit.ilinks);
  EXPECT_EQ(after.details, "vip");
  // Checked on the raw value, because decoding alone would not show whether null was stored or the
  // key was missing.
  EXPECT_EQ(StoredValue(stored.id, "phone"), R"({ "v" : null })");
  EXPECT_EQ(after.sid, "111");
  EXPECT_EQ(after.created_date, kCreated);
  // Devices, subscriptions and history have their own operations. If Update wrote them from its
  // argument, editing an account would wipe them.
  ASSERT_EQ(after.devices.size(), 1u);
  EXPECT_EQ(after.devices[0].id, device);
  EXPECT_TRUE(after.subscriptions.empty());
  ASSERT_EQ(after.vods.size(), 1u);

  // The same values again match without changing anything: success.
  EXPECT_EQ(Describe(repo_.Update({}, stored.id, edit)), "ok");
  // An unknown id matches nothing and is an error, while the repeated update above matches without
  // changing anything and is a success. The result therefore depends on the matched count, not on
  // the modified count.
  EXPECT_EQ(Describe(repo_.Update({}, ObjectId::Generate(), edit)), kSubscriberMissing);

  // Another subscriber's address is refused by the unique index, and nothing changes.
  DBSubscriber other = Add("c@b.cd", "333");
  // Only the email clashes; the changed first name is there to show whether part of the update got
  // through.
  DBSubscriberFields taken = Fields("new@b.cd", "333");
  taken.first_name = "Changed";
  auto refused = repo_.Update({}, other.id, taken);
  EXPECT_TRUE(Describe(refused).starts_with("duplicate key: E11000")) << Describe(refused);
  // The command applies to the document as a whole or not at all, so the name stays as it was when
  // the email is refused.
  EXPECT_EQ(Read(other.id).first_name, "Ann");
}

TEST_F(SubscriberCollectionTest, DeleteRemovesOneSubscriberAndReportsAMissingOne) {
  DBSubscriber kept = Add("keep@b.cd");
  DBSubscriber gone = Add("gone@b.cd");
  EXPECT_EQ(Describe(repo_.Delete({}, gone.id)), "ok");
  EXPECT_EQ(Describe(repo_.FindByID({}, gone.id)), kNoDocuments);
  // Deleting twice is not a silent success: the second call deletes nothing and reports the
  // subscriber as missing.
  EXPECT_EQ(Describe(repo_.Delete({}, gone.id)), kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.FindByID({}, kept.id)), "ok");
}

TEST_F(SubscriberCollectionTest, LookupsFindByTheirKeysAndMissWithTheNoDocumentError) {
  // The mixed case is stored as given, and the lookups below show that the email must be passed in
  // exactly that form.
  DBSubscriberFields fields = Fields("Ann@B.cd", "777");
  // Two links with different providers on one subscriber make it possible to ask for a type and an
  // id that both occur, but not in the same link.
  const std::vector<IntegrationLink> links = {{PaymentProvider::kStripe, "cus_1", ""},
                                              {PaymentProvider::kPaypal, "pp_9", ""}};
  auto ann = repo_.Create({}, fields, links);
  ASSERT_TRUE(ann.has_value()) << Describe(ann);
  Add("other@b.cd", "778");

  struct Case {
    const char* name;
    std::function<Result<DBSubscriber>()> op;
    bool found;
  };
  // Keys are compared whole: "77" does not find "777" and "cus" does not find "cus_1".
  // FindByIntegrationLink needs type and id in one link, whereas FindByPaymentCustomerID ignores
  // the type and so finds both "cus_1" of Stripe and "pp_9" of PayPal.
  const Case cases[] = {
      {"by id", [&] { return repo_.FindByID({}, ann->id); }, true},
      {"by unknown id", [&] { return repo_.FindByID({}, ObjectId::Generate()); }, false},
      {"by email", [&] { return repo_.FindByEmail({}, "Ann@B.cd"); }, true},
      {"by email in other case", [&] { return repo_.FindByEmail({}, "ann@b.cd"); }, false},
      {"by code", [&] { return repo_.FindBySubscriberCode({}, "777"); }, true},
      {"by unknown code", [&] { return repo_.FindBySubscriberCode({}, "77"); }, false},
      {"by link", [&] { return repo_.FindByIntegrationLink({}, PaymentProvider::kPaypal, "pp_9"); },
       true},
      // type of one link, id of the other: one link must hold both.
      {"by link across two links",
       [&] { return repo_.FindByIntegrationLink({}, PaymentProvider::kStripe, "pp_9"); }, false},
      {"by customer id of one provider", [&] { return repo_.FindByPaymentCustomerID({}, "cus_1"); },
       true},
      {"by customer id of another provider",
       [&] { return repo_.FindByPaymentCustomerID({}, "pp_9"); }, true},
      {"by unknown customer id", [&] { return repo_.FindByPaymentCustomerID({}, "cus"); }, false},
  };
  for (const Case& c : cases) {
    auto r = c.op();
    if (c.found) {
      // Has to be an ASSERT, because the next lines dereference the result.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << Describe(r);
      EXPECT_EQ(r->id, ann->id) << c.name;
      EXPECT_EQ(r->email, "Ann@B.cd") << c.name;
      EXPECT_EQ(r->ilinks, links) << c.name;
    } else {
      EXPECT_EQ(Describe(r), kNoDocuments) << c.name;
    }
  }
}

TEST_F(SubscriberCollectionTest, CheckPresentEmailValidatesThenLooksTheAddressUp) {
  Add("taken@b.cd");
  // A missing email and an empty one give different messages, and neither is a business error,
  // unlike an address that is already taken. No email is a duplicate merely because its letters
  // match in another case.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"taken@b.cd", "business: email already signed up"},
      {"free@b.cd", "ok"},
      {"Taken@b.cd", "ok"},  // exact comparison
      {std::nullopt, "other: email is required"},
      {"", "other: email cannot be empty"},
  };
  for (const auto& [email, expected] : cases)
    EXPECT_EQ(Describe(repo_.CheckPresentEmail({}, email)), expected) << email.value_or("<none>");

  // Only the prefix is compared, since the rest of the message describes the particular fault in
  // the address.
  auto malformed = repo_.CheckPresentEmail({}, "not an address");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().message().starts_with("invalid email format: "))
      << malformed.error().message();
  EXPECT_FALSE(malformed.error().IsBusiness());

  // A failed lookup is not a taken address: the failure itself comes back.
  const Ctx passed(Ctx::Clock::now() - std::chrono::seconds(1));
  // The context's deadline lies one second in the past, so the lookup fails with a timeout. The
  // address is free in this test; if a failed lookup counted as "not found", the call would answer
  // ok and a sign-up would go ahead without the check.
  auto failed = repo_.CheckPresentEmail(passed, "free@b.cd");
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().Is(ErrorKind::kTimeout)) << Describe(failed);
  EXPECT_FALSE(failed.error().IsBusiness());
}

TEST_F(SubscriberCollectionTest, AccountFieldWritesChangeOneKeyAndReportAMissingSubscriber) {
  // Starts out not active, so the stored 1 checked below must come from ActivateStatusSubscriber.
  DBSubscriberFields inactive = Fields("new@b.cd", "1");
  inactive.status = StatusSubscriber::kNotActive;
  auto created = repo_.Create({}, inactive);
  ASSERT_TRUE(created.has_value()) << Describe(created);
  const ObjectId id = created->id;
  const ObjectId unknown = ObjectId::Generate();

  EXPECT_EQ(Describe(repo_.ActivateStatusSubscriber({}, "new@b.cd")), "ok");
  // The status is stored as a 32-bit number, not as text; a document with the text "active" fails
  // to decode, as the list tests show.
  EXPECT_EQ(StoredValue(id, "status"), R"({ "v" : { "$numberInt" : "1" } })");
  EXPECT_EQ(Describe(repo_.ActivateStatusSubscriber({}, "new@b.cd")), "ok");  // already active
  EXPECT_EQ(Describe(repo_.ActivateStatusSubscriber({}, "nobody@b.cd")), kSubscriberMissing);

  // The string is stored exactly as passed. The repository does no hashing, so the caller has to
  // hand over the value in the form that later comparisons expect.
  EXPECT_EQ(Describe(repo_.UpdatePassword({}, id, "d47674ac2c7e54972b55dccb0338e717")), "ok");
  EXPECT_EQ(Read(id).password, "d47674ac2c7e54972b55dccb0338e717");
  EXPECT_EQ(Describe(repo_.UpdatePassword({}, unknown, "x")), kSubscriberMissing);

  // The odd 123 milliseconds would be lost if the date were cut to whole seconds on the way to the
  // store.
  const auto later = rec::DateTime::FromUnixMillis(1'900'000'000'123);
  EXPECT_EQ(Describe(repo_.UpdateExpTimeSubscriber({}, id, later)), "ok");
  EXPECT_EQ(StoredValue(id, "exp_date"),
            R"({ "v" : { "$date" : { "$numberLong" : "1900000000123" } } })");
  EXPECT_EQ(Describe(repo_.UpdateExpTimeSubscriber({}, unknown, later)), kSubscriberMissing);

  Add("second@b.cd");
  // Count takes in all subscribers, here the one created first and the one just added.
  EXPECT_EQ(repo_.Count({}).value_or(-1), 2);
}

// ---- Devices ----

TEST_F(SubscriberCollectionTest, DevicesAreAddedWithoutChecksAndDeletedByIdWithTwoMisses) {
  DBSubscriber s = Add("a@b.cd");
  // The first id is given to two devices, the second to one, so a delete by the first must leave
  // exactly one member.
  const ObjectId twice = ObjectId::Generate(), other = ObjectId::Generate();
  EXPECT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, Device(twice, "tv"))), "ok");
  EXPECT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, Device(twice, "tv copy"))), "ok");
  EXPECT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, Device(other, "phone"))), "ok");
  // The append does not look for an existing id, so repeating the call adds a second member. A
  // caller that needs unique devices has to see to that itself.
  ASSERT_EQ(Read(s.id).devices.size(), 3u);
  // A fresh device has no optional part stored.
  EXPECT_EQ(StoredValue(s.id, "devices.0.active_duration"), "absent");

  EXPECT_EQ(Describe(repo_.DeleteDeviceFromSubscriber({}, s.id, twice)), "ok");
  const DBSubscriber after = Read(s.id);
  ASSERT_EQ(after.devices.size(), 1u);  // both members with that id are gone
  EXPECT_EQ(after.devices[0].id, other);

  // The subscriber is there but the device is gone, which gives the device error. With an unknown
  // subscriber, below, the subscriber error comes instead, even though the device id exists under
  // another account.
  EXPECT_EQ(Describe(repo_.DeleteDeviceFromSubscriber({}, s.id, twice)), kDeviceMissing);
  EXPECT_EQ(Describe(repo_.DeleteDeviceFromSubscriber({}, ObjectId::Generate(), other)),
            kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.AddDeviceToSubscriber({}, ObjectId::Generate(), Device(other, "x"))),
            kSubscriberMissing);
}

TEST_F(SubscriberCollectionTest, EditDeviceChangesTheFirstMatchAndReturnsItAsStored) {
  DBSubscriber s = Add("a@b.cd");
  const ObjectId id = ObjectId::Generate();
  DBDevice tv = Device(id, "tv");
  // Balance, login and os are set because the edit does not receive them; finding them in the
  // reply proves that it comes from the stored device and not from the arguments.
  tv.balance = 4.5;
  tv.logins = std::vector<DBDeviceLoginInfo>{{"1.2.3.4", kCreated, "0.0,0.0", "Unknown", "UN"}};
  tv.os = brivkit_models::DeviceOS{"android", "13", "arm64", 4096, 1024};
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, tv)), "ok");
  // A second member with the same id shows how far the positional update reaches: the first match
  // changes and this one keeps its name.
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, Device(id, "second copy"))), "ok");

  auto edited = repo_.EditDeviceToSubscriber({}, s.id, id, "living room", DeviceStatus::kBanned);
  ASSERT_TRUE(edited.has_value()) << Describe(edited);
  EXPECT_EQ(edited->id, id);
  EXPECT_EQ(edited->name, "living room");
  EXPECT_EQ(edited->status, DeviceStatus::kBanned);
  // Also confirms that the edit sets single keys of the member: replacing the whole device would
  // have lost the balance, the login and the os.
  EXPECT_EQ(edited->balance, 4.5);
  ASSERT_EQ(edited->logins.size(), 1u);
  EXPECT_EQ(edited->logins[0], tv.logins[0]);
  ASSERT_TRUE(edited->os.has_value());
  EXPECT_EQ(edited->os->ram_total, 4096u);
  EXPECT_EQ(edited->created_date, kCreated);
  EXPECT_EQ(Read(s.id).devices[1].name, "second copy");

  // Both misses give the driver's no-document error, as in a lookup. Code that handles the
  // business error of the other device writes will not catch this one.
  EXPECT_EQ(Describe(repo_.EditDeviceToSubscriber({}, s.id, ObjectId::Generate(), "x",
                                                  DeviceStatus::kActive)),
            kNoDocuments);
  EXPECT_EQ(Describe(repo_.EditDeviceToSubscriber({}, ObjectId::Generate(), id, "x",
                                                  DeviceStatus::kActive)),
            kNoDocuments);
}

TEST_F(SubscriberCollectionTest, DeviceInfoSetsFiveKeysAndLeavesTheRestAlone) {
  DBSubscriber s = Add("a@b.cd");
  const ObjectId id = ObjectId::Generate();
  DBDevice stored = Device(id, "tv");
  stored.balance = 2.0;
  // Given a value so that the null found after the call must have been written by it.
  stored.os = brivkit_models::DeviceOS{"android", "13", "arm64", 1, 1};
  stored.cpu_brand = "ARM";
  stored.logins = std::vector<DBDeviceLoginInfo>{{"1.2.3.4", kCreated, "1,2", "Riga", "LV"}};
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, stored)), "ok");

  // Carries no os and no cpu_brand, although the stored device has both. The operation finds the
  // device by the id inside this value, not by a separate argument.
  DBDevice info = Device(id, "renamed");
  info.status = DeviceStatus::kNotActive;
  info.balance = 99;  // not written
  info.project = brivkit_models::DeviceProject{"player", "1.2.3"};
  EXPECT_EQ(Describe(repo_.AddDeviceInfoToSubscriber({}, s.id, info)), "ok");

  EXPECT_EQ(StoredValue(s.id, "devices.0.name"), R"({ "v" : "renamed" })");
  EXPECT_EQ(StoredValue(s.id, "devices.0.status"), R"({ "v" : { "$numberInt" : "0" } })");
  // A part missing from the report is stored as null and replaces the old value. The five keys
  // (name, status, os, cpu_brand, project) are overwritten together, so a caller with partial
  // information erases what it leaves out.
  EXPECT_EQ(StoredValue(s.id, "devices.0.os"), R"({ "v" : null })");
  EXPECT_EQ(StoredValue(s.id, "devices.0.cpu_brand"), R"({ "v" : null })");
  EXPECT_EQ(StoredValue(s.id, "devices.0.project"),
            R"({ "v" : { "project" : "player", "version" : "1.2.3" } })");
  // at() throws if the list is empty, which ends the test with a clear failure instead of reading
  // past the end.
  const DBDevice after = Read(s.id).devices.at(0);
  EXPECT_EQ(after.balance, 2.0);
  EXPECT_EQ(after.logins.size(), 1u);
  EXPECT_EQ(after.created_date, kCreated);

  // One filter covers subscriber and device, so an unknown device is reported as a missing
  // subscriber here.
  EXPECT_EQ(Describe(repo_.AddDeviceInfoToSubscriber({}, s.id, Device(ObjectId::Generate(), "x"))),
            kSubscriberMissing);
}

TEST_F(SubscriberCollectionTest, LoginsOnlineTimeAndBalanceAccumulateOnTheDevice) {
  DBSubscriber s = Add("a@b.cd");
  const ObjectId id = ObjectId::Generate();
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, s.id, Device(id, "tv"))), "ok");

  const DBDeviceLoginInfo first{"1.1.1.1", kCreated, "1,1", "Riga", "LV"};
  const DBDeviceLoginInfo second{"2.2.2.2", kExpiry, "2,2", "Oslo", "NO"};
  EXPECT_EQ(Describe(repo_.AddUserLoginForDevice({}, s.id, id, first)), "ok");
  EXPECT_EQ(Describe(repo_.AddUserLoginForDevice({}, s.id, id, second)), "ok");

  const auto at = rec::DateTime::FromUnixMillis(1'750'000'000'000);
  // The new device has no active_duration yet. The increment creates the key and counts from zero,
  // giving 1500, so no separate initial write is needed.
  EXPECT_EQ(Describe(repo_.AddOnlineDurationForDevice({}, s.id, id, 1500, at)), "ok");
  EXPECT_EQ(StoredValue(s.id, "devices.0.active_duration"),
            R"({ "v" : { "$numberLong" : "1500" } })");
  EXPECT_EQ(Describe(repo_.AddOnlineDurationForDevice({}, s.id, id, 500, at)), "ok");

  // A negative amount is a charge. The balance may go below zero: 1.0 - 2.5 = -1.5, with no lower
  // bound applied by the repository.
  EXPECT_EQ(Describe(repo_.AddBalanceForDevice({}, s.id, id, -2.5)), "ok");

  const DBDevice after = Read(s.id).devices.at(0);
  ASSERT_EQ(after.logins.size(), 2u);
  EXPECT_EQ(after.logins[0], first);
  EXPECT_EQ(after.logins[1], second);
  // 1500 + 500: the second call adds to the stored duration instead of replacing it.
  EXPECT_EQ(after.active_duration, 2000);
  // The same call that adds the duration also stores the given time as last activity, so the two
  // cannot drift apart through a failure in between.
  EXPECT_EQ(after.last_active, at);
  EXPECT_EQ(after.balance, -1.5);

  const ObjectId unknown = ObjectId::Generate();
  // An unknown device under a known subscriber gives the same answer as an unknown subscriber, as
  // with the device information above.
  EXPECT_EQ(Describe(repo_.AddUserLoginForDevice({}, s.id, unknown, first)), kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.AddOnlineDurationForDevice({}, s.id, unknown, 1, at)),
            kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.AddBalanceForDevice({}, unknown, id, 1)), kSubscriberMissing);
}

// ---- Playlists and subscriptions ----

TEST_F(SubscriberCollectionTest, PlaylistsAreAddedSelectedEditedReadAndRemoved) {
  DBSubscriber s = Add("a@b.cd");
  // A subscriber without playlists is a success with an empty list; the error is kept for an
  // unknown subscriber, checked at the end of this test.
  EXPECT_EQ(Describe(repo_.GetPlaylistFromSubscriber({}, s.id)), "ok");
  EXPECT_TRUE(repo_.GetPlaylistFromSubscriber({}, s.id)->empty());

  // Stored as selected, so the edit below, which passes false, can show that it leaves the flag
  // alone.
  const UserPlaylist one{ObjectId::Generate(), "one", "http://a/1.m3u", true};
  const UserPlaylist two{ObjectId::Generate(), "two", "http://a/2.m3u", false};
  EXPECT_EQ(Describe(repo_.AddPlaylistToSubscriber({}, s.id, one)), "ok");
  EXPECT_EQ(Describe(repo_.AddPlaylistToSubscriber({}, s.id, two)), "ok");

  // Selecting the second leaves the first selected too.
  EXPECT_EQ(Describe(repo_.SetSlectedPlaylistToSubscriber({}, s.id, two.id, true)), "ok");

  // The edit writes name and url only; select stays as stored and comes back so.
  const UserPlaylist edit{ObjectId::Generate(), "renamed", "http://b/1.m3u", false};
  // The playlist is addressed by the argument one.id. The id inside the edit value is a different,
  // fresh one and must not replace the stored id, or the playlist could no longer be found under
  // its old id.
  auto edited = repo_.EditPlaylistToSubscriber({}, s.id, one.id, edit);
  ASSERT_TRUE(edited.has_value()) << Describe(edited);
  EXPECT_EQ(edited->id, one.id);
  EXPECT_EQ(edited->name, "renamed");
  EXPECT_EQ(edited->url, "http://b/1.m3u");
  EXPECT_TRUE(edited->select);

  auto lists = repo_.GetPlaylistFromSubscriber({}, s.id);
  ASSERT_TRUE(lists.has_value()) << Describe(lists);
  // The edit changes the member in place, so the order of addition is kept.
  ASSERT_EQ(lists->size(), 2u);
  EXPECT_EQ((*lists)[0].name, "renamed");
  EXPECT_TRUE((*lists)[0].select);
  EXPECT_EQ((*lists)[1].id, two.id);
  EXPECT_TRUE((*lists)[1].select);

  // A playlist id that is not in the list is no error (unlike devices).
  EXPECT_EQ(Describe(repo_.RemovePlaylistFromSubscriber({}, s.id, ObjectId::Generate())), "ok");
  EXPECT_EQ(repo_.GetPlaylistFromSubscriber({}, s.id)->size(), 2u);
  EXPECT_EQ(Describe(repo_.RemovePlaylistFromSubscriber({}, s.id, one.id)), "ok");
  ASSERT_EQ(repo_.GetPlaylistFromSubscriber({}, s.id)->size(), 1u);

  const ObjectId unknown = ObjectId::Generate();
  // The playlist was removed just above, so this is the case of a known subscriber without the
  // playlist; the next line covers an unknown subscriber. The find-and-modify gives the same error
  // for both.
  EXPECT_EQ(Describe(repo_.EditPlaylistToSubscriber({}, s.id, one.id, edit)), kNoDocuments);
  EXPECT_EQ(Describe(repo_.EditPlaylistToSubscriber({}, unknown, two.id, edit)), kNoDocuments);
  // Selecting is a plain update, so the same missing playlist is reported here as a business error
  // and not as the driver's no-document error.
  EXPECT_EQ(Describe(repo_.SetSlectedPlaylistToSubscriber({}, s.id, one.id, true)),
            kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.AddPlaylistToSubscriber({}, unknown, one)), kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.RemovePlaylistFromSubscriber({}, unknown, one.id)), kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.GetPlaylistFromSubscriber({}, unknown)), kNoDocuments);
}

TEST_F(SubscriberCollectionTest, SubscriptionIdsArePushedAgainAndPulledEverywhere) {
  DBSubscriber s = Add("a@b.cd");
  const ObjectId sub = ObjectId::Generate(), kept = ObjectId::Generate();
  EXPECT_EQ(Describe(repo_.AddSubscription({}, s.id, sub)), "ok");
  EXPECT_EQ(Describe(repo_.AddSubscription({}, s.id, kept)), "ok");
  EXPECT_EQ(Describe(repo_.AddSubscription({}, s.id, sub)), "ok");
  // The append does not check for an id already present, so adding the same subscription twice
  // stores it twice.
  EXPECT_EQ(Read(s.id).subscriptions, (std::vector<ObjectId>{sub, kept, sub}));

  EXPECT_EQ(Describe(repo_.RemoveSubscription({}, s.id, sub)), "ok");
  // One removal takes out both copies, so a repeated append needs no repeated removal.
  EXPECT_EQ(Read(s.id).subscriptions, (std::vector<ObjectId>{kept}));
  EXPECT_EQ(Describe(repo_.RemoveSubscription({}, s.id, sub)), "ok");  // not present

  const ObjectId unknown = ObjectId::Generate();
  EXPECT_EQ(Describe(repo_.AddSubscription({}, unknown, sub)), kSubscriberMissing);
  EXPECT_EQ(Describe(repo_.RemoveSubscription({}, unknown, sub)), kSubscriberMissing);
}

TEST_F(SubscriberCollectionTest, RemoveServerPullsThePackageFromListedSubscribersOnly) {
  const ObjectId package = ObjectId::Generate(), other = ObjectId::Generate();
  std::vector<ObjectId> ids;
  for (const char* email : {"a@b.cd", "b@b.cd", "c@b.cd"}) {
    DBSubscriberFields f = Fields(email, email);
    // The package stands twice around another id, which shows that each occurrence is pulled and
    // the neighbour stays.
    f.servers = {package, other, package};
    auto created = repo_.Create({}, f);
    ASSERT_TRUE(created.has_value()) << Describe(created);
    ids.push_back(created->id);
  }
  // An empty list selects no one and is a success, not an error and not a request to change
  // everybody.
  EXPECT_EQ(Describe(repo_.RemoveServerFromSubscribers({}, {}, package)), "ok");
  const std::vector<ObjectId> unknown{ObjectId::Generate()};
  // Unlike the operations on a single subscriber, this one does not report ids that match nothing,
  // so the caller cannot tell from the result how many were changed.
  EXPECT_EQ(Describe(repo_.RemoveServerFromSubscribers({}, unknown, package)), "ok");
  EXPECT_EQ(Read(ids[0]).servers.size(), 3u);

  // The unknown id among known ones does not stop the others from being updated.
  const std::vector<ObjectId> listed{ids[0], ids[1], ObjectId::Generate()};
  EXPECT_EQ(Describe(repo_.RemoveServerFromSubscribers({}, listed, package)), "ok");
  EXPECT_EQ(Read(ids[0]).servers, (std::vector<ObjectId>{other}));
  EXPECT_EQ(Read(ids[1]).servers, (std::vector<ObjectId>{other}));
  // This subscriber also holds the package but was not listed, so its servers must stay as they
  // were.
  EXPECT_EQ(Read(ids[2]).servers.size(), 3u);
}

// ---- Viewing history ----

// An append's outcome: whether it appended, or the failure.
std::string Appended(const Result<bool>& r) {
  // Three outcomes are kept apart: a failure, a success that appended, and a success that found
  // nothing to append to. Testing just the Result would merge the last two.
  if (!r) return Describe(r);
  return *r ? "appended" : "nothing appended";
}

TEST_F(SubscriberCollectionTest, HistoryListsKeepTheLastFiftyInOrderOfAddition) {
  DBSubscriber s = Add("a@b.cd");
  // The entries are v0 to v50, one more than kHistoryListCap. The last append makes 51 and the cut
  // drops the oldest, v0, which leaves v1 at the front and v50 at the back.
  for (int i = 0; i < 51; ++i)
    ASSERT_EQ(Appended(repo_.AddUserVod({}, s.id, Stream("v" + std::to_string(i)))), "appended");
  const DBSubscriber after = Read(s.id);
  ASSERT_EQ(after.vods.size(), 50u);
  EXPECT_EQ(after.vods.front().id, "v1");
  EXPECT_EQ(after.vods.back().id, "v50");
  // The entry the cut dropped is no longer there, so it can be appended again.
  EXPECT_EQ(Appended(repo_.AddUserVod({}, s.id, Stream("v0"))), "appended");
  // The entry returns at the end of the list as the newest, not at its former place. The list was
  // full, so this append pushes out the oldest entry again.
  EXPECT_EQ(Read(s.id).vods.back().id, "v0");
}

template <class Entry>
std::vector<std::pair<ObjectId, bool>> PackagesAndFavorites(const std::vector<Entry>& list) {
  // Serves both UserStream and UserSerial, since it needs just pid and favorite. The package tells
  // the entries apart, and the flag shows which call wrote each of them.
  std::vector<std::pair<ObjectId, bool>> v;
  for (const auto& e : list) v.emplace_back(e.pid, e.favorite);
  return v;
}

TEST_F(SubscriberCollectionTest, HistoryAppendsAddOneEntryPerItemAndPackage) {
  const ObjectId p1 = ObjectId::Generate(), p2 = ObjectId::Generate();
  // One row for each history list: how to append to it, and how to read its entries back in a form
  // that compares across the lists.
  const struct {
    const char* name;
    std::function<Result<bool>(const ObjectId&, const ObjectId&, bool)> add;
    std::function<std::vector<std::pair<ObjectId, bool>>(const DBSubscriber&)> entries;
  } adds[] = {
      {"streams",
       [&](auto& id, auto& p, bool f) {
         // Field order: item id, package id, favorite, recent time, interruption time. The
         // favorite flag marks the call, so an overwritten entry would show.
         return repo_.AddUserStream({}, id, {"a", p, f, 0, 0});
       },
       [](const DBSubscriber& d) { return PackagesAndFavorites(d.streams); }},
      {"vods",
       [&](auto& id, auto& p, bool f) {
         return repo_.AddUserVod({}, id, {"a", p, f, 0, 0});
       },
       [](const DBSubscriber& d) { return PackagesAndFavorites(d.vods); }},
      {"episodes",
       [&](auto& id, auto& p, bool f) {
         return repo_.AddUserEpisode({}, id, {"a", p, f, 0, 0});
       },
       [](const DBSubscriber& d) { return PackagesAndFavorites(d.episodes); }},
      {"serials",
       [&](auto& id, auto& p, bool f) {
         // A serial entry has no interruption time, hence one value fewer than for the other
         // lists.
         return repo_.AddUserSerial({}, id, {"a", p, f, 0});
       },
       [](const DBSubscriber& d) { return PackagesAndFavorites(d.serials); }},
  };
  for (const auto& a : adds) {
    // Each list gets its own subscriber, and its name in the email keeps the unique indexes
    // satisfied.
    DBSubscriber s = Add(std::string(a.name) + "@b.cd");
    EXPECT_EQ(Appended(a.add(s.id, p1, false)), "appended") << a.name;
    // A second first report of the same item and package: the entry exists, nothing changes.
    EXPECT_EQ(Appended(a.add(s.id, p1, true)), "nothing appended") << a.name;
    // The same item in another package is an entry of its own.
    EXPECT_EQ(Appended(a.add(s.id, p2, true)), "appended") << a.name;
    // The first entry still has favorite false although the repeated append passed true: the
    // repeat neither added a copy nor changed the existing entry.
    EXPECT_EQ(a.entries(Read(s.id)),
              (std::vector<std::pair<ObjectId, bool>>{{p1, false}, {p2, true}}))
        << a.name;
    // An unknown subscriber is no error here. The filter demands the subscriber and the absence of
    // the entry together, so false can mean either "already there" or "no such subscriber".
    EXPECT_EQ(Appended(a.add(ObjectId::Generate(), p1, false)), "nothing appended") << a.name;
  }
}

TEST_F(SubscriberCollectionTest, HistorySettersChangeTheFirstEntryOfThatItemAndPackage) {
  const ObjectId p1 = ObjectId::Generate(), p2 = ObjectId::Generate();
  struct Case {
    const char* list;
    const char* field;
    std::function<Result<void>(const ObjectId&, std::string_view, const ObjectId&)> set;
    std::string value;  // canonical JSON of the value set
  };
  // Each value differs from what the entries are seeded with (favorite false, times 5), so a write
  // that did nothing would be noticed. The interruption time 0 for streams shows that zero is
  // stored like any other value and not treated as unset.
  const Case cases[] = {
      {"streams", "favorite",
       [&](auto& s, auto id, auto& p) { return repo_.SetFavoriteStream({}, s, id, p, true); },
       "true"},
      {"vods", "favorite",
       [&](auto& s, auto id, auto& p) { return repo_.SetFavoriteVod({}, s, id, p, true); }, "true"},
      {"episodes", "favorite",
       [&](auto& s, auto id, auto& p) { return repo_.SetFavoriteEpisode({}, s, id, p, true); },
       "true"},
      {"serials", "favorite",
       [&](auto& s, auto id, auto& p) { return repo_.SetFavoriteSerial({}, s, id, p, true); },
       "true"},
      {"streams", "recent",
       [&](auto& s, auto id, auto& p) { return repo_.SetRecentStream({}, s, id, p, 1234); },
       R"({ "$numberLong" : "1234" })"},
      {"vods", "recent",
       [&](auto& s, auto id, auto& p) { return repo_.SetRecentVod({}, s, id, p, 1234); },
       R"({ "$numberLong" : "1234" })"},
      {"episodes", "recent",
       [&](auto& s, auto id, auto& p) { return repo_.SetRecentEpisode({}, s, id, p, 1234); },
       R"({ "$numberLong" : "1234" })"},
      {"serials", "recent",
       [&](auto& s, auto id, auto& p) { return repo_.SetRecentSerial({}, s, id, p, 1234); },
       R"({ "$numberLong" : "1234" })"},
      {"streams", "interruption_time",
       [&](auto& s, auto id, auto& p) { return repo_.SetInterruptStream({}, s, id, p, 0); },
       R"({ "$numberLong" : "0" })"},
      {"vods", "interruption_time",
       [&](auto& s, auto id, auto& p) { return repo_.SetInterruptVod({}, s, id, p, 90000); },
       R"({ "$numberLong" : "90000" })"},
      {"episodes", "interruption_time",
       [&](auto& s, auto id, auto& p) { return repo_.SetInterruptEpisode({}, s, id, p, 7); },
       R"({ "$numberLong" : "7" })"},
  };
  for (const Case& c : cases) {
    const std::string name = std::string(c.list) + "." + c.field;
    DBSubscriber s = Add(name + "@b.cd");
    // One item watched in two packages, and held twice in the second (a list written before
    // appends checked for an existing entry), stored directly.
    const std::string_view list = c.list;
    // Gives index 0 to the first package and indexes 1 and 2 to the second. A setter for item "a"
    // in the second package must change index 1: matching the item alone would hit index 0, and
    // changing all matches would also touch index 2.
    for (const ObjectId& pid : {p1, p2, p2}) {
      const UserStream e{
          .id = "a", .pid = pid, .favorite = false, .recent = 5, .interruption_time = 5};
      const UserSerial serial{.id = e.id, .pid = pid, .favorite = false, .recent = 5};
      // Pushed through the raw collection because the repository's own appends refuse the second
      // entry with the same item and package.
      auto push = list == "serials" ? MakeDoc("$push", MakeDoc(list, serial))
                                    : MakeDoc("$push", MakeDoc(list, e));
      ASSERT_TRUE(push.has_value()) << name;
      // The temporary filter document lives until the end of this full statement, so its view
      // stays valid during the call.
      auto pushed = raw().UpdateOne({}, MakeDoc("_id", s.id)->view(), push->view());
      ASSERT_TRUE(pushed.has_value()) << Describe(pushed);
      // Confirms that the seed really landed; otherwise a wrong index later on would look like a
      // fault of the setter.
      ASSERT_EQ(pushed->modified, 1) << name;
    }
    // Snapshots of the two entries that must not change, taken after seeding and before the setter
    // runs.
    const std::string before_0 = StoredValue(s.id, std::string(c.list) + ".0");
    const std::string before_2 = StoredValue(s.id, std::string(c.list) + ".2");

    EXPECT_EQ(Describe(c.set(s.id, "a", p2)), "ok") << name;
    EXPECT_EQ(StoredValue(s.id, std::string(c.list) + ".1." + c.field),
              "{ \"v\" : " + c.value + " }")
        << name;
    // The other package's entry and the later copy stay as they were.
    EXPECT_EQ(StoredValue(s.id, std::string(c.list) + ".0"), before_0) << name;
    EXPECT_EQ(StoredValue(s.id, std::string(c.list) + ".2"), before_2) << name;

    // Taken after the successful call, so any write by the misses below shows up as a difference
    // in the whole document.
    const mongo::Document unchanged = Stored(s.id);
    // The misses are an unknown item, then a known item in an unknown package, then an unknown
    // subscriber. All give the same error, so the caller cannot tell them apart by it.
    EXPECT_EQ(Describe(c.set(s.id, "b", p1)), kSubscriberMissing) << name;
    EXPECT_EQ(Describe(c.set(s.id, "a", ObjectId::Generate())), kSubscriberMissing) << name;
    EXPECT_EQ(Describe(c.set(ObjectId::Generate(), "a", p1)), kSubscriberMissing) << name;
    // The error is a business error and at the same time of the no-document kind. Both have to
    // hold: the message is for the client, and the kind is what the caller tests before it appends
    // the entry.
    EXPECT_TRUE(c.set(s.id, "b", p1).error().Is(ErrorKind::kNoDocuments))
        << name << ": the caller appends a missing entry again";
    EXPECT_EQ(Stored(s.id), unchanged) << name;
  }
}

// ---- Lists ----

TEST_F(SubscriberCollectionTest, ListAndListProviderSubscribersReadWholeDocuments) {
  // The fallback holds one element, so a failed call gives size 1 and cannot pass for an empty
  // list.
  EXPECT_EQ(repo_.List({}).value_or(std::vector<DBSubscriber>{DBSubscriber{}}).size(), 0u);
  const std::vector<ObjectId> none;
  // An empty id list gives an empty result, not all subscribers; the one-element fallback again
  // exposes a failure.
  EXPECT_EQ(repo_.ListProviderSubscribers({}, none).value_or(std::vector<DBSubscriber>(1)).size(),
            0u);

  DBSubscriber a = Add("a@b.cd"), b = Add("b@b.cd"), c = Add("c@b.cd");
  ASSERT_EQ(Describe(repo_.AddDeviceToSubscriber({}, b.id, Device(ObjectId::Generate(), "tv"))),
            "ok");
  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << Describe(all);
  ASSERT_EQ(all->size(), 3u);
  // Index 1 is the second subscriber created, the one with the device, which shows that the
  // embedded lists are read too.
  EXPECT_EQ((*all)[1].devices.size(), 1u);

  // The ids are out of order and one is unknown. The unknown one is left out without an error, so
  // the result can be shorter than the request.
  const std::vector<ObjectId> ids{c.id, ObjectId::Generate(), a.id};
  auto some = repo_.ListProviderSubscribers({}, ids);
  ASSERT_TRUE(some.has_value()) << Describe(some);
  std::vector<std::string> emails;
  for (const auto& s : *some) emails.push_back(s.email);
  // Sorted before comparing, because the result is not promised in the order of the ids passed.
  std::sort(emails.begin(), emails.end());
  EXPECT_EQ(emails, (std::vector<std::string>{"a@b.cd", "c@b.cd"}));
}

// The credit reads take `_id` and `max_devices_count` only, so a document whose other fields do
// not decode still counts.
TEST_F(SubscriberCollectionTest, DeviceCountsReadTwoFields) {
  DBSubscriber a = Add("a@b.cd");
  // Changed to 7 directly in the store, so the expected value cannot come from the 3 that Fields
  // sets.
  ASSERT_TRUE(raw().UpdateOne({}, *mongo::Builder().AppendObjectId("_id", a.id).Build(),
                              Json(R"({"$set": {"max_devices_count": {"$numberLong": "7"}}})")));
  // The status is text where the decoder wants a number, which makes a full read of this document
  // fail, as the next test shows. The count is valid, so a read limited to the two fields
  // succeeds.
  ASSERT_TRUE(raw().InsertOne(
      {}, Json(R"({"email": "bad@b.cd", "status": "active", "max_devices_count": {"$numberLong": "2"}})")));
  auto all = repo_.ListDeviceCounts({});
  ASSERT_TRUE(all.has_value()) << Describe(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].id, a.id);
  EXPECT_EQ((*all)[0].max_devices_count, 7u);
  EXPECT_EQ((*all)[1].max_devices_count, 2u);
  // As in the provider list, an id without a document is left out and does not fail the call.
  const std::vector<ObjectId> ids{a.id, ObjectId::Generate()};
  auto some = repo_.ListDeviceCountsByID({}, ids);
  ASSERT_TRUE(some.has_value()) << Describe(some);
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].max_devices_count, 7u);
  // An empty set of ids must mean no subscribers. Were it taken as "no filter", the device counts
  // of everybody would be added up.
  EXPECT_EQ(repo_.ListDeviceCountsByID({}, std::span<const ObjectId>()).value().size(), 0u);
}

TEST_F(SubscriberCollectionTest, AListWithAnUndecodableDocumentFailsWhole) {
  Add("a@b.cd");
  ASSERT_TRUE(raw().InsertOne({}, Json(R"({"email": "bad@b.cd", "status": "active"})")));
  // The first document is fine, yet the call returns no partial list: one undecodable document
  // fails the whole read, so a caller never mistakes a shortened list for the full one.
  auto all = repo_.List({});
  ASSERT_FALSE(all.has_value());
  // The message starts with the name of the field that failed, which helps to find the fault in
  // the stored document.
  EXPECT_TRUE(all.error().message().starts_with("bson: status: ")) << all.error().message();
  EXPECT_FALSE(repo_.ListWithFilter({}, "", std::nullopt, 0, 0).has_value());
}

TEST_F(SubscriberCollectionTest, ListWithFilterSearchesLiterallyFiltersPaidAndPagesById) {
  const ObjectId subscription = ObjectId::Generate();
  // Remembers the id of each email, because the expected order of a page depends on ids known only
  // at run time.
  std::map<std::string, ObjectId> ids;
  for (const char* email : {"a.c@mail.io", "abc@mail.io", "Zed@Other.io"}) {
    DBSubscriberFields f = Fields(email, email);
    // Two subscribers hold a subscription and count as paid. The third keeps an empty array, one
    // of the two unpaid forms; the document without the key, below, is the other.
    if (std::string_view(email) != "abc@mail.io") f.subscriptions = {subscription};
    auto created = repo_.Create({}, f);
    ASSERT_TRUE(created.has_value()) << Describe(created);
    ids[email] = created->id;
  }
  // Written by an older version: no subscriptions key at all.
  auto legacy = raw().InsertOne({}, Json(R"({"email": "old@mail.io", "sid": "old"})"));
  ASSERT_TRUE(legacy.has_value()) << Describe(legacy);
  // The document was inserted without an _id, so the id is taken from the insert result.
  ids["old@mail.io"] = *legacy->inserted_id.element().AsObjectId();

  // The expected emails in _id order.
  auto in_id_order = [&](std::vector<std::string> emails) {
    // Sorts by the real ids instead of assuming that creation order and id order agree, which is
    // not guaranteed for ids generated close together.
    std::sort(emails.begin(), emails.end(),
              [&](const std::string& x, const std::string& y) { return ids[x] < ids[y]; });
    return emails;
  };
  auto emails_of = [](const Result<std::vector<DBSubscriber>>& r) {
    // A failed result gives an empty list here, so a case that expects no matches has to check the
    // result for success first, as the loop below does.
    std::vector<std::string> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.email);
    return out;
  };

  struct Case {
    const char* search;
    // Without a value there is no filter on payment. True asks for at least one subscription;
    // false accepts an empty array as well as a missing key.
    std::optional<bool> paid;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"a.c", std::nullopt, {"a.c@mail.io"}},  // the dot is literal
      {"MAIL", std::nullopt, {"a.c@mail.io", "abc@mail.io", "old@mail.io"}},
      {"other.IO", std::nullopt, {"Zed@Other.io"}},
      {"", std::nullopt, {"a.c@mail.io", "abc@mail.io", "Zed@Other.io", "old@mail.io"}},
      {"", true, {"a.c@mail.io", "Zed@Other.io"}},
      {"", false, {"abc@mail.io", "old@mail.io"}},
      {"mail", false, {"abc@mail.io", "old@mail.io"}},
      {"(", std::nullopt, {}},
      {"a[", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    const std::string name =
        std::string("'") + c.search + "' paid " + (c.paid ? (*c.paid ? "true" : "false") : "none");
    // A limit of 0 means no limit, so the whole result can be compared.
    auto listed = repo_.ListWithFilter({}, c.search, c.paid, 0, 0);
    ASSERT_TRUE(listed.has_value()) << name << ": " << Describe(listed);
    EXPECT_EQ(emails_of(listed), in_id_order(c.expected)) << name;
    // The count must follow the same search and paid rules as the list, or the number of pages
    // shown to a user would not fit their content.
    auto counted = repo_.CountWithFilter({}, c.search, c.paid);
    ASSERT_TRUE(counted.has_value()) << name << ": " << Describe(counted);
    EXPECT_EQ(*counted, static_cast<std::int64_t>(c.expected.size())) << name;
  }

  // Pages follow _id order, so two pages hold every match once.
  const auto all = in_id_order({"a.c@mail.io", "abc@mail.io", "Zed@Other.io", "old@mail.io"});
  // Four documents in pages of three: skipping 0 gives the first three, skipping 3 gives the last
  // one. With an order that could change between two calls, a document might appear twice or not
  // at all.
  auto first = emails_of(repo_.ListWithFilter({}, "", std::nullopt, 0, 3));
  auto second = emails_of(repo_.ListWithFilter({}, "", std::nullopt, 3, 3));
  EXPECT_EQ(first, std::vector<std::string>(all.begin(), all.begin() + 3));
  EXPECT_EQ(second, std::vector<std::string>(all.begin() + 3, all.end()));
  // Skipping past the end is an empty page and a success, so a client may ask for a page that no
  // longer exists.
  auto beyond = repo_.ListWithFilter({}, "", std::nullopt, 10, 0);
  ASSERT_TRUE(beyond.has_value()) << Describe(beyond);
  EXPECT_TRUE(beyond->empty());

  // A negative skip or limit is refused as invalid input and not rounded up to 0, which for the
  // limit would mean returning everything.
  EXPECT_EQ(Describe(repo_.ListWithFilter({}, "", std::nullopt, -1, 0)),
            "invalid input: invalid input");
  EXPECT_EQ(Describe(repo_.ListWithFilter({}, "", std::nullopt, 0, -5)),
            "invalid input: invalid input");
}

}  // namespace
}  // namespace store
