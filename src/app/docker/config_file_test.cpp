/*
 * Tests the configuration file and the deploy built on it, with real files in a temporary folder
 * and a fake Engine behind a socket. ConfigFileTest gives each test an empty folder;
 * CreateContainerAndRunTest adds the engine, a client connected to it and a ready deploy request.
 * The deploy tests compare three views of one run: the credentials returned, the file on disk and
 * what the engine recorded. The failure tests also check that nothing was written or that the
 * engine was not called.
 */
#include "src/app/docker/config_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_docker/fake_docker.h"

namespace docker {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as empty text.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned Mode(const fs::path& p) {
  // Zeroed first, so a failed stat yields mode 0 and an expectation of 0600 fails.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // Masks off the file type: 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// Fixture owning one folder per test, emptied before and removed after it.
class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart.
    dir_ = fs::temp_directory_path() / ("config_file_test_" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The whole file, byte for byte, for a node with HTTPS and credentials.
TEST_F(ConfigFileTest, DefaultsWrittenInOrder) {
  // The host paths given here must not show up in the file, which names the container's paths
  // instead.
  GoBackendConfig config{MakeDefaultNodeSettings(
      "tv.example.com", true, quenkit::HttpsConfig{"/host/key.pem", "/host/cert.pem"},
      std::string("admin:s3cret"), "abcdefghij")};
  auto path = (dir_ / "node.conf").string();
  ASSERT_TRUE(SaveConfig(config, path));
  // Comparing the full text also fixes the order of the keys and shows that empty lists are
  // written as [].
  EXPECT_EQ(ReadFile(path),
            "settings:\n"
            "  host: 0.0.0.0:8088\n"
            "  hls_host: http://0.0.0.0:8010\n"
            "  vods_host: http://0.0.0.0:7010\n"
            "  cods_host: http://0.0.0.0:6010\n"
            "  proxy_host: http://0.0.0.0:5010\n"
            "  preferred_url_scheme: https\n"
            "  https:\n"
            "    key: /etc/ssl/private/server.key\n"
            "    cert: /etc/ssl/certs/server.crt\n"
            "  blacklist: []\n"
            "  scan_folders: []\n"
            "  log_level: INFO\n"
            "  log_path: ~/brivkit.log\n"
            "  cors: true\n"
            "  auth: admin:s3cret\n"
            "  auth_content: 2\n"
            "  content_auth_secret: abcdefghij\n"
            "  max_upload_file_size: 1024\n"
            "  files_ttl: 604800\n"
            "  alias: tv.example.com\n"
            "  hardware_price_per_month: 0\n");
  // Checks the mode of the final file, which the rename carries over from the temporary one.
  EXPECT_EQ(Mode(path), 0600u);
}

TEST_F(ConfigFileTest, HttpsNeedsBothTheFlagAndTheFiles) {
  // One case has both the flag and the files; the other two each lack one of them.
  struct Case {
    bool flag;
    std::optional<quenkit::HttpsConfig> tls;
    std::string scheme;
    bool https_key;
  } cases[] = {{true, quenkit::HttpsConfig{"/k", "/c"}, "https", true},
               {true, std::nullopt, "http", false},
               {false, quenkit::HttpsConfig{"/k", "/c"}, "http", false}};
  for (const auto& c : cases) {
    auto s = MakeDefaultNodeSettings("a", c.flag, c.tls, std::nullopt, "x");
    EXPECT_EQ(s.preferred_url_scheme, c.scheme);
    EXPECT_EQ(s.https.has_value(), c.https_key);
    // No credentials were passed, so auth stays unset: the defaults do not generate any.
    EXPECT_FALSE(s.auth.has_value());
  }
}

TEST_F(ConfigFileTest, RewritesReplaceTheFileWhole) {
  auto path = (dir_ / "node.conf").string();
  // The first alias is longer than the second, so writing over the old file without cutting it
  // would leave a visible remainder.
  ASSERT_TRUE(SaveConfig(GoBackendConfig{MakeDefaultNodeSettings("first.example.com", false, {},
                                                                 {}, "x")},
                         path));
  ASSERT_TRUE(SaveConfig(GoBackendConfig{MakeDefaultNodeSettings("b", false, {}, {}, "x")}, path));
  std::string text = ReadFile(path);
  EXPECT_THAT(text, HasSubstr("alias: b"));
  EXPECT_EQ(text.find("first.example.com"), std::string::npos);
  // No temporary file stays beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(ConfigFileTest, AFolderThatDoesNotExistIsAnError) {
  // The parent folder is left out on purpose: saving does not create folders, so making the
  // temporary file fails.
  auto path = (dir_ / "missing" / "node.conf").string();
  auto saved = SaveConfig(GoBackendConfig{MakeDefaultNodeSettings("a", false, {}, {}, "x")}, path);
  ASSERT_FALSE(saved);
  // The message names the requested path, not the temporary one, and ends with the system's text
  // for the error.
  EXPECT_THAT(saved.error().message(),
              HasSubstr("create temporary file for " + path + ": No such file or directory"));
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ConfigFileTest, ContentAuthSecretIsGeneratedOnceAndKept) {
  // A configured secret is returned as given and no file is created for it.
  auto configured = LoadOrCreateContentAuthSecret("configured", dir_.string());
  ASSERT_TRUE(configured);
  EXPECT_EQ(*configured, "configured");
  EXPECT_FALSE(fs::exists(dir_ / kContentAuthSecretFile));

  // The first call with nothing configured generates the secret and stores it.
  auto first = LoadOrCreateContentAuthSecret("", dir_.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), kContentAuthSecretLength);
  EXPECT_EQ(Mode(dir_ / kContentAuthSecretFile), 0600u);
  auto again = LoadOrCreateContentAuthSecret("", dir_.string());
  ASSERT_TRUE(again);
  // The second call reads the file; its closing newline must be stripped for the two to be equal.
  EXPECT_EQ(*again, *first);

  // Another installation gets another secret.
  fs::create_directories(dir_ / "other");
  // A different runtime folder has no file yet, so a new secret is generated.
  auto other = LoadOrCreateContentAuthSecret("", (dir_ / "other").string());
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

// Adds a fake engine and a client that talks to it over its socket.
class CreateContainerAndRunTest : public ConfigFileTest {
 protected:
  void SetUp() override {
    // The base must run first, since Deploy builds its path from dir_.
    ConfigFileTest::SetUp();
    auto engine = fake_docker::FakeEngine::Start();
    // ASSERT leaves SetUp here, so engine_ is not dereferenced when the start failed.
    ASSERT_TRUE(engine);
    engine_ = std::move(*engine);
    DockerOptions o;
    o.socket_path = engine_->socket_path();
    client_ = std::make_unique<DockerClient>(o);
  }
  // A request that is valid as it stands, with no tag, login, password or TLS; each test changes
  // what it is about.
  LocalNodeDeploy Deploy() {
    LocalNodeDeploy d;
    d.name = "pkg1";
    d.host_port = 8091;
    d.config_path = (dir_ / "pkg1.conf").string();
    d.alias = "tv.example.com";
    d.default_tag = "latest";
    d.content_auth_secret = "abcdefghij";
    return d;
  }
  // Declared before client_, so the client is destroyed before the engine it talks to.
  std::unique_ptr<fake_docker::FakeEngine> engine_;
  std::unique_ptr<DockerClient> client_;
};

TEST_F(CreateContainerAndRunTest, ANodeIsNeverDeployedWithoutCredentials) {
  // Nothing given, only one of the two given, and both given but empty, which counts as absent.
  struct Case {
    std::optional<std::string> login, password;
  } cases[] = {{std::nullopt, std::nullopt}, {std::string("admin"), std::nullopt},
               {std::nullopt, std::string("pw")}, {std::string(""), std::string("")}};
  for (const auto& c : cases) {
    auto d = Deploy();
    d.login = c.login;
    d.password = c.password;
    auto creds = CreateContainerAndRun(*client_, {}, d);
    ASSERT_TRUE(creds) << creds.error().message();
    // A given value must come back unchanged; a generated one is random, so only its length can be
    // checked.
    if (c.login && !c.login->empty()) {
      EXPECT_EQ(creds->login, *c.login);
    } else {
      EXPECT_EQ(creds->login.size(), kGeneratedLoginLength);
    }
    if (c.password && !c.password->empty()) {
      EXPECT_EQ(creds->password, *c.password);
    } else {
      EXPECT_EQ(creds->password.size(), kGeneratedPasswordLength);
    }
    // The file must hold the same pair that was returned, or the caller could not log in to the
    // node.
    EXPECT_THAT(ReadFile(d.config_path),
                HasSubstr("auth: " + creds->login + ":" + creds->password + "\n"));
    // The next case uses the same container name, so this one has to go first.
    ASSERT_TRUE(client_->RemoveContainer({}, "pkg1"));
  }
}

TEST_F(CreateContainerAndRunTest, GivenCredentialsAndTagAreUsed) {
  auto d = Deploy();
  d.login = "admin";
  d.password = "s3cret";
  d.tag = "1.2.3";
  auto creds = CreateContainerAndRun(*client_, {}, d);
  ASSERT_TRUE(creds) << creds.error().message();
  EXPECT_EQ(creds->login, "admin");
  EXPECT_EQ(creds->password, "s3cret");
  auto container = engine_->FindContainer("pkg1");
  ASSERT_TRUE(container);
  auto body = boost::json::parse(container->create_body);
  // The explicit tag wins over the default "latest".
  EXPECT_EQ(body.at("Image"), "brivane/brivkit_backend:1.2.3");
  // The file in the container is the one written here.
  const auto& tar = container->archives.at("/etc");
  // A tar entry starts with a 512-byte header, so the file's contents begin at offset 512.
  EXPECT_EQ(tar.substr(512, ReadFile(d.config_path).size()), ReadFile(d.config_path));
}

TEST_F(CreateContainerAndRunTest, NoTagAtAllDeploysNothing) {
  auto d = Deploy();
  // With the default empty too, neither an absent nor an empty tag leaves anything to fall back
  // on.
  d.default_tag = "";
  for (std::optional<std::string> tag :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    d.tag = tag;
    auto creds = CreateContainerAndRun(*client_, {}, d);
    ASSERT_FALSE(creds);
    EXPECT_EQ(creds.error().message(), "invalid image tag");
  }
  // The tag is checked before the file is saved and before the engine is contacted.
  EXPECT_FALSE(fs::exists(d.config_path));
  EXPECT_THAT(engine_->Endpoints(), IsEmpty());
}

TEST_F(CreateContainerAndRunTest, HttpsFlagOffDropsTheTlsFiles) {
  auto d = Deploy();
  d.https = false;
  // The files are given while the flag is off, so they must reach neither the request nor the
  // configuration.
  d.tls = quenkit::HttpsConfig{"/host/key.pem", "/host/cert.pem"};
  ASSERT_TRUE(CreateContainerAndRun(*client_, {}, d));
  auto container = engine_->FindContainer("pkg1");
  ASSERT_TRUE(container);
  // Without mounts the key is missing altogether, not present as an empty list.
  EXPECT_FALSE(boost::json::parse(container->create_body).at("HostConfig").as_object().contains("Mounts"));
  // The newline matters: without it the text would also match "https".
  EXPECT_THAT(ReadFile(d.config_path), HasSubstr("preferred_url_scheme: http\n"));
  EXPECT_EQ(ReadFile(d.config_path).find("/host/"), std::string::npos);
}

TEST_F(CreateContainerAndRunTest, ASaveFailureDeploysNothing) {
  auto d = Deploy();
  d.config_path = (dir_ / "missing" / "pkg1.conf").string();
  auto creds = CreateContainerAndRun(*client_, {}, d);
  ASSERT_FALSE(creds);
  // Saving comes before the first engine call, so not even the version ping is recorded.
  EXPECT_TRUE(engine_->Calls().empty());
}

}  // namespace
}  // namespace docker
