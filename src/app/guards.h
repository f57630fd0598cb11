// The steps between the router and a route's operation: the router-wide public-base-URL step,
// the guards of the guarded groups, and the sign-in limiter. Each is a middleware built when the
// route table is built, holding the checks of that cycle; a guard either answers the request
// itself (a refusal, through the one error reply path) or calls the next handler.
//
// Refusals and their statuses (the code and message come from the check):
//   provider, portal, client token  401 whatever the check's code
//   client address                  403
//   API key                         401 -5004 "API-KEY required" / "API-KEY invalid"
//   SSO                             what the check states (503 not configured, 403 origin)
//   limiter, credential limiter     429 -5003 "forbidden action (too many requests)"
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"
#include "lib/platform/http_message/handler.h"
#include "src/app/handler/interfaces/guards.h"
#include "src/app/rate_limiter.h"

namespace app {

// The public-base-URL step. With `fixed` (settings.public_base_url) every request carries it
// for the links the handlers build (common::SelfBaseURL) and the Host header plays no part.
// Without it, a request whose Host is a plain host[:port] sets the base URL to the scheme
// (`preferred_url_scheme`, "https" when empty) + "://" + host; an empty Host or one holding
// anything else (a path, white space, control characters) changes nothing. Never refuses.
struct PublicBaseURLOptions {
  std::string preferred_url_scheme;
  std::string fixed;
};
platform::http::Middleware publicBaseURLMiddleware(std::function<void(std::string)> set_base_url,
                                                   PublicBaseURLOptions options);
// host, IPv4 or [IPv6], optionally ":" and 1-5 digits; nothing else.
bool IsPlainHost(std::string_view host);
// settings.public_base_url as "scheme://host[:port]" (scheme lower-cased, a trailing "/"
// dropped); "" stays "". Anything else fails with "invalid settings.public_base_url \"%s\":
// want http(s)://host[:port]".
platform::Result<std::string> NormalizePublicBaseURL(std::string_view url);

platform::http::Middleware ProviderAuthMiddleware(const interfaces::ProviderAuthenticator& auth);
platform::http::Middleware subscriberUIMiddleware(const interfaces::SubscriberAuthenticator& auth);

// The brand services' gate (ServiceCanWorkForClient): the client address, or the refusal.
using ClientGate = std::function<platform::Result<std::string>(const platform::http::Request&)>;
platform::http::Middleware clientUIMiddleware(ClientGate gate,
                                              const interfaces::ClientAuthenticator& auth);

// The key is the header "API-KEY", or the query parameter "API-KEY" when the header is empty.
// An empty installation key refuses every key. Compared in constant time.
platform::http::Middleware apiKeyMiddleware(std::string api_key);
platform::http::Middleware ssoMiddleware(const interfaces::SSOGate& gate);

// The limiter's key: the host of the peer address (the whole peer address when it does not
// split into host and port). From a trusted proxy (quenkit::GetTrustedProxies, loopback unless
// configured) the last entry of the last "X-Forwarded-For" line, the one that proxy appended,
// when it is an IP address; the entries before it are whatever the client sent. "X-Real-Ip"
// never counts: a proxy that passes the client's own value through would let each request
// pick a fresh bucket.
std::string LimiterKey(const platform::http::Request& r);

// The panel's and the portal's sign-in routes: one token of the key's bucket per request,
// taken before the operation runs.
platform::http::Middleware rateLimitMiddleware(IpRateLimiter& limiter);

// The player's credential routes: an empty bucket is refused with the same 429 before the
// operation runs, but a token is spent only when the operation refused the attempt, which
// these routes answer 401 (a wrong login, password, code or token, failed Telegram or
// Instagram proof). A successful login costs nothing, so many boxes behind one address can
// all log in at once, while guessing is held at ten tries, then one every 6 s. Attempts that
// were already running when the bucket ran dry are charged all the same (the bucket goes into
// debt), so parallel guesses buy no more tries than serial ones.
platform::http::Middleware credentialRateLimitMiddleware(IpRateLimiter& limiter);

}  // namespace app
