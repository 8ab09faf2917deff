// Protection of the user's credentials (player passwords, server tokens) in files, bound to
// the current user. A protected value is told apart from a plain one by its prefix, so that a
// plain value written by hand or by an older build still reads.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace tovik::platform {

inline constexpr std::string_view kProtectedPrefix = "enc1:";

bool is_protected_form(std::string_view stored);

class CredentialProtector {
 public:
  virtual ~CredentialProtector() = default;
  // The stored form of a plain text.
  virtual std::expected<std::string, std::string> protect(std::string_view plain) = 0;
  // The plain text of a stored form made by `protect`.
  virtual std::expected<std::string, std::string> unprotect(std::string_view stored) = 0;
};

// The protector of this platform, keeping what it needs in the user's data folder.
std::unique_ptr<CredentialProtector> make_credential_protector(const std::filesystem::path& data_folder);

}  // namespace tovik::platform
