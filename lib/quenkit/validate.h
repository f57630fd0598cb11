// The text validators of the validating decoders, and the random text generator behind
// subscriber IDs and generated passwords.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace quenkit {

// Absent: "<label> is required"; blank after trimming Unicode white space: "<label> cannot be
// empty or whitespace only".
platform::Result<void> ValidateNotEmpty(const std::optional<std::string>& value,
                                        std::string_view label);

// Absent: "<label> is required"; blank: "<label> cannot be empty"; not exactly one RFC 5322
// address (bare, or a display name with the address in angle brackets): "invalid <label>
// format: <parser message>".
platform::Result<void> ValidateEmail(const std::optional<std::string>& value,
                                     std::string_view label);

// The address parser behind ValidateEmail; returns the addr-spec.
platform::Result<std::string> ParseMailAddress(std::string_view text);

// `length` characters drawn uniformly from the bytes of `alphabet` with a cryptographically
// secure source. A length below 1: "invalid length"; an empty alphabet: "invalid alphabet".
platform::Result<std::string> Generate(std::int64_t length, std::string_view alphabet);

// The one form of an e-mail address the system stores and looks up: ASCII letters lower-cased,
// every other byte as it is. Applied before every write and every lookup of an account's
// address, so an address typed with capitals finds the account.
std::string NormalizeEmail(std::string_view email);

// Unicode white space removed at both ends (UTF-8).
std::string_view TrimSpace(std::string_view s);

}  // namespace quenkit
