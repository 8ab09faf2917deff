/*
 * Checks the semantic version parser, its printer and its ordering. Valid texts split into major,
 * minor and patch numbers, dot-separated pre-release identifiers and build metadata, and print
 * back to the same text. Invalid texts give one error form that quotes the text. Precedence is
 * checked over every pair of an ascending list, and build metadata is shown to play no part in it.
 */
#include "app/semver.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace tovik {
namespace {

TEST(SemVer, ParsesValidVersions) {
  struct Row {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre;
    std::string build;
  };
  // The last row is the largest 64-bit value; its neighbour one above it, in the invalid list,
  // shows that overflow is refused rather than wrapped.
  const std::vector<Row> rows = {
      {"0.1.5", 0, 1, 5, {}, ""},
      {"10.20.30", 10, 20, 30, {}, ""},
      {"1.0.0-alpha", 1, 0, 0, {"alpha"}, ""},
      {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, ""},
      {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, ""},
      {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, ""},
      {"1.0.0-rc.1+build.001", 1, 0, 0, {"rc", "1"}, "build.001"},
      {"1.0.0+20130313144700", 1, 0, 0, {}, "20130313144700"},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto v = parse_semver(row.text);
    ASSERT_TRUE(v.has_value()) << v.error();
    EXPECT_EQ(v->major, row.major);
    EXPECT_EQ(v->minor, row.minor);
    EXPECT_EQ(v->patch, row.patch);
    EXPECT_EQ(v->pre_release, row.pre);
    EXPECT_EQ(v->build, row.build);
    // Printing the parsed value must give back the exact input, so no part may be normalised or
    // dropped.
    EXPECT_EQ(semver_to_string(*v), row.text);
  }
}

TEST(SemVer, RefusesInvalidVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3",
                           "1.02.3", "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b",
                           "1.2.3-a_b", "1.2.3+a+b", "1.2.-3", "-1.2.3", "1.2.3-+",
                           "18446744073709551616.0.0", "a.b.c"}) {
    SCOPED_TRACE(text);
    auto v = parse_semver(text);
    ASSERT_FALSE(v.has_value());
    // Short texts are quoted whole; the empty text gives quotes with nothing between them.
    EXPECT_EQ(v.error(), "\"" + std::string(text) + "\" is not a semantic version");
  }
  // A version text from an update server is quoted by its first characters only.
  const std::string huge = "1.0.0-" + std::string(1'000'000, '!');
  // The million-character text is cut by the same prefix rule the servers use, so the error stays
  // short.
  EXPECT_EQ(parse_semver(huge).error(), "\"" + text::quoted_prefix(huge) + "\" is not a semantic version");
}

TEST(SemVer, OrdersByPrecedence) {
  // Each version ranks strictly below the next.
  const std::vector<std::string> ascending = {
      "0.1.4",         "0.1.5-alpha",  "0.1.5",        "0.1.10",       "0.2.0",
      "1.0.0-alpha",   "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",        "1.0.1",        "1.1.0",
      "2.0.0-1",       "2.0.0-2",      "2.0.0-10",     "2.0.0-99999999999999999999999", "2.0.0-a",
      "2.0.0",         "10.0.0"};
  // Every pair is compared, including each version with itself, so i <=> j checks less, equal and
  // greater at once. The list shows numeric identifiers compare by value ("2" below "10"), even
  // past 64 bits ("99999999999999999999999" below "a"), and rank below alphanumeric ones.
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      SCOPED_TRACE(ascending[i] + " vs " + ascending[j]);
      auto a = parse_semver(ascending[i]);
      auto b = parse_semver(ascending[j]);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(compare_semver(*a, *b), i <=> j);
    }
  }
}

TEST(SemVer, IgnoresBuildMetadataInTheOrder) {
  auto a = parse_semver("1.0.0+linux");
  auto b = parse_semver("1.0.0+windows.7");
  ASSERT_TRUE(a && b);
  // Different build texts on equal versions compare equal, not merely unordered.
  EXPECT_EQ(compare_semver(*a, *b), std::strong_ordering::equal);
}

}  // namespace
}  // namespace tovik
