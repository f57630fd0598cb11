// Small helpers shared by the validating decoders of the forms (not part of the API).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/record/json.h"

namespace brivkit_models::front::internal {

// The value of a text key as the validators take it: nothing when the key was absent or null.
inline std::optional<std::string> IfPresent(const platform::record::Presence& p,
                                            std::string_view key, const std::string& value) {
  if (!p.Has(key)) return std::nullopt;
  return value;
}

}  // namespace brivkit_models::front::internal
