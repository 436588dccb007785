#include "support/Text.hpp"

#include <gtest/gtest.h>

namespace velmo::text {
namespace {

// "é" precomposed (U+00E9) and decomposed (e + U+0301 COMBINING ACUTE ACCENT).
const std::string composed = "Caf\xC3\xA9";
const std::string decomposed = "Cafe\xCC\x81";

TEST(Text, CanonicallyEquivalentTextsAreEqualAndHashAlike) {
  EXPECT_TRUE(canonicallyEqual(composed, decomposed));
  EXPECT_EQ(canonicalHash(composed), canonicalHash(decomposed));
  EXPECT_FALSE(canonicallyEqual(composed, "Cafe"));
  EXPECT_FALSE(canonicallyEqual("abc", "ABC"));
  // Compatibility equivalents are different texts: "ﬁ" (U+FB01) is not "fi".
  EXPECT_FALSE(canonicallyEqual("\xEF\xAC\x81", "fi"));
}

TEST(Text, InvalidUTF8ComparesByBytes) {
  EXPECT_TRUE(canonicallyEqual("a\xFF", "a\xFF"));
  EXPECT_FALSE(canonicallyEqual("a\xFF", "a\xFE"));
  EXPECT_EQ(canonicalHash("a\xFF"), canonicalHash("a\xFF"));
}

TEST(Text, TrimsHorizontalWhitespaceOnly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {"  Studio  ", "Studio"},
      {"\tStudio\t", "Studio"},
      {"\xC2\xA0Studio\xE3\x80\x80", "Studio"},            // NO-BREAK SPACE, IDEOGRAPHIC SPACE
      {"\xE2\x80\x83 In  side \xE2\x80\x89", "In  side"},  // EM SPACE, THIN SPACE
      {" \n ", "\n"},                                      // line breaks are not whitespace here
      {"\r\n", "\r\n"},
      {"\xE2\x80\xA8", "\xE2\x80\xA8"},  // LINE SEPARATOR is Zl, not Zs
      {" \t \xC2\xA0", ""},
      {"", ""},
      {" \xFF ", "\xFF"},  // a malformed byte is kept as a character
  };
  for (const auto& c : cases) EXPECT_EQ(trimmingHorizontalWhitespace(c.input), c.expected) << c.input;
}

TEST(Text, LowerCasesEveryCharacter) {
  EXPECT_EQ(lowercased("Com.Example.APP"), "com.example.app");
  EXPECT_EQ(lowercased("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
  EXPECT_EQ(lowercased("a\xFF"
                       "B"),
            "a\xFF"
            "b");
  // Pure ASCII text takes a shorter way; it must agree with the Unicode mapping.
  std::string ascii;
  for (int c = 1; c < 128; ++c) ascii.push_back(static_cast<char>(c));
  EXPECT_EQ(lowercased(ascii) + "\xC3\xA9", lowercased(ascii + "\xC3\x89"));
}

TEST(Text, CountsUserPerceivedCharacters) {
  const struct {
    std::string input;
    std::size_t expected;
  } cases[] = {
      {"", 0},
      {"Velmo", 5},
      {decomposed, 4},
      {"\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", 1},  // a flag: two regional indicators
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1},  // ZWJ family
      {"\xED\x95\x9C\xEA\xB8\x80", 2},                                                  // Hangul syllables
      {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},  // one syllable from conjoining jamo
      {"\r\n", 1},
      {"a\xFF"
       "b",
       3},
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace velmo::text
