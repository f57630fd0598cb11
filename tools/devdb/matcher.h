// MongoDB query filters: equality with array semantics, dotted paths through arrays and
// numeric components, the comparison, set, element, array and logical operators.
#pragma once

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tools/devdb/error.h"
#include "tools/devdb/value.h"

namespace devdb {

struct MatchNode;

class Matcher {
 public:
  Matcher();
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  static Res<Matcher> Compile(const Value& filter);

  // positional, when given, receives the array index that the positional `$` of an update
  // refers to: the element of the first array through which the filter matched.
  bool Matches(const Value& doc, std::optional<size_t>* positional = nullptr) const;

 private:
  std::unique_ptr<MatchNode> root_;
};

// Compiles a regular expression with MongoDB's options (i, m, s, x); std::regex stands in for
// PCRE, which covers what the system sends (escaped literal text, case-insensitive).
Res<std::shared_ptr<std::regex>> CompileRegex(const std::string& pattern,
                                              const std::string& options);

// std::regex matches by recursion, one stack frame per character for patterns such as "a.*b",
// so a long subject would overflow the stack. Longer subjects are refused: RegexSearch throws
// RegexSubjectTooLong, which the dispatcher turns into an error reply for the command.
constexpr size_t kMaxRegexSubject = 16 * 1024;
struct RegexSubjectTooLong {};
bool RegexSearch(const std::regex& re, const std::string& subject);

}  // namespace devdb
