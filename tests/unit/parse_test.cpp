// Tests of the title parser: the text helpers, the marker and year finders, and the two name
// parsers, as tables of input and expected record.
#include "detect/parse.hpp"

#include <gtest/gtest.h>

#include "detect/parse_patterns.hpp"
#include "support/work_growth.hpp"

#include <cctype>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tovik::detect {

// GoogleTest finds this PrintTo through the type's namespace and uses it to show failing values.
// Only the fields that are set are printed, and an Unknown kind, which has no name, prints as
// "unknown".
void PrintTo(const ParsedTitle& p, std::ostream* os) {
  *os << "{title \"" << p.title << "\"";
  if (p.episode_title) *os << ", episodeTitle \"" << *p.episode_title << "\"";
  if (p.season) *os << ", season " << *p.season;
  if (p.episode) *os << ", episode " << *p.episode;
  if (p.year) *os << ", year " << *p.year;
  *os << ", kind " << media_kind_name(p.kind).value_or("unknown") << "}";
}

// Prints each of the three match alternatives. For SeasonEpisode the order is season, start, end,
// episode, where start and end are byte offsets of the marker.
void PrintTo(const SeasonEpisodeMatch& m, std::ostream* os) {
  if (const auto* se = std::get_if<SeasonEpisode>(&m)) {
    *os << "SeasonEpisode{" << se->season << ", " << se->start << ", " << se->end << ", " << se->episode << "}";
  } else if (const auto* e = std::get_if<EpisodeOnly>(&m)) {
    *os << "EpisodeOnly{" << e->start << ", " << e->end << ", " << e->episode << "}";
  } else {
    *os << "none";
  }
}

namespace {

using std::nullopt;

// One row of a text helper table: a label for the trace, the input, and the exact expected output.
struct TextRow {
  std::string name;
  std::string input;
  std::string expected;
};

// Separators such as dashes, colons, dots, bars, bullets and dashes outside ASCII are trimmed from
// both ends together with white space; separators inside the text and quotes stay. With "-\xff-"
// both dashes go but the invalid byte stays and halts the trim.
TEST(TextHelpers, TrimSeparatorsRemovesSeparatorsAndWhiteSpaceFromBothEnds) {
  const std::vector<TextRow> rows = {
      {"ascii separators", " - Show: Name. _|~,", "Show: Name"},
      {"unicode separators", "\u2013\u2014\u2022\u00B7 Show \u3000\u2022", "Show"},
      {"keeps inner separators", "a - b", "a - b"},
      {"only separators", " -.- ", ""},
      {"quotes are not separators", "\"Show\"", "\"Show\""},
      {"invalid byte stops the trim", "-\xff-", "\xff"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_separators(row.input), row.expected);
  }
}

// Matching and mixed quote kinds are peeled off the ends in layers, but white space is not
// trimmed, so a leading space leaves the quotes in place.
TEST(TextHelpers, TrimQuotesKeepsWhiteSpace) {
  const std::vector<TextRow> rows = {
      {"straight", "\"'Pilot'\"", "Pilot"},
      {"curly and guillemets", "\u00AB\u201C\u2018Pilot\u2019\u201D\u00BB", "Pilot"},
      {"white space stays", " \"Pilot\" ", " \"Pilot\" "},
      {"inner quotes stay", "\"It's\"", "It's"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_quotes(row.input), row.expected);
  }
}

// Runs of white space, including no-break space, em space, ideographic space and NEL (U+0085),
// become one space and are trimmed from the ends; a zero-width space is kept as a character.
TEST(TextHelpers, CollapseWhitespaceJoinsRunsOfUnicodeWhiteSpace) {
  const std::vector<TextRow> rows = {
      {"runs", "  a \t\n b  ", "a b"},
      {"unicode white space", "a\u00A0\u2003\u3000b\u0085", "a b"},
      {"zero-width space is not white space", "a\u200Bb", "a\u200Bb"},
      {"empty", " \t ", ""},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(collapse_whitespace(row.input), row.expected);
  }
}

// The steps run in the order named. For " - \"The  Pilot\" " the separators go first, leaving the
// quoted text; then the quotes go, then the double space collapses, giving "The Pilot". When
// nothing remains the result is nullopt rather than an empty string.
TEST(TextHelpers, TidyTextTrimsSeparatorsThenQuotesThenWhiteSpace) {
  EXPECT_EQ(tidy_text(" - \"The  Pilot\" "), "The Pilot");
  EXPECT_EQ(tidy_text("- \u201C \u201D -"), nullopt);
  EXPECT_EQ(tidy_text(""), nullopt);
}

// Only the text after the last dot is checked, case-insensitively, against known media extensions.
// "show.mkv.part" keeps its ".mkv", a trailing NUL byte stops ".avi" from matching, and ".strm"
// alone leaves an empty string.
TEST(TextHelpers, StripMediaExtensionLooksAtTheLastDotOnly) {
  const std::vector<TextRow> rows = {
      {"upper case", "clip.MKV", "clip"},
      {"unknown extension", "archive.tar.gz", "archive.tar.gz"},
      {"media extension not last", "show.mkv.part", "show.mkv.part"},
      {"two letter extension", "Show.S01E01.ts", "Show.S01E01"},
      {"no dot", "mkv", "mkv"},
      {"only an extension", ".strm", ""},
      {"extension with a NUL byte", std::string("clip.avi\0", 9), std::string("clip.avi\0", 9)},
      {"four letters, one of them different", "clip.m2tx", "clip.m2tx"},
  };
  for (const TextRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(strip_media_extension(row.input), row.expected);
  }
}

// With has_space false, dots and underscores become single spaces unless a dot sits between lone
// digits: "5.1" stays, but "10.5" and "AAC2.0" split because a digit next to another digit or a
// letter is not alone. With has_space true the dots are kept and only underscores change.
TEST(TextHelpers, NormalizeReleaseNameKeepsOnlyTheDotsOfLoneDigits) {
  struct Row {
    std::string input;
    bool has_space;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"5.1", false, "5.1"},
      {"Show.Name.5.1", false, "Show Name 5.1"},
      {"H.264", false, "H 264"},
      {"10.5", false, "10 5"},
      {"AAC2.0", false, "AAC2 0"},
      {"Show.Name", false, "Show Name"},
      {"1.2.3", false, "1.2.3"},  // the tests read the dots as they were
      {"\u00E9.5.1", false, "\u00E9 5.1"},
      {"Show_Name__S01", false, "Show Name S01"},
      {"Dr. No 5.1 x.y", true, "Dr. No 5.1 x.y"},
      {"a_b.c", true, "a b.c"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(normalize_release_name(row.input, row.has_space), row.expected);
  }
}

// The text is cut just before the first release tag, and the space before the tag is kept. With
// generic true, words such as "Netflix" or "S02" also cut. A tag glued to a group ("1080p-NTb")
// still counts, a tag inside brackets does not, and a tag at the start leaves an empty string.
TEST(TextHelpers, CutAtNoiseTokensStopsAtTheFirstTag) {
  struct Row {
    std::string input;
    bool generic;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Pilot Netflix 1080p", true, "Pilot "},
      {"Pilot Netflix 1080p", false, "Pilot Netflix "},
      {"Title x264-GROUP", false, "Title "},
      {"Title 1080p-NTb extra", false, "Title "},
      {"Title (WEB-DL) more", false, "Title (WEB-DL) more"},  // brackets are not trimmed
      {"1080p Title", false, ""},
      {"Title DDP5.1 Atmos", false, "Title "},
      {"Title H.264", false, "Title "},
      {"Title hdr10+", false, "Title "},
      {"The IT Crowd", false, "The "},  // "it" is a source tag, whatever the case
      {"Part S02 Finale", true, "Part "},
      {"Part S02 Finale", false, "Part S02 Finale"},
      {"No tags here", false, "No tags here"},
      {"Title  - 720P", false, "Title  - "},
      {"", false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input + (row.generic ? " generic" : ""));
    EXPECT_EQ(cut_at_noise_tokens(row.input, row.generic), row.expected);
  }
}

// The tag tests look ASCII tokens up in tables; the patterns are the reference. The tokens
// below are every alternative's spellings in three letter cases, each with one character
// added, dropped or changed, and words that look like tags.
TEST(TextHelpers, TagTablesAgreeWithTheirPatterns) {
  // The list includes lookalikes that must disagree with a plain ASCII reading: digits of other
  // scripts, the long s (U+017F) and the Kelvin sign (U+212A), which case-insensitive patterns may
  // fold to ASCII letters.
  std::vector<std::string> seeds = {
      "1080p", "720P", "2160i", "99p", "12345p", "4k", "8K", "uhd", "fhd", "hd", "sd", "hdr", "hdr10", "hdr10+",
      "dv", "dovi", "sdr", "10bit", "8bit", "12bit", "web", "webdl", "web-dl", "webrip", "web-rip", "hdtv", "pdtv",
      "sdtv", "dsr", "bluray", "blu-ray", "bdrip", "brrip", "bd", "dvd", "dvdrip", "dvdscr", "hdrip", "remux",
      "hdcam", "cam", "ts", "telesync", "r5", "x264", "h.265", "x.264", "h264", "hevc", "avc", "xvid", "divx",
      "av1", "vp9", "mpeg2", "aac", "aac2.0", "aac5.1", "ac3", "eac3", "e-ac-3", "dts", "dts-hd", "dd", "ddp",
      "dd5.1", "ddp5.1", "ddp7", "dd.1", "ddp.9", "dd2", "ddp0", "dd0.1", "truehd", "atmos", "flac", "mp3",
      "opus", "5.1", "7.1", "2.0", "proper", "repack", "rerip", "internal", "unrated", "uncut", "remastered",
      "extended", "directors", "dc", "imax", "multi", "multisub", "subbed", "dubbed", "dual", "dual-audio",
      "vostfr", "ita", "eng", "ger", "nf", "amzn", "dsnp", "hmax", "atvp", "hulu", "pcok", "pmtp", "cr", "funi",
      "it", "itunes", "stan", "crav", "nordic", "readnfo", "nfo", "sample", "max", "complete", "limited", "hbo",
      "disney", "amazon", "netflix", "season", "s1", "s01", "s001", "Pilot", "The", "x", "", "-", ".", "+",
      "\u0661\u0660\u0668\u0660p", "dd\u0665", "\u017F01", "\u017Feason", "\u212Aa", "s\u0661", "caf\u00E9"};
  // Each seed spawns its upper-case and first-letter-capitalized forms. Each of those gets every
  // alphabet character appended, prepended and substituted at each position, plus every
  // single-character deletion. The alphabet includes a newline, so both sides must agree on a
  // trailing line break.
  std::vector<std::string> tokens;
  const std::string alphabet = "0123456789abdehipsvx.+-_\n";
  for (const std::string& seed : seeds) {
    std::string upper = seed;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string mixed = seed;
    if (!mixed.empty()) mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
    for (const std::string& base : {seed, upper, mixed}) {
      tokens.push_back(base);
      for (char c : alphabet) {
        tokens.push_back(base + c);
        tokens.push_back(c + base);
        for (std::size_t i = 0; i < base.size(); ++i) {
          std::string changed = base;
          changed[i] = c;
          tokens.push_back(changed);
        }
      }
      for (std::size_t i = 0; i < base.size(); ++i) tokens.push_back(base.substr(0, i) + base.substr(i + 1));
    }
  }
  for (const std::string& token : tokens) {
    SCOPED_TRACE(token);
    // Each token is checked against both tables, and any disagreement with a pattern is reported
    // together with the token.
    EXPECT_EQ(detail::is_release_tag(token), patterns::release_tag().is_match(token));
    EXPECT_EQ(detail::is_generic_token(token), patterns::generic_token().is_match(token));
  }
}

// The bracket walks are hand-written; the patterns are the reference. Every text of up to five
// characters over brackets, a letter and a blank, and longer random ones with a character
// outside ASCII.
TEST(TextHelpers, BracketWalksAgreeWithTheirPatterns) {
  // The list starts with the empty text, and each round extends only the texts added in the
  // previous round. The result is every string of up to five characters over eight symbols:
  // 1+8+64+512+4096+32768 = 37449 texts.
  std::vector<std::string> texts = {""};
  const std::string alphabet = "[](){}a ";
  for (std::size_t length = 1, begin = 0; length <= 5; ++length) {
    const std::size_t end = texts.size();
    for (std::size_t i = begin; i < end; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  // A fixed seed keeps the random texts the same on every run, so a failure can be reproduced.
  std::mt19937 random(42);
  const std::vector<std::string> pieces = {"[", "]", "(", ")", "{", "}", "x", " ", "\u00E9", "[a]", "(b)"};
  for (int n = 0; n < 3000; ++n) {
    std::string text;
    // Each random text joins 0 to 29 pieces; some pieces are already whole groups and one is a
    // two-byte "é".
    for (int k = static_cast<int>(random() % 30); k > 0; --k) text += pieces[random() % pieces.size()];
    texts.push_back(text);
  }
  // The walks write into a caller-owned buffer that is reused for every text, so each call must
  // fully replace what the previous one left.
  std::string out;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Square-bracket groups and round groups are each expected to become a single space, exactly
    // as a replace-all of the reference pattern does.
    detail::blank_bracket_groups(out, text);
    EXPECT_EQ(out, patterns::brackets().replace_all(text, " "));
    detail::blank_round_groups(out, text);
    EXPECT_EQ(out, patterns::parens().replace_all(text, " "));
  }
}

// The whole text must be a season label: surrounding white space is allowed, but trailing words,
// three-digit numbers and non-ASCII digits make the result nullopt.
TEST(TextHelpers, ParseSeasonLabelReadsWholeTextsOnly) {
  EXPECT_EQ(parse_season_label("Season 2"), 2u);
  EXPECT_EQ(parse_season_label("S02"), 2u);
  EXPECT_EQ(parse_season_label("Staffel 3"), 3u);
  EXPECT_EQ(parse_season_label("  temporada 10 "), 10u);
  EXPECT_EQ(parse_season_label("Season 2 Extras"), nullopt);
  EXPECT_EQ(parse_season_label("Season 123"), nullopt);
  EXPECT_EQ(parse_season_label("Season 2\n"), 2u);   // \s* takes the newline
  EXPECT_EQ(parse_season_label("Season \u0662"), nullopt);  // an Arabic-Indic two
}

// Markers are found by several patterns, and the match with the smallest start wins no matter
// which pattern found it. A marker whose season and episode are both zero is passed over, and
// start and end are byte offsets.
TEST(FindSeasonEpisode, FindsTheEarliestCountingMarker) {
  struct Row {
    std::string name;
    std::string input;
    SeasonEpisodeMatch expected;
  };
  const std::vector<Row> rows = {
      {"sxxeyy", "Show S01E02 Pilot", SeasonEpisode{1, 5, 11, 2}},
      {"separator and ep", "Show s1 \u2022 Ep. 7", SeasonEpisode{1, 5, 17, 7}},
      {"double episode", "Show S01E01-E02 x", SeasonEpisode{1, 5, 15, 1}},
      {"nxnn", "Show 1x05", SeasonEpisode{1, 5, 9, 5}},
      {"season words", "Show Saison 2 \u00C9pisode 3", SeasonEpisode{2, 5, 24, 3}},
      {"capitulo", "Serie Temporada 1 Cap\u00EDtulo 9", SeasonEpisode{1, 6, 29, 9}},
      {"first start wins across patterns", "Season 3 Episode 4 then S01E02", SeasonEpisode{3, 0, 18, 4}},
      {"first start wins, other order", "S01E02 then Season 3 Episode 4", SeasonEpisode{1, 0, 6, 2}},
      {"nxnn before sxxeyy", "1x02 S03E04", SeasonEpisode{1, 0, 4, 2}},
      {"season zero counts", "Show S00E05", SeasonEpisode{0, 5, 11, 5}},
      {"zero marker does not count", "Show S00E00 Special", std::monostate{}},
      {"zero marker, later word marker counts", "S00E00 Season 1 Episode 2", SeasonEpisode{1, 7, 25, 2}},
      {"episode only", "Show Episode 12", EpisodeOnly{5, 15, 12}},
      {"episode letter", "Show E05 x", EpisodeOnly{5, 8, 5}},
      {"episode zero is returned", "Ep 0", EpisodeOnly{0, 4, 0}},
      {"inside a word is no marker", "Blues05E02", std::monostate{}},
      {"nothing", "Just a title", std::monostate{}},
      // Offsets are bytes: "Caf\u00E9 " is six bytes, "\u65E5\u672C " seven.
      {"multi-byte before", "Caf\u00E9 S01E02 th\u00E9", SeasonEpisode{1, 6, 12, 2}},
      {"multi-byte both sides", "\u65E5\u672C S2E3\u00B7\u65E5", SeasonEpisode{2, 7, 11, 3}},
      {"multi-byte separator inside", "\u00C9 S01\u00B7E02", SeasonEpisode{1, 3, 11, 2}},
      {"marker at the very end", "\u00E9\u00E9 Episode 3", EpisodeOnly{5, 14, 3}},
      // Digits of other scripts match \d but do not read: the match is passed over.
      {"arabic-indic digits", "Show S\u0660\u0661E\u0660\u0662", std::monostate{}},
      {"arabic-indic then ascii", "Show S\u0660\u0661E\u0660\u0662 S01E03", SeasonEpisode{1, 16, 22, 3}},
      {"devanagari episode", "Episode \u0969", std::monostate{}},
      // "(?i)" folds the long s to "s".
      {"long s marker", "Show \u017F01E02", SeasonEpisode{1, 5, 12, 2}},
      {"long s season word", "\u017Feason 1 Episode 2", SeasonEpisode{1, 0, 19, 2}},
      {"fullwidth nxnn", "Show \uFF11x\uFF10\uFF12", std::monostate{}},
  };
  // The expected value is compared as a whole variant, so a wrong alternative fails even when the
  // numbers agree.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_season_episode(row.input), row.expected);
  }
}

// A year is taken only at the very end after trailing separators, and only when text comes before
// it and it lies in range (2049 does not). "Show  1999  2001" takes 2001 and collapses the rest to
// "Show 1999".
TEST(YearHelpers, StripTrailingYearTakesOnlyAYearAtTheEnd) {
  using Result = std::pair<std::string, std::optional<std::uint32_t>>;
  EXPECT_EQ(strip_trailing_year("Show Name 2019 - "), Result("Show Name", 2019));
  EXPECT_EQ(strip_trailing_year("Show 2019 Name"), Result("Show 2019 Name", nullopt));
  EXPECT_EQ(strip_trailing_year("2019"), Result("2019", nullopt));
  EXPECT_EQ(strip_trailing_year("Show 2049"), Result("Show 2049", nullopt));
  EXPECT_EQ(strip_trailing_year("Show  1999  2001"), Result("Show 1999", 2001));
  EXPECT_EQ(strip_trailing_year("Caf\u00E9 - 1999"), Result("Caf\u00E9", 1999));
  EXPECT_EQ(strip_trailing_year("Show \u0661\u0669\u0669\u0669"), Result("Show \u0661\u0669\u0669\u0669", nullopt));
}

// A bracketed year, round or square and possibly padded, is removed and the white space around the
// gap is collapsed. The year is taken only if other text remains and the year is in range; a bare
// year is ignored.
TEST(YearHelpers, ExtractBracketYearNeedsARestAndAYearInRange) {
  using Result = std::pair<std::string, std::optional<std::uint32_t>>;
  EXPECT_EQ(extract_bracket_year("Show (2010)"), Result("Show", 2010));
  EXPECT_EQ(extract_bracket_year("Show [ 1999 ] Name"), Result("Show Name", 1999));
  EXPECT_EQ(extract_bracket_year("(2010)"), Result("(2010)", nullopt));
  EXPECT_EQ(extract_bracket_year("Show (2040)"), Result("Show (2040)", nullopt));
  EXPECT_EQ(extract_bracket_year("Show  2010"), Result("Show  2010", nullopt));
  EXPECT_EQ(extract_bracket_year("\u00C9t\u00E9 (2001) \u00E0"), Result("\u00C9t\u00E9 \u00E0", 2001));
}

// A parser row: a label, the input, and the whole expected record, or nullopt when no title should
// result.
struct ParseRow {
  std::string name;
  std::string input;
  std::optional<ParsedTitle> expected;
};

// The fields are filled in declaration order: title, episode title, season, episode, year, kind.
ParsedTitle tv(std::string title, std::optional<std::uint32_t> season, std::optional<std::uint32_t> episode,
               std::optional<std::string> episode_title = nullopt, std::optional<std::uint32_t> year = nullopt) {
  return ParsedTitle{std::move(title), std::move(episode_title), season, episode, year, MediaKind::Tv};
}

// A film: a title and an optional year, with no season or episode.
ParsedTitle movie(std::string title, std::optional<std::uint32_t> year) {
  return ParsedTitle{std::move(title), nullopt, nullopt, nullopt, year, MediaKind::Movie};
}

// A record with only a title and a year; the kind defaults to Unknown, and the "bracket year" rows
// pass Movie.
ParsedTitle plain(std::string title, MediaKind kind = MediaKind::Unknown, std::optional<std::uint32_t> year = nullopt) {
  return ParsedTitle{std::move(title), nullopt, nullopt, nullopt, year, kind};
}

// The rows show the rules that pick a kind. Text after the first marker, up to the first tag or
// generic word, becomes the episode title. A lone dash number is an episode and a dash year is a
// film. Four other digits count only after a bracket group, "Episode 3" with no show stays plain,
// and text of only tags or brackets gives nullopt.
TEST(ParseReleaseName, ReadsReleaseNames) {
  const std::vector<ParseRow> rows = {
      {"dotted release", "Show.Name.S01E02.Pilot.1080p.WEB-DL.x264-GRP", tv("Show Name", 1, 2, "Pilot")},
      {"separators around the marker", "Show Name - S01E02 - Pilot", tv("Show Name", 1, 2, "Pilot")},
      {"nxnn", "Show 1x05", tv("Show", 1, 5)},
      {"zero marker falls through", "Show S00E00 Special", plain("Show S00E00 Special")},
      {"earliest marker wins", "Show S01E02 Season 3 Episode 4", tv("Show", 1, 2)},  // "Season" is generic
      {"word marker first", "Show Season 3 Episode 4 S01E02", tv("Show", 3, 4, "S01E02")},
      {"generic word ends the episode title", "Show S02E01 Pilot Netflix", tv("Show", 2, 1, "Pilot")},
      {"empty show before the marker", "S01E02 Pilot", tv("", 1, 2, "Pilot")},
      {"trailing year of the show", "Show 2019 S01E02", tv("Show", 1, 2, nullopt, 2019)},
      {"bracket year wins", "Show (2010) 2019 S01E02", tv("Show", 1, 2, nullopt, 2010)},
      {"episode only with a show", "Show Episode 3 The End", tv("Show", nullopt, 3, "The End")},
      {"episode only without a show", "Episode 3", plain("Episode 3")},
      {"group and dash number", "[Group] Show - 12 [1080p]", tv("Show", nullopt, 12)},
      {"dash number with version and title", "Show - 07v2 - The Title 720p", tv("Show", nullopt, 7, "The Title")},
      {"dash year", "Show - 1999", movie("Show", 1999)},
      {"dash four digits", "Show - 1234", plain("Show - 1234")},
      {"dash four digits after a bracket", "[Grp] Show - 1234", tv("Show", nullopt, 1234)},
      {"dash zero", "Show - 0", plain("Show - 0")},
      {"film year then tags", "Movie Name 2010 1080p BluRay", movie("Movie Name", 2010)},
      {"year at the start", "2012 Movie", plain("2012 Movie")},
      {"later year followed by tags", "Movie 1917 2019 1080p", movie("Movie 1917", 2019)},
      {"later year followed by words", "Movie 1917 2019 Remake", movie("Movie", 1917)},
      {"year out of range", "Film 2049", plain("Film 2049")},
      {"bracket year", "Movie Name (2010)", plain("Movie Name", MediaKind::Movie, 2010)},
      {"bracket year out of range", "Some Title (2040)", plain("Some Title")},
      {"underscores count as spaces", "Show_Name_1x02", tv("Show Name", 1, 2)},
      {"spaced name keeps dots", "Dr. Who S01E01", tv("Dr. Who", 1, 1)},
      {"only tags", "1080p.x264", nullopt},
      {"only brackets", "[Group] (x)", nullopt},
      {"empty", "  ", nullopt},
      {"multi-byte show and title", "\u65E5\u672C\u306E\u756A\u7D44 S01E02 \u6700\u521D\u306E\u8A71",
       tv("\u65E5\u672C\u306E\u756A\u7D44", 1, 2, "\u6700\u521D\u306E\u8A71")},
      {"multi-byte around the dash number", "\u00C9t\u00E9 - 05 - \u00C0 la plage",
       tv("\u00C9t\u00E9", nullopt, 5, "\u00C0 la plage")},
      {"multi-byte film", "Am\u00E9lie 2001 1080p", movie("Am\u00E9lie", 2001)},
      {"arabic-indic year does not read", "Movie \u0662\u0660\u0661\u0660", plain("Movie \u0662\u0660\u0661\u0660")},
      {"newline before the end", "Show - 12\n", tv("Show", nullopt, 12)},
  };
  // parse_release_name returns an optional record; nullopt rows expect no title at all.
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_release_name(row.input), row.expected);
  }
}

TEST(ParseMediaPath, UsesFoldersForShowAndSeason) {
  const std::vector<ParseRow> rows = {
      {"file name alone", "Show.Name.S01E02.Pilot.1080p.WEB-DL.x264-GRP.mkv", tv("Show Name", 1, 2, "Pilot")},
      {"numbered file in season folder", "D:\\TV\\Show Name\\Season 2\\05 - The Title.mkv",
       tv("Show Name", 2, 5, "The Title")},
      {"bracket year file", "Movie Name (2010).mkv", plain("Movie Name", MediaKind::Movie, 2010)},
      {"posix path", "/media/tv/Show/S03/Show.S03E04.mkv", tv("Show", 3, 4)},
      {"url escapes", "file:///C:/TV/Show%20Name/Season%201/E02.mkv", tv("Show Name", 1, 2)},
      {"season folder and episode folder name", "/tv/The Show (2005)/Season 1/Episode 3.mkv",
       tv("The Show", 1, 3, nullopt, 2005)},
      {"untitled marker takes the folder", "/tv/Show Name/S01E02.mkv", tv("Show Name", 1, 2)},
      {"untitled marker keeps its season", "/tv/Show Name/Season 4/S01E02 Pilot.mkv", tv("Show Name", 1, 2, "Pilot")},
      {"titled file wins", "/films/Collection/Movie 2010.mkv", movie("Movie", 2010)},
      {"plain file with folders", "/stuff/Folder/Some Video.mkv", plain("Some Video")},
      {"numbered file under season folders only", "/Season 1/Season 2/05.mkv", tv("05", 2, 5)},
      {"season folders and nothing in the file", "/Season 1/S02/1080p.mkv", nullopt},
      {"numbered file in a release folder", "/tv/Show.S02.1080p/03.mkv", tv("Show S02", nullopt, 3)},
      {"drive only", "C:", plain("C")},
      {"empty", " ", nullopt},
      {"multi-byte folders", "/s\u00E9ries/Caf\u00E9 Th\u00E9\u00E2tre/Saison 3/07 - \u00C9t\u00E9.mkv",
       tv("Caf\u00E9 Th\u00E9\u00E2tre", 3, 7, "\u00C9t\u00E9")},
  };
  for (const ParseRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_media_path(row.input), row.expected);
  }
}

// Unknown has no name, so printing and JSON can leave the kind out.
TEST(ParseMediaPath, MediaKindNames) {
  EXPECT_EQ(media_kind_name(MediaKind::Tv), "tv");
  EXPECT_EQ(media_kind_name(MediaKind::Movie), "movie");
  EXPECT_EQ(media_kind_name(MediaKind::Unknown), nullopt);
}

TEST(ParseMediaPath, InvalidUtf8IsRepairedNotRefused) {
  const auto parsed = parse_media_path("/tv/Show \xff/Season 1/Show \xc3.S01E02.mkv");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, tv("Show \uFFFD", 1, 2));
}

// The inputs are long repeats, every byte value and unclosed constructs. The only checks are that
// parsing finishes, that a path result has a non-empty title, and that any year read lies between
// 1900 and 2035.
TEST(ParseMediaPath, SurvivesHostileInput) {
  std::string markers;
  // 2000 copies of a text that packs every marker, bracket and dash form, so each finder sees many
  // candidate matches.
  for (int i = 0; i < 2000; ++i) markers += "S01E02 1x03 Season 1 Episode 2 (1999) [x] {y} - 12 - ";
  std::string invalid;
  // Every byte value 0 to 255, sixteen times over, so most of the text is not valid UTF-8.
  for (int i = 0; i < 4096; ++i) invalid.push_back(static_cast<char>(i % 256));
  std::string long_words;
  for (int i = 0; i < 20000; ++i) long_words += "word\u00E9 ";
  const std::vector<std::string> inputs = {
      std::string(10000, '.'),
      std::string(10000, '/'),
      std::string(10000, '\\') + "x",
      std::string(100000, 'a'),
      std::string(100000, ' ') + "-" + std::string(100000, ' ') + "1",
      markers,
      invalid,
      long_words,
      "Show S01E0",
      "Show S01E",
      "Show -",
      "Show - ",
      "Show (",
      "Show [1999",
      "\xe2\x80",
      std::string(3000, '(') + std::string(3000, ')'),
      std::string(5000, '-') + " 12",
      "Title " + std::string(5000, '9'),
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 40));
    const auto path = parse_media_path(input);
    const auto name = parse_release_name(input);
    if (path) {
      EXPECT_FALSE(path->title.empty());
    }
    if (name && name->year) {
      EXPECT_TRUE(*name->year >= 1900 && *name->year <= 2035);
    }
    (void)find_season_episode(input);
    (void)cut_at_noise_tokens(input, true);
    (void)normalize_release_name(input, false);
    (void)strip_trailing_year(input);
    (void)extract_bracket_year(input);
    (void)parse_season_label(input);
  }
  // The text helpers take outside text as it is: one that is not UTF-8 matches no pattern.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(find_season_episode("Show S01E02 \xff")));
  EXPECT_EQ(parse_season_label("Season 2 \xff"), nullopt);
  EXPECT_EQ(strip_trailing_year("Film \xff 1999").second, nullopt);
  EXPECT_EQ(extract_bracket_year("Film \xff (1999)").second, nullopt);
  // Unlike the pattern helpers above, the tag cut still works past the invalid byte: it stops at
  // "1080p" and keeps "\xff" in the prefix.
  EXPECT_EQ(cut_at_noise_tokens("Title \xff 1080p x", false), "Title \xff ");
  // A marker at the very end of a long text is still found.
  const auto last = parse_release_name(std::string(10000, '.') + "Show.S01E02");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, tv("Show", 1, 2));
}

// A title longer than any real one is read up to its first 16 KiB, cut where a character
// begins: what stands beyond is not seen, and no half character is left to repair.
TEST(ParseReleaseName, ReadsTheFirst16KiBOfALongTitle) {
  // kMaxTextBytes is the 16 KiB read limit described above.
  const std::size_t bound = detail::kMaxTextBytes;
  // "Show.S01E02." takes 12 of the bound's bytes, so bound - 12 x's remain, written as one "x"
  // plus bound - 13 more.
  EXPECT_EQ(parse_release_name("Show.S01E02." + std::string(3 * bound, 'x')), tv("Show", 1, 2, "x" + std::string(bound - 13, 'x')));
  // The marker begins at byte bound, just past the limit, so the parser sees only the letters and
  // returns a plain title.
  const auto past = parse_release_name(std::string(bound, 'a') + " S01E02");
  ASSERT_TRUE(past.has_value());
  EXPECT_EQ(*past, plain(std::string(bound, 'a')));
  // "é" takes the bound's last byte and the one after it.
  const auto cut = parse_release_name(std::string(bound - 1, 'a') + "\u00E9 Film 1999");
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->title, std::string(bound - 1, 'a'));
  // The limit applies to the whole path: the 18-byte folder prefix leaves bound - 18 b's for the
  // file name, and ".mkv" falls beyond the cut.
  const auto path = parse_media_path("/tv/Show/Season 1/" + std::string(bound, 'b') + ".mkv");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(path->title, std::string(bound - std::string_view("/tv/Show/Season 1/").size(), 'b'));
}

// Every shape of title, ten times longer, costs about ten times the work; a step that read the
// rest of the title again for each year, marker or bracket would cost about a hundred times.
TEST(ParserWork, GrowsInProportionToTheTitle) {
  // Each shape gives a label, a text written once and a piece that is repeated to make the title
  // longer. Several pieces use U+180E, which the names describe as white space that is not
  // collapsed.
  const std::vector<testing::TitleShape> shapes = {
      {"years", "Film ", "1999 "},
      {"years and tags", "Film ", "2001 1080p "},
      {"dotted years", "Film.", "1999."},
      {"years in brackets", "Film ", "(1999) [2000] "},
      {"season markers", "Show ", "S01E02 "},
      {"chained episodes", "Show S01", "E02-"},
      {"1x02 markers", "Show ", "1x02 "},
      {"season words", "Show ", "Season 1 Episode 2 "},
      {"season words without episodes", "Show ", "Season 1 - "},
      {"episode words", "Show ", "Episode 3 "},
      {"dates", "News ", "2020-01-02 "},
      {"bracket groups", "Show ", "[1080p] (2010) {x} "},
      {"opening brackets", "Show ", "[({"},
      {"closing brackets", "Show ", "])}"},
      {"dash numbers", "Show", " - 12"},
      {"dashes", "Show", " - "},
      {"dotted words", "", "Show.Name."},
      {"underscored words", "", "Show_Name_"},
      {"plain words", "", "word "},
      {"one long word", "", "a"},
      {"release tags", "Film ", "1080p x264-GRP "},
      {"long tag-like words", "Film ", "x264x264x264x264x264x264x264x264x264x264x264-"},
      {"quotes", "", "\u00ABShow\u00BB \""},
      {"white space runs", "Show", " \u2003\t "},
      {"white space that is not collapsed", "Show ", "\u180E"},
      {"dash between such white space", "Show", "\u180E-\u180E1"},
      {"dash number, then such white space", "Show - 12 ", "\u180E"},
      {"season word, then such white space", "Show Season 1", "\u180E"},
      {"episode word, then such white space", "Show Episode", "\u180E"},
      {"bracket, then such white space", "Show (", "\u180E"},
      {"digits", "Show ", "9"},
      {"digits of another script", "Show ", "\u0661\u0669\u0669\u0669 "},
      {"long s", "Show ", "\u017Feason "},
      {"folders", "", "Show/Season 1/"},
      {"percent blanks", "", "Show%20"},
      {"invalid UTF-8", "Show ", "\xff"},
  };
  // Each call is a named function that runs one parser on a title and discards the result, so only
  // the work is measured.
  const std::vector<testing::TitleCall> calls = {
      {"parse_media_path", [](const std::string& t) { (void)parse_media_path(t); }},
      {"parse_release_name", [](const std::string& t) { (void)parse_release_name(t); }},
      {"find_season_episode", [](const std::string& t) { (void)find_season_episode(t); }},
      {"cut_at_noise_tokens", [](const std::string& t) { (void)cut_at_noise_tokens(t, true); }},
  };
  // Every shape is run through every call, so each parser is checked against each kind of repeated
  // piece.
  testing::expect_work_grows_in_proportion(shapes, calls);
}

}  // namespace
}  // namespace tovik::detect
