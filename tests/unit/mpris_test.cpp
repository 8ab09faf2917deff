// The MPRIS backend against a real player: mpv with its MPRIS plugin on a private session bus.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/linux/mpris_media_sessions.hpp"
#include "support/mpv_peer.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MpvPeer;
using testing::PrivateSessionBus;
using testing::TempDir;

constexpr const char* kFileName = "Show.Name.S02E05.1080p.WEB-DL.mkv";

// Only a missing program skips a peer test; any other trouble starting the peer fails it.
bool peer_is_missing(const std::string& error) { return error.ends_with(" is not installed"); }

// Reads the sessions until `done` holds for the mpv session (at most 60 s); the last mpv
// session read, if any.
template <class Pred>
std::optional<MediaSession> wait_for_mpv(MpvPeer& peer, MediaSessionSource& source, Pred done) {
  std::optional<MediaSession> last;
  for (int i = 0; i < 600; ++i) {
    if (auto sessions = source.sessions()) {
      for (auto& s : *sessions) {
        if (s.app_id && *s.app_id == "mpv") last = s;
      }
      if (last && done(*last)) return last;
    }
    if (!peer.running()) break;
    std::this_thread::sleep_for(100ms);
  }
  return last;
}

bool is_playing_with_title(const MediaSession& s) {
  return s.playback_status && *s.playback_status == kPlaybackPlaying && s.properties &&
         s.properties->title.has_value() && s.timeline && s.timeline->end.has_value();
}

TEST(MprisMediaSessionSource, ReadsMpvPlayingAReleaseFile) {
  TempDir dir;
  auto peer = MpvPeer::start(dir.path(), kFileName);
  if (!peer) {
    if (peer_is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  auto source = make_mpris_media_session_source(peer->bus_address());

  const auto before = ticks_from_system_time(std::chrono::system_clock::now());
  auto session = wait_for_mpv(*peer, *source, is_playing_with_title);
  ASSERT_TRUE(session) << "mpv never appeared on the bus: " << testing::read_file(peer->log());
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
  // mpv reports a few milliseconds below 0 right after it starts; the value is passed on as
  // read, and the scan gives no progress for a negative position.
  EXPECT_GT(*t.position, -kTicksPerSecond);
  EXPECT_LE(*t.position, *t.end);
  ASSERT_TRUE(t.last_updated);
  EXPECT_GE(*t.last_updated, before);
  EXPECT_LE(*t.last_updated, after);
}

TEST(MprisMediaSessionSource, ReadsTheFirstArtistAlbumAndAlbumArtist) {
  TempDir dir;
  auto peer = MpvPeer::start(dir.path(), "Tagged.mkv",
                             {{"artist", "First Artist"}, {"album", "Some Album"}, {"album_artist", "Album Band"}});
  if (!peer) {
    if (peer_is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  auto source = make_mpris_media_session_source(peer->bus_address());
  auto session = wait_for_mpv(*peer, *source, [](const MediaSession& s) {
    return is_playing_with_title(s) && s.properties->artist.has_value();
  });
  ASSERT_TRUE(session && session->properties) << testing::read_file(peer->log());
  EXPECT_EQ(session->properties->artist, "First Artist");
  EXPECT_EQ(session->properties->album_title, "Some Album");
  EXPECT_EQ(session->properties->album_artist, "Album Band");
}

TEST(MprisMediaSessionSource, ReportsPausedAfterThePlayerPauses) {
  TempDir dir;
  auto peer = MpvPeer::start(dir.path(), kFileName);
  if (!peer) {
    if (peer_is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  const auto dbus_send = testing::find_program("dbus-send");
  if (!dbus_send) GTEST_SKIP() << "dbus-send is not installed";
  auto source = make_mpris_media_session_source(peer->bus_address());
  ASSERT_TRUE(wait_for_mpv(*peer, *source, is_playing_with_title));

  auto pause = ChildProcess::start({dbus_send->string(), "--bus=" + peer->bus_address(), "--type=method_call",
                                    "--dest=org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                                    "org.mpris.MediaPlayer2.Player.Pause"});
  ASSERT_TRUE(pause) << pause.error();
  auto session = wait_for_mpv(*peer, *source, [](const MediaSession& s) {
    return s.playback_status && *s.playback_status == kPlaybackPaused;
  });
  ASSERT_TRUE(session && session->playback_status);
  EXPECT_EQ(*session->playback_status, kPlaybackPaused);
}

// A player of our own on the private bus, for what mpv never sends: other statuses, texts where
// lists belong, unsigned lengths, missing properties, no player object at all.
class FakePlayer {
 public:
  enum class Shape { Full, WithoutStatus, WithoutObject };

  FakePlayer(const std::string& address, const std::string& app_id, std::string status, Shape shape)
      : status_(std::move(status)) {
    sd_bus* raw = nullptr;
    ok_ = sd_bus_new(&raw) >= 0;
    bus_ = raw;
    ok_ = ok_ && sd_bus_set_address(bus_, address.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
          sd_bus_start(bus_) >= 0;
    if (ok_ && shape != Shape::WithoutObject) {
      ok_ = sd_bus_add_object_vtable(bus_, nullptr, "/org/mpris/MediaPlayer2", "org.mpris.MediaPlayer2.Player",
                                     shape == Shape::Full ? kFull : kWithoutStatus, this) >= 0;
    }
    ok_ = ok_ && sd_bus_request_name(bus_, ("org.mpris.MediaPlayer2." + app_id).c_str(), 0) >= 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~FakePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

 private:
  void serve() {
    while (!stop_) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20'000);
    }
  }
  static int status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakePlayer*>(self)->status_.c_str());
  }
  static int metadata(sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "xesam:title", "s", "Film.2019.mkv");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "xesam:artist", "s", "Solo Artist");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "xesam:albumArtist", "as", 2, "One", "Two");
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "xesam:trackNumber", "i", 3);
    if (r >= 0) r = sd_bus_message_append(m, "{sv}", "mpris:length", "t", std::uint64_t{5'400'000'000});
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  }
  static int position(sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_message_append(m, "x", std::int64_t{12'500'000});
  }
  static constexpr sd_bus_vtable kFull[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("PlaybackStatus", "s", status, 0, 0),
      SD_BUS_PROPERTY("Metadata", "a{sv}", metadata, 0, 0),
      SD_BUS_PROPERTY("Position", "x", position, 0, 0),
      SD_BUS_VTABLE_END};
  static constexpr sd_bus_vtable kWithoutStatus[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Position", "x", position, 0, 0),
      SD_BUS_VTABLE_END};

  std::string status_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

const MediaSession* find_session(const std::vector<MediaSession>& sessions, const std::string& app_id) {
  for (const auto& s : sessions) {
    if (s.app_id && *s.app_id == app_id) return &s;
  }
  return nullptr;
}

// The unique names that this process holds on the bus at `address`, besides the connection
// that asks.
std::vector<std::string> names_of_this_process(const std::string& address) {
  sd_bus* raw = nullptr;
  std::vector<std::string> out;
  if (sd_bus_new(&raw) < 0) return out;
  std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus(raw, &sd_bus_flush_close_unref);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
    return out;
  }
  const char* own = nullptr;
  sd_bus_get_unique_name(raw, &own);
  char** names = nullptr;
  if (sd_bus_list_names(raw, &names, nullptr) < 0) return out;
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    sd_bus_creds* creds = nullptr;
    if ((*n)[0] == ':' && std::string_view(*n) != own && sd_bus_get_name_creds(raw, *n, SD_BUS_CREDS_PID, &creds) >= 0) {
      pid_t pid = 0;
      if (sd_bus_creds_get_pid(creds, &pid) >= 0 && pid == ::getpid()) out.emplace_back(*n);
      sd_bus_creds_unref(creds);
    }
    std::free(*n);
  }
  std::free(names);
  return out;
}

TEST(MprisMediaSessionSource, KeepsOneBusConnectionBetweenScans) {
  auto bus = PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  auto source = make_mpris_media_session_source(bus->address());
  ASSERT_TRUE(source->sessions());
  const std::vector<std::string> first = names_of_this_process(bus->address());
  EXPECT_EQ(first.size(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(source->sessions());
  EXPECT_EQ(names_of_this_process(bus->address()), first);
}

TEST(MprisMediaSessionSource, ReconnectsWhenTheBusComesBack) {
  const auto daemon = testing::find_program("dbus-daemon");
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  TempDir dir;
  const auto socket = dir.path() / "bus";
  const std::string address = "unix:path=" + socket.string();
  auto start_bus = [&] {
    std::filesystem::remove(socket);
    auto started = ChildProcess::start({daemon->string(), "--session", "--nofork", "--nopidfile", "--address=" + address});
    for (int i = 0; started && i < 3000 && !std::filesystem::exists(socket); ++i) std::this_thread::sleep_for(10ms);
    return started;
  };
  auto first = start_bus();
  ASSERT_TRUE(first) << first.error();
  auto source = make_mpris_media_session_source(address);
  ASSERT_TRUE(source->sessions());
  first->stop();

  auto second = start_bus();
  ASSERT_TRUE(second) << second.error();
  FakePlayer player(address, "after.restart", "Playing", FakePlayer::Shape::Full);
  ASSERT_TRUE(player.ok());
  auto sessions = source->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].app_id, "after.restart");
}

TEST(MprisMediaSessionSource, MapsWhatOtherPlayersPublish) {
  auto bus = PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  FakePlayer stopped(bus->address(), "stopped.instance_1_23", "Stopped", FakePlayer::Shape::Full);
  FakePlayer odd(bus->address(), "odd", "Buffering", FakePlayer::Shape::Full);
  FakePlayer bare(bus->address(), "bare", "", FakePlayer::Shape::WithoutStatus);
  FakePlayer absent(bus->address(), "absent", "", FakePlayer::Shape::WithoutObject);
  ASSERT_TRUE(stopped.ok() && odd.ok() && bare.ok() && absent.ok());

  auto sessions = make_mpris_media_session_source(bus->address())->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(sessions->size(), 4u);

  const MediaSession* s = find_session(*sessions, "stopped.instance_1_23");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->playback_status, kPlaybackStopped);
  ASSERT_TRUE(s->properties);
  EXPECT_EQ(s->properties->title, "Film.2019.mkv");
  EXPECT_EQ(s->properties->artist, "Solo Artist");
  EXPECT_EQ(s->properties->album_artist, "One");
  EXPECT_EQ(s->properties->album_title, std::nullopt);
  ASSERT_TRUE(s->timeline);
  EXPECT_EQ(s->timeline->start, 0);
  EXPECT_EQ(s->timeline->end, 5400 * kTicksPerSecond);
  EXPECT_EQ(s->timeline->position, 125 * kTicksPerSecond / 10);  // 12.5 s

  s = find_session(*sessions, "odd");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->playback_status);
  EXPECT_FALSE(*s->playback_status >= kPlaybackClosed && *s->playback_status <= kPlaybackPaused);

  s = find_session(*sessions, "bare");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->playback_status, std::unexpected(std::string("the player publishes no PlaybackStatus")));
  ASSERT_TRUE(s->properties);
  EXPECT_EQ(s->properties->title, std::nullopt);
  ASSERT_TRUE(s->timeline);
  EXPECT_EQ(s->timeline->end, std::nullopt);
  EXPECT_EQ(s->timeline->position, 125 * kTicksPerSecond / 10);  // 12.5 s

  s = find_session(*sessions, "absent");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->playback_status);
  EXPECT_EQ(s->playback_status.error(), "the player does not answer (Unknown object '/org/mpris/MediaPlayer2'.)");
  EXPECT_FALSE(s->properties);
  EXPECT_FALSE(s->timeline);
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

// Sets environment variables for the life of the object and puts the old values back.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::map<std::string, std::optional<std::string>> values) {
    for (auto& [name, value] : values) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(MprisMediaSessionSource, FailsWithAClearTextWhenTheSessionHasNoBus) {
  {
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(make_mpris_media_session_source()->sessions().error(),
              "no session D-Bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
  }
  TempDir dir;
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", dir.path().string()}});
  EXPECT_EQ(make_mpris_media_session_source()->sessions().error(),
            "cannot reach the session D-Bus (No such file or directory)");
}

}  // namespace
}  // namespace tovik::platform
