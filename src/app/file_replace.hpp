// Writes a small file of the program's own so that a crash or a full disk never leaves half of
// it: a new file beside it, written and flushed, renamed over the old one, and the rename made
// durable. POSIX calls only.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tovik {

// How the errors name what is written: "the settings folder" and "the settings file", say.
struct ReplacedFileNames {
  std::string_view folder;
  std::string_view file;
};

// Makes `folder` when it is missing, then puts `data` in place of `target` (in that folder).
// The error names the step that failed and the system's reason.
std::expected<void, std::string> replace_file_atomically(const std::filesystem::path& folder,
                                                         const std::filesystem::path& target, std::string_view data,
                                                         const ReplacedFileNames& names);

}  // namespace tovik
