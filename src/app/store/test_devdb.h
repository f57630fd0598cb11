// For the store's tests only: one devdb per test binary, started before the first test, and
// small readers of stored documents. Include it from exactly one file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/collection.h"
#include "tests/support/devdb/devdb_process.h"

namespace store::testing {

inline testsupport::DevdbProcess* devdb = nullptr;

class DevdbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto started = testsupport::DevdbProcess::Start();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    process_ = std::move(*started);
    devdb = process_.get();
  }
  void TearDown() override {
    devdb = nullptr;
    process_.reset();
  }

 private:
  std::unique_ptr<testsupport::DevdbProcess> process_;
};

inline ::testing::Environment* const kDevdbEnvironment =
    ::testing::AddGlobalTestEnvironment(new DevdbEnvironment);

inline platform::mongo::Document Json(std::string_view json) {
  auto d = platform::mongo::Document::FromJson(json);
  EXPECT_TRUE(d.has_value()) << json << ": " << d.error().message();
  return d ? std::move(*d) : platform::mongo::Document();
}

// The documents of a collection in natural order, as relaxed extended JSON.
inline std::vector<std::string> AllJson(const platform::mongo::Collection& c,
                                        std::string_view filter = "{}") {
  std::vector<std::string> out;
  auto docs = c.Find({}, Json(filter)).All();
  EXPECT_TRUE(docs.has_value()) << docs.error().message();
  if (docs)
    for (const auto& d : *docs) out.push_back(d.ToRelaxedJson());
  return out;
}

}  // namespace store::testing
