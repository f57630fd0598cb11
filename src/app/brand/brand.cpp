/*
 * Moves a brand between three shapes: YAML text on disk, the in-memory `Brand` and the JSON form
 * `BrandFront`. JSON from the panel passes the nested DecodeJson validators, while a file passes
 * LoadBrandConfig, which decodes YAML and makes a narrower set of checks of its own. ToFront masks
 * secrets and KeepStoredSecrets restores them by walking the same enumeration, so both act on the
 * same fields. Restoring has to come before a form is stored, or the mask would be saved as the
 * credential. Writing renders the complete text first and then swaps it in through ReplaceFile, so
 * an encoding error leaves the disk untouched.
 */
#include "src/app/brand/brand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "lib/platform/record/json.h"
#include "lib/platform/record/yaml.h"

namespace brand {

using platform::ErrorKind;
using platform::Fail;
using platform::Ok;
using platform::Result;

// ---------------------------------------------------------------------------------------------
// Enumerations

bool IsValid(SignUpStrategy t) {
  return t == SignUpStrategy::kStandard || t == SignUpStrategy::kCustom;
}
bool IsValid(TypeGeneratorSID t) {
  return t == TypeGeneratorSID::kStandard || t == TypeGeneratorSID::kCustom;
}
// A new enumerator belongs both here and in the switch of AdService::DecodeJson. With this test
// alone extended, the switch would match no case and the service would come back with a type but
// no unit.
bool IsValid(AdServiceType t) {
  return t == AdServiceType::kPromotion || t == AdServiceType::kAdmob || t == AdServiceType::kVast;
}
bool IsValid(LocatorType t) { return t == LocatorType::kIpinfo; }

// ---------------------------------------------------------------------------------------------
// Nested JSON validators

Result<SignUpUserStrategy> SignUpUserStrategy::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<SignUpUserStrategy>(v);
  if (!d) return platform::Fail(d.error());
  const auto& in = d->value;
  // Presence is tested apart from the value because the default, kStandard, is 0: without this
  // test a missing key would look like an explicit choice of the standard strategy.
  if (!d->presence.Has("type")) return Fail("strategy Type field is required");
  if (!IsValid(in.type)) return Fail("invalid input Strategy Type");
  // The result is built from an empty record instead of returning `in`, so a part that does not
  // belong to the type is left behind without an error. After a JSON decode, `custom_strategy` is
  // set exactly when the type is kCustom.
  SignUpUserStrategy out;
  out.type = in.type;
  if (in.type == SignUpStrategy::kCustom) {
    if (!in.custom_strategy) return Fail("invalid input User Strategy");
    out.custom_strategy = in.custom_strategy;
  }
  return out;
}

Result<GeneratorSIDStrategy> GeneratorSIDStrategy::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<GeneratorSIDStrategy>(v);
  if (!d) return platform::Fail(d.error());
  const auto& in = d->value;
  if (!d->presence.Has("type")) return Fail("generator_sid type field is required");
  if (!IsValid(in.type)) return Fail("invalid generator_sid type");
  GeneratorSIDStrategy out;
  out.type = in.type;
  // Unlike the generator URL, the length is kept for both types. It is not tested here, so a
  // missing key passes as 0.
  out.lenght = in.lenght;
  if (in.type == TypeGeneratorSID::kCustom) {
    // An empty URL counts as a missing one. The test sits inside the custom branch, so a standard
    // generator sent with an empty URL is still accepted.
    if (!in.custom_generator || in.custom_generator->empty())
      return Fail("custom_generator field is required for custom generator");
    out.custom_generator = in.custom_generator;
  }
  return out;
}

Result<AdService> AdService::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<AdService>(v);
  if (!d) return platform::Fail(d.error());
  const auto& in = d->value;
  if (!d->presence.Has("type")) return Fail("ad_service type field is required");
  if (!IsValid(in.type)) return Fail("invalid ad_service type");
  AdService out;
  out.type = in.type;
  // No default case is needed, since IsValid has already turned away other values. For example,
  // type 1 sent with both `promotion` and `google_admob` keeps just `google_admob`, and type 2
  // sent with just `promotion` fails with the vast message.
  switch (in.type) {
    case AdServiceType::kPromotion:
      if (!in.promotion) return Fail("promotion field is required for promo ad service");
      out.promotion = in.promotion;
      break;
    case AdServiceType::kAdmob:
      if (!in.google_admob) return Fail("google_admob field is required for admob ad service");
      out.google_admob = in.google_admob;
      break;
    case AdServiceType::kVast:
      if (!in.vast) return Fail("vast field is required for vast ad service");
      out.vast = in.vast;
      break;
  }
  return out;
}

Result<IpinfoLocatorSettings> IpinfoLocatorSettings::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<IpinfoLocatorSettings>(v);
  if (!d) return platform::Fail(d.error());
  // An empty token must get through, because in a saved form it means "keep the stored one" and
  // KeepStoredSecrets fills it in later.
  if (!d->presence.Has("token")) return Fail("token can't be empty");
  return std::move(d->value);
}

Result<LocatorInfo> LocatorInfo::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<LocatorInfo>(v);
  if (!d) return platform::Fail(d.error());
  const auto& in = d->value;
  if (!d->presence.Has("type")) return Fail("type field is required");
  if (!IsValid(in.type)) return Fail("invalid input Locator Type");
  // This can be required without looking at the type, as kIpinfo is the one type IsValid accepts.
  // A second locator type would need a branch here.
  if (!in.ipinfo) return Fail("invalid input Locator");
  return std::move(d->value);
}

Result<SSOConfig> SSOConfig::DecodeJson(const boost::json::value& v) {
  auto d = rec::DecodeFields<SSOConfig>(v);
  if (!d) return platform::Fail(d.error());
  // A missing key leaves the string at its empty default, so this one test covers both the missing
  // and the empty host.
  if (d->value.host.empty()) return Fail("sso.host field is required");
  if (d->value.wallet_address.empty()) return Fail("sso.wallet_address field is required");
  return std::move(d->value);
}

// ---------------------------------------------------------------------------------------------
// BrandFront reader

namespace {

// A present, non-null optional section through its own validator. Validated records return
// their error unchanged; a plain type error names the key, as the codec does.
template <class T>
Result<void> TakeSection(const boost::json::object& obj, std::string_view key,
                         std::optional<T>& slot) {
  // Absent and null are treated alike: the slot keeps what it had, which in a fresh BrandFront is
  // no value.
  const boost::json::value* v = rec::FindKey(obj, key);
  if (!v || v->is_null()) return Ok();
  auto r = rec::FromJsonValue<T>(*v);
  if (!r) {
    if constexpr (rec::Record<T>)
      return platform::Fail(std::move(r.error()));
    else
      return platform::Fail(std::move(r.error()).Wrap(key));
  }
  slot = std::move(*r);
  return Ok();
}

}  // namespace

Result<BrandFront> BrandFront::DecodeJson(const boost::json::value& v) {
  auto pub = rec::FromJsonValue<PublicBrand>(v);
  if (!pub) return platform::Fail(std::move(pub.error()));
  BrandFront out;
  static_cast<PublicBrand&>(out) = std::move(*pub);
  const auto& obj = v.get_object();  // PublicBrand refuses anything else

  // A missing or null list leaves `payments` empty. Any other non-array is refused before
  // get_array() is reached.
  if (const auto* p = rec::FindKey(obj, "payments"); p && !p->is_null()) {
    if (!p->is_array()) return Fail("payments: expected an array");
    // Entries keep their order, and the first bad one ends the whole decode, so no partly filled
    // form is returned.
    for (const auto& entry : p->get_array()) {
      auto f = rec::FromJsonValue<brivkit_models::front::PaymentFront>(entry);
      if (!f) return platform::Fail(std::move(f.error()));
      out.payments.push_back(std::move(*f));
    }
  }
  // The order of these calls decides which error is seen when several sections are bad: with both
  // `ad_service` and `sso` invalid, the `ad_service` text is returned.
  if (auto r = TakeSection(obj, "user_verification", out.user_verification); !r)
    return Fail(r.error());
  if (auto r = TakeSection(obj, "user_strategy", out.user_strategy); !r) return Fail(r.error());
  if (auto r = TakeSection(obj, "generator_sid", out.generator_sid); !r) return Fail(r.error());
  if (auto r = TakeSection(obj, "ad_service", out.ad_service); !r) return Fail(r.error());
  if (auto r = TakeSection(obj, "view_host", out.view_host); !r) return Fail(r.error());
  if (auto r = TakeSection(obj, "locator", out.locator); !r) return Fail(r.error());
  if (auto r = TakeSection(obj, "sso", out.sso); !r) return Fail(r.error());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Secrets

namespace {

using brivkit_models::Payment;
using brivkit_models::front::PaymentFront;

// Calls fn(front value, stored value or null) for one secret of a provider section.
template <class FrontBlock, class StoredBlock, class Fn>
void Secret(std::optional<FrontBlock>& front, const std::optional<StoredBlock>* stored,
            std::string FrontBlock::*front_member, std::string StoredBlock::*stored_member,
            Fn& fn) {
  // A section missing from the form has no secret to visit, so `fn` is not called even if the
  // stored brand has that section.
  if (!front) return;
  // `stored` points to an optional, so there are two ways to have nothing: no stored entry at all
  // (null pointer) and an entry without this section (empty optional). Both give a null `s`. The
  // pointer has to be tested first, because the second test dereferences it.
  const std::string* s = stored && *stored ? &((**stored).*stored_member) : nullptr;
  fn((*front).*front_member, s);
}

// Every secret of a payment form, with the same secret of the stored entry (may be null).
template <class Fn>
void ForEachPaymentSecret(PaymentFront& f, const Payment* s, Fn& fn) {
  using namespace brivkit_models;
  using namespace brivkit_models::front;
  // Masking and restoring both rely on this list, so a new secret field of a provider must be
  // added here to take part in either.
  Secret(f.stripe, s ? &s->stripe : nullptr, &PaymentStripeDataFront::secret_key,
         &PaymentStripeData::secret_key, fn);
  Secret(f.paypal, s ? &s->paypal : nullptr, &PaymentPaypalDataFront::client_secret,
         &PaymentPaypalData::client_secret, fn);
  Secret(f.woocommerce, s ? &s->woocommerce : nullptr,
         &PaymentWooCommerceDataFront::consumer_secret, &PaymentWooCommerceData::consumer_secret,
         fn);
  Secret(f.helio, s ? &s->helio : nullptr, &PaymentHelioDataFront::api_key,
         &PaymentHelioData::api_key, fn);
  Secret(f.telegram, s ? &s->telegram : nullptr, &PaymentTelegramDataFront::bot_token,
         &PaymentTelegramData::bot_token, fn);
  Secret(f.mmg, s ? &s->mmg : nullptr, &PaymentMMGDataFront::secret_key,
         &PaymentMMGData::secret_key, fn);
  // This provider has two secrets, so its section is visited a second time with the other member.
  Secret(f.mmg, s ? &s->mmg : nullptr, &PaymentMMGDataFront::private_key,
         &PaymentMMGData::private_key, fn);
  Secret(f.instagram, s ? &s->instagram : nullptr, &PaymentInstagramDataFront::app_secret,
         &PaymentInstagramData::app_secret, fn);
}

// Every secret of the payment forms, paired with the stored entries'.
template <class Fn>
void ForEachPaymentsSecret(std::span<PaymentFront> forms, std::span<const Payment> stored, Fn& fn) {
  for (auto& entry : forms) {
    // Matching goes by type, not position, so reordering the forms does not mix up secrets. With
    // stored entries stripe A, paypal B, stripe C, a stripe form is paired with C, and a form
    // whose type is not stored keeps the null.
    const Payment* match = nullptr;
    for (const auto& p : stored)
      if (p.type == entry.type) match = &p;  // the last entry of a type is the one in use
    ForEachPaymentSecret(entry, match, fn);
  }
}

// Every secret of the form, paired with the stored brand's (`stored` may be null).
template <class Fn>
void ForEachSecret(BrandFront& f, const Brand* stored, Fn fn) {
  // Without a stored brand the span is empty, so each payment secret is paired with null. ToFront
  // uses it this way.
  ForEachPaymentsSecret(
      f.payments, stored ? std::span<const Payment>(stored->payments) : std::span<const Payment>(),
      fn);
  if (f.user_verification) {
    const quenkit::Notification* s =
        stored && stored->user_verification ? &*stored->user_verification : nullptr;
    // The form and the stored brand share the same settings type here, unlike the payments, so the
    // same member is named for both sides.
    Secret(f.user_verification->email_service, s ? &s->email_service : nullptr,
           &quenkit::EmailServerSettings::mail_password,
           &quenkit::EmailServerSettings::mail_password, fn);
    Secret(f.user_verification->send_pulse_service, s ? &s->send_pulse_service : nullptr,
           &quenkit::SendPulseSettings::password, &quenkit::SendPulseSettings::password, fn);
  }
  if (f.locator) {
    const LocatorInfo* s = stored && stored->locator ? &*stored->locator : nullptr;
    Secret(f.locator->ipinfo, s ? &s->ipinfo : nullptr, &IpinfoLocatorSettings::token,
           &IpinfoLocatorSettings::token, fn);
  }
}

}  // namespace

BrandFront Brand::ToFront() const {
  BrandFront f;
  static_cast<PublicBrand&>(f) = static_cast<const PublicBrand&>(*this);
  // This must follow the copy of the public part, which would otherwise overwrite it. The value is
  // derived from the presence of the `sso` section.
  f.sso_enabled = IsSsoEnabled();
  f.payments.reserve(payments.size());
  for (const auto& p : payments) f.payments.push_back(p.ToFront());
  // The sections are copied with their secrets in clear, so the masking walk has to stay after the
  // last of these assignments.
  f.user_verification = user_verification;
  f.user_strategy = user_strategy;
  f.generator_sid = generator_sid;
  f.ad_service = ad_service;
  f.view_host = view_host;
  f.locator = locator;
  f.sso = sso;
  // An empty secret stays empty, so the panel can tell "not set" from "set".
  ForEachSecret(f, nullptr, [](std::string& value, const std::string*) {
    // The mask is a fixed text, so it shows neither the secret nor its length.
    if (!value.empty()) value = std::string(kSecretMask);
  });
  return f;
}

namespace {
void KeepOne(std::string& value, const std::string* kept) {
  // With "abc" stored, a form value of "" or the mask becomes "abc", while "xyz" stays "xyz". With
  // nothing stored, "" and the mask both become "", which keeps the mask out of the file. An empty
  // text therefore keeps a stored secret instead of clearing it.
  if (value.empty() || value == kSecretMask) value = kept ? *kept : std::string();
}
}  // namespace

void KeepStoredSecrets(BrandFront& form, const Brand& stored) {
  ForEachSecret(form, &stored, KeepOne);
}

void KeepStoredSecrets(std::span<PaymentFront> forms, std::span<const Payment> stored) {
  auto fn = KeepOne;
  ForEachPaymentsSecret(forms, stored, fn);
}

// ---------------------------------------------------------------------------------------------
// Defaults

namespace {
constexpr std::string_view kDefaultTitle = "Lomvira";
constexpr std::string_view kDefaultLogo = "https://www.example.com/images/logo.png";
constexpr std::string_view kDefaultLanding = "https://www.example.com";
constexpr std::string_view kDefaultIntro = "https://www.example.com/intro/master.m3u8";
constexpr std::string_view kDefaultOrganization = "Lomvira";
constexpr std::string_view kDefaultContact = "support@example.com";
constexpr std::string_view kDefaultInstagram = "https://www.example.com/instagram";
constexpr std::string_view kDefaultFacebook = "https://www.example.com/facebook";
constexpr std::string_view kDefaultTwitter = "https://www.example.com/twitter";
constexpr std::string_view kDefaultYoutube = "https://www.example.com/youtube";
constexpr std::string_view kDefaultTiktok = "https://www.example.com/tiktok";
constexpr std::string_view kDefaultBackgroundImage =
    "https://www.example.com/images/background.jpg";
}  // namespace

Brand DefaultBrand() {
  // Each of the nine public keys that LoadBrandConfig insists on is set below, so a freshly made
  // file can be read back. A key added to that check needs a default here too.
  Brand b;
  b.title = kDefaultTitle;
  b.logo = kDefaultLogo;
  b.landing = kDefaultLanding;
  b.intro = kDefaultIntro;
  b.organization = kDefaultOrganization;
  b.contact = kDefaultContact;
  b.theme = 0;
  b.mode = 0;
  // An explicit empty list, as opposed to an unset one, which would stand for a missing key.
  b.platforms.SetEmpty();
  b.instagram = std::string(kDefaultInstagram);
  b.facebook = std::string(kDefaultFacebook);
  b.twitter = std::string(kDefaultTwitter);
  b.youtube = std::string(kDefaultYoutube);
  b.tiktok = std::string(kDefaultTiktok);
  b.background_image = kDefaultBackgroundImage;
  return b;
}

// ---------------------------------------------------------------------------------------------
// File

namespace {

// The error number is passed in instead of read from errno, because cleanup calls between the
// failure and this one may change errno.
std::string Errno(std::string_view op, const std::string& path, int e) {
  return fmt::format("{} {}: {}", op, path, std::strerror(e));
}

platform::Error ErrnoError(std::string_view op, const std::string& path, int e) {
  // ENOENT gets a kind of its own so that a caller can tell a missing file from one that exists
  // but cannot be opened.
  return platform::Error(Errno(op, path, e),
                         e == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open", path, errno));
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply repeated.
      if (errno == EINTR) continue;
      // Saved before close(), which may set errno itself.
      const int e = errno;
      ::close(fd);
      return Fail(Errno("read", path, e));
    }
    // Zero means end of file. A short read does not, so the loop goes on until it sees zero.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno still holds the write error at this point, and the caller builds its message from
      // it.
      return false;
    }
    // write() may take fewer bytes than offered: if it takes 4 of 10, the next round offers the
    // remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes `content` to a new file beside `target`, syncs it and renames it over `target`, so the
// target holds either its old or its new content at every moment.
Result<void> ReplaceFile(const std::string& target, std::string_view content, mode_t mode) {
  // The temporary file goes in the target's own folder because rename() works only within one file
  // system. "/a/brand.conf" gives the folder "/a/" and the template "/a/.brand.conf.tmp-XXXXXX"; a
  // bare "brand.conf" gives "." and "./.brand.conf.tmp-XXXXXX".
  const size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string tmp = dir + (slash == std::string::npos ? "/." : ".") + base + ".tmp-XXXXXX";
  // mkostemp replaces the X's inside `tmp` itself, so the unlink and rename calls below use the
  // real name.
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Errno("create temporary file for", target, errno));
  // For failures while the descriptor is still open: keeps errno, then closes and removes the
  // temporary file. The steps from close() onward clean up by themselves, since calling this there
  // would close the descriptor twice.
  auto fail = [&](std::string_view op) {
    const int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Errno(op, target, e));
  };
  // Done before the content is written and before the rename, so the target does not appear under
  // its name with another mode. Unlike a mode given at creation, fchmod is not reduced by the
  // umask.
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!WriteAll(fd, content)) return fail("write");
  // The data must reach the disk before the rename. In the other order, a crash could leave the
  // target's name on an empty or incomplete file.
  if (::fsync(fd) != 0) return fail("sync");
  // Checked because some file systems report a delayed write error only here, while the old file
  // is still in place.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("close", target, e));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return Fail(Errno("rename", target, e));
  }
  // The rename itself reaches the disk with the folder's entry; a failure here changes nothing
  // that readers see.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

constexpr int kYamlIndent = 4;

}  // namespace

Result<std::string> BrandYaml(const Brand& brand) {
  // Works on a copy, since marking `platforms` changes the record and the caller's brand is const.
  Brand out = brand;
  // `platforms` is required on reading: an empty list is written as [], never as null.
  out.platforms.MarkSet();
  YAML::Emitter e;
  e.SetIndent(kYamlIndent);
  e.SetNullFormat(YAML::LowerNull);
  auto r = rec::EmitYaml(e, out);
  if (!r) return platform::Fail(std::move(r.error()));
  // Copied into a string because the emitter owns the buffer and goes away on return.
  std::string text = e.c_str();
  text.push_back('\n');
  return text;
}

Result<Brand> LoadBrandConfig(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return platform::Fail(std::move(text.error()));
  YAML::Node doc;
  try {
    // The parser reports bad syntax by throwing. It is turned into kInvalidInput here, so a caller
    // can tell a malformed file from one that could not be read.
    doc = YAML::Load(*text);
  } catch (const std::exception& ex) {
    return Fail(std::string("yaml: ") + ex.what(), ErrorKind::kInvalidInput);
  }
  // Decoding comes before the check for required keys, so a value that fails to decode is reported
  // ahead of a missing key.
  auto brand = rec::FromYamlNode<Brand>(doc);
  if (!brand) return platform::Fail(std::move(brand.error()));
  const YAML::Node& root = doc;  // const: lookups must not add keys
  // The keys are looked up in the document, not in the decoded brand, where a missing `theme` and
  // an explicit 0 would look the same.
  for (std::string_view key : {"title", "logo", "landing", "intro", "organization", "contact",
                               "theme", "mode", "platforms"}) {
    // Indexing a scalar root could throw, so a root that is not a map yields a null node, which
    // fails the next test as a missing "title".
    const YAML::Node n = root.IsMap() ? root[std::string(key)] : YAML::Node();
    // Only absence and null are refused: `title: ""` passes.
    if (!n.IsDefined() || n.IsNull())
      return Fail(std::string(key) + " field is required", ErrorKind::kInvalidInput);
  }
  // SSOConfig::DecodeJson works on JSON alone, so the file needs these two checks of its own.
  if (brand->sso) {
    if (brand->sso->host.empty())
      return Fail("sso.host field is required when sso is configured", ErrorKind::kInvalidInput);
    if (brand->sso->wallet_address.empty())
      return Fail("sso.wallet_address field is required when sso is configured",
                  ErrorKind::kInvalidInput);
  }
  return brand;
}

Result<void> WriteBrandConfig(const std::string& path, const Brand& brand) {
  // The rename goes to the file a link points at, so a linked brand file stays linked.
  char* real = ::realpath(path.c_str(), nullptr);
  // realpath fails when the file does not exist, which is what keeps this function from creating
  // one.
  if (!real) return Fail(ErrnoError("open", path, errno));
  const std::string target = real;
  // With a null buffer argument realpath allocates the result with malloc, so it is released with
  // free once copied.
  std::free(real);
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0) return Fail(ErrnoError("open", path, errno));
  auto text = BrandYaml(brand);
  if (!text) return platform::Fail(std::move(text.error()));
  // The mask drops the file type bits and keeps the permission bits: 0100640 becomes 0640.
  return ReplaceFile(target, *text, st.st_mode & 07777);
}

Result<void> MakeBrandConfigFile(const std::string& path) {
  auto text = BrandYaml(DefaultBrand());
  if (!text) return platform::Fail(std::move(text.error()));
  // The path is used as given, without realpath, because the file need not exist yet. A file
  // already there is replaced.
  return ReplaceFile(path, *text, 0600);
}

}  // namespace brand
