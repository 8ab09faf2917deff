// The MPRIS backend against a real player: mpv with its MPRIS plugin on a private session bus.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/linux/mpris_media_sessions.hpp"
#include "support/peer_process.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PrivateSessionBus;
using testing::TempDir;

constexpr const char* kFileName = "Show.Name.S02E05.1080p.WEB-DL.mkv";

// A private bus with mpv playing one generated file on it.
class MpvPeer {
 public:
  static std::expected<std::unique_ptr<MpvPeer>, std::string> start(
      const TempDir& dir, const std::string& file_name,
      const std::vector<std::pair<std::string, std::string>>& tags = {}) {
    const auto mpv = testing::find_program("mpv");
    if (!mpv) return std::unexpected(std::string("mpv is not installed"));
    if (!testing::find_program("ffmpeg")) return std::unexpected(std::string("ffmpeg is not installed"));
    const auto file = dir.path() / file_name;
    if (auto r = testing::make_test_video(file, 30s, tags); !r) return std::unexpected(r.error());
    auto bus = PrivateSessionBus::start();
    if (!bus) return std::unexpected(bus.error());
    // A home of its own keeps the user's mpv configuration out; the plugin comes from the
    // system's script folder, so it is not passed again.
    auto player = ChildProcess::start({mpv->string(), "--no-video", "--ao=null", file.string()},
                                      {{"DBUS_SESSION_BUS_ADDRESS", bus->address()},
                                       {"HOME", dir.path().string()},
                                       {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                       {"DISPLAY", ""},
                                       {"WAYLAND_DISPLAY", ""}},
                                      dir.path() / "mpv.log");
    if (!player) return std::unexpected(player.error());
    return std::unique_ptr<MpvPeer>(new MpvPeer(std::move(*bus), std::move(*player)));
  }

  const std::string& bus_address() const { return bus_.address(); }

  // Reads the sessions until `done` holds for the mpv session (at most 10 s).
  template <class Pred>
  std::optional<MediaSession> wait_for_mpv(MediaSessionSource& source, Pred done) {
    std::optional<MediaSession> last;
    for (int i = 0; i < 100; ++i) {
      auto sessions = source.sessions();
      if (sessions) {
        for (auto& s : *sessions) {
          if (s.app_id && *s.app_id == "mpv") last = s;
        }
        if (last && done(*last)) return last;
      }
      if (!player_.running()) break;
      std::this_thread::sleep_for(100ms);
    }
    return last;
  }

 private:
  MpvPeer(PrivateSessionBus bus, ChildProcess player) : bus_(std::move(bus)), player_(std::move(player)) {}
  PrivateSessionBus bus_;
  ChildProcess player_;
};

bool is_playing_with_title(const MediaSession& s) {
  return s.playback_status && *s.playback_status == kPlaybackPlaying && s.properties &&
         s.properties->title.has_value() && s.timeline && s.timeline->end.has_value();
}

TEST(MprisMediaSessionSource, ReadsMpvPlayingAReleaseFile) {
  TempDir dir;
  auto peer = MpvPeer::start(dir, kFileName);
  if (!peer) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
  auto source = make_mpris_media_session_source((*peer)->bus_address());

  const auto before = ticks_from_system_time(std::chrono::system_clock::now());
  auto session = (*peer)->wait_for_mpv(*source, is_playing_with_title);
  ASSERT_TRUE(session) << "mpv never appeared on the bus (see " << (dir.path() / "mpv.log") << ")";
  ASSERT_TRUE(is_playing_with_title(*session));
  const auto after = ticks_from_system_time(std::chrono::system_clock::now());

  EXPECT_EQ(*session->app_id, "mpv");
  EXPECT_EQ(*session->playback_status, kPlaybackPlaying);
  EXPECT_EQ(session->properties->title, kFileName);
  EXPECT_EQ(session->properties->subtitle, std::nullopt);
  EXPECT_EQ(session->properties->playback_type, std::nullopt);

  const MediaTimeline& t = *session->timeline;
  EXPECT_EQ(t.start, 0);
  // The container may round the length up by a few milliseconds.
  EXPECT_NEAR(static_cast<double>(*t.end) / kTicksPerSecond, 30.0, 0.5);
  ASSERT_TRUE(t.position);
  EXPECT_GE(*t.position, 0);
  EXPECT_LE(*t.position, *t.end);
  ASSERT_TRUE(t.last_updated);
  EXPECT_GE(*t.last_updated, before);
  EXPECT_LE(*t.last_updated, after);
}

TEST(MprisMediaSessionSource, ReadsTheFirstArtistAlbumAndAlbumArtist) {
  TempDir dir;
  auto peer = MpvPeer::start(dir, "Tagged.mkv",
                             {{"artist", "First Artist"}, {"album", "Some Album"}, {"album_artist", "Album Band"}});
  if (!peer) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
  auto source = make_mpris_media_session_source((*peer)->bus_address());
  auto session = (*peer)->wait_for_mpv(*source, [](const MediaSession& s) {
    return is_playing_with_title(s) && s.properties->artist.has_value();
  });
  ASSERT_TRUE(session && session->properties) << testing::read_file(dir.path() / "mpv.log");
  EXPECT_EQ(session->properties->artist, "First Artist");
  EXPECT_EQ(session->properties->album_title, "Some Album");
  EXPECT_EQ(session->properties->album_artist, "Album Band");
}

TEST(MprisMediaSessionSource, ReportsPausedAfterThePlayerPauses) {
  TempDir dir;
  auto peer = MpvPeer::start(dir, kFileName);
  if (!peer) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
  const auto dbus_send = testing::find_program("dbus-send");
  if (!dbus_send) GTEST_SKIP() << "dbus-send is not installed";
  auto source = make_mpris_media_session_source((*peer)->bus_address());
  ASSERT_TRUE((*peer)->wait_for_mpv(*source, is_playing_with_title));

  auto pause = ChildProcess::start({dbus_send->string(), "--bus=" + (*peer)->bus_address(), "--type=method_call",
                                    "--dest=org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                                    "org.mpris.MediaPlayer2.Player.Pause"});
  ASSERT_TRUE(pause) << pause.error();
  auto session = (*peer)->wait_for_mpv(*source, [](const MediaSession& s) {
    return s.playback_status && *s.playback_status == kPlaybackPaused;
  });
  ASSERT_TRUE(session && session->playback_status);
  EXPECT_EQ(*session->playback_status, kPlaybackPaused);
}

TEST(MprisMediaSessionSource, ListsNothingOnABusWithoutPlayers) {
  auto bus = PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  auto sessions = make_mpris_media_session_source(bus->address())->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_TRUE(sessions->empty());
}

TEST(MprisMediaSessionSource, FailsWithAClearTextWithoutASessionBus) {
  TempDir dir;
  const std::string address = "unix:path=" + (dir.path() / "no-bus-here").string();
  auto sessions = make_mpris_media_session_source(address)->sessions();
  ASSERT_FALSE(sessions);
  EXPECT_EQ(sessions.error(), "cannot reach the session D-Bus (No such file or directory)");
}

}  // namespace
}  // namespace tovik::platform
