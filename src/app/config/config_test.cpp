/*
 * Tests the configuration by feeding YAML text through LoadConfig and comparing the decoded
 * fields, the rewritten YAML or the error text. ScratchFile puts the text on disk, and MustLoad
 * wraps it for input that has to load. LogCapture swaps the output of the process-wide logger so
 * that the lines of Config::Validate can be compared. The remaining tests cover the package
 * lookups, the choice of guide source and the example file in doc/.
 */
#include "src/app/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "lib/platform/log/log.h"
#include "lib/platform/record/yaml.h"
#include "tests/support/record_keys/record_keys.h"

namespace config {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Holds the given text in a uniquely named temporary file that lasts as long as the object, so the
// object must outlive each use of path().
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& content) {
    std::string t = (std::filesystem::temp_directory_path() / "config-test-XXXXXX").string();
    // mkstemp replaces the X characters in place, which is why the name is a mutable string, and
    // creates the file, which keeps the name taken.
    const int fd = ::mkstemp(t.data());
    // Only the name is needed from here on: the stream below opens the file again by its path.
    if (fd >= 0) ::close(fd);
    path_ = t;
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~ScratchFile() { std::filesystem::remove(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Loads text that is expected to be valid. On failure it records the error and returns a default
// Config, so the calling test goes on and may report further mismatches.
Config MustLoad(const std::string& text) {
  ScratchFile f(text);
  auto c = LoadConfig(f.path());
  // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile in a
  // function that returns a Config. The message is evaluated only on failure, so error() is not
  // called on a good result.
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : Config{};
}

// Every key, in the writer's own form: loading it and writing it back gives the same bytes.
const char kFullConfig[] = R"(settings:
  host: 0.0.0.0:8084
  log_level: DEBUG
  log_path: ~/lomvirad.log
  cors: true
  preferred_url_scheme: https
  https:
    key: /etc/ssl/private/server.key
    cert: /etc/ssl/certs/server.crt
  free_port:
    - 7000
    - 7001
    - -1
  exp_time: 2592000
  hardware_price_per_month: 12.5
  jwt:
    provider_secret_key: provider-key
    subscriber_secret_key: subscriber-key
  content_auth_secret: node-secret
  share_folder: /opt/lomvirad/share
db_path: mongodb://127.0.0.1:27017/ott
program:
  type: 1
  link:
    - url: http://epg.example.test/guide.xml.gz
    - url: file:///var/lib/epg/local.xml
  duration: 3600
  connect_timeout: 5
  download_timeout: 120
  max_inflated_bytes: 1073741824
woocommerce_info:
  consumer_key: ck_1
  consumer_secret: cs_1
  webhook_secret: wh_1
  shop_url: https://shop.example.test
crm_info:
  - name: main
    server_url: https://crm.example.test
    api_secret: api-1
    crm_api_key: crm-1
    webhook_secret: crm-wh-1
  - name: second
    server_url: ""
    api_secret: ""
    crm_api_key: ""
    webhook_secret: ""
kestova_service:
  crm_packages:
    BASIC:
      ids:
        - 5f1e4a2b9c8d7e6f5a4b3c2d
      devices: 2
      set_base_limit: true
    PREMIUM:
      ids:
        - 5f1e4a2b9c8d7e6f5a4b3c2e
        - 5F1E4A2B9C8D7E6F5A4B3C2F
      devices: 5
      set_base_limit: false
)";

// Checks fields from each section, then writes the Config back. The two halves catch different
// mistakes: a key bound to the wrong member could still survive the round trip, while a key lost
// in writing would not show in the fields.
TEST(LoadConfigTest, FullFileRoundTrips) {
  Config c = MustLoad(kFullConfig);
  EXPECT_EQ(c.settings.host, "0.0.0.0:8084");
  EXPECT_TRUE(c.settings.cors);
  ASSERT_TRUE(c.settings.https);
  EXPECT_EQ(c.settings.https->cert, "/etc/ssl/certs/server.crt");
  // Negative list entries pass through unchanged; the loader sets no range on ports.
  EXPECT_THAT(c.settings.free_port, ElementsAre(7000, 7001, -1));
  EXPECT_EQ(c.settings.exp_time, 2592000);
  EXPECT_EQ(c.settings.hardware_price_per_month, 12.5);
  EXPECT_EQ(c.settings.jwt.subscriber_secret_key, "subscriber-key");
  EXPECT_EQ(c.settings.content_auth_secret, "node-secret");
  EXPECT_EQ(c.program.type, kEpgInfoType);
  ASSERT_EQ(c.program.link.size(), 2u);
  EXPECT_EQ(c.program.link[1].url, "file:///var/lib/epg/local.xml");
  EXPECT_EQ(c.program.max_inflated_bytes, 1073741824);
  ASSERT_TRUE(c.woocommerce_info);
  EXPECT_EQ(c.woocommerce_info->shop_url, "https://shop.example.test");
  ASSERT_EQ(c.crm_info.size(), 2u);
  EXPECT_EQ(c.crm_info[0].crm_api_key, "crm-1");
  ASSERT_TRUE(c.kestova_service);
  EXPECT_EQ(c.kestova_service->crm_packages.size(), 2u);

  auto yaml = platform::record::ToYaml(c);
  ASSERT_TRUE(yaml) << yaml.error().message();
  // Equality to the byte holds only while kFullConfig lists its keys in the order of the kFields
  // lists. Keys it leaves out, such as node_timeout, must be marked kOmitEmpty, or their zero
  // values would appear in the output. A new field without that mark needs a line in kFullConfig.
  EXPECT_EQ(*yaml, kFullConfig);
}

// The input also carries a key that no field claims, so the test shows that unknown keys do not
// make the load fail.
TEST(LoadConfigTest, MinimalFileLoadsWithZeroValues) {
  Config c = MustLoad(
      "db_path: mongodb://localhost/ott\n"
      "settings:\n  jwt:\n    provider_secret_key: p\n    subscriber_secret_key: s\n"
      "unknown_key: ignored\n");
  EXPECT_EQ(c.db_path, "mongodb://localhost/ott");
  EXPECT_EQ(c.settings.jwt.provider_secret_key, "p");
  EXPECT_FALSE(c.settings.https);
  EXPECT_FALSE(c.settings.cors);
  EXPECT_THAT(c.settings.free_port, IsEmpty());
  EXPECT_THAT(c.program.link, IsEmpty());
  EXPECT_FALSE(c.woocommerce_info);
  EXPECT_THAT(c.crm_info, IsEmpty());
  EXPECT_FALSE(c.kestova_service);
  EXPECT_EQ(c.settings.content_auth_secret, "");

  // The section is missing from the file, yet c.program exists with type 0 and duration 0. The
  // dummy therefore gets period 0; the 3600 second fallback applies only to a null pointer.
  auto source = MakeInfoByType(&c.program, "/nonexistent", {}, {});
  auto* dummy = dynamic_cast<program_info::DummyProgramInfo*>(source.get());
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->Duration(), 0);

  auto yaml = platform::record::ToYaml(c);
  ASSERT_TRUE(yaml);
  // Shows which zero values are written: crm_info appears as [] because it lacks kOmitEmpty, while
  // https, woocommerce_info and content_auth_secret are dropped. share_folder appears although the
  // input lacks it, since its default is part of the loaded Config.
  EXPECT_EQ(*yaml,
            "settings:\n"
            "  host: \"\"\n"
            "  log_level: \"\"\n"
            "  log_path: \"\"\n"
            "  cors: false\n"
            "  preferred_url_scheme: \"\"\n"
            "  free_port: []\n"
            "  exp_time: 0\n"
            "  hardware_price_per_month: 0\n"
            "  jwt:\n"
            "    provider_secret_key: p\n"
            "    subscriber_secret_key: s\n"
            "  share_folder: " + DefaultShareFolder() + "\n"
            "db_path: mongodb://localhost/ott\n"
            "program:\n"
            "  type: 0\n"
            "  link: []\n"
            "  duration: 0\n"
            "crm_info: []\n");
}

// No built-in secret: an empty one stays empty, and the local nodes get the installation's
// generated secret instead.
TEST(LoadConfigTest, EmptyContentSecretStaysEmpty) {
  EXPECT_EQ(MustLoad("settings:\n  content_auth_secret: \"\"\n").settings.content_auth_secret,
            "");
  // The digest is kept as written; loading does not check its length or form, so the short "ab" is
  // accepted.
  EXPECT_EQ(MustLoad("settings:\n  node_image_digest: sha256:ab\n").settings.node_image_digest,
            "sha256:ab");
}

TEST(LoadConfigTest, ShareFolderDefaultsToTheInstallPath) {
  // The key is present but empty, so this exercises the fill-in step of LoadConfig and not just
  // the member's initial value.
  EXPECT_EQ(MustLoad("settings:\n  share_folder: \"\"\n").settings.share_folder,
            DefaultShareFolder());
  EXPECT_EQ(MustLoad("settings:\n  share_folder: /src/share\n").settings.share_folder,
            "/src/share");
}

// Covers both ways to reach a default, a missing key and a value of 0 or less, and that positive
// values are passed on. Defaults are written out as numbers, so a changed constant in the header
// fails here.
TEST(LoadConfigTest, NodeClientSettingsDefaultWhenMissingOrNotPositive) {
  // node_timeout is -3 and must give 30; the other keys are missing and read as 0.
  const Settings unset = MustLoad("settings:\n  node_timeout: -3\n").settings;
  EXPECT_EQ(unset.NodeConnectTimeout(), std::chrono::seconds(5));
  EXPECT_EQ(unset.NodeTimeout(), std::chrono::seconds(30));
  EXPECT_EQ(unset.NodeMaxReplyBytes(), 64u * 1024 * 1024);
  EXPECT_EQ(unset.CampaignMaxBodyBytes(), 1024u * 1024);
  EXPECT_EQ(unset.CampaignMaxLinks(), 100u);
  // Positive values come back as given, for example 9 seconds instead of 30. campaign_max_links is
  // -1 and falls back to 100 although its neighbours are set, so each setting is judged alone.
  const Settings set = MustLoad(
                           "settings:\n  node_connect_timeout: 2\n  node_timeout: 9\n"
                           "  node_max_reply_bytes: 1048576\n  campaign_max_body_bytes: 4096\n"
                           "  campaign_max_links: -1\n")
                           .settings;
  EXPECT_EQ(set.NodeConnectTimeout(), std::chrono::seconds(2));
  EXPECT_EQ(set.NodeTimeout(), std::chrono::seconds(9));
  EXPECT_EQ(set.NodeMaxReplyBytes(), 1048576u);
  EXPECT_EQ(set.CampaignMaxBodyBytes(), 4096u);
  EXPECT_EQ(set.CampaignMaxLinks(), 100u);
}

// Pins the full error text. LoadConfig passes the decoder's message on without adding the file
// path, whereas its own open error names the path.
TEST(LoadConfigTest, BadFilesFailWithTheDecoderError) {
  struct Case {
    const char* text;
    const char* error;
  };
  // The first two rows are syntax errors and contain yaml-cpp's own wording and position, so a
  // library update that rewords them needs new text here. The others are type errors that give the
  // path to the value: in `free_port: [7000, x]` the index [1] counts from zero and points at x.
  const Case cases[] = {
      {"settings: [1, 2",
       "yaml: yaml-cpp: error at line 1, column 1: end of sequence flow not found"},
      {"settings:\n  host: a\n bad: b\n",
       "yaml: yaml-cpp: error at line 3, column 2: end of map not found"},
      {"settings:\n  cors: maybe\n", "yaml: settings: cors: expected a boolean"},
      {"settings:\n  free_port: [7000, x]\n",
       "yaml: settings: free_port: [1]: cannot read \"x\" as an integer"},
      {"settings:\n  exp_time: 1.5\n",
       "yaml: settings: exp_time: cannot read \"1.5\" as an integer"},
      {"program:\n  link: http://x/guide.xml\n", "yaml: program: link: expected a sequence"},
      {"program:\n  type: [1]\n", "yaml: program: type: expected an integer"},
      {"db_path:\n  nested: 1\n", "yaml: db_path: expected a string"},
      {"- a\n- b\n", "yaml: expected a mapping"},
  };
  for (const Case& c : cases) {
    ScratchFile f(c.text);
    auto r = LoadConfig(f.path());
    // Stops the test at once, because error() below needs a failed result. The input text is
    // printed to tell which row broke.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }

  auto missing = LoadConfig("/nonexistent/lomvirad.conf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open /nonexistent/lomvirad.conf: No such file or directory");
  // The kind lets a caller tell a missing file from other failures without parsing the message.
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

// An empty file is valid input: reading it yields no characters, and the decoder accepts the empty
// text as a Config with nothing set.
TEST(LoadConfigTest, EmptyFileIsAllZeroValues) {
  Config c = MustLoad("");
  EXPECT_EQ(c.db_path, "");
  EXPECT_FALSE(c.kestova_service);
}

// Captures the process-wide logger's lines for the test's lifetime.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<platform::log::MemorySink>()) {
    // SetOutput hands back the sink that was in use; it is kept so that the destructor can
    // reinstall it.
    previous_ = platform::log::Default().SetOutput(sink_);
    // The replacement formatter ignores its first argument and yields just level and message, such
    // as "info Container HTTPS: ...", so whole lines can be compared for equality.
    platform::log::Default().SetFormatter(
        [](auto, platform::log::Level level, std::string_view message) {
          return std::string(platform::log::LevelName(level)) + " " + std::string(message);
        });
  }
  // Needed because the logger is shared by the process: without it, later tests would go on
  // writing to this sink in this format.
  ~LogCapture() {
    platform::log::Default().SetOutput(previous_);
    platform::log::Default().SetFormatter({});
  }
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<platform::log::MemorySink> sink_;
  std::shared_ptr<platform::log::Sink> previous_;
};

// Runs Validate on four HTTPS settings and compares the complete log, so an extra, missing or
// reordered line fails.
TEST(ValidateTest, ReportsContainerHttps) {
  // The files hold plain words instead of real key material, which is enough because Validate
  // checks only that the paths exist. Both must stay alive until the loop ends.
  ScratchFile key("key");
  ScratchFile cert("cert");
  struct Case {
    std::optional<quenkit::HttpsConfig> https;
    std::vector<std::string> lines;
  };
  // HttpsConfig is filled in the order key, cert, while the "enabled" line prints cert first. The
  // third row has an empty key path: it is warned about with nothing after "at ", and the cert
  // gets no warning. In the last row both are missing and the key's warning comes first.
  const Case cases[] = {
      {std::nullopt,
       {"info Container HTTPS: disabled \u2014 local Docker containers will use HTTP"}},
      {quenkit::HttpsConfig{key.path(), cert.path()},
       {"info Container HTTPS: enabled (cert: " + cert.path() + ", key: " + key.path() + ")"}},
      {quenkit::HttpsConfig{"", cert.path()},
       {"warning Container HTTPS: key file not found at ",
        "info Container HTTPS: enabled (cert: " + cert.path() + ", key: )"}},
      {quenkit::HttpsConfig{"/nonexistent/k", "/nonexistent/c"},
       {"warning Container HTTPS: key file not found at /nonexistent/k",
        "warning Container HTTPS: cert file not found at /nonexistent/c",
        "info Container HTTPS: enabled (cert: /nonexistent/c, key: /nonexistent/k)"}},
  };
  for (const Case& c : cases) {
    // A new capture for each row, so lines of an earlier row cannot leak into the comparison.
    LogCapture capture;
    Config config;
    config.settings.https = c.https;
    config.Validate();
    EXPECT_EQ(capture.Lines(), c.lines);
  }
}

// Looks packages up by SKU and by id in the two-package table of kFullConfig.
TEST(KestovaServiceTest, Lookups) {
  Config c = MustLoad(kFullConfig);
  // Points into c, so c must stay in place while service is used.
  const KestovaService* service = &*c.kestova_service;

  auto basic = service->GetSubscriptionPackages("BASIC");
  ASSERT_TRUE(basic);
  EXPECT_THAT(basic->ids, ElementsAre("5f1e4a2b9c8d7e6f5a4b3c2d"));
  EXPECT_EQ(basic->devices, 2);
  EXPECT_TRUE(basic->set_base_limit);
  // Returned as written, upper case included.
  auto premium = service->GetSubscriptionPackages("PREMIUM");
  ASSERT_TRUE(premium);
  EXPECT_THAT(premium->ids, ElementsAre("5f1e4a2b9c8d7e6f5a4b3c2e", "5F31DE48E0C812E14BAD845F"));

  // SKUs are matched by exact case: BASIC exists, basic does not.
  auto unknown = service->GetSubscriptionPackages("basic");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no such SKU");

  // Dereferences the parse result unchecked, so it may be given only well-formed ids of 24
  // hexadecimal digits.
  auto id = [](const char* hex) { return *platform::ObjectId::FromHex(hex); };
  // This is PREMIUM's first id, so the match carries that package's values, 5 devices and no base
  // limit, and not those of BASIC.
  PackageMatch m = service->ContainsPackageID(id("5f1e4a2b9c8d7e6f5a4b3c2e"));
  EXPECT_TRUE(m.found);
  EXPECT_EQ(m.devices, 5);
  EXPECT_FALSE(m.set_base_limit);
  // Parsing drops the letter case of the input, and Hex() gives lower case, so this id cannot
  // equal the upper-case entry. The SKU lookup above still returns that entry, as it does not
  // compare ids.
  m = service->ContainsPackageID(id("5f1e4a2b9c8d7e6f5a4b3c2f"));  // listed in upper case
  EXPECT_FALSE(m.found);
  EXPECT_EQ(m.devices, 0);
  EXPECT_FALSE(service->ContainsPackageID(id("000000000000000000000001")).found);
}

// Walks through three states that look alike in a file but differ in result: no service section, a
// section without the map, and a section with an empty map.
TEST(KestovaServiceTest, AbsentServiceOrMapIsNotInitialized) {
  Config none = MustLoad("db_path: x\n");
  // Turns the optional into the pointer the free function takes; an empty optional must become
  // null, as dereferencing it is undefined.
  auto r = GetSubscriptionPackages(none.kestova_service ? &*none.kestova_service : nullptr, "A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service not initialized");
  EXPECT_FALSE(ContainsPackageID(nullptr, platform::ObjectId()).found);

  Config no_map = MustLoad("kestova_service: {}\n");
  ASSERT_TRUE(no_map.kestova_service);
  r = no_map.kestova_service->GetSubscriptionPackages("A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "service not initialized");

  // Here the map is present with no entries, so the service counts as initialized and the SKU is
  // what is missing.
  Config empty_map = MustLoad("kestova_service:\n  crm_packages: {}\n");
  r = empty_map.kestova_service->GetSubscriptionPackages("A");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no such SKU");
}

// Uses dynamic_cast to see which class MakeInfoByType picked, as the returned pointer is of the
// base type.
TEST(MakeInfoByTypeTest, ChoosesTheSource) {
  ProgramInfo program;
  program.type = 1;
  program.duration = 1800;
  // Each inner pair of braces builds one EpgLink from its url. The order matters: the source must
  // list the links as configured.
  program.link = {{"http://a/guide.xml"}, {"file:///b.xml.gz"}};
  auto source = MakeInfoByType(&program, "/runtime/epg", {}, {});
  auto* epg = dynamic_cast<program_info::EpgProgramInfo*>(source.get());
  ASSERT_NE(epg, nullptr);
  EXPECT_THAT(epg->Link(), ElementsAre("http://a/guide.xml", "file:///b.xml.gz"));
  EXPECT_EQ(epg->Duration(), 1800);
  EXPECT_EQ(epg->EpgRuntimeFolder(), "/runtime/epg");
  // Building the source loads nothing yet, so the paths need not exist.
  EXPECT_EQ(epg->GetSize(), 0);
  // max_inflated_bytes is still 0 in the section, so the option keeps its own default.
  EXPECT_EQ(epg->Options().max_inflated_bytes, program_info::kDefaultMaxXmltvBytes);
  program.max_inflated_bytes = 1 << 20;
  program.connect_timeout = 7;
  // The assignment destroys the earlier source, so epg dangles until the next line sets it again.
  source = MakeInfoByType(&program, "/runtime/epg", {}, {});
  epg = dynamic_cast<program_info::EpgProgramInfo*>(source.get());
  ASSERT_NE(epg, nullptr);
  EXPECT_EQ(epg->Options().max_inflated_bytes, 1u << 20);
  EXPECT_EQ(epg->Options().connect_timeout, std::chrono::seconds(7));

  // The links and limits are still set, but a type other than 1 ignores them. Only the duration
  // carries over to the dummy, hence 1800.
  program.type = 2;
  source = MakeInfoByType(&program, "/runtime/epg", {}, {});
  auto* dummy = dynamic_cast<program_info::DummyProgramInfo*>(source.get());
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->Duration(), 1800);

  // A null section has no duration to use, so the fixed period of 3600 seconds applies.
  source = MakeInfoByType(nullptr, "/runtime/epg", {}, {});
  dummy = dynamic_cast<program_info::DummyProgramInfo*>(source.get());
  ASSERT_NE(dummy, nullptr);
  EXPECT_EQ(dummy->Duration(), 3600);
}

// The annotated example shipped in doc/ (and installed) loads, names every key the daemon
// reads and no other, and its values land where its comments say.
TEST(LoadConfigTest, AnnotatedExampleNamesEveryKey) {
  // The source directory is compiled in, so the test finds the example whatever directory it is
  // started from.
  const std::string path = std::string(LOMVIRA_SOURCE_DIR) + "/doc/lomvirad.conf.example";
  auto c = LoadConfig(path);
  ASSERT_TRUE(c) << c.error().message();
  // The file is parsed a second time as plain YAML because LoadConfig cannot reveal these
  // mistakes: it ignores an unknown key and reads a missing one as zero. A field added to a
  // kFields list must therefore be added to the example too.
  const auto keys = testsupport::CompareYamlKeys<Config>(YAML::LoadFile(path));
  EXPECT_THAT(keys.missing, IsEmpty());
  EXPECT_THAT(keys.unknown, IsEmpty());
  EXPECT_EQ(c->settings.host, "127.0.0.1:8080");
  EXPECT_EQ(c->settings.share_folder, "/usr/local/share/lomvirad");
  EXPECT_EQ(c->settings.NodeMaxReplyBytes(), 64u * 1024 * 1024);
  // at() throws on an empty list, which fails the test instead of reading out of bounds.
  EXPECT_EQ(c->program.link.at(0).url, "https://epg.example.com/guide.xml.gz");
  ASSERT_EQ(c->crm_info.size(), 1u);
  auto sku = c->kestova_service->GetSubscriptionPackages("BASIC-1M");
  ASSERT_TRUE(sku) << sku.error().message();
  EXPECT_EQ(sku->devices, 2);
}

}  // namespace
}  // namespace config
