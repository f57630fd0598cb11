// MongoDB query filters: equality with array semantics, dotted paths through arrays and
// numeric components, the comparison, set, element, array and logical operators.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/devdb/error.h"
#include "tools/devdb/value.h"

namespace re2 {
class RE2;
}

namespace devdb {

struct MatchNode;

struct MatchError {
  MongoError error;
};

class Matcher {
 public:
  Matcher();
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  static Res<Matcher> Compile(const Value& filter);

  // Throws MatchError when an $expr fails on the document (a type error, say): MongoDB fails
  // the whole command then, and so does the dispatcher.
  // positional, when given, receives the array index that the positional `$` of an update
  // refers to: the element of the first array through which the filter matched.
  bool Matches(const Value& doc, std::optional<size_t>* positional = nullptr) const;

 private:
  std::unique_ptr<MatchNode> root_;
};

// Compiles a regular expression with MongoDB's options (i, m, s; x and u are accepted and have
// no effect) on RE2: linear time in the subject, no recursion, so no pattern or subject can
// exhaust the stack or hold a lock for ever. What RE2 lacks (backreferences, lookaround,
// atomic groups, possessive quantifiers) is refused with MongoDB's bad-pattern error (51091).
Res<std::shared_ptr<const re2::RE2>> CompileRegex(const std::string& pattern,
                                                  const std::string& options);
bool RegexSearch(const re2::RE2& re, const std::string& subject);

// MongoDB refuses longer patterns.
constexpr size_t kMaxRegexPattern = 32764;

}  // namespace devdb
