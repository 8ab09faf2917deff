// Installing a checked update package. On Linux the package is the new program file: it takes
// the running program's place atomically (a temporary file in the same folder, then a rename),
// so an interrupted install leaves the old program intact. Depends on the standard library only.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace tovik {

// The running program's file, resolved now; empty when it cannot be found.
std::filesystem::path running_program_path();

// Replaces `program` with `package`, keeping its permission bits. Fails with a text when the
// file or its folder is not writable, or when the package is not a program for this system.
std::expected<void, std::string> install_update_package(const std::filesystem::path& program,
                                                        std::span<const std::uint8_t> package);

}  // namespace tovik
