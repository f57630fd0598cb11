/*
 * Applies a CORS policy to requests ahead of the next handler. Cors() normalizes the options once
 * and shares one constant policy between calls of the middleware. A preflight is answered by
 * Preflight and the configured status; other requests go through Actual, which sets its headers
 * before next runs. Vary is added ahead of the origin and method checks, so a refused reply
 * carries it too, and a refusal shows only in the missing allow headers.
 */
#include "lib/platform/http/cors.h"

#include <algorithm>
#include <memory>

#include "lib/platform/base/text.h"

namespace platform::http {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Items are trimmed and empty ones dropped: "a, ,b," gives "a" and "b".
std::vector<std::string> SplitList(std::string_view v) {
  std::vector<std::string> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = Trim(v.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) {
    if (!out.empty()) out += ", ";
    out += i;
  }
  return out;
}

struct CorsPolicy {
  CorsOptions o;

  bool OriginAllowed(const Request& r, std::string_view origin) const {
    return o.allow_origin && o.allow_origin(r, origin);
  }
  // Uppercases only the argument, so allowed_methods must already be in upper case; Cors() sees to
  // that. "patch" then matches "PATCH".
  bool MethodAllowed(std::string_view method) const {
    std::string m = Upper(method);
    if (m == "OPTIONS") return true;  // preflights themselves
    return std::find(o.allowed_methods.begin(), o.allowed_methods.end(), m) !=
           o.allowed_methods.end();
  }
  // An empty list passes: a preflight that names no headers depends on origin and method alone.
  bool HeadersAllowed(const std::vector<std::string>& requested) const {
    for (const auto& h : requested) {
      bool found = Headers::EqualsIgnoreCase(h, "Origin");
      for (const auto& a : o.allowed_headers) found = found || Headers::EqualsIgnoreCase(h, a);
      if (!found) return false;
    }
    return true;
  }

  // Every check comes before the first SetHeader, so a refused preflight never carries part of the
  // allow headers.
  void Preflight(const Request& r, ResponseWriter& w) const {
    w.AddHeader("Vary", "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
    std::string origin = r.headers.Get("Origin");
    if (origin.empty() || !OriginAllowed(r, origin)) return;
    std::string method = r.headers.Get("Access-Control-Request-Method");
    if (!MethodAllowed(method)) return;
    std::vector<std::string> requested;
    // The request header may occur several times, each holding a list; all of them form one list.
    for (const auto& v : r.headers.Values("Access-Control-Request-Headers")) {
      for (auto& h : SplitList(v)) requested.push_back(std::move(h));
    }
    if (!HeadersAllowed(requested)) return;
    w.SetHeader("Access-Control-Allow-Origin", origin);
    w.SetHeader("Access-Control-Allow-Methods", Upper(method));
    if (!requested.empty()) w.SetHeader("Access-Control-Allow-Headers", Join(requested));
    if (o.allow_credentials) w.SetHeader("Access-Control-Allow-Credentials", "true");
    if (o.max_age_seconds > 0)
      w.SetHeader("Access-Control-Max-Age", std::to_string(o.max_age_seconds));
  }

  void Actual(const Request& r, ResponseWriter& w) const {
    if (r.method == "OPTIONS") return;
    w.AddHeader("Vary", "Origin");
    std::string origin = r.headers.Get("Origin");
    if (origin.empty() || !OriginAllowed(r, origin) || !MethodAllowed(r.method)) return;
    w.SetHeader("Access-Control-Allow-Origin", origin);
    if (!o.exposed_headers.empty())
      w.SetHeader("Access-Control-Expose-Headers", Join(o.exposed_headers));
    if (o.allow_credentials) w.SetHeader("Access-Control-Allow-Credentials", "true");
  }
};

}  // namespace

Middleware Cors(CorsOptions options) {
  for (auto& m : options.allowed_methods) m = Upper(m);
  auto cors = std::make_shared<const CorsPolicy>(CorsPolicy{std::move(options)});
  return [cors](Request& r, ResponseWriter& w, const Handler& next) {
    if (r.method == "OPTIONS" && !r.headers.Get("Access-Control-Request-Method").empty()) {
      cors->Preflight(r, w);
      // Allowed and refused preflights get the same status.
      w.WriteHeader(cors->o.options_success_status);
      return;
    }
    cors->Actual(r, w);
    next(r, w);
  };
}

}  // namespace platform::http
