/*
 * Tests the Regex wrapper on UTF-8 text, where classes such as \w and \d are Unicode-aware but
 * offsets count bytes. It covers groups that may be absent or named, and find_all, replace_all,
 * split and full_match. It also checks that invalid UTF-8 never matches, bad patterns throw
 * std::invalid_argument, one Regex serves several threads, runaway backtracking ends at a limit,
 * and $ holds only at the very end. A subject wrapped in ValidUtf8 must match like a checked one.
 * A ScopedWorkMeter counts calls, bytes and steps only while in scope, without changing any match.
 */
#include "support/regex.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/work_meter.hpp"

namespace tovik {
namespace {

TEST(Regex, UnicodeClassesAndByteOffsets) {
  // (?i) lets the lowercase e in S02e05 match.
  static const Regex re(R"((?i)\bS(\d{1,2})E(\d{1,3})\b)");
  auto m = re.find("Série S02e05 – fin");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->str(1), "02");
  EXPECT_EQ(m->str(2), "05");
  EXPECT_EQ(m->start(), 7u);  // "Série " is 7 bytes
  // The end is one past the last byte: 7 plus the 6 bytes of S02e05.
  EXPECT_EQ(m->end(), 13u);
  static const Regex word(R"(\w+)");
  EXPECT_EQ(word.find("  Straße")->str(), "Straße");
  static const Regex digit(R"(\d+)");
  EXPECT_EQ(digit.find("٣")->str(), "٣") << "\\d is Unicode-aware";
}

TEST(Regex, OptionalGroupsAndNames) {
  // Group 1 is the named x and group 2 the unnamed one. On b7 only group 2 took part, so group 1
  // is nullopt rather than an empty string.
  static const Regex re(R"((?:a(?<x>\d)|b(\d)))");
  auto m = re.find("b7");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->has(1));
  EXPECT_EQ(m->group(1), std::nullopt);
  EXPECT_EQ(m->group(2), "7");
  EXPECT_EQ(re.find("a5")->group("x"), "5");
}

TEST(Regex, FindAllReplaceSplitAndFullMatch) {
  static const Regex ws(R"(\s+)");
  EXPECT_EQ(ws.replace_all("a  b\t\nc", " "), "a b c");
  // Separators are dropped, so "a b  c" splits into a, b and c.
  auto parts = ws.split("a b  c");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[2], "c");
  static const Regex empty("x*");
  // x* matches empty at byte offsets 0, 1 and 3, stepping from 1 over both bytes of é and never
  // into its middle.
  EXPECT_EQ(empty.find_all("aé").size(), 3u) << "empty matches step over whole characters";
  static const Regex year(R"(\d{4})");
  EXPECT_TRUE(year.full_match("2024"));
  // full_match needs the whole subject, so a trailing a fails.
  EXPECT_FALSE(year.full_match("2024a"));
}

TEST(Regex, InvalidUtf8NeverMatchesAndBadPatternsThrow) {
  static const Regex any(".");
  // These bytes are not UTF-8, so not even . matches them.
  EXPECT_FALSE(any.is_match("\xff\xfe"));
  EXPECT_THROW(Regex("("), std::invalid_argument);
}

TEST(Regex, SharedAcrossThreads) {
  static const Regex re(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  // Four threads search 2000 subjects each with one static Regex, and all 8000 must give the right
  // second group.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string s = std::to_string(t) + "-" + std::to_string(i);
        auto m = re.find(s);
        if (m && m->str(2) == std::to_string(i)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 8000);
}

TEST(Regex, CatastrophicPatternStopsAtTheLimit) {
  static const Regex re("(a+)+$");
  // Forty a's and a ! make the nested quantifiers backtrack explosively; the call must end with no
  // match instead of running on.
  EXPECT_FALSE(re.is_match(std::string(40, 'a') + "!"));
}

TEST(Regex, DollarMatchesOnlyAtTheVeryEnd) {
  static const Regex re(R"(^(\w+)$)");
  EXPECT_TRUE(re.is_match("show"));
  EXPECT_FALSE(re.is_match("show\n")) << "no match before a final newline";
  static const Regex spaced(R"(^\w+\s*$)");
  // \s* can take the final newline, so $ still stands at the true end.
  EXPECT_TRUE(spaced.is_match("show\n"));
}

// A subject known to be valid is matched exactly as a checked one, offsets and all.
TEST(Regex, KnownValidSubjectsMatchAsCheckedOnes) {
  static const Regex re(R"((\w+)\s*[-–]\s*(\d+))");
  // The subjects include an empty one and multi-byte letters.
  for (const std::string subject : {"Show – 12 and Ünïcode - 3", "", "no match here", "ééé - 7 ü"}) {
    SCOPED_TRACE(subject);
    const auto checked = re.find_all(subject);
    const auto known = re.find_all(ValidUtf8{subject});
    ASSERT_EQ(known.size(), checked.size());
    for (std::size_t i = 0; i < known.size(); ++i) {
      EXPECT_EQ(known[i].start(), checked[i].start());
      EXPECT_EQ(known[i].str(2), checked[i].str(2));
    }
    EXPECT_EQ(re.is_match(ValidUtf8{subject}), re.is_match(subject));
    // A start offset must stand at a character's first byte: after the first character.
    const std::size_t second = subject.empty() ? 0 : (static_cast<unsigned char>(subject[0]) < 0x80 ? 1 : 2);
    EXPECT_EQ(re.find(ValidUtf8{subject}, second).has_value(), re.find(subject, second).has_value());
    EXPECT_EQ(re.replace_all(ValidUtf8{subject}, "#"), re.replace_all(subject, "#"));
  }
}

// A work meter sees every match call and counts the bytes that each search walked; counting the
// engine's steps runs the pattern in another form, which must find exactly what the fast form
// finds.
TEST(Regex, WorkMeterCountsWithoutChangingMatches) {
  // The second alternative holds a lookbehind, so the counted form must also handle that.
  static const Regex re(R"((?i)\bS(\d{1,2})\s?E(\d{1,3})\b|\s(?<!\s\s)\s*[-|]\s+)");
  const std::vector<std::string> subjects = {"Show S01E02 - Pilot", "s1e2", "none here", "a  |  b", "", "é S02e05"};
  for (const std::string& subject : subjects) {
    SCOPED_TRACE(subject);
    const auto plain = re.find_all(subject);
    WorkMeter meter;
    meter.count_steps = true;
    std::vector<std::size_t> starts;
    // The callback sees the Regex, the whole subject and each search's start offset.
    meter.on_match = [&](const Regex& r, std::string_view s, std::size_t start, bool, bool) {
      EXPECT_EQ(&r, &re);
      EXPECT_EQ(s, subject);
      starts.push_back(start);
    };
    std::vector<RegexMatch> counted;
    {
      ScopedWorkMeter scope(meter);
      counted = re.find_all(subject);
    }
    ASSERT_EQ(counted.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(counted[i].start(), plain[i].start());
      EXPECT_EQ(counted[i].end(), plain[i].end());
      EXPECT_EQ(counted[i].group(1), plain[i].group(1));
    }
    EXPECT_EQ(meter.regex_calls, plain.size() + 1);  // the last search finds nothing
    EXPECT_EQ(starts.size(), meter.regex_calls);
    EXPECT_EQ(meter.regex_bytes, subject.size());   // the searches walk the subject once
    if (!subject.empty()) {
      EXPECT_GT(meter.regex_steps, 0u);
    }
  }
  // Outside the scope nothing is counted.
  WorkMeter idle;
  { ScopedWorkMeter scope(idle); }
  (void)re.find("Show S01E02");
  // A meter whose scope has closed records no calls.
  EXPECT_EQ(idle.regex_calls, 0u);
}

}  // namespace
}  // namespace tovik
