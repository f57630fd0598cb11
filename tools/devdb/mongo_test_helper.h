// A small helper over the libmongoc C API for the devdb tests: documents are written as
// extended JSON and results read back as canonical or relaxed extended JSON.
#pragma once

#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/devdb/devdb_process.h"

namespace devdbtest {

// Owns a heap bson_t (unique_ptr<bson_t> trips over bson_t's alignment attribute).
class BsonPtr {
 public:
  BsonPtr() = default;
  explicit BsonPtr(bson_t* b) : b_(b) {}
  BsonPtr(BsonPtr&& o) noexcept : b_(o.b_) { o.b_ = nullptr; }
  BsonPtr& operator=(BsonPtr&& o) noexcept {
    reset(o.b_);
    o.b_ = nullptr;
    return *this;
  }
  ~BsonPtr() { reset(); }
  bson_t* get() const { return b_; }
  void reset(bson_t* b = nullptr) {
    if (b_ && b_ != b) bson_destroy(b_);
    b_ = b;
  }

 private:
  bson_t* b_ = nullptr;
};

// Parses extended JSON; a test typo fails loudly.
inline BsonPtr J(const std::string& json) {
  bson_error_t err;
  bson_t* b = bson_new_from_json(reinterpret_cast<const uint8_t*>(json.data()),
                                 static_cast<ssize_t>(json.size()), &err);
  EXPECT_NE(b, nullptr) << json << ": " << err.message;
  if (!b) b = bson_new();
  return BsonPtr(b);
}

inline std::string Canonical(const bson_t* b) {
  char* s = bson_as_canonical_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

inline std::string Relaxed(const bson_t* b) {
  char* s = bson_as_relaxed_extended_json(b, nullptr);
  std::string out = s ? s : "";
  bson_free(s);
  return out;
}

// Normalises a JSON text by a round trip through BSON, so expectations can be written freely.
inline std::string CanonicalOf(const std::string& json) { return Canonical(J(json).get()); }
inline std::string RelaxedOf(const std::string& json) { return Relaxed(J(json).get()); }

struct CommandResult {
  bool ok = false;
  uint32_t code = 0;
  std::string message;
  BsonPtr reply;
};

// Every document the cursor yields, as relaxed JSON, then "error: <message>" if it failed.
// Destroys the cursor.
inline std::vector<std::string> Drain(mongoc_cursor_t* cur) {
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) out.push_back(Relaxed(doc));
  bson_error_t err;
  if (mongoc_cursor_error(cur, &err)) out.push_back(std::string("error: ") + err.message);
  mongoc_cursor_destroy(cur);
  return out;
}

class Client {
 public:
  explicit Client(const std::string& uri) {
    mongoc_init();
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
    client_ = mongoc_client_new_from_uri(u);
    mongoc_uri_destroy(u);
  }
  ~Client() {
    for (auto* c : colls_) mongoc_collection_destroy(c);
    mongoc_client_destroy(client_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  mongoc_client_t* get() { return client_; }

  mongoc_collection_t* Coll(const std::string& name, const std::string& db = "ott") {
    colls_.push_back(mongoc_client_get_collection(client_, db.c_str(), name.c_str()));
    return colls_.back();
  }

  CommandResult Run(const std::string& json, const std::string& db = "ott") {
    CommandResult r;
    bson_t reply;
    bson_error_t err;
    r.ok = mongoc_client_command_simple(client_, db.c_str(), J(json).get(), nullptr, &reply, &err);
    r.code = err.code;
    r.message = r.ok ? "" : err.message;
    r.reply.reset(bson_copy(&reply));
    bson_destroy(&reply);
    return r;
  }

  // Every document of a find, as relaxed JSON, in the server's order.
  std::vector<std::string> Find(mongoc_collection_t* c, const std::string& filter,
                                const std::string& opts = "{}") {
    return Drain(mongoc_collection_find_with_opts(c, J(filter).get(), J(opts).get(), nullptr));
  }

  std::vector<std::string> Aggregate(mongoc_collection_t* c, const std::string& pipeline) {
    return Drain(
        mongoc_collection_aggregate(c, MONGOC_QUERY_NONE, J(pipeline).get(), nullptr, nullptr));
  }

  void Insert(mongoc_collection_t* c, const std::vector<std::string>& docs) {
    for (const auto& d : docs) {
      bson_error_t err;
      ASSERT_TRUE(mongoc_collection_insert_one(c, J(d).get(), nullptr, nullptr, &err))
          << d << ": " << err.message;
    }
  }

 private:
  mongoc_client_t* client_ = nullptr;
  std::vector<mongoc_collection_t*> colls_;
};

// One devdb for a whole test binary; each test uses its own collections.
class DevdbEnv {
 public:
  static testsupport::DevdbProcess& Get() {
    static std::unique_ptr<testsupport::DevdbProcess> p = [] {
      auto r = testsupport::DevdbProcess::Start();
      if (!r) {
        ADD_FAILURE() << r.error().message();
        std::abort();
      }
      return std::move(*r);
    }();
    return *p;
  }
};

}  // namespace devdbtest
