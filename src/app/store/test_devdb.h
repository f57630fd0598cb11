// For the store's tests only: one devdb per test binary, started before the first test, and
// small readers of stored documents. Include it from exactly one file of a test binary.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/platform/base/result.h"
#include "lib/platform/log/log.h"
#include "lib/platform/mongo/bson.h"
#include "lib/platform/mongo/client.h"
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

// Points `pool` at this binary's devdb; a fatal failure where that cannot be done, so call it
// under ASSERT_NO_FATAL_FAILURE.
inline void ConnectPool(std::shared_ptr<platform::mongo::ClientPool>& pool) {
  ASSERT_NE(devdb, nullptr) << "devdb did not start";
  auto created = platform::mongo::ClientPool::Create(devdb->uri());
  ASSERT_TRUE(created.has_value()) << created.error().message();
  pool = *created;
}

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

// The document stored under `id`, or an empty one (and a failed expectation).
inline platform::mongo::Document StoredByID(const platform::mongo::Collection& c,
                                            const platform::ObjectId& id) {
  auto filter = platform::mongo::Builder().AppendObjectId("_id", id).Build();
  auto doc = c.FindOne({}, *filter);
  EXPECT_TRUE(doc.has_value()) << doc.error().message();
  return doc ? *doc : platform::mongo::Document();
}

// A pool for a server that never answers (nothing listens on loopback port 1): any query fails
// quickly, so a success proves no query was sent.
inline platform::Result<std::shared_ptr<platform::mongo::ClientPool>> UnreachablePool() {
  return platform::mongo::ClientPool::Create(
      "mongodb://127.0.0.1:1/",
      platform::mongo::PoolOptions{.server_selection_timeout = std::chrono::milliseconds(200),
                                   .connect_timeout = std::chrono::milliseconds(200)});
}

// The failure of a result of any type, for tables of calls.
template <class T>
std::optional<platform::Error> ErrorOf(const platform::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Lines logged while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<platform::log::MemorySink>()) {
    previous_ = platform::log::Default().SetOutput(sink_);
  }
  ~LogCapture() { platform::log::Default().SetOutput(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const { return sink_->Lines(); }

 private:
  std::shared_ptr<platform::log::MemorySink> sink_;
  std::shared_ptr<platform::log::Sink> previous_;
};

}  // namespace store::testing
