// The BSON and YAML forms of a currency (price.h has the JSON form): the stored and configured
// code as it is, without the check the API applies. Included only by code that stores or
// configures prices, so that the rest does not pull libbson and yaml-cpp in.
#pragma once

#include <string>
#include <string_view>

#include "lib/brivkit/front/price.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/yaml.h"

namespace platform::record {

template <>
struct BsonCodec<brivkit::front::Currency> {
  static bool WriteBson(bson_t* doc, std::string_view key, const brivkit::front::Currency& c,
                        std::string& err) {
    return WriteBsonValue(doc, key, c.code, err);
  }
  static bool ReadBson(const bson_iter_t* it, brivkit::front::Currency& out, std::string& err) {
    return ReadBsonValue(it, out.code, err);
  }
};

template <>
struct YamlCodec<brivkit::front::Currency> {
  static void WriteYaml(YAML::Emitter& e, const brivkit::front::Currency& c) {
    WriteYamlValue(e, c.code);
  }
  static bool ReadYaml(const YAML::Node& n, brivkit::front::Currency& out, std::string& err) {
    return ReadYamlValue(n, out.code, err);
  }
};

}  // namespace platform::record
