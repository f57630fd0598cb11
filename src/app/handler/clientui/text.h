// Readers of outside text that the content routes share: the page numbers of a query and the
// Unicode lower-casing that orders group names. No dependencies, so fuzz targets link them
// alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace clientui {

// A decimal integer with an optional sign. The offset: not a number 0, out of range the
// nearest bound. The limit: absent, not a number or out of range -1.
std::int64_t ParseOffset(std::optional<std::string_view> text);
std::int64_t ParseLimit(std::optional<std::string_view> text);

// Unicode lower-casing of UTF-8 text through the C library's UTF-8 tables; bytes that are not
// valid UTF-8 are kept as they are.
std::string LowerUtf8(std::string_view s);

}  // namespace clientui
