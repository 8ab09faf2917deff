// clean_window_title over any window title, then the cleaned title through parse_media_fields
// as a window's only field, as the window source does; also the site look-ups over the same
// text. Checks valid UTF-8 out and that a named site is one of the known ids.
#include <array>
#include <string_view>

#include "detect/fields.hpp"
#include "input.hpp"
#include "support/text.hpp"

namespace {

bool known_site(std::string_view site) {
  using namespace tovik::detect;
  static constexpr std::array kSites = {kSiteNetflix, kSiteYoutube,   kSiteDisney,    kSiteHulu,
                                        kSiteMax,     kSitePrime,     kSiteAppleTv,   kSiteCrunchyroll,
                                        kSitePeacock, kSiteParamount, kSitePlex,      kSiteJellyfin,
                                        kSiteOther};
  for (std::string_view id : kSites) {
    if (id == site) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using tovik::fuzz::check;
  const std::string_view input = tovik::fuzz::as_text(data, size);
  const auto [cleaned, site] = tovik::detect::clean_window_title(input);
  check(tovik::text::is_valid_utf8(cleaned), "cleaned title is valid UTF-8", input);
  if (site) check(known_site(*site), "clean_window_title names a known site", input);
  if (auto named = tovik::detect::site_name(input)) {
    check(known_site(*named), "site_name names a known site", input);
  }
  if (auto domain = tovik::detect::site_from_domain(input); domain && domain->site) {
    check(known_site(*domain->site), "site_from_domain names a known site", input);
  }
  tovik::detect::SessionFields fields;
  fields.title = cleaned;
  if (auto parsed = tovik::detect::parse_media_fields(fields)) {
    check(tovik::text::is_valid_utf8(parsed->title), "title is valid UTF-8", input);
  }
  return 0;
}
