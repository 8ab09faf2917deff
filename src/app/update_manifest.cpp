#include "app/update_manifest.hpp"

#include "support/json.hpp"

namespace tovik {
namespace {

const json::Json* field(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_field(const json::Json& object, std::string_view key) {
  const json::Json* value = field(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

}  // namespace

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
  if (compare_semver(*version, current) <= 0) return std::optional<UpdateRelease>{};

  const std::string platform_name(platform);
  const json::Json* platforms = field(manifest, "platforms");
  const json::Json* entry = platforms != nullptr && platforms->is_object()
                                ? field(*platforms, platform_name)
                                : nullptr;
  if (entry == nullptr || !entry->is_object()) {
    return std::unexpected("the update manifest has no package for " + platform_name);
  }
  UpdateRelease release;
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
  release.url = std::move(*url);
  release.signature = std::move(*signature);
  return std::optional<UpdateRelease>{std::move(release)};
}

}  // namespace tovik
