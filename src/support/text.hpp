// UTF-8 text helpers: Unicode scalar values, White_Space trimming, case mapping.
// "A character" everywhere in the program is one Unicode scalar value. Invalid UTF-8 is never
// sliced mid-sequence: each invalid byte counts as one character of its own and is kept as is.
// Depends only on the standard library and ICU (lower-case mapping).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovik::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded character: its scalar value (U+FFFD for an invalid byte), its length in bytes
// (1 for an invalid byte) and whether the bytes were valid UTF-8.
struct DecodedChar {
  char32_t value = 0;
  std::size_t size = 0;
  bool valid = false;
};

// Decodes the character starting at byte `pos` (pos < s.size()).
DecodedChar decode_char(std::string_view s, std::size_t pos);

// Decodes the character that ends at byte `end` (0 < end <= s.size()).
DecodedChar decode_char_before(std::string_view s, std::size_t end);

void append_utf8(std::string& out, char32_t c);
std::string utf8_of(char32_t c);

bool is_valid_utf8(std::string_view s);
// Replaces every invalid byte sequence by U+FFFD (maximal subparts, as the Unicode standard
// recommends); valid text is returned unchanged.
std::string to_valid_utf8(std::string_view s);

// Number of characters.
std::size_t char_count(std::string_view s);
// The first `n` characters (all of the text when it is shorter).
std::string truncate_chars(std::string_view s, std::size_t n);
// What an error quotes of a text from outside: the first `n` characters, followed by "…" when
// the text is longer, so that a huge input never makes a huge message.
inline constexpr std::size_t kQuotedPrefixChars = 60;
std::string quoted_prefix(std::string_view s, std::size_t n = kQuotedPrefixChars);
// What a status, decision or error keeps of a text that a peer wrote (a server's or a player's
// error, a parser's message about a peer's answer): its first `kPeerTextChars` characters,
// then "…". Such texts reach the pages every few seconds.
inline constexpr std::size_t kPeerTextChars = 200;
inline std::string peer_text(std::string_view s) { return quoted_prefix(s, kPeerTextChars); }
// Byte offset just past the first `n` characters.
std::size_t byte_offset_of_char(std::string_view s, std::size_t n);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
std::string_view trim_white_space(std::string_view s);
std::string_view trim_white_space_start(std::string_view s);
std::string_view trim_white_space_end(std::string_view s);

// Full Unicode lower-case mapping (language-independent).
std::string to_lower_unicode(std::string_view s);

char to_lower_ascii(char c);
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);
bool equals_ignore_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignore_ascii_case(std::string_view s, std::string_view prefix);
bool ends_with_ignore_ascii_case(std::string_view s, std::string_view suffix);
bool contains_ignore_ascii_case(std::string_view s, std::string_view needle);

}  // namespace tovik::text
