// The container manager against the fake Docker Engine, and the choice of a local node's port
// and host.
#include "src/app/handler/panel/servers/containers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "src/app/common/request.h"
#include "src/app/folders/folders.h"
#include "tests/support/fake_docker/fake_docker.h"

namespace panel {
namespace {

namespace fs = std::filesystem;
using brivkit_models::DBPackage;

// Fills only the fields that ChooseLocalPort reads, plus a fresh id.
DBPackage Package(std::string url, bool local) {
  DBPackage p;
  p.id = platform::ObjectId::Generate();
  p.host.url = std::move(url);
  p.local = local;
  return p;
}

// The rows cover no packages, one port taken, both taken, a taken port on a package that is not
// local (so 9000 stays free), and a local URL without a port, which fails the whole choice.
TEST(ChooseLocalPort, TakesTheFirstConfiguredPortNoLocalPackageUses) {
  const std::vector<std::int64_t> ports = {9000, 9001};
  struct Case {
    std::vector<DBPackage> packages;
    std::string want;  // a port, or the error
  };
  for (const auto& c : std::vector<Case>{
           {{}, "9000"},
           {{Package("http://h:9000", true)}, "9001"},
           {{Package("http://h:9000", true), Package("http://h:9001", true)},
            "don't have free ports"},
           {{Package("http://h:9000", false)}, "9000"},
           {{Package("http://h", true)}, "failed to split host and port"},
       }) {
    auto got = ChooseLocalPort(ports, c.packages);
    const std::string text = got ? std::to_string(*got) : got.error().message();
    // Compares only the start of the text, so an error may carry more detail after the expected
    // words.
    EXPECT_EQ(text.rfind(c.want, 0), 0u) << text;
  }
  // The same portless package that failed above does no harm here, because an empty list returns
  // before the packages are read.
  auto any = ChooseLocalPort({}, std::vector{Package("http://h", true)});
  ASSERT_TRUE(any) << "an empty list asks the system";
  EXPECT_GT(*any, 0);
}

// The fourth row sets both sources and expects the base URL's host to win. The rows after it are
// refused for a slash, an at sign, a blank, control characters and an empty header.
TEST(NodePublicHost, TheBaseURLOrAPlainHostHeader) {
  struct Case {
    std::string base_url;
    std::string host;
    std::string want;  // "" : refused
  };
  for (const auto& c : std::vector<Case>{
           {"", "panel.example.com:8443", "panel.example.com"},
           {"", "panel.example.com", "panel.example.com"},
           {"", "127.0.0.1:80", "127.0.0.1"},
           {"https://tv.example.com", "evil.example.com", "tv.example.com"},
           {"", "evil.example.com/path", ""},
           {"", "user@evil.example.com", ""},
           {"", "a b", ""},
           {"", "a\r\nb", ""},
           {"", "", ""},
       }) {
    platform::http::Request r;
    r.host = c.host;
    // Set only for rows with a base URL, so the others exercise the path where the request context
    // has none.
    if (!c.base_url.empty()) r.context.Set(common::SelfBaseURL{c.base_url});
    auto got = NodePublicHost(r);
    // An error is mapped to the empty string, matching the rows marked as refused.
    EXPECT_EQ(got ? *got : "", c.want) << c.host;
  }
  EXPECT_EQ(MakeNodeURL("h", 9000, false), "http://h:9000");
  // The bare IPv6 host gains brackets, without which its last colon would run into the port's.
  EXPECT_EQ(MakeNodeURL("::1", 9000, true), "https://[::1]:9000");
}

// Both sides of the length limit are tried: 128 characters pass and 129 fail. The dot and dash are
// accepted inside a tag but not as its first character.
TEST(IsValidImageTag, WordCharactersDotsAndDashesUpTo128) {
  for (const std::string& ok : std::vector<std::string>{"latest", "1.2.3", "v1_rc-2", "_x", std::string(128, 'a')}) {
    EXPECT_TRUE(IsValidImageTag(ok)) << ok;
  }
  for (const std::string& bad : std::vector<std::string>{"", "a/b", "a:b", "a b", ".x", "-x", "a@b", std::string(129, 'a')}) {
    EXPECT_FALSE(IsValidImageTag(bad)) << bad;
  }
}

// Gives each test its own runtime folder under the system's temporary directory and its own fake
// engine, so no containers or files carry over between tests.
class PackagesHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("containers_test_" + platform::ObjectId::Generate().Hex());
    auto folder = folders::InitRuntimeFolder(dir_.string());
    ASSERT_TRUE(folder);
    // The folder is an optional because it can only be built once SetUp has made the directory;
    // tests pass its address to the handler, which keeps the raw pointer.
    folder_.emplace(std::move(*folder));
    auto engine = fake_docker::FakeEngine::Start();
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(dir_, ec);
  }
  // Points the client at the fake engine's socket. https stays unset, so a test that wants TLS
  // adds it itself.
  ContainerSettings Settings() {
    ContainerSettings s;
    s.docker.socket_path = engine_->socket_path();
    s.runtime_folder_path = folder_->Path;
    return s;
  }
  fs::path dir_;
  std::optional<folders::RuntimeFolder> folder_;
  std::unique_ptr<fake_docker::FakeEngine> engine_;
};

TEST_F(PackagesHandlerTest, StartsTheLocalNodesStopsThemAtCloseAndIsClosedAfter) {
  engine_->AddContainer("running", "running");
  engine_->AddContainer("stopped", "exited");
  // The unknown name stands between the two real ones, so "stopped" can only come up if the loop
  // goes on after a failure.
  const std::vector<std::string> names = {"running", "missing", "stopped"};
  auto h = PackagesHandler::New({}, names, &*folder_, Settings());
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(engine_->FindContainer("running")->state, "running");
  EXPECT_EQ(engine_->FindContainer("stopped")->state, "running") << "the missing one is skipped";
  (*h)->Close({}, names);
  EXPECT_EQ(engine_->FindContainer("running")->state, "exited");
  EXPECT_EQ(engine_->FindContainer("stopped")->state, "exited");
  // The three operations that return a Result must all give the closed error once Close has
  // dropped the client.
  EXPECT_EQ((*h)->AvailableLocalVersions({}).error().message(), kHandlerClosed);
  EXPECT_EQ((*h)->RemoveContainer({}, "running").error().message(), kHandlerClosed);
  NodeDeploy d{"pkg", std::nullopt, 9000, "l", "p", "h", false};
  EXPECT_EQ((*h)->MakeContainerAndRun({}, d).error().message(), kHandlerClosed);
  (*h)->Close({}, names);  // a second close only warns
}

// Deploys one TLS node and inspects the create request that the fake engine recorded.
TEST_F(PackagesHandlerTest, TlsNodesMountTheKeyAndCertificateFilesAlone) {
  auto s = Settings();
  s.https = quenkit::HttpsConfig{"/etc/lomvira/server.key", "/etc/lomvira/server.crt"};
  auto h = PackagesHandler::New({}, {}, &*folder_, std::move(s));
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->MakeContainerAndRun({}, {"pkg", "1.0", 9000, "l", "p", "tv.example.com", true}));
  auto c = engine_->FindContainer("pkg");
  ASSERT_TRUE(c);
  // The match includes both brackets of the array, so a third mount or a writable one would fail
  // the test.
  EXPECT_NE(c->create_body.find(
                R"("Mounts":[{"Type":"bind","Source":"/etc/lomvira/server.key","Target":"/etc/ssl/private/server.key","ReadOnly":true},{"Type":"bind","Source":"/etc/lomvira/server.crt","Target":"/etc/ssl/certs/server.crt","ReadOnly":true}])"),
            std::string::npos)
      << c->create_body;
  // The runtime folder's path must not appear anywhere in the request, though the configuration
  // file checked next does lie inside that folder on the host.
  EXPECT_EQ(c->create_body.find(folder_->Path), std::string::npos) << c->create_body;
  EXPECT_TRUE(fs::exists(fs::path(folder_->GetDockersConfigsPath()) / "pkg.conf"));
}

}  // namespace
}  // namespace panel
