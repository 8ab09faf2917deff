// Hosts of URLs. Domains go through ICU's UTS 46 processing with the options the URL rules
// fix (non-transitional, Bidi and ContextJ checks, no STD3 rules); the hyphen and DNS length
// checks that ICU always reports are ignored, since the URL rules turn them off.
#include "support/url_host.hpp"

#include "support/text.hpp"

#include <unicode/uidna.h>

#include <array>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tovik::url::detail {
namespace {

// These error texts are the short messages that callers receive unchanged; each failure path below
// returns one of them, or "empty host".
constexpr std::string_view kInvalidHost = "invalid host";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomain = "invalid international domain name";

// Covers 0x00 to 0x1F only; DEL (0x7F) is added separately wherever a check needs it.
bool is_c0_control(unsigned char c) { return c <= 0x1F; }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Returns the digit value of a hex character, or -1, so callers can use it both as a hex test and
// as a decimal or octal digit bounded by the radix.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// A domain forbids everything an opaque host forbids plus all C0 controls, '%' and DEL; '%' is
// allowed in opaque hosts because they stay percent-encoded.
bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || is_c0_control(c) || c == '%' || c == 0x7F;
}

// A '%' not followed by two hex digits is copied as it stands, so "%4" or "%zz" survive literally
// instead of failing.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
        hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- IPv4 ----

// Numbers above 2^32 all fail the same way, so the value saturates instead of overflowing.
constexpr std::uint64_t kIpv4Cap = std::uint64_t{1} << 40;

// The radix comes from the prefix: "0x"/"0X" is hex, any other leading '0' with more digits is
// octal, else decimal. "0x" alone leaves no digits and yields 0, while "08" fails because 8 is not
// an octal digit.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    if (value > kIpv4Cap) value = kIpv4Cap;
  }
  return value;
}

// Always returns at least one part and keeps empty parts, so "" gives [""] and "a..b" gives ["a",
// "", "b"]; callers rely on back() being valid.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A single trailing dot is ignored, so "1.2.3.4." is judged by "4", while a lone empty part is
// never a number.
bool ends_in_a_number(std::string_view domain) {
  std::vector<std::string_view> parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    if (all_digits) return true;
  }
  // Catches hex and octal forms such as "0x1f" that the digit test above does not.
  return parse_ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_dots(input);
  // Drops one trailing dot, but only when something precedes it.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::unexpected(std::string(kInvalidIpv4));
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::unexpected(std::string(kInvalidIpv4));
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string(kInvalidIpv4));
  }
  // With n numbers the last may use 5 - n bytes: one number may be up to 2^32 - 1, four numbers up
  // to 255 each.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::unexpected(std::string(kInvalidIpv4));
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out.push_back('.');
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

std::expected<std::string, std::string> parse_ipv6(std::string_view input) {
  // Zero-initialised, so pieces skipped by "::" and never written read as zero.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  // Reading past the end returns '\0', which matches neither ':' nor a hex digit.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto eof = [&] { return pointer >= input.size(); };
  const auto fail = [] { return std::unexpected(std::string(kInvalidIpv6)); };

  // A leading ':' is valid only as "::"; for "::1", compress becomes 1 and the 1 is stored at
  // index 1 before being shifted to the end.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return fail();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return fail();
    // A ':' at the top of the loop follows a separator already consumed below, so it marks a "::";
    // only one is allowed.
    if (input[pointer] == ':') {
      if (compress) return fail();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // A piece takes at most four hex digits; a fifth digit is left in place and then fails the
    // separator test.
    while (length < 4 && !eof() && hex_value(input[pointer]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(input[pointer]));
      ++pointer;
      ++length;
    }
    // A '.' means the digits just read start an embedded IPv4 address, so the pointer rewinds to
    // reparse them as decimal. It needs two free pieces, hence the limit of index 6.
    if (!eof() && input[pointer] == '.') {
      if (length == 0) return fail();
      pointer -= length;
      if (piece_index > 6) return fail();
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (input[pointer] == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return fail();
          }
        }
        if (eof() || !is_ascii_digit(input[pointer])) return fail();
        while (!eof() && is_ascii_digit(input[pointer])) {
          const unsigned number = static_cast<unsigned>(input[pointer] - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return fail();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return fail();
          ++pointer;
        }
        // Two decimal bytes fill one 16-bit piece: the first is shifted up and the second added,
        // and the index advances after the second and fourth.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return fail();
      break;
    }
    // A ':' must be followed by more input, so a single trailing colon fails.
    if (!eof() && input[pointer] == ':') {
      ++pointer;
      if (eof()) return fail();
    } else if (!eof()) {
      return fail();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces written after the "::" to the end of the address. For "::1", swaps is 1 and
  // address[1] is swapped with address[7].
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return fail();
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means only runs of two or more zeros are compressed; a strictly longer run is
  // needed to replace an earlier one.
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      run_start = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  // After "::" is written, the remaining zeros of that run are skipped.
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      // A run at index 0 needs both colons; elsewhere the previous piece has already appended one.
      // [0,0,0,0,0,0,0,1] becomes "[::1]".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    bool started = false;
    // Leading zeros are dropped, but shift 0 always writes a digit, so a zero piece prints as "0".
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (address[i] >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  out.push_back(']');
  return out;
}

// ---- domains ----

struct IdnaCloser {
  void operator()(UIDNA* idna) const { uidna_close(idna); }
};

// The ICU handle is opened once on first use and shared; if opening fails it stays null and every
// domain needing UTS 46 fails.
const UIDNA* uts46() {
  static const std::unique_ptr<UIDNA, IdnaCloser> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                        UIDNA_NONTRANSITIONAL_TO_ASCII |
                                        UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                    &status);
    if (U_FAILURE(status)) opened = nullptr;
    return std::unique_ptr<UIDNA, IdnaCloser>(opened);
  }();
  return idna.get();
}

// CheckHyphens and VerifyDnsLength are off for URLs, but ICU has no switch for them and
// reports them as errors of their own.
constexpr std::uint32_t kIgnoredIdnaErrors =
    UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
    UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

// For an ASCII domain without punycode labels UTS 46 does nothing but fold the case, so
// ordinary host names skip ICU.
bool needs_uts46(std::string_view domain) {
  // Any byte of 0x80 or above, or any label starting "xn--" in any case, sends the domain through
  // ICU.
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (text::starts_with_ignore_ascii_case(label, "xn--")) return true;
  }
  return false;
}

// Runs after case folding or ICU so that forbidden characters produced by either are also
// rejected.
std::expected<std::string, std::string> check_domain_code_points(std::string ascii) {
  for (char c : ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return std::unexpected(std::string(kInvalidHost));
    }
  }
  return ascii;
}

std::expected<std::string, std::string> domain_to_ascii(std::string_view domain) {
  if (!needs_uts46(domain)) return check_domain_code_points(text::to_lower_ascii(domain));
  const UIDNA* idna = uts46();
  // The bound keeps the int32_t casts below, including the output size, from overflowing.
  if (idna == nullptr || domain.size() > INT32_MAX / 4) {
    return std::unexpected(std::string(kInvalidDomain));
  }
  // A first guess at the size; on overflow ICU reports the length it needs and one retry uses
  // exactly that.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                               out.data(), static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && length > 0) {
      out.assign(static_cast<std::size_t>(length), '\0');
      continue;
    }
    // Any error reported by ICU other than the ignored hyphen, empty-label and length ones fails
    // the domain.
    if (U_FAILURE(status) || (info.errors & ~kIgnoredIdnaErrors) != 0 || length <= 0) {
      return std::unexpected(std::string(kInvalidDomain));
    }
    out.resize(static_cast<std::size_t>(length));
    return check_domain_code_points(std::move(out));
  }
  // Reached only when the second attempt overflows as well.
  return std::unexpected(std::string(kInvalidDomain));
}

}  // namespace

bool in_encode_set(unsigned char c, EncodeSet set) {
  // Every set contains the C0 controls and every byte from 0x7F up, which includes each byte of a
  // multi-byte UTF-8 sequence.
  if (is_c0_control(c) || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return in_encode_set(c, EncodeSet::kQuery) || c == '\'';
    case EncodeSet::kPath:
      return in_encode_set(c, EncodeSet::kQuery) || c == '?' || c == '^' || c == '`' ||
             c == '{' || c == '}';
    case EncodeSet::kUserinfo:
      // The range '[' to '^' takes in '[', '\', ']' and '^'.
      return in_encode_set(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' ||
             c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
  }
  // Only a value outside the enumerators reaches here; it is treated as encoded.
  return true;
}

void percent_encode_append(std::string& out, std::string_view bytes, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (in_encode_set(c, set)) {
      out.push_back('%');
      // Written in upper-case hex: space becomes "%20" and the byte 0xC3 becomes "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
}

std::expected<std::string, std::string> parse_host(std::string_view input, bool is_opaque) {
  // Brackets mean IPv6 for both opaque and special hosts; "[" alone fails.
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::unexpected(std::string(kInvalidIpv6));
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts are not decoded or case folded: forbidden characters fail, and controls and
  // non-ASCII bytes are percent-encoded.
  if (is_opaque) {
    for (char c : input) {
      if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) {
        return std::unexpected(std::string(kInvalidHost));
      }
    }
    std::string out;
    percent_encode_append(out, input, EncodeSet::kC0Control);
    return out;
  }
  if (input.empty()) return std::unexpected(std::string("empty host"));
  // Percent-decoded bytes that are not UTF-8 become U+FFFD, which no domain may hold.
  std::string domain = percent_decode(input);
  // The size differs only when some escape was decoded, so hosts without escapes skip the UTF-8
  // repair.
  if (domain.size() != input.size()) domain = text::to_valid_utf8(domain);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return ascii;
  // A host whose last label is numeric must be IPv4 as a whole: "example.0x1" ends in a number but
  // fails because "example" is not one.
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

}  // namespace tovik::url::detail
