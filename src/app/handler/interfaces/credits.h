// The operator's device-credit pool, asked before a free subscriber is made.
#pragma once

#include <cstdint>
#include <optional>

#include "lib/platform/base/result.h"

namespace interfaces {

class CreditChecker {
 public:
  virtual ~CreditChecker() = default;
  // Whether a free subscriber with `devices` devices fits the pool; `allocated` is what an
  // earlier grant of the same subscriber already holds (none for a new one).
  virtual platform::Result<bool> AllowToCreateFreeSubscriber(
      std::uint64_t devices, std::optional<std::uint64_t> allocated) const = 0;
};

}  // namespace interfaces
