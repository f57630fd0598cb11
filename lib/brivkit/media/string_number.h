// A number that travels as a JSON string ("12.3456", "90"), as the probe tool writes some of
// its values. The number keeps its full range and precision: the text is the codec's own
// shortest form for doubles and the exact decimal digits for integers. BSON and YAML hold the
// plain number (string_number_codec.h).
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <type_traits>

#include <boost/json/parse.hpp>

#include "lib/platform/record/json.h"

namespace brivkit::media {

template <class T>
requires std::is_arithmetic_v<T>
struct StringNumber {
  T value{};
  bool operator==(const StringNumber&) const = default;
};

}  // namespace brivkit::media

namespace platform::record {

template <class T>
struct ValueCodec<brivkit::media::StringNumber<T>> {
  static bool WriteJson(JsonWriter& w, const brivkit::media::StringNumber<T>& n) {
    std::string text;
    JsonWriter inner(text);
    if (!WriteJsonValue(inner, n.value)) return w.Fail(inner.error());
    w.String(text);
    return true;
  }
  static bool ReadJson(const boost::json::value& v, brivkit::media::StringNumber<T>& out,
                       ReadError& err) {
    if (!v.is_string())
      return err.Set("expected a number in a string, got " + std::string(JsonKindName(v)));
    const std::string_view s = v.get_string();
    boost::system::error_code ec;
    boost::json::value num = boost::json::parse(s, ec);
    if (ec || !(num.is_int64() || num.is_uint64() || num.is_double()))
      return err.Set("invalid number in string \"" + std::string(s) + "\"");
    return ReadJsonValue(num, out.value, err);
  }
};

}  // namespace platform::record
