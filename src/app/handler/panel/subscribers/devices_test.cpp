// A subscriber's devices over HTTP against devdb: lists, add (one conditional update against the
// limit), edit, remove and the login history, with their refusals.
#include "src/app/handler/panel/subscribers/devices.h"

#include <thread>

#include "src/app/handler/panel/subscribers/test_fixture.h"

namespace panel::testing {
namespace {

// Binds a Devices handler, working on the test database's subscriber collection, to the served
// rows, so the tests go through real requests. Each test starts as the admin and switches callers
// with As.
class DevicesTest : public SubscriberRowsTest {
 protected:
  void SetUp() override {
    SubscriberRowsTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be tested
    // here before db_ is used.
    if (HasFatalFailure()) return;
    auto built = common::New<Devices>({&db_.collection().subscriber_collection});
    ASSERT_TRUE(built) << built.error().message();
    handler_ = std::move(*built);
    // The lambda dereferences handler_, so the handler must be in place before serving starts.
    Serve([this](app::Operations& ops) { app::BindRows(*handler_, ops); });
    admin_ = Provider("admin@example.com", ProviderType::kAdmin, 100);
    reseller_ = Provider("reseller@example.com", ProviderType::kReseller, 100);
    As(admin_);
  }
  void TearDown() override {
    // The base is torn down first because the bound rows refer to *handler_; resetting it earlier
    // would leave them pointing at a destroyed object.
    SubscriberRowsTest::TearDown();
    handler_.reset();
  }
  std::size_t DeviceCount(const ObjectId& sid) const {
    // ASSERT macros need a void function, so a missing subscriber is reported with EXPECT and
    // counted as 0 to avoid dereferencing an empty result.
    auto s = Subscriber(sid);
    EXPECT_TRUE(s);
    return s ? s->devices.size() : 0;
  }
  static std::vector<std::string> Names(const Reply& r) {
    std::vector<std::string> out;
    // Held in a local so that the array stays alive while the loop walks it.
    const json::value data = r.Data();
    for (const auto& d : data.at("devices").as_array()) out.emplace_back(d.at("name").as_string());
    return out;
  }

  std::unique_ptr<Devices> handler_;
  brivkit_models::DBProvider admin_, reseller_;
};

// Follows one device from addition to removal. The steps build on each other: the lists expect the
// name set by the edit, and the history and the removal use the id returned by the addition.
TEST_F(DevicesTest, AddListEditHistoryRemove) {
  // The two numbers are the device limit and the devices stored beforehand: 2 and 0 leave room for
  // the addition.
  auto s = StoredSubscriber("viewer@example.com", 2, 0, &reseller_);
  auto r = Send("POST", "/subscriber/device/" + s.id.Hex() + "/add", "{}");
  ASSERT_EQ(r.status, 200) << r.body;
  const json::value added = r.Data();
  // Collected into a vector so that the order of the members is compared as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : added.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"sid", "name", "status", "id", "balance",
                                            "created_date", "last_active", "logins_count"}));
  EXPECT_EQ(added.at("sid"), json::value(s.id.Hex()));
  // The addition sent "{}", so name and status may be left out there and become "" and 0; an edit
  // without a status is refused.
  EXPECT_EQ(added.at("name"), "");
  EXPECT_EQ(added.at("status"), 0);
  EXPECT_EQ(added.at("last_active"), 0) << "never active";
  const ObjectId did = *ObjectId::FromHex(std::string(added.at("id").as_string()));

  // The status number is stored as sent.
  r = Send("PATCH", "/subscriber/device/" + s.id.Hex() + "/edit",
           R"({"id":")" + did.Hex() + R"(","name":"Living room","status":7,"balance":99})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Data().at("status"), 7);
  // The edit sent a balance of 99: the request is accepted, yet the value stays 0.
  EXPECT_EQ(r.Data().at("balance"), 0) << "balance is not the panel's to set";

  // The login is written straight to the collection because Devices only reads the history and has
  // no operation that adds to it.
  brivkit_models::DBDeviceLoginInfo login;
  login.ip = "192.0.2.1";
  login.city = "Berlin";
  ASSERT_TRUE(db_.collection().subscriber_collection.AddUserLoginForDevice({}, s.id, did, login));
  r = Send("GET", "/subscriber/device/" + s.id.Hex() + "/logins/" + did.Hex());
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.Data().as_array().size(), 1u);
  EXPECT_EQ(r.Data().at(0).at("city"), "Berlin");

  // A reseller lists its own subscribers' devices only, skipping an id whose record is gone.
  auto other = StoredSubscriber("other@example.com", 1, 1, &admin_);
  auto gone = StoredSubscriber("gone@example.com", 1, 1, &reseller_);
  ASSERT_TRUE(db_.collection().subscriber_collection.Delete({}, gone.id));
  As(reseller_);
  r = Send("GET", "/subscribers/devices");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Names(r), std::vector<std::string>{"Living room"});
  r = Send("GET", "/subscriber/devices/" + s.id.Hex());
  EXPECT_EQ(Names(r), std::vector<std::string>{"Living room"});
  As(admin_);
  r = Send("GET", "/subscribers/devices");
  // "device 0" is the device stored with `other`; the admin sees it although the reseller's list
  // above did not. The deleted subscriber adds nothing to either list.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"Living room", "device 0"}));
  As(Provider("channel@example.com", ProviderType::kChannelAdmin, 0));
  r = Send("GET", "/subscribers/devices");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, Err(-5003, "forbidden action (must be admin or reseller or super reseller)"));

  As(reseller_);
  r = Send("DELETE", "/subscriber/device/" + s.id.Hex() + "/remove/" + did.Hex());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":null})");
  // Both counts matter: the removal must empty this subscriber and leave the other one's device
  // alone.
  EXPECT_EQ(DeviceCount(s.id), 0u);
  EXPECT_EQ(DeviceCount(other.id), 1u);
}

// Compares the status and the whole body of each refusal. Some requests break several rules at
// once, which pins the order of the checks: "{" sent to a full subscriber must give the limit's
// 403, not a parse error.
TEST_F(DevicesTest, RefusalsAndTheirTexts) {
  // As the reseller, `full` has 2 of 2 places taken, `none` has a limit of 0, and `foreign` has
  // free places but is not in the caller's list, so its refusals come from the ownership check.
  auto full = StoredSubscriber("full@example.com", 2, 2, &reseller_);
  auto none = StoredSubscriber("none@example.com", 0, 0, &reseller_);
  auto foreign = StoredSubscriber("foreign@example.com", 5, 1, &admin_);
  const std::string did = full.devices[0].id.Hex();
  // Well formed but matching no stored device, so it passes the id parsing and reaches the store
  // or the device lookup.
  const std::string unknown = ObjectId::Generate().Hex();
  const std::string parse = Err(-5000, "invalid input (Failed to parse request)");
  const std::string store_failed = Err(-5001, "server internal error (Database operation failed)");
  // `fields` is raw JSON text placed after the id: edit("nothex", R"("name":"n","status":1)")
  // gives {"id":"nothex","name":"n","status":1}.
  auto edit = [](std::string id, std::string fields) {
    return R"({"id":")" + id + R"(",)" + fields + "}";
  };
  As(reseller_);
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string answer;
  };
  // The same fault can get different answers by operation. An unknown device gives 500 on edit and
  // remove but 400 with -5006 in the history. A malformed device id gives -5000 in the edit body
  // and -5008 in the path. The over-long name has 300 bytes against a limit of 256. The last case
  // pairs the foreign subscriber with a device of `full`, and ownership is refused before the
  // device is looked up.
  const std::vector<Case> cases = {
      {"full, body not JSON", "POST", "/subscriber/device/" + full.id.Hex() + "/add", "{", 403,
       Err(-5003, "forbidden action (max device count)")},
      {"a limit of 0", "POST", "/subscriber/device/" + none.id.Hex() + "/add", "{}", 403,
       Err(-5003, "forbidden action (max device count)")},
      {"another provider's subscriber", "POST", "/subscriber/device/" + foreign.id.Hex() + "/add",
       "{}", 403, Err(-5003, "forbidden action (must be admin or subscriber owner)")},
      {"another's devices", "GET", "/subscriber/devices/" + foreign.id.Hex(), "", 403,
       Err(-5003, "forbidden action (must be admin or subscriber owner)")},
      {"bad subscriber id", "GET", "/subscriber/devices/xyz", "", 400,
       Err(-5008, "query params (Validation failed)")},
      {"edit: blank name", "PATCH", "/subscriber/device/" + full.id.Hex() + "/edit",
       edit(did, R"("name":"  ","status":1)"), 400, parse},
      {"edit: no status", "PATCH", "/subscriber/device/" + full.id.Hex() + "/edit",
       edit(did, R"("name":"n")"), 400, parse},
      {"edit: over-long name", "PATCH", "/subscriber/device/" + full.id.Hex() + "/edit",
       edit(did, R"("name":")" + std::string(300, 'n') + R"(","status":1)"), 400, parse},
      {"edit: id not hex", "PATCH", "/subscriber/device/" + full.id.Hex() + "/edit",
       edit("nothex", R"("name":"n","status":1)"), 400,
       Err(-5000, "invalid input (Validation failed)")},
      {"edit: unknown device", "PATCH", "/subscriber/device/" + full.id.Hex() + "/edit",
       edit(unknown, R"("name":"n","status":1)"), 500, store_failed},
      {"remove: unknown device", "DELETE",
       "/subscriber/device/" + full.id.Hex() + "/remove/" + unknown, "", 500, store_failed},
      {"remove: bad device id", "DELETE", "/subscriber/device/" + full.id.Hex() + "/remove/zz", "",
       400, Err(-5008, "query params (Validation failed)")},
      {"history: unknown device", "GET",
       "/subscriber/device/" + full.id.Hex() + "/logins/" + unknown, "", 400,
       Err(-5006, "not found (device not exists)")},
      {"history: another's", "GET", "/subscriber/device/" + foreign.id.Hex() + "/logins/" + did, "",
       403, Err(-5003, "forbidden action (must be admin or subscriber owner)")},
  };
  // The cases share their subscribers, which works because a refusal changes nothing; the checks
  // after the loop confirm it.
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.body, c.answer) << c.name;
  }
  EXPECT_EQ(DeviceCount(full.id), 2u);
  // An edit that slipped through would have renamed the device to "n".
  EXPECT_EQ(Subscriber(full.id)->devices[0].name, "device 0");
  EXPECT_EQ(DeviceCount(none.id), 0u);
  EXPECT_EQ(DeviceCount(foreign.id), 1u);
  As(admin_);
  // `foreign` holds 1 device of 5, so the limit cannot be what refuses this addition.
  auto r = Send("POST", "/subscriber/device/" + foreign.id.Hex() + "/add", R"({"name":"tv"})");
  EXPECT_EQ(r.status, 200) << "an admin passes for any subscriber: " << r.body;
}

// Additions at the same moment never pass the limit: exactly the free places are taken.
TEST_F(DevicesTest, ConcurrentAddsStopAtTheLimit) {
  auto s = StoredSubscriber("busy@example.com", 3, 0, &reseller_);
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<int> statuses(10);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it; the rest is captured by
    // reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      statuses[i] = Send("POST", "/subscriber/device/" + s.id.Hex() + "/add", "{}").status;
    });
  }
  // All threads must be done before the statuses are read.
  for (auto& t : threads) t.join();
  // Ten requests compete for 3 places, so 3 succeed and 7 are refused, whichever threads win. A
  // 403 may come from the early count or from the conditional update, as both give the same
  // answer.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 3);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 403), 7);
  EXPECT_EQ(DeviceCount(s.id), 3u);
}

}  // namespace
}  // namespace panel::testing
