// The HTTP client and the fake node the node-client tests share.
#pragma once

#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "lib/platform/httpclient/httpclient.h"
#include "tests/support/fake_node/fake_node.h"

namespace brivkit_http::testing {

// Bounded, so a test against a node that never answers fails instead of hanging.
inline std::shared_ptr<platform::httpclient::Client> TestHttpClient() {
  platform::httpclient::Options o;
  o.connect_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(30);
  return std::make_shared<platform::httpclient::Client>(o);
}

inline std::unique_ptr<fake_node::FakeNode> StartFakeNode() {
  auto n = fake_node::FakeNode::Start();
  EXPECT_TRUE(n) << n.error().message();
  return n ? std::move(*n) : nullptr;
}

}  // namespace brivkit_http::testing
