// The parser's patterns, compiled once on first use and shared by all threads, and the pieces
// that several parser files use: reading captured numbers, the trims, the release-tag tables.
// Depends only on support/regex and support/text.
#include "detect/parse_patterns.hpp"

#include <algorithm>

#include "support/text.hpp"

namespace tovik::detect {
namespace patterns {

const Regex& sxxeyy() {
  static const Regex re(
      R"((?i)\bS(\d{1,2})\s?(?:[:.\-_•·|]\s?)?E(?:p\.?\s?)?(\d{1,3})(?:-?E\d{1,3}|-\d{1,3}\b)*\b)");
  return re;
}

const Regex& nxnn() {
  static const Regex re(R"((?i)\b(\d{1,2})x(\d{2,3})\b)");
  return re;
}

const Regex& season_word() {
  static const Regex re(
      R"((?i)\b(?:Season|Series|Staffel|Saison|Temporada|Stagione)\s*(\d{1,2})\s*(?:[,:.\-–—•·|]\s*)?(?:Episode|Ep\.?|E|Folge|Épisode|Episodio|Cap[ií]tulo)\s*(\d{1,3})\b)");
  return re;
}

const Regex& episode_only() {
  static const Regex re(R"((?i)(?:\b(?:Episode|Ep\.?)\s*(\d{1,3})\b|\bE(\d{1,3})\b))");
  return re;
}

const Regex& season_label() {
  static const Regex re(R"((?i)^\s*(?:Season|Series|Staffel|Saison|Temporada|S)\s*(\d{1,2})\s*$)");
  return re;
}

const Regex& show_dash_number() {
  static const Regex re(R"(^(.+?)\s+-\s+(\d{1,4})(?:v\d)?(?:\s+-\s+(.+))?$)");
  return re;
}

const Regex& year() {
  static const Regex re(R"(\b(19\d{2}|20\d{2})\b)");
  return re;
}

const Regex& bracket_year() {
  static const Regex re(R"([(\[]\s*(19\d{2}|20\d{2})\s*[)\]])");
  return re;
}

const Regex& brackets() {
  static const Regex re(R"(\[[^\]]*\]|\{[^}]*\})");
  return re;
}

const Regex& parens() {
  static const Regex re(R"(\([^)]*\))");
  return re;
}

const Regex& episode_number() {
  static const Regex re(R"((?i)^(?:E|Ep\.?|Episode)?\s?(\d{1,3})(?:\s*[-.]\s*(.+))?$)");
  return re;
}

const Regex& generic_token() {
  static const Regex re(R"((?i)^(max|complete|limited|hbo|disney|amazon|netflix|season|s\d{1,2})$)");
  return re;
}

const Regex& release_tag() {
  static const Regex re(
      R"((?ix)^()"
      R"(\d{3,4}[pi]|4k|8k|uhd|fhd|hd|sd|hdr|hdr10\+?|dv|dovi|sdr|10bit|8bit|12bit|)"
      R"(web|web-?dl|web-?rip|webrip|hdtv|pdtv|sdtv|dsr|bluray|blu-ray|bdrip|brrip|bd|)"
      R"(dvd|dvdrip|dvdscr|hdrip|remux|hdcam|cam|ts|telesync|r5|)"
      R"([xh]\.?26[45]|hevc|avc|xvid|divx|av1|vp9|mpeg2|)"
      R"(aac(2\.0|5\.1)?|ac3|eac3|e-ac-3|dts(-hd)?|dd(p)?(2|5|7)?(\.[0-9])?|ddp?\d?|truehd|atmos|)"
      R"(flac|mp3|opus|5\.1|7\.1|2\.0|)"
      R"(proper|repack|rerip|internal|unrated|uncut|remastered|extended|directors|dc|imax|)"
      R"(multi|multisub|subbed|dubbed|dual|dual-audio|vostfr|ita|eng|ger|)"
      R"(nf|amzn|dsnp|hmax|atvp|hulu|pcok|pmtp|cr|funi|it|itunes|stan|crav|)"
      R"(nordic|readnfo|nfo|sample)"
      R"()$)");
  return re;
}

}  // namespace patterns

namespace detail {
namespace {

bool is_separator_char(char32_t c) {
  switch (c) {
    case U',': case U'-': case U'.': case U':': case U'_': case U'|': case U'~':
    case U'\u00B7': case U'\u2013': case U'\u2014': case U'\u2022':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool is_quote_char(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'\u00AB': case U'\u00BB': case U'\u2018': case U'\u2019':
    case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
}

template <class Pred>
std::string_view trim_chars(std::string_view s, Pred pred) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const text::DecodedChar d = text::decode_char(s, begin);
    if (!d.valid || !pred(d.value)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const text::DecodedChar d = text::decode_char_before(s, end);
    if (!d.valid || !pred(d.value)) break;
    end -= d.size;
  }
  return s.substr(begin, end - begin);
}

bool groups_read(const RegexMatch& m, std::initializer_list<std::size_t> groups) {
  for (std::size_t g : groups) {
    if (m.has(g) && !read_number(m.str(g))) return false;
  }
  return true;
}

}  // namespace

bool is_media_extension(std::string_view extension) {
  return std::any_of(kMediaExtensions.begin(), kMediaExtensions.end(), [&](std::string_view e) {
    return text::equals_ignore_ascii_case(e, extension);
  });
}

std::optional<std::uint32_t> read_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

std::optional<RegexMatch> find_readable(const Regex& re, std::string_view text,
                                        std::initializer_list<std::size_t> number_groups,
                                        std::size_t from) {
  std::size_t pos = from;
  while (pos <= text.size()) {
    std::optional<RegexMatch> m = re.find(ValidUtf8{text}, pos);
    if (!m || groups_read(*m, number_groups)) return m;
    pos = m->start() + 1;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
  }
  return std::nullopt;
}

std::vector<RegexMatch> find_all_readable(const Regex& re, std::string_view text,
                                          std::initializer_list<std::size_t> number_groups) {
  std::vector<RegexMatch> all = re.find_all(ValidUtf8{text});
  std::erase_if(all, [&](const RegexMatch& m) { return !groups_read(m, number_groups); });
  return all;
}

std::string_view trim_separators_view(std::string_view text) { return trim_chars(text, is_separator_char); }

std::string_view trim_quotes_view(std::string_view text) { return trim_chars(text, is_quote_char); }

std::string_view valid_utf8_view(std::string_view text, std::string& storage) {
  if (text::is_valid_utf8(text)) return text;
  storage = text::to_valid_utf8(text);
  return storage;
}

bool in_year_range(std::uint32_t year) { return year >= 1900 && year <= 2035; }

namespace {

// The fixed spellings of the release-tag alternatives (every alternative but "\d{3,4}[pi]"),
// lower case, sorted.
std::vector<std::string> release_tag_spellings() {
  std::vector<std::string> out = {
      "4k", "8k", "uhd", "fhd", "hd", "sd", "hdr", "hdr10", "hdr10+", "dv", "dovi", "sdr", "10bit",
      "8bit", "12bit", "web", "webdl", "web-dl", "webrip", "web-rip", "hdtv", "pdtv", "sdtv", "dsr",
      "bluray", "blu-ray", "bdrip", "brrip", "bd", "dvd", "dvdrip", "dvdscr", "hdrip", "remux",
      "hdcam", "cam", "ts", "telesync", "r5", "x264", "x265", "h264", "h265", "x.264", "x.265",
      "h.264", "h.265", "hevc", "avc", "xvid", "divx", "av1", "vp9", "mpeg2", "aac", "aac2.0",
      "aac5.1", "ac3", "eac3", "e-ac-3", "dts", "dts-hd", "truehd", "atmos", "flac", "mp3", "opus",
      "5.1", "7.1", "2.0", "proper", "repack", "rerip", "internal", "unrated", "uncut",
      "remastered", "extended", "directors", "dc", "imax", "multi", "multisub", "subbed", "dubbed",
      "dual", "dual-audio", "vostfr", "ita", "eng", "ger", "nf", "amzn", "dsnp", "hmax", "atvp",
      "hulu", "pcok", "pmtp", "cr", "funi", "it", "itunes", "stan", "crav", "nordic", "readnfo",
      "nfo", "sample"};
  // "dd(p)?(2|5|7)?(\.[0-9])?" and "ddp?\d?"
  for (std::string_view head : {"dd", "ddp"}) {
    for (std::string_view channels : {"", "2", "5", "7"}) {
      out.push_back(std::string(head) + std::string(channels));
      for (char d = '0'; d <= '9'; ++d) out.push_back(std::string(head) + std::string(channels) + "." + d);
    }
    for (char d = '0'; d <= '9'; ++d) out.push_back(std::string(head) + d);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

bool is_release_tag(std::string_view token) {
  // Tokens with other characters go to the pattern: its \d takes digits of every script and
  // "(?i)" folds the long s and the Kelvin sign to ASCII letters.
  if (!is_ascii(token)) return text::is_valid_utf8(token) && patterns::release_tag().is_match(ValidUtf8{token});
  if (token.size() > 10) return false;  // no alternative is longer
  char lower[10];
  for (std::size_t i = 0; i < token.size(); ++i) lower[i] = text::to_lower_ascii(token[i]);
  const std::string_view key(lower, token.size());
  if ((key.size() == 4 || key.size() == 5) && (key.back() == 'p' || key.back() == 'i') &&
      std::all_of(key.begin(), key.end() - 1, [](char c) { return c >= '0' && c <= '9'; })) {
    return true;
  }
  static const std::vector<std::string> spellings = release_tag_spellings();
  return std::binary_search(spellings.begin(), spellings.end(), key,
                            [](std::string_view a, std::string_view b) { return a < b; });
}

bool is_generic_token(std::string_view token) {
  if (!is_ascii(token)) return text::is_valid_utf8(token) && patterns::generic_token().is_match(ValidUtf8{token});
  if (token.size() > 8) return false;
  const std::string key = text::to_lower_ascii(token);
  for (std::string_view word : {"max", "complete", "limited", "hbo", "disney", "amazon", "netflix", "season"}) {
    if (key == word) return true;
  }
  return (key.size() == 2 || key.size() == 3) && key[0] == 's' &&
         std::all_of(key.begin() + 1, key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace detail

}  // namespace tovik::detect
