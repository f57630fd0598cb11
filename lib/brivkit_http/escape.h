// Text forms the node client puts into URLs and error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brivkit_http {

// A query value: ASCII letters, digits and "-", "_", ".", "~" stay; every other byte becomes
// "%XX" (upper-case hex), a blank included ("%20").
std::string QueryEscape(std::string_view text);

// An id placed into a node path as exactly one segment: the bytes QueryEscape keeps stay, every
// other one is escaped, and the dot segments "." and ".." are escaped too, so no id can climb
// to another path, add a segment or start a query. Ids of hex digits pass unchanged.
std::string PathSegmentEscape(std::string_view id);

// `path` followed by "?offset=%d&limit=%d", then "&name=%s" (name given and not empty),
// "&visible=true|false" (flag given), "&group=%s" (group given and not empty); name and group
// through QueryEscape.
std::string BuildPaginationURL(std::string_view path, long long offset, long long limit,
                               const std::optional<std::string>& name, std::optional<bool> visible,
                               const std::optional<std::string>& group);

// The standard reason phrase of an HTTP status ("Not Found"); "" for a code that has none.
std::string_view StatusText(int status);

// The URL with its user information and the value of every `token` query parameter replaced
// by "xxxxx", for error texts. A text that does not parse as a URL is replaced whole.
std::string RedactUrl(std::string_view url);

}  // namespace brivkit_http
