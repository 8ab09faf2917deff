// MPRIS players read over the session D-Bus with sd-bus, mapped onto the media-session records:
// the app id is the bus name after "org.mpris.MediaPlayer2.", the status comes from
// PlaybackStatus, the texts from the track's xesam metadata, and the timeline runs from 0 to
// mpris:length with Position as its position, updated at the moment of reading. MPRIS publishes
// no subtitle and no playback type. One GetAll call per player reads a consistent snapshot.
// The bus connection is kept between scans; an sd-bus object serves one thread at a time, so a
// scan takes the kept connection out of its slot and puts it back afterwards, and a scan that
// finds the slot empty (another one runs) opens a connection of its own.
#include "platform/linux/mpris_media_sessions.hpp"

#include "platform/linux/sd_bus_handles.hpp"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

namespace tovik::platform {
namespace {

// A player that does not answer must not hold the scan for sd-bus's default 25 s.
constexpr std::uint64_t kCallTimeoutMicros = 2'000'000;

using sdbus::BusError;
using sdbus::BusPtr;
using sdbus::MessagePtr;

Result<BusPtr> open_bus(const std::optional<std::string>& address) {
  auto bus = sdbus::open_session_bus(address);
  if (bus) sd_bus_set_method_call_timeout(bus->get(), kCallTimeoutMicros);
  return bus;
}

Result<std::vector<std::string>> player_names(sd_bus* bus) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListNames", error.get(), &raw, "");
  MessagePtr reply(raw);
  if (r < 0) return std::unexpected("cannot list the session D-Bus names (" + error.text(r) + ")");
  char** names = nullptr;
  r = sd_bus_message_read_strv(raw, &names);
  if (r < 0) return std::unexpected("cannot list the session D-Bus names (" + std::string(std::strerror(-r)) + ")");
  std::vector<std::string> players;
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    std::string_view name(*n);
    if (name.starts_with(kMprisNamePrefix) && name.size() > kMprisNamePrefix.size()) {
      players.emplace_back(name);
    }
    std::free(*n);
  }
  std::free(names);
  return players;
}

// Reads a text from a variant holding a string, or the first of an array of strings.
std::optional<std::string> read_text_variant(sd_bus_message* m, bool first_of_list) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || contents == nullptr) {
    return std::nullopt;
  }
  std::string_view sig(contents);
  std::optional<std::string> out;
  if (sig == "s") {
    const char* s = nullptr;
    if (sd_bus_message_enter_container(m, 'v', "s") < 0) return std::nullopt;
    if (sd_bus_message_read(m, "s", &s) >= 0 && s != nullptr) out = s;
    sd_bus_message_exit_container(m);
    return out;
  }
  if (first_of_list && sig == "as") {
    if (sd_bus_message_enter_container(m, 'v', "as") < 0) return std::nullopt;
    char** list = nullptr;
    if (sd_bus_message_read_strv(m, &list) >= 0 && list != nullptr) {
      if (list[0] != nullptr) out = list[0];
      for (char** p = list; *p != nullptr; ++p) std::free(*p);
      std::free(list);
    }
    sd_bus_message_exit_container(m);
    return out;
  }
  sd_bus_message_skip(m, "v");
  return std::nullopt;
}

// Reads microseconds from a variant of any integer type (players disagree on x and t) and
// converts them to ticks.
std::optional<std::int64_t> read_micros_as_ticks(sd_bus_message* m) {
  char type = 0;
  const char* contents = nullptr;
  if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v' || contents == nullptr ||
      std::strlen(contents) != 1) {
    sd_bus_message_skip(m, "v");
    return std::nullopt;
  }
  const char sig = contents[0];
  if (sd_bus_message_enter_container(m, 'v', contents) < 0) return std::nullopt;
  std::optional<long double> micros;
  std::int64_t x = 0;
  std::uint64_t t = 0;
  std::int32_t i = 0;
  std::uint32_t u = 0;
  double d = 0;
  switch (sig) {
    case 'x': if (sd_bus_message_read_basic(m, 'x', &x) >= 0) micros = x; break;
    case 't': if (sd_bus_message_read_basic(m, 't', &t) >= 0) micros = t; break;
    case 'i': if (sd_bus_message_read_basic(m, 'i', &i) >= 0) micros = i; break;
    case 'u': if (sd_bus_message_read_basic(m, 'u', &u) >= 0) micros = u; break;
    case 'd': if (sd_bus_message_read_basic(m, 'd', &d) >= 0) micros = d; break;
    default: sd_bus_message_skip(m, contents); break;
  }
  sd_bus_message_exit_container(m);
  if (!micros) return std::nullopt;
  const long double ticks = *micros * 10;
  constexpr auto kMax = static_cast<long double>(std::numeric_limits<std::int64_t>::max());
  if (!(ticks >= -kMax && ticks <= kMax)) return std::nullopt;
  return static_cast<std::int64_t>(ticks);
}

struct PlayerState {
  std::optional<std::string> status;
  MediaProperties properties;
  std::optional<std::int64_t> length_ticks;
  std::optional<std::int64_t> position_ticks;
};

// Walks an a{sv} dictionary, handing each key to `on_entry` positioned at its variant; the
// callback must consume the variant.
template <class F>
int walk_dictionary(sd_bus_message* m, F&& on_entry) {
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    r = sd_bus_message_read(m, "s", &key);
    if (r < 0) return r;
    on_entry(std::string_view(key != nullptr ? key : ""));
    r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
  }
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

int read_metadata(sd_bus_message* m, PlayerState& state) {
  char type = 0;
  const char* contents = nullptr;
  int r = sd_bus_message_peek_type(m, &type, &contents);
  if (r < 0) return r;
  if (type != 'v' || contents == nullptr || std::string_view(contents) != "a{sv}") {
    return sd_bus_message_skip(m, "v");
  }
  r = sd_bus_message_enter_container(m, 'v', "a{sv}");
  if (r < 0) return r;
  r = walk_dictionary(m, [&](std::string_view key) {
    auto& p = state.properties;
    if (key == "xesam:title") p.title = read_text_variant(m, false);
    else if (key == "xesam:artist") p.artist = read_text_variant(m, true);
    else if (key == "xesam:album") p.album_title = read_text_variant(m, false);
    else if (key == "xesam:albumArtist") p.album_artist = read_text_variant(m, true);
    else if (key == "xesam:url") p.url = read_text_variant(m, false);
    else if (key == "mpris:length") state.length_ticks = read_micros_as_ticks(m);
    else sd_bus_message_skip(m, "v");
  });
  if (r < 0) return r;
  return sd_bus_message_exit_container(m);
}

Result<PlayerState> read_player(sd_bus* bus, const std::string& name) {
  BusError error;
  sd_bus_message* raw = nullptr;
  int r = sd_bus_call_method(bus, name.c_str(), "/org/mpris/MediaPlayer2",
                             "org.freedesktop.DBus.Properties", "GetAll", error.get(), &raw, "s",
                             "org.mpris.MediaPlayer2.Player");
  MessagePtr reply(raw);
  if (r < 0) return std::unexpected("the player does not answer (" + error.text(r) + ")");
  PlayerState state;
  r = walk_dictionary(raw, [&](std::string_view key) {
    if (key == "PlaybackStatus") state.status = read_text_variant(raw, false);
    else if (key == "Metadata") read_metadata(raw, state);
    else if (key == "Position") state.position_ticks = read_micros_as_ticks(raw);
    else sd_bus_message_skip(raw, "v");
  });
  if (r < 0) return std::unexpected("the player's answer cannot be read (" + std::string(std::strerror(-r)) + ")");
  return state;
}

std::int32_t status_code(std::string_view status) {
  if (status == "Playing") return kPlaybackPlaying;
  if (status == "Paused") return kPlaybackPaused;
  if (status == "Stopped") return kPlaybackStopped;
  return -1;  // an unknown status
}

MediaSession session_of(const std::string& name, Result<PlayerState> state) {
  MediaSession session{.app_id = name.substr(kMprisNamePrefix.size()),
                       .playback_status = std::unexpected(std::string()),
                       .properties = std::unexpected(std::string()),
                       .timeline = std::unexpected(std::string())};
  const auto now = ticks_from_system_time(std::chrono::system_clock::now());
  if (!state) {
    session.playback_status = std::unexpected(state.error());
    session.properties = std::unexpected(state.error());
    session.timeline = std::unexpected(state.error());
    return session;
  }
  if (state->status) {
    session.playback_status = status_code(*state->status);
  } else {
    session.playback_status = std::unexpected(std::string("the player publishes no PlaybackStatus"));
  }
  // A player without a track publishes no metadata: a session with empty texts.
  session.properties = state->properties;
  session.timeline = MediaTimeline{.start = 0,
                                   .end = state->length_ticks,
                                   .position = state->position_ticks,
                                   .last_updated = now};
  return session;
}

// The kept connection to one bus.
class BusSlot {
 public:
  explicit BusSlot(std::optional<std::string> address) : address_(std::move(address)) {}

  struct Taken {
    BusPtr bus;
    bool fresh = false;
  };
  Result<Taken> take() {
    {
      std::lock_guard lock(mutex_);
      if (idle_ && sd_bus_is_open(idle_.get()) > 0) return Taken{std::move(idle_), false};
      idle_.reset();
    }
    auto bus = open_bus(address_);
    if (!bus) return std::unexpected(bus.error());
    return Taken{std::move(*bus), true};
  }

  // Keeps a connection that still works, unless the slot holds one already.
  void give_back(BusPtr bus) {
    // Messages nobody asked for (the bus's own signals to us) are read and dropped.
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
    if (sd_bus_is_open(bus.get()) <= 0) return;
    std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::move(bus);
  }

 private:
  std::optional<std::string> address_;
  std::mutex mutex_;
  BusPtr idle_;
};

Result<std::vector<MediaSession>> read_sessions(sd_bus* bus) {
  auto names = player_names(bus);
  if (!names) return std::unexpected(names.error());
  std::vector<MediaSession> out;
  out.reserve(names->size());
  for (const auto& name : *names) out.push_back(session_of(name, read_player(bus, name)));
  return out;
}

class MprisMediaSessionSource final : public MediaSessionSource {
 public:
  explicit MprisMediaSessionSource(std::shared_ptr<BusSlot> slot) : slot_(std::move(slot)) {}

  Result<std::vector<MediaSession>> sessions() override {
    for (int attempt = 0;; ++attempt) {
      auto taken = slot_->take();
      if (!taken) return std::unexpected(taken.error());
      auto out = read_sessions(taken->bus.get());
      const bool closed = sd_bus_is_open(taken->bus.get()) <= 0;
      slot_->give_back(std::move(taken->bus));
      // A kept connection whose bus went away since the last scan: once more over a new one.
      if (closed && !taken->fresh && attempt == 0) continue;
      return out;
    }
  }

 private:
  std::shared_ptr<BusSlot> slot_;
};

}  // namespace

std::unique_ptr<MediaSessionSource> make_mpris_media_session_source(
    std::optional<std::string> bus_address) {
  static const auto user_bus = std::make_shared<BusSlot>(std::nullopt);
  return std::make_unique<MprisMediaSessionSource>(bus_address ? std::make_shared<BusSlot>(std::move(bus_address))
                                                               : user_bus);
}

}  // namespace tovik::platform
