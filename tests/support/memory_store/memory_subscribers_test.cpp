// The fake answers the small roles as the store does: one script of calls run against the fake
// and against store::SubscriberCollection on devdb, compared answer by answer.
#include "tests/support/memory_store/memory_subscribers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/app/store/database.h"
#include "src/app/store/test_devdb.h"

namespace testsupport {
namespace {

using brivkit_models::DBSubscriber;
using platform::ObjectId;

// "ok <email>", "ok", or the error's message and kind, for comparing two implementations.
template <class T>
std::string Outcome(const platform::Result<T>& r) {
  // The kind is printed as its number next to the message, so two errors with the same text but
  // different kinds do not compare equal.
  if (!r) {
    return "error " + r.error().message() + " kind " +
           std::to_string(static_cast<int>(r.error().kind())) +
           (r.error().IsBusiness() ? " business" : "");
  }
  // The branch is chosen at compile time because a Result<void> has no email to read.
  if constexpr (std::is_same_v<T, DBSubscriber>) {
    return "ok " + r->email;
  } else {
    return "ok";
  }
}

// The script: a subscriber with one device and one payment link, then every operation of the
// two roles on it, on another address case, and on ids nobody has.
std::vector<std::string> Script(const interfaces::SubscriberPaymentRepository& payment,
                                const interfaces::SubscriberRepo& crm, const DBSubscriber& ann) {
  const interfaces::Ctx ctx = interfaces::Ctx::After(std::chrono::seconds(10));
  // A fresh id that is stored nowhere drives the not-found path of the lookup, the update and the
  // device removal.
  const ObjectId nobody = ObjectId::Generate();
  std::vector<std::string> out;
  out.push_back(Outcome(payment.FindByID(ctx, ann.id)));
  out.push_back(Outcome(payment.FindByID(ctx, nobody)));
  // The first link, and further down the first device, are read without a check, so the subscriber
  // passed in needs at least one of each; Ann gives it both.
  out.push_back(Outcome(payment.FindByPaymentCustomerID(ctx, ann.ilinks[0].iid)));
  out.push_back(Outcome(payment.FindByPaymentCustomerID(ctx, "cus_none")));
  out.push_back(Outcome(crm.FindByEmail(ctx, ann.email)));
  // The address starts with a lowercase "a": 97 - 97 + 65 is 65, "A", so "ann-..." becomes
  // "Ann-...". The arithmetic holds only for a lowercase ASCII first letter.
  std::string upper = ann.email;
  upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  out.push_back(Outcome(crm.FindByEmail(ctx, upper)));
  // Copies only the fields part of the subscriber; the id is passed to Update on its own. The
  // changed sid is there to show whether an update stores it.
  brivkit_models::DBSubscriberFields edited = ann;
  edited.first_name = "Anna";
  edited.sid = "changed-by-nobody";
  out.push_back(Outcome(crm.Update(ctx, ann.id, edited)));
  out.push_back(Outcome(crm.Update(ctx, nobody, edited)));
  // Update's own answer may echo its input, so the record is looked up again. The fake gives
  // "Anna" with the first sid here, because its Update copies first_name but not sid.
  auto after = payment.FindByID(ctx, ann.id);
  out.push_back(after ? after->first_name + " " + after->sid : "missing");
  // The same device is removed twice: the first call finds it, the second finds the subscriber
  // without it, and the third fails on the subscriber already.
  out.push_back(Outcome(crm.DeleteDeviceFromSubscriber(ctx, ann.id, ann.devices[0].id)));
  out.push_back(Outcome(crm.DeleteDeviceFromSubscriber(ctx, ann.id, ann.devices[0].id)));
  out.push_back(Outcome(crm.DeleteDeviceFromSubscriber(ctx, nobody, ann.devices[0].id)));
  // The delete comes last because the calls above need the subscriber; its repeat shows the answer
  // for one already gone.
  out.push_back(Outcome(crm.Delete(ctx, ann.id)));
  out.push_back(Outcome(crm.Delete(ctx, ann.id)));
  return out;
}

// The tag goes into the address, the sid and the customer id, so subscribers made with different
// tags do not answer each other's lookups.
brivkit_models::DBSubscriberFields Ann(const std::string& tag) {
  brivkit_models::DBSubscriberFields f;
  f.email = "ann-" + tag + "@example.com";
  f.sid = "sid-" + tag;
  f.first_name = "Ann";
  brivkit_models::DBDevice d;
  d.id = ObjectId::Generate();
  f.devices = {d};
  f.ilinks = {{brivkit_models::PaymentProvider::kStripe, "cus_" + tag, ""}};
  return f;
}

TEST(MemorySubscribers, AnswersTheSmallRolesAsTheStoreDoes) {
  ASSERT_NE(store::testing::devdb, nullptr);
  store::MongoDataBase db;
  ASSERT_TRUE(db.InitializeMongoDataBase(store::testing::devdb->uri()));
  const auto& stored = db.collection().subscriber_collection;
  const std::string tag = ObjectId::Generate().Hex();
  auto fields = Ann(tag);
  auto created = stored.Create({}, fields, fields.ilinks);
  ASSERT_TRUE(created) << created.error().message();
  const auto real = Script(stored, stored, *created);

  MemorySubscribers fake;
  // The fake gets the document the store created, and Add keeps an id that is not zero, so both
  // runs of the script use the same id, device and link.
  DBSubscriber ann = *created;
  fake.Add(ann);
  EXPECT_EQ(Script(fake, fake, ann), real);
  (void)db.DeInitializeMongoDataBase();
}

TEST(MemorySubscribers, AnOutageFailsEveryCall) {
  MemorySubscribers fake;
  DBSubscriber ann;
  // Only the fields part is assigned, so the id stays zero and Add generates one. Its return value
  // must be taken back, or the Delete calls below would use the zero id.
  static_cast<brivkit_models::DBSubscriberFields&>(ann) = Ann("x");
  ann = fake.Add(ann);
  fake.FailWith(platform::Error("connection refused", platform::ErrorKind::kUnavailable));
  auto found = fake.FindByEmail({}, ann.email);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "connection refused");
  EXPECT_FALSE(fake.Delete({}, ann.id));
  fake.FailWith(std::nullopt);
  // This succeeds only because the Delete during the outage returned before it touched the list.
  EXPECT_TRUE(fake.Delete({}, ann.id));
  EXPECT_TRUE(fake.All().empty());
}

}  // namespace
}  // namespace testsupport
