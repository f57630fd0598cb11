/*
 * Drives DockerClient against a fake Docker Engine on a Unix socket and checks three things: the
 * HTTP requests the Engine recorded, the result the caller gets and the lines that reached the
 * log. The DockerTest fixture supplies the fake, captures the process-wide default logger and
 * writes a small node configuration file. Tests set up images, containers, failures or stalls on
 * the fake, run a client operation, then compare the recorded calls and the containers that are
 * left. Table-driven tests that need an untouched Engine start a new fake for each case and must
 * create their client after it, because a client keeps the socket path it was built with. The last
 * two tests need no fake Engine: one covers an absent or foreign peer, the other creating and
 * freeing a client.
 */
#include "src/app/docker/docker.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/platform/log/log.h"
#include "tests/support/fake_docker/fake_docker.h"

namespace docker {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace json = boost::json;
namespace log = platform::log;

constexpr std::string_view kImage = "brivane/brivkit_backend:1.2.3";

// The log sink and level belong to the process-wide default logger, so SetUp saves both and
// TearDown puts them back; otherwise later tests would write into this fixture's sink.
class DockerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine) << engine.error().message();
    engine_ = std::move(*engine);
    sink_ = std::make_shared<log::MemorySink>();
    // SetOutput hands back the sink it replaces, and this is the only place the old one is
    // obtained, so the result has to be kept for TearDown.
    previous_sink_ = log::Default().SetOutput(sink_);
    previous_level_ = log::Default().GetLevel();
    // Debug level lets lines of low severity reach the sink too, so Logged can look for a message
    // without knowing its level.
    log::Default().SetLevel(log::Level::kDebug);
    // The process id in the name keeps test processes running in parallel from overwriting each
    // other's file. Tests within one process run one after another, so they can share the name.
    config_path_ = (std::filesystem::temp_directory_path() /
                    ("docker_test_" + std::to_string(::getpid()) + ".conf"))
                       .string();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it. The content is 31 bytes, a length the archive checks rely on.
    std::ofstream(config_path_) << "settings:\n  host: 0.0.0.0:8088\n";
  }
  void TearDown() override {
    log::Default().SetOutput(previous_sink_);
    log::Default().SetLevel(previous_level_);
    std::filesystem::remove(config_path_);
  }

  // Points the options at the current fake and leaves the other fields as the caller set them.
  // DockerClient can't be copied; returning a freshly built one works because C++17 constructs it
  // directly in the caller's variable.
  DockerClient Client(DockerOptions o = {}) {
    o.socket_path = engine_->socket_path();
    return DockerClient(std::move(o));
  }
  // Looks for the text inside single log lines, so a message split over two lines would not match.
  // Callers pass a fragment when part of the message, such as a container id, isn't known in
  // advance.
  bool Logged(std::string_view text) const {
    auto lines = sink_->Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::string AllLogs() const {
    std::string all;
    for (const auto& l : sink_->Lines()) all += l + "\n";
    return all;
  }

  // Table-driven tests assign a new fake here, which destroys the previous one along with its
  // recorded calls, images and containers.
  std::unique_ptr<fake_docker::FakeEngine> engine_;
  std::shared_ptr<log::MemorySink> sink_;
  std::shared_ptr<log::Sink> previous_sink_;
  log::Level previous_level_{};
  std::string config_path_;
};

// The lower version wins: an Engine at 1.41 is spoken to in 1.41, one at 1.45 in the client's own
// 1.43. An Engine that reports no version is taken to speak 1.24.
TEST_F(DockerTest, NegotiatesTheOlderOfTheTwoApiVersions) {
  struct Case {
    std::string engine;
    std::string used;
  } cases[] = {{"1.41", "1.41"}, {"1.45", "1.43"}, {"1.43", "1.43"}, {"", "1.24"}};
  for (const auto& c : cases) {
    engine_->SetApiVersion(c.engine);
    // A client negotiates once and then keeps the result, so each case needs a new one; a reused
    // client would stay at the version of the first case.
    auto client = Client();
    EXPECT_EQ(client.Version(), kClientApiVersion);
    ASSERT_TRUE(client.AvailableLocalVersions({}));
    EXPECT_EQ(client.Version(), c.used) << "engine " << c.engine;
    // The version must also show up in the request path, for example /v1.41/images/json, not just
    // in what Version() returns.
    EXPECT_EQ(engine_->Calls().back().path, "/v" + c.used + "/images/json");
  }
}

TEST_F(DockerTest, ListsTheNodeImagesWithTheReferenceFilter) {
  engine_->AddImage({"sha256:1", {"brivane/brivkit_backend:latest", "brivane/brivkit_backend:1.2.3"},
                     {"brivane/brivkit_backend@sha256:aa"}});
  // This image belongs to another repository and must not appear in the result, hence the expected
  // size of one.
  engine_->AddImage({"sha256:2", {"other/image:1"}, {}});
  auto client = Client();
  auto images = client.AvailableLocalVersions({});
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_THAT((*images)[0].RepoDigests, ElementsAre("brivane/brivkit_backend@sha256:aa"));
  EXPECT_THAT(HumanReadableVersions((*images)[0]), ElementsAre("latest", "1.2.3"));
  auto call = engine_->Calls().back();
  EXPECT_EQ(call.endpoint, "GET /images/json");
  EXPECT_EQ(call.params.at("filters"), R"({"reference":["brivane/brivkit_backend"]})");
}

// The first reference has one colon and yields "1.0". The second has two, one of them before the
// registry port, and the third has none, so both are dropped.
TEST(HumanReadableVersionsTest, KeepsOnlyRepositoryColonTag) {
  DockerImage image{{"brivane/brivkit_backend:1.0", "registry.local:5000/brivane/brivkit_backend:2.0",
                     "untagged"},
                    {}};
  EXPECT_THAT(HumanReadableVersions(image), ElementsAre("1.0"));
}

// The first three cases separate the two success messages. "Already up to date" is logged when the
// image was here with a digest before the pull; the Engine's own "Image is up to date" status is
// not enough when there is no local digest. An error event inside the stream fails the pull
// although the HTTP call itself succeeded.
TEST_F(DockerTest, PullOutcomes) {
  const std::string ref(kImage);
  struct Case {
    std::string name;
    bool local_image;  // the image is already here, with a digest
    std::optional<std::string> stream;  // the Engine's reply; none: the fake's default
    std::string error;                  // "" for success
    std::string log;
  } cases[] = {
      {"fresh pull", false, std::nullopt, "", "Successfully pulled image: " + ref},
      {"up to date", true, std::nullopt, "",
       "Image " + ref + " is already up to date (digest: brivane/brivkit_backend@sha256:aa)"},
      {"up to date, no local digest", false,
       "{\"status\":\"Status: Image is up to date for " + ref + "\"}\r\n", "",
       "Successfully pulled image: " + ref},
      {"error event", false, "{\"status\":\"Pulling\"}\r\n{\"error\":\"manifest unknown\"}\r\n",
       "pull error: manifest unknown", "Pull error for " + ref + ": manifest unknown"},
      {"broken stream", false, "{\"status\":\"Pulling\"}\r\n{\"status\":", "",
       "Error decoding pull event for " + ref},
      {"not JSON", false, "<html>", "", "Error decoding pull event for " + ref},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    // The sink outlives the loop's fakes, so without clearing it a line logged by an earlier case
    // could satisfy this case's check.
    sink_->Clear();
    if (c.local_image) {
      engine_->AddImage({"sha256:1", {ref}, {"brivane/brivkit_backend@sha256:aa"}});
    }
    if (c.stream) engine_->SetPullStream(ref, *c.stream);
    auto client = Client();
    auto pulled = client.DockerPull({}, ref);
    // The two decoding cases leave `error` empty because the exact text is not pinned down, yet
    // they must fail. The word "decoding" in their expected log line is what tells them apart from
    // the successes.
    if (c.error.empty() && c.log.find("decoding") == std::string::npos) {
      EXPECT_TRUE(pulled) << pulled.error().message();
    } else {
      ASSERT_FALSE(pulled);
      if (!c.error.empty()) {
        EXPECT_EQ(pulled.error().message(), c.error);
      }
    }
    EXPECT_TRUE(Logged(c.log)) << AllLogs();
    EXPECT_TRUE(Logged("Checking for updates for image " + ref));
  }
}

TEST_F(DockerTest, PullAsksForRepositoryAndTagAndLogsTheDigestInPlace) {
  auto client = Client();
  ASSERT_TRUE(client.DockerPull({}, kImage));
  auto calls = engine_->Calls();
  // The pull is searched for by endpoint, since other calls, such as the version ping, are
  // recorded around it.
  auto create = std::find_if(calls.begin(), calls.end(),
                             [](const auto& c) { return c.endpoint == "POST /images/create"; });
  ASSERT_NE(create, calls.end());
  EXPECT_EQ(create->params.at("fromImage"), "brivane/brivkit_backend");
  EXPECT_EQ(create->params.at("tag"), "1.2.3");
  // The match stops after "sha256:" because the fake computes the digest itself.
  EXPECT_TRUE(Logged("Image brivane/brivkit_backend:1.2.3 has digest: brivane/brivkit_backend@sha256:"))
      << AllLogs();
}

// Here the Engine rejects the request outright, unlike the error event inside a stream. The caller
// gets the Engine's message behind the prefix "Error response from daemon: ".
TEST_F(DockerTest, PullRefusedByTheEngine) {
  engine_->Fail("POST /images/create", 404, "pull access denied for brivane/brivkit_backend");
  auto client = Client();
  auto pulled = client.DockerPull({}, kImage);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message(),
            "Error response from daemon: pull access denied for brivane/brivkit_backend");
  EXPECT_TRUE(Logged("Failed to initiate image pull for brivane/brivkit_backend:1.2.3"));
}

TEST_F(DockerTest, AStalledPullEndsAtTheDeadline) {
  engine_->Stall("POST /images/create");
  auto client = Client();
  // The default pull time-out is 30 minutes, so only the caller's 300 ms deadline can end this
  // call soon.
  auto pulled = client.DockerPull(Context::WithTimeout(std::chrono::milliseconds(300)), kImage);
  // Comes before the assertions because a failed ASSERT leaves the test at once and would skip the
  // release.
  engine_->Release();
  ASSERT_FALSE(pulled);
  EXPECT_TRUE(pulled.error().Is(platform::ErrorKind::kTimeout)) << pulled.error().message();
}

// Pins the whole sequence: negotiate, look up the local image, pull, inspect, create, copy the
// configuration, start, then run chown through an exec and read its exit code. The file is copied
// before the start, so the node finds it when it comes up.
TEST_F(DockerTest, DeployMakesTheseCallsWithTheseBodies) {
  auto client = Client();
  auto deployed = client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {});
  ASSERT_TRUE(deployed) << deployed.error().message();
  EXPECT_THAT(engine_->Endpoints(),
              ElementsAre("GET /_ping", "GET /images/json", "POST /images/create",
                          "GET /images/{name}/json", "POST /containers/create",
                          "PUT /containers/{id}/archive", "POST /containers/{id}/start",
                          "POST /containers/{id}/exec", "POST /exec/{id}/start",
                          "GET /exec/{id}/json"));
  auto calls = engine_->Calls();
  // The indexes below follow the list above, counted from 0: 4 is the create, 5 the archive upload
  // and 7 the creation of the exec.
  const auto& create = calls[4];
  EXPECT_EQ(create.params.at("name"), "pkg1");
  EXPECT_EQ(create.content_type, "application/json");
  // Both sides are parsed first, so the order of keys and the white space in the body don't
  // matter.
  EXPECT_EQ(json::parse(create.body),
            json::parse(R"({"Image":"brivane/brivkit_backend:1.2.3","Cmd":["brivkit_backend"],
                            "Tty":true,"HostConfig":{"PortBindings":{"8088/tcp":[
                            {"HostIp":"0.0.0.0","HostPort":"8090"}]}}})"));

  const auto& copy = calls[5];
  EXPECT_EQ(copy.params.at("path"), "/etc");
  EXPECT_EQ(copy.content_type, "application/x-tar");
  // One ustar entry: name, mode and the file's bytes.
  ASSERT_GE(copy.body.size(), 1024u);
  // The name field begins the header and is padded with NULs, so reading it as a C string stops at
  // its end. The whole entry takes at least 1024 bytes: a 512-byte header and the 31 bytes of
  // content filled up to one 512-byte block.
  EXPECT_EQ(std::string(copy.body.c_str()), "brivkit_backend.conf");
  // In the ustar layout the mode is an octal text field at offset 100, and the magic "ustar"
  // stands at offset 257.
  EXPECT_EQ(std::string(copy.body.c_str() + 100), "0000644");
  EXPECT_EQ(copy.body.substr(257, 5), "ustar");
  EXPECT_EQ(copy.body.substr(512, 31), "settings:\n  host: 0.0.0.0:8088\n");
  EXPECT_EQ(copy.body[512 + 31], '\0');  // padding

  // The command runs as root because changing a file's owner needs that privilege; the node's
  // service account could not do it for itself.
  EXPECT_EQ(json::parse(calls[7].body),
            json::parse(R"({"User":"root","Cmd":["chown","brivkit:brivkit",
                            "/etc/brivkit_backend.conf"],"AttachStdin":false,
                            "AttachStdout":false,"AttachStderr":false,"Tty":false})"));
  auto container = engine_->FindContainer("pkg1");
  ASSERT_TRUE(container);
  EXPECT_EQ(container->state, "running");
}

// An empty tag would pull every tag of the repository; "/", "@" and ":" would name another
// image. Such a tag is refused before the Engine hears anything.
TEST_F(DockerTest, DeployRefusesAnInvalidTagBeforeAnyEngineCall) {
  auto client = Client();
  for (std::string tag : {"", "a/b", "1.2@sha256", "evil:latest", "1 2", "1\t2", "1\n"}) {
    auto deployed = client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, tag, {});
    ASSERT_FALSE(deployed) << tag;
    EXPECT_EQ(deployed.error().message(), "invalid image tag") << tag;
  }
  // Not even the version ping was sent, so the tag is checked ahead of negotiation.
  EXPECT_THAT(engine_->Endpoints(), IsEmpty());
  // Dots, a hyphen and an underscore are accepted, and the refusals before it leave the client
  // usable.
  EXPECT_TRUE(client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3-rc_1", {}));
}

TEST_F(DockerTest, DeployWithTlsMountsBothFilesReadOnly) {
  auto client = Client();
  quenkit::HttpsConfig tls{"/srv/tls/key.pem", "/srv/tls/cert.pem"};
  ASSERT_TRUE(client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", tls));
  auto container = engine_->FindContainer("pkg1");
  ASSERT_TRUE(container);
  // Arrays compare in order, so the key's mount has to come before the certificate's.
  auto mounts = json::parse(container->create_body).at("HostConfig").at("Mounts");
  EXPECT_EQ(mounts, json::parse(R"([
      {"Type":"bind","Source":"/srv/tls/key.pem","Target":"/etc/ssl/private/server.key","ReadOnly":true},
      {"Type":"bind","Source":"/srv/tls/cert.pem","Target":"/etc/ssl/certs/server.crt","ReadOnly":true}])"));
}

// Whatever fails once the container exists, no container stays behind, and the step's own error
// is what the caller gets.
TEST_F(DockerTest, AFailedDeployLeavesNoContainer) {
  struct Case {
    std::string name;
    std::string failing;  // endpoint made to fail
    bool missing_config;
    std::string error;
  } cases[] = {
      {"copy", "PUT /containers/{id}/archive", false, "Error response from daemon: disk full"},
      {"start", "POST /containers/{id}/start", false, "Error response from daemon: disk full"},
      {"config file", "", true, "open /nonexistent/node.conf: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    // The missing-file case has no failing endpoint: the Engine stays healthy and the error comes
    // from opening the file on the host.
    if (!c.failing.empty()) engine_->Fail(c.failing, 500, "disk full");
    auto client = Client();
    auto deployed = client.DeployContainerWithConfig(
        {}, "pkg1", 8090, c.missing_config ? "/nonexistent/node.conf" : config_path_, "1.2.3", {});
    ASSERT_FALSE(deployed);
    EXPECT_EQ(deployed.error().message(), c.error);
    EXPECT_FALSE(engine_->FindContainer("pkg1"));
    // A retry under the same name works.
    engine_->ClearFailures();
    EXPECT_TRUE(client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {}));
  }
}

// Two things go wrong, and the caller must learn of the first. The failed removal goes to the log
// only, so it can't hide why the deployment failed.
TEST_F(DockerTest, WhenCleanupFailsTooTheCopyErrorIsReturned) {
  engine_->Fail("PUT /containers/{id}/archive", 500, "copy broke");
  engine_->Fail("DELETE /containers/{id}", 500, "remove broke");
  auto client = Client();
  auto deployed = client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {});
  ASSERT_FALSE(deployed);
  EXPECT_EQ(deployed.error().message(), "Error response from daemon: copy broke");
  EXPECT_TRUE(Logged("Failed to cleanup container ")) << AllLogs();
  EXPECT_TRUE(Logged("Error response from daemon: remove broke"));
}

TEST_F(DockerTest, DeployRefusesANameInUseAndCreatesNothing) {
  engine_->AddContainer("pkg1", "exited");
  auto client = Client();
  auto deployed = client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {});
  ASSERT_FALSE(deployed);
  EXPECT_THAT(deployed.error().message(), HasSubstr("is already in use"));
  // The one container left is the one that was there before. Cleanup after a failed create must
  // not remove a container this deployment didn't make.
  EXPECT_EQ(engine_->Containers().size(), 1u);
}

TEST_F(DockerTest, RequiredDigestGuardsWhatRuns) {
  // The fake gives a pulled image the digest sha256(reference).
  DockerOptions o;
  // The fake's digest can't equal this value, so the first deployment has to be refused.
  o.required_image_digest = "sha256:0000";
  auto client = Client(o);
  auto deployed = client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {});
  ASSERT_FALSE(deployed);
  EXPECT_THAT(deployed.error().message(), HasSubstr("not the required sha256:0000; not started"));
  EXPECT_TRUE(engine_->Containers().empty());

  auto images = engine_->Images();
  // The refused image is still present: the pull takes place before the digest is compared, and
  // the refusal prevents the container, not the download.
  ASSERT_EQ(images.size(), 1u);
  // A repository digest reads "repository@sha256:...", while the option takes only the part after
  // "@", so the repository is cut off first.
  std::string digest = images[0].repo_digests[0].substr(images[0].repo_digests[0].find('@') + 1);
  o.required_image_digest = digest;
  auto trusting = Client(o);
  // The same name is used again, which works because the refused deployment created no container.
  EXPECT_TRUE(trusting.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {}));
}

// The deployment succeeds although the chown exits with 1; the exit code is only logged. The
// message is checked in two pieces because the container id stands between them.
TEST_F(DockerTest, ANonZeroExitOfTheChownIsAWarningOnly) {
  engine_->SetExecExitCode(1);
  auto client = Client();
  ASSERT_TRUE(client.DeployContainerWithConfig({}, "pkg1", 8090, config_path_, "1.2.3", {}));
  EXPECT_TRUE(Logged("Command \"chown brivkit:brivkit /etc/brivkit_backend.conf\" in container "))
      << AllLogs();
  EXPECT_TRUE(Logged("exited with code 1"));
}

// Starting a running container or stopping an exited one succeeds without a further request.
// Removing a running container stops it first and then deletes it, while an exited one is deleted
// straight away.
TEST_F(DockerTest, ByNameOperationsActOnlyWhenTheStateCallsForIt) {
  struct Case {
    std::string name;
    std::string state;
    std::string op;
    std::vector<std::string> tail;  // the calls after the container list
    std::string final_state;        // "" when removed
  } cases[] = {
      {"start created", "created", "start", {"POST /containers/{id}/start"}, "running"},
      {"start running", "running", "start", {}, "running"},
      {"stop running", "running", "stop", {"POST /containers/{id}/stop"}, "exited"},
      {"stop exited", "exited", "stop", {}, "exited"},
      {"remove running", "running", "remove",
       {"POST /containers/{id}/stop", "DELETE /containers/{id}"}, ""},
      {"remove exited", "exited", "remove", {"DELETE /containers/{id}"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    engine_->AddContainer("pkg1", c.state);
    auto client = Client();
    auto result = c.op == "start"  ? client.StartContainerPid({}, "pkg1")
                  : c.op == "stop" ? client.StopContainerPid({}, "pkg1")
                                   : client.RemoveContainer({}, "pkg1");
    ASSERT_TRUE(result) << result.error().message();
    auto endpoints = engine_->Endpoints();
    // Each case uses a new client, so the first call is always the version ping and the second the
    // container list. What follows is the work chosen from the container's state.
    std::vector<std::string> tail(endpoints.begin() + 2, endpoints.end());  // ping, list
    EXPECT_EQ(tail, c.tail);
    auto container = engine_->FindContainer("pkg1");
    if (c.final_state.empty()) {
      EXPECT_FALSE(container);
    } else {
      ASSERT_TRUE(container);
      EXPECT_EQ(container->state, c.final_state);
    }
  }
}

TEST_F(DockerTest, NamesMatchWholeWithTheLeadingSlash) {
  // "pkg1" is a prefix of "pkg10", so a lookup by prefix or substring would start, stop or remove
  // the wrong container.
  engine_->AddContainer("pkg10", "running");
  auto client = Client();
  for (auto op : {0, 1, 2}) {
    auto r = op == 0   ? client.StartContainerPid({}, "pkg1")
             : op == 1 ? client.StopContainerPid({}, "pkg1")
                       : client.RemoveContainer({}, "pkg1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(IsNotFoundContainer(r.error()));
    EXPECT_EQ(r.error().message(), "not found container");
  }
  EXPECT_TRUE(Logged("Container not found: pkg1"));
  // All three operations have been tried by now, and the neighbour is still there and running.
  EXPECT_EQ(engine_->FindContainer("pkg10")->state, "running");
}

// Follows a removal through its three steps, list, stop and delete, failing one at a time. One
// container serves all three, since neither a failed list nor a failed stop changes it.
TEST_F(DockerTest, EngineErrorsOnTheByNameOperations) {
  engine_->AddContainer("pkg1", "running");
  engine_->Fail("GET /containers/json", 500, "list broke");
  auto client = Client();
  auto removed = client.RemoveContainer({}, "pkg1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "Error response from daemon: list broke");
  EXPECT_TRUE(Logged("Failed to list containers: Error response from daemon: list broke"));

  engine_->ClearFailures();
  engine_->Fail("POST /containers/{id}/stop", 500, "stop broke");
  removed = client.RemoveContainer({}, "pkg1");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Logged("Failed to stop container pkg1: Error response from daemon: stop broke"));
  // A failed stop ends the removal, so the container is not deleted while it may still be running.
  EXPECT_TRUE(engine_->FindContainer("pkg1"));

  engine_->ClearFailures();
  // The stop now succeeds, which lets the removal reach the delete and fail there.
  engine_->Fail("DELETE /containers/{id}", 500, "remove broke");
  removed = client.RemoveContainer({}, "pkg1");
  ASSERT_FALSE(removed);
  EXPECT_TRUE(Logged("Failed to remove container pkg1: Error response from daemon: remove broke"));
}

TEST(DockerNoEngineTest, NoSocketAndNotAnEngine) {
  auto dir = std::filesystem::temp_directory_path() / ("docker_none_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  DockerOptions o;
  o.socket_path = (dir / "missing.sock").string();
  DockerClient missing(o);
  auto r = missing.AvailableLocalVersions({});
  ASSERT_FALSE(r);
  // A missing socket gives the kind kUnavailable, so callers can tell an unreachable Engine from
  // one that answered with an error.
  EXPECT_TRUE(r.error().Is(platform::ErrorKind::kUnavailable)) << r.error().message();
  EXPECT_THAT(r.error().message(), HasSubstr("docker: cannot reach the engine"));

  // A socket whose peer answers something that is not the Engine's API.
  auto other = http_test_server::Server::Start(
      [](const http_test_server::Request&) {
        // Every request gets status 200 and plain text, so no HTTP error gives the peer away. The
        // failure expected below names the image list, whose reply should have been JSON.
        return http_test_server::Response::Text(200, "hello");
      },
      http_test_server::Options{std::nullopt, (dir / "other.sock").string()});
  ASSERT_TRUE(other);
  o.socket_path = (dir / "other.sock").string();
  DockerClient wrong(o);
  r = wrong.AvailableLocalVersions({});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("docker: image list"));
  // The server goes first, because its socket lies in the directory removed next.
  other->reset();
  std::filesystem::remove_all(dir);
}

TEST(DockerClientLifetimeTest, FreeWithoutAClientIsInvalidInput) {
  auto r = FreeDockerClient(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid input");
  // Creating a client sends nothing, so this passes on a machine without a Docker Engine.
  auto client = CreateDockerClient();
  ASSERT_TRUE(client);
  EXPECT_EQ((*client)->options().socket_path, "/var/run/docker.sock");
  EXPECT_TRUE(FreeDockerClient(std::move(*client)));
}

}  // namespace
}  // namespace docker
