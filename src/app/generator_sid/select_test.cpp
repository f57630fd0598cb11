/*
 * Runs brand sections through the selection and checks the generator that comes out in two ways:
 * by the length of a SID it makes and by its concrete type. Both are needed, because the two
 * variants produce the same kind of digits and a SID alone does not tell them apart.
 */
#include "src/app/generator_sid/select.h"

#include <gtest/gtest.h>

namespace generator_sid {
namespace {

using brand::TypeGeneratorSID;

// Leaving out url gives a section with no URL at all.
std::optional<brand::GeneratorSIDStrategy> Section(TypeGeneratorSID type, std::int8_t len,
                                                   std::optional<std::string> url = {}) {
  return brand::GeneratorSIDStrategy{type, len, std::move(url)};
}

TEST(MakeGeneratorSIDStrategyByType, LengthAndVariantWithFallbacks) {
  struct Case {
    const char* name;
    std::optional<brand::GeneratorSIDStrategy> section;
    std::size_t length;
    bool custom;
  };
  const std::string url = "https://sid.test/next";
  // The length tells a kept setting from the fallback: standard 11 falls below the minimum and
  // yields 12 digits, while standard 15 keeps its 15 and ignores its URL. Custom 8 is refused by
  // the factory and so comes back as the standard variant.
  const Case cases[] = {
      {"absent", std::nullopt, 12, false},
      {"standard 12", Section(TypeGeneratorSID::kStandard, 12), 12, false},
      {"standard 20", Section(TypeGeneratorSID::kStandard, 20), 20, false},
      {"standard 127", Section(TypeGeneratorSID::kStandard, 127), 127, false},
      {"standard 11", Section(TypeGeneratorSID::kStandard, 11), 12, false},
      {"standard 0", Section(TypeGeneratorSID::kStandard, 0), 12, false},
      {"standard -5", Section(TypeGeneratorSID::kStandard, -5), 12, false},
      {"standard with a URL", Section(TypeGeneratorSID::kStandard, 15, url), 15, false},
      {"custom 20", Section(TypeGeneratorSID::kCustom, 20, url), 20, true},
      {"custom 8", Section(TypeGeneratorSID::kCustom, 8, url), 12, false},
      {"custom without a URL", Section(TypeGeneratorSID::kCustom, 20), 12, false},
      {"custom with an empty URL", Section(TypeGeneratorSID::kCustom, 20, ""), 12, false},
      {"another type", Section(static_cast<TypeGeneratorSID>(2), 20, url), 12, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto generator = MakeGeneratorSIDStrategyByType(c.section);
    ASSERT_NE(generator, nullptr);
    auto sid = generator->GenerateSID();
    ASSERT_TRUE(sid) << sid.error().message();
    EXPECT_EQ(sid->size(), c.length);
    EXPECT_EQ(sid->find_first_not_of("0123456789"), std::string::npos) << *sid;
    // The cast gives null for a StandardGenerator, so the pointer doubles as the answer to which
    // variant was chosen.
    auto* custom = dynamic_cast<const CustomersGenerator*>(generator.get());
    EXPECT_EQ(custom != nullptr, c.custom);
    if (custom) {
      EXPECT_EQ(custom->Url, url);
    }
  }
}

}  // namespace
}  // namespace generator_sid
