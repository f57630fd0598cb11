// For handler tests: a router served over loopback HTTP on a free port by the platform's server,
// as the daemon serves its route table.
#pragma once

#include <memory>

#include "lib/platform/base/result.h"
#include "lib/platform/http/router.h"
#include "lib/platform/http/server.h"

namespace testsupport {

inline platform::Result<std::unique_ptr<platform::http::Server>> ServeRouter(
    std::shared_ptr<platform::http::Router> router) {
  platform::http::ServerOptions o;
  o.address = "127.0.0.1:0";
  auto s = platform::http::Server::Create(
      o, [router](platform::http::Request& q, platform::http::ResponseWriter& w) {
        router->Serve(q, w);
      });
  if (!s) return platform::Fail(std::move(s.error()));
  if (auto started = (*s)->Start(); !started) return platform::Fail(std::move(started.error()));
  return std::move(*s);
}

}  // namespace testsupport
