// Compiled-in configuration of this build: identity, version, the service's origins, the hosts
// that detection matches, local pages and the update endpoint. Nothing here changes at run
// time and the program reads no environment variable of its own. Code that needs other values
// in tests takes an `AppConfig`, whose defaults are these constants.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "config/platform_words.hpp"
#include "config/version.hpp"  // kVersion and kUserAgent, from the project's version

namespace tovik::config {

// Identity.
inline constexpr std::string_view kProductName = "Tovik";
inline constexpr std::string_view kDisplayName = "Tovik Raridoz";
inline constexpr std::string_view kMaker = "Nortune Studio";
inline constexpr std::string_view kPackageName = "tovik-desktop";
inline constexpr std::string_view kPackageDescription = "Tovik for Windows by Nortune Studio";
inline constexpr std::string_view kAppIdentifier = "example.tovik.desktop";

// The service.
inline constexpr std::string_view kServiceDomain = "tovik.example";
inline constexpr std::string_view kProductionOrigin = "https://www.tovik.example";
inline constexpr std::string_view kDevelopmentOrigin = "https://dev.tovik.example";
inline constexpr std::string_view kBareOrigin = "https://tovik.example";
inline constexpr std::string_view kProductionHost = "www.tovik.example";
inline constexpr std::string_view kDevelopmentHost = "dev.tovik.example";
inline constexpr std::string_view kBareHost = "tovik.example";
inline constexpr std::string_view kUpdateManifestUrl = "https://www.tovik.example/downloads/latest.json";

// Outside sign-in and hosting domains the main window may show: the domain and every host
// below it, except the last one, which is taken exactly.
inline constexpr std::array<std::string_view, 3> kOutsideDomains = {"auth0.com", "vercel.app",
                                                                    "accounts.google.com"};
inline constexpr std::string_view kOutsideExactHost = "appleid.apple.com";

// Local pages.
inline constexpr std::string_view kLocalScheme = "tovik";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kLocalOrigin = "tovik://localhost";
inline constexpr std::string_view kLauncherUrl = "tovik://localhost/index.html";
inline constexpr std::string_view kLocalAssetHost = "tovik.localhost";

// Media-server defaults.
inline constexpr std::string_view kPlexDefaultUrl = "http://localhost:32400";
inline constexpr std::string_view kJellyfinDefaultUrl = "http://localhost:8096";

// Local player web interfaces.
inline constexpr unsigned kVlcDefaultPort = 8080;
inline constexpr unsigned kMpcDefaultPort = 13579;

// Streaming hosts (matched as parts of a host name or a window title's address).
inline constexpr std::string_view kNetflixHost = "netflix.";
inline constexpr std::string_view kNetflixLookupHost = "www.netflix.com";
inline constexpr std::string_view kNetflixBareDomain = "netflix.com";
inline constexpr std::string_view kYoutubeHost = "youtube.";
inline constexpr std::string_view kYoutubeShortHost = "youtu.be";
inline constexpr std::string_view kDisneyHost = "disneyplus.";
inline constexpr std::string_view kDisneyDomain = "disneyplus.com";
inline constexpr std::string_view kHuluHost = "hulu.";
inline constexpr std::string_view kMaxHost = "hbomax.";
inline constexpr std::string_view kMaxBareDomain = "max.com";
inline constexpr std::string_view kPrimeHost = "primevideo.";
inline constexpr std::string_view kShopHost = "amazon.";
inline constexpr std::string_view kShopSiteName = "amazon.com";
inline constexpr std::string_view kAppleTvHost = "tv.apple.com";
inline constexpr std::string_view kCrunchyrollHost = "crunchyroll.";
inline constexpr std::string_view kPeacockHost = "peacocktv.";
inline constexpr std::string_view kParamountHost = "paramountplus.";
inline constexpr std::string_view kPlexHost = "plex.tv";

// Music sites (never a video).
inline constexpr std::array<std::string_view, 4> kMusicHosts = {
    "music.youtube.com", "open.spotify.com", "soundcloud.com", "music.apple.com"};
inline constexpr std::string_view kMusicHostPrefix = "music.amazon.";

// Operating-system family the program is built for (the build's platform option).
inline constexpr std::string_view kOsFamily = kPlatformWords.os;

// The content security policy of the local pages, with the given script hashes
// ("'sha256-...'") added to "script-src".
std::string local_pages_policy(std::span<const std::string_view> script_hashes);

}  // namespace tovik::config

namespace tovik {

// The configuration values that behaviour depends on and that tests replace: origins, the
// update endpoint and the streaming look-up address.
struct AppConfig {
  std::string_view production_origin = config::kProductionOrigin;
  std::string_view development_origin = config::kDevelopmentOrigin;
  std::string_view bare_origin = config::kBareOrigin;
  std::string_view update_manifest_url = config::kUpdateManifestUrl;
  std::string_view plex_default_url = config::kPlexDefaultUrl;
  std::string_view jellyfin_default_url = config::kJellyfinDefaultUrl;
  // Base address of the streaming service's public title pages ("/title/<id>" is added).
  std::string_view netflix_lookup_base = "https://www.netflix.com";
  std::string_view user_agent = config::kUserAgent;
};

inline const AppConfig& default_config() {
  static const AppConfig config;
  return config;
}

}  // namespace tovik
