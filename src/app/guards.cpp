/*
 * Builds the middlewares that run before a route's handler, together with the host and limiter-key
 * parsing they need. Each one returns a closure that either writes a refusal and returns, or puts
 * what it learned into the request context and calls next. Authenticators, the SSO gate and
 * limiters are captured by reference, so they must outlive the route table; strings and functions
 * are moved into the closure.
 */
#include "src/app/guards.h"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "lib/platform/base/text.h"
#include "lib/platform/crypto/crypto.h"
#include "lib/quenkit/client_ip.h"
#include "lib/quenkit/types.h"
#include "src/app/common/errors.h"
#include "src/app/common/reply.h"
#include "src/app/common/request.h"

namespace app {

namespace http = platform::http;

namespace {

// The check's code and message with the status the guard fixes.
void Refuse(http::ResponseWriter& w, const platform::Error& error, int status) {
  common::ErrorAnswer a = common::AnswerFor(error);
  common::RespondWithError(w, status, a.body);
}

bool IsHostChar(char c) {
  // The cast is needed because isalnum is undefined for negative values, which bytes above 127 can
  // become in a plain char.
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

}  // namespace

bool IsPlainHost(std::string_view host) {
  std::string_view name = host;
  std::string_view port;
  // In brackets only hex digits, colons and dots may occur, and only a colon with a port may
  // follow. "[::1]:8080" has its closing bracket at index 4, which leaves ":8080" and the port
  // "8080".
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : host.substr(1, close - 1)) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
    name = {};
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon also turns away IPv6 without brackets: "fe80::1" gives the port
    // ":1", which fails the digit test below.
    name = host.substr(0, colon);
    port = host.substr(colon + 1);
    if (port.empty()) return false;
  }
  if (!host.starts_with('[')) {
    // 253 is the longest host name that DNS allows in text form.
    if (name.empty() || name.size() > 253) return false;
    for (char c : name) {
      if (!IsHostChar(c)) return false;
    }
  }
  if (port.size() > 5) return false;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

platform::Result<std::string> NormalizePublicBaseURL(std::string_view url) {
  if (url.empty()) return std::string();
  std::string text(url);
  while (text.ends_with('/')) text.pop_back();
  const size_t sep = text.find("://");
  std::string scheme = sep == std::string::npos ? std::string() : text.substr(0, sep);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if ((scheme != "http" && scheme != "https") || !IsPlainHost(text.substr(sep + 3))) {
    return platform::Fail(
        fmt::format("invalid settings.public_base_url \"{}\": want http(s)://host[:port]", url));
  }
  return scheme + text.substr(sep);
}

http::Middleware publicBaseURLMiddleware(std::function<void(std::string)> set_base_url,
                                         PublicBaseURLOptions options) {
  if (!options.fixed.empty()) {
    // A fixed base travels in each request's context, so set_base_url is not called at all in this
    // mode.
    return [base = common::SelfBaseURL{std::move(options.fixed)}](
               http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
      r.context.Set(base);
      next(r, w);
    };
  }
  std::string scheme =
      options.preferred_url_scheme.empty() ? "https" : std::move(options.preferred_url_scheme);
  return [set = std::move(set_base_url), prefix = scheme + "://"](
             http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    // A Host that is not a plain host name would put a path or a header into every link.
    if (!r.host.empty() && IsPlainHost(r.host)) set(prefix + r.host);
    next(r, w);
  };
}

http::Middleware ProviderAuthMiddleware(const interfaces::ProviderAuthenticator& auth) {
  return [&auth](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    auto provider = auth.authenticateProvider(r);
    if (!provider) return Refuse(w, provider.error(), 401);
    // The context is filled before next runs, so handlers behind this guard can rely on finding
    // the provider there.
    r.context.Set(interfaces::ProviderInContext{std::move(*provider)});
    next(r, w);
  };
}

http::Middleware subscriberUIMiddleware(const interfaces::SubscriberAuthenticator& auth) {
  return [&auth](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    auto subscriber = auth.authenticateSubscriber(r);
    if (!subscriber) return Refuse(w, subscriber.error(), 401);
    r.context.Set(interfaces::SubscriberUIInContext{std::move(*subscriber)});
    next(r, w);
  };
}

http::Middleware clientUIMiddleware(ClientGate gate, const interfaces::ClientAuthenticator& auth) {
  return [gate = std::move(gate), &auth](http::Request& r, http::ResponseWriter& w,
                                         const http::Handler& next) {
    // The address gate runs before the token check, so a refused address gets 403 without its
    // token being looked at.
    if (auto ip = gate(r); !ip) return Refuse(w, ip.error(), 403);
    auto client = auth.authenticateClient(r);
    if (!client) return Refuse(w, client.error(), 401);
    // This must precede the move below, which empties client.
    auth.DeviceCheckPoint(client->device);
    r.context.Set(std::move(*client));
    next(r, w);
  };
}

http::Middleware apiKeyMiddleware(std::string api_key) {
  // Digests have one length whatever was sent, so the comparison time says nothing of the key.
  return [digest = api_key.empty() ? std::string() : platform::crypto::Sha256(api_key)](
             http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    std::string key = r.headers.Get("API-KEY");
    if (key.empty()) key = r.QueryParam("API-KEY");
    if (key.empty()) {
      return common::RespondWithError(w, 401, common::MakeErrorJsonAuth("API-KEY required"));
    }
    // With no key configured the digest is an empty string, not the hash of one, so this test
    // refuses whatever was sent before any comparison.
    if (digest.empty() ||
        !platform::crypto::ConstantTimeEquals(platform::crypto::Sha256(key), digest)) {
      return common::RespondWithError(w, 401, common::MakeErrorJsonAuth("API-KEY invalid"));
    }
    next(r, w);
  };
}

http::Middleware ssoMiddleware(const interfaces::SSOGate& gate) {
  return [&gate](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    // Unlike the guards that use Refuse, this one lets the check's own error decide the status.
    if (auto ok = gate.CheckSSORequest(r); !ok) return common::ReplyError(w, ok.error());
    next(r, w);
  };
}

std::string LimiterKey(const http::Request& r) {
  auto split = quenkit::SplitHostPort(r.remote_addr);
  // A peer address that cannot be split is still usable as a key, so such a request is limited
  // rather than let through.
  if (!split) return r.remote_addr;
  std::string& peer = split->first;
  if (!quenkit::IsIP(peer) || !quenkit::GetTrustedProxies().Contains(peer)) return peer;
  const std::vector<std::string> lines = r.headers.Values("X-Forwarded-For");
  if (lines.empty()) return peer;
  // last is a view into lines, which therefore has to stay alive until the return copies it. A
  // line "a, b" is cut after its last comma and trimmed to "b"; if that is no IP address, the
  // proxy's own address becomes the key.
  std::string_view last = lines.back();
  if (const size_t comma = last.rfind(','); comma != std::string_view::npos)
    last.remove_prefix(comma + 1);
  last = platform::Trim(last);
  return !last.empty() && quenkit::IsIP(last) ? std::string(last) : peer;
}

namespace {

void TooManyRequests(http::ResponseWriter& w) {
  common::RespondWithError(w, 429, common::MakeErrorJsonForbiddenAction("too many requests"));
}

}  // namespace

http::Middleware rateLimitMiddleware(IpRateLimiter& limiter) {
  return [&limiter](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    // Allow is asked before next, so the outcome of the operation does not change what the request
    // costs.
    if (!limiter.Allow(LimiterKey(r))) return TooManyRequests(w);
    next(r, w);
  };
}

http::Middleware credentialRateLimitMiddleware(IpRateLimiter& limiter) {
  return [&limiter](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    // The key is computed once, before the handler gets the mutable request, so the check and the
    // charge concern the same bucket.
    const std::string key = LimiterKey(r);
    if (!limiter.HasToken(key)) return TooManyRequests(w);
    next(r, w);
    // Status() is meaningful only after next has written its answer, so the charge has to come
    // last.
    if (w.Status() == 401) limiter.Spend(key);
  };
}

}  // namespace app
