// Generators of subscriber IDs (SIDs): the numeric codes by which subscribers can log in.
//
// Both variants draw `Len` digits uniformly from "0123456789" with a secure random source;
// leading zeros occur. Uniqueness is not tested here: the subscriber store's unique index on the
// SID refuses a duplicate when the subscriber is saved. Immutable after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lib/platform/base/result.h"

namespace generator_sid {

// The shortest SID a configured generator may make.
inline constexpr std::int8_t kMinSIDLength = 12;

class Generator {
 public:
  virtual ~Generator() = default;
  // A length below 1 fails with "invalid length" (the factories never build one).
  virtual platform::Result<std::string> GenerateSID() const = 0;
};

class StandardGenerator final : public Generator {
 public:
  explicit StandardGenerator(std::int8_t len) : Len(len) {}
  platform::Result<std::string> GenerateSID() const override;

  std::int8_t Len;
};

// Configured with the URL of an outside generator, which takes no part in generating: the SIDs
// are made like the standard ones.
class CustomersGenerator final : public Generator {
 public:
  CustomersGenerator(std::int8_t len, std::string url) : Len(len), Url(std::move(url)) {}
  platform::Result<std::string> GenerateSID() const override;

  std::int8_t Len;
  std::string Url;
};

// A length below 12: "lenght of sid shoult be more or equel 12"; an empty URL: "invalid url".
platform::Result<std::unique_ptr<CustomersGenerator>> NewCustomerGenerator(std::int8_t len,
                                                                           std::string url);

}  // namespace generator_sid
