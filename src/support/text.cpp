// UTF-8 is decoded here by hand rather than through ICU: the rules we need (one character per
// invalid byte, byte offsets kept) are a few lines, and ICU's converters would copy into UTF-16.
#include "support/text.hpp"

#include "support/work_meter.hpp"

#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tovik::text {
namespace {

// A continuation byte has the form 10xxxxxx; for example 0xA9 & 0xC0 is 0x80, while 0xC3 & 0xC0 is
// 0xC0.
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

// The lead byte fixes how many continuation bytes follow and the smallest value that length may
// encode. 0xC0, 0xC1 and 0xF5 to 0xFF are rejected at once. Example: "é" is C3 A9, so need is 1
// and value is 0x03; after the loop it is (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80,
// giving size 2.
DecodedChar decode_char(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, value = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, value = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, value = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // On a truncated or broken sequence only the lead byte is consumed (size 1). A valid character
    // that starts at pos + 1 is then decoded on its own rather than swallowed.
    if (pos + i >= s.size()) return {kReplacementChar, 1, false};
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) return {kReplacementChar, 1, false};
    value = (value << 6) | (b & 0x3F);
  }
  // The min check rejects overlong forms: E0 80 80 gives 0, which is below 0x800. The other checks
  // reject values above U+10FFFF and the UTF-16 surrogates; ED A0 80 decodes to 0xD800.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return {kReplacementChar, 1, false};
  }
  return {value, need + 1, true};
}

DecodedChar decode_char_before(std::string_view s, std::size_t end) {
  // Walk back over at most three continuation bytes and check that they form one character.
  std::size_t start = end - 1;
  std::size_t steps = 0;
  // Example: in "aé" with end 3, the walk steps from byte 2 (A9) back to byte 1 (C3), and 1 + 2 ==
  // 3 accepts it. In "a\xA9" with end 2, it steps back to 'a', and 0 + 1 != 2, so the lone byte is
  // reported as one invalid character.
  while (start > 0 && steps < 3 && is_continuation(static_cast<unsigned char>(s[start]))) {
    --start;
    ++steps;
  }
  const DecodedChar d = decode_char(s, start);
  if (d.valid && start + d.size == end) return d;
  return {kReplacementChar, 1, false};
}

// The branch is picked by range. U+FFFD is below 0x10000, so it takes the three-byte branch.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_of(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool is_valid_utf8(std::string_view s) {
  // The whole length is counted before the scan, even when the scan stops early at an invalid
  // byte.
  count_scanned(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Eight ASCII bytes at a time: most text that the program checks is ASCII.
    std::uint64_t word = 0;
    // memcpy reads the eight bytes without an aligned load. The mask tests the top bit of each
    // byte, so any non-ASCII byte among them sends this position to the byte-by-byte path.
    if (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) {
      i += 8;
      continue;
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedChar d = decode_char(s, i);
    if (!d.valid) return false;
    i += d.size;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  // Valid text is copied as is. Each replaced run of one to three bytes becomes the three bytes of
  // U+FFFD, hence the small extra reserve.
  if (is_valid_utf8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar d = decode_char(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
      i += d.size;
      continue;
    }
    // Maximal subpart: a lead byte followed by the continuation bytes that could still have
    // completed it is replaced by one U+FFFD.
    std::size_t len = 1;
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t need = b0 >= 0xF0 && b0 <= 0xF4 ? 3 : b0 >= 0xE0 && b0 <= 0xEF ? 2
                     : b0 >= 0xC2 && b0 <= 0xDF ? 1 : 0;
    while (len <= need && i + len < s.size()) {
      const auto b = static_cast<unsigned char>(s[i + len]);
      bool ok = is_continuation(b);
      // After E0, ED, F0 and F4 the second byte has a narrower range, which excludes overlong
      // forms, surrogates and values above U+10FFFF. Example: ED A0 80 stops at A0 and yields
      // three U+FFFD, one per byte. E2 82 followed by 'x' yields one U+FFFD for both bytes, and
      // 'x' is kept.
      if (len == 1) {
        if (b0 == 0xE0) ok = b >= 0xA0 && b <= 0xBF;
        if (b0 == 0xED) ok = b >= 0x80 && b <= 0x9F;
        if (b0 == 0xF0) ok = b >= 0x90 && b <= 0xBF;
        if (b0 == 0xF4) ok = b >= 0x80 && b <= 0x8F;
      }
      if (!ok) break;
      ++len;
    }
    append_utf8(out, kReplacementChar);
    i += len;
  }
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // Every invalid byte has size 1, so "a\xFFé" counts as 3 characters.
  for (std::size_t i = 0; i < s.size(); ++n) i += decode_char(s, i).size;
  return n;
}

std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  // The walk stops at the end of the text when it has fewer than n characters, and then returns
  // s.size().
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decode_char(s, i).size;
  return i;
}

std::string truncate_chars(std::string_view s, std::size_t n) {
  return std::string(s.substr(0, byte_offset_of_char(s, n)));
}

std::string quoted_prefix(std::string_view s, std::size_t n) {
  const std::size_t end = byte_offset_of_char(s, n);
  // The ellipsis is added only when characters are cut. With n = 60, a 60-character text comes
  // back whole, and a 61-character one comes back as 60 characters followed by "…".
  if (end >= s.size()) return std::string(s);
  return std::string(s.substr(0, end)) + "\u2026";
}

bool is_white_space(char32_t c) {
  switch (c) {
    // These fourteen code points plus the eleven of U+2000..U+200A make up the property's
    // twenty-five.
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space_start(std::string_view s) {
  // Most texts begin with a character that is plainly not white space.
  if (!s.empty() && static_cast<unsigned char>(s.front()) > 0x20 && static_cast<unsigned char>(s.front()) < 0x80) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedChar d = decode_char(s, i);
    // An invalid byte stops the trim and is kept.
    if (!d.valid || !is_white_space(d.value)) break;
    i += d.size;
  }
  return s.substr(i);
}

std::string_view trim_white_space_end(std::string_view s) {
  // A last byte at or above 0x80 may end a multi-byte character, which decode_char_before reads
  // whole.
  if (!s.empty() && static_cast<unsigned char>(s.back()) > 0x20 && static_cast<unsigned char>(s.back()) < 0x80) return s;
  std::size_t end = s.size();
  while (end > 0) {
    const DecodedChar d = decode_char_before(s, end);
    if (!d.valid || !is_white_space(d.value)) break;
    end -= d.size;
  }
  return s.substr(0, end);
}

std::string_view trim_white_space(std::string_view s) {
  return trim_white_space_end(trim_white_space_start(s));
}

std::string to_lower_unicode(std::string_view s) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return to_lower_ascii(s);
  // ICU gets repaired text, so each invalid byte comes out as U+FFFD. Pure ASCII skips ICU
  // altogether.
  const std::string valid = to_valid_utf8(s);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Bytes of multi-byte characters are 0x80 or above and pass unchanged, so UTF-8 text stays intact.
char to_lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower_ascii(c);
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower_ascii(a[i]) != to_lower_ascii(b[i])) return false;
  }
  return true;
}

bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equals_ignore_ascii_case(s.substr(0, prefix.size()), prefix);
}

bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         equals_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

bool contains_ignore_ascii_case(std::string_view s, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > s.size()) return false;
  // A plain scan that tries each start position and compares needle.size() bytes from there.
  for (std::size_t i = 0; i + needle.size() <= s.size(); ++i) {
    if (equals_ignore_ascii_case(s.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

}  // namespace tovik::text
