// Window titles and media-session fields: strips browser, profile and site noise from titles,
// names the streaming site a text or address points at, and parses the five text fields of a
// media session (or a window title as the first field) into a ParsedTitle. Pure, any thread;
// depends only on the title parser, config/ and support/. Invalid UTF-8 is repaired on entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "detect/parse.hpp"

namespace tovik::detect {

// The five text fields of a media session; a window or player title fills `title` only.
struct SessionFields {
  std::string title;
  std::string subtitle;
  std::string artist;
  std::string album_title;
  std::string album_artist;
  bool operator==(const SessionFields&) const = default;
};

// Site ids: short lower-case names of streaming services ("other" is the MovieBox Pro player).
inline constexpr std::string_view kSiteNetflix = "netflix";
inline constexpr std::string_view kSiteYoutube = "youtube";
inline constexpr std::string_view kSiteDisney = "disney";
inline constexpr std::string_view kSiteHulu = "hulu";
inline constexpr std::string_view kSiteMax = "max";
inline constexpr std::string_view kSitePrime = "prime";
inline constexpr std::string_view kSiteAppleTv = "appletv";
inline constexpr std::string_view kSiteCrunchyroll = "crunchyroll";
inline constexpr std::string_view kSitePeacock = "peacock";
inline constexpr std::string_view kSiteParamount = "paramount";
inline constexpr std::string_view kSitePlex = "plex";
inline constexpr std::string_view kSiteJellyfin = "jellyfin";
inline constexpr std::string_view kSiteOther = "other";

// What `site_from_domain` found in a text that is a bare domain or address: the site, or none
// when the domain names no known site.
struct DomainSite {
  std::optional<std::string_view> site;
  bool operator==(const DomainSite&) const = default;
};

// The title without counters, browser and profile suffixes, site names and a "Watch … Online"
// wrapper, and the site that a suffix or a "Site: " prefix named (the rightmost suffix wins).
std::pair<std::string, std::optional<std::string_view>> clean_window_title(std::string_view title);

// The site id of a site's display name ("Disney+", "Prime Video"), exact matches only, letter
// case and surrounding white space ignored.
std::optional<std::string_view> site_name(std::string_view text);

// None when the text is not a bare domain or address; otherwise its site, if it has one.
std::optional<DomainSite> site_from_domain(std::string_view text);

// The site of a web page's address (http or https), by its host as `site_from_domain` reads
// hosts; none for any other address or a host that names no known site.
std::optional<std::string_view> site_of_address(std::string_view address);

// The cleaned field, or an empty text when the field only names an app, a service, a browser,
// a placeholder or a domain.
std::string clean_field(std::string_view text);

std::optional<ParsedTitle> parse_media_fields(const SessionFields& fields);

}  // namespace tovik::detect
