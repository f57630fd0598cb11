/*
 * Turns a brand's optional section into a ready generator, with one shared fallback at the end for
 * whatever the branches above do not return.
 */
#include "src/app/generator_sid/select.h"

namespace generator_sid {

std::shared_ptr<const Generator> MakeGeneratorSIDStrategyByType(
    const std::optional<brand::GeneratorSIDStrategy>& section) {
  if (section) {
    // The URL's presence is tested here because it is dereferenced for the factory call below.
    // When the factory refuses, for example length 8, control leaves the if and reaches the final
    // return.
    if (section->type == brand::TypeGeneratorSID::kCustom && section->custom_generator) {
      // The factory's refusal is dropped on purpose: the standard generator takes over.
      if (auto custom = NewCustomerGenerator(section->lenght, *section->custom_generator)) {
        return std::shared_ptr<const Generator>(std::move(*custom));
      }
    } else if (section->type == brand::TypeGeneratorSID::kStandard &&
               section->lenght >= kMinSIDLength) {
      return std::make_shared<StandardGenerator>(section->lenght);
    }
  }
  return std::make_shared<StandardGenerator>(kMinSIDLength);
}

}  // namespace generator_sid
