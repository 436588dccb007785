/*
 * Pins the exact wording for an empty path, a nested path and a constructed exception.
 */
#include "support/FormatError.hpp"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(FormatError, DamagedTextJoinsThePath) {
  EXPECT_EQ(FormatError::damagedText({}, "No value."), "The file is damaged: No value.");
  EXPECT_EQ(FormatError::damagedText({"devices", "Index 0", "channels"}, "Bad."),
            "The file is damaged at devices \u203A Index 0 \u203A channels: Bad.");
  // Reading through description() also shows the text was composed before the constructor moved
  // its arguments.
  EXPECT_EQ(FormatError(FormatError::Kind::missingKey, {"uid"}, "\"uid\" is missing").description(),
            "The file is damaged at uid: \"uid\" is missing");
}

}  // namespace
}  // namespace velmo
