#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.hpp"

#include <pcre2.h>

#include <cassert>
#include <stdexcept>

#include "support/text.hpp"
#include "support/work_meter.hpp"

namespace tovik {
namespace {

// What a subject passed as known valid must be: valid UTF-8, searched from a character's start.
// Debug builds check it at every match; a work meter does not count that check, which is no
// part of the match.
[[maybe_unused]] bool valid_from(std::string_view subject, std::size_t start) {
  WorkMeter* const meter = detail::t_work_meter;
  detail::t_work_meter = nullptr;
  const bool valid = text::is_valid_utf8(subject) &&
                     (start >= subject.size() || (static_cast<unsigned char>(subject[start]) & 0xC0) != 0x80);
  detail::t_work_meter = meter;
  return valid;
}

pcre2_code* code_of(void* p) { return static_cast<pcre2_code*>(p); }

// Each thread keeps one match block big enough for every pattern (kMaxGroups) and one match
// context with the backtracking limit, so that a match allocates nothing.
struct ThreadMatchData {
  pcre2_match_data* data = pcre2_match_data_create(RegexMatch::kMaxGroups, nullptr);
  pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, 5'000'000);
    pcre2_set_depth_limit(c, 100'000);
    return c;
  }();
  ~ThreadMatchData() {
    pcre2_match_data_free(data);
    pcre2_match_context_free(context);
  }
};

ThreadMatchData& thread_match_data() {
  thread_local ThreadMatchData data;
  return data;
}

// The match context of metered runs that count the engine's steps: the same limits, and a
// callout at every item of the pattern (PCRE2_AUTO_CALLOUT) that adds one step.
int count_step(pcre2_callout_block*, void* meter) {
  ++static_cast<WorkMeter*>(meter)->regex_steps;
  return 0;
}

pcre2_match_context* counting_context(WorkMeter& meter) {
  thread_local pcre2_match_context* context = [] {
    pcre2_match_context* c = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(c, 5'000'000);
    pcre2_set_depth_limit(c, 100'000);
    return c;
  }();
  pcre2_set_callout(context, count_step, &meter);
  return context;
}

pcre2_code* compile(const std::string& pattern, std::uint32_t extra_options, int& error, PCRE2_SIZE& offset) {
  return pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                       PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | extra_options, &error, &offset,
                       nullptr);
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::string_view name) const {
  if (regex_ == nullptr) return std::nullopt;
  const auto index = regex_->group_index(name);
  if (!index) return std::nullopt;
  return group(*index);
}

Regex::Regex(std::string_view pattern) : pattern_(pattern) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = compile(pattern_, 0, error, offset);
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument("bad pattern " + pattern_ + " at " + std::to_string(offset) +
                                ": " + reinterpret_cast<const char*>(message));
  }
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  if (captures + 1 > RegexMatch::kMaxGroups) {
    pcre2_code_free(code);
    throw std::invalid_argument("pattern has too many groups: " + pattern_);
  }
  groups_ = captures + 1;
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // without JIT the interpreter is used
  code_ = code;
}

Regex::~Regex() {
  pcre2_code_free(code_of(code_));
  pcre2_code_free(code_of(counting_code_));
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  const std::string n(name);
  const int index = pcre2_substring_number_from_name(code_of(code_), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (index < 0) return std::nullopt;
  return static_cast<std::size_t>(index);
}

std::optional<RegexMatch> Regex::match_at(std::string_view subject, std::size_t start,
                                          bool checked, bool anchored_full) const {
  if (start > subject.size()) return std::nullopt;
  ThreadMatchData& tmd = thread_match_data();
  std::uint32_t options = checked ? PCRE2_NO_UTF_CHECK : 0;
  if (anchored_full) options |= PCRE2_ANCHORED | PCRE2_ENDANCHORED;
  pcre2_code* code = code_of(code_);
  pcre2_match_context* context = tmd.context;
  WorkMeter* meter = work_meter();
  if (meter != nullptr) [[unlikely]] {
    if (meter->on_match) meter->on_match(*this, subject, start, checked, anchored_full);
    if (meter->count_steps) {
      std::call_once(counting_once_, [this] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        // Without auto-possessification a repeat that fails gives its characters back one
        // by one, each a step: the count then also sees how many characters a repeat read.
        counting_code_ = compile(pattern_, PCRE2_AUTO_CALLOUT | PCRE2_NO_AUTO_POSSESS, error, offset);
      });
      if (counting_code_ != nullptr) {
        code = code_of(counting_code_);
        context = counting_context(*meter);
      }
    }
  }
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                             options, tmd.data, context);
  if (meter != nullptr) [[unlikely]] {
    ++meter->regex_calls;
    const std::size_t end = rc > 0 ? pcre2_get_ovector_pointer(tmd.data)[1] : subject.size();
    meter->regex_bytes += end > start ? end - start : 0;
  }
  if (rc <= 0) return std::nullopt;  // no match, invalid UTF-8, or a limit reached
  RegexMatch m;
  m.subject_ = subject;
  m.regex_ = this;
  m.count_ = groups_;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(tmd.data);
  for (std::size_t g = 0; g < groups_; ++g) {
    const bool set = g < static_cast<std::size_t>(rc) && ov[2 * g] != PCRE2_UNSET;
    m.offsets_[2 * g] = set ? ov[2 * g] : RegexMatch::kUnset;
    m.offsets_[2 * g + 1] = set ? ov[2 * g + 1] : RegexMatch::kUnset;
  }
  return m;
}

bool Regex::is_match(std::string_view subject, std::size_t start) const {
  return match_at(subject, start, false, false).has_value();
}

bool Regex::is_match(ValidUtf8 subject, std::size_t start) const {
  assert(valid_from(subject.text, start));
  return match_at(subject.text, start, true, false).has_value();
}

std::optional<RegexMatch> Regex::find(std::string_view subject, std::size_t start) const {
  return match_at(subject, start, false, false);
}

std::optional<RegexMatch> Regex::find(ValidUtf8 subject, std::size_t start) const {
  assert(valid_from(subject.text, start));
  return match_at(subject.text, start, true, false);
}

std::optional<RegexMatch> Regex::full_match(std::string_view subject) const {
  return match_at(subject, 0, false, true);
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const { return find_all_from(subject, false); }

std::vector<RegexMatch> Regex::find_all(ValidUtf8 subject) const {
  assert(valid_from(subject.text, 0));
  return find_all_from(subject.text, true);
}

// After the first match the subject is known to be valid, so later calls skip the check.
std::vector<RegexMatch> Regex::find_all_from(std::string_view subject, bool checked) const {
  std::vector<RegexMatch> out;
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = match_at(subject, pos, checked, false);
    if (!m) break;
    checked = true;
    out.push_back(*m);
    if (m->end() == m->start()) {
      // An empty match: step over one character so that the search moves on.
      if (m->end() >= subject.size()) break;
      pos = m->end() + 1;
      while (pos < subject.size() && (static_cast<unsigned char>(subject[pos]) & 0xC0) == 0x80) ++pos;
    } else {
      pos = m->end();
    }
  }
  return out;
}

std::string Regex::replace_matches(std::string_view subject, const std::vector<RegexMatch>& matches,
                                   const std::function<std::string(const RegexMatch&)>& replacement) const {
  std::string out;
  std::size_t last = 0;
  for (const RegexMatch& m : matches) {
    out.append(subject.substr(last, m.start() - last));
    out.append(replacement(m));
    last = m.end();
  }
  out.append(subject.substr(last));
  return out;
}

std::string Regex::replace_all(std::string_view subject,
                               const std::function<std::string(const RegexMatch&)>& replacement) const {
  return replace_matches(subject, find_all(subject), replacement);
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  return replace_all(subject, [&](const RegexMatch&) { return std::string(replacement); });
}

std::string Regex::replace_all(ValidUtf8 subject, std::string_view replacement) const {
  return replace_matches(subject.text, find_all(subject),
                         [&](const RegexMatch&) { return std::string(replacement); });
}

std::vector<std::string_view> Regex::split(std::string_view subject) const {
  std::vector<std::string_view> out;
  std::size_t last = 0;
  for (const RegexMatch& m : find_all(subject)) {
    out.push_back(subject.substr(last, m.start() - last));
    last = m.end();
  }
  out.push_back(subject.substr(last));
  return out;
}

}  // namespace tovik
