// The MPRIS backend against real players (mpv with its MPRIS plugin, VLC) on a private session
// bus, and against players of our own that answer as measured players do, or never answer.
#include <gtest/gtest.h>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "detect/media_sessions.hpp"
#include "platform/linux/mpris_media_sessions.hpp"
#include "support/mpv_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/test_paths.hpp"

namespace tovik::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::MpvPeer;
using testing::PrivateSessionBus;
using testing::ScopedEnv;
using testing::TempDir;

// mpv plays a file of this name and publishes the name as its title, as the first test checks.
constexpr const char* kFileName = "Show.Name.S02E05.1080p.WEB-DL.mkv";

// Only a missing program skips a peer test; any other trouble starting the peer fails it.
bool peer_is_missing(const std::string& error) { return error.ends_with(" is not installed"); }

// Reads the sessions until `done` holds for the mpv session (at most 60 s); the last mpv
// session read, if any.
template <class Pred>
std::optional<MediaSession> wait_for_mpv(MpvPeer& peer, MediaSessionSource& source, Pred done) {
  // Polls every 100 ms, at most 600 times; a failed read is skipped, and of several mpv sessions
  // in one read the last listed wins. The loop ends early when mpv exits and returns whatever was
  // last seen, which need not satisfy `done`, so callers check again.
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

// Status Playing, a title and a known length; the tests wait for all three before reading details.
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

  // The reads happen between `before` and `after`, so the timeline's last-update time must fall
  // between them.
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
  // Waits for the artist as well as the title, since the tags are what this test reads.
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
  // dbus-send is needed only here, to call Pause on mpv's bus name; without it the test is
  // skipped.
  const auto dbus_send = testing::find_program("dbus-send");
  if (!dbus_send) GTEST_SKIP() << "dbus-send is not installed";
  auto source = make_mpris_media_session_source(peer->bus_address());
  ASSERT_TRUE(wait_for_mpv(*peer, *source, is_playing_with_title));

  // The pause command is started and not waited for; the loop below polls until mpv reports
  // Paused, for up to 60 s.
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
  // Full exports status, metadata and position; WithoutStatus exports only Position; WithoutObject
  // exports nothing at the player path yet still owns the bus name, so the scan finds a name whose
  // object is unknown.
  enum class Shape { Full, WithoutStatus, WithoutObject };

  // Each step runs only if every earlier one succeeded, and ok_ records the outcome. The object is
  // registered before the name is requested, so a client that sees the name can already read the
  // properties. The serving thread starts only on full success.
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
  // stop_ is set and the thread joined before the connection is closed, because serve() uses bus_
  // until it returns.
  ~FakePlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

 private:
  // While sd_bus_process reports work the loop goes straight on; otherwise it waits up to 20,000
  // µs, so stop_ is looked at at least every 20 ms.
  void serve() {
    while (!stop_) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20'000);
    }
  }
  // Getter for PlaybackStatus; `self` is the FakePlayer given to sd_bus_add_object_vtable, so each
  // player answers with its own status text.
  static int status(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* self,
                    sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakePlayer*>(self)->status_.c_str());
  }
  // Answers with shapes mpv never sends: the artist as one text instead of a list, two album
  // artists of which the reader keeps the first, a track number, and the length as an unsigned 't'
  // of 5,400,000,000 µs, 5400 s. No album is sent. A failing step skips the rest, and its code
  // goes back to sd-bus.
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
  // 12,500,000 µs, 12.5 s, in the signed 'x' type.
  static int position(sd_bus*, const char*, const char*, const char*, sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_message_append(m, "x", std::int64_t{12'500'000});
  }
  // Read-only properties; the zeros are the unused offset and no flags.
  static constexpr sd_bus_vtable kFull[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("PlaybackStatus", "s", status, 0, 0),
      SD_BUS_PROPERTY("Metadata", "a{sv}", metadata, 0, 0),
      SD_BUS_PROPERTY("Position", "x", position, 0, 0),
      SD_BUS_VTABLE_END};
  // Without status and metadata the scan sees no title and no length, yet still a position.
  static constexpr sd_bus_vtable kWithoutStatus[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_PROPERTY("Position", "x", position, 0, 0),
      SD_BUS_VTABLE_END};

  std::string status_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  // Written by the destructor's thread and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The first session with that app id, or nullptr when there is none.
const MediaSession* find_session(const std::vector<MediaSession>& sessions, const std::string& app_id) {
  for (const auto& s : sessions) {
    if (s.app_id && *s.app_id == app_id) return &s;
  }
  return nullptr;
}

// The unique names that this process holds on the bus at `address`, besides the connection
// that asks.
std::vector<std::string> names_of_this_process(const std::string& address) {
  // Opens a connection of its own and leaves it out by its unique name. Only unique names, those
  // starting with ':', are checked, and one counts when the bus gives this process's pid for it.
  // sd_bus_list_names hands over allocated strings, freed one by one and then the array; the
  // unique_ptr closes the connection on every return.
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
  // After one scan this process holds exactly one connection, the source's; a connection opened
  // per scan would show up as a different unique name afterwards.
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
  // Removes a stale socket file, starts the daemon in the foreground and waits up to 3000 × 10 ms,
  // 30 s, for its socket to appear; a failed start returns at once.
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
  // The source's connection now points at a stopped bus; the next scan has to connect anew.
  first->stop();

  auto second = start_bus();
  ASSERT_TRUE(second) << second.error();
  // The player joins only the second daemon, so finding it proves the scan read the new bus.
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
  // The app id is the bus name after the MPRIS prefix, kept as it stands, "instance" part
  // included.
  FakePlayer stopped(bus->address(), "stopped.instance_1_23", "Stopped", FakePlayer::Shape::Full);
  FakePlayer odd(bus->address(), "odd", "Buffering", FakePlayer::Shape::Full);
  FakePlayer bare(bus->address(), "bare", "", FakePlayer::Shape::WithoutStatus);
  FakePlayer absent(bus->address(), "absent", "", FakePlayer::Shape::WithoutObject);
  ASSERT_TRUE(stopped.ok() && odd.ok() && bare.ok() && absent.ok());

  auto sessions = make_mpris_media_session_source(bus->address())->sessions();
  ASSERT_TRUE(sessions) << sessions.error();
  // The player without an object is listed too, with an error in place of its status.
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
  // The unsigned 5,400,000,000 µs length becomes 5400 s.
  EXPECT_EQ(s->timeline->end, 5400 * kTicksPerSecond);
  EXPECT_EQ(s->timeline->position, 125 * kTicksPerSecond / 10);  // 12.5 s

  s = find_session(*sessions, "odd");
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->playback_status);
  // "Buffering" is none of the known statuses: the value read lies outside the range from closed
  // to paused.
  EXPECT_FALSE(*s->playback_status >= kPlaybackClosed && *s->playback_status <= kPlaybackPaused);

  s = find_session(*sessions, "bare");
  ASSERT_TRUE(s);
  // Without a PlaybackStatus property this text stands in place of a status, while the position
  // alone still makes a timeline.
  EXPECT_EQ(s->playback_status, std::unexpected(std::string("the player publishes no PlaybackStatus")));
  ASSERT_TRUE(s->properties);
  EXPECT_EQ(s->properties->title, std::nullopt);
  ASSERT_TRUE(s->timeline);
  EXPECT_EQ(s->timeline->end, std::nullopt);
  EXPECT_EQ(s->timeline->position, 125 * kTicksPerSecond / 10);  // 12.5 s

  s = find_session(*sessions, "absent");
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->playback_status);
  // The bus's own error message is carried in parentheses, and neither properties nor timeline are
  // given.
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
  // Nothing listens at that path, so connecting fails and the system's error text is quoted.
  EXPECT_EQ(sessions.error(), "cannot reach the session D-Bus (No such file or directory)");
}


TEST(MprisMediaSessionSource, FailsWithAClearTextWhenTheSessionHasNoBus) {
  {
    // ScopedEnv restores the variables when it goes out of scope; this block ends before the
    // second case sets them differently.
    ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", std::nullopt}});
    EXPECT_EQ(make_mpris_media_session_source()->sessions().error(),
              "no session D-Bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)");
  }
  TempDir dir;
  // With only XDG_RUNTIME_DIR set, to an empty folder, the bus cannot be reached and the same
  // connect error as a missing socket comes back.
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", dir.path().string()}});
  EXPECT_EQ(make_mpris_media_session_source()->sessions().error(),
            "cannot reach the session D-Bus (No such file or directory)");
}

// What the desktop entries of the tests' players say.
std::vector<std::filesystem::path> fixture_entries() {
  // The test fixtures' desktop entries, handed to the source as its desktop_entry_folders.
  return {testing::test_fixture("desktop-entries/applications")};
}

TEST(MprisMediaSessionSource, ReadsWhatMpvSaysOfItself) {
  TempDir dir;
  auto peer = MpvPeer::start(dir.path(), kFileName);
  if (!peer) {
    if (peer_is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  auto source = make_mpris_media_session_source(peer->bus_address(),
                                                MprisOptions{.desktop_entry_folders = fixture_entries()});
  auto session = wait_for_mpv(*peer, *source, is_playing_with_title);
  ASSERT_TRUE(session) << testing::read_file(peer->log());
  // Identity and DesktopEntry come from mpv itself; the categories match the "mpv" entry among the
  // fixture folders, and the process id is the peer's pid.
  EXPECT_EQ(session->identity, "mpv");
  EXPECT_EQ(session->desktop_entry, "mpv");
  EXPECT_EQ(session->categories, (std::vector<std::string>{"AudioVideo", "Audio", "Video", "Player", "TV"}));
  EXPECT_EQ(session->process_id, static_cast<std::uint32_t>(peer->pid()));
  ASSERT_TRUE(session->properties);
  EXPECT_EQ(session->properties->url, "file://" + (dir.path() / kFileName).string());
}

// A client of the bus that owns many player names and answers nothing sent to them; it counts
// the questions about playback that each name receives.
class SilentPlayers {
 public:
  // One connection owns `count` names: "silent.n00", "silent.n01" and so on. The filter is
  // installed before any name is requested, so no method call reaches the connection unfiltered.
  SilentPlayers(const std::string& address, int count) {
    sd_bus* raw = nullptr;
    ok_ = sd_bus_new(&raw) >= 0;
    bus_ = raw;
    ok_ = ok_ && sd_bus_set_address(bus_, address.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
          sd_bus_start(bus_) >= 0 && sd_bus_add_filter(bus_, nullptr, swallow, this) >= 0;
    for (int i = 0; ok_ && i < count; ++i) {
      // The padding zero below 10 keeps text order equal to number order: 7 gives "silent.n07", 12
      // gives "silent.n12".
      const std::string name = "silent.n" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      ok_ = sd_bus_request_name(bus_, (std::string(kMprisNamePrefix) + name).c_str(), 0) >= 0;
      names_.push_back(name);
    }
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~SilentPlayers() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  const std::vector<std::string>& names() const { return names_; }
  // Counts are kept under the full bus name, prefix plus app id; a name never asked reads 0.
  int asked(const std::string& app_id) {
    std::lock_guard lock(mutex_);
    return asked_[std::string(kMprisNamePrefix) + app_id];
  }

 private:
  void serve() {
    while (!stop_) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 20'000);
    }
  }
  // Every method call is taken and left without an answer.
  static int swallow(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    std::uint8_t type = 0;
    if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
    const char* interface = nullptr;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll") > 0 &&
        sd_bus_message_read(m, "s", &interface) >= 0 && std::string_view(interface) == "org.mpris.MediaPlayer2.Player") {
      auto* self = static_cast<SilentPlayers*>(self_ptr);
      // Counted under the mutex because asked() reads the map from the test thread while this runs
      // on the serving thread.
      std::lock_guard lock(self->mutex_);
      ++self->asked_[sd_bus_message_get_destination(m)];
    }
    return 1;
  }

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::vector<std::string> names_;
  std::mutex mutex_;
  std::map<std::string, int> asked_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(MprisMediaSessionSource, SilentPlayersCannotHoldTheReadAndRestBeforeTheyAreAskedAgain) {
  TempDir dir;
  auto peer = MpvPeer::start(dir.path(), kFileName, {}, std::chrono::seconds(600));
  if (!peer) {
    if (peer_is_missing(peer.error())) GTEST_SKIP() << "no MPRIS peer: " << peer.error();
    FAIL() << peer.error();
  }
  // A source with default options waits for mpv to play before the silent names join the bus.
  auto plain = make_mpris_media_session_source(peer->bus_address());
  ASSERT_TRUE(wait_for_mpv(*peer, *plain, is_playing_with_title)) << testing::read_file(peer->log());

  constexpr int kSilent = 50;
  SilentPlayers silent(peer->bus_address(), kSilent);
  ASSERT_TRUE(silent.ok());
  // The ManualClock drives the rests, while steady_clock measures the real time each read takes.
  ManualClock clock;
  // A deadline that a loaded machine keeps easily for mpv; one after another the silent names
  // alone would take fifty of them.
  const MprisOptions options{.deadline = std::chrono::seconds(5),
                             .rest = std::chrono::seconds(10),
                             .longest_rest = std::chrono::seconds(20),
                             .clock = &clock};
  auto source = make_mpris_media_session_source(peer->bus_address(), options);

  auto read = [&](const std::string& expected_silent_error) {
    const auto started = std::chrono::steady_clock::now();
    auto sessions = source->sessions();
    const auto took = std::chrono::steady_clock::now() - started;
    // 50 names × 5 s / 5 = 50 s; asked one after another the silent names would take 250 s, so
    // they must be asked side by side.
    EXPECT_LT(took, kSilent * options.deadline / 5);
    if (!sessions) {
      ADD_FAILURE() << sessions.error();
      return;
    }
    // 51 rows: each silent name plus mpv, each listed even without an answer.
    EXPECT_EQ(sessions->size(), static_cast<std::size_t>(kSilent + 1));
    // The rows come sorted by name whatever order the bus lists them in.
    EXPECT_TRUE(std::is_sorted(sessions->begin(), sessions->end(), [](const MediaSession& a, const MediaSession& b) {
      return a.app_id.value_or("") < b.app_id.value_or("");
    }));
    const MediaSession* mpv = find_session(*sessions, "mpv");
    ASSERT_TRUE(mpv);
    EXPECT_TRUE(is_playing_with_title(*mpv));
    for (const std::string& name : silent.names()) {
      const MediaSession* s = find_session(*sessions, name);
      ASSERT_TRUE(s) << name;
      ASSERT_FALSE(s->playback_status) << name;
      EXPECT_EQ(s->playback_status.error(), expected_silent_error) << name;
      EXPECT_FALSE(s->properties);
      EXPECT_FALSE(s->timeline);
    }
  };
  auto asked = [&](int times) {
    for (const std::string& name : silent.names()) EXPECT_EQ(silent.asked(name), times) << name;
  };

  // The first read waits out the 5 s deadline for the silent names and rests them for 10 s.
  read("the player did not answer within 5 s; it is left out for 10 s");
  asked(1);
  // Until their rest is over they are not asked; mpv still is.
  read("the player did not answer within 5 s at an earlier read; it is asked again in 10 s");
  clock.advance(std::chrono::seconds(4));
  read("the player did not answer within 5 s at an earlier read; it is asked again in 6 s");
  asked(1);
  // Each miss in a row rests them longer, up to the longest rest.
  clock.advance(std::chrono::seconds(6));
  // The second miss gives 20 s, already the longest rest, so the third miss below still gives 20
  // s.
  read("the player did not answer within 5 s; it is left out for 20 s");
  asked(2);
  clock.advance(std::chrono::seconds(20));
  read("the player did not answer within 5 s; it is left out for 20 s");
  asked(3);
}

// A player of our own that answers as a measured player does: its playback and what it says
// of itself (Identity, DesktopEntry) as scripted, each left out where it is absent.
class ScriptedPlayer {
 public:
  // One metadata entry: `text` serves the types 's' and 'a', `number` serves 'x'.
  struct Entry {
    std::string key;
    char type = 's';  // 's' a text, 'a' a list of one text, 'x' a number
    std::string text{};
    std::int64_t number = 0;
  };
  struct Script {
    std::string app_id;
    std::string status = "Playing";
    std::vector<Entry> metadata{};
    // An unset identity or desktop entry is left out of the reply, not sent empty.
    std::optional<std::string> identity{};
    std::optional<std::string> desktop_entry{};
  };

  // sd_bus_add_object installs one raw handler for the player path, so `answer` builds each reply
  // by hand rather than from a property table. The name is requested last, so the handler is in
  // place when a client finds the name.
  ScriptedPlayer(const std::string& address, Script script) : script_(std::move(script)) {
    sd_bus* raw = nullptr;
    ok_ = sd_bus_new(&raw) >= 0;
    bus_ = raw;
    ok_ = ok_ && sd_bus_set_address(bus_, address.c_str()) >= 0 && sd_bus_set_bus_client(bus_, 1) >= 0 &&
          sd_bus_start(bus_) >= 0 && sd_bus_add_object(bus_, nullptr, "/org/mpris/MediaPlayer2", answer, this) >= 0 &&
          sd_bus_request_name(bus_, (std::string(kMprisNamePrefix) + script_.app_id).c_str(), 0) >= 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedPlayer() {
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
  // Adds one dictionary entry whose variant holds a text.
  static int append_text(sd_bus_message* r, const char* key, const std::string& value) {
    return sd_bus_message_append(r, "{sv}", key, "s", value.c_str());
  }
  // Only Properties.GetAll is answered; anything else returns 0 and is left to sd-bus. The reply
  // is one a{sv}: for MediaPlayer2 the scripted Identity and DesktopEntry plus CanQuit false; for
  // the Player interface PlaybackStatus, Metadata and Position; for any other interface an empty
  // dictionary.
  static int answer(sd_bus_message* m, void* self_ptr, sd_bus_error*) {
    const char* interface = nullptr;
    if (sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "GetAll") <= 0 ||
        sd_bus_message_read(m, "s", &interface) < 0) {
      return 0;
    }
    const Script& script = static_cast<ScriptedPlayer*>(self_ptr)->script_;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
    if (std::string_view(interface) == "org.mpris.MediaPlayer2") {
      if (r >= 0 && script.identity) r = append_text(reply, "Identity", *script.identity);
      if (r >= 0 && script.desktop_entry) r = append_text(reply, "DesktopEntry", *script.desktop_entry);
      if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "CanQuit", "b", 0);
    } else if (std::string_view(interface) == "org.mpris.MediaPlayer2.Player") {
      if (r >= 0) r = append_text(reply, "PlaybackStatus", script.status);
      // Metadata is nested as a dictionary entry holding a variant holding a dictionary; the three
      // closes after the loop shut them in reverse order.
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "Metadata");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'v', "a{sv}");
      if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
      // An entry with any other type code is skipped.
      for (const Entry& e : script.metadata) {
        if (r < 0) break;
        if (e.type == 's') r = sd_bus_message_append(reply, "{sv}", e.key.c_str(), "s", e.text.c_str());
        // 'a' sends a list of exactly one text.
        if (e.type == 'a') r = sd_bus_message_append(reply, "{sv}", e.key.c_str(), "as", 1, e.text.c_str());
        if (e.type == 'x') r = sd_bus_message_append(reply, "{sv}", e.key.c_str(), "x", e.number);
      }
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      // 600,000,000 µs, 600 s into the media.
      if (r >= 0) r = sd_bus_message_append(reply, "{sv}", "Position", "x", std::int64_t{600'000'000});
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    // With no bus given, sd_bus_send uses the message's own connection; returning 1 marks the call
    // answered, while a negative code is handed back to sd-bus.
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }

  Script script_;
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The rows that the detection engine makes of a bus's players.
std::vector<detect::MediaSessionRow> rows_of(std::unique_ptr<MediaSessionSource> source) {
  // Only media sessions are given, with no windows or accessibility, so the rows rest on what the
  // bus says.
  const Desktop desktop{.media_sessions = std::move(source), .windows = nullptr, .accessibility = nullptr};
  ManualClock clock;
  // A failed enumeration is recorded and gives an empty list, so the checks that follow fail
  // instead of reading missing rows.
  auto rows = detect::enumerate_media_sessions(detect::ScanEnv{desktop, clock}, false);
  EXPECT_TRUE(rows) << rows.error();
  return rows ? *rows : std::vector<detect::MediaSessionRow>{};
}

const detect::MediaSessionRow* find_row(const std::vector<detect::MediaSessionRow>& rows, std::string_view aumid) {
  for (const auto& r : rows) {
    if (r.aumid == aumid) return &r;
  }
  return nullptr;
}

// Chromium 156, Firefox ESR 153 and VLC 3.0.24 as measured on a private bus (see the browsers'
// and VLC's own tests below for the real programs), and a music player whose desktop entry says
// it plays audio only.
TEST(MprisMediaSessionSource, RowsOfPlayersAsTheyAnswer) {
  auto bus = PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  // 7,200,000,000 µs is two hours.
  const std::int64_t two_hours = 7'200'000'000;
  // Chromium sends the artist as a list, an empty album, no address and no desktop entry; Firefox
  // adds the page address and a desktop entry; VLC sends an address but no title.
  ScriptedPlayer chromium(bus->address(), {.app_id = "chromium.instance4242",
                                           .metadata = {{"xesam:title", 's', "Some Video Title"},
                                                        {"xesam:artist", 'a', "Some Channel"},
                                                        {"xesam:album", 's', ""},
                                                        {"mpris:length", 'x', {}, two_hours}},
                                           .identity = "Chromium"});
  ScriptedPlayer firefox(bus->address(), {.app_id = "firefox.instance_1_13",
                                          .metadata = {{"xesam:title", 's', "Some Video Title"},
                                                       {"xesam:artist", 'a', "Some Channel"},
                                                       {"xesam:url", 's', "https://www.youtube.com/watch?v=abc"},
                                                       {"mpris:length", 'x', {}, two_hours}},
                                          .identity = "Mozilla firefox-esr",
                                          .desktop_entry = "firefox-esr"});
  ScriptedPlayer vlc(bus->address(),
                     {.app_id = "vlc",
                      .metadata = {{"xesam:url", 's', "file:///media/Breaking%20Bad%20-%203x07%20-%20One%20Minute.mkv"},
                                   {"mpris:length", 'x', {}, two_hours}},
                      .identity = "VLC media player",
                      .desktop_entry = "vlc"});
  ScriptedPlayer music(bus->address(), {.app_id = "tunebox",
                                        .metadata = {{"xesam:title", 's', "Abbey Road (2019 Mix)"},
                                                     {"mpris:length", 'x', {}, two_hours}},
                                        .identity = "Tune Box",
                                        .desktop_entry = "org.example.TuneBox"});
  ASSERT_TRUE(chromium.ok() && firefox.ok() && vlc.ok() && music.ok());

  const auto rows = rows_of(make_mpris_media_session_source(
      bus->address(), MprisOptions{.desktop_entry_folders = fixture_entries()}));
  ASSERT_EQ(rows.size(), 4u);
  // Sorted by name.
  EXPECT_EQ(rows[0].aumid, "chromium.instance4242");
  EXPECT_EQ(rows[1].aumid, "firefox.instance_1_13");
  EXPECT_EQ(rows[2].aumid, "tunebox");
  EXPECT_EQ(rows[3].aumid, "vlc");

  const auto& c = rows[0];
  EXPECT_EQ(c.name, "Chromium");
  EXPECT_EQ(c.source, "other");  // no address, and no window here to name the site
  ASSERT_TRUE(c.candidate);
  // The candidate's app is the lower-case "chromium", not the Identity text.
  EXPECT_EQ(c.candidate->app, "chromium");

  const auto& f = rows[1];
  EXPECT_EQ(f.name, "Mozilla firefox-esr");
  EXPECT_EQ(f.url, "https://www.youtube.com/watch?v=abc");
  // The address names the site, so both the row and the candidate get the youtube source.
  EXPECT_EQ(f.source, "youtube");
  ASSERT_TRUE(f.candidate);
  // The app is "firefox", not the "firefox-esr" of the Identity and desktop entry.
  EXPECT_EQ(f.candidate->app, "firefox");
  EXPECT_EQ(f.candidate->source, "youtube");

  const auto& m = rows[2];
  EXPECT_EQ(m.name, "Tune Box");
  // The type comes from the desktop entry, not the player, and the row is refused as music.
  EXPECT_EQ(m.playback_type, detect::kMusicByDesktopEntry);
  EXPECT_EQ(m.decision, "ignored: not video (the app reports a music session)");
  EXPECT_FALSE(m.candidate);

  const auto& v = rows[3];
  EXPECT_EQ(v.name, "VLC media player");
  // With no title sent, the title is the address's file name with %20 decoded to spaces and the
  // extension kept; the candidate reads "3x07" as season 3, episode 7.
  EXPECT_EQ(v.title, "Breaking Bad - 3x07 - One Minute.mkv");
  EXPECT_EQ(v.decision, "candidate");
  ASSERT_TRUE(v.candidate);
  EXPECT_EQ(v.candidate->title, "Breaking Bad");
  EXPECT_EQ(v.candidate->season, 3u);
  EXPECT_EQ(v.candidate->episode, 7u);
  EXPECT_EQ(v.candidate->app, "vlc");
  // Progress exists because Position, 600 s, and the two-hour length are both known.
  EXPECT_TRUE(v.candidate->progress);
}

// A session bus that other users may join too (VLC refuses to run as root, so a test as root
// runs it as nobody), listening in `folder`.
std::expected<PrivateSessionBus, std::string> bus_for_everyone(const std::filesystem::path& folder) {
  // Writes a session-bus config that listens at `folder`/bus, uses EXTERNAL authentication and
  // lets any user connect, own names and send to any destination; the private bus is started from
  // it.
  const auto config = folder / "bus.conf";
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type>\n"
                           "<listen>unix:path=" << (folder / "bus").string() << "</listen>\n"
                           "<auth>EXTERNAL</auth>\n"
                           "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "</policy></busconfig>\n";
  return PrivateSessionBus::start({}, config);
}

// VLC without an interface, playing `video` on the bus at `address`.
std::expected<ChildProcess, std::string> start_vlc(const std::filesystem::path& video,
                                                   const std::filesystem::path& folder, const std::string& address) {
  // Under root the command is wrapped in setpriv, which switches to nobody and nogroup and clears
  // extra groups. The folder and the video are opened for reading by others and VLC's home is
  // chowned, so the switched process can enter the folder, read the video and own its home.
  auto vlc = testing::find_program("vlc");
  if (!vlc) return std::unexpected(std::string("vlc is not installed"));
  const auto home = folder / "vlc-home";
  std::filesystem::create_directories(home);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    auto setpriv = testing::find_program("setpriv");
    if (!setpriv) return std::unexpected(std::string("setpriv is not installed"));
    namespace fs = std::filesystem;
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(video, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    if (::chown(home.c_str(), 65534, 65534) != 0) return std::unexpected(std::string("cannot chown VLC's home"));
    argv = {setpriv->string(), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }
  argv.push_back(vlc->string());
  // Dummy interface, audio and video outputs let VLC run without a display or sound device; no
  // metadata is fetched over the network, and the video loops so it keeps playing while the test
  // polls.
  for (const char* a : {"--intf", "dummy", "--aout", "dummy", "--vout", "dummy", "--no-metadata-network-access",
                        "--loop"}) {
    argv.emplace_back(a);
  }
  argv.push_back(video.string());
  // VLC gets the private bus, a home and config folder of its own, and empty runtime and display
  // variables; its output goes to vlc.log, printed when no session is found.
  return ChildProcess::start(argv,
                             {{"DBUS_SESSION_BUS_ADDRESS", address},
                              {"HOME", home.string()},
                              {"XDG_CONFIG_HOME", (home / ".config").string()},
                              {"XDG_RUNTIME_DIR", ""},
                              {"DISPLAY", ""},
                              {"WAYLAND_DISPLAY", ""}},
                             folder / "vlc.log");
}

TEST(MprisMediaSessionSource, VlcPlayingAnUntaggedFileGivesItsFileNameAsTitle) {
  TempDir dir;
  const auto video = dir.path() / "Breaking Bad - 3x07 - One Minute.mkv";
  // A 120 s video with an episode-style name; when the tool to make it is missing, the test is
  // skipped.
  if (auto made = testing::make_test_video(video, std::chrono::seconds(120)); !made) {
    if (peer_is_missing(made.error())) GTEST_SKIP() << made.error();
    FAIL() << made.error();
  }
  auto bus = bus_for_everyone(dir.path());
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();
  auto vlc = start_vlc(video, dir.path(), bus->address());
  if (!vlc) {
    if (peer_is_missing(vlc.error())) GTEST_SKIP() << "no VLC: " << vlc.error();
    FAIL() << vlc.error();
  }
  auto source = make_mpris_media_session_source(bus->address());
  std::optional<MediaSession> session;
  // VLC may publish the file's length while it still says Stopped (it reads the file before it
  // plays it): wait for both.
  const auto playing_with_length = [](const std::optional<MediaSession>& s) {
    return s && s->playback_status == kPlaybackPlaying && s->timeline && s->timeline->end;
  };
  // Polls every 100 ms, up to 600 times, keeping the latest vlc session, and stops early if VLC
  // exits.
  for (int i = 0; i < 600 && !playing_with_length(session); ++i) {
    if (auto sessions = source->sessions()) {
      if (const MediaSession* s = find_session(*sessions, "vlc")) session = *s;
    }
    if (!vlc->running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto log = dir.path() / "vlc.log";
  ASSERT_TRUE(session && session->properties) << (std::filesystem::exists(log) ? testing::read_file(log) : "");
  // What VLC publishes for a file without tags: its address, no title.
  EXPECT_EQ(session->properties->title, std::nullopt);
  EXPECT_EQ(session->properties->url, "file://" + dir.path().string() + "/Breaking%20Bad%20-%203x07%20-%20One%20Minute.mkv");
  EXPECT_EQ(session->identity, "VLC media player");
  EXPECT_EQ(session->desktop_entry, "vlc");

  // A second source, without the fixture desktop entries, feeds the engine.
  const auto rows = rows_of(make_mpris_media_session_source(bus->address()));
  const detect::MediaSessionRow* row = find_row(rows, "vlc");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "VLC media player");
  EXPECT_EQ(row->title, "Breaking Bad - 3x07 - One Minute.mkv");
  ASSERT_TRUE(row->candidate) << row->decision;
  EXPECT_EQ(row->candidate->title, "Breaking Bad");
  EXPECT_EQ(row->candidate->season, 3u);
  EXPECT_EQ(row->candidate->episode, 7u);
  EXPECT_EQ(row->candidate->app, "vlc");
  // For this local file the candidate's source is "vlc", unlike the "other" of the Chromium row,
  // which had no address.
  EXPECT_EQ(row->candidate->source, "vlc");
}

}  // namespace
}  // namespace tovik::platform
