// A text in double quotes with backslash escapes, as the system's error texts quote a received
// key or value.
#pragma once

#include <string>
#include <string_view>

namespace brivkit::front {

// Double quotes, backslash escapes, \x for bytes that are not printable or not UTF-8.
std::string Quote(std::string_view s);

}  // namespace brivkit::front
