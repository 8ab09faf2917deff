// The update manifest reader. The first line is the running version (a version that does not
// parse stands for 0.0.0), the rest the manifest text, read for this build's platform. The
// offered signature then goes through the signature reader, as the updater does. Version texts
// must print back as they were written, and the order must be antisymmetric.
#include <compare>
#include <string>

#include "app/minisign.hpp"
#include "app/semver.hpp"
#include "app/update_manifest.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto lines = tovik::fuzz::split_lines(input, 2);
  tovik::SemVer current;
  if (auto parsed = tovik::parse_semver(lines[0])) {
    check(tovik::semver_to_string(*parsed) == lines[0], "a version prints as written", lines[0]);
    current = std::move(*parsed);
  }
  if (lines.size() < 2) return 0;
  auto release = tovik::read_update_manifest(lines[1], tovik::update_platform_key(), current);
  if (!release || !*release) return 0;
  auto offered = tovik::parse_semver((*release)->version);
  check(offered.has_value(), "an offered version parses", (*release)->version);
  check(tovik::compare_semver(*offered, current) == std::strong_ordering::greater,
        "an offered version is newer", (*release)->version);
  check(tovik::compare_semver(current, *offered) == std::strong_ordering::less,
        "the order is antisymmetric", (*release)->version);
  (void)tovik::read_minisign_signature_base64((*release)->signature);
  return 0;
}
