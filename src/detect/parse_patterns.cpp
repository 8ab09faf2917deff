// The parser's patterns, compiled once on first use and shared by all threads, and the pieces
// that several parser files use: reading captured numbers, the trims, the release-tag tables.
// Depends only on support/regex and support/text.
#include "detect/parse_patterns.hpp"

#include <algorithm>
#include <cstring>

#include "support/text.hpp"
#include "support/work_meter.hpp"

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

// As written, but the show ends only where a run of white space begins (or after the first
// character): a run of white space that is not collapsed (U+180E) would otherwise be read again
// from each of its characters. A show that ends inside a run gives a match only when one that
// ends at the run's start does ("-" is no white space), so the first match is the same. The
// look-ahead lets most places fail before the look-behinds are tried.
const Regex& show_dash_number() {
  static const Regex re(R"(^(.+?)(?=\s)(?:(?<!\s)|(?<=^.))\s+-\s+(\d{1,4})(?:v\d)?(?:\s+-\s+(.+))?$)");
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

// The ASCII separators of `trim_separators`: white space and , - . : _ | ~
constexpr std::array<bool, 128> kAsciiSeparator = [] {
  std::array<bool, 128> table{};
  for (char c : std::string_view("\t\n\v\f\r ,-.:_|~")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// The two trims' character tests as types of their own, so that trim_chars inlines them: a
// trim runs several times per title and mostly tests one or two ASCII bytes.
struct IsSeparator {
  bool ascii(unsigned char byte) const { return kAsciiSeparator[byte]; }
  bool operator()(char32_t c) const { return is_separator_char(c); }
};

bool is_quote_char(char32_t c) {
  switch (c) {
    case U'"': case U'\'': case U'\u00AB': case U'\u00BB': case U'\u2018': case U'\u2019':
    case U'\u201C': case U'\u201D':
      return true;
    default:
      return false;
  }
}

struct IsQuote {
  bool ascii(unsigned char byte) const { return byte == '"' || byte == '\''; }
  bool operator()(char32_t c) const { return is_quote_char(c); }
};

template <class Pred>
std::string_view trim_chars(std::string_view s, Pred pred) {
  // ASCII bytes are tested as they stand; other characters are decoded.
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto byte = static_cast<unsigned char>(s[begin]);
    if (byte < 0x80) {
      if (!pred.ascii(byte)) break;
      ++begin;
      continue;
    }
    const text::DecodedChar d = text::decode_char(s, begin);
    if (!d.valid || !pred(d.value)) break;
    begin += d.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    const auto byte = static_cast<unsigned char>(s[end - 1]);
    if (byte < 0x80) {
      if (!pred.ascii(byte)) break;
      --end;
      continue;
    }
    const text::DecodedChar d = text::decode_char_before(s, end);
    if (!d.valid || !pred(d.value)) break;
    end -= d.size;
  }
  count_scanned(begin + (s.size() - end) + 2);
  return s.substr(begin, end - begin);
}

}  // namespace

bool is_separator_char(char32_t c) {
  if (c < 0x80) return kAsciiSeparator[c];
  switch (c) {
    case U'\u00B7': case U'\u2013': case U'\u2014': case U'\u2022':
      return true;
    default:
      return text::is_white_space(c);
  }
}

bool groups_read(const RegexMatch& m, std::initializer_list<std::size_t> groups) {
  for (std::size_t g : groups) {
    if (m.has(g) && !read_number(m.str(g))) return false;
  }
  return true;
}

bool is_media_extension(std::string_view extension) {
  // Each extension of two to four letters as one 64-bit word: its lower-case bytes, and its
  // length above them (so that a NUL byte is no padding): a look-up is one word and a few
  // comparisons.
  static constexpr auto word_of = [](std::string_view e) {
    std::uint64_t word = static_cast<std::uint64_t>(e.size()) << 32;
    for (std::size_t b = 0; b < e.size(); ++b) {
      const char c = e[b];
      const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(lower)) << (8 * b);
    }
    return word;
  };
  static constexpr auto kWords = [] {
    std::array<std::uint64_t, kMediaExtensions.size()> words{};
    for (std::size_t i = 0; i < kMediaExtensions.size(); ++i) words[i] = word_of(kMediaExtensions[i]);
    return words;
  }();
  if (extension.size() < 2 || extension.size() > 4) return false;  // "ts" .. "m2ts"
  return std::find(kWords.begin(), kWords.end(), word_of(extension)) != kWords.end();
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
  // One named result, returned as it stands (no copy of the match on the way out).
  std::optional<RegexMatch> m = from <= text.size() ? re.find(ValidUtf8{text}, from) : std::optional<RegexMatch>();
  while (m && !groups_read(*m, number_groups)) {
    std::size_t pos = m->start() + 1;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    if (pos > text.size()) {
      m.reset();
      break;
    }
    m = re.find(ValidUtf8{text}, pos);
  }
  return m;
}

std::string_view trim_separators_walk(std::string_view text) { return trim_chars(text, IsSeparator{}); }

std::string_view trim_quotes_view(std::string_view text) { return trim_chars(text, IsQuote{}); }

std::string_view trim_blanks(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(' ');
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end + 1 - begin);
}

std::string_view tidy_collapsed(std::string_view text) {
  return trim_blanks(trim_quotes_view(trim_separators_view(text)));
}

std::string_view within_bound(std::string_view text) {
  if (text.size() <= kMaxTextBytes) return text;
  std::size_t cut = kMaxTextBytes;
  // Back to the first byte of the character that the bound falls in (at most three steps).
  for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
  return text.substr(0, cut);
}

std::string_view valid_utf8_view(std::string_view text, std::string& storage) {
  text = within_bound(text);
  if (text::is_valid_utf8(text)) return text;
  storage = text::to_valid_utf8(text);
  return storage;
}

bool in_year_range(std::uint32_t year) { return year >= 1900 && year <= 2035; }

bool is_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;  // a byte with its top bit set
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

std::size_t find_either(std::string_view text, char a, char b, std::size_t from) {
  if (from >= text.size()) return std::string_view::npos;
  const char* const end = text.data() + text.size();
  const char* const hit = std::find_if(text.data() + from, end, [&](char c) { return c == a || c == b; });
  count_scanned(static_cast<std::size_t>(hit - (text.data() + from)) + (hit != end ? 1 : 0));
  return hit == end ? std::string_view::npos : static_cast<std::size_t>(hit - text.data());
}

bool may_hold_year(std::string_view text) {
  // Each "1" or "2" (std::find_if), then the byte after it.
  const char* const begin = text.data();
  const char* const last = begin + text.size();
  auto leads = [](char c) { return c == '1' || c == '2'; };
  for (const char* p = std::find_if(begin, last, leads); p != last && p + 1 != last; p = std::find_if(p + 1, last, leads)) {
    if (p[1] == (*p == '1' ? '9' : '0')) {
      count_scanned(static_cast<std::size_t>(p - begin) + 2);
      return true;
    }
  }
  count_scanned(text.size());
  return false;
}

bool may_hold_bracket_year(std::string_view text) {
  return find_either(text, '(', '[') != std::string_view::npos && may_hold_year(text);
}

namespace {

// The fixed spellings of the release-tag alternatives (every alternative but "\d{3,4}[pi]"),
// lower case.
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

// The spellings in an open-addressing hash table. A key is a spelling of at most 15 bytes,
// padded with zeros and followed by its length, read as two 64-bit words: a look-up hashes
// the lower-cased token's two words and compares one or two entries.
struct TagKey {
  std::uint64_t low = 0;
  std::uint64_t high = 0;  // never 0 for a spelling: its last byte is the length
  bool operator==(const TagKey&) const = default;

  // `lower` holds `size` <= 15 bytes, already in lower case.
  static TagKey of(const char* lower, std::size_t size) {
    char bytes[16] = {};
    std::memcpy(bytes, lower, size);
    bytes[15] = static_cast<char>(size);
    TagKey key;
    std::memcpy(&key.low, bytes, 8);
    std::memcpy(&key.high, bytes + 8, 8);
    return key;
  }
};

class TagTable {
 public:
  TagTable() {
    for (const std::string& s : release_tag_spellings()) {
      const TagKey key = TagKey::of(s.data(), s.size());
      std::size_t slot = slot_of(key);
      while (slots_[slot].high != 0) slot = (slot + 1) & (kSlots - 1);
      slots_[slot] = key;
    }
  }

  bool contains(const TagKey& key) const {
    for (std::size_t slot = slot_of(key);; slot = (slot + 1) & (kSlots - 1)) {
      if (slots_[slot] == key) return true;
      if (slots_[slot].high == 0) return false;
    }
  }

 private:
  static constexpr std::size_t kSlotBits = 9;  // 512 slots, about twice the spellings
  static constexpr std::size_t kSlots = std::size_t{1} << kSlotBits;

  static std::size_t slot_of(const TagKey& key) {
    return static_cast<std::size_t>(((key.low * 0x9E3779B97F4A7C15ull) ^ (key.high * 0xC2B2AE3D27D4EB4Full)) >>
                                    (64 - kSlotBits));
  }

  std::array<TagKey, kSlots> slots_{};
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// No alternative of the tag patterns takes more than ten characters ("dual-audio"), nor the
// generic words more than eight ("complete"), and a character that one of them takes is at most
// four bytes long (a digit of another script, or a letter that "(?i)" folds to ASCII).
constexpr std::size_t kMaxTagBytes = 10 * 4;
constexpr std::size_t kMaxGenericBytes = 8 * 4;

}  // namespace

namespace {

// What the tests below read of a token, found once: where its first "-" and its first byte
// outside ASCII lie among its first kMaxTagBytes + 1 bytes, and its first bytes in lower case
// (ASCII letters only; no ASCII tag or generic word is longer than kMaxAsciiKey bytes).
struct LoweredToken {
  static constexpr std::size_t kNone = std::string_view::npos;
  static constexpr std::size_t kMaxAsciiKey = 10;
  char lower[kMaxAsciiKey];
  std::size_t first_dash = kNone;
  std::size_t first_other = kNone;

  explicit LoweredToken(std::string_view token) {
    const char* const begin = token.data();
    const char* const end = begin + std::min(token.size(), kMaxTagBytes + 1);
    auto index = [&](const char* p) { return p == end ? kNone : static_cast<std::size_t>(p - begin); };
    first_dash = index(std::find(begin, end, '-'));
    first_other = index(std::find_if(begin, end, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
    const std::size_t lowered = std::min(token.size(), kMaxAsciiKey);
    for (std::size_t i = 0; i < lowered; ++i) lower[i] = lower_ascii(begin[i]);
  }
  // Whether the first `n` bytes (n <= kMaxTagBytes + 1) are ASCII.
  bool ascii(std::size_t n) const { return first_other == kNone || first_other >= n; }
};

// `is_release_tag` of the token's first `n` bytes, which `t` has lowered.
bool release_tag_of(std::string_view token, const LoweredToken& t, std::size_t n) {
  if (n == 0 || n > kMaxTagBytes) return false;
  // Tokens with other characters go to the pattern: its \d takes digits of every script and
  // "(?i)" folds the long s and the Kelvin sign to ASCII letters.
  if (!t.ascii(n)) {
    const std::string_view part = token.substr(0, n);
    return text::is_valid_utf8(part) && patterns::release_tag().is_match(ValidUtf8{part});
  }
  if (n > LoweredToken::kMaxAsciiKey) return false;  // no alternative is longer
  const std::string_view key(t.lower, n);
  if ((key.size() == 4 || key.size() == 5) && (key.back() == 'p' || key.back() == 'i') &&
      std::all_of(key.begin(), key.end() - 1, is_ascii_digit)) {
    return true;
  }
  static const TagTable table;
  return table.contains(TagKey::of(t.lower, n));
}

// `is_generic_token` of the whole token, which `t` has lowered.
bool generic_token_of(std::string_view token, const LoweredToken& t) {
  if (token.size() > kMaxGenericBytes) return false;
  if (!t.ascii(token.size())) return text::is_valid_utf8(token) && patterns::generic_token().is_match(ValidUtf8{token});
  if (token.size() > 8) return false;
  const std::string_view key(t.lower, token.size());
  for (std::string_view word : {"max", "complete", "limited", "hbo", "disney", "amazon", "netflix", "season"}) {
    if (key == word) return true;
  }
  return (key.size() == 2 || key.size() == 3) && key[0] == 's' && std::all_of(key.begin() + 1, key.end(), is_ascii_digit);
}

}  // namespace

bool is_release_tag(std::string_view token) {
  if (token.size() > kMaxTagBytes) return false;
  return release_tag_of(token, LoweredToken(token), token.size());
}

bool is_generic_token(std::string_view token) {
  if (token.size() > kMaxGenericBytes) return false;
  return generic_token_of(token, LoweredToken(token));
}

bool is_noise_token(std::string_view token, bool generic) {
  const LoweredToken t(token);
  if (token.size() <= kMaxTagBytes && release_tag_of(token, t, token.size())) return true;
  // Only the first "-" counts, and the part before it can be a tag only when it is short.
  if (t.first_dash != LoweredToken::kNone && release_tag_of(token, t, t.first_dash)) return true;
  return generic && generic_token_of(token, t);
}

std::string_view cut_at_noise_tokens_view(std::string_view text, bool generic) {
  // Words are short: std::find reads them faster than a call of memchr for each would.
  const char* const bytes = text.data();
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = static_cast<std::size_t>(std::find(bytes + start, bytes + text.size(), ' ') - bytes);
    count_scanned(end - start + 1);
    const std::string_view token = trim_separators_view(text.substr(start, end - start));
    if (!token.empty() && is_noise_token(token, generic)) return text.substr(0, start);
    if (end == text.size()) break;
    start = end + 1;
  }
  return text;
}

namespace {

// What normalising does with an ASCII byte: keeps it, reads it as white space, or (a dot)
// decides by its neighbours.
enum class ByteRole : unsigned char { Keep, White, Dot };

constexpr std::array<ByteRole, 128> kByteRoles = [] {
  std::array<ByteRole, 128> roles{};
  for (char c : std::string_view("\t\n\v\f\r _")) roles[static_cast<unsigned char>(c)] = ByteRole::White;
  roles['.'] = ByteRole::Dot;
  return roles;
}();

// The bytes that the walk below copies as they stand: ASCII bytes that are neither white space
// nor (when normalising) an underscore or a dot. Other bytes are looked at one by one.
template <bool normalise>
constexpr std::array<bool, 256> kKeeps = [] {
  std::array<bool, 256> keeps{};
  for (std::size_t byte = 0; byte < 0x80; ++byte) {
    keeps[byte] = normalise ? kByteRoles[byte] == ByteRole::Keep : kByteRoles[byte] != ByteRole::White || byte == '_';
  }
  return keeps;
}();

// Whether the walk below would give the text back as it is: every byte stays, but for single
// blanks between two characters (a blank that ends a run of white space stands for the run).
// Answering this reads the text once and writes nothing, which is cheaper than the walk.
template <bool normalise>
bool walk_keeps_text(std::string_view text, bool has_space) {
  const std::size_t n = text.size();
  auto stays = [&](unsigned char byte) { return kKeeps<normalise>[byte] || (normalise && has_space && byte == '.'); };
  const char* const bytes = text.data();
  for (std::size_t i = 0; i < n;) {
    if (!normalise) {
      // Eight bytes at a time while all of them are printable ASCII other than the blank
      // (0x21..0x7F), which collapsing keeps: a word of eight such bytes has no top bit set,
      // and adding 0x5F to each byte's low seven bits carries into its top bit exactly when
      // the byte is 0x21 or more (no byte carries into the next one).
      constexpr std::uint64_t kTop = 0x8080808080808080ull;
      constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7Full;
      constexpr std::uint64_t kAdd = 0x5F5F5F5F5F5F5F5Full;
      std::uint64_t word = 0;
      while (i + 8 <= n && (std::memcpy(&word, bytes + i, 8), (word & kTop) == 0 && (((word & kLow) + kAdd) & kTop) == kTop)) {
        i += 8;
      }
    }
    i = static_cast<std::size_t>(std::find_if_not(bytes + i, bytes + n, [&](char b) { return stays(static_cast<unsigned char>(b)); }) - bytes);
    if (i >= n) break;
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      const text::DecodedChar d = text::decode_char(text, i);
      if (d.valid && text::is_white_space(d.value)) return false;
      i += d.size;
      continue;
    }
    // A blank after a character that stayed and before one that is not ASCII white space
    // (a character outside ASCII is tested in its turn).
    if (byte == ' ' && i > 0 && i + 1 < n &&
        (static_cast<unsigned char>(text[i + 1]) >= 0x80 || stays(static_cast<unsigned char>(text[i + 1])))) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// Collapses white space while writing: `normalise` says whether an underscore or a dot is
// rewritten first. The output is never longer than the text, so it is written through a
// pointer into a buffer of the text's size; runs of bytes that stay as they are are copied in
// a tight loop.
template <bool normalise>
void collapse_walk(std::string& out, std::string_view text, bool has_space) {
  count_scanned(text.size());
  const std::size_t n = text.size();
  const char* const in = text.data();
  out.resize_and_overwrite(n, [&](char* const begin, std::size_t) {
    char* o = begin;
    bool pending_blank = false;
    auto is_alnum = [](char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto keeps = [](unsigned char byte) { return kKeeps<normalise>[byte]; };
    std::size_t i = 0;
    while (i < n) {
      if (keeps(static_cast<unsigned char>(in[i]))) {
        if (pending_blank) *o++ = ' ';
        pending_blank = false;
        do {
          *o++ = in[i++];
        } while (i < n && keeps(static_cast<unsigned char>(in[i])));
        continue;
      }
      const char c = in[i];
      if (static_cast<unsigned char>(c) < 0x80) {
        // White space, or (when normalising) an underscore or a dot.
        bool white = true;
        if (normalise && c == '.') {
          if (has_space) {
            white = false;
          } else {
            // A dot stays only between digits, after a digit that stands alone ("5.1").
            const bool digits_around = i > 0 && i + 1 < n && is_ascii_digit(in[i - 1]) && is_ascii_digit(in[i + 1]);
            const bool lone_digit = i == 1 || (i >= 2 && !is_alnum(in[i - 2]));
            white = !(digits_around && lone_digit);
          }
        }
        if (white) {
          pending_blank = o != begin;
        } else {
          if (pending_blank) *o++ = ' ';
          pending_blank = false;
          *o++ = c;
        }
        ++i;
        continue;
      }
      const text::DecodedChar d = text::decode_char(text, i);
      if (d.valid && text::is_white_space(d.value)) {
        pending_blank = o != begin;
      } else {
        if (pending_blank) *o++ = ' ';
        pending_blank = false;
        std::memcpy(o, in + i, d.size);
        o += d.size;
      }
      i += d.size;
    }
    return static_cast<std::size_t>(o - begin);
  });
}

}  // namespace

void collapse_into(std::string& out, std::string_view text) { collapse_walk<false>(out, text, true); }

std::string_view collapsed_view(std::string& buffer, std::string_view text) {
  count_scanned(text.size());
  if (walk_keeps_text<false>(text, true)) return text;
  collapse_walk<false>(buffer, text, true);
  return buffer;
}

std::string_view normalized_view(std::string& buffer, std::string_view text, bool has_space) {
  // Without blanks in the name its dots become blanks, so the name is nearly always rewritten and
  // is not looked at first.
  count_scanned(text.size());
  if (has_space && walk_keeps_text<true>(text, has_space)) return text;
  collapse_walk<true>(buffer, text, has_space);
  return buffer;
}

void normalize_into(std::string& out, std::string_view text, bool has_space) {
  // Underscores become blanks, and (without blanks in the name) every dot but that of a lone
  // digit before a digit ("5.1"); then white space is collapsed, all in one walk. The dot test
  // reads the text as it was: "_" and "." are neither letters nor digits, and neither is the
  // blank they become, so reading the input serves as well as reading the rewritten text.
  collapse_walk<true>(out, text, has_space);
}

}  // namespace detail

}  // namespace tovik::detect
