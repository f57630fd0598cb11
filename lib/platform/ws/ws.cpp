/*
 * Turns an HTTP request into a WebSocket connection and holds the text helpers that go with it.
 * Accept checks the handshake headers in turn, then the origin, and only then takes the network
 * stream away from the HTTP server and passes it to internal::Finish. A failed check goes through
 * Refuse, so the HTTP reply is written while the ResponseWriter still owns the connection. The
 * returned error carries the precise reason, while the client sees only a generic text.
 */
#include "lib/platform/ws/ws.h"

#include <fmt/format.h>
#include <boost/url/parse.hpp>

#include "lib/platform/http/internal/hijack.h"
#include "lib/platform/ws/internal/server_connection.h"

namespace platform::ws {

namespace {

// Returns an empty view for a code without a name, which makes CloseErrorText leave out the
// parentheses: 4000 with reason "bye" gives "websocket: close 4000: bye".
std::string_view CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake error";
    default:
      return "";
  }
}

// Compares whole comma-separated items, trimmed and without regard to case, so "keep-alive,
// Upgrade" holds "upgrade" but "upgrade-x" does not.
bool HasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    size_t comma = header.find(',');
    // Without a comma, find gives npos and substr takes the whole rest; the npos test below then
    // ends the loop.
    std::string_view item = header.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (http::Headers::EqualsIgnoreCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// Each refusal names version 13, so a client that asked for another one learns what is spoken
// here.
void Refuse(http::ResponseWriter& w, int status, std::string_view text) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("Sec-WebSocket-Version", "13");
  w.WriteHeader(status);
  (void)w.Write(text);
}

}  // namespace

std::string CloseErrorText(int code, std::string_view reason) {
  std::string out = fmt::format("websocket: close {}", code);
  if (auto name = CloseCodeName(code); !name.empty()) out += fmt::format(" ({})", name);
  if (!reason.empty()) out += fmt::format(": {}", reason);
  return out;
}

bool SameOrigin(const http::Request& request) {
  std::string origin = request.headers.Get("Origin");
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  // An origin is scheme "://" host [":" port] and nothing after it. The parser of Boost 1.81
  // also reads "http://127.0.0.1.evil.com" as the host 127.0.0.1 followed by a path: anything
  // after the authority is refused.
  if (!u->encoded_path().empty() || u->has_query() || u->has_fragment() || u->has_userinfo())
    return false;
  std::string authority(u->encoded_host_and_port());
  return http::Headers::EqualsIgnoreCase(authority, request.host);
}

Result<std::shared_ptr<Connection>> Accept(http::Request& request, http::ResponseWriter& writer,
                                           const AcceptOptions& options) {
  auto bad = [&](std::string text) -> Result<std::shared_ptr<Connection>> {
    Refuse(writer, 400, "Bad Request");
    return Fail("websocket: " + text, ErrorKind::kInvalidInput);
  };
  if (request.method != "GET") return bad("request method is not GET");
  if (!HasToken(request.headers.Get("Connection"), "upgrade"))
    return bad("'upgrade' token not found in 'Connection' header");
  if (!HasToken(request.headers.Get("Upgrade"), "websocket"))
    return bad("'websocket' token not found in 'Upgrade' header");
  if (request.headers.Get("Sec-WebSocket-Version") != "13")
    return bad("unsupported version: 13 not found in 'Sec-Websocket-Version' header");
  if (request.headers.Get("Sec-WebSocket-Key").empty())
    return bad("'Sec-WebSocket-Key' header is missing or blank");
  // A caller's check replaces SameOrigin entirely; the two are not combined.
  bool origin_ok = options.check_origin ? options.check_origin(request) : SameOrigin(request);
  if (!origin_ok) {
    Refuse(writer, 403, "Forbidden");
    return Fail("websocket: request origin not allowed", ErrorKind::kInvalidInput);
  }
  http::internal::Hijackable* hijackable = nullptr;
  // Middleware may have wrapped the writer, so the chain is walked inwards until a layer that can
  // give up its connection is found.
  for (http::ResponseWriter* w = &writer; w && !hijackable; w = w->Underlying()) {
    hijackable = dynamic_cast<http::internal::Hijackable*>(w);
  }
  if (!hijackable) {
    Refuse(writer, 500, "Internal Server Error");
    return Fail("websocket: response does not support hijacking");
  }
  auto h = hijackable->Hijack();
  if (!h) return Fail(h.error().Wrap("websocket"));
  // The two stream types differ, so each branch instantiates its own Finish. A null plain is taken
  // to mean that tls holds the stream.
  if (h->plain) {
    auto stream = std::move(h->plain);
    return internal::Finish(std::move(stream), std::move(*h), request.remote_addr, options);
  }
  auto stream = std::move(h->tls);
  return internal::Finish(std::move(stream), std::move(*h), request.remote_addr, options);
}

}  // namespace platform::ws
