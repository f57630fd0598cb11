// Which SID generator a brand gets from its `generator_sid` section.
#pragma once

#include <memory>
#include <optional>

#include "src/app/generator_sid/generator.h"
#include "src/app/brand/brand.h"

namespace generator_sid {

// Type 1 with `custom_generator`: NewCustomerGenerator(lenght, URL); type 0 with `lenght` from
// 12 to 127: StandardGenerator of that length. Everything else (absent, a length below 12 or
// negative, type 1 without a URL or with a length NewCustomerGenerator refuses, another type)
// gives StandardGenerator(kMinSIDLength). The fallback is silent: sign-up must keep working.
std::shared_ptr<const Generator> MakeGeneratorSIDStrategyByType(
    const std::optional<brand::GeneratorSIDStrategy>& section);

}  // namespace generator_sid
