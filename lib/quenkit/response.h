// The two envelopes of every JSON answer: {"data": ...} and {"error": {"code": ..,
// "message": ..}}.
#pragma once

#include <cstdint>
#include <string>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"
#include "lib/platform/record/json.h"

namespace quenkit {

// The success envelope; `data` is always written, null when absent.
struct OkResponse {
  platform::record::AnyJson data;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&OkResponse::data, "data"));
};

// An error body: a negative code and a message. It is no error value itself; Error() makes one.
struct ErrorJson {
  std::int64_t code = 0;
  std::string message;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ErrorJson::code, "code"),
                               platform::record::Field(&ErrorJson::message, "message"));
  static constexpr std::string_view kJsonParsePrefix = "failed to unmarshal ErrorJson";
  // Both keys required; an empty message is accepted.
  static platform::Result<ErrorJson> DecodeJson(const boost::json::value& v);

  // A plain error whose text is the message (the code is dropped).
  platform::Error Error() const { return platform::Error(message); }
};

// The error envelope.
struct ErrorResponse {
  ErrorJson error;
  static constexpr auto kFields =
      platform::record::Fields(platform::record::Field(&ErrorResponse::error, "error"));
};

}  // namespace quenkit
