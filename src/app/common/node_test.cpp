/*
 * Tests the node client factory, first by the endpoint it computes and then with real calls to a
 * fake node running in the test process. The fake node records requests, counts accepted
 * connections and can hold back a reply, which is how headers, pool sharing and time limits are
 * observed. Connection counts matter as much as replies: a factory that opened a pool per client
 * would still answer correctly. In the tests that stall a reply, the node has to be released
 * before the test goes on.
 */
#include "src/app/common/node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "tests/support/fake_node/fake_node.h"

namespace common {
namespace {

using fake_node::FakeNode;
using fake_node::Reply;

TEST(NewBrivaneTest, LocalNodesAreReachedOnLoopback) {
  BrivaneFactory f;
  struct Case {
    // URL as configured in the package; the flag below says whether it may be rewritten.
    std::string url;
    bool local;
    std::string endpoint;
  };
  const Case cases[] = {
      {"https://node.example.com:8443/base/path", true, "https://127.0.0.1:8443"},
      {"https://node.example.com:8443/base/path", false, "https://node.example.com:8443/base/path"},
      {"HTTPS://node.example.com:8443", true, "https://127.0.0.1:8443"},
      {"Http://node.example.com:8088", true, "http://127.0.0.1:8088"},
      {"http://node.example.com:8088", true, "http://127.0.0.1:8088"},
      {"http://node.example.com", true, "http://node.example.com"},  // no port: unchanged
      {"node.example.com:8088", true, "node.example.com:8088"},      // no scheme
      {"http://node.example.com:99999", true, "http://node.example.com:99999"},
      {"http://[bad", true, "http://[bad"},
  };
  for (const auto& c : cases) {
    auto b = f.NewBrivane(c.url, std::nullopt, std::nullopt, c.local, std::nullopt, std::nullopt);
    EXPECT_EQ(b->endpoint(), c.endpoint) << c.url;
    // The server record must report the rewritten address too, not the configured one.
    EXPECT_EQ(b->ToYamlBrivaneServer().host, c.endpoint) << c.url;
  }
}

TEST(NewBrivaneTest, LocalHttpNodeGetsTheRequests) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node) << node.error().message();
  BrivaneFactory f;
  // Names under .invalid never resolve, so an answer proves that the connection went to loopback.
  // The path is there to show that it is dropped.
  const std::string url =
      "http://node.invalid:" + std::to_string((*node)->port()) + "/ignored/path";
  auto client = f.NewBrivaneNodeWithDevice(url, "admin", "pw", true, "198.51.100.4",
                                           "5f1a0c2e9b1d4a0001a1b001");
  auto film = client->GetVodOTT("film-comedy");
  ASSERT_TRUE(film) << film.error().message();
  EXPECT_EQ(film->name, "Late Again");
  const auto r = (*node)->LastRequest();
  // The target starts at /server, with nothing left of /ignored/path.
  EXPECT_EQ(r->target, "/server/db/vods/film-comedy");
  // The end user's address and device id travel as headers on the node request.
  EXPECT_EQ(r->Header("X-Real-IP"), "198.51.100.4");
  EXPECT_EQ(r->Header("X-Device-ID"), "5f1a0c2e9b1d4a0001a1b001");
}

TEST(NewBrivaneTest, LocalHttpsNodeIsCheckedAgainstItsConfiguredName) {
  fake_node::Options o;
  // Issues the certificate for node.test, a name that is not looked up because the local client
  // maps it to 127.0.0.1.
  o.tls = http_test_server::TlsOptions{"node.test"};
  auto node = FakeNode::Start(std::move(o));
  ASSERT_TRUE(node) << node.error().message();
  NodeClientSettings s;
  // The fake node's certificate is not in the system store, so without this bundle the TLS calls
  // would fail for the wrong reason.
  s.ca_file = (*node)->ca_file();
  BrivaneFactory f(s);
  const std::string port = std::to_string((*node)->port());

  // The path is dropped here as well, and the second client below has none; both give the same
  // host and port and so the same cached pool.
  auto local = f.NewBrivane("https://node.test:" + port + "/x", std::nullopt, std::nullopt, true,
                            std::nullopt, std::nullopt);
  EXPECT_EQ(local->endpoint(), "https://127.0.0.1:" + port);
  // Success needs both halves: a connection to loopback and a certificate check against node.test.
  auto stats = local->GetDBStats();
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->vods.count, 3);
  // A second client for the same local node shares its pool: no new connection.
  auto again = f.NewBrivaneNodeWithDevice("https://node.test:" + port, std::nullopt, std::nullopt,
                                          true, std::nullopt, std::nullopt);
  ASSERT_TRUE(again->GetDBStats());
  // Still one connection after two clients and two calls, so the second call reused the first
  // one's kept-alive connection.
  EXPECT_EQ((*node)->accepted_connections(), 1u);
  // The scheme in capitals is the same node, reached over TLS the same way.
  auto capitals = f.NewBrivaneNodeWithDevice("HTTPS://node.test:" + port, std::nullopt,
                                             std::nullopt, true, std::nullopt, std::nullopt);
  auto capital_stats = capitals->GetDBStats();
  EXPECT_TRUE(capital_stats) << capital_stats.error().message();

  // Reached by an address the certificate does not name: refused.
  auto remote = f.NewBrivaneNodeWithDevice("https://127.0.0.1:" + port, std::nullopt, std::nullopt,
                                           false, std::nullopt, std::nullopt);
  auto r = remote->GetDBStats();
  // The same node and port as before, but local is false, so nothing replaces the name and the
  // check is made against 127.0.0.1.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to execute HTTP request for GetDBStats: "))
      << r.error().message();
}

TEST(NewBrivaneTest, ClientsShareOneKeepAlivePool) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  BrivaneFactory f;
  // Each client is destroyed at the end of its round, yet the connection lives on in the factory's
  // pool for the next one.
  for (int i = 0; i < 4; ++i) {
    auto c = f.NewBrivaneNodeWithDevice((*node)->base_url(), std::nullopt, std::nullopt, false,
                                        std::nullopt, std::nullopt);
    ASSERT_TRUE(c->GetLiveOTT("live-news"));
  }
  // Four clients and four calls, one connection.
  EXPECT_EQ((*node)->accepted_connections(), 1u);
}

TEST(NewBrivaneTest, NodeWithCredentials) {
  fake_node::Options o;
  o.login = "admin";
  o.password = "s3cret";
  auto node = FakeNode::Start(std::move(o));
  ASSERT_TRUE(node);
  BrivaneFactory f;
  // A login without a password is not enough for this node, and its 401 must come back as an API
  // error with the status text and body.
  auto anonymous = f.NewBrivaneNodeWithDevice((*node)->base_url(), "admin", std::nullopt, false,
                                              std::nullopt, std::nullopt);
  auto r = anonymous->GetDBStats();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GetDBStats API error: HTTP 401 Unauthorized: {401 unauthorized}");
  auto signed_in = f.NewBrivaneNodeWithDevice((*node)->base_url(), "admin", "s3cret", false,
                                              std::nullopt, std::nullopt);
  // Same factory and URL as the refused client: credentials belong to the client, not to the
  // shared pool.
  EXPECT_TRUE(signed_in->GetDBStats());
}

TEST(NewBrivaneTest, SettingsBoundEveryCall) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  // Both limits are far below the defaults of 30 s and 64 MiB, so the test hits them quickly with
  // a small reply.
  NodeClientSettings s;
  s.total_timeout = std::chrono::milliseconds(300);
  s.max_reply_bytes = 4096;
  BrivaneFactory f(s);
  auto c = f.NewBrivaneNodeWithDevice((*node)->base_url(), std::nullopt, std::nullopt, false,
                                      std::nullopt, std::nullopt);

  (*node)->Script("/server/db/lives", Reply{.stall = true});
  // The node holds this reply, so the call can end only through the 300 ms limit.
  auto stalled = c->PaginateLivesOTT({0, 10, std::nullopt, true, std::nullopt});
  (*node)->ReleaseStalled();
  // The error keeps its timeout kind beneath the operation's prefix, so callers can tell a slow
  // node from other failures.
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(platform::ErrorKind::kTimeout)) << stalled.error().message();
  EXPECT_TRUE(stalled.error().message().starts_with(
      "failed to execute HTTP request for PaginateLivesOTT: "));

  (*node)->Script("/server/db/vods", Reply{200, std::string(8192, ' ') + "{}"});
  // The body is 8192 spaces plus {}, 8194 bytes against a limit of 4096. Leading spaces are valid
  // JSON, so size is the only reason to refuse it.
  auto huge = c->PaginateVodsOTT({0, 10, std::nullopt, true, std::nullopt});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().message(),
            "failed to execute HTTP request for PaginateVodsOTT: reply body exceeds the limit of "
            "4096 bytes");
}

// The whole-call bound that suits JSON calls would cut a large upload short: an upload's bound
// grows with its size.
TEST(NewBrivaneTest, UploadsGetABoundScaledToTheirSize) {
  auto node = FakeNode::Start();
  ASSERT_TRUE(node);
  NodeClientSettings s;
  // Short enough that an upload under the plain bound would have failed well within the one-second
  // wait below.
  s.total_timeout = std::chrono::milliseconds(200);
  BrivaneFactory f(s);
  auto c = f.NewBrivane((*node)->base_url(), std::nullopt, std::nullopt, false, std::nullopt,
                        std::nullopt);
  // The process id keeps test processes running at the same time from sharing the file.
  const auto path = std::filesystem::temp_directory_path() /
                    ("lomvira-upload-" + std::to_string(::getpid()) + ".mp4");
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the upload opens it.
  std::ofstream(path, std::ios::binary) << std::string(8 * 1024 * 1024, 'v');
  (*node)->Script("/server/video/upload",
                  Reply{.body = R"({"data":{"info":{},"path":"/stored/big.mp4"}})", .stall = true});
  // Runs on its own thread because the call blocks until the node is released. It uses c and path
  // by reference, so both must live until get returns.
  auto upload = std::async(std::launch::async, [&] { return c->UploadFile(path.string()); });
  // Five times the plain bound pass while the node holds its reply; the upload (8 MiB: 8 s
  // more) waits on.
  const bool still_waiting =
      upload.wait_for(std::chrono::seconds(1)) == std::future_status::timeout;
  (*node)->ReleaseStalled();
  // Waits for the upload to finish before the file is removed, since the other thread may still be
  // reading it.
  auto r = upload.get();
  std::filesystem::remove(path);
  // Checked only now, so that a failure can't skip the release or the clean-up above.
  EXPECT_TRUE(still_waiting);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, "/stored/big.mp4");
}

}  // namespace
}  // namespace common
