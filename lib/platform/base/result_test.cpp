/*
 * Checks that an Error keeps its kind, code and business text while context is added, and that
 * Result carries either side.
 */
#include "lib/platform/base/result.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, WrapJoinsContextAndKeepsKindCodeAndBusiness) {
  Error inner = Error::Business("provider with ID can't find");
  // The first Wrap copies inner and the second reuses that temporary; the context added last
  // stands first in the message.
  Error outer = inner.Wrap("update failed").Wrap("handler");
  EXPECT_EQ(outer.message(), "handler: update failed: provider with ID can't find");
  ASSERT_TRUE(outer.IsBusiness());
  EXPECT_EQ(*outer.business(), "provider with ID can't find");

  Error dup = Error("E11000 duplicate key", ErrorKind::kDuplicateKey, 11000).Wrap("insert");
  EXPECT_TRUE(dup.Is(ErrorKind::kDuplicateKey));
  EXPECT_EQ(dup.code(), 11000);
  EXPECT_FALSE(dup.IsBusiness());
}

TEST(Error, PlainErrorWithBusinessTextIsNotBusiness) {
  // The business mark comes from the Business factory, not from the wording.
  Error e("provider with ID can't find");
  EXPECT_FALSE(e.IsBusiness());
}

TEST(Result, CarriesValueOrError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail("bad", ErrorKind::kInvalidInput);
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_TRUE(f(false).error().Is(ErrorKind::kInvalidInput));
}

}  // namespace
}  // namespace platform
