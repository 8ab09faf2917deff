// The release manifest that the update endpoint serves and the update it offers to this
// platform: {"version", "notes", "pub_date", "platforms": {"linux-x86_64": {"url",
// "signature"}, ...}}, and the trusted comment that binds a signed package to its release.
// Pure text-to-record code; depends on support (JSON, URL, text), the configuration and semver.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/semver.hpp"

namespace tovik {

// The update that a manifest offers: what the program shows (version, notes) and what it needs
// to fetch and check the package (url, signature: the base64 of the minisign signature text).
struct UpdateRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;
  std::string signature;
  bool operator==(const UpdateRelease&) const = default;
};

// The manifest key of the platform this program is built for, such as "linux-x86_64".
std::string_view update_platform_key();

// Reads a manifest. None when its version is not newer than `current`; a failure text when the
// manifest cannot be read, or offers a newer version without a package for `platform` or with a
// package address that is not https. The release's `url` is the address as the URL rules
// write it.
std::expected<std::optional<UpdateRelease>, std::string> read_update_manifest(
    std::string_view text, std::string_view platform, const SemVer& current);

// The trusted comment that the signature of a release's package carries: the package name,
// the version and the platform, separated by single spaces ("tovik-desktop 0.1.6 linux-x86_64").
std::string release_comment(std::string_view version, std::string_view platform);

// Checks that a (verified) trusted comment names the release of `version` for `platform`; the
// failure says what it names instead.
std::expected<void, std::string> check_release_comment(std::string_view comment, std::string_view version,
                                                       std::string_view platform);

}  // namespace tovik
