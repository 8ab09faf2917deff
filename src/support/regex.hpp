// Regular expressions over UTF-8 text: a thin wrapper of PCRE2 (UTF + UCP, so that \d \s \w \b
// are Unicode-aware; JIT-compiled). A pattern is compiled once and shared by all threads: keep
// each one in a function-local `static const Regex`. Offsets are byte offsets into the text.
// "$" matches only at the very end of the subject (never before a final newline), as in the
// leftmost-first engines the program's patterns were written for.
// A text that is not valid UTF-8 never matches (PCRE2 refuses it); callers that read outside
// text turn it into valid UTF-8 first (text::to_valid_utf8). PCRE2 checks a subject at every
// match; a subject wrapped in `ValidUtf8`, checked once where it entered, is not checked again.
// A thread's work meter (support/work_meter.hpp) sees every match call.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

class Regex;

// A subject known to be valid UTF-8. PCRE2's behaviour on invalid UTF-8 passed this way is
// undefined, so wrap only text that was checked or repaired (debug builds check it again), and
// start a search only at the first byte of a character.
struct ValidUtf8 {
  std::string_view text;
};

// The groups of one match. Group 0 is the whole match; a group that did not take part is
// absent.
class RegexMatch {
 public:
  static constexpr std::size_t kMaxGroups = 24;

  // The accessors by number are defined here, so that the callers' many small reads of a match
  // are inlined.
  bool has(std::size_t group) const { return group < count_ && offsets_[2 * group] != kUnset; }
  std::optional<std::string_view> group(std::size_t group) const {
    if (!has(group)) return std::nullopt;
    return subject_.substr(offsets_[2 * group], offsets_[2 * group + 1] - offsets_[2 * group]);
  }
  std::optional<std::string_view> group(std::string_view name) const;
  std::string_view str(std::size_t group = 0) const { return this->group(group).value_or(std::string_view{}); }  // empty when absent
  std::size_t start(std::size_t group = 0) const { return has(group) ? offsets_[2 * group] : 0; }
  std::size_t end(std::size_t group = 0) const { return has(group) ? offsets_[2 * group + 1] : 0; }
  std::size_t group_count() const { return count_; }

 private:
  friend class Regex;
  static constexpr std::size_t kUnset = static_cast<std::size_t>(-1);
  std::string_view subject_;
  const Regex* regex_ = nullptr;
  std::size_t count_ = 0;
  std::array<std::size_t, 2 * kMaxGroups> offsets_{};
};

class Regex {
 public:
  // Compiles `pattern`; an invalid pattern is a programming error and throws
  // std::invalid_argument with PCRE2's message.
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  bool is_match(std::string_view subject, std::size_t start = 0) const;
  bool is_match(ValidUtf8 subject, std::size_t start = 0) const;
  std::optional<RegexMatch> find(std::string_view subject, std::size_t start = 0) const;
  std::optional<RegexMatch> find(ValidUtf8 subject, std::size_t start = 0) const;
  // The match must cover the whole subject.
  std::optional<RegexMatch> full_match(std::string_view subject) const;
  // Every non-overlapping match from left to right.
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  std::vector<RegexMatch> find_all(ValidUtf8 subject) const;
  // Replaces every match by `replacement(match)`.
  std::string replace_all(std::string_view subject,
                          const std::function<std::string(const RegexMatch&)>& replacement) const;
  // Replaces every match by a literal text.
  std::string replace_all(std::string_view subject, std::string_view replacement) const;
  std::string replace_all(ValidUtf8 subject, std::string_view replacement) const;
  // The pieces between matches.
  std::vector<std::string_view> split(std::string_view subject) const;

  std::size_t group_count() const { return groups_; }
  std::optional<std::size_t> group_index(std::string_view name) const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<RegexMatch> match_at(std::string_view subject, std::size_t start, bool checked,
                                     bool anchored_full) const;
  std::vector<RegexMatch> find_all_from(std::string_view subject, bool checked) const;
  std::string replace_matches(std::string_view subject, const std::vector<RegexMatch>& matches,
                              const std::function<std::string(const RegexMatch&)>& replacement) const;

  std::string pattern_;
  void* code_ = nullptr;  // pcre2_code_8*
  std::size_t groups_ = 0;
  // The same pattern with the engine's steps reported, compiled when a work meter first asks.
  mutable std::once_flag counting_once_;
  mutable void* counting_code_ = nullptr;
};

}  // namespace tovik
