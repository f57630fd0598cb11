// Shared by the tests of the forms: decode a body and compare the error text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "lib/platform/record/json.h"

namespace brivkit_models::front::testing {

// An expected text ending in "*" matches as a prefix (for the JSON reader's own wording).
inline void ExpectError(const std::string& got, std::string_view want) {
  if (!want.empty() && want.back() == '*') {
    want.remove_suffix(1);
    EXPECT_EQ(got.substr(0, want.size()), want) << got;
  } else {
    EXPECT_EQ(got, want);
  }
}

struct DecodeCase {
  std::string body;
  const char* error;  // nullptr: decodes
};

template <class T>
void RunDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = platform::record::FromJson<T>(c.body);
    if (c.error == nullptr) {
      EXPECT_TRUE(d.has_value()) << d.error().message();
    } else if (d.has_value()) {
      ADD_FAILURE() << "decoded, expected: " << c.error;
    } else {
      ExpectError(d.error().message(), c.error);
    }
  }
}

}  // namespace brivkit_models::front::testing

#include <boost/json.hpp>
#include <optional>
#include <utility>
#include <vector>

namespace brivkit_models::front::testing {

// A body made from `base` with keys replaced (a value) or removed (nullopt).
using Edit = std::pair<std::string, std::optional<boost::json::value>>;
inline std::string With(std::string_view base, std::vector<Edit> edits) {
  auto obj = boost::json::parse(base).as_object();
  for (auto& [k, v] : edits) {
    if (v)
      obj[k] = *v;
    else
      obj.erase(k);
  }
  return boost::json::serialize(obj);
}

}  // namespace brivkit_models::front::testing
