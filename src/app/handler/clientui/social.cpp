// The Telegram and Instagram first steps of the two-step login: the outside user is matched to
// a subscriber by an integration link; a user seen for the first time gets an active account.
#include <algorithm>
#include <random>
#include <vector>

#include "lib/brivkit_http/escape.h"
#include "lib/platform/log/log.h"
#include "lib/platform/record/json.h"
#include "src/app/common/errors.h"
#include "src/app/common/handler.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"
#include "src/app/handler/clientui/handler.h"
#include "src/app/handler/clientui/internal.h"

namespace clientui {

namespace http = platform::http;
namespace rec = platform::record;
using brivkit_models::PaymentProvider;
using brivkit_models::StatusSubscriber;
using common::Answer;
using common::Ok;
using internal::ParseFailure;
using platform::ErrorKind;
using platform::Fail;

namespace {

// The field list ties the member to its JSON key; FromJson fills the struct from it.
struct AuthTelegramRequest {
  std::string init_data;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&AuthTelegramRequest::init_data, "init_data"));
};
struct AuthInstagramRequest {
  std::string code;
  std::string redirect_uri;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&AuthInstagramRequest::code, "code"),
                  rec::Field(&AuthInstagramRequest::redirect_uri, "redirect_uri"));
};
// The token reply is just a step on the way: the id that ends up in the integration link is taken
// from the profile reply.
struct InstagramTokenResponse {
  std::string access_token;
  std::int64_t user_id = 0;
  static constexpr auto kFields =
      rec::Fields(rec::Field(&InstagramTokenResponse::access_token, "access_token"),
                  rec::Field(&InstagramTokenResponse::user_id, "user_id"));
};
// 16 characters of [a-zA-Z0-9], uniformly, from the system's random source.
std::string RandomPassword() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device source;
  // The range includes both ends, hence size() - 1. With 62 characters, 0 gives 'a', 26 gives 'A',
  // 52 gives '0' and 61 gives '9'; size() itself would read past the end.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string out(16, ' ');
  for (char& c : out) c = kAlphabet[pick(source)];
  return out;
}

}  // namespace

// Trades the code for an access token, then asks for the profile with that token. The id is thus
// the one Instagram reports for the code's owner, not something the client claims.
Result<InstagramUser> Handler::exchangeInstagramCode(std::string_view code,
                                                     std::string_view redirect_uri) const {
  using brivkit_http::QueryEscape;
  // One deadline covers both calls. With a limit of 10 s and a token call that took 7 s, the
  // profile call gets the remaining 3 s.
  auto deadline = std::chrono::steady_clock::now() + social.instagram_timeout;
  auto remaining = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the difference is zero or negative; -20 ms becomes 1 ms, so the
    // client is still given a positive limit.
    return std::max(left, std::chrono::milliseconds(1));
  };
  platform::httpclient::Request token_request;
  token_request.method = "POST";
  token_request.url = social.instagram_oauth_url + "/oauth/access_token";
  token_request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  // Each value is escaped on its own, so an & or = inside the code or the redirect address can't
  // start another form field.
  token_request.body = "client_id=" + QueryEscape(instagramAppID) +
                       "&client_secret=" + QueryEscape(instagramAppSecret) +
                       "&grant_type=authorization_code&redirect_uri=" + QueryEscape(redirect_uri) +
                       "&code=" + QueryEscape(code);
  token_request.total_timeout = remaining();
  token_request.max_body_bytes = social.instagram_max_reply_bytes;
  auto token_reply = httpClient->Do(token_request);
  if (!token_reply) return Fail(token_reply.error().Wrap("token exchange request"));
  // The reply's body goes into the error as the cause; AuthInstagram gives the client a text of
  // its own.
  if (token_reply->status != 200) return Fail("token exchange failed: " + token_reply->body);
  auto token = rec::FromJson<InstagramTokenResponse>(token_reply->body);
  if (!token) return Fail(token.error().Wrap("parse token response"));
  if (token->access_token.empty()) return Fail("empty access token");

  platform::httpclient::Request profile_request;
  profile_request.url = social.instagram_graph_url +
                        "/me?fields=id,username&access_token=" + QueryEscape(token->access_token);
  profile_request.total_timeout = remaining();
  profile_request.max_body_bytes = social.instagram_max_reply_bytes;
  auto profile_reply = httpClient->Do(profile_request);
  if (!profile_reply) return Fail(profile_reply.error().Wrap("profile request"));
  if (profile_reply->status != 200) return Fail("profile request failed: " + profile_reply->body);
  auto user = rec::FromJson<InstagramUser>(profile_reply->body);
  if (!user) return Fail(user.error().Wrap("parse profile response"));
  // The id is the key of the integration link. With an empty one, all such users would match the
  // same link and share one account.
  if (user->id.empty()) return Fail("invalid instagram user id");
  return user;
}

// Finds the subscriber linked to (type, iid) or creates one, and returns it only if it is active
// and not expired. The caller must have verified iid already, since nothing here checks who is
// asking.
Result<DBSubscriber> Handler::socialLogin(PaymentProvider type, std::string iid,
                                          std::string username, std::string first_name,
                                          std::string last_name,
                                          std::string_view mail_prefix) const {
  auto found = subscriberRepo->FindByIntegrationLink(Ctx(), type, iid);
  // Only "no such document" leads on to creating an account. After any other error it is unknown
  // whether one exists, so the login stops.
  if (!found && !found.error().Is(ErrorKind::kNoDocuments))
    return Fail(internal::DatabaseFailure(std::move(found.error())));
  if (!found) {
    // The steps sit in a lambda so that each can return its own error, while the code after the
    // call decides in one place what the client is told.
    auto create = [&]() -> Result<DBSubscriber> {
      // A missing provider or a failed GetBrand is tolerated: landing stays empty and MailHost
      // still gets the fallback domain.
      std::string landing;
      if (brandProvider)
        if (auto brand = brandProvider->GetBrand()) landing = brand->landing;
      // Telegram user 42 gets tg_42@ plus the host. As the address follows from the id, two racing
      // first logins build the same one.
      std::string email =
          std::string(mail_prefix) + iid + "@" + MailHost(landing, social.fallback_mail_domain);
      brivkit_models::front::SubscriberSignUpFront form;
      form.first_name = first_name;
      form.last_name = last_name;
      form.email = email;
      form.country = "US";
      form.language = "en";
      // The player sign-up is built apart; until the server has one, no account is made.
      if (!signupPreparer) return Fail("prepare subscriber: the player sign-up is not available");
      auto add = signupPreparer->PrepareAndValidateSignup(form);
      if (!add) return Fail(add.error().Wrap("prepare subscriber"));
      // Set after the validation, which saw a form without a password. The plain text is neither
      // kept nor returned, so the account is entered through the social login.
      add->password = common::GetHashMD5(RandomPassword());
      add->status = StatusSubscriber::kActive;
      auto sid = brandService->GenerateSID();
      if (!sid) return Fail(sid.error().Wrap("generate SID"));
      auto fields = brivkit_models::MakeSubscriberFromAddFront(*add, rec::DateTime::Now(), *sid);
      if (!fields) return Fail(fields.error().Wrap("make subscriber"));
      auto generated = brandService->GenNewSubscriberIDs(first_name, last_name, email);
      if (!generated) return Fail(generated.error().Wrap("gen integration links"));
      // This login's own link comes first, then the brand's. Without it the next login wouldn't
      // find the account and would try to create it again.
      std::vector<brivkit_models::IntegrationLink> links{{type, iid, username}};
      links.insert(links.end(), generated->begin(), generated->end());
      auto created = subscriberRepo->Create(Ctx(), std::move(*fields), links);
      if (!created) return Fail(created.error().Wrap("create subscriber"));
      // Runs after the store has accepted the account, so the loser of a race announces nothing.
      if (webhookNotifier) webhookNotifier(*created);
      return created;
    };
    found = create();
    // A first login of the same account racing this one stored it first: log that one in.
    if (!found && found.error().Is(ErrorKind::kDuplicateKey)) {
      // If this lookup finds nothing, the duplicate was some other value and not this user's link.
      // found then keeps the duplicate error, which is turned into a 500 below.
      if (auto again = subscriberRepo->FindByIntegrationLink(Ctx(), type, iid)) found = again;
    }
    if (!found) {
      // A sign-up that cannot be made yet says so; every other failure is ours.
      if (found.error().reply().status == 503) return Fail(std::move(found.error()));
      return Fail(Answer(std::move(found.error()), 500, -5001));
    }
  }
  // Applies to an account that was found, just created or stored by a racing login alike, so none
  // of them gets a token while blocked or expired.
  if (auto r = internal::ActiveAndNotExpired(*found); !r) return Fail(std::move(r.error()));
  return found;
}

// An empty bot token switches this login off, and that is answered before the body is read. The
// user's data is used only after verifyTelegramInitData has accepted it.
Result<Ok> Handler::AuthTelegram(http::Request& r) const {
  if (telegramBotToken.empty())
    return Fail(Answer(503, common::MakeErrorJsonInternal("telegram auth not configured")));
  auto body = rec::FromJson<AuthTelegramRequest>(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  // The current time and the maximum age go in as arguments, so that old init_data can be refused.
  auto user = verifyTelegramInitData(body->init_data, telegramBotToken,
                                     std::chrono::system_clock::now(), social.telegram_max_age);
  if (!user)
    return Fail(Answer(std::move(user.error()), 401,
                       common::MakeErrorJsonAuth("invalid telegram init_data")));
  // The numeric id becomes its decimal text because links are keyed by strings. Empty names are
  // replaced, so a new account gets "Telegram" and "User"; the username is passed on even if
  // empty.
  auto subscriber =
      socialLogin(PaymentProvider::kTelegram, std::to_string(user->id), user->username,
                  user->first_name.empty() ? "Telegram" : user->first_name,
                  user->last_name.empty() ? "User" : user->last_name, "tg_");
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return internal::AuthTokenFor(*clientAuth, *subscriber);
}

Result<Ok> Handler::AuthInstagram(http::Request& r) const {
  if (instagramAppID.empty())
    return Fail(Answer(503, common::MakeErrorJsonInternal("instagram auth not configured")));
  auto body = rec::FromJson<AuthInstagramRequest>(r.body);
  if (!body) return Fail(ParseFailure(body.error()));
  // Parsing accepts keys with empty values, so these are refused here, before a call to Instagram
  // is spent on them.
  if (body->code.empty() || body->redirect_uri.empty())
    return Fail(
        Answer(400, common::MakeErrorJsonInvalidInput("code and redirect_uri are required")));
  auto user = exchangeInstagramCode(body->code, body->redirect_uri);
  // Every failure of the exchange, a timeout as well as a rejected code, gives the client the same
  // 401.
  if (!user)
    return Fail(Answer(std::move(user.error()), 401,
                       common::MakeErrorJsonAuth("instagram authentication failed")));
  // The profile request asks for the id and username alone, so the username also serves as first
  // name, or "Instagram" if it is empty, and the last name is fixed.
  auto subscriber =
      socialLogin(PaymentProvider::kInstagram, user->id, user->username,
                  user->username.empty() ? "Instagram" : user->username, "User", "ig_");
  if (!subscriber) return Fail(std::move(subscriber.error()));
  return internal::AuthTokenFor(*clientAuth, *subscriber);
}

}  // namespace clientui
