// The BSON and YAML forms of a StringNumber: the plain number. Apart from string_number.h so
// that only code that stores or configures such values pulls libbson and yaml-cpp in.
#pragma once

#include <string>
#include <string_view>

#include "lib/brivkit/media/string_number.h"
#include "lib/platform/record/bson.h"
#include "lib/platform/record/yaml.h"

namespace platform::record {

template <class T>
struct BsonCodec<brivkit::media::StringNumber<T>> {
  static bool WriteBson(bson_t* doc, std::string_view key, const brivkit::media::StringNumber<T>& n,
                        std::string& err) {
    return WriteBsonValue(doc, key, n.value, err);
  }
  static bool ReadBson(const bson_iter_t* it, brivkit::media::StringNumber<T>& out,
                       std::string& err) {
    return ReadBsonValue(it, out.value, err);
  }
};

template <class T>
struct YamlCodec<brivkit::media::StringNumber<T>> {
  static void WriteYaml(YAML::Emitter& e, const brivkit::media::StringNumber<T>& n) {
    WriteYamlValue(e, n.value);
  }
  static bool ReadYaml(const YAML::Node& node, brivkit::media::StringNumber<T>& out,
                       std::string& err) {
    return ReadYamlValue(node, out.value, err);
  }
};

}  // namespace platform::record
