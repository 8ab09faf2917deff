// Tests of the window-title clean-up, the site tables and the media-field parser, as tables of
// input and expected record.
#include "detect/fields.hpp"

#include <gtest/gtest.h>

#include "support/work_growth.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace tovik::detect {

// gtest prints ParsedTitle values in failure messages through this overload. It sits in
// tovik::detect rather than in the anonymous namespace so argument-dependent lookup finds it. Only
// the optional fields that are set are printed.
void PrintTo(const ParsedTitle& p, std::ostream* os) {
  *os << "{title \"" << p.title << "\"";
  if (p.episode_title) *os << ", episodeTitle \"" << *p.episode_title << "\"";
  if (p.season) *os << ", season " << *p.season;
  if (p.episode) *os << ", episode " << *p.episode;
  if (p.year) *os << ", year " << *p.year;
  *os << ", kind " << media_kind_name(p.kind).value_or("unknown") << "}";
}

namespace {

using std::nullopt;
using Site = std::optional<std::string_view>;

// Each row gives the text left after cleaning and the site the title named. Unread counters,
// browser names, profiles and tab-group notes are stripped. The rightmost site wins, and a site in
// a suffix beats one in a prefix. A "Watch … Online" wrapper comes off only when a site was found,
// and "Watch" must be capitalised.
TEST(CleanWindowTitle, RemovesCountersSuffixesPrefixesAndWrappers) {
  struct Row {
    std::string name;
    std::string input;
    std::string text;
    Site site;
  };
  // A separator needs white space on both sides. A four-digit counter stays. An unknown last part
  // stays, and a site prefix with nothing after it is kept. U+180E counts as white space for
  // separators and notes but is not trimmed or collapsed, yet it goes with the separator it
  // surrounds. A tab-group note matches with a long s at its end, but only in the last place.
  const std::vector<Row> rows = {
      {"counter and two suffixes", "(2) Show Name - Netflix - Google Chrome", "Show Name", kSiteNetflix},
      {"tab group note", "Show Name | Disney+ and 3 more pages - Microsoft Edge", "Show Name", kSiteDisney},
      {"profile suffix", "Show Name - Profile 1 - Microsoft Edge", "Show Name", nullopt},
      {"personal profile", "Show Name - Personal - Microsoft Edge", "Show Name", nullopt},
      {"site prefix", "Netflix: Show Name", "Show Name", kSiteNetflix},
      {"no site prefix", "Note: Show Name", "Note: Show Name", nullopt},
      {"site prefix with nothing after", "Netflix: ", "Netflix:", nullopt},
      {"watch wrapper with a site", "Watch Show Name Online - Hulu", "Show Name", kSiteHulu},
      {"watch wrapper lower case online", "Watch Show Name online | Peacock", "Show Name", kSitePeacock},
      {"watch wrapper without a site", "Watch Show Name Online", "Watch Show Name Online", nullopt},
      {"watch is case-sensitive", "watch Show Online - Hulu", "watch Show Online", kSiteHulu},
      {"unknown last part stays", "Pilot - Show Name", "Pilot - Show Name", nullopt},
      {"rightmost site wins", "Show - Hulu - Netflix - Firefox", "Show", kSiteNetflix},
      {"suffix site beats prefix site", "Hulu: Show - Netflix", "Show", kSiteNetflix},
      {"prefix site alone", "Max: Show - Chrome", "Show", kSiteMax},
      {"shop domain names prime", "Show - Amazon.com", "Show", kSitePrime},
      {"counter with plus", "(99+) Inbox - Work", "Inbox", nullopt},
      {"counter too long", "(1000) Show", "(1000) Show", nullopt},
      {"no-break and zero-width spaces", "Show\u00A0Name\u200B \u2014 YouTube", "Show Name", kSiteYoutube},
      {"multi-byte title", "\u00C9t\u00E9 \u2022 Caf\u00E9 - Crunchyroll", "\u00C9t\u00E9 \u2022 Caf\u00E9", kSiteCrunchyroll},
      {"separator needs white space", "Show-Netflix", "Show-Netflix", nullopt},
      // U+180E is white space to the patterns but not to the trims and the collapsing.
      {"separator after white space that stays", "Show\u180E\u180E - Netflix", "Show", kSiteNetflix},
      {"separator inside such white space", "Show \u180E-\u180E Netflix", "Show", kSiteNetflix},
      {"tab group note after such white space", "Show\u180E and 2 more pages - Google Chrome", "Show", nullopt},
      {"tab group note in the middle", "Show and 2 more pages x - Chrome", "Show and 2 more pages x", nullopt},
      {"two tab group notes", "Show and 2 more pages - Netflix and 3 more pages - Edge", "Show", kSiteNetflix},
      {"tab group note with a long s", "Show and 2 more page\u017F - Edge", "Show", nullopt},
      {"tab group note only", "and 2 more pages - Edge", "and 2 more pages", nullopt},
      // The title forms of the Linux browsers, as measured under X11.
      {"chromium on linux", "Show Name S01E03 | Netflix - Chromium", "Show Name S01E03", kSiteNetflix},
      {"firefox on linux, em dash", "Show Name S01E03 | Disney+ \u2014 Mozilla Firefox", "Show Name S01E03",
       kSiteDisney},
      {"firefox private window on linux", "Show Name | Hulu \u2014 Mozilla Firefox Private Browsing", "Show Name",
       kSiteHulu},
      {"chrome on linux", "Show Name - YouTube - Google Chrome", "Show Name", kSiteYoutube},
      {"empty", "", "", nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto [text, site] = clean_window_title(row.input);
    EXPECT_EQ(text, row.text);
    EXPECT_EQ(site, row.site);
  }
}

// The whole trimmed name is matched with case ignored. A site name followed by more words gives
// nothing, as does an empty string. Some listed names give kSiteOther.
TEST(SiteName, MatchesWholeDisplayNamesOnly) {
  EXPECT_EQ(site_name("  Disney Plus "), kSiteDisney);
  EXPECT_EQ(site_name("APPLE TV+"), kSiteAppleTv);
  EXPECT_EQ(site_name("amazon.com"), kSitePrime);
  EXPECT_EQ(site_name("MovieBox Pro"), kSiteOther);
  EXPECT_EQ(site_name("Jellyfin"), kSiteJellyfin);
  EXPECT_EQ(site_name("Netflix Show"), nullopt);
  EXPECT_EQ(site_name(""), nullopt);
}

// There are three outcomes. Text that is not a domain or address gives nullopt. A domain with no
// known site gives an empty DomainSite. A matching host gives its site. Hosts match by whole
// labels, so taxmax.com is not max.com. Case, ports and subdomains do not stop a match, and a
// space anywhere rules the text out.
TEST(SiteFromDomain, FindsTheSiteOfABareDomainOrAddress) {
  struct Row {
    std::string input;
    std::optional<DomainSite> expected;
  };
  const std::vector<Row> rows = {
      {"www.netflix.com", DomainSite{kSiteNetflix}},
      {"https://www.youtube.com/watch?v=x", DomainSite{kSiteYoutube}},
      {"youtu.be/abc", DomainSite{kSiteYoutube}},
      {"WWW.DISNEYPLUS.COM", DomainSite{kSiteDisney}},
      {"play.hbomax.com:443/page", DomainSite{kSiteMax}},
      {"max.com", DomainSite{kSiteMax}},
      {"play.max.com", DomainSite{kSiteMax}},
      {"taxmax.com", DomainSite{}},
      {"www.amazon.de", DomainSite{kSitePrime}},
      {"tv.apple.com", DomainSite{kSiteAppleTv}},
      {"app.plex.tv", DomainSite{kSitePlex}},
      {"example.org", DomainSite{}},
      {"  example.org  ", DomainSite{}},
      {"example.invalid", nullopt},
      {"Show Name", nullopt},
      {"netflix", nullopt},
      {"https://netflix.com/title 2", nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(site_from_domain(row.input), row.expected);
  }
}

// Only an address with a scheme can name a site. A site named in the path or the query gives
// nothing. So does a file address, a bare host without a scheme, a numeric host, or an empty
// string.
TEST(SiteOfAddress, ThePageAddressesHostNamesTheSite) {
  struct Row {
    std::string address;
    std::optional<std::string_view> expected;
  };
  const std::vector<Row> rows = {
      {"https://www.youtube.com/watch?v=abc", kSiteYoutube},
      {"http://www.youtube.com:41234/watch?v=abc", kSiteYoutube},
      {"https://WWW.NETFLIX.COM/watch/80990004", kSiteNetflix},
      {"https://www.disneyplus.com/video/x y", kSiteDisney},
      {"https://play.max.com/video", kSiteMax},
      // The host decides, not a path or a query that names a site.
      {"https://www.example.com/www.netflix.com/watch", nullopt},
      {"https://www.example.com/?u=https://www.youtube.com/", nullopt},
      {"file:///media/www.youtube.com.mkv", nullopt},
      {"www.youtube.com/watch", nullopt},  // not an address
      {"http://127.0.0.1:8080/watch", nullopt},
      {"", nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    EXPECT_EQ(site_of_address(row.address), row.expected);
  }
}

// A field that only names an app, service, placeholder or domain becomes empty, after the same
// window-title clean-up. So "(3) Netflix - Google Chrome" empties, while "Show - Google Chrome"
// keeps Show.
TEST(CleanField, EmptiesFieldsThatOnlyNameAnAppServiceOrPlaceholder) {
  struct Row {
    std::string input;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"Netflix", ""},
      {"Unknown Artist", ""},
      {"Google Chrome", ""},
      {"  VLC media player ", ""},
      {"www.netflix.com", ""},
      {"example.org", ""},
      {"Show - Google Chrome", "Show"},
      {"(3) Netflix - Google Chrome", ""},
      {"Show Name", "Show Name"},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    EXPECT_EQ(clean_field(row.input), row.expected);
  }
}

// A named input of five session fields and the parse expected from it; nullopt means nothing
// usable was found.
struct FieldsRow {
  std::string name;
  SessionFields fields;
  std::optional<ParsedTitle> expected;
};

// Builds an expected TV parse. The argument order differs from ParsedTitle's field order, which
// puts episode_title before season.
ParsedTitle tv(std::string title, std::optional<std::uint32_t> season, std::optional<std::uint32_t> episode,
               std::optional<std::string> episode_title = nullopt, std::optional<std::uint32_t> year = nullopt) {
  return ParsedTitle{std::move(title), std::move(episode_title), season, episode, year, MediaKind::Tv};
}

// Builds an expected parse that holds only a title, a kind and an optional year.
ParsedTitle titled(std::string title, MediaKind kind, std::optional<std::uint32_t> year = nullopt) {
  return ParsedTitle{std::move(title), nullopt, nullopt, nullopt, year, kind};
}

TEST(ParseMediaFields, FollowsTheOrderOfAttempts) {
  // The fields in each row are title, subtitle, artist, album and album artist. The groups follow
  // the order in which the parser tries its rules, and the first rule that fits decides. For
  // example, the path form wins over a marker in the subtitle. A film file with an artist becomes
  // the episode title under that artist. An album artist counts only when it matches another
  // field.
  const std::vector<FieldsRow> rows = {
      // Path form.
      {"file name as the title", {"Show.Name.S02E03.1080p.mkv", "", "", "", ""}, tv("Show Name", 2, 3)},
      {"path form beats a marker in the subtitle", {"Show.S01E02.mkv", "S05E06", "", "", ""}, tv("Show", 1, 2)},
      {"a film file with an artist goes on", {"Movie.2010.mkv", "", "Someone", "", ""},
       tv("Someone", nullopt, nullopt, "Movie.2010.mkv")},
      {"a film file without an artist", {"Movie.2010.mkv", "", "", "", ""}, titled("Movie", MediaKind::Movie, 2010)},
      {"spaced name with a media extension", {"Show Name S01E02.MP4", "", "", "", ""}, tv("Show Name", 1, 2)},
      // Marker in a field.
      {"marker in the title, show from the artist", {"S01E04 \u00B7 Kim", "", "Show Name", "", ""},
       tv("Show Name", 1, 4, "Kim")},
      {"marker in the subtitle", {"Kim", "Season 1 Episode 4", "Show Name", "", ""}, tv("Show Name", 1, 4, "Kim")},
      {"show before the marker", {"Show Name (2005) - S01E02 - \"Pilot\"", "", "", "", ""},
       tv("Show Name", 1, 2, "Pilot", 2005)},
      {"trailing year of the show", {"Show 2019 S01E02", "", "", "", ""}, tv("Show", 1, 2, nullopt, 2019)},
      {"episode marker with album season", {"Episode 3", "", "Show", "Season 2", ""}, tv("Show", 2, 3)},
      {"marker in the album", {"Pilot", "", "", "Show S03E01", ""}, tv("Show", 3, 1, "Pilot")},
      {"album artist must appear in another field", {"S01E02", "", "", "", "Show"}, tv("", 1, 2)},
      {"album artist equal to the artist", {"S01E02", "", "Show", "", "Show"}, tv("Show", 1, 2)},
      {"marked field gives no show", {"S01E02", "S01E03", "", "", ""}, tv("", 1, 2)},
      {"multi-byte around the marker", {"\u00C9t\u00E9 S01E02 \u2014 \u00AB\u00C0 la plage\u00BB", "", "", "", ""},
       tv("\u00C9t\u00E9", 1, 2, "\u00C0 la plage")},
      // Show from another field.
      {"season album", {"Pilot", "", "Show Name", "Season 2", ""}, tv("Show Name", 2, nullopt, "Pilot")},
      {"album names the show", {"Pilot", "", "", "Show Name (2010)", ""}, tv("Show Name", nullopt, nullopt, "Pilot", 2010)},
      {"artist equal to the title is no show", {"Show", "", "Show", "", ""}, titled("Show", MediaKind::Unknown)},
      // No title.
      {"noise title, release name from the artist", {"Netflix", "", "Show.S01E02", "", ""}, tv("Show", 1, 2)},
      // Episode-only title.
      {"episode-only title", {"Episode 5 - Show Name (2001)", "", "", "", ""}, tv("Show Name", nullopt, 5, nullopt, 2001)},
      {"episode-only title with nothing after", {"Episode 5", "", "", "", ""}, titled("Episode 5", MediaKind::Unknown)},
      // Release name.
      {"film year from the subtitle", {"Movie Name", "2019", "", "", ""}, titled("Movie Name", MediaKind::Movie, 2019)},
      {"subtitle year out of range", {"Movie Name", "2049", "", "", ""}, titled("Movie Name", MediaKind::Unknown)},
      {"subtitle year only for unknown kinds", {"Movie 2010", "2019", "", "", ""}, titled("Movie", MediaKind::Movie, 2010)},
      {"window title", {"Show Name - S02E05 - Title - Netflix - Google Chrome", "", "", "", ""},
       tv("Show Name", 2, 5, "Title")},
      // Nothing.
      {"all empty", {"", "", "", "", ""}, nullopt},
      {"all noise", {"Netflix", "Google Chrome", "Unknown Artist", "Unknown Album", "youtube.com"}, nullopt},
  };
  for (const FieldsRow& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_media_fields(row.fields), row.expected);
  }
}

// These inputs are built only to stress the code: invalid UTF-8, thousands of separators and
// markers, and long runs of dots, colons and parentheses. Every call just has to return.
TEST(ParseMediaFields, SurvivesHostileInput) {
  std::string invalid;
  // The bytes count down from 255 and repeat every 256, so across 2048 bytes each byte value
  // appears eight times.
  for (int i = 0; i < 2048; ++i) invalid.push_back(static_cast<char>(255 - i % 256));
  std::string separators;
  for (int i = 0; i < 3000; ++i) separators += " - Netflix";
  std::string markers;
  for (int i = 0; i < 2000; ++i) markers += "S01E02 Episode 3 (2001) ";
  const std::vector<std::string> inputs = {invalid, separators, markers, std::string(10000, '.'),
                                           "Netflix: " + std::string(50000, ':') + " ",
                                           "(1) " + std::string(20000, '('), "Show S01E02"};
  for (const std::string& input : inputs) {
    // Only the first 40 bytes label the trace, which keeps failure output short.
    SCOPED_TRACE(input.substr(0, 40));
    (void)clean_window_title(input);
    (void)clean_field(input);
    (void)site_from_domain(input);
    (void)parse_media_fields(SessionFields{input, input, input, input, input});
    (void)parse_media_fields(SessionFields{input, "", "Show", "Season 1", ""});
  }
  // The 0xff byte comes back as U+FFFD. The 5000 spaces before the marker are dropped from the
  // show title, leaving "x" followed by the replacement character.
  const auto last = parse_media_fields(SessionFields{"x \xff " + std::string(5000, ' ') + "S01E02", "", "", "", ""});
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, tv("x \uFFFD", 1, 2));
}

// Any program chooses its window title: ten times a title's length costs about ten times the
// work in every shape, also where suffixes are taken off one by one.
TEST(FieldsWork, GrowsInProportionToTheTitle) {
  // Each shape is a name and two strings. Together they cover separators, browser and site
  // suffixes, tab-group notes, prefixes, counters, wrappers, special white space, markers, episode
  // words, years, domains, paths and invalid UTF-8.
  const std::vector<testing::TitleShape> shapes = {
      {"separators", "Show", " - "},
      {"browser suffixes", "Show", " - Profile 2"},
      {"site suffixes", "Show", " | Netflix"},
      {"tab group notes", "Show", " - Profile 1 and 3 more pages"},
      {"unknown suffixes", "Show", " - Pilot"},
      {"site prefixes", "", "Netflix: "},
      {"counters", "", "(3) "},
      {"watch wrappers", "Watch ", "Show Online "},
      {"zero-width and no-break spaces", "Show", "\u200B\u00A0"},
      {"white space that is not collapsed", "Show ", "\u180E"},
      {"separators between such white space", "Show", "\u180E-\u180E"},
      {"markers", "Show ", "S01E02 "},
      {"episode words", "", "Episode 4 - "},
      {"years", "Film ", "1999 "},
      {"domains", "", "www.netflix."},
      {"paths", "", "Show.S01E02/"},
      {"invalid UTF-8", "Show ", "\xff"},
  };
  // Each call runs one entry point on a title. The four are: the clean-up alone, the parser with
  // the title as its only field, the title in all five fields, and the show taken from the artist
  // beside a season album.
  const std::vector<testing::TitleCall> calls = {
      {"clean_window_title", [](const std::string& t) { (void)clean_window_title(t); }},
      {"window title", [](const std::string& t) { (void)parse_media_fields(SessionFields{t, "", "", "", ""}); }},
      {"five fields", [](const std::string& t) { (void)parse_media_fields(SessionFields{t, t, t, t, t}); }},
      {"show in the artist", [](const std::string& t) { (void)parse_media_fields(SessionFields{t, "", t, "Season 1", ""}); }},
  };
  testing::expect_work_grows_in_proportion(shapes, calls);
}

}  // namespace
}  // namespace tovik::detect
