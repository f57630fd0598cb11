// The construction check of the commerce handlers' dependencies: a required member that is not
// set fails the handler's New with "<family>: <member> is required", so the server fails at
// start rather than a request dereferencing null.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "lib/platform/base/result.h"

namespace commerce {

struct Required {
  template <class T>
  Required(std::string_view member, const T& value)
      : name(member), present(static_cast<bool>(value)) {}
  std::string_view name;
  bool present;
};

inline platform::Result<void> CheckDeps(std::string_view family,
                                        std::initializer_list<Required> members) {
  for (const Required& m : members) {
    if (!m.present)
      return platform::Fail(std::string(family) + ": " + std::string(m.name) + " is required");
  }
  return platform::Ok();
}

// H::CheckDeps(deps) first, then H's constructor.
template <class H>
platform::Result<std::unique_ptr<H>> New(typename H::Deps deps) {
  if (auto checked = H::CheckDeps(deps); !checked)
    return platform::Fail(std::move(checked.error()));
  return std::make_unique<H>(std::move(deps));
}

}  // namespace commerce
