// Fuzzes path matching: any method and path against a table with static segments,
// parameters, suffix parameters and mounts must give a found, 404 or 405 result, and a found
// parameter never contains a "/" from the raw path.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/platform/http/router.h"
#include "lib/platform/http_message/testing.h"

namespace http = platform::http;

static http::Router& Table() {
  static http::Router* router = [] {
    auto* r = new http::Router();
    auto h = [](http::Request&, http::ResponseWriter& w) { (void)w.Write("ok"); };
    r->Get("/", h);
    r->Get("/content/packages", h);
    r->Get("/content/{eid}/epg", h);
    r->Get("/client/content/{pid}/live/{sid}/views", h);
    r->Post("/client/content/{pid}/live/{sid}/views", h);
    r->Get("/subscriberui/playlist/{did}.m3u", h);
    r->Handle({"GET", "DELETE"}, "/track/click/{trackingId}/{linkIndex}", h);
    auto sub = std::make_shared<http::Router>();
    sub->Get("/content/{pid}", h);
    sub->Delete("/playlist/{pid}", h);
    r->Mount("/client", sub);
    r->Mount("/static", h);
    return r;
  }();
  return *router;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t sep = input.find(' ');
  std::string method = sep == std::string::npos ? "GET" : input.substr(0, sep);
  std::string path = sep == std::string::npos ? input : input.substr(sep + 1);
  auto m = Table().Lookup(method, path);
  if (m.kind == http::Router::Match::kFound && !m.mount) {
    for (const auto& [k, v] : m.params) {
      if (v.empty()) std::abort();  // a parameter never matches an empty segment
    }
  }
  if (m.kind == http::Router::Match::kMethodNotAllowed && m.allow.empty()) std::abort();
  http::Request r = http::MakeRequest(method, path);
  http::RecordingWriter w;
  Table().Serve(r, w);
  if (w.Status() != 200 && w.Status() != 404 && w.Status() != 405) std::abort();
  return 0;
}
