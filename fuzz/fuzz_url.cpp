// The URL parser. The whole input is parsed alone; then its first line is taken as a base, the
// second as the input relative to it and the rest as a value for the search and hash setters.
// A parsed URL's href must parse again to the same href (the URL rules promise that serialising
// is idempotent), also after each setter.
#include <string>

#include "input.hpp"
#include "support/url.hpp"

namespace {

using tovik::fuzz::check;

void check_url(const tovik::url::Url& url) {
  const std::string href = url.href();
  auto again = tovik::url::parse(href);
  check(again.has_value(), "href parses again", href);
  check(again->href() == href, "href parses to the same href", href + "\n" + again->href());
  // Every accessor, so that each serialiser runs.
  (void)url.host();
  (void)url.pathname();
  (void)url.search();
  (void)url.hash();
  (void)url.origin();
  check(again->origin() == url.origin(), "origin unchanged by reparsing", href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = tovik::fuzz::as_text(data, size);
  if (auto url = tovik::url::parse(input)) check_url(*url);

  const auto lines = tovik::fuzz::split_lines(input, 3);
  if (lines.size() < 2) return 0;
  auto base = tovik::url::parse(lines[0]);
  if (!base) return 0;
  auto url = tovik::url::parse(lines[1], &*base);
  if (!url) return 0;
  check_url(*url);
  if (lines.size() < 3) return 0;
  tovik::url::Url with_search = *url;
  with_search.set_search(lines[2]);
  check_url(with_search);
  tovik::url::Url with_hash = *url;
  with_hash.set_hash(lines[2]);
  check_url(with_hash);
  return 0;
}
