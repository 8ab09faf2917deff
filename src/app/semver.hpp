// Semantic versions (major.minor.patch, optional pre-release and build parts) and their order of
// precedence, for deciding whether an offered update is newer than the running program.
// Hand-written because the rules are short and no packaged library carries them; depends on
// nothing but the standard library.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tovik {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty: a release
  std::string build;                     // build metadata; plays no part in the order
};

// Parses a version text strictly: no leading "v", no white space, no leading zeros in numbers.
// The error reads '"<text>" is not a semantic version'.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

// Precedence: numbers compared as numbers; a pre-release sorts before its release; pre-release
// identifiers compare one by one, numeric ones as numbers and below alphanumeric ones, which
// compare as ASCII text; a longer list wins when all before are equal. Build metadata is ignored.
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

std::string semver_to_string(const SemVer& version);

}  // namespace tovik
