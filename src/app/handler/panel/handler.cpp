/*
 * Answers the panel's HTTP requests about provider accounts, server information and check points.
 * A token leads to an email, the email to a provider record, and the handlers that receive this
 * record test its role before they read or write the stores. Failures travel back as an Error that
 * already holds the status and JSON body, with the store's own message kept to the log. Adding and
 * editing a provider hold the credits lock from the re-reading of the records to the last write,
 * so two requests cannot spend the same budget. Hooks such as the feed, the location lookup and
 * the usage snapshot are optional and are tested before each call.
 */
#include "src/app/handler/panel/handler.h"

#include <arpa/inet.h>

#include <unordered_map>

#include <fmt/format.h>

#include "lib/platform/http/basic_auth.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "lib/quenkit/client_ip.h"
#include "lib/quenkit/validate.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/stats/stats.h"

namespace panel {

namespace http = platform::http;
namespace log = platform::log;
namespace rec = platform::record;
namespace front = brivkit_models::front;
using brivkit_models::DBCheckPoint;
using brivkit_models::DBProviderFields;
using common::Answer;
using front::ProviderType;
using platform::Error;
using platform::ErrorKind;
using platform::Fail;
using platform::ObjectId;
using platform::Result;

namespace {

// Bounds of the members of a provider form: an address is at most 254 bytes (RFC 5321), a
// password is hashed whole, names and codes are short texts.
constexpr std::size_t kMaxEmailBytes = 254;
// These limits count bytes, so a text outside ASCII reaches them with fewer characters. A value of
// exactly the limit is still accepted.
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxTextBytes = 256;

// kFields ties each member to its JSON key. A member added to one of these reply structs stays out
// of the answer until it is listed there.
struct AccessToken {
  std::string access_token;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&AccessToken::access_token, "access_token"));
};

struct UserReply {
  front::Provider user;
  static constexpr auto kFields = std::make_tuple(rec::Field(&UserReply::user, "user"));
};

struct ProvidersReply {
  std::vector<front::Provider> providers;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&ProvidersReply::providers, "providers"));
};

struct LimitsReply {
  std::uint64_t credits = 0;
  std::uint64_t credits_remaining = 0;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&LimitsReply::credits, "credits"),
                      rec::Field(&LimitsReply::credits_remaining, "credits_remaining"));
};

// GetCheckPoints fills this newest first, the reverse of the stored order.
struct CheckPointsReply {
  std::vector<front::CheckPointFront> checkpoints;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&CheckPointsReply::checkpoints, "checkpoints"));
};

// `live` counts the watchers of each sid and `online_clients` is their sum. Both are sent even
// when nobody watches, while `stats` is left out of the JSON when it has no value.
struct PackageStatsReply {
  std::int64_t online_clients = 0;
  std::map<std::string, std::int64_t> live;
  std::optional<brivkit::ott::DBStats> stats;
  static constexpr auto kFields =
      std::make_tuple(rec::Field(&PackageStatsReply::online_clients, "online_clients"),
                      rec::Field(&PackageStatsReply::live, "live"),
                      rec::Field(&PackageStatsReply::stats, "stats", rec::kOmitEmpty));
};

// For refusals decided here, with no underlying error to pass on. A failure that has a cause goes
// through the Answer overload that takes the Error.
Error Refuse(int status, quenkit::ErrorJson body) { return Answer(status, std::move(body)); }

Error Forbidden(std::string_view detail) {
  return Refuse(403, common::MakeErrorJsonForbiddenAction(detail));
}

// A store failure whose detail is not shown.
Error DatabaseError(Error e, int status,
                    quenkit::ErrorJson (*code)(std::optional<std::string_view>)) {
  // The message has to be logged before the error is moved into the answer below.
  log::Error("database error: {}", e.message());
  return Answer(std::move(e), status, code("Database operation failed"));
}

// The reason goes to the log only. The client gets the same text for each cause, so a new check
// needs no new reply.
Error ParseError(std::string_view why) {
  log::Warning("parse error: {}", why);
  return Refuse(400, common::MakeErrorJsonInvalidInput("Failed to parse request"));
}

// A decoded number may match no enumerator. The range test relies on kAdmin being the lowest value
// and kAnalytics the highest, so a type added outside these two is refused until the bounds are
// moved.
bool KnownType(ProviderType t) {
  return t >= ProviderType::kAdmin && t <= ProviderType::kAnalytics;
}

// The body decoded as one of the provider forms, within the size bounds; every failure is the
// parse error.
template <class Form>
Result<Form> DecodeForm(const http::Request& r, std::size_t max_body) {
  // The size is tested first, so an oversized body is turned away without the cost of decoding it.
  if (r.body.size() > max_body) {
    return Fail(ParseError(fmt::format("body of {} bytes is over the limit", r.body.size())));
  }
  auto form = rec::FromJson<Form>(r.body);
  if (!form) return Fail(ParseError(form.error().message()));
  // Each form must be a ProviderSignUp or derive from it. This binding lets one set of checks
  // serve the sign-up, add and edit forms.
  const front::ProviderSignUp& s = *form;
  if (s.email.size() > kMaxEmailBytes) return Fail(ParseError("provider email is too long"));
  // The password is optional, so only one that is present is measured. EditProvider takes an
  // absent or empty one to mean that the stored hash stays.
  if (s.password && s.password->size() > kMaxPasswordBytes) {
    return Fail(ParseError("provider password is too long"));
  }
  for (const std::string* text : {&s.first_name, &s.last_name, &s.country, &s.language}) {
    if (text->size() > kMaxTextBytes) return Fail(ParseError("provider text member is too long"));
  }
  if (!KnownType(s.type)) return Fail(ParseError("unknown provider type"));
  return form;
}

// A new account from a sign-up or add form.
DBProviderFields NewProviderFields(const front::ProviderSignUp& f, rec::DateTime now) {
  DBProviderFields out;
  // Login and Authenticate look accounts up by the normalized email, so it must be stored in that
  // form to be found again.
  out.email = quenkit::NormalizeEmail(f.email);
  out.first_name = f.first_name;
  out.last_name = f.last_name;
  out.password = GetHash(f.password.value_or(""));
  out.type = f.type;
  out.status = f.status;
  out.country = f.country;
  out.language = f.language;
  out.credits = f.credits;
  out.created_date = now;
  return out;
}

// The provider id of the path: 400 -5008 with `missing` when empty, "Validation failed" when
// it is not an ObjectId.
Result<ObjectId> PathId(const http::Request& r, std::string_view name, std::string_view missing) {
  const std::string text = r.PathParam(name);
  // An empty parameter is told apart from a malformed one so that each route can word the first
  // case itself.
  if (text.empty()) return Fail(Refuse(400, common::MakeErrorJsonInvalidQueryParams(missing)));
  auto id = ObjectId::FromHex(text);
  if (!id) return Fail(Refuse(400, common::MakeErrorJsonInvalidQueryParams("Validation failed")));
  return id;
}

// Shared by AddProvider and EditProvider, so that both refuse an amount in the same words.
std::string CreditsRefusal(std::uint64_t credits) {
  return fmt::format("max amount connections credits: {}, also can be broken providers array",
                     credits);
}

// The 4 or 16 bytes of an address text, none when it does not parse.
std::optional<std::vector<std::uint8_t>> AddressBytes(const std::string& ip) {
  // Sixteen bytes hold the longer IPv6 form, and an IPv4 address fills just the first four.
  // inet_pton returns 1 only on success, so comparing with 1 also rules out its 0 for bad text and
  // its -1 for an error.
  std::uint8_t buf[16];
  if (::inet_pton(AF_INET, ip.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 4);
  if (::inet_pton(AF_INET6, ip.c_str(), buf) == 1) return std::vector<std::uint8_t>(buf, buf + 16);
  return std::nullopt;
}

}  // namespace

Error ProviderNotInContext() {
  log::Error("internal error: provider not in context");
  return Refuse(500, common::MakeErrorJsonInternal("Internal server error"));
}

// Lists only what the handler cannot work without. The clock is absent because the constructor
// supplies a default, and the optional hooks are absent because each is tested where it is used.
Result<void> Handler::CheckDeps(const Deps& d) {
  return common::CheckDeps("panel::Handler", {{"providers", d.providers},
                                              {"provider_counts", d.provider_counts},
                                              {"packages", d.packages},
                                              {"credits", d.credits},
                                              {"server_info", d.server_info},
                                              {"signing_key", !d.signing_key.empty()}});
}

// auth_ is built from members of d_, and members are initialized in the order of their
// declaration, so d_ must stay declared before auth_.
Handler::Handler(Deps d) : d_(std::move(d)), auth_(d_.signing_key, d_.token_lifetime, d_.clock) {
  // After this the methods can call the clock without testing it first.
  if (!d_.clock) d_.clock = [] { return std::chrono::system_clock::now(); };
}

// ---- the guard

Result<ProviderToken> Handler::Authenticate(std::string_view token) const {
  // The token yields only an email and an expiry. The record is looked up on each call, so a
  // changed role, budget or list counts from the next request and does not wait for a new token.
  auto claims = auth_.ParseTokenClaims(token);
  if (!claims) return Fail(Refuse(401, common::MakeErrorJsonAuth("Validation failed")));
  auto found =
      d_.providers->FindByEmail(common::StoreCtx(), quenkit::NormalizeEmail(claims->email));
  if (!found) {
    // An unknown account and a failing store both answer 401, as a bad token does. The JSON code
    // is what tells them apart.
    if (found.error().Is(ErrorKind::kNoDocuments)) {
      return Fail(Refuse(401, common::MakeErrorJsonNotFound("provider not found")));
    }
    return Fail(DatabaseError(std::move(found.error()), 401, common::MakeErrorJsonInternal));
  }
  // The expiry goes along with the record so that a caller who keeps a connection open can end it
  // on time.
  return ProviderToken{std::move(*found), claims->expires};
}

// Takes the token from the Authorization header. In "Bearer abc" the blank is at 6 and the token
// starts at 7. "abc" has no blank and "Bearer a b" has two, so both are refused before any token
// is parsed.
Result<DBProvider> Handler::authenticateProvider(const http::Request& r) const {
  const std::string header(r.headers.Get("Authorization"));
  if (header.empty()) {
    return Fail(Refuse(401, common::MakeErrorJsonAuth("missing authorization header")));
  }
  // Exactly two parts split at single blanks; the first word is not examined.
  const std::size_t blank = header.find(' ');
  if (blank == std::string::npos || header.find(' ', blank + 1) != std::string::npos) {
    return Fail(Refuse(401, common::MakeErrorJsonAuth("invalid authorization format")));
  }
  auto found = Authenticate(std::string_view(header).substr(blank + 1));
  if (!found) return Fail(std::move(found.error()));
  return std::move(found->provider);
}

// The same check as the Until variant, for callers that have no use for the expiry.
Result<DBProvider> Handler::authenticateProviderByQueryParams(const http::Request& r) const {
  auto found = authenticateProviderByQueryParamsUntil(r);
  if (!found) return Fail(std::move(found.error()));
  return std::move(found->provider);
}

Result<ProviderToken> Handler::authenticateProviderByQueryParamsUntil(
    const http::Request& r) const {
  // A missing parameter and an empty one get the same refusal.
  const std::string token = r.QueryParam("token");
  if (token.empty()) {
    return Fail(Refuse(401, common::MakeErrorJsonAuth("missing token in query params")));
  }
  return Authenticate(token);
}

// Without a feed hook the sample is dropped silently, so the caller need not know whether a feed
// exists.
void Handler::BroadcastServiceStatistic(const quenkit::HttpMachine& sample) {
  if (d_.broadcast_statistic) d_.broadcast_statistic(sample);
}

void Handler::CloseAll() {
  if (d_.close_feed) d_.close_feed();
}

// ---- accounts

std::optional<DBProvider> Handler::Fresh(platform::Deadline ctx, const DBProvider& p) const {
  // A deleted record and a store failure both become "none" after being logged. AddProvider treats
  // that as not allowed, so a budget that cannot be read is never granted.
  auto found = d_.providers->FindByID(ctx, p.id);
  if (!found) {
    log::Error("database error: {}", found.error().message());
    return std::nullopt;
  }
  return std::move(*found);
}

// Looks up the owner with one more store call. Having no owner and failing to find out both leave
// it empty, since the reply is still useful without it.
front::Provider Handler::Front(const DBProvider& p, std::uint64_t credits_remaining) const {
  std::optional<std::string> owner;
  if (auto found = d_.providers->FindByProviderID(common::StoreCtx(), p.id)) owner = found->email;
  return p.ToFront(owner, credits_remaining);
}

Result<common::Ok> Handler::Login(http::Request& r) const {
  auto creds = http::ParseBasicAuth(r);
  if (!creds) return Fail(Refuse(400, common::MakeErrorJsonAuth()));
  // This same normalized email is put into the token below, and Authenticate later finds the
  // account by it.
  const std::string email = quenkit::NormalizeEmail(creds->user);
  auto found = d_.providers->FindByEmail(common::StoreCtx(), email);
  if (!found) {
    if (found.error().Is(ErrorKind::kNoDocuments)) {
      return Fail(Refuse(404, common::MakeErrorJsonNotFound()));
    }
    return Fail(DatabaseError(std::move(found.error()), 500, common::MakeErrorJsonInternal));
  }
  // The stored value is a hash, so the two cannot be compared as plain strings.
  if (!PasswordMatches(creds->password, found->password)) {
    return Fail(Refuse(400, common::MakeErrorJsonInvalidInput("wrong password")));
  }
  auto token = auth_.NewJWT(email);
  if (!token) {
    // The detail is taken from the error before the next line moves that error away.
    const std::string detail = common::SanitizeInternalError(token.error());
    return Fail(Answer(std::move(token.error()), 400, common::MakeErrorJsonGenerateToken(detail)));
  }
  return common::Ok{AccessToken{std::move(*token)}};
}

Result<common::Ok> Handler::AddFirstProvider(http::Request& r) const {
  // The count and the create under one lock, with an exact count: two sign-ups at the same
  // moment cannot both find the installation empty.
  std::lock_guard lock(first_signup_mu_);
  const auto ctx = common::StoreCtx();
  auto count = d_.provider_counts->CountExact(ctx);
  if (!count)
    return Fail(DatabaseError(std::move(count.error()), 500, common::MakeErrorJsonInternal));
  // The count is tested before the body is read, so once an account exists each further call gets
  // 403 whatever it sends.
  if (*count > 0) return Fail(Forbidden("can be created only one provider"));
  auto form = DecodeForm<front::ProviderSignUp>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));
  // Elsewhere in this class a super reseller can create only resellers and cannot change a type.
  // An installation begun with another type would have no way here to gain an admin.
  if (form->type != ProviderType::kAdmin) {
    return Fail(Refuse(400, common::MakeErrorJsonInvalidInput("type must be admin")));
  }
  if (form->credits > kMaxCredits) {
    return Fail(Refuse(400, common::MakeErrorJsonInvalidInput("max amount connections")));
  }
  auto created =
      d_.providers->Create(ctx, NewProviderFields(*form, rec::DateTime::FromTimePoint(d_.clock())));
  if (!created) {
    return Fail(DatabaseError(std::move(created.error()), 500, common::MakeErrorJsonInternal));
  }
  // The first account has no owner and has nothing in use yet, so its full credits are shown as
  // remaining.
  return common::Ok{created->ToFront(std::nullopt, created->credits)};
}

Result<common::Ok> Handler::Profile(http::Request& r, const ProviderInContext& me) const {
  const DBProvider& p = me.provider;
  auto in_use = d_.credits->ProviderInUseCredits(common::StoreCtx(), p);
  if (!in_use) {
    return Fail(DatabaseError(std::move(in_use.error()), 500, common::MakeErrorJsonInternal));
  }
  // Recorded only once the request can be answered. A failure to record is logged and does not
  // spoil the reply.
  RecordCheckPoint(r, p);
  return common::Ok{UserReply{Front(p, Remaining(p.credits, *in_use))}};
}

// An admin sees all the providers, a super reseller only those in its own list. The whole store is
// read once in both cases, and owners and usage are worked out from that one reading instead of
// one query per provider.
Result<common::Ok> Handler::ProvidersList(http::Request& r, const ProviderInContext& me) const {
  const DBProvider& caller = me.provider;
  if (!caller.IsAdmin() && !caller.IsSuper()) {
    return Fail(Forbidden("must be admin or super reseller"));
  }
  const auto ctx = common::StoreCtx();
  auto all = d_.providers->List(ctx);
  if (!all) return Fail(DatabaseError(std::move(all.error()), 500, common::MakeErrorJsonInternal));
  // This map and the next hold pointers into `all`, which must therefore not be changed or moved
  // while they are in use.
  std::unordered_map<ObjectId, const DBProvider*> by_id;
  // The owner of a provider is the first one (in the store's order) whose list holds it, as a
  // lookup by child id finds it; read here from the providers already in hand.
  std::unordered_map<ObjectId, const std::string*> owner_of;
  for (const auto& p : *all) {
    // try_emplace keeps an entry that already exists. If providers A and B both list C and A comes
    // first, C is shown with A as its owner.
    by_id.try_emplace(p.id, &p);
    for (const auto& child : p.providers) owner_of.try_emplace(child, &p.email);
  }
  std::vector<const DBProvider*> listed;
  if (caller.IsAdmin()) {
    for (const auto& p : *all) listed.push_back(&p);
  } else {
    for (const auto& id : caller.providers) {
      // A deleted provider's id is passed over.
      if (auto it = by_id.find(id); it != by_id.end()) listed.push_back(it->second);
    }
  }
  // One call covers the whole list. Its result is read by position: number i belongs to listed[i],
  // so `listed` must not be reordered after this point.
  auto in_use = d_.credits->InUseCreditsOfEach(ctx, *all, listed);
  if (!in_use) {
    return Fail(DatabaseError(std::move(in_use.error()), 500, common::MakeErrorJsonInternal));
  }
  std::vector<front::Provider> out;
  out.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const DBProvider& p = *listed[i];
    std::optional<std::string> owner;
    if (auto it = owner_of.find(p.id); it != owner_of.end()) owner = *it->second;
    out.push_back(p.ToFront(owner, Remaining(p.credits, (*in_use)[i])));
  }
  RecordCheckPoint(r, caller);
  return common::Ok{ProvidersReply{std::move(out)}};
}

// The check point is the whole effect of a logout here, and the answer is a success even when it
// could not be recorded.
Result<common::Ok> Handler::Logout(http::Request& r, const ProviderInContext& me) const {
  RecordCheckPoint(r, me.provider);
  return common::Ok{};
}

Result<common::Ok> Handler::AddProvider(http::Request& r, const ProviderInContext& me) const {
  const DBProvider& creator = me.provider;
  if (!creator.IsAdmin() && !creator.IsSuper()) {
    return Fail(Forbidden("must be admin or super reseller"));
  }
  // The body is decoded before the lock is taken, so a bad request does not hold up others.
  auto form = DecodeForm<front::ProviderAdd>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));
  const auto ctx = common::StoreCtx();
  // From here on each failure, a refused budget included, answers 500 with code -5000. The errors
  // above keep their own statuses.
  const auto failed = [](Error e) { return Fail(Answer(std::move(e), 500, -5000)); };

  // Held until the new provider is linked to its creator. The next budget check under this lock
  // then reads a list that already contains it.
  auto lock = d_.credits->Lock();
  // The creator's lists as they are now, under the lock: the guard's copy may predate a
  // concurrent addition.
  auto payer = Fresh(ctx, creator);
  // A new admin is put into no list, so its credits come from the pool, not the creator's
  // budget: it is tested as an edit to admin is.
  const bool allowed =
      payer && (form->type == ProviderType::kAdmin && payer->IsAdmin()
                    ? d_.credits->allowToCreateFreeAdminProvider(ctx, *payer, form->credits, {})
                    : d_.credits->allowToCreateProvider(ctx, *payer, form->credits, {}));
  // This also covers a creator whose record could not be read again, as `allowed` is false without
  // a payer.
  if (!allowed) return failed(common::BusinessError(CreditsRefusal(form->credits)));
  auto fields = NewProviderFields(*form, rec::DateTime::FromTimePoint(d_.clock()));
  // An error here stops the request before anything is written, whether the email is taken or the
  // lookup itself failed.
  if (auto free = d_.providers->CheckPresentEmail(ctx, fields.email); !free) {
    return failed(std::move(free.error()));
  }
  if (creator.IsSuper() && form->type != ProviderType::kReseller) {
    return failed(common::BusinessError("super reseller can only manage resellers"));
  }
  // The account is created first because linking needs the id that the store returns.
  auto created = d_.providers->Create(ctx, fields);
  if (!created) return failed(std::move(created.error()));
  if (auto linked = d_.providers->AddProvider(ctx, creator.email, created->id); !linked) {
    return failed(std::move(linked.error()));
  }
  // The writes are done, and building the reply makes a further store call that has no need of the
  // lock.
  lock.unlock();
  return common::Ok{Front(*created, created->credits)};
}

// Reads the target twice: once to decide whether the editor may touch it at all, and again under
// the credits lock for the figures the budget test relies on. The type, budget and email tests all
// come before the update, so a refusal by any of them leaves the record as it was.
Result<common::Ok> Handler::EditProvider(http::Request& r, const ProviderInContext& me) const {
  const DBProvider& editor = me.provider;
  if (!editor.IsAdmin() && !editor.IsSuper()) {
    return Fail(Forbidden("must be admin or super reseller"));
  }
  auto id = PathId(r, "pid", "provider id not exists");
  if (!id) return Fail(std::move(id.error()));
  const auto ctx = common::StoreCtx();
  auto target = d_.providers->FindByID(ctx, *id);
  if (!target) {
    return Fail(DatabaseError(std::move(target.error()), 400, common::MakeErrorJsonNotFound));
  }
  // A super reseller needs both: the target is a reseller, and it is in the editor's own list.
  // Admins skip these tests.
  if (editor.IsSuper()) {
    if (!target->IsReseller()) return Fail(Forbidden("super reseller can only edit resellers"));
    if (!editor.ContainsProvider(target->id)) return Fail(Forbidden("must be admin or owner"));
  }
  auto form = DecodeForm<front::ProviderEdit>(r, d_.max_body_bytes);
  if (!form) return Fail(std::move(form.error()));

  auto lock = d_.credits->Lock();
  // The target's own lists as they are now, under the lock.
  if (auto current = d_.providers->FindByID(ctx, *id)) {
    target = std::move(current);
  } else {
    return Fail(DatabaseError(std::move(current.error()), 400, common::MakeErrorJsonNotFound));
  }
  auto in_use = d_.credits->ProviderInUseCredits(ctx, *target);
  if (!in_use) {
    return Fail(DatabaseError(std::move(in_use.error()), 500, common::MakeErrorJsonInternal));
  }
  // Tells the budget test what the target already holds and uses. AddProvider passes an empty
  // value in its place, as a new provider holds nothing yet.
  const ChangeAllocation change{target->credits, *in_use};
  // The owner the target is linked to (none for admins and unlinked providers).
  std::optional<DBProvider> owner;
  if (auto found = d_.providers->FindByProviderID(ctx, target->id)) owner = std::move(*found);
  auto fresh_editor = Fresh(ctx, editor);
  // An admin editing a reseller owned by super reseller S is tested against S's budget, and
  // against its own when the reseller has no owner. A super reseller is tested against its own in
  // each case.
  if (form->type != ProviderType::kAdmin) {
    // The budget that pays is the owner's: an admin editing another provider's reseller checks
    // that provider's budget, as a subscriber edit does.
    const std::optional<DBProvider>& payer = editor.IsAdmin() && owner ? owner : fresh_editor;
    if (!payer || !d_.credits->allowToCreateProvider(ctx, *payer, form->credits, change)) {
      return Fail(Forbidden(CreditsRefusal(form->credits)));
    }
  } else if (!fresh_editor || !d_.credits->allowToCreateFreeAdminProvider(ctx, *fresh_editor,
                                                                          form->credits, change)) {
    return Fail(Forbidden("max amount of credits exceeded"));
  }
  const std::string email = quenkit::NormalizeEmail(form->email);
  // An unchanged email skips the test, which would otherwise find the target's own record and
  // refuse the edit.
  if (email != target->email) {
    if (auto free = d_.providers->CheckPresentEmail(ctx, email); !free) {
      return Fail(DatabaseError(std::move(free.error()), 400, common::MakeErrorJsonBadRequestData));
    }
  }
  DBProviderFields fields = brivkit_models::MakeProviderFromEditFront(*form, target->created_date);
  // The form's email and password are replaced before the update, so the store receives the
  // normalized address and a hash.
  fields.email = email;
  fields.password =
      form->password && !form->password->empty() ? GetHash(*form->password) : target->password;
  // A super reseller's target is already known to be a reseller, so any other type in the form
  // means a change of type. The test must stay ahead of the update.
  if (editor.IsSuper() && form->type != ProviderType::kReseller) {
    return Fail(Forbidden("super reseller cannot change provider type"));
  }
  auto updated = d_.providers->Update(ctx, target->id, fields);
  if (!updated) {
    return Fail(DatabaseError(std::move(updated.error()), 500, common::MakeErrorJsonInternal));
  }
  // `target` still holds the record from before the update, so this compares the old type with the
  // new. Only an admin can get here with a difference. An admin turned into another type joins the
  // editor's list, a provider turned into an admin leaves its owner's list, and a change between
  // other types keeps the owner.
  if (editor.IsAdmin() && form->type != target->type) {
    Result<void> relinked = platform::Ok();
    if (target->IsAdmin()) {
      // Never into its own list: an admin that demotes itself stays unowned.
      if (target->id != editor.id)
        relinked = d_.providers->AddProvider(ctx, editor.email, target->id);
    } else if (form->type == ProviderType::kAdmin && owner) {
      relinked = d_.providers->RemoveProvider(ctx, owner->email, target->id);
    }
    if (!relinked) {
      return Fail(DatabaseError(std::move(relinked.error()), 500, common::MakeErrorJsonInternal));
    }
  }
  lock.unlock();
  // The reply takes its creation date from the record read under the lock, and its remaining
  // credits from the new amount and the usage measured before the update.
  DBProvider shown = *updated;
  shown.created_date = target->created_date;
  return common::Ok{Front(shown, Remaining(form->credits, *in_use))};
}

// The provider is taken off its owner's list before it is deleted. If the unlinking fails the
// request stops there, and the account still exists for another attempt.
Result<common::Ok> Handler::DeleteProvider(http::Request& r, const ProviderInContext& me) const {
  const DBProvider& remover = me.provider;
  if (!remover.IsAdmin() && !remover.IsSuper()) {
    return Fail(Forbidden("must be admin or super reseller"));
  }
  auto id = PathId(r, "pid", "provider id not exists");
  if (!id) return Fail(std::move(id.error()));
  const auto ctx = common::StoreCtx();
  // A super reseller may remove only what is in its own list, so it is itself the owner to unlink.
  // For an admin the owner has to be looked up, and a provider without one goes straight to
  // deletion.
  if (remover.IsSuper()) {
    if (!remover.ContainsProvider(*id)) return Fail(Forbidden("must be admin or owner"));
    if (auto unlinked = d_.providers->RemoveProvider(ctx, remover.email, *id); !unlinked) {
      return Fail(DatabaseError(std::move(unlinked.error()), 500, common::MakeErrorJsonInternal));
    }
  } else if (auto owner = d_.providers->FindByProviderID(ctx, *id)) {
    if (auto unlinked = d_.providers->RemoveProvider(ctx, owner->email, *id); !unlinked) {
      return Fail(DatabaseError(std::move(unlinked.error()), 500, common::MakeErrorJsonInternal));
    }
  }
  if (auto deleted = d_.providers->Delete(ctx, *id); !deleted) {
    return Fail(DatabaseError(std::move(deleted.error()), 400, common::MakeErrorJsonNotFound));
  }
  return common::Ok{};
}

// ---- server information

Result<common::Ok> Handler::GetStats(http::Request&, const ProviderInContext& me) const {
  // The role in the record decides, not the token, so an admin that was demoted loses access at
  // its next request.
  if (!me.provider.IsAdmin()) return Fail(Forbidden("must be admin"));
  return common::Ok{d_.server_info->GetServerStats()};
}

Result<common::Ok> Handler::GetBalance(http::Request&, const ProviderInContext& me) const {
  if (!me.provider.IsAdmin()) return Fail(Forbidden("must be admin"));
  return common::Ok{d_.server_info->GetServerBalance()};
}

Result<common::Ok> Handler::GetLimits(http::Request&, const ProviderInContext& me) const {
  if (!me.provider.IsAdmin()) return Fail(Forbidden("must be admin"));
  // The answer is a pair of counts. They are added with saturation because a sum that wrapped
  // round would come out small and make the remaining credits look large.
  auto used = d_.credits->GetTotalAllocatedDevices(common::StoreCtx());
  if (!used)
    return Fail(DatabaseError(std::move(used.error()), 500, common::MakeErrorJsonInternal));
  return common::Ok{
      LimitsReply{kMaxCredits, Remaining(kMaxCredits, SaturatingAdd(used->first, used->second))}};
}

Result<common::Ok> Handler::HandlePackageStats(http::Request& r) const {
  const std::string pid = r.PathParam("pid");
  if (pid.empty()) {
    return Fail(Refuse(
        400, common::MakeErrorJsonInvalidQueryParams("bad query parameters pid not exists")));
  }
  auto id = ObjectId::FromHex(pid);
  if (!id) return Fail(Refuse(400, common::MakeErrorJsonBadRequestData("Validation failed")));
  auto package = d_.packages->FindByID(common::StoreCtx(), *id);
  if (!package) {
    if (package.error().Is(ErrorKind::kNoDocuments)) {
      return Fail(Refuse(404, common::MakeErrorJsonNotFound("package not found")));
    }
    return Fail(DatabaseError(std::move(package.error()), 500, common::MakeErrorJsonInternal));
  }
  // The reply starts with zero counts and no stats, which is also what is sent when neither hook
  // is set.
  PackageStatsReply reply;
  if (d_.watching) {
    for (const Watching& w : d_.watching()) {
      if (w.pid != pid) continue;  // exact: the players' own text
      // Three watchers with the sids a, a and b give 3 online clients and live counts of 2 for a
      // and 1 for b.
      ++reply.online_clients;
      ++reply.live[w.sid];
    }
  }
  if (d_.node_stats) {
    std::optional<std::string> ip;
    // An address that cannot be determined is no error here: the stats are still asked for,
    // without one.
    if (auto address = quenkit::GetIPFromRequest(&r)) ip = address->ip;
    if (auto stats = d_.node_stats(*package, ip)) reply.stats = std::move(*stats);
  }
  return common::Ok{std::move(reply)};
}

// ---- check points

void Handler::RecordCheckPoint(const http::Request& r, const DBProvider& me) const {
  // The one place where a check point failure ends. It becomes a warning, so keeping this history
  // can never fail the request it describes.
  if (auto recorded = CreateCheckPointTab(r, me); !recorded) {
    log::Warning("failed to create checkpoint: {}", recorded.error().message());
  }
}

Result<void> Handler::CreateCheckPointTab(const http::Request& r, const DBProvider& me) const {
  constexpr std::string_view kMark = "provider/";
  // The route is what follows the first "provider/". For "/api/provider/profile" the mark is at 5
  // and is 9 long, so the route is "profile". A target without the mark is skipped and counts as
  // success.
  const std::size_t at = r.target.find(kMark);
  if (at == std::string::npos) return platform::Ok();
  DBCheckPoint point;
  point.route = r.target.substr(at + kMark.size());
  // The trusted-proxy rule: a forwarded address counts only from a trusted proxy.
  auto address = quenkit::GetIPFromRequest(&r);
  if (!address) return Fail(std::move(address.error()));
  std::optional<quenkit::location::LocationInfo> place;
  // With no lookup hook, or when the lookup fails, the entry is still made: the unknown location
  // below carries the address bytes and takes its time from the handler's clock.
  if (d_.locate) {
    if (auto found = d_.locate(address->ip)) place = std::move(*found);
  }
  if (!place) {
    place = quenkit::location::NewUnknownLocationInfo(AddressBytes(address->ip));
    place->timestamp = d_.clock();
  }
  // The address and time come from `place`, so a successful lookup supplies both of them.
  point.ip = place->ip;
  point.timestamp = rec::DateTime::FromTimePoint(place->timestamp);
  point.location = place->location;
  point.city = place->city;
  point.country = place->country;
  const auto ctx = common::StoreCtx();
  // The new entry is added before old ones are removed, so a failure in between leaves too many
  // entries, not too few.
  if (auto added = d_.providers->AddCheckPoint(ctx, me.email, point); !added) {
    return Fail(std::move(added.error()));
  }
  // The record as read for this request lacks the new entry: keeping its newest 500 leaves 501.
  const auto& points = me.checkpoints;
  // Entries are stored oldest first, so removal starts at the front: with 503 of them, indexes 0,
  // 1 and 2 go. Adding to `i` avoids subtracting from an unsigned size, which would wrap round for
  // a short list.
  for (std::size_t i = 0; i + kKeptCheckPoints < points.size(); ++i) {
    if (auto removed = d_.providers->RemoveCheckPoint(ctx, me.email, points[i]); !removed) {
      return Fail(std::move(removed.error()));
    }
  }
  return platform::Ok();
}

Result<common::Ok> Handler::GetCheckPoints(http::Request& r, const ProviderInContext& me) const {
  if (!me.provider.IsAdmin()) return Fail(Forbidden("must be admin"));
  auto id = PathId(r, "pid", "bad query parameters pid not exists");
  if (!id) return Fail(std::move(id.error()));
  auto found = d_.providers->FindByID(common::StoreCtx(), *id);
  CheckPointsReply reply;
  if (!found) {
    // An unknown provider gives an empty list and a success, not a 404.
    if (found.error().Is(ErrorKind::kNoDocuments)) return common::Ok{std::move(reply)};
    return Fail(DatabaseError(std::move(found.error()), 500, common::MakeErrorJsonInternal));
  }
  reply.checkpoints.reserve(found->checkpoints.size());
  // Walks the stored order backwards, so the reply starts with the latest entry.
  for (auto it = found->checkpoints.rbegin(); it != found->checkpoints.rend(); ++it) {
    reply.checkpoints.push_back(it->ToFront());
  }
  return common::Ok{std::move(reply)};
}

// ---- the server's role

Result<interfaces::AllocatedDevices> Handler::GetTotalAllocatedDevices(
    interfaces::Deadline deadline) {
  // The same total that GetLimits subtracts from the maximum, here under the caller's own
  // deadline.
  return d_.credits->GetTotalAllocatedDevices(deadline);
}

Result<std::int64_t> Handler::DumpHistory(interfaces::Deadline deadline,
                                          const quenkit::HttpMachine& sample) {
  // A missing hook is reported as an error, unlike the feed hooks, because the caller expects a
  // number back.
  if (!d_.snapshot) return Fail("usage snapshots are not available");
  return d_.snapshot(deadline, sample);
}

}  // namespace panel
