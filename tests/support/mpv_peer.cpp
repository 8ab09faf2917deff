#include "support/mpv_peer.hpp"

namespace tovik::testing {

std::expected<MpvPeer, std::string> MpvPeer::start(const std::filesystem::path& folder,
                                                   const std::string& file_name,
                                                   const std::vector<std::pair<std::string, std::string>>& tags,
                                                   std::chrono::seconds length) {
  const auto mpv = find_program("mpv");
  if (!mpv) return std::unexpected(std::string("mpv is not installed"));
  const auto file = folder / file_name;
  if (auto r = make_test_video(file, length, tags); !r) return std::unexpected(r.error());
  auto bus = PrivateSessionBus::start();
  if (!bus) return std::unexpected(bus.error());
  // A home of its own keeps the user's mpv configuration out. The plugin is loaded from the
  // system's script folder by mpv itself; passing it again with --script would break it.
  const auto log = folder / "mpv.log";
  auto player = ChildProcess::start({mpv->string(), "--no-video", "--ao=null", file.string()},
                                    {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                     {"HOME", folder.string()},
                                     {"XDG_CONFIG_HOME", (folder / "config").string()},
                                     {"DISPLAY", ""},
                                     {"WAYLAND_DISPLAY", ""}},
                                    log);
  if (!player) return std::unexpected(player.error());
  return MpvPeer(std::move(*bus), std::move(*player), log);
}

}  // namespace tovik::testing
