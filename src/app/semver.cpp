/*
 * Parses version texts into SemVer, orders two versions by precedence and writes one back as text.
 * Parsing peels the text from the right: build metadata after the first '+', then pre-release
 * identifiers after the first '-' of what is left, then exactly three dot-separated numbers. Every
 * failed check ends in the same quoted error. Comparison takes the three numbers, then the
 * pre-release lists identifier by identifier through compare_identifier.
 */
#include "app/semver.hpp"

#include <limits>

#include "support/text.hpp"

namespace tovik {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return !s.empty();
}

// A numeric part: digits only, no leading zero unless it is "0", within 64 bits.
bool read_number(std::string_view s, std::uint64_t& out) {
  // Accepts "0" but refuses "01"; an empty part fails all_digits.
  if (!all_digits(s) || (s.size() > 1 && s.front() == '0')) return false;
  std::uint64_t value = 0;
  for (char c : s) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Refuses a part before value * 10 + digit passes the 64-bit maximum: with value
    // 1844674407370955161 and digit 6, (max - 6) / 10 is 1844674407370955160, below value, so the
    // part fails.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

// Splits on '.'; every identifier must be non-empty and made of [0-9A-Za-z-].
bool split_identifiers(std::string_view s, std::vector<std::string>& out) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // Without a further dot, the identifier runs to the end; a leading, trailing or doubled dot
    // gives an empty identifier and fails.
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_identifier_char(c)) return false;
    out.emplace_back(id);
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_num = all_digits(a), b_num = all_digits(b);
  if (a_num && b_num) {
    // No leading zeros, so the longer number is the larger; this also holds beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below an alphanumeric one: "1" < "alpha".
  if (a_num != b_num) return a_num ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  auto fail = [&] {
    // The text may come from an update server: a short prefix is quoted.
    return std::unexpected("\"" + text::quoted_prefix(text) + "\" is not a semantic version");
  };
  SemVer v;
  std::string_view rest = text;
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    std::vector<std::string> build_ids;
    // Build identifiers are checked but kept only as raw text, and leading zeros are allowed in
    // them.
    if (!split_identifiers(rest.substr(plus + 1), build_ids)) return fail();
    v.build = std::string(rest.substr(plus + 1));
    rest = rest.substr(0, plus);
  }
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    if (!split_identifiers(rest.substr(dash + 1), v.pre_release)) return fail();
    for (const auto& id : v.pre_release)
      if (all_digits(id) && id.size() > 1 && id.front() == '0') return fail();
    rest = rest.substr(0, dash);
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = rest.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return fail();
    if (!read_number(rest.substr(0, dot), *parts[i])) return fail();
    rest = i < 2 ? rest.substr(dot + 1) : std::string_view{};
  }
  return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // A release outranks any of its pre-releases.
    return b.pre_release.size() == a.pre_release.size() ? std::strong_ordering::equal
           : a.pre_release.empty()                      ? std::strong_ordering::greater
                                                        : std::strong_ordering::less;
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // All shared identifiers are equal, so the longer list wins: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string semver_to_string(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  // The first identifier follows '-' and the others follow '.', so a parsed version prints back in
  // its own form.
  for (std::size_t i = 0; i < v.pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre_release[i];
  if (!v.build.empty()) out += "+" + v.build;
  return out;
}

}  // namespace tovik
