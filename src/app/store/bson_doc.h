// Filter, update and option documents of the repositories, written in the notation of the
// queries they send:
//
//   auto filter = MakeDoc("_id", id, "devices.id", device);
//   auto update = MakeDoc("$set", MakeDoc("devices.$.name", name, "devices.$.status", status));
//
// Keys alternate with values. Values are written by the record codec, so a stored record, an
// enum or a list gets exactly the BSON form it has in the stored documents; a nested
// MakeDoc(...) result is written as a sub-document and a text literal as a string. A failure
// to build a nested document is passed on, so one check of the outer result covers all.
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>
#include <type_traits>

#include "lib/platform/base/result.h"
#include "lib/platform/mongo/bson.h"
#include "lib/platform/record/bson.h"

namespace store::detail {

using BsonDoc = platform::record::BsonDocument;

inline platform::mongo::View ViewOf(const BsonDoc& doc) { return platform::mongo::View(doc.get()); }

template <class T>
bool AppendValue(bson_t* doc, std::string_view key, const T& value, std::string& err) {
  const int key_len = static_cast<int>(key.size());
  if constexpr (std::is_same_v<T, platform::Result<BsonDoc>>) {
    if (!value) {
      err = value.error().message();
      return false;
    }
    return AppendValue(doc, key, *value, err);
  } else if constexpr (std::is_same_v<T, BsonDoc>) {
    if (bson_append_document(doc, key.data(), key_len, value.get())) return true;
    err = "document too large";
    return false;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view> &&
                       !std::is_same_v<T, std::string>) {
    const std::string_view text(value);
    if (bson_append_utf8(doc, key.data(), key_len, text.data(), static_cast<int>(text.size())))
      return true;
    err = "document too large";
    return false;
  } else {
    if (platform::record::WriteBsonValue(doc, key, value, err)) return true;
    err = std::string(key) + ": " + err;
    return false;
  }
}

inline bool AppendPairs(bson_t*, std::string&) { return true; }

template <class V, class... Rest>
bool AppendPairs(bson_t* doc, std::string& err, std::string_view key, const V& value,
                 const Rest&... rest) {
  return AppendValue(doc, key, value, err) && AppendPairs(doc, err, rest...);
}

template <class... Args>
platform::Result<BsonDoc> MakeDoc(const Args&... key_values) {
  static_assert(sizeof...(Args) % 2 == 0, "MakeDoc takes keys and values in pairs");
  BsonDoc doc;
  std::string err;
  if (!AppendPairs(doc.get(), err, key_values...)) {
    // A nested failure already carries the prefix.
    if (err.starts_with("bson: ")) return platform::Fail(err);
    return platform::Fail("bson: " + err);
  }
  return doc;
}

}  // namespace store::detail
