// Real players and browsers with windows on a test's X display: mpv, VLC with its Qt interface
// (as an unprivileged user when the test runs as root, since VLC refuses root), Chromium and
// Firefox ESR with fresh profiles; and copies of the tests' titled-windows client under other
// programs' names. Each runs in its own process group, stopped with its object.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/peer_process.hpp"
#include "support/x_display.hpp"

namespace tovik::testing {

// Each error ends in " is not installed" when the program is missing: the caller skips.
// With `session_bus`, mpv also publishes itself there through its MPRIS plugin (which mpv loads
// from the system's script folder, so its configuration is kept out by a home of its own
// rather than by --no-config).
std::expected<ChildProcess, std::string> start_mpv_window(const XDisplay& display, const std::filesystem::path& video,
                                                          const std::filesystem::path& folder,
                                                          const std::optional<std::string>& session_bus = std::nullopt);
// `video` and `folder` are made readable for the unprivileged user.
std::expected<ChildProcess, std::string> start_vlc_window(const XDisplay& display, const std::filesystem::path& video,
                                                          const std::filesystem::path& folder);
std::expected<ChildProcess, std::string> start_chromium(const XDisplay& display, const std::string& url,
                                                        const std::filesystem::path& folder);
std::expected<ChildProcess, std::string> start_firefox(const XDisplay& display, const std::string& url,
                                                       const std::filesystem::path& folder);

// The tests' titled-windows client copied to `folder`/`program_name` (so that its process's
// executable has that name), mapping one window per title.
std::expected<ChildProcess, std::string> start_titled_windows(const XDisplay& display,
                                                              const std::filesystem::path& folder,
                                                              const std::string& program_name,
                                                              const std::vector<std::string>& titles);

}  // namespace tovik::testing
