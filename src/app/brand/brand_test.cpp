#include "src/app/brand/brand.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

#include "lib/platform/record/json.h"
#include "tests/support/record_keys/record_keys.h"

namespace brand {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class BrandFile : public testsupport::TempDirTest {
 protected:
  BrandFile() : TempDirTest("brand-test") { path_ = dir_ + "/brand.conf"; }

  void Put(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  std::string Get() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  mode_t Mode() const {
    struct stat st {};
    EXPECT_EQ(::stat(path_.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  // Names in the folder, to see that no temporary file is left behind.
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string path_;
};

// Every key the file can hold, in the order the writer puts them.
constexpr const char* kFullBrand = R"(title: My TV
logo: https://tv.example/logo.png
landing: https://tv.example
intro: https://tv.example/intro.m3u8
organization: My TV Ltd
contact: help@tv.example
theme: 2
mode: 1
platforms:
    -   os: Android
        url: https://play.example/app
    -   os: ios
        url: https://apps.example/app
instagram: https://instagram.example/mytv
facebook: ""
twitter: https://twitter.example/mytv
youtube: https://youtube.example/mytv
tiktok: https://tiktok.example/mytv
background_image: https://tv.example/bg.jpg
payments:
    -   type: 0
        stripe:
            pub_key: pk_live
            secret_key: sk_live
            endpoint_secret: whsec_1
            webhook_id: we_1
    -   type: 1
        paypal:
            client_id: pp_id
            client_secret: pp_secret
            mode: 1
            webhook_id: WH-1
    -   type: 8
        mmg:
            merchant_id: m1
            merchant_name: My TV
            client_id: c1
            secret_key: mmg_secret
            public_key: "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n"
            private_key: "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n"
            is_sandbox: true
user_verification:
    type: 0
    email_server_settings:
        mail_server: smtp.tv.example
        user: mailer
        mail_password: mail_secret
        mail_port: 587
user_strategy:
    type: 1
    custom_strategy:
        max_devices_count: 3
        exp_date_in_hours: 48
generator_sid:
    type: 1
    lenght: 14
    custom_generator: https://sid.example/new
ad_service:
    type: 2
    vast:
        url: https://ads.example/vast.xml
view_host: https://view.example
locator:
    type: 0
    ipinfo:
        token: ipinfo_token
        white_list:
            -   DE
            -   AT
sso:
    host: https://sso.example
    wallet_address: wallet123
)";

TEST_F(BrandFile, FullBrandRoundTripsThroughTheGoldenText) {
  Put(kFullBrand);
  auto b = LoadBrandConfig(path_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->title, "My TV");
  EXPECT_EQ(b->platforms.at(0).os, "Android");  // taken as written, not normalised
  ASSERT_EQ(b->payments.size(), 3u);
  EXPECT_EQ(b->payments[0].stripe->webhook_id, "we_1");
  EXPECT_EQ(b->generator_sid->lenght, 14);
  EXPECT_TRUE(b->IsSsoEnabled());
  ASSERT_TRUE(b->facebook.has_value());  // present but empty stays present
  EXPECT_EQ(*b->facebook, "");

  ASSERT_TRUE(WriteBrandConfig(path_, *b));
  EXPECT_EQ(Get(), kFullBrand);
}

TEST_F(BrandFile, HandWrittenFileIsRewrittenInTheFileStyle) {
  const std::string long_url = "https://tv.example/" + std::string(300, 'x');
  Put("title: T\nlogo: " + long_url +
      "\nlanding: ''\nintro: ''\norganization: ''\ncontact: ''\ntheme: 0\nmode: 0\n"
      "platforms:\n  - {os: web, url: u}\nsso: {host: h, wallet_address: w}\n");
  auto b = LoadBrandConfig(path_);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(WriteBrandConfig(path_, *b));
  // Block style, four spaces, long texts on one line.
  EXPECT_EQ(Get(),
            "title: T\nlogo: " + long_url +
                "\nlanding: \"\"\nintro: \"\"\norganization: \"\"\ncontact: \"\"\ntheme: 0\n"
                "mode: 0\nplatforms:\n    -   os: web\n        url: u\nbackground_image: \"\"\n"
                "sso:\n    host: h\n    wallet_address: w\n");
}

TEST_F(BrandFile, BrandWithoutSectionsRoundTripsWithoutSsoEnabled) {
  Brand b = DefaultBrand();
  b.title = "Plain";
  b.instagram.reset();
  b.sso_enabled = true;  // JSON only: never stored
  Put("old content\n");
  ASSERT_TRUE(WriteBrandConfig(path_, b));
  const std::string text = Get();
  EXPECT_THAT(text, Not(HasSubstr("sso_enabled")));
  EXPECT_THAT(text, Not(HasSubstr("payments")));
  EXPECT_THAT(text, Not(HasSubstr("instagram")));
  EXPECT_THAT(text, HasSubstr("platforms: []\n"));

  auto back = LoadBrandConfig(path_);
  ASSERT_TRUE(back) << back.error().message();
  b.sso_enabled = false;
  EXPECT_EQ(*rec::ToJson(*back), *rec::ToJson(b));
}

TEST_F(BrandFile, NeverSetPlatformsAreWrittenAsAnEmptyList) {
  // A null list would read back as a missing required key.
  Brand b = DefaultBrand();
  b.platforms.Reset();
  Put("");
  ASSERT_TRUE(WriteBrandConfig(path_, b));
  EXPECT_TRUE(LoadBrandConfig(path_));
}

TEST_F(BrandFile, ValidatorTexts) {
  const std::string rest =
      "logo: l\nlanding: la\nintro: i\norganization: o\ncontact: c\ntheme: 0\n"
      "platforms: []\n";
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"title: t\n" + rest, "mode field is required"},
      {rest, "title field is required"},
      {"title: ~\n" + rest + "mode: 0\n", "title field is required"},
      {"title: t\nmode: 0\n", "logo field is required"},
      {"title: t\nlogo: l\nlanding: la\nintro: i\norganization: o\ncontact: c\ntheme: 0\n"
       "mode: 0\n",
       "platforms field is required"},
      {"title: t\nlogo: l\nlanding: la\nintro: i\norganization: o\ncontact: c\ntheme: 0\n"
       "mode: 0\nplatforms: null\n",
       "platforms field is required"},
      {"", "title field is required"},
      {"title: t\n" + rest + "mode: 0\nsso:\n    host: \"\"\n    wallet_address: w\n",
       "sso.host field is required when sso is configured"},
      {"title: t\n" + rest + "mode: 0\nsso:\n    host: h\n",
       "sso.wallet_address field is required when sso is configured"},
  };
  for (const auto& c : cases) {
    Put(c.yaml);
    auto b = LoadBrandConfig(path_);
    ASSERT_FALSE(b) << c.yaml;
    EXPECT_EQ(b.error().message(), c.error) << c.yaml;
  }
}

TEST_F(BrandFile, BadInput) {
  const std::string ok =
      "title: t\nlogo: l\nlanding: la\nintro: i\norganization: o\ncontact: c\nmode: 0\n"
      "platforms: []\n";
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"title: [unclosed\n", "yaml: "},
      {ok + "theme: dark\n", "yaml: theme: cannot read \"dark\" as an integer"},
      {"just a scalar\n", "yaml: expected a mapping"},
      {ok + "theme: 0\npayments: {type: 0}\n", "yaml: payments: expected a sequence"},
  };
  for (const auto& c : cases) {
    Put(c.yaml);
    auto b = LoadBrandConfig(path_);
    ASSERT_FALSE(b) << c.yaml;
    EXPECT_THAT(b.error().message(), StartsWith(c.error)) << c.yaml;
  }

  fs::remove(path_);
  auto missing = LoadBrandConfig(path_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path_ + ": No such file or directory");
  EXPECT_TRUE(missing.error().Is(platform::ErrorKind::kNotFound));
}

TEST_F(BrandFile, NestedSectionsAreNotValidatedInTheFile) {
  Put("title: t\nlogo: l\nlanding: la\nintro: i\norganization: o\ncontact: c\ntheme: 0\nmode: 0\n"
      "platforms: []\ngenerator_sid:\n    type: 7\n    lenght: 3\nunknown_key: 1\n");
  auto b = LoadBrandConfig(path_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->generator_sid->type, static_cast<TypeGeneratorSID>(7));
  EXPECT_EQ(b->background_image, "");
}

TEST_F(BrandFile, DefaultFileIsPrivateAndLoads) {
  const mode_t old = ::umask(0);  // the mode must not depend on the umask
  auto made = MakeBrandConfigFile(path_);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Mode(), 0600u);
  auto b = LoadBrandConfig(path_);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*rec::ToJson(*b), *rec::ToJson(DefaultBrand()));
  EXPECT_FALSE(b->title.empty());
  EXPECT_FALSE(b->background_image.empty());
  EXPECT_TRUE(b->tiktok.has_value());
  EXPECT_EQ(b->theme, 0);
  EXPECT_EQ(b->mode, 0);
  EXPECT_TRUE(b->platforms.empty());
  EXPECT_TRUE(b->payments.empty());
  EXPECT_FALSE(b->sso || b->locator || b->user_strategy || b->ad_service || b->view_host);
  EXPECT_EQ(Entries(), std::vector<std::string>{"brand.conf"});
}

TEST_F(BrandFile, WriteKeepsModeAndLeavesNoTemporaryFile) {
  Put("old\n");
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(WriteBrandConfig(path_, DefaultBrand()));
  EXPECT_EQ(Mode(), 0640u);
  EXPECT_EQ(Get(), *BrandYaml(DefaultBrand()));
  EXPECT_EQ(Entries(), std::vector<std::string>{"brand.conf"});
}

TEST_F(BrandFile, WriteToMissingFileFailsAndCreatesNothing) {
  auto r = WriteBrandConfig(path_, DefaultBrand());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path_ + ": No such file or directory");
  EXPECT_TRUE(Entries().empty());
}

TEST_F(BrandFile, FailedWriteLeavesTheOldFile) {
  // A folder in the way of the rename makes the last step fail.
  fs::create_directory(path_);
  std::ofstream(path_ + "/keep") << "x";
  auto r = WriteBrandConfig(path_, DefaultBrand());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("rename " + path_ + ": "));
  EXPECT_TRUE(fs::exists(path_ + "/keep"));
  EXPECT_EQ(Entries(), std::vector<std::string>{"brand.conf"});
}

TEST_F(BrandFile, WriteThroughALinkKeepsTheLink) {
  const std::string real = dir_ + "/real.conf";
  std::ofstream(real) << "old\n";
  fs::create_symlink(real, path_);
  ASSERT_TRUE(WriteBrandConfig(path_, DefaultBrand()));
  EXPECT_TRUE(fs::is_symlink(path_));
  EXPECT_TRUE(LoadBrandConfig(real));
}

TEST_F(BrandFile, ReadersDuringRewritesSeeOldOrNewContent) {
  Brand a = DefaultBrand();
  Brand b = DefaultBrand();
  b.title = std::string(64 * 1024, 'b');  // a large file makes a torn write likely
  Put(*BrandYaml(a));
  std::atomic<bool> done{false};
  std::atomic<int> failed_writes{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      if (!WriteBrandConfig(path_, i % 2 ? a : b)) ++failed_writes;
    done = true;
  });
  int reads = 0, bad_reads = 0;
  while (!done || reads == 0) {
    auto r = LoadBrandConfig(path_);
    if (!r || (r->title != a.title && r->title != b.title)) ++bad_reads;
    ++reads;
  }
  EXPECT_EQ(bad_reads, 0) << "of " << reads;
  EXPECT_EQ(failed_writes, 0);
  writer.join();
}

// ---------------------------------------------------------------------------------------------
// BrandFront

constexpr const char* kPublicJson =
    R"("title":"t","logo":"l","landing":"la","intro":"i","organization":"o","contact":"c",)"
    R"("theme":0,"mode":0,"platforms":[],"background_image":"b")";

platform::Result<BrandFront> Front(const std::string& extra) {
  return rec::FromJson<BrandFront>("{" + std::string(kPublicJson) + extra + "}");
}

TEST(BrandFrontReader, ValidatorTexts) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"logo":"l"})", "title field is required"},
      {R"({"title":"t","logo":"l","landing":"la","intro":"i","organization":"o","contact":"c",)"
       R"("theme":0,"mode":0,"platforms":[]})",
       "background_image field is required"},
      {std::string("{") + kPublicJson + R"(,"payments":[{"stripe":{}}]})",
       "payment type is required"},
      {std::string("{") + kPublicJson + R"(,"user_verification":{"type":"x"}})",
       "failed to unmarshal Notification: type: expected a number, got string"},
      {std::string("{") + kPublicJson + R"(,"user_strategy":{}})",
       "strategy Type field is required"},
      {std::string("{") + kPublicJson + R"(,"user_strategy":{"type":2}})",
       "invalid input Strategy Type"},
      {std::string("{") + kPublicJson + R"(,"user_strategy":{"type":-1}})",
       "invalid input Strategy Type"},
      {std::string("{") + kPublicJson + R"(,"user_strategy":{"type":1}})",
       "invalid input User Strategy"},
      {std::string("{") + kPublicJson + R"(,"generator_sid":{"lenght":12}})",
       "generator_sid type field is required"},
      {std::string("{") + kPublicJson + R"(,"generator_sid":{"type":3}})",
       "invalid generator_sid type"},
      {std::string("{") + kPublicJson + R"(,"generator_sid":{"type":1,"custom_generator":""}})",
       "custom_generator field is required for custom generator"},
      {std::string("{") + kPublicJson + R"(,"generator_sid":{"type":0,"lenght":128}})",
       "lenght: number 128 out of range"},
      {std::string("{") + kPublicJson + R"(,"ad_service":{}})",
       "ad_service type field is required"},
      {std::string("{") + kPublicJson + R"(,"ad_service":{"type":3}})", "invalid ad_service type"},
      {std::string("{") + kPublicJson + R"(,"ad_service":{"type":0,"vast":{"url":"u"}}})",
       "promotion field is required for promo ad service"},
      {std::string("{") + kPublicJson + R"(,"ad_service":{"type":1}})",
       "google_admob field is required for admob ad service"},
      {std::string("{") + kPublicJson + R"(,"ad_service":{"type":2}})",
       "vast field is required for vast ad service"},
      {std::string("{") + kPublicJson + R"(,"view_host":5})", "view_host: expected a string"},
      {std::string("{") + kPublicJson + R"(,"locator":{"ipinfo":{"token":""}}})",
       "type field is required"},
      {std::string("{") + kPublicJson + R"(,"locator":{"type":1}})", "invalid input Locator Type"},
      {std::string("{") + kPublicJson + R"(,"locator":{"type":0}})", "invalid input Locator"},
      {std::string("{") + kPublicJson + R"(,"locator":{"type":0,"ipinfo":{"white_list":[]}}})",
       "token can't be empty"},
      {std::string("{") + kPublicJson + R"(,"sso":{"host":"","wallet_address":"w"}})",
       "sso.host field is required"},
      {std::string("{") + kPublicJson + R"(,"sso":{"host":"h"}})",
       "sso.wallet_address field is required"},
      // Keys are checked in a fixed order, not in the order of the document.
      {std::string("{") + kPublicJson + R"(,"sso":{},"user_strategy":{}})",
       "strategy Type field is required"},
  };
  for (const auto& c : cases) {
    auto f = rec::FromJson<BrandFront>(c.json);
    ASSERT_FALSE(f) << c.json;
    EXPECT_THAT(f.error().message(), StartsWith(c.error)) << c.json;
  }
}

TEST(BrandFrontReader, KeepsOnlyWhatTheChosenTypeUses) {
  auto f = Front(
      R"(,"sso_enabled":true,"user_strategy":{"type":0,"custom_strategy":{"max_devices_count":3}},)"
      R"("generator_sid":{"type":0,"lenght":12,"custom_generator":"https://g"},)"
      R"("ad_service":{"type":1,"google_admob":{"android":{"app_id":"a"}},"vast":{"url":"v"}},)"
      R"("locator":{"type":0,"ipinfo":{"token":""}},"view_host":null)");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->sso_enabled);
  EXPECT_EQ(f->user_strategy->type, SignUpStrategy::kStandard);
  EXPECT_FALSE(f->user_strategy->custom_strategy);
  EXPECT_EQ(f->generator_sid->lenght, 12);
  EXPECT_FALSE(f->generator_sid->custom_generator);
  EXPECT_TRUE(f->ad_service->google_admob);
  EXPECT_FALSE(f->ad_service->vast);
  EXPECT_TRUE(f->locator->ipinfo);
  EXPECT_FALSE(f->view_host);
  EXPECT_FALSE(f->sso);
  EXPECT_TRUE(f->payments.empty());

  auto custom = Front(
      R"(,"user_strategy":{"type":1,"custom_strategy":{"max_devices_count":3,"exp_date_in_hours":5}},)"
      R"("generator_sid":{"type":1,"lenght":-3,"custom_generator":"https://g"},)"
      R"("sso":{"host":"h","wallet_address":"w"})");
  ASSERT_TRUE(custom) << custom.error().message();
  EXPECT_EQ(custom->user_strategy->custom_strategy->exp_date_in_hours, 5u);
  EXPECT_EQ(*custom->generator_sid->custom_generator, "https://g");
  EXPECT_EQ(custom->generator_sid->lenght, -3);  // taken over untested
  EXPECT_EQ(custom->sso->host, "h");
}

// ---------------------------------------------------------------------------------------------
// ToFront and secrets

Brand WithSecrets() {
  Brand b = DefaultBrand();
  using namespace brivkit_models;
  using brivkit::front::PaymentProvider;
  using brivkit::front::PaypalMode;
  Payment stripe;
  stripe.type = PaymentProvider::kStripe;
  stripe.stripe = PaymentStripeData{"pk", "sk", "whsec", "we_1"};
  Payment paypal;
  paypal.type = PaymentProvider::kPaypal;
  paypal.paypal = PaymentPaypalData{"pp_id", "pp_secret", PaypalMode::kLive, "WH-1"};
  Payment woo;
  woo.type = PaymentProvider::kWooCommerce;
  woo.woocommerce = PaymentWooCommerceData{"ck", "cs", "woo_wh"};
  Payment helio;
  helio.type = PaymentProvider::kHelio;
  helio.helio = PaymentHelioData{"helio_key", "helio_wh"};
  Payment telegram;
  telegram.type = PaymentProvider::kTelegram;
  telegram.telegram = PaymentTelegramData{"bot"};
  Payment mmg;
  mmg.type = PaymentProvider::kMMG;
  mmg.mmg = PaymentMMGData{"m", "n", "c", "mmg_sk", "PUB", "PRIV", true};
  Payment insta;
  insta.type = PaymentProvider::kInstagram;
  insta.instagram = PaymentInstagramData{"app", ""};  // no secret set
  b.payments = {stripe, paypal, woo, helio, telegram, mmg, insta};
  quenkit::Notification n;
  n.email_service = quenkit::EmailServerSettings{"smtp", "user", "mail_pw", 587};
  n.send_pulse_service = quenkit::SendPulseSettings{"sp", 465, "spu", "sp_pw", "from"};
  b.user_verification = n;
  b.locator = LocatorInfo{LocatorType::kIpinfo, IpinfoLocatorSettings{"ip_tok", {"DE"}}};
  return b;
}

TEST(ToFront, WithoutPaymentsAndSso) {
  auto json = rec::ToJson(DefaultBrand().ToFront());
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr(R"("sso_enabled":false,"payments":[])"));
  EXPECT_THAT(*json, Not(HasSubstr("\"sso\"")));

  Brand b = DefaultBrand();
  b.sso = SSOConfig{"h", "w"};
  EXPECT_TRUE(b.ToFront().sso_enabled);
}

TEST(ToFront, MasksEverySecretAndDropsWebhookData) {
  auto json = rec::ToJson(WithSecrets().ToFront());
  ASSERT_TRUE(json);
  for (const char* secret :
       {"\"sk\"", "\"pp_secret\"", "\"cs\"", "helio_key", "\"bot\"", "mmg_sk", "PRIV", "mail_pw",
        "sp_pw", "ip_tok", "whsec", "we_1", "WH-1", "woo_wh", "helio_wh"})
    EXPECT_THAT(*json, Not(HasSubstr(secret))) << secret;
  EXPECT_THAT(*json, HasSubstr(R"("stripe":{"pub_key":"pk","secret_key":"********"})"));
  EXPECT_THAT(*json, HasSubstr(R"("mmg":{"merchant_id":"m","merchant_name":"n","client_id":"c",)"
                               R"("secret_key":"********","public_key":"PUB",)"
                               R"("private_key":"********","is_sandbox":true})"));
  // An unset secret stays empty, so the panel shows it as not set.
  EXPECT_THAT(*json, HasSubstr(R"("instagram":{"app_id":"app","app_secret":""})"));
  EXPECT_THAT(*json, HasSubstr(R"("ipinfo":{"token":"********","white_list":["DE"]})"));
}

TEST(KeepStoredSecrets, MaskAndEmptyKeepTheStoredSecret) {
  const Brand stored = WithSecrets();
  BrandFront form = stored.ToFront();
  form.payments[0].stripe->secret_key = "";                           // empty: kept
  form.payments[1].paypal->client_secret = "new_pp";                  // changed: taken
  form.payments[6].instagram->app_secret = std::string(kSecretMask);  // mask with nothing stored
  KeepStoredSecrets(form, stored);
  EXPECT_EQ(form.payments[0].stripe->secret_key, "sk");
  EXPECT_EQ(form.payments[1].paypal->client_secret, "new_pp");
  EXPECT_EQ(form.payments[2].woocommerce->consumer_secret, "cs");
  EXPECT_EQ(form.payments[3].helio->api_key, "helio_key");
  EXPECT_EQ(form.payments[4].telegram->bot_token, "bot");
  EXPECT_EQ(form.payments[5].mmg->secret_key, "mmg_sk");
  EXPECT_EQ(form.payments[5].mmg->private_key, "PRIV");
  EXPECT_EQ(form.payments[6].instagram->app_secret, "");
  EXPECT_EQ(form.user_verification->email_service->mail_password, "mail_pw");
  EXPECT_EQ(form.user_verification->send_pulse_service->password, "sp_pw");
  EXPECT_EQ(form.locator->ipinfo->token, "ip_tok");
}

TEST(KeepStoredSecrets, EntriesAreMatchedByProvider) {
  const Brand stored = WithSecrets();
  BrandFront form = stored.ToFront();
  std::swap(form.payments[0], form.payments[1]);  // the form's order does not matter
  // A provider the stored brand does not have gets no secret from another one.
  Brand without_stripe = stored;
  without_stripe.payments.erase(without_stripe.payments.begin());
  BrandFront copy = form;
  KeepStoredSecrets(form, stored);
  EXPECT_EQ(form.payments[0].paypal->client_secret, "pp_secret");
  EXPECT_EQ(form.payments[1].stripe->secret_key, "sk");
  KeepStoredSecrets(copy, without_stripe);
  EXPECT_EQ(copy.payments[1].stripe->secret_key, "");
}

// The annotated brand-file reference shipped in doc/ (and installed) loads and names every key
// of the file and no other.
TEST(BrandExample, NamesEveryKeyAndLoads) {
  const std::string path = std::string(LOMVIRA_SOURCE_DIR) + "/doc/brand.conf.example";
  auto b = LoadBrandConfig(path);
  ASSERT_TRUE(b) << b.error().message();
  const auto keys = testsupport::CompareYamlKeys<Brand>(YAML::LoadFile(path));
  EXPECT_THAT(keys.missing, ::testing::IsEmpty());
  EXPECT_THAT(keys.unknown, ::testing::IsEmpty());
  EXPECT_EQ(b->title, "NiceTV");
  EXPECT_EQ(b->payments.size(), 8u);
  EXPECT_TRUE(b->IsSsoEnabled());
  ASSERT_TRUE(b->user_verification && b->user_verification->email_service);
  EXPECT_EQ(b->user_verification->email_service->mail_port, 587);
}

}  // namespace
}  // namespace brand
