#include "lib/brivkit_http/brivane.h"

#include <functional>

#include <gtest/gtest.h>

#include "lib/brivkit_http/test_client.h"
#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"
#include "lib/quenkit/response.h"
#include "tests/support/fake_node/fake_node.h"

namespace brivkit_http {
namespace {

namespace httpclient = platform::httpclient;
using fake_node::FakeNode;
using fake_node::Reply;

std::string ErrorText(const platform::Result<void>& r) {
  return r ? std::string("ok") : r.error().message();
}
template <class T>
std::string ErrorText(const platform::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

class BrivaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = testing::StartFakeNode();
    ASSERT_TRUE(node_);
    client_ = testing::TestHttpClient();
  }

  Brivane Make(std::optional<std::string> login = std::nullopt,
               std::optional<std::string> password = std::nullopt,
               std::optional<std::string> ip = std::nullopt,
               std::optional<std::string> device = std::nullopt) {
    return Brivane(node_->base_url(), login, password, ip, device, client_);
  }
  Brivane WithClient(httpclient::Options o) {
    return Brivane(node_->base_url(), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::make_shared<httpclient::Client>(o));
  }

  std::unique_ptr<FakeNode> node_;
  std::shared_ptr<httpclient::Client> client_;
};

// --- requests ----------------------------------------------------------------------------

TEST_F(BrivaneTest, EveryReadSendsItsMethodPathAndBody) {
  Brivane b = Make();
  using Op = std::function<std::string(Brivane&)>;
  struct Case {
    const char* name;
    Op call;
    std::string method, target, body{};
  };
  const Case cases[] = {
      {"GetLiveOTT", [](Brivane& b) { return ErrorText(b.GetLiveOTT("live-news")); }, "GET",
       "/server/db/lives/live-news"},
      {"GetVodOTT", [](Brivane& b) { return ErrorText(b.GetVodOTT("film-drama")); }, "GET",
       "/server/db/vods/film-drama"},
      {"GetEpisodeOTT", [](Brivane& b) { return ErrorText(b.GetEpisodeOTT("episode-1")); }, "GET",
       "/server/db/episodes/episode-1"},
      {"GetSerialOTT", [](Brivane& b) { return ErrorText(b.GetSerialOTT("serial-1")); }, "GET",
       "/server/db/serials/serial-1"},
      {"GetSeasonOTT", [](Brivane& b) { return ErrorText(b.GetSeasonOTT("season-1")); }, "GET",
       "/server/db/seasons/season-1"},
      {"GetCatchupOTT", [](Brivane& b) { return ErrorText(b.GetCatchupOTT("catchup-1")); }, "GET",
       "/server/db/catchups/catchup-1"},
      {"GetSeasonEpisodesOTT",
       [](Brivane& b) { return ErrorText(b.GetSeasonEpisodesOTT("season-1")); }, "GET",
       "/server/db/seasons/season-1/episodes"},
      {"GetSerialSeasonsOTT",
       [](Brivane& b) { return ErrorText(b.GetSerialSeasonsOTT("serial-1")); }, "GET",
       "/server/db/serials/serial-1/seasons"},
      {"GetLiveCatchupsOTT",
       [](Brivane& b) { return ErrorText(b.GetLiveCatchupsOTT("live-news")); }, "GET",
       "/server/db/lives/live-news/catchups"},
      {"GetOttContent no flag", [](Brivane& b) { return ErrorText(b.GetOttContent(std::nullopt)); },
       "GET", "/server/db/ott"},
      {"GetOttContent false", [](Brivane& b) { return ErrorText(b.GetOttContent(false)); }, "GET",
       "/server/db/ott?visible=false"},
      {"PaginateVodsOTT all",
       [](Brivane& b) {
         return ErrorText(b.PaginateVodsOTT({0, -1, std::nullopt, true, {}}));
       },
       "GET", "/server/db/vods?offset=0&limit=-1&visible=true"},
      {"PaginateLivesOTT group",
       [](Brivane& b) {
         return ErrorText(b.PaginateLivesOTT({0, 20, "", true, "Sport"}));
       },
       "GET", "/server/db/lives?offset=0&limit=20&visible=true&group=Sport"},
      {"PaginateSerialsOTT search",
       [](Brivane& b) {
         return ErrorText(b.PaginateSerialsOTT({0, 10, "Harbour Lights&x", true, std::nullopt}));
       },
       "GET", "/server/db/serials?offset=0&limit=10&name=Harbour%20Lights%26x&visible=true"},
      {"GetDBStats", [](Brivane& b) { return ErrorText(b.GetDBStats()); }, "GET",
       "/server/db/stats"},
      {"GetServerStats", [](Brivane& b) { return ErrorText(b.GetServerStats()); }, "GET",
       "/server/stats"},
      {"SyncDevices",
       [](Brivane& b) {
         return ErrorText(b.SyncDevices({"d1", "d2"}));
       },
       "POST", "/server/db/sync_devices", R"({"devices":["d1","d2"]})"},
      {"SyncDevices empty", [](Brivane& b) { return ErrorText(b.SyncDevices({})); }, "POST",
       "/server/db/sync_devices", R"({"devices":[]})"},
  };
  for (const auto& c : cases) {
    node_->ClearRequests();
    EXPECT_EQ(c.call(b), "ok") << c.name;
    const auto r = node_->LastRequest();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->method, c.method) << c.name;
    EXPECT_EQ(r->target, c.target) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.method == "POST") {
      EXPECT_EQ(r->Header("Content-Type"), "application/json") << c.name;
    } else {
      EXPECT_TRUE(r->HeaderValues("Content-Type").empty()) << c.name;
    }
  }
}

TEST_F(BrivaneTest, IdsAreEscapedAsOneSegment) {
  Brivane b = Make();
  (void)b.GetLiveOTT("../stats?x=1 2");
  (void)b.GetSeasonEpisodesOTT("..");
  const auto requests = node_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/server/db/lives/..%2Fstats%3Fx%3D1%202");
  EXPECT_EQ(requests[1].target, "/server/db/seasons/%2E%2E/episodes");
}

TEST_F(BrivaneTest, EndUserHeadersAndBasicAuthentication) {
  struct Case {
    const char* name;
    std::optional<std::string> login, password, ip, device;
    std::string authorization, real_ip, device_id;  // "-" when the header must be absent
  };
  const Case cases[] = {
      {"all set", "admin", "s3cret", "203.0.113.7", "5f1a0c2e9b1d4a0001a1b001",
       "Basic YWRtaW46czNjcmV0", "203.0.113.7", "5f1a0c2e9b1d4a0001a1b001"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "-", "-", "-"},
      {"login without password", "admin", std::nullopt, std::nullopt, std::nullopt, "-", "-", "-"},
      {"password without login", std::nullopt, "s3cret", std::nullopt, std::nullopt, "-", "-", "-"},
      {"empty but present", "", "", "", "", "Basic Og==", "", ""},
  };
  for (const auto& c : cases) {
    node_->ClearRequests();
    Brivane b = Make(c.login, c.password, c.ip, c.device);
    ASSERT_EQ(ErrorText(b.GetDBStats()), "ok") << c.name;
    const auto r = node_->LastRequest();
    const auto header = [&](std::string_view name) {
      const auto v = r->HeaderValues(name);
      return v.empty() ? std::string("-") : v.front();
    };
    EXPECT_EQ(header("Authorization"), c.authorization) << c.name;
    EXPECT_EQ(header("X-Real-IP"), c.real_ip) << c.name;
    EXPECT_EQ(header("X-Device-ID"), c.device_id) << c.name;
  }
}

TEST_F(BrivaneTest, ConnectionsAreReused) {
  Brivane b = Make();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(ErrorText(b.GetVodOTT("film-drama")), "ok");
  Brivane other = Make("admin", "pw");  // another client object on the same pool
  ASSERT_EQ(ErrorText(other.GetDBStats()), "ok");
  EXPECT_EQ(node_->accepted_connections(), 1u);
}

// --- replies -----------------------------------------------------------------------------

TEST_F(BrivaneTest, ReadsDecodeTheCatalogue) {
  Brivane b = Make();
  auto film = b.GetVodOTT("film-drama");
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->id, "film-drama");
  EXPECT_EQ(film->name, "The Long Road");
  EXPECT_EQ(film->duration, 6840000);
  EXPECT_EQ(film->cast, (std::vector<std::string>{"B. Roux", "C. Petit"}));

  auto episodes = b.GetSeasonEpisodesOTT("season-1");
  ASSERT_TRUE(episodes) << episodes.error().message();
  ASSERT_EQ(episodes->size(), 2u);
  EXPECT_EQ((*episodes)[0].id, "episode-1");
  EXPECT_EQ((*episodes)[1].id, "episode-2");

  auto seasons = b.GetSerialSeasonsOTT("serial-1");
  ASSERT_TRUE(seasons);
  ASSERT_EQ(seasons->size(), 2u);
  EXPECT_TRUE((*seasons)[0].ContainsEpisode("episode-2"));

  auto catchups = b.GetLiveCatchupsOTT("live-news");
  ASSERT_TRUE(catchups);
  ASSERT_EQ(catchups->size(), 2u);
  EXPECT_EQ((*catchups)[0].stop, 1700003600000);

  auto content = b.GetOttContent(true);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->streams.size(), 2u);  // the hidden channel is left out by the node
  EXPECT_EQ(content->vods.size(), 2u);
  EXPECT_EQ(content->serials.size(), 1u);
  EXPECT_EQ(content->vods_version, 1700000000000);

  auto page = b.PaginateLivesOTT({0, 1, std::nullopt, true, "Sport"});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->count, 1);
  EXPECT_EQ(page->limit, 1);
  ASSERT_EQ(page->streams.size(), 1u);
  EXPECT_EQ(page->streams[0].name, "Sport One");

  auto stats = b.GetDBStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->catchups.count, 2);
  EXPECT_EQ(stats->serials.version, 1700000001000);

  auto server = b.GetServerStats();
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(server->project.version, "1.4.2");
  EXPECT_EQ(server->runtime.http.requests_count, 42u);

  ASSERT_TRUE(b.SyncDevices({"d1"}));
  EXPECT_EQ(node_->SyncedDevices(), (std::vector<std::vector<std::string>>{{"d1"}}));
}

TEST_F(BrivaneTest, NodeErrorRepliesAndMalformedBodies) {
  Brivane b = Make();
  const std::string json_error_of_empty = [] {
    auto r = platform::record::FromJson<quenkit::ErrorResponse>("");
    return r.error().message();
  }();
  const std::string json_error_of_text = [] {
    auto r = platform::record::FromJson<quenkit::ErrorResponse>("<html>oops</html>");
    return r.error().message();
  }();
  const std::string json_error_of_cut = [] {
    auto r = platform::record::FromJson<quenkit::ErrorResponse>(R"({"data":{"id":"live-news",)");
    return r.error().message();
  }();
  struct Case {
    const char* name;
    Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"404 with the node's error",
       {404, R"({"error":{"code":404,"message":"stream not found"}})"},
       "GetLiveOTT API error: HTTP 404 Not Found: {404 stream not found}"},
      {"401 with the node's error",
       {401, R"({"error":{"code":401,"message":"unauthorized"}})"},
       "GetLiveOTT API error: HTTP 401 Unauthorized: {401 unauthorized}"},
      {"400 without error key", {400, "{}"}, "GetLiveOTT API error: HTTP 400 Bad Request: {0 }"},
      {"500 not JSON",
       {500, "<html>oops</html>", "text/html"},
       "GetLiveOTT API error: HTTP 500 Internal Server Error (failed to decode error response: " +
           json_error_of_text + ")"},
      {"404 empty body",
       {404, ""},
       "GetLiveOTT API error: HTTP 404 Not Found (failed to decode error response: " +
           json_error_of_empty + ")"},
      {"error object without message",
       {503, R"({"error":{"code":7}})"},
       "GetLiveOTT API error: HTTP 503 Service Unavailable (failed to decode error response: "
       "message field required in ErrorJson)"},
      {"500 carrying a success envelope",
       {500, R"({"data":{"id":"live-news","name":"News 24"}})"},
       "GetLiveOTT API error: HTTP 500 Internal Server Error: {0 }"},
      {"redirect is not followed",
       {302, "", "", {{"Location", "/server/db/lives/live-sport"}}},
       "GetLiveOTT API error: HTTP 302 Found (failed to decode error response: " +
           json_error_of_empty + ")"},
      {"204 empty body fails decoding", {204, ""}, "GetLiveOTT API error: " + json_error_of_empty},
      {"200 not JSON",
       {200, R"({"data":{"id":"live-news",)"},
       "GetLiveOTT API error: " + json_error_of_cut},
      {"data without keys",
       {200, R"({"data":{}})"},
       "GetLiveOTT API error: failed to unmarshal StreamAddFront in StreamFront: "
       "name is required"},
      {"data of the wrong type",
       {200, R"({"data":[1]})"},
       "GetLiveOTT API error: failed to unmarshal StreamAddFront in StreamFront: "
       "failed to unmarshal StreamAddFront: expected an object, got array"},
  };
  for (const auto& c : cases) {
    node_->Script("/server/db/lives/live-news", c.reply);
    const auto got = ErrorText(b.GetLiveOTT("live-news"));
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The redirect target was never asked for.
  for (const auto& r : node_->Requests()) EXPECT_EQ(r.path, "/server/db/lives/live-news");
}

TEST_F(BrivaneTest, SuccessWithoutDataIsTheEmptyValue) {
  Brivane b = Make();
  node_->Script("", Reply{200, R"({"other":1})"});
  auto film = b.GetVodOTT("x");
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->id, "");
  auto episodes = b.GetSeasonEpisodesOTT("x");
  ASSERT_TRUE(episodes);
  EXPECT_TRUE(episodes->empty());
  node_->Script("", Reply{200, R"({"data":{"vods":[]}})"});
  auto page = b.PaginateVodsOTT({});
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->count, 0);  // missing page keys are zero
}

TEST_F(BrivaneTest, OneBadItemFailsTheWholeRead) {
  Brivane b = Make();
  node_->Script("/server/db/vods",
                Reply{200, R"({"data":{"count":2,"vods":[{"id":"f1","name":"A"},{"id":"f2"}]}})"});
  EXPECT_EQ(ErrorText(b.PaginateVodsOTT({0, 2, std::nullopt, true, std::nullopt})),
            "PaginateVodsOTT API error: failed to unmarshal StreamFront in VodStreamFront: "
            "failed to unmarshal StreamAddFront in StreamFront: name is required");
  node_->Script("/server/db/seasons/s/episodes", Reply{200, R"({"data":[{"name":"A"}]})"});
  EXPECT_EQ(ErrorText(b.GetSeasonEpisodesOTT("s")),
            "GetSeasonEpisodesOTT API error: failed to unmarshal StreamFront in VodStreamFront: "
            "id field required");
  node_->Script("/server/db/seasons/s/episodes", Reply{200, R"({"data":{}})"});
  EXPECT_EQ(ErrorText(b.GetSeasonEpisodesOTT("s")),
            "GetSeasonEpisodesOTT API error: data: expected an array, got object");
  node_->Script("/server/db/vods", Reply{200, R"({"data":{"count":"many"}})"});
  EXPECT_EQ(ErrorText(b.PaginateVodsOTT({})),
            "PaginateVodsOTT API error: data: count: expected a number, got string");
  node_->Script("/server/db/ott", Reply{200, R"({"data":{"serials":[{"id":"s","name":""}]}})"});
  EXPECT_TRUE(ErrorText(b.GetOttContent(true)).starts_with("GetOttContent API error: "));
}

TEST_F(BrivaneTest, SyncDevicesAcceptsAnyObjectOrNull) {
  Brivane b = Make();
  struct Case {
    std::string body;
    bool ok;
  };
  const Case cases[] = {{"{}", true},     {R"({"result":"ok"})", true},
                        {"null", true},   {"", false},
                        {"[]", false},    {"5", false},
                        {"\"ok\"", false}};
  for (const auto& c : cases) {
    node_->Script("/server/db/sync_devices", Reply{200, c.body});
    const auto got = ErrorText(b.SyncDevices({}));
    if (c.ok) {
      EXPECT_EQ(got, "ok") << c.body;
    } else {
      EXPECT_TRUE(got.starts_with("SyncDevices API error: ")) << c.body << ": " << got;
    }
  }
}

// --- transport ---------------------------------------------------------------------------

TEST_F(BrivaneTest, TransportFailuresCarryTheExecuteText) {
  const std::string prefix = "failed to execute HTTP request for GetVodOTT: ";
  {  // refused: a port nobody listens on any more
    auto gone = FakeNode::Start();
    ASSERT_TRUE(gone);
    const std::string url = (*gone)->base_url();
    gone->reset();
    Brivane b(url, std::nullopt, std::nullopt, std::nullopt, std::nullopt, client_);
    auto r = b.GetVodOTT("film-drama");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    EXPECT_TRUE(r.error().Is(platform::ErrorKind::kUnavailable)) << r.error().message();
  }
  {  // the node closes the connection without answering
    node_->Script("", Reply{.close = true});
    auto r = Make().GetVodOTT("film-drama");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
  {  // a reply over the cap
    node_->Script("", Reply{200, std::string(64 * 1024, ' ') + "{}"});
    httpclient::Options o;
    o.max_body_bytes = 16 * 1024;
    auto r = WithClient(o).GetVodOTT("film-drama");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), prefix + "reply body exceeds the limit of 16384 bytes");
  }
}

TEST_F(BrivaneTest, AStallingNodeEndsAtTheDeadline) {
  node_->Script("", Reply{.stall = true});
  httpclient::Options o;
  o.total_timeout = std::chrono::milliseconds(300);
  auto r = WithClient(o).GetVodOTT("film-drama");
  node_->ReleaseStalled();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kTimeout)) << r.error().message();
  EXPECT_TRUE(r.error().message().starts_with("failed to execute HTTP request for GetVodOTT: "));
}

TEST(BrivaneBuildTest, AnEndpointThatDoesNotParseFailsCreation) {
  auto client = std::make_shared<httpclient::Client>();
  Brivane b("http://[bad", std::nullopt, std::nullopt, std::nullopt, std::nullopt, client);
  const auto got = ErrorText(b.GetLiveOTT("x"));
  EXPECT_TRUE(
      got.starts_with("failed to create HTTP request for GetLiveOTT: "
                      "failed to create HTTP GET request: "))
      << got;
  EXPECT_TRUE(b.MakeHttpDeleteRequest("/x").error().message().starts_with(
      "failed to create HTTP DELETE request: "));
}

TEST(BrivaneTextTest, PathNamedTextsMaskCredentials) {
  auto client_ = std::make_shared<httpclient::Client>();
  Brivane down("http://admin:s3cret@127.0.0.1:1?token=t0ken", "admin", "s3cret", std::nullopt,
               std::nullopt, client_);
  auto e = down.Call<EmptyReply>(
      {.name = "/server/info", .style = ErrorStyle::kPath, .path = "/server/info"});
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().message().starts_with(
      "failed to execute HTTP request to http://xxxxx@127.0.0.1:1?token=xxxxx/server/info: "))
      << e.error().message();
  EXPECT_EQ(e.error().message().find("s3cret"), std::string::npos);
  EXPECT_EQ(e.error().message().find("t0ken"), std::string::npos);
}

TEST_F(BrivaneTest, PathNamedReplyText) {
  Brivane b = Make();
  node_->Script("/server/info", Reply{500, R"({"error":{"code":1,"message":"down"}})"});
  auto r = b.Call<EmptyReply>(
      {.name = "/server/info", .style = ErrorStyle::kPath, .path = "/server/info"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "API error from /server/info (status 500): HTTP 500 Internal Server Error: {1 down}");
}

TEST_F(BrivaneTest, Uploads) {
  Brivane b = Make();
  const std::string reply =
      R"({"data":{"path":"/srv/media/a.mp4","info":{"url":"file:///srv/media/a.mp4"}}})";
  node_->Script("/server/video/upload", Reply{200, reply});
  node_->Script("/server/db/stream/upload_subtitles", Reply{200, reply});
  auto up = b.UploadFileFromReader("multipart/form-data; boundary=xyz", "--xyz--\r\n");
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->path, "/srv/media/a.mp4");
  auto r = node_->LastRequest();
  EXPECT_EQ(r->method, "POST");
  EXPECT_EQ(r->Header("Content-Type"), "multipart/form-data; boundary=xyz");
  EXPECT_EQ(r->body, "--xyz--\r\n");

  auto sub = b.StreamUploadSubtitles(R"({"id":"s1","lang":"fr"})");
  ASSERT_TRUE(sub) << sub.error().message();
  r = node_->LastRequest();
  EXPECT_EQ(r->target, "/server/db/stream/upload_subtitles");
  EXPECT_EQ(r->Header("Content-Type"), "application/json");
  EXPECT_EQ(r->body, R"({"id":"s1","lang":"fr"})");

  node_->Script("/server/video/upload", Reply{413, ""});
  EXPECT_TRUE(
      ErrorText(b.UploadFileFromReader("x/y", ""))
          .starts_with("uploadFileFromReader API error: HTTP 413 Request Entity Too Large"));
}

TEST_F(BrivaneTest, YamlServerRecordLeavesOutWhatIsAbsent) {
  auto full = platform::record::ToJson(Make("admin", "pw").ToYamlBrivaneServer());
  EXPECT_EQ(*full, R"({"host":")" + node_->base_url() + R"(","login":"admin","password":"pw"})");
  auto bare = platform::record::ToYaml(Make().ToYamlBrivaneServer());
  EXPECT_EQ(*bare, "host: " + node_->base_url() + "\n");
}

}  // namespace
}  // namespace brivkit_http
