// ProvidersCollection against devdb through the driver.
#include "src/app/store/providers_collection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
#include "src/app/store/test_devdb.h"

namespace store {
namespace {

namespace mongo = platform::mongo;
using brivkit_models::ProviderType;
using platform::ErrorKind;
using platform::ObjectId;
using platform::record::DateTime;
using testing::ConnectPool;
using testing::ErrorOf;
using testing::LogCapture;
using testing::StoredByID;
using testing::UnreachablePool;

// A fresh "providers" collection per test, with the unique e-mail index the open creates.
class ProvidersTest : public ::testing::Test {
 protected:
  // The generated id in the database name gives each test its own database, so counts and list
  // orders are not disturbed by other tests.
  void SetUp() override {
    // A fatal failure inside a helper returns only from the helper; this wrapper stops SetUp as
    // well, before pool_ is dereferenced.
    ASSERT_NO_FATAL_FAILURE(ConnectPool(pool_));
    coll_.emplace(
        pool_->database("providers_test_" + ObjectId::Generate().Hex()).collection("providers"));
    auto keys = mongo::Builder().AppendInt32("email", 1).Build();
    // Without the unique option a second Create with the same e-mail would succeed, and the
    // duplicate-key test would fail.
    const mongo::IndexModel index{.keys = *keys, .unique = true};
    ASSERT_TRUE(coll_->CreateIndexes({}, std::span(&index, 1)).has_value());
    repo_ = ProvidersCollection(*coll_);
  }

  // The default type is deliberately not an administrator, since AddProvider skips administrators
  // and the link tests would then find empty lists.
  DBProvider MustCreate(std::string email, ProviderType type = ProviderType::kReseller) {
    DBProviderFields f;
    f.email = std::move(email);
    f.type = type;
    f.first_name = "First";
    // The value ends in 123 milliseconds, so a date cut to whole seconds on its way through the
    // database would be noticed when it is read back.
    f.created_date = DateTime::FromUnixMillis(1700000000123);
    auto created = repo_.Create({}, f);
    EXPECT_TRUE(created.has_value()) << created.error().message();
    // An EXPECT does not end the function, so a failed create must yield an empty record instead
    // of dereferencing an error.
    return created ? *created : DBProvider{};
  }

  // Gives the raw document, for checks on BSON types and keys that decoding into DBProvider would
  // hide.
  mongo::Document Stored(const ObjectId& id) { return StoredByID(*coll_, id); }

  // Reads through FindByID, so the tests compare what the database holds and not what a write
  // method returned.
  DBProvider Read(const ObjectId& id) {
    auto p = repo_.FindByID({}, id);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : DBProvider{};
  }

  std::shared_ptr<mongo::ClientPool> pool_;
  std::optional<mongo::Collection> coll_;
  ProvidersCollection repo_;
};

// Separates the business error for an unmatched update or delete from the driver's no-document
// error that the lookups give.
void ExpectProviderNotFound(const platform::Result<void>& r) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "provider with ID can't find");
  EXPECT_TRUE(r.error().IsBusiness());
}

TEST_F(ProvidersTest, CreateStoresEmptyListsAsArraysAndReturnsTheFields) {
  const DBProvider created = MustCreate("a@example.com");
  EXPECT_FALSE(created.id.IsZero());
  EXPECT_EQ(created.email, "a@example.com");
  EXPECT_TRUE(created.subscribers.empty());

  const mongo::Document doc = Stored(created.id);
  // $push fails on a key that holds null, so each list must be an array from the start, even with
  // no elements.
  for (const char* list : {"subscribers", "providers", "checkpoints"}) {
    auto e = doc.view().Find(list);
    ASSERT_TRUE(e.has_value()) << list;
    EXPECT_EQ(e->type(), mongo::Type::kArray) << list;
    EXPECT_TRUE(e->AsArray()->empty()) << list;
  }
  // The integer widths are checked on the stored document, because a decoded record looks the same
  // whichever width was written.
  EXPECT_EQ(doc.view().Find("type")->type(), mongo::Type::kInt32);
  EXPECT_EQ(doc.view().Find("credits")->type(), mongo::Type::kInt64);

  const DBProvider read = Read(created.id);
  EXPECT_EQ(read.email, "a@example.com");
  EXPECT_EQ(read.created_date, DateTime::FromUnixMillis(1700000000123));
}

// The second Create makes no check of its own before inserting; the refusal comes from the index
// made in SetUp.
TEST_F(ProvidersTest, CreateWithATakenEmailIsTheDuplicateKeyError) {
  MustCreate("a@example.com");
  DBProviderFields f;
  f.email = "a@example.com";
  auto second = repo_.Create({}, f);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(ErrorKind::kDuplicateKey)) << second.error().message();
}

TEST_F(ProvidersTest, UpdateSetsTheAccountKeysAndLeavesListsAndCreationDate) {
  const DBProvider owner = MustCreate("owner@example.com");
  const ObjectId sub = ObjectId::Generate();
  ASSERT_TRUE(repo_.AddSubscriber({}, "owner@example.com", sub).has_value());

  // The record differs from the stored one in every account key, while its subscriber list is left
  // empty and its date is changed, to show which of these reach the database.
  DBProviderFields f;
  f.email = "new@example.com";
  f.password = "digest";
  f.first_name = "N";
  f.last_name = "L";
  f.country = "DE";
  f.language = "de";
  f.credits = 7;
  f.status = 2;
  f.type = ProviderType::kSuper;
  // Five milliseconds after the epoch cannot be confused with the 1700000000123 set at creation:
  // the result must echo 5 and the stored document must keep the old date.
  f.created_date = DateTime::FromUnixMillis(5);
  auto updated = repo_.Update({}, owner.id, f);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // The result is the caller's record, not the stored one.
  EXPECT_EQ(updated->id, owner.id);
  EXPECT_TRUE(updated->subscribers.empty());
  EXPECT_EQ(updated->created_date, DateTime::FromUnixMillis(5));

  const DBProvider read = Read(owner.id);
  EXPECT_EQ(read.email, "new@example.com");
  EXPECT_EQ(read.password, "digest");
  EXPECT_EQ(read.first_name, "N");
  EXPECT_EQ(read.last_name, "L");
  EXPECT_EQ(read.country, "DE");
  EXPECT_EQ(read.language, "de");
  EXPECT_EQ(read.credits, 7u);
  EXPECT_EQ(read.status, 2);
  EXPECT_EQ(read.type, ProviderType::kSuper);
  EXPECT_EQ(read.created_date, DateTime::FromUnixMillis(1700000000123));
  // The subscriber pushed before the update survives, although the record passed to Update had an
  // empty list.
  EXPECT_EQ(read.subscribers, std::vector<ObjectId>{sub});

  // An id that matches no document must be an error; Update does not insert a new provider.
  auto missing = repo_.Update({}, ObjectId::Generate(), f);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "provider with ID can't find");
  EXPECT_TRUE(missing.error().IsBusiness());
}

TEST_F(ProvidersTest, DeleteRemovesOnceThenReportsTheMissingProvider) {
  const DBProvider p = MustCreate("a@example.com");
  ASSERT_TRUE(repo_.Delete({}, p.id).has_value());
  // The second delete matches nothing, which shows that the first one really removed the document.
  ExpectProviderNotFound(repo_.Delete({}, p.id));
  auto gone = repo_.FindByID({}, p.id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNoDocuments));
}

TEST_F(ProvidersTest, ListAndCount) {
  MustCreate("a@example.com");
  MustCreate("b@example.com");
  auto all = repo_.List({});
  ASSERT_TRUE(all.has_value()) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  // List asks for no sort, so this relies on the server returning the documents in the order they
  // were inserted.
  EXPECT_EQ((*all)[0].email, "a@example.com");
  EXPECT_EQ((*all)[1].email, "b@example.com");
  auto count = repo_.Count({});
  ASSERT_TRUE(count.has_value()) << count.error().message();
  EXPECT_EQ(*count, 2);
}

// The credit reads: the exact count, and each provider's credit fields without the rest.
TEST_F(ProvidersTest, CreditReadsAndTheExactCount) {
  EXPECT_EQ(*repo_.CountExact({}), 0);
  DBProviderFields f;
  f.email = "owner@example.com";
  f.type = ProviderType::kSuper;
  f.credits = 40;
  f.password = std::string(64, 'a');
  // Create is given a list that already has an element, so the credit rows can be checked for a
  // list stored by the insert and for one filled by a later push.
  f.subscribers = {ObjectId::Generate()};
  auto owner = repo_.Create({}, f);
  ASSERT_TRUE(owner);
  const auto child = MustCreate("child@example.com");
  // After this push the owner's stored `providers` differs from the record Create returned, so the
  // row below has to come from the database.
  ASSERT_TRUE(repo_.AddProvider({}, "owner@example.com", child.id));
  EXPECT_EQ(*repo_.CountExact({}), 2);
  auto rows = repo_.ListCredits({});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto& o = (*rows)[0];
  // The id is checked because the projection does not name it; it arrives by MongoDB's default.
  EXPECT_EQ(o.id, owner->id);
  EXPECT_EQ(o.type, ProviderType::kSuper);
  EXPECT_EQ(o.credits, 40u);
  EXPECT_EQ(o.subscribers, f.subscribers);
  EXPECT_EQ(o.providers, std::vector<ObjectId>{child.id});
  // A default-built repository has no handle, so the exact count must fail rather than give zero.
  EXPECT_FALSE(ProvidersCollection().CountExact({}));
}

TEST_F(ProvidersTest, LookupsThatFindNothingGiveTheNoDocumentsError) {
  // The capital letter matters: the exact spelling is found below, and the lower-case one must
  // miss.
  const DBProvider p = MustCreate("Mixed@example.com");
  EXPECT_EQ(repo_.FindByEmail({}, "Mixed@example.com")->id, p.id);
  // Each lookup is wrapped in a function, so it runs inside the loop and its name labels a
  // failure.
  const std::vector<std::pair<const char*, std::function<platform::Result<DBProvider>()>>> misses =
      {
          {"email in another case", [&] { return repo_.FindByEmail({}, "mixed@example.com"); }},
          {"unknown id", [&] { return repo_.FindByID({}, ObjectId::Generate()); }},
          {"unowned subscriber",
           [&] { return repo_.FindBySubscriberID({}, ObjectId::Generate()); }},
          {"child without parent", [&] { return repo_.FindByProviderID({}, p.id); }},
      };
  // The lookups must agree on the error kind and on its text, since callers tell "nothing found"
  // from an outage by the kind.
  for (const auto& [name, call] : misses) {
    auto r = call();
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().Is(ErrorKind::kNoDocuments)) << name;
    EXPECT_EQ(r.error().message(), "mongo: no documents in result") << name;
  }
}

TEST_F(ProvidersTest, CheckPresentEmail) {
  MustCreate("taken@example.com");
  // One row per outcome; `business` tells the refusal of a taken address from the validation
  // errors, which are not business errors.
  struct Case {
    std::optional<std::string> email;
    std::optional<std::string> error;  // nullopt: free
    bool business;
  };
  const Case cases[] = {
      {"free@example.com", std::nullopt, false},
      {"taken@example.com", "email already signed up", true},
      {std::nullopt, "email is required", false},
      {"", "email cannot be empty", false},
  };
  for (const Case& c : cases) {
    auto r = repo_.CheckPresentEmail({}, c.email);
    if (!c.error) {
      // Dereferencing the e-mail is fine here, because the only row without an expected error has
      // one. The message is evaluated only on failure.
      EXPECT_TRUE(r.has_value()) << *c.email << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.email.value_or("(absent)");
    EXPECT_EQ(r.error().message(), *c.error);
    EXPECT_EQ(r.error().IsBusiness(), c.business) << *c.error;
  }
  // Kept out of the table because only the start of the message is compared; the text after it
  // describes the particular format error.
  auto malformed = repo_.CheckPresentEmail({}, std::string("not an address"));
  ASSERT_FALSE(malformed.has_value());
  EXPECT_TRUE(malformed.error().message().starts_with("invalid email format: "))
      << malformed.error().message();
}

TEST_F(ProvidersTest, AddProviderLinksAChildButNeverAnAdministrator) {
  const DBProvider owner = MustCreate("owner@example.com", ProviderType::kSuper);
  const DBProvider child = MustCreate("child@example.com", ProviderType::kReseller);
  const DBProvider admin = MustCreate("admin@example.com", ProviderType::kAdmin);

  // Success alone would not show that the link was skipped, so the owner's list is read back and
  // must be empty.
  ASSERT_TRUE(repo_.AddProvider({}, "owner@example.com", admin.id).has_value());
  EXPECT_TRUE(Read(owner.id).providers.empty());
  // An administrator is never linked, so not even the owner is looked up.
  ASSERT_TRUE(repo_.AddProvider({}, "nobody@example.com", admin.id).has_value());

  ASSERT_TRUE(repo_.AddProvider({}, "owner@example.com", child.id).has_value());
  EXPECT_EQ(Read(owner.id).providers, std::vector<ObjectId>{child.id});
  // The lookup by child must lead back to the parent it was pushed to.
  EXPECT_EQ(repo_.FindByProviderID({}, child.id)->id, owner.id);

  // The owner exists and the child does not, so the error is the lookup's no-document error and
  // not the business error.
  auto absent = repo_.AddProvider({}, "owner@example.com", ObjectId::Generate());
  ASSERT_FALSE(absent.has_value());
  EXPECT_TRUE(absent.error().Is(ErrorKind::kNoDocuments));
  // Here the child exists and the owner does not: the read succeeds, the update matches nothing,
  // and the business error results.
  ExpectProviderNotFound(repo_.AddProvider({}, "nobody@example.com", child.id));

  ASSERT_TRUE(repo_.RemoveProvider({}, "owner@example.com", child.id).has_value());
  EXPECT_TRUE(Read(owner.id).providers.empty());
  ExpectProviderNotFound(repo_.RemoveProvider({}, "nobody@example.com", child.id));
}

TEST_F(ProvidersTest, SubscribersArePushedWithoutDuplicateTestAndPulledTogether) {
  const DBProvider owner = MustCreate("owner@example.com");
  const ObjectId sub = ObjectId::Generate();
  // The same id is pushed twice on purpose; the list must then hold [sub, sub], since $push does
  // not compare.
  ASSERT_TRUE(repo_.AddSubscriber({}, "owner@example.com", sub).has_value());
  ASSERT_TRUE(repo_.AddSubscriber({}, "owner@example.com", sub).has_value());
  EXPECT_EQ(Read(owner.id).subscribers, (std::vector<ObjectId>{sub, sub}));
  EXPECT_EQ(repo_.FindBySubscriberID({}, sub)->id, owner.id);

  // One pull has to empty the list. If it removed one element per call, a copy of sub would
  // remain.
  ASSERT_TRUE(repo_.RemoveSubscriber({}, "owner@example.com", sub).has_value());
  EXPECT_TRUE(Read(owner.id).subscribers.empty());
  // Pulling what is not there changes nothing and is no error.
  EXPECT_TRUE(repo_.RemoveSubscriber({}, "owner@example.com", sub).has_value());

  // A missing owner is an error, unlike a missing element in the list of an owner that exists.
  ExpectProviderNotFound(repo_.AddSubscriber({}, "nobody@example.com", sub));
  ExpectProviderNotFound(repo_.RemoveSubscriber({}, "nobody@example.com", sub));
}

TEST_F(ProvidersTest, CheckPointsArePushedAndPulledByAllTheirFields) {
  const DBProvider owner = MustCreate("owner@example.com");
  DBCheckPoint a;
  a.route = "subscriber/add";
  a.ip = "203.0.113.7";
  a.timestamp = DateTime::FromUnixMillis(1700000000000);
  a.location = "52.5,13.4";
  a.city = "Berlin";
  a.country = "DE";
  DBCheckPoint b = a;
  // One millisecond apart, so a pull that ignored the timestamp would remove this point along with
  // `a`.
  b.timestamp = DateTime::FromUnixMillis(1700000000001);  // differs in one field only

  // Pushes a, b, a: the repeat shows that equal checkpoints are kept, and the mixed order shows
  // that pushes append.
  for (const auto* p : {&a, &b, &a}) {
    ASSERT_TRUE(repo_.AddCheckPoint({}, "owner@example.com", *p).has_value());
  }
  EXPECT_EQ(Read(owner.id).checkpoints, (std::vector<DBCheckPoint>{a, b, a}));

  ASSERT_TRUE(repo_.RemoveCheckPoint({}, "owner@example.com", a).has_value());
  // Pulling `a` removes its first and third place together, which leaves only b.
  EXPECT_EQ(Read(owner.id).checkpoints, std::vector<DBCheckPoint>{b});

  ExpectProviderNotFound(repo_.AddCheckPoint({}, "nobody@example.com", a));
  ExpectProviderNotFound(repo_.RemoveCheckPoint({}, "nobody@example.com", a));
}

TEST_F(ProvidersTest, FindSubscriberOwnersMapsEachOwnedSubscriberToTheLastProviderRead) {
  // The creation order matters: the server returns first@ before second@, and the later row
  // overwrites the earlier one for a shared subscriber.
  MustCreate("first@example.com");
  MustCreate("second@example.com");
  // Four roles: one with two owners, one with a single owner, one with none, and one that is owned
  // but left out of the question.
  const ObjectId shared = ObjectId::Generate(), only_first = ObjectId::Generate(),
                 unowned = ObjectId::Generate(), not_asked = ObjectId::Generate();
  ASSERT_TRUE(repo_.AddSubscriber({}, "first@example.com", shared).has_value());
  ASSERT_TRUE(repo_.AddSubscriber({}, "first@example.com", only_first).has_value());
  ASSERT_TRUE(repo_.AddSubscriber({}, "first@example.com", not_asked).has_value());
  ASSERT_TRUE(repo_.AddSubscriber({}, "second@example.com", shared).has_value());

  // not_asked is absent here but sits in the list of first@, which is fetched for the other ids,
  // so the method has to filter it out itself.
  const std::vector<ObjectId> ids{shared, only_first, unowned};
  auto owners = repo_.FindSubscriberOwners({}, ids);
  ASSERT_TRUE(owners.has_value()) << owners.error().message();
  // Comparing the whole map also proves that unowned and not_asked have no entry, not even an
  // empty one.
  EXPECT_EQ(*owners, (std::unordered_map<ObjectId, std::string>{
                         {shared, "second@example.com"}, {only_first, "first@example.com"}}));
}

TEST_F(ProvidersTest, FindSubscriberOwnerGivesTheEmailOrNothing) {
  MustCreate("owner@example.com");
  const ObjectId sub = ObjectId::Generate();
  ASSERT_TRUE(repo_.AddSubscriber({}, "owner@example.com", sub).has_value());
  EXPECT_EQ(repo_.FindSubscriberOwner({}, sub), "owner@example.com");

  // Capturing starts after the successful lookup, so the check below covers just the two calls
  // that give nothing.
  LogCapture log;
  EXPECT_EQ(repo_.FindSubscriberOwner({}, ObjectId::Generate()), std::nullopt);
  // A missing handle also yields nullopt and, unlike a failed query, leaves no line in the log.
  EXPECT_EQ(ProvidersCollection().FindSubscriberOwner({}, sub), std::nullopt);
  // Having no owner is an answer, not a failure: nothing is logged.
  EXPECT_TRUE(log.Lines().empty());
}

// A repository on a server that does not answer: any query would fail, so success proves none
// was sent, and a swallowed failure must be logged.
class DeadServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 1 on loopback: nothing listens there.
    auto pool = UnreachablePool();
    ASSERT_TRUE(pool.has_value()) << pool.error().message();
    pool_ = *pool;
    // Making the handle succeeds without a server that answers; a failure shows only when an
    // operation sends a query.
    repo_ = ProvidersCollection(pool_->database("ott").collection("providers"));
  }
  std::shared_ptr<mongo::ClientPool> pool_;
  ProvidersCollection repo_;
};

// An empty list must return before the query; if the method sent one, the dead server would turn
// this success into an error.
TEST_F(DeadServerTest, EmptyOwnerListNeedsNoQuery) {
  auto owners = repo_.FindSubscriberOwners({}, {});
  ASSERT_TRUE(owners.has_value()) << owners.error().message();
  EXPECT_TRUE(owners->empty());
}

TEST_F(DeadServerTest, FindSubscriberOwnerLogsTheSwallowedFailure) {
  LogCapture log;
  EXPECT_EQ(repo_.FindSubscriberOwner({}, ObjectId::Generate()), std::nullopt);
  const auto lines = log.Lines();
  // Exactly one line: the failure is logged once, and it is the only trace of it, because the
  // caller just gets nullopt.
  ASSERT_EQ(lines.size(), 1u);
  // Only the fixed part of the line is compared, as the id is generated anew and the rest is the
  // driver's error text.
  EXPECT_NE(lines[0].find("[error] failed to find owner of subscriber "), std::string::npos)
      << lines[0];
}

// A failed lookup must not be reported as a taken address, which would be a business error, nor as
// a free one, which would be success.
TEST_F(DeadServerTest, CheckPresentEmailReturnsTheLookupFailure) {
  auto r = repo_.CheckPresentEmail({}, std::string("a@example.com"));
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().IsBusiness()) << r.error().message();
}

TEST(ProvidersNoHandle, EveryOperationAnswersInvalidInput) {
  const ProvidersCollection repo;
  const ObjectId id = ObjectId::Generate();
  // Not empty, so the call is an ordinary question that would need the database if there were a
  // handle.
  const std::vector<ObjectId> ids{id};
  // ErrorOf reduces results of different types to an optional error, so they fit one table.
  // FindSubscriberOwner has no place in it, as it returns an optional and no error.
  const std::vector<std::pair<const char*, std::function<std::optional<platform::Error>()>>> calls =
      {
          {"List", [&] { return ErrorOf(repo.List({})); }},
          {"Create", [&] { return ErrorOf(repo.Create({}, {})); }},
          {"Update", [&] { return ErrorOf(repo.Update({}, id, {})); }},
          {"Delete", [&] { return ErrorOf(repo.Delete({}, id)); }},
          {"Count", [&] { return ErrorOf(repo.Count({})); }},
          {"FindByEmail", [&] { return ErrorOf(repo.FindByEmail({}, "a@b.c")); }},
          {"FindByID", [&] { return ErrorOf(repo.FindByID({}, id)); }},
          {"CheckPresentEmail",
           [&] { return ErrorOf(repo.CheckPresentEmail({}, std::string("a@b.c"))); }},
          {"FindSubscriberOwners", [&] { return ErrorOf(repo.FindSubscriberOwners({}, ids)); }},
          {"FindBySubscriberID", [&] { return ErrorOf(repo.FindBySubscriberID({}, id)); }},
          {"FindByProviderID", [&] { return ErrorOf(repo.FindByProviderID({}, id)); }},
          {"AddSubscriber", [&] { return ErrorOf(repo.AddSubscriber({}, "a@b.c", id)); }},
          {"RemoveSubscriber", [&] { return ErrorOf(repo.RemoveSubscriber({}, "a@b.c", id)); }},
          {"AddProvider", [&] { return ErrorOf(repo.AddProvider({}, "a@b.c", id)); }},
          {"RemoveProvider", [&] { return ErrorOf(repo.RemoveProvider({}, "a@b.c", id)); }},
          {"AddCheckPoint", [&] { return ErrorOf(repo.AddCheckPoint({}, "a@b.c", {})); }},
          {"RemoveCheckPoint", [&] { return ErrorOf(repo.RemoveCheckPoint({}, "a@b.c", {})); }},
      };
  // ASSERT_TRUE comes before the message is read, because a call that succeeded has no error to
  // dereference.
  for (const auto& [name, call] : calls) {
    const auto error = call();
    ASSERT_TRUE(error.has_value()) << name;
    EXPECT_EQ(error->message(), "invalid input") << name;
    EXPECT_FALSE(error->IsBusiness()) << name;
  }
}

}  // namespace
}  // namespace store
