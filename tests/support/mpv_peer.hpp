// mpv with its MPRIS plugin, playing a generated file on a private session bus: the real peer
// of the media-session tests.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/peer_process.hpp"

namespace tovik::testing {

class MpvPeer {
 public:
  // Writes `file_name` (video and audio of `length`, with `tags`) into `folder` and plays it
  // with `mpv --no-video --ao=null`. The error says what is missing (mpv, ffmpeg, dbus-daemon).
  static std::expected<MpvPeer, std::string> start(
      const std::filesystem::path& folder, const std::string& file_name,
      const std::vector<std::pair<std::string, std::string>>& tags = {},
      std::chrono::seconds length = std::chrono::seconds(30));

  const std::string& bus_address() const { return bus_.address(); }
  bool running() { return player_.running(); }
  pid_t pid() const { return player_.pid(); }
  // mpv's own output, for a failing test's message.
  const std::filesystem::path& log() const { return log_; }

 private:
  MpvPeer(PrivateSessionBus bus, ChildProcess player, std::filesystem::path log)
      : bus_(std::move(bus)), player_(std::move(player)), log_(std::move(log)) {}
  PrivateSessionBus bus_;
  ChildProcess player_;
  std::filesystem::path log_;
};

}  // namespace tovik::testing
