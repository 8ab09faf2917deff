/*
 * Reads the update manifest's JSON into an optional release for this platform, and builds and
 * checks the three-word comment that a package's signature carries. The version is compared first,
 * so a manifest offering nothing newer is accepted even when its platform entries are incomplete.
 * Only a newer version needs a platform object with an https url and a signature.
 * update_platform_key names the platform both when choosing the entry and in the signed comment.
 */
#include "app/update_manifest.hpp"

#include <vector>

#include "config/config.hpp"
#include "support/json.hpp"
#include "support/text.hpp"
#include "support/url.hpp"

namespace tovik {
namespace {

const json::Json* field(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value that is not a string counts as missing, so a numeric version reads as no version.
std::optional<std::string> text_field(const json::Json& object, std::string_view key) {
  const json::Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

// On 64-bit x86 Linux this gives "linux-x86_64". The key is built once in a static, so the
// returned view stays valid.
std::string_view update_platform_key() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  static const std::string key = std::string(os) + "-x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  static const std::string key = std::string(os) + "-aarch64";
#else
  static const std::string key = std::string(os) + "-unknown";
#endif
  return key;
}

std::expected<std::optional<UpdateRelease>, std::string> read_update_manifest(
    std::string_view text, std::string_view platform, const SemVer& current) {
  auto parsed = json::parse(text);
  if (!parsed) return std::unexpected(std::string("the update manifest is not valid JSON"));
  const json::Json& manifest = *parsed;
  if (!manifest.is_object()) return std::unexpected(std::string("the update manifest is not a JSON object"));

  auto version_text = text_field(manifest, "version");
  if (!version_text) return std::unexpected(std::string("the update manifest has no version"));
  auto version = parse_semver(*version_text);
  if (!version) return std::unexpected("the update manifest's version " + version.error());
  // An equal or older version means no update: with current 1.2.0, a manifest of 1.2.0 gives an
  // empty optional and 1.3.0 goes on.
  if (compare_semver(*version, current) <= 0) return std::optional<UpdateRelease>{};

  const std::string platform_name(platform);
  const json::Json* platforms = field(manifest, "platforms");
  // A missing or non-object "platforms" gives the same error as a missing entry.
  const json::Json* entry = platforms != nullptr && platforms->is_object()
                                ? field(*platforms, platform_name)
                                : nullptr;
  if (entry == nullptr || !entry->is_object()) {
    return std::unexpected("the update manifest has no package for " + platform_name);
  }
  UpdateRelease release;
  // The version is kept as the manifest wrote it, and that text is what check_release_comment
  // later compares.
  release.version = *version_text;
  release.notes = text_field(manifest, "notes");
  release.pub_date = text_field(manifest, "pub_date");
  auto url = text_field(*entry, "url");
  auto signature = text_field(*entry, "signature");
  if (!url || url->empty()) {
    return std::unexpected("the update manifest's package for " + platform_name + " has no url");
  }
  if (!signature || signature->empty()) {
    return std::unexpected("the update manifest's package for " + platform_name + " has no signature");
  }
  // The signature proves the bytes, not the way they came; still, nothing of the update is
  // fetched in the clear.
  auto address = url::parse(*url);
  // The scheme must be exactly "https" and the address must have a host; the parser's href is
  // stored.
  if (!address || address->scheme() != "https" || !address->has_host()) {
    return std::unexpected("the update manifest's package address for " + platform_name + " is not https: " +
                           text::quoted_prefix(*url));
  }
  release.url = address->href();
  release.signature = std::move(*signature);
  return std::optional<UpdateRelease>{std::move(release)};
}

// For version 1.3.0 on linux-x86_64 this is the package name followed by " 1.3.0 linux-x86_64".
std::string release_comment(std::string_view version, std::string_view platform) {
  return std::string(config::kPackageName) + " " + std::string(version) + " " + std::string(platform);
}

std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform) {
  std::vector<std::string_view> words;
  // Splits on single spaces and keeps empty words, since the loop runs up to at == size. "P 1.3.0
  // x" gives three words. A doubled space, or a trailing space, adds an empty word. An empty
  // comment gives one empty word.
  for (std::size_t at = 0; at <= comment.size();) {
    const std::size_t space = std::min(comment.find(' ', at), comment.size());
    words.push_back(comment.substr(at, space - at));
    at = space + 1;
  }
  // Exactly three non-empty words, the first the package name; the version and the platform must
  // then match exactly, text for text.
  if (words.size() != 3 || words[0] != config::kPackageName || words[1].empty() || words[2].empty()) {
    return std::unexpected("the update package's signature does not name a release of " +
                           std::string(config::kPackageName) + " (its trusted comment reads \"" +
                           text::quoted_prefix(comment) + "\")");
  }
  if (words[1] != version) {
    return std::unexpected("the update package is signed as version " + text::quoted_prefix(words[1]) +
                           ", not as the version " + text::quoted_prefix(version) + " that the update offers");
  }
  if (words[2] != platform) {
    return std::unexpected("the update package is signed for " + text::quoted_prefix(words[2]) +
                           ", not for this computer (" + std::string(platform) + ")");
  }
  return {};
}

}  // namespace tovik
