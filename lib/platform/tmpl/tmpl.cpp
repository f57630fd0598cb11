#include "lib/platform/tmpl/tmpl.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <kainjow/mustache.hpp>

namespace platform::tmpl {

namespace mustache = kainjow::mustache;

struct Template::Parsed {
  mustache::mustache tree;
};

namespace {

mustache::data ToData(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      mustache::data obj{mustache::data::type::object};
      for (const auto& kv : v.get_object()) obj.set(std::string(kv.key()), ToData(kv.value()));
      return obj;
    }
    case boost::json::kind::array: {
      mustache::data list{mustache::data::type::list};
      for (const auto& item : v.get_array()) list.push_back(ToData(item));
      return list;
    }
    case boost::json::kind::string:
      // An empty text is falsy (as false, it still prints as nothing).
      if (v.get_string().empty()) return mustache::data(false);
      return mustache::data(std::string(v.get_string()));
    case boost::json::kind::int64:
      return mustache::data(fmt::format("{}", v.get_int64()));
    case boost::json::kind::uint64:
      return mustache::data(fmt::format("{}", v.get_uint64()));
    case boost::json::kind::double_:
      return mustache::data(fmt::format("{}", v.get_double()));
    case boost::json::kind::bool_:
      return mustache::data(v.get_bool());
    case boost::json::kind::null:
      break;
  }
  return mustache::data(false);
}

Result<std::shared_ptr<const Template::Parsed>> Parse(std::string_view text) {
  try {
    auto parsed =
        std::make_shared<Template::Parsed>(Template::Parsed{mustache::mustache(std::string(text))});
    if (!parsed->tree.is_valid())
      return Fail(parsed->tree.error_message(), ErrorKind::kInvalidInput);
    return parsed;
  } catch (const std::exception& e) {
    return Fail(e.what(), ErrorKind::kInvalidInput);
  }
}

}  // namespace

Result<Template> Template::FromString(std::string_view text) {
  auto parsed = Parse(text);
  if (!parsed) return Fail(std::move(parsed.error()).Wrap("failed to parse template"));
  return Template(std::move(*parsed));
}

Result<Template> Template::FromFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return Fail(
        fmt::format("failed to read template '{}': {}", path.string(), std::strerror(errno)),
        ErrorKind::kNotFound);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("failed to read template '{}': read error", path.string()));
  auto parsed = Parse(text.str());
  if (!parsed)
    return Fail(std::move(parsed.error())
                    .Wrap(fmt::format("failed to parse template '{}'", path.string())));
  return Template(std::move(*parsed));
}

Result<std::string> Template::Render(const boost::json::value& data) const {
  try {
    // Rendering records failures (a broken partial) in the tree itself, so each call works on
    // its own copy and the shared parse stays valid for every other caller.
    mustache::mustache tree = parsed_->tree;
    std::string out = tree.render(ToData(data));
    if (!tree.is_valid()) return Fail("failed to render template: " + tree.error_message());
    return out;
  } catch (const std::exception& e) {
    return Fail(std::string("failed to render template: ") + e.what());
  }
}

}  // namespace platform::tmpl
