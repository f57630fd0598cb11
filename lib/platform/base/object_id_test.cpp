/*
 * Checks hex parsing, printing and generation of ids, with fixed texts and a batch of generated
 * ones.
 */
#include "lib/platform/base/object_id.h"

#include <gtest/gtest.h>

#include <set>

namespace platform {
namespace {

TEST(ObjectId, HexRoundTripIsLowerCase) {
  auto id = ObjectId::FromHex("5F1D7A2B3C4D5E6F708192A3");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Hex(), "5f1d7a2b3c4d5e6f708192a3");
  EXPECT_EQ(id->TimestampSeconds(), 0x5f1d7a2bu);
}

TEST(ObjectId, RejectsMalformedHex) {
  // In turn: empty, 23 characters, 25 characters, then two texts of the right length with
  // characters that are not hexadecimal.
  for (std::string_view bad : {"", "5f1d7a2b3c4d5e6f708192a", "5f1d7a2b3c4d5e6f708192a3b",
                               "5f1d7a2b3c4d5e6f708192ag", "zzzzzzzzzzzzzzzzzzzzzzzz"}) {
    auto id = ObjectId::FromHex(bad);
    ASSERT_FALSE(id.has_value()) << bad;
    EXPECT_EQ(id.error().message(), "the provided hex string is not a valid ObjectID");
  }
}

TEST(ObjectId, GeneratedIdsAreDistinctAndNonZero) {
  std::set<ObjectId> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(ObjectId::Generate());
  // The set drops duplicates, so a full count means that no id was repeated.
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_FALSE(seen.begin()->IsZero());
  EXPECT_TRUE(ObjectId().IsZero());
}

}  // namespace
}  // namespace platform
