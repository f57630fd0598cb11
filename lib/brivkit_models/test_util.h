// Shared by the tests of the stored records.
#pragma once

#include <bson/bson.h>

#include <string>

namespace brivkit_models::testing {

// The top-level keys of a document, in order, comma-separated.
inline std::string Keys(const bson_t* doc) {
  std::string out;
  bson_iter_t it;
  bson_iter_init(&it, doc);
  while (bson_iter_next(&it)) {
    if (!out.empty()) out += ',';
    out += bson_iter_key(&it);
  }
  return out;
}

}  // namespace brivkit_models::testing
