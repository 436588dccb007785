/*
 * Checks parsing, printing and random generation through the public interface, with the set of
 * random identifiers also exercising the hash and equality.
 */
#include "support/UUID.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace velmo {
namespace {

TEST(UUID, ParsesEitherCaseAndWritesUpperCase) {
  const auto upper = UUID::fromString("7A564C4D-4F00-4000-8000-000000000001");
  const auto lower = UUID::fromString("7a564c4d-4f00-4000-8000-000000000001");
  ASSERT_TRUE(upper && lower);
  EXPECT_EQ(*upper, *lower);
  EXPECT_EQ(lower->uuidString(), "7A564C4D-4F00-4000-8000-000000000001");
  EXPECT_EQ(upper->bytes()[0], 0x7A);
  EXPECT_EQ(upper->bytes()[15], 0x01);
}

TEST(UUID, RejectsEverythingButTheCanonicalForm) {
  // The first five texts fail on length alone. The last four are 36 characters long, so they reach
  // the loop and fail on a wrong separator, a non-hex letter, a leading space and a hyphen in a
  // digit's place.
  for (const char* text : {"", "7A564C4D4F0040008000000000000001", "{7A564C4D-4F00-4000-8000-000000000001}",
                           "7A564C4D-4F00-4000-8000-00000000000", "7A564C4D-4F00-4000-8000-0000000000011",
                           "7A564C4D-4F00-4000-8000_000000000001", "7A564C4D-4F00-4000-8000-00000000000G",
                           " 7A564C4D-4F00-4000-8000-00000000001", "7A564C4D--F00-4000-8000-000000000001"}) {
    EXPECT_FALSE(UUID::fromString(text).has_value()) << text;
  }
}

TEST(UUID, RandomIdentifiersAreVersion4AndDistinct) {
  std::unordered_set<UUID> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto uuid = UUID::random();
    EXPECT_EQ(uuid.bytes()[6] >> 4, 4);
    // The top two bits are 10, which shifted down read as 2.
    EXPECT_EQ(uuid.bytes()[8] >> 6, 2);
    EXPECT_EQ(UUID::fromString(uuid.uuidString()), uuid);
    seen.insert(uuid);
  }
  // A repeated identifier would leave the set smaller.
  EXPECT_EQ(seen.size(), 1000U);
}

}  // namespace
}  // namespace velmo
