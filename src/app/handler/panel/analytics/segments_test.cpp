// The segment rows over loopback HTTP through the route table against devdb; a test guard puts
// the calling provider into the context.
#include "src/app/handler/panel/analytics/segments.h"

#include <gtest/gtest.h>
#include "src/app/handler/panel/analytics/test_routes.h"

namespace panel {
namespace {

namespace http = platform::http;
namespace json = boost::json;
using platform::ObjectId;

// The replies are compared as whole body texts, so a change in wording, key order or spacing fails
// the tests.
constexpr std::string_view kNotFound =
    R"j({"error":{"code":-5006,"message":"not found (segment not found)"}})j";
constexpr std::string_view kBadSid =
    R"j({"error":{"code":-5008,"message":"query params (invalid segment id)"}})j";
constexpr std::string_view kParse =
    R"j({"error":{"code":-5000,"message":"invalid input (Failed to parse request)"}})j";
constexpr std::string_view kBadId =
    R"j({"error":{"code":-5000,"message":"invalid input (invalid subscriber id)"}})j";

// Each test starts with an emptied segment collection, a handler served over HTTP and a newly
// generated provider as the caller.
class SegmentsTest : public testing::RouteTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside OpenStore only leaves OpenStore; the wrapper makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(OpenStore({&db_.collection().segment_collection.handle()}));
    Segments::Deps d;
    d.segments = &db_.collection().segment_collection;
    // Small enough that the body with 5000 bytes of padding exceeds it, yet large enough that the
    // 1025-byte name gets through to the text length check.
    d.max_body_bytes = 4096;
    auto built = common::New<Segments>(std::move(d));
    ASSERT_TRUE(built) << built.error().message();
    segments_ = std::move(*built);
    Serve(*segments_);
    // Must be set before the first Send, as the guard takes the caller from here when a request
    // arrives.
    caller_ = Provider(brivkit_models::front::ProviderType::kReseller);
  }

  // Uses EXPECT because ASSERT needs a function that returns void.
  std::string Create(std::string body) {
    auto r = Send("POST", "/segments", std::move(body));
    EXPECT_EQ(r.status, 200) << r.body;
    return std::string(Data(r).at("id").as_string());
  }
  // Counts the documents of all providers, so a segment stored under a wrong owner would show too.
  std::size_t Stored() { return Count(db_.collection().segment_collection.handle()); }

  // A member so that it lives through the whole test; TearDown stops the server before the
  // fixture's members are destroyed.
  std::unique_ptr<Segments> segments_;
};

// Follows one segment's members from [a, a] through {a, b} to {b}, then its texts, then its
// removal.
TEST_F(SegmentsTest, CreateChangeMembersAndDelete) {
  const std::string a = ObjectId::Generate().Hex(), b = ObjectId::Generate().Hex();
  auto r = Send("POST", "/segments",
                R"({"name":"VIP","subscriber_ids":[")" + a + R"(",")" + a + R"("]})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto made = Data(r);
  const std::string sid(made.at("id").as_string());
  EXPECT_EQ(made.at("provider_id").as_string(), caller_->id.Hex());
  EXPECT_EQ(made.at("subscriber_count"), 2);  // duplicates kept at creation
  EXPECT_FALSE(made.as_object().contains("updated_at"));
  EXPECT_FALSE(made.as_object().contains("description"));

  r = Send("POST", "/segments/" + sid + "/members/add", R"({"subscriber_ids":[")" + b + R"("]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("subscriber_count"), 2);  // now a set: {a, b}
  EXPECT_TRUE(Data(r).as_object().contains("updated_at"));
  // The second id is well formed but not a member; removing it is no error and changes nothing.
  r = Send("POST", "/segments/" + sid + "/members/remove",
           R"({"subscriber_ids":[")" + a + R"(","ffffffffffffffffffffffff"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("subscriber_ids"), json::array({json::string(b)}));

  // An empty name is accepted here although creation refuses it.
  r = Send("PATCH", "/segments/" + sid, R"({"name":"","description":"d"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Data(r).at("name"), "");
  EXPECT_EQ(Data(r).at("description"), "d");
  r = Send("PATCH", "/segments/" + sid, R"({"name":null})");
  EXPECT_EQ(Data(r).at("name"), "");

  r = Send("DELETE", "/segments/" + sid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"data":{"id":")" + sid + R"("}})");
  EXPECT_EQ(Send("GET", "/segments/" + sid).body, kNotFound);
}

// Bad bodies and ids: each refusal with its text, and a refused request writes nothing.
TEST_F(SegmentsTest, RefusalsWriteNothing) {
  // The one stored segment; the checks after the loop show that no refused request added to it or
  // changed it.
  const std::string sid = Create(R"({"name":"keep"})");
  // Well formed but never stored as a segment, so the rows that use it as a path id pass the id
  // check and get the store's 404.
  const std::string other = ObjectId::Generate().Hex();
  struct Case {
    std::string method, path, body;
    int status;
    std::string_view reply;
  } cases[] = {
      {"POST", "/segments", "", 400, kParse},
      {"POST", "/segments", "[]", 400, kParse},
      {"POST", "/segments", R"({"name":5})", 400, kParse},
      {"POST", "/segments", R"({"name":"x","subscriber_ids":"abc"})", 400, kParse},
      {"POST", "/segments", R"({"name":")" + std::string(1025, 'n') + R"("})", 400, kParse},
      {"POST", "/segments", R"({"name":"x","pad":")" + std::string(5000, ' ') + R"("})", 400,
       kParse},
      {"POST", "/segments", R"({"name":null})", 400,
       R"j({"error":{"code":-5000,"message":"invalid input (name is required)"}})j"},
      {"POST", "/segments", R"({"name":"x","subscriber_ids":[")" + other + R"(","{\"$ne\":1}"]})",
       400, kBadId},
      {"POST", "/segments", R"({"name":"x","subscriber_ids":[""]})", 400, kBadId},
      {"GET", "/segments/not-hex", "", 400, kBadSid},
      {"PATCH", "/segments/not-hex", "{bad", 400, kBadSid},
      {"PATCH", "/segments/" + sid, "{bad", 400, kParse},
      {"POST", "/segments/" + sid + "/members/add", R"({"subscriber_ids":["zz"]})", 400, kBadId},
      {"POST", "/segments/" + sid + "/members/remove", R"({"subscriber_ids":[1]})", 400, kParse},
      {"GET", "/segments/" + other, "", 404, kNotFound},
      {"PATCH", "/segments/" + other, "{}", 404, kNotFound},
      {"DELETE", "/segments/" + other, "", 404, kNotFound},
      {"POST", "/segments/" + other + "/members/add", R"({"subscriber_ids":[]})", 404, kNotFound},
  };
  // EXPECT lets the remaining cases run after a failure. The body is cut to 80 characters in the
  // message because some are thousands of bytes long.
  for (const auto& c : cases) {
    auto r = Send(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.path << " " << c.body.substr(0, 80);
  }
  EXPECT_EQ(Stored(), 1u);
  auto kept = Send("GET", "/segments/" + sid);
  EXPECT_EQ(Data(kept).at("name"), "keep");
  // A successful change sets updated_at, so its absence shows that no refused PATCH or member
  // request wrote to the segment.
  EXPECT_FALSE(Data(kept).as_object().contains("updated_at"));
}

// Each provider sees only its own segments; list pages with the limits' rules.
TEST_F(SegmentsTest, OwnSegmentsOnlyAndListLimits) {
  // Two more than the default page, so a list that fell back to the default (100) can be told from
  // a complete one (102 with limit=500).
  for (int i = 0; i < 102; ++i) Create(R"({"name":"s)" + std::to_string(i) + R"("})");
  struct Case {
    std::string query;
    std::size_t listed;
  } cases[] = {
      {"", 100},           {"?limit=0", 100},          {"?limit=-1", 100},
      {"?limit=501", 100}, {"?limit=abc", 100},        {"?limit=500", 102},
      {"?limit=3", 3},     {"?offset=100&limit=5", 2}, {"?offset=-7&limit=5", 5},
      {"?offset=102", 0},
  };
  // The offset is applied before the limit: offset=100 leaves 102 - 100 = 2 although limit allows
  // 5. A negative offset counts as 0, so -7 with limit=5 still lists five.
  for (const auto& c : cases) {
    auto r = Send("GET", "/segments" + c.query);
    ASSERT_EQ(r.status, 200) << c.query << " " << r.body;
    EXPECT_EQ(Data(r).at("segments").as_array().size(), c.listed) << c.query;
  }

  // Copied because Provider generates a new id on each call, so the first caller could not be
  // rebuilt later.
  const auto mine = caller_;
  caller_ = Provider(brivkit_models::front::ProviderType::kAdmin);
  auto r = Send("GET", "/segments");
  EXPECT_EQ(r.body, R"({"data":{"segments":[]}})");
  caller_ = mine;
  // The id has to be read as the owner, since the other provider's list is empty.
  const std::string own = std::string(
      Data(Send("GET", "/segments?limit=1")).at("segments").as_array()[0].at("id").as_string());
  caller_ = Provider(brivkit_models::front::ProviderType::kAdmin);
  EXPECT_EQ(Send("GET", "/segments/" + own).body, kNotFound);
  EXPECT_EQ(Send("DELETE", "/segments/" + own).body, kNotFound);
  caller_ = mine;
  // The owner still finds the segment, so the other provider's DELETE not only answered 404 but
  // removed nothing.
  EXPECT_EQ(Send("GET", "/segments/" + own).status, 200);
}

}  // namespace
}  // namespace panel
