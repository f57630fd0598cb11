// Subscriber accounts over HTTP against devdb: add, edit, remove, find, the page and the code
// mail, with the Stripe customer calls and the mail going to loopback fakes.
#include "src/app/handler/panel/subscribers/subscribers.h"

#include <thread>

#include "src/app/common/request.h"
#include "src/app/handler/panel/subscribers/test_fixture.h"

namespace panel::testing {
namespace {

using brivkit_models::PaymentProvider;

// Builds a complete add body that the route accepts. The refusal cases change one key of it at a
// time, so a refusal can be traced to that key. The default address has capitals so that a test
// can see it come back in lower case.
json::object AddForm(std::string email = "Viewer@Example.com") {
  return json::object{
      {"first_name", "Vera"},          {"last_name", "Weiss"}, {"email", email},
      {"password", "secret1"},         {"country", "DE"},      {"language", "de"},
      {"exp_date", 1'900'000'000'000}, {"status", 1},          {"max_devices_count", 2},
      {"servers", json::array{}}};
}

// The edit body of a subscriber as the find route shows it.
json::object EditForm(const json::value& profile) {
  // Works on a copy, so the caller's profile stays as it was. as_object throws if the profile is
  // not a JSON object.
  json::object f = profile.as_object();
  f.erase("owner");
  return f;
}

// Puts a real Subscribers handler behind the routes of the base fixture and signs in an admin with
// 100 credits. The handler works on raw pointers to members of this fixture and its base, so those
// have to outlive it.
class SubscribersTest : public SubscriberRowsTest {
 protected:
  void SetUp() override {
    SubscriberRowsTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function. Without this check the code
    // below would go on with credits_ or services_ still null.
    if (HasFatalFailure()) return;
    Subscribers::Deps d;
    const auto& c = db_.collection();
    d.subscribers = &c.subscriber_collection;
    d.providers = &c.providers_collection;
    d.credits = credits_.get();
    d.services = services_.get();
    d.brand = &brand_;
    d.templates = &share_;
    d.notifier = &notifier_;
    // Runs while the server handles a request, not on the test's own thread, hence the lock. Only
    // the address is kept, since the page test needs just the number of calls.
    d.checkpoint = [this](const platform::http::Request&, const brivkit_models::DBProvider& p) {
      std::lock_guard lock(mu_);
      checkpoints_.push_back(p.email);
    };
    auto built = common::New<Subscribers>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    // The routes refer to the handler itself, so it must exist before they are bound and must not
    // be replaced while the server runs.
    Serve([this](app::Operations& ops) { app::BindRows(*handler_, ops); });
    // The caller is still unset when the server starts. Signing the admin in here means that a
    // test which never calls As sends its requests as this admin.
    admin_ = Provider("admin@example.com", ProviderType::kAdmin, 100);
    As(admin_);
  }
  void TearDown() override {
    // The base stops the server first, so no request can still be using the handler when it is
    // destroyed on the next line.
    SubscriberRowsTest::TearDown();
    handler_.reset();
  }

  Reply Add(const json::object& form) {
    return Send("POST", "/subscriber/add", json::serialize(form));
  }
  ObjectId AddedId(const json::object& form) {
    auto r = Add(form);
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.status != 200) return {};
    return *ObjectId::FromHex(std::string(r.Data().at("id").as_string()));
  }
  // The path is matched as a prefix and calls are counted from the start of the test.
  // "/v1/customers" therefore counts both creations and updates, while "/v1/customers/" with the
  // final slash counts only calls on one customer.
  std::size_t StripeCalls(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& call : stripe_->Calls())
      n += call.method == method && call.path.starts_with(path);
    return n;
  }

  folders::ShareFolder share_{LOMVIRA_SHARE_DIR};
  std::unique_ptr<Subscribers> handler_;
  brivkit_models::DBProvider admin_;
  // Guards checkpoints_, which the handler's callback writes and the test body reads.
  std::mutex mu_;
  std::vector<std::string> checkpoints_;
};

// Takes one account through its whole life. Every step uses the id, links or form left by the step
// before, so the order matters, and the list of webhook events at the end covers the full
// sequence.
TEST_F(SubscribersTest, AddFindEditRemoveWithTheirLinksAndWebhooks) {
  auto r = Add(AddForm());
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value added = r.Data();
  EXPECT_EQ(added.at("email"), "viewer@example.com") << "stored lower-cased";
  EXPECT_EQ(added.at("owner"), "admin@example.com");
  EXPECT_EQ(added.at("devices"), json::array{});
  // Looks for the word itself, so even an empty password field in the reply would fail.
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  const ObjectId id = *ObjectId::FromHex(std::string(added.at("id").as_string()));
  // Reads the row straight from the store, because the digest and the links have to be checked as
  // stored and not as the reply shows them.
  auto stored = Subscriber(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->password, common::GetHashMD5("secret1"));
  EXPECT_FALSE(stored->sid.empty());
  ASSERT_EQ(stored->ilinks.size(), 2u) << "one link per configured payment provider";
  // Returns a default link when the type is absent. Its iid is empty, so the checks below that iid
  // is not empty also catch a missing link.
  auto link_of = [](const brivkit_models::DBSubscriber& s, PaymentProvider type) {
    for (const auto& l : s.ilinks) {
      if (l.type == type) return l;
    }
    return brivkit_models::IntegrationLink{};
  };
  const auto card = link_of(*stored, PaymentProvider::kStripe);
  const auto wallet = link_of(*stored, PaymentProvider::kPaypal);
  EXPECT_FALSE(card.iid.empty());
  EXPECT_FALSE(wallet.iid.empty());
  // The prefix would count an update as well, so 1 means one creation with no further customer
  // call after it.
  EXPECT_EQ(StripeCalls("POST", "/v1/customers"), 1u);
  // caller_ is a snapshot taken before the add. Signing in again reloads the provider, and without
  // that the next check would look at the old subscriber list.
  As(admin_);
  EXPECT_TRUE(caller_->ContainsSubscriber(id)) << "the caller owns what it adds";

  // Found by the address in any letter case, and by id; the reply never holds the digest.
  r = Send("GET", "/subscribers/find?email=VIEWER%40example.com");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Data().at("id"), added.at("id"));
  EXPECT_EQ(r.body.find(stored->password), std::string::npos);
  r = Send("GET", "/subscribers/find?id=" + id.Hex());
  ASSERT_EQ(r.status, 200) << r.body;

  // A social log-in link stays as stored; the card and wallet links are renewed.
  brivkit_models::IntegrationLink telegram{PaymentProvider::kTelegram, "tg-1", "vera_tg"};
  stored->ilinks.push_back(telegram);
  // Written directly to the store after the find above. The form built from that earlier reply
  // cannot know of this link, so the edit has to keep it from the stored row.
  ASSERT_TRUE(db_.collection().subscriber_collection.Update({}, id, *stored));
  json::object edit = EditForm(r.Data());
  edit["first_name"] = "Vera-Maria";
  // Gives the row a phone, so that the second edit has something to clear.
  edit["phone"] = "+49 1";
  r = Send("PATCH", "/subscriber/edit/" + id.Hex(), json::serialize(edit));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Data().at("first_name"), "Vera-Maria");
  EXPECT_EQ(r.Data().at("sid"), json::value(stored->sid)) << "the stored SID stays";
  auto edited = Subscriber(id);
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->password, common::GetHashMD5("secret1")) << "no password: the digest stays";
  // Two payment links and the social one: the edit neither drops a link nor adds a second one of
  // the same type. The check on index 2 below also fixes the order.
  ASSERT_EQ(edited->ilinks.size(), 3u);
  EXPECT_EQ(link_of(*edited, PaymentProvider::kStripe), card) << "the customer's id is kept";
  EXPECT_EQ(link_of(*edited, PaymentProvider::kPaypal), wallet);
  EXPECT_EQ(edited->ilinks[2], telegram) << "user name included";
  EXPECT_EQ(StripeCalls("POST", "/v1/customers/" + card.iid), 1u);

  // Without phone the stored phone is cleared; an unchanged name calls no provider.
  edit.erase("phone");
  // On an edit an empty password means "leave it", whereas an add with an empty password is
  // refused with 400.
  edit["password"] = "";
  r = Send("PATCH", "/subscriber/edit/" + id.Hex(), json::serialize(edit));
  ASSERT_EQ(r.status, 200) << r.body;
  edited = Subscriber(id);
  EXPECT_FALSE(edited->phone.has_value());
  EXPECT_EQ(edited->password, common::GetHashMD5("secret1"));
  // Still 1 because the count runs from the start of the test: the first edit changed the name and
  // made that call, and this one added none.
  EXPECT_EQ(StripeCalls("POST", "/v1/customers/"), 1u);

  r = Send("DELETE", "/subscriber/remove/" + id.Hex());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  EXPECT_FALSE(Subscriber(id));
  // Reloads the provider again, to see that the removal also took the id out of its subscriber
  // list.
  As(admin_);
  EXPECT_FALSE(caller_->ContainsSubscriber(id));
  // The second edit is announced too, although it made no Stripe call. The comparison is exact, so
  // an extra, missing or reordered event fails.
  EXPECT_EQ(notifier_.Events(),
            (std::vector<std::string>{"created viewer@example.com", "updated viewer@example.com",
                                      "updated viewer@example.com", "deleted viewer@example.com"}));
}

// Every refused add answers with its own status and text and stores nothing.
TEST_F(SubscribersTest, RefusedAddsChangeNothing) {
  // Serves two cases below: it occupies the address for the duplicate check, and its limit of 2
  // takes 2 of the admin's 100 credits.
  ASSERT_EQ(Add(AddForm("taken@example.com")).status, 200);
  // Both baselines are read after the first add, so that any later difference comes from a refused
  // request.
  const std::int64_t before = SubscriberCount();
  const std::size_t customers = StripeCalls("POST", "/v1/customers");
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  // Each call starts from a fresh valid form, so changes do not pile up from one case to the next.
  auto with = [](std::string key, json::value v) {
    json::object f = AddForm();
    f[key] = std::move(v);
    return f;
  };
  auto without = [](std::string key) {
    json::object f = AddForm();
    f.erase(key);
    return f;
  };
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string answer;
  };
  // A body that cannot be read as a valid form gets 400 and the shared parse text; one that reads
  // well but breaks a later rule gets 500 with its own text. The over-long address has 250 + 5 =
  // 255 bytes. The budget case asks for 99 devices when 100 - 2 = 98 credits are left, so it would
  // pass without the account added above.
  const std::vector<Case> cases = {
      {"no e-mail", json::serialize(without("email")), 400, parse},
      {"null e-mail", json::serialize(with("email", nullptr)), 400, parse},
      {"e-mail of wrong type", json::serialize(with("email", 5)), 400, parse},
      {"empty e-mail", json::serialize(with("email", "")), 400, parse},
      {"over-long e-mail",
       json::serialize(with("email", json::string(std::string(250, 'a') + "@x.de"))), 400, parse},
      {"no password", json::serialize(without("password")), 400, parse},
      {"empty password", json::serialize(with("password", "")), 400, parse},
      {"1 MiB password", json::serialize(with("password", json::string(std::string(1 << 20, 'p')))),
       400, parse},
      {"no servers", json::serialize(without("servers")), 400, parse},
      {"servers of wrong type", json::serialize(with("servers", "abc")), 400, parse},
      {"empty phone", json::serialize(with("phone", "")), 400, parse},
      {"no max_devices_count", json::serialize(without("max_devices_count")), 400, parse},
      {"negative max_devices_count", json::serialize(with("max_devices_count", -1)), 400, parse},
      {"over-long first name",
       json::serialize(with("first_name", json::string(std::string(300, 'n')))), 400, parse},
      {"not JSON", "{", 400, parse},
      {"5-byte password", json::serialize(with("password", "12345")), 500,
       Err(-5000, "invalid input (password must be at least 6 characters)")},
      {"taken address in capitals", json::serialize(with("email", "TAKEN@example.com")), 500,
       Err(-5000, "invalid input (email already signed up)")},
      {"package id not hex", json::serialize(with("servers", json::array{"nothex"})), 500,
       Err(-5000, "invalid input (Internal server error)")},
      {"over the budget", json::serialize(with("max_devices_count", 99)), 500,
       Err(-5000, "invalid input (max amount connections)")},
  };
  for (const auto& c : cases) {
    // Sends the text as it is instead of using Add, because one of the bodies is not valid JSON
    // and could not be held in an object.
    auto r = Send("POST", "/subscriber/add", c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  // Checked once after the loop, so a failure here says that some case left a trace but not which
  // one.
  EXPECT_EQ(SubscriberCount(), before);
  EXPECT_EQ(StripeCalls("POST", "/v1/customers"), customers) << "nobody created at Stripe";

  // A channel admin may not add; a 6-byte password and far dates are stored as given.
  As(Provider("channel@example.com", ProviderType::kChannelAdmin, 10));
  auto r = Add(AddForm("other@example.com"));
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err(-5003, "forbidden action (must be admin or reseller or super reseller)"));
  As(admin_);
  // Package ids are stored as given: one no package has, and twice.
  const std::string unknown = ObjectId::Generate().Hex();
  json::object twice = with("servers", json::array{json::string(unknown), json::string(unknown)});
  // Needs an address of its own, as do the forms in the loop below, or the rule against duplicates
  // would refuse the add first.
  twice["email"] = "twice@example.com";
  r = Add(twice);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Data().at("servers"), (json::array{json::string(unknown), json::string(unknown)}));
  // One value is negative. The other is 2^53 + 1 = 9007199254740993, which a double cannot hold: a
  // detour through floating point would give back ...992 and fail the comparison below.
  for (std::int64_t exp : {std::int64_t{-86'400'000}, (std::int64_t{1} << 53) + 1}) {
    json::object f = with("exp_date", exp);
    f["email"] = "far" + std::to_string(exp) + "@example.com";
    // Exactly 6 bytes, the shortest password accepted; the table above shows 5 being refused.
    f["password"] = "123456";
    r = Add(f);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Data().at("exp_date"), exp);
  }
}

// Edits by a reseller with 5 credits whose own subscriber has a limit of 3 and 2 registered
// devices. A limit of 1 falls below the devices and 9 exceeds the credits, while 2 and 5 are the
// two ends of what passes.
TEST_F(SubscribersTest, EditRulesOfOwnershipCreditsAndLinks) {
  auto reseller = Provider("reseller@example.com", ProviderType::kReseller, 5);
  auto own = StoredSubscriber("own@example.com", 3, 2, &reseller);
  auto foreign = StoredSubscriber("foreign@example.com", 1, 0, &admin_);
  // Has to follow the creation of the subscribers: only then does the reloaded provider list "own"
  // among its subscribers.
  As(reseller);
  // Builds the body from the row and not from a find request, because find gives this reseller
  // only the public form of another provider's subscriber.
  auto profile = [&](const brivkit_models::DBSubscriber& s) {
    return EditForm(json::parse(*platform::record::ToJson(s.ToFront(std::nullopt))));
  };
  struct Case {
    std::string name;
    brivkit_models::DBSubscriber target;
    std::string key;
    json::value value;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"another provider's subscriber", foreign, "max_devices_count", 1, 500,
       Err(-5001, "server internal error (must be admin or subscriber owner)")},
      {"below the registered devices", own, "max_devices_count", 1, 500,
       Err(-5001, "server internal error (max amount connections)")},
      {"a raise beyond the budget", own, "max_devices_count", 9, 500,
       Err(-5001, "server internal error (max amount connections)")},
      {"5-byte password", own, "password", "12345", 500,
       Err(-5001, "server internal error (password must be at least 6 characters)")},
      {"an address another subscriber has", own, "email", "FOREIGN@example.com", 500,
       Err(-5001, "server internal error (email already signed up)")},
      {"no created_date", own, "created_date", nullptr, 400,
       Err(-5000, "invalid input (Failed to parse request)")},
  };
  for (const auto& c : cases) {
    json::object body = profile(c.target);
    // A null value in the table means that the key is left out of the body, so this loop cannot be
    // used to send a JSON null.
    if (c.value.is_null()) {
      body.erase(c.key);
    } else {
      body[c.key] = c.value;
    }
    // Compares the whole row as JSON before and after, so a refused edit that changed some other
    // field is caught as well.
    const std::string before = *platform::record::ToJson(*Subscriber(c.target.id));
    auto r = Send("PATCH", "/subscriber/edit/" + c.target.id.Hex(), json::serialize(body));
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
    EXPECT_EQ(*platform::record::ToJson(*Subscriber(c.target.id)), before) << c.name;
  }
  auto r = Send("PATCH", "/subscriber/edit/nothex", json::serialize(profile(own)));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err(-5008, "query params (Validation failed)"));

  // Between the devices and the stored limit passes; a raise within the budget too.
  for (std::uint64_t n : {2u, 5u}) {
    // Each body starts from the row as first created. The second round raises the stored limit
    // from 2 to 5, the whole budget, so the credits this subscriber already holds must not be
    // charged a second time.
    json::object body = profile(own);
    body["max_devices_count"] = n;
    r = Send("PATCH", "/subscriber/edit/" + own.id.Hex(), json::serialize(body));
    EXPECT_EQ(r.status, 200) << n << ": " << r.body;
  }

  // A new address on a subscriber holding a link of an unconfigured card provider: nothing is
  // stored. An admin may edit any subscriber.
  auto linked = own;
  // Replaces all links with one whose provider type is not among the two payments of the fixture's
  // brand. Since the row is copied from "own", the update also puts its limit back to 3.
  linked.ilinks =
      std::vector<brivkit_models::IntegrationLink>{{PaymentProvider::kMMG, "mmg-1", ""}};
  ASSERT_TRUE(db_.collection().subscriber_collection.Update({}, own.id, linked));
  As(admin_);
  linked = *Subscriber(own.id);
  json::object body = profile(linked);
  // The address is the only change from the stored row, so the failure below comes from this
  // change alone.
  body["email"] = "new@example.com";
  r = Send("PATCH", "/subscriber/edit/" + own.id.Hex(), json::serialize(body));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err(-5001, "server internal error (Internal server error)"));
  EXPECT_EQ(Subscriber(own.id)->email, "own@example.com");
}

// Covers what remove and find answer when the target belongs to someone else, does not exist or is
// badly named, first for a reseller and then for an admin.
TEST_F(SubscribersTest, RemoveAndFindRefusals) {
  auto reseller = Provider("reseller@example.com", ProviderType::kReseller, 5);
  // Stored directly, so the capital letter stays; the add route would have lowered it.
  auto foreign = StoredSubscriber("Foreign@example.com", 1, 0, &admin_);
  const std::string missing = ObjectId::Generate().Hex();
  As(reseller);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int status;
    std::string answer;
  };
  // A reseller gets the same 403 for another provider's subscriber and for an id nobody has, so
  // the answer does not tell whether the id exists. The last case finds nothing because the
  // address asked for is lower-cased before the lookup, while this row still has its capital.
  const std::vector<Case> reseller_cases = {
      {"remove another's", "DELETE", "/subscriber/remove/" + foreign.id.Hex(), 403,
       Err(-5003, "forbidden action (must be admin or subscriber owner)")},
      {"remove a missing id", "DELETE", "/subscriber/remove/" + missing, 403,
       Err(-5003, "forbidden action (must be admin or subscriber owner)")},
      {"find without keys", "GET", "/subscribers/find", 400,
       Err(-5008, "query params (bad query parameters email or id required)")},
      {"find a bad id", "GET", "/subscribers/find?id=xyz", 400,
       Err(-5008, "query params (Validation failed)")},
      {"find a missing id", "GET", "/subscribers/find?id=" + missing, 404,
       Err(-5006, "not found (nil)")},
      {"find stored capitals by address", "GET", "/subscribers/find?email=Foreign%40example.com",
       404, Err(-5006, "not found (nil)")},
  };
  for (const auto& c : reseller_cases) {
    auto r = Send(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_TRUE(Subscriber(foreign.id));

  // Another provider's subscriber: the public form only; an admin sees the profile.
  auto r = Send("GET", "/subscribers/find?id=" + foreign.id.Hex());
  ASSERT_EQ(r.status, 200) << r.body;
  std::vector<std::string> keys;
  // Data returns a new value, so it is kept in a variable; looping over as_object of the temporary
  // would leave the references dangling.
  const json::value found = r.Data();
  for (const auto& kv : found.as_object()) keys.emplace_back(kv.key());
  // The order of the keys counts too, since a parsed object keeps the order of the text.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "email", "status", "owner", "exp_date"}));
  As(admin_);
  r = Send("GET", "/subscribers/find?id=" + foreign.id.Hex());
  EXPECT_TRUE(r.Data().as_object().contains("sid")) << r.body;

  // An admin passes the ownership check that stopped the reseller, so the missing id gets as far
  // as the database step and answers 500 instead of 403.
  r = Send("DELETE", "/subscriber/remove/" + missing);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, Err(-5008, "query params (Database operation failed)"));
}

// Checks the page route for both roles over five rows, of which the reseller owns four. The two
// roles differ in how they match letter case and in what a request without a limit returns.
TEST_F(SubscribersTest, PagesForAdminsAndResellers) {
  auto reseller = Provider("reseller@example.com", ProviderType::kReseller, 50);
  // "axb" would match "a.b" if the search were taken as a regular expression, and "Upper" shows
  // whether letter case counts.
  for (std::string e : {"a.b@example.com", "axb@example.com", "Upper@example.com"}) {
    StoredSubscriber(e, 1, 0, &reseller);
  }
  auto paid = StoredSubscriber("paid.one@example.com", 1, 0, &reseller);
  // No subscription with this id is stored; having an id on the subscriber is enough for the paid
  // filter.
  ASSERT_TRUE(
      db_.collection().subscriber_collection.AddSubscription({}, paid.id, ObjectId::Generate()));
  StoredSubscriber("unowned@example.com", 1, 0);
  auto emails = [](const Reply& r) {
    std::vector<std::string> out;
    const json::value data = r.Data();
    for (const auto& s : data.at("subscribers").as_array()) {
      out.emplace_back(s.at("email").as_string());
    }
    return out;
  };
  struct Case {
    std::string name;
    bool admin;
    std::string query;
    std::int64_t count;
    std::int64_t offset;
    std::vector<std::string> page;
  };
  // The count is the total that matches the filter, not the length of the page: offset 1 and limit
  // 2 give the second and third rows but a count of 5. An offset past the end comes back cut to
  // the count, so 9 becomes 4. Expected pages follow the order of creation, so inserting a row
  // above shifts them.
  const std::vector<Case> cases = {
      {"admin: the search is literal, any case", true, "search=A.B", 1, 0, {"a.b@example.com"}},
      {"admin: paid only", true, "paid=true", 1, 0, {"paid.one@example.com"}},
      {"admin: a page", true, "offset=1&limit=2", 5, 1, {"axb@example.com", "Upper@example.com"}},
      {"admin: no limit is every one",
       true,
       "offset=3",
       5,
       3,
       {"paid.one@example.com", "unowned@example.com"}},
      {"reseller: case kept", false, "search=upper&limit=10", 0, 0, {}},
      {"reseller: the dot is literal", false, "search=a.b&limit=10", 1, 0, {"a.b@example.com"}},
      {"reseller: capital TRUE is no filter",
       false,
       "paid=TRUE&limit=10",
       4,
       0,
       {"a.b@example.com", "axb@example.com", "Upper@example.com", "paid.one@example.com"}},
      {"reseller: no limit is no page", false, "", 4, 0, {}},
      {"reseller: offset past the end", false, "offset=9&limit=3", 4, 4, {}},
  };
  for (const auto& c : cases) {
    As(c.admin ? admin_ : reseller);
    auto r = Send("GET", "/paginate/subscribers?" + c.query);
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    EXPECT_EQ(r.Data().at("count"), c.count) << c.name;
    EXPECT_EQ(r.Data().at("offset"), c.offset) << c.name;
    EXPECT_EQ(emails(r), c.page) << c.name;
  }
  As(reseller);
  auto r = Send("GET", "/paginate/subscribers?limit=10");
  const json::value listed = r.Data();
  for (const auto& s : listed.at("subscribers").as_array()) {
    EXPECT_EQ(s.at("owner"), "reseller@example.com");
  }
  r = Send("GET", "/paginate/subscribers?offset=-1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, Err(-5008, "query params (Validation failed)"));
  As(Provider("analytics@example.com", ProviderType::kAnalytics, 0));
  r = Send("GET", "/paginate/subscribers");
  EXPECT_EQ(r.status, 403);
  std::lock_guard lock(mu_);
  // The 9 cases and the 3 requests after them make 12, and 11 are expected, so one of those
  // requests is answered before the checkpoint runs. Another page request in this test changes the
  // sum.
  EXPECT_EQ(checkpoints_.size(), cases.size() + 2) << "recorded before the read";
}

TEST_F(SubscribersTest, CodeMailGoesToAnyAddress) {
  // The code may be empty but its key must be present: the bodies below that lack either key are
  // refused.
  auto r = Send("POST", "/subscriber/send_code", R"({"email":"stranger@example.org","code":""})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  ASSERT_EQ(smtp_->Messages().size(), 1u);
  EXPECT_NE(smtp_->Messages()[0].data.find("To: stranger@example.org"), std::string::npos);
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  // In a raw string \r\n stays as a JSON escape, so the parser turns it into a real line break
  // inside the address. Such an address could add a Bcc header to the mail, and it has to be
  // refused.
  for (std::string body : {R"({"email":"a@b.c"})", R"({"code":"1"})", "[]",
                           R"({"email":"a@b.c\r\nBcc: x@y.z","code":"1"})"}) {
    r = Send("POST", "/subscriber/send_code", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, parse) << body;
  }
  // Still the one message from the first request, so no refused body caused a mail.
  EXPECT_EQ(smtp_->Messages().size(), 1u);
}

// Concurrent additions against one budget: exactly as many as the credits allow.
TEST_F(SubscribersTest, ConcurrentAddsNeverOverspendTheBudget) {
  // With 10 credits and 2 devices for each add, 10 / 2 = 5 of the 12 requests may succeed.
  auto reseller = Provider("reseller@example.com", ProviderType::kReseller, 10);
  As(reseller);
  // Sized in full before the threads start. Each thread writes only its own element, so no lock is
  // needed.
  std::vector<int> statuses(12);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // The index is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Different addresses make sure that a refusal comes from the budget and not from the rule
      // against duplicates.
      json::object f = AddForm("parallel" + std::to_string(i) + "@example.com");
      f["max_devices_count"] = 2;
      statuses[i] = Add(f).status;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 5);
  // Counts the rows as well as the replies, so an add that was refused but stored anyway would
  // show.
  EXPECT_EQ(SubscriberCount(), 5);
  // caller_ was not reloaded while the threads ran, so it still shows the reseller without
  // subscribers.
  As(reseller);
  EXPECT_EQ(caller_->subscribers.size(), 5u);
}

}  // namespace
}  // namespace panel::testing
