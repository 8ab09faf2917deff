/*
 * Checks the UTF-8 text helpers: truncation and counting by Unicode scalar value, with each
 * invalid or stray byte counted as one character; quoted prefixes that mark a cut with an
 * ellipsis; trimming of Unicode White_Space only; validation, and repair with U+FFFD; and
 * lower-casing, either full Unicode or ASCII only, plus the ASCII case-insensitive matchers.
 */
#include "support/text.hpp"

#include <gtest/gtest.h>

namespace tovik::text {
namespace {

// Table-driven; SCOPED_TRACE names the row in any failure.
TEST(Text, TruncateCountsScalarValuesNotBytesOrUtf16Units) {
  struct Row {
    const char* name;
    std::string input;
    std::size_t n;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"ascii", "abcdef", 3, "abc"},
      {"shorter than limit", "ab", 5, "ab"},
      {"two-byte", "éàü", 2, "éà"},
      {"outside the BMP", "😀😁😂", 2, "😀😁"},
      {"mixed", "a😀b", 2, "a😀"},
      {"zero", "abc", 0, ""},
      {"invalid bytes count one each", "a\xff\xfe" "b", 3, "a\xff\xfe"},
      {"truncated sequence kept whole", "a\xe2\x82", 2, "a\xe2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // In the last row the incomplete sequence's bytes count one each, like invalid bytes, so "a"
    // and "\xe2" are the two characters kept.
    EXPECT_EQ(truncate_chars(row.input, row.n), row.expected);
  }
}

TEST(Text, QuotedPrefixCutsLongTextsAndMarksTheCut) {
  EXPECT_EQ(quoted_prefix("short"), "short");
  EXPECT_EQ(quoted_prefix(std::string(kQuotedPrefixChars, 'a')), std::string(kQuotedPrefixChars, 'a'));
  // Text longer than kQuotedPrefixChars is cut to that many characters and gets U+2026; text of
  // exactly that length, as in the line above, is left as it is.
  EXPECT_EQ(quoted_prefix(std::string(1'000'000, 'a')), std::string(kQuotedPrefixChars, 'a') + "\u2026");
  // The optional second argument sets the limit: two emoji are kept, then the ellipsis is added.
  EXPECT_EQ(quoted_prefix("😀😁😂", 2), "😀😁\u2026");
}

TEST(Text, CharCountOfMixedText) {
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count("a😀é"), 3u);
  // Each invalid byte counts as one character.
  EXPECT_EQ(char_count("\xff\xff"), 2u);
}

TEST(Text, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("  \t\n abc \r\n"), "abc");
  EXPECT_EQ(trim_white_space("\u00A0\u3000abc\u2003\u205F"), "abc");
  EXPECT_EQ(trim_white_space("\u200Babc"), "\u200Babc");  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space(" \u2028 "), "");
  EXPECT_EQ(trim_white_space_start("  a  "), "a  ");
  EXPECT_EQ(trim_white_space_end("  a  "), "  a");
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(Text, DecodesAndRejectsInvalidSequences) {
  EXPECT_TRUE(is_valid_utf8("héllo 😀"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  // An incomplete sequence becomes one U+FFFD, while each lone invalid byte in the next line
  // becomes one U+FFFD of its own.
  EXPECT_EQ(to_valid_utf8("a\xe2\x82" "b"), "a\uFFFD" "b");
  EXPECT_EQ(to_valid_utf8("\xff\xfe"), "\uFFFD\uFFFD");
  EXPECT_EQ(to_valid_utf8("ok"), "ok");
  // Offset 5 is the end of "a" plus the four-byte emoji; the helper returns the code point ending
  // there and its byte length.
  const DecodedChar d = decode_char_before("a😀", 5);
  EXPECT_EQ(d.value, U'😀');
  EXPECT_EQ(d.size, 4u);
}

TEST(Text, LowerCaseMapping) {
  // The last capital sigma becomes final sigma ς while the first becomes σ; ß has no lower form
  // and stays.
  EXPECT_EQ(to_lower_unicode("ÉCOLE Straße ΣΑΣ"), "école straße σας");
  EXPECT_EQ(to_lower_unicode("ABC"), "abc");
  // Only ASCII letters are lowered; À is left unchanged.
  EXPECT_EQ(to_lower_ascii("ÀB"), "Àb");
  EXPECT_TRUE(equals_ignore_ascii_case("VLC.exe", "vlc.EXE"));
  EXPECT_TRUE(starts_with_ignore_ascii_case("HTTPS://x", "https://"));
  EXPECT_TRUE(ends_with_ignore_ascii_case("movie.MKV", ".mkv"));
  EXPECT_TRUE(contains_ignore_ascii_case("Watch on NETFLIX now", "netflix"));
  EXPECT_FALSE(contains_ignore_ascii_case("abc", "abcd"));
}

}  // namespace
}  // namespace tovik::text
