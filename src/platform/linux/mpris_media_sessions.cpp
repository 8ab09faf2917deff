// MPRIS players read over the session D-Bus with sd-bus, mapped onto the media-session records:
// the app id is the bus name after "org.mpris.MediaPlayer2.", the status comes from
// PlaybackStatus, the texts from the track's xesam metadata, and the timeline runs from 0 to
// mpris:length with Position as its position, updated at the moment of reading. MPRIS publishes
// no subtitle and no playback type. One GetAll call per interface reads a consistent snapshot.
//
// Any program on the bus can own player names and never answer, so the players are asked all
// at once (asynchronous calls on one connection) and the whole read ends at one deadline; a
// player that missed it rests for a while (remembered across reads) before it is asked again.
// The names are read in sorted order, so that the rows do not change order with the bus.
// The bus connection is kept between scans; an sd-bus object serves one thread at a time, so a
// scan takes the kept connection out of its slot and puts it back afterwards, and a scan that
// finds the slot empty (another one runs) opens a connection of its own.
#include "platform/linux/mpris_media_sessions.hpp"

#include "platform/linux/desktop_entries.hpp"
#include "platform/linux/sd_bus_handles.hpp"
#include "support/text.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace tovik::platform {
namespace {

using sdbus::BusError;
using sdbus::BusPtr;
using sdbus::MessagePtr;

// What a peer names or says is shown on the diagnostics page: a short prefix is enough.
constexpr std::size_t kMaxPeerText = 200;

std::string peer_text(std::string_view s) { return text::truncate_chars(text::to_valid_utf8(s), kMaxPeerText); }

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

Result<BusPtr> open_bus(const std::optional<std::string>& address, std::chrono::milliseconds deadline) {
  auto bus = sdbus::open_session_bus(address);
  // No call outlives the read's deadline (sd-bus's default is 25 s); an asynchronous call's
  // time runs from when it is sent, so the read's own deadline comes first.
  if (bus) {
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
    sd_bus_set_method_call_timeout(bus->get(), static_cast<std::uint64_t>(std::max<std::int64_t>(micros, 1)));
  }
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
  std::sort(players.begin(), players.end());
  players.erase(std::unique(players.begin(), players.end()), players.end());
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


int read_player_state(sd_bus_message* m, PlayerState& state) {
  return walk_dictionary(m, [&](std::string_view key) {
    if (key == "PlaybackStatus") state.status = read_text_variant(m, false);
    else if (key == "Metadata") read_metadata(m, state);
    else if (key == "Position") state.position_ticks = read_micros_as_ticks(m);
    else sd_bus_message_skip(m, "v");
  });
}

struct PlayerSelf {
  std::optional<std::string> identity;
  std::optional<std::string> desktop_entry;
};

int read_player_self(sd_bus_message* m, PlayerSelf& self) {
  return walk_dictionary(m, [&](std::string_view key) {
    if (key == "Identity") self.identity = read_text_variant(m, false);
    else if (key == "DesktopEntry") self.desktop_entry = read_text_variant(m, false);
    else sd_bus_message_skip(m, "v");
  });
}

std::int32_t status_code(std::string_view status) {
  if (status == "Playing") return kPlaybackPlaying;
  if (status == "Paused") return kPlaybackPaused;
  if (status == "Stopped") return kPlaybackStopped;
  return -1;  // an unknown status
}

// The players that missed a read's deadline, by bus name, with the process that owned the name
// then: they rest until the time noted, unless another process owns the name by now. Each miss
// in a row doubles the rest, up to the longest; an answer forgets the misses.
class RestingPlayers {
 public:
  std::optional<MonoClock::duration> rest_left(const std::string& name, std::optional<std::uint32_t> pid,
                                               MonoTime now) {
    std::lock_guard lock(mutex_);
    const auto it = players_.find(name);
    if (it == players_.end()) return std::nullopt;
    if (it->second.pid != pid) {
      players_.erase(it);
      return std::nullopt;
    }
    if (now >= it->second.until) return std::nullopt;
    return it->second.until - now;
  }
  // The rest that this miss gives.
  MonoClock::duration missed(const std::string& name, std::optional<std::uint32_t> pid, MonoTime now,
                             MonoClock::duration first, MonoClock::duration longest) {
    std::lock_guard lock(mutex_);
    Entry& e = players_[name];
    if (e.pid != pid) e = Entry{pid};
    MonoClock::duration rest = first;
    for (int i = 0; i < e.misses && rest < longest; ++i) rest *= 2;
    rest = std::min(rest, longest);
    ++e.misses;
    e.until = now + rest;
    return rest;
  }
  void answered(const std::string& name) {
    std::lock_guard lock(mutex_);
    players_.erase(name);
  }
  // Names that left the bus are forgotten, so that the memory stays as small as the bus.
  void keep_only(const std::vector<std::string>& sorted_names) {
    std::lock_guard lock(mutex_);
    std::erase_if(players_, [&](const auto& entry) {
      return !std::binary_search(sorted_names.begin(), sorted_names.end(), entry.first);
    });
  }

 private:
  struct Entry {
    std::optional<std::uint32_t> pid;
    MonoTime until{};
    int misses = 0;
  };
  std::mutex mutex_;
  std::map<std::string, Entry> players_;
};

// The kept connection to one bus, and what the reads over it remember.
class BusSlot {
 public:
  BusSlot(std::optional<std::string> address, MprisOptions options)
      : address_(std::move(address)),
        options_(std::move(options)),
        entries_(options_.desktop_entry_folders ? *options_.desktop_entry_folders : desktop_entry_folders()) {}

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
    auto bus = open_bus(address_, options_.deadline);
    if (!bus) return std::unexpected(bus.error());
    return Taken{std::move(*bus), true};
  }

  // Keeps a connection that still works, unless the slot holds one already.
  void give_back(BusPtr bus) {
    // Messages nobody waits for any more (late answers, the bus's own signals) are dropped.
    while (sd_bus_process(bus.get(), nullptr) > 0) {
    }
    if (sd_bus_is_open(bus.get()) <= 0) return;
    std::lock_guard lock(mutex_);
    if (!idle_) idle_ = std::move(bus);
  }

  const MprisOptions& options() const { return options_; }
  const Clock& clock() const { return options_.clock != nullptr ? *options_.clock : SystemClock::instance(); }
  RestingPlayers& resting() { return resting_; }
  DesktopEntries& entries() { return entries_; }

 private:
  std::optional<std::string> address_;
  MprisOptions options_;
  std::mutex mutex_;
  BusPtr idle_;
  RestingPlayers resting_;
  DesktopEntries entries_;
};

// One player of a read: what was asked and what came back.
struct PlayerRead {
  std::string name;
  bool owner_known = false;  // the bus answered who owns the name
  std::optional<std::uint32_t> pid;
  std::optional<MonoClock::duration> resting;  // left out of this read, for this much longer
  std::optional<MonoClock::duration> rest;     // missed this read's deadline: left out this long
  bool asked = false;
  std::optional<std::string> send_error;     // a call that could not be sent
  std::optional<Result<PlayerState>> state;  // the answer about the playback, once it came
  std::int64_t read_at = 0;                  // ticks, when it came
  bool self_done = false;
  PlayerSelf self;
};

enum class CallKind { Owner, Player, Self };

struct Read;

struct Call {
  Read* read = nullptr;
  std::size_t player = 0;
  CallKind kind = CallKind::Owner;
  SlotPtr slot;
};

struct Read {
  sd_bus* bus = nullptr;
  BusSlot* memory = nullptr;
  std::vector<PlayerRead> players;
  std::deque<Call> calls;  // stable addresses for the callbacks
  std::size_t pending = 0;
};

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*);

void send(Read& read, std::size_t player, CallKind kind) {
  Call& call = read.calls.emplace_back(Call{&read, player, kind, nullptr});
  const std::string& name = read.players[player].name;
  sd_bus_slot* slot = nullptr;
  int r = 0;
  switch (kind) {
    case CallKind::Owner:
      r = sd_bus_call_method_async(read.bus, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "GetConnectionUnixProcessID", on_reply, &call, "s",
                                   name.c_str());
      break;
    case CallKind::Player:
      r = sd_bus_call_method_async(read.bus, &slot, name.c_str(), "/org/mpris/MediaPlayer2",
                                   "org.freedesktop.DBus.Properties", "GetAll", on_reply, &call, "s",
                                   "org.mpris.MediaPlayer2.Player");
      break;
    case CallKind::Self:
      r = sd_bus_call_method_async(read.bus, &slot, name.c_str(), "/org/mpris/MediaPlayer2",
                                   "org.freedesktop.DBus.Properties", "GetAll", on_reply, &call, "s",
                                   "org.mpris.MediaPlayer2");
      break;
  }
  if (r < 0) {
    read.players[player].send_error = "the player cannot be asked (" + std::string(std::strerror(-r)) + ")";
    return;
  }
  call.slot.reset(slot);
  ++read.pending;
}

// A call that ran into sd-bus's own time-out is a player that did not answer, as is one that
// our deadline cut off.
bool timed_out(sd_bus_message* m) {
  return sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY) > 0 ||
         sd_bus_message_is_method_error(m, SD_BUS_ERROR_TIMEOUT) > 0;
}

void owner_answered(Read& read, std::size_t index, sd_bus_message* m) {
  PlayerRead& p = read.players[index];
  p.owner_known = true;
  std::uint32_t pid = 0;
  if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "u", &pid) >= 0 && pid != 0) p.pid = pid;
  p.resting = read.memory->resting().rest_left(p.name, p.pid, read.memory->clock().mono());
  if (p.resting) return;
  p.asked = true;
  send(read, index, CallKind::Player);
  send(read, index, CallKind::Self);
}

void player_answered(Read& read, std::size_t index, sd_bus_message* m) {
  PlayerRead& p = read.players[index];
  p.read_at = ticks_from_system_time(std::chrono::system_clock::now());
  if (timed_out(m)) return;  // counted as no answer at the end of the read
  if (const sd_bus_error* e = sd_bus_message_get_error(m); e != nullptr) {
    const std::string why = e->message != nullptr && *e->message != '\0' ? e->message : std::strerror(sd_bus_message_get_errno(m));
    p.state = std::unexpected("the player does not answer (" + peer_text(why) + ")");
    return;
  }
  PlayerState state;
  if (const int r = read_player_state(m, state); r < 0) {
    p.state = std::unexpected("the player's answer cannot be read (" + std::string(std::strerror(-r)) + ")");
    return;
  }
  p.state = std::move(state);
}

int on_reply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  Call& call = *static_cast<Call*>(userdata);
  Read& read = *call.read;
  --read.pending;
  switch (call.kind) {
    case CallKind::Owner: owner_answered(read, call.player, m); break;
    case CallKind::Player: player_answered(read, call.player, m); break;
    case CallKind::Self:
      if (timed_out(m)) break;
      read.players[call.player].self_done = true;
      if (!sd_bus_message_is_method_error(m, nullptr)) read_player_self(m, read.players[call.player].self);
      break;
  }
  return 1;
}

std::string seconds_text(MonoClock::duration d) {
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return std::to_string(std::max<std::int64_t>(s, 1)) + " s";
}

MediaSession failed_session(std::string app_id, const std::string& error) {
  return MediaSession{.app_id = std::move(app_id),
                      .playback_status = std::unexpected(error),
                      .properties = std::unexpected(error),
                      .timeline = std::unexpected(error)};
}

MediaSession session_of(const PlayerRead& p, BusSlot& memory) {
  std::string app_id = p.name.substr(kMprisNamePrefix.size());
  const auto deadline_text = seconds_text(memory.options().deadline);
  if (p.resting) {
    return failed_session(std::move(app_id), "the player did not answer within " + deadline_text +
                                                 " at an earlier read; it is asked again in " +
                                                 seconds_text(*p.resting));
  }
  if (p.send_error) return failed_session(std::move(app_id), *p.send_error);
  if (!p.owner_known || !p.asked) {
    return failed_session(std::move(app_id), "the read ran out of time before the player could be asked");
  }
  if (!p.state) {
    return failed_session(std::move(app_id), "the player did not answer within " + deadline_text +
                                                 "; it is left out for " + seconds_text(p.rest.value_or(MonoClock::duration{})));
  }
  MediaSession session = failed_session(std::move(app_id), p.state->has_value() ? std::string() : p.state->error());
  session.process_id = p.pid;
  if (p.self.identity) session.identity = peer_text(*p.self.identity);
  if (p.self.desktop_entry) {
    session.desktop_entry = peer_text(*p.self.desktop_entry);
    session.categories = memory.entries().categories(*session.desktop_entry);
  }
  if (!*p.state) return session;
  const PlayerState& state = **p.state;
  if (state.status) {
    session.playback_status = status_code(*state.status);
  } else {
    session.playback_status = std::unexpected(std::string("the player publishes no PlaybackStatus"));
  }
  // A player without a track publishes no metadata: a session with empty texts.
  session.properties = state.properties;
  session.timeline = MediaTimeline{.start = 0,
                                   .end = state.length_ticks,
                                   .position = state.position_ticks,
                                   .last_updated = p.read_at};
  return session;
}

Result<std::vector<MediaSession>> read_sessions(sd_bus* bus, BusSlot& memory) {
  const auto deadline = MonoClock::now() + memory.options().deadline;
  auto names = player_names(bus);
  if (!names) return std::unexpected(names.error());
  memory.resting().keep_only(*names);

  Read read;
  read.bus = bus;
  read.memory = &memory;
  read.players.resize(names->size());
  for (std::size_t i = 0; i < names->size(); ++i) read.players[i].name = std::move((*names)[i]);
  for (std::size_t i = 0; i < read.players.size(); ++i) send(read, i, CallKind::Owner);
  int failure = 0;
  while (read.pending > 0) {
    const auto now = MonoClock::now();
    if (now >= deadline) break;
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      failure = r;
      break;
    }
    if (r > 0) continue;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
    sd_bus_wait(bus, static_cast<std::uint64_t>(std::max<std::int64_t>(left, 1)));
  }
  // Calls still out are given up: their answers, should they come, find no one waiting.
  read.calls.clear();
  if (sd_bus_is_open(bus) <= 0) {
    return std::unexpected("the session D-Bus closed the connection (" +
                           std::string(std::strerror(failure != 0 ? -failure : ECONNRESET)) + ")");
  }

  const MonoTime now = memory.clock().mono();
  std::vector<MediaSession> out;
  out.reserve(read.players.size());
  const MprisOptions& o = memory.options();
  for (PlayerRead& p : read.players) {
    // A player that left a question open rests, even where its playback could be read.
    if (p.asked && !p.send_error && (!p.state || !p.self_done)) {
      p.rest = memory.resting().missed(p.name, p.pid, now, o.rest, std::max<MonoClock::duration>(o.rest, o.longest_rest));
    } else if (p.asked) {
      memory.resting().answered(p.name);
    }
    out.push_back(session_of(p, memory));
  }
  return out;
}

class MprisMediaSessionSource final : public MediaSessionSource {
 public:
  explicit MprisMediaSessionSource(std::shared_ptr<BusSlot> slot) : slot_(std::move(slot)) {}

  Result<std::vector<MediaSession>> sessions() override {
    for (int attempt = 0;; ++attempt) {
      auto taken = slot_->take();
      if (!taken) return std::unexpected(taken.error());
      auto out = read_sessions(taken->bus.get(), *slot_);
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

std::unique_ptr<MediaSessionSource> make_mpris_media_session_source(std::optional<std::string> bus_address,
                                                                    MprisOptions options) {
  static const auto user_bus = std::make_shared<BusSlot>(std::nullopt, MprisOptions{});
  return std::make_unique<MprisMediaSessionSource>(
      bus_address ? std::make_shared<BusSlot>(std::move(bus_address), std::move(options)) : user_bus);
}

}  // namespace tovik::platform
