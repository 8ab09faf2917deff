// Folders that only this user may enter, for what another user must neither make first nor
// reach (the single-instance socket and its lock). Depends only on the standard library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik::platform {

// Why `folder` is not private: it is no absolute path, no folder (a link to one does not
// count), another user's, or open to its group or to others. None when it is private.
std::expected<void, std::string> check_private_folder(const std::filesystem::path& folder);

// Makes `folder` when it is missing (its parents as usual, the folder itself 0700) and checks
// it as above; an existing folder is never changed. The error names the folder.
std::expected<void, std::string> ensure_private_folder(const std::filesystem::path& folder);

// The user's runtime folder when it is usable (an absolute path to a private folder), else
// `own`, a private folder of the program's own.
std::filesystem::path runtime_or_own_folder(std::string_view runtime_folder, const std::filesystem::path& own);

}  // namespace tovik::platform
