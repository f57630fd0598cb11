// Text templates in mustache syntax over Boost.JSON data, for HTML pages and e-mails.
//
// Inserted values ({{name}}) are HTML-escaped; a template that really wants raw text says so
// with {{{name}}} or {{& name}}. Data: objects, arrays (sections repeat), strings, numbers
// (written as JSON writes them), booleans and null (null, false and the empty text are falsy,
// so {{#link}}...{{/link}} leaves out what is built around an unset text; booleans themselves
// print nothing). A parsed Template is immutable and may be rendered from any
// number of threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/platform/base/result.h"

namespace platform::tmpl {

class Template {
 public:
  // Errors: "failed to parse template: <reason>".
  static Result<Template> FromString(std::string_view text);
  // Errors: "failed to read template '<path>': <reason>", "failed to parse template '<path>':
  // <reason>".
  static Result<Template> FromFile(const std::filesystem::path& path);

  // Errors: "failed to render template: <reason>".
  Result<std::string> Render(const boost::json::value& data) const;

  struct Parsed;

 private:
  explicit Template(std::shared_ptr<const Parsed> parsed) : parsed_(std::move(parsed)) {}
  std::shared_ptr<const Parsed> parsed_;
};

}  // namespace platform::tmpl
