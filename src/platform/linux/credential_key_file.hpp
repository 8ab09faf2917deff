// The credential key in "credentials.key" (mode 0600) in the user's data folder: the place of
// the key where no keyring answers. POSIX files only.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/credential_key.hpp"

namespace tovik::platform {

inline constexpr std::string_view kKeyFileName = "credentials.key";

std::unique_ptr<KeyStore> make_key_file_store(const std::filesystem::path& folder);

}  // namespace tovik::platform
