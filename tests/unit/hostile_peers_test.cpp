// Peers that misbehave on the wire: every network source (VLC, MPC, Plex, Jellyfin and the
// streaming title look-up) must end within its time-out with its own error text, a cycle must
// go on past such a peer, and a huge answer must not grow the process's memory with it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <variant>

#include "detect/cycle.hpp"
#include "detect/netflix_lookup.hpp"
#include "detect/netflix_lookup_task.hpp"
#include "detect/players.hpp"
#include "detect/servers.hpp"
#include "detect/tasks.hpp"
#include "support/local_http_server.hpp"
#include "support/regex.hpp"

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed blocks resident in its quarantine (256 MB by default), which
// would count every buffer a huge answer grew through as kept. The memory case measures what
// the program holds, so this binary runs without it (ASAN_OPTIONS can still set it).
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif

namespace tovik::detect {
namespace {

using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::RawPart;
using testing::ScriptedResponse;

// The time-out cases run with a time-out shorter than the program's 2.5 s so that they stay
// quick; every other case runs with one far above what its transfer needs on any machine, so
// that a busy machine never turns a size or transport case into a time-out.
constexpr auto kTimeout = 600ms;
constexpr auto kPatient = 120s;
// A bound that only a source ignoring its time-out reaches: a peer that hangs never ends by
// itself, and the trickling one takes a minute. It leaves room for a machine under heavy load.
constexpr auto kEndsBy = kTimeout + 20s;
constexpr std::size_t kHugeBody = 50u * 1024 * 1024;

http::Client client_with(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.total_timeout = timeout;
  options.connect_timeout = timeout;
  options.user_agent = "TovikRaridoz/0.1.5";
  return std::move(*http::Client::build(options));
}

std::string head(std::string_view fields) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + std::string(fields) + "\r\n";
}

std::string deep_array(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string deep_object(std::size_t levels) {
  std::string out;
  out.reserve(levels * 6 + 2);
  for (std::size_t i = 0; i < levels; ++i) out += "{\"a\":";
  out += "1";
  out.append(levels, '}');
  return out;
}

std::string with_length(std::string body) {
  return head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

// How a hostile answer must end for a source.
enum class Ends {
  Timeout,    // the total time-out strikes
  Transport,  // curl gives up with `text`
  Body,       // the transfer succeeds; `text` is the JSON readers' error ("" = read, nothing playing)
};

struct Hostile {
  std::string name;
  std::function<ScriptedResponse()> script;
  Ends ends;
  std::string text;
};

std::vector<Hostile> hostile_peers() {
  return {
      {"hangs after the headers",
       [] { return ScriptedResponse::raw({{0ms, head("Content-Length: 100\r\n")}}, true); }, Ends::Timeout, ""},
      {"trickles one byte a second",
       [] {
         const std::string body = "{\"state\":\"playing\"" + std::string(40, ' ') + "}";
         std::vector<RawPart> parts{{0ms, head("Content-Length: " + std::to_string(body.size()) + "\r\n")}};
         for (char c : body) parts.push_back({1000ms, std::string(1, c)});
         return ScriptedResponse::raw(std::move(parts));
       },
       Ends::Timeout, ""},
      {"sends a 50 MB body",
       [] {
         ScriptedResponse r = ScriptedResponse::raw({{0ms, head("Content-Length: " + std::to_string(kHugeBody) + "\r\n")}});
         r.filler_bytes = kHugeBody;
         return r;
       },
       Ends::Transport, "response body larger than 16777216 bytes"},
      {"sends a 50 MB chunked body",
       [] {
         ScriptedResponse r = ScriptedResponse::raw({{0ms, head("Transfer-Encoding: chunked\r\n") + "3200000\r\n"}});
         r.filler_bytes = kHugeBody;
         return r;
       },
       Ends::Transport, "response body larger than 16777216 bytes"},
      {"malformed chunk size",
       [] { return ScriptedResponse::raw({{0ms, head("Transfer-Encoding: chunked\r\n") + "zz\r\n{}\r\n0\r\n\r\n"}}); },
       Ends::Transport, "Illegal or missing hexadecimal sequence in chunked-encoding"},
      {"chunk longer than announced",
       [] { return ScriptedResponse::raw({{0ms, head("Transfer-Encoding: chunked\r\n") + "2\r\n{}}}}\r\n0\r\n\r\n"}}); },
       Ends::Transport, "Malformed encoding found in chunked-encoding"},
      {"closes mid-body",
       [] { return ScriptedResponse::raw({{0ms, head("Content-Length: 1000\r\n") + "{\"state\":"}}); },
       Ends::Transport, "transfer closed with 991 bytes remaining to read"},
      {"invalid UTF-8",
       [] { return ScriptedResponse::raw({{0ms, with_length("{\"state\":\"playing\",\"x\":\"\xff\xfe\"}")}}); },
       Ends::Body,
       "error decoding response body: [json.exception.parse_error.101] parse error at line 1, column 25: "
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xFF'"},
      {"100,000 nested arrays",
       [] { return ScriptedResponse::raw({{0ms, with_length(deep_array(100'000))}}); }, Ends::Body, ""},
      {"100,000 nested objects",
       [] { return ScriptedResponse::raw({{0ms, with_length(deep_object(100'000))}}); }, Ends::Body, ""},
  };
}

// The client a row's case runs with: the short time-out only where the time-out is the point.
http::Client client_for(const Hostile& row) { return client_with(row.ends == Ends::Timeout ? kTimeout : kPatient); }

bool is_timeout_text(const std::string& text) {
  static const Regex kTimedOut(
      R"(^Operation timed out after \d+ milliseconds with \d+ (out of -?\d+ )?bytes received$)");
  return kTimedOut.is_match(text);
}

// Checks how one source ended against the row; `server_name` is "Plex" or "Jellyfin" for the
// servers, which report every time-out as not reachable.
void expect_end(const Hostile& row, const SourceResult& result, std::string_view server_name,
                bool refuses_invalid_utf8) {
  switch (row.ends) {
    case Ends::Timeout:
      ASSERT_FALSE(result.has_value());
      if (server_name.empty()) {
        EXPECT_TRUE(is_timeout_text(result.error())) << result.error();
      } else {
        EXPECT_EQ(result.error(), std::string(server_name) + " server not reachable");
      }
      break;
    case Ends::Transport:
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), row.text);
      break;
    case Ends::Body:
      if (!refuses_invalid_utf8 || row.text.empty()) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_TRUE(result->empty());
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), row.text);
      }
      break;
  }
}

using Query = std::function<SourceResult(const http::Client&, const LocalHttpServer&)>;

struct NetworkSource {
  std::string name;
  Query query;
  std::string server_name;  // "" for the players
  bool refuses_invalid_utf8;
};

std::vector<NetworkSource> network_sources() {
  return {
      // VLC and MPC read their answers lossily (VLC writes file names as raw bytes).
      {"VLC", [](const http::Client& c, const LocalHttpServer& s) {
         return query_vlc(c, PlayerHttp{true, s.port(), "pw"});
       }, "", false},
      {"MPC", [](const http::Client& c, const LocalHttpServer& s) {
         return query_mpc(c, PlayerHttp{true, s.port(), ""});
       }, "", false},
      {"Plex", [](const http::Client& c, const LocalHttpServer& s) {
         return query_plex(c, ServerSettings{true, s.base_url(), "token", ""});
       }, "Plex", true},
      {"Jellyfin", [](const http::Client& c, const LocalHttpServer& s) {
         return query_jellyfin(c, ServerSettings{true, s.base_url(), "key", ""});
       }, "Jellyfin", true},
  };
}

TEST(HostilePeers, EverySourceEndsWithinItsTimeOutWithItsErrorText) {
  for (const Hostile& row : hostile_peers()) {
    const http::Client client = client_for(row);
    for (const NetworkSource& source : network_sources()) {
      SCOPED_TRACE(source.name + ": " + row.name);
      LocalHttpServer server([&](const HttpExchange&) { return row.script(); });
      const auto start = std::chrono::steady_clock::now();
      const SourceResult result = source.query(client, server);
      EXPECT_LT(std::chrono::steady_clock::now() - start, kEndsBy);
      expect_end(row, result, source.server_name, source.refuses_invalid_utf8);
      server.stop();
    }
  }
}

// MPC's page is read as text: invalid bytes become U+FFFD instead of failing the source.
TEST(HostilePeers, MpcReadsAPageWithInvalidUtf8) {
  LocalHttpServer server([](const HttpExchange&) {
    return ScriptedResponse::text(
        200, "<p id=\"filepath\">C:\\Show\xff.S01E02.mkv</p><p id=\"state\">2</p><p id=\"duration\">0</p>",
        "text/html");
  });
  const SourceResult result = query_mpc(client_with(kPatient), PlayerHttp{true, server.port(), ""});
  ASSERT_TRUE(result.has_value()) << result.error();
  ASSERT_EQ(result->size(), 1u);
  EXPECT_EQ(result->front().title, "Show\uFFFD");
}

// A JSON answer that never ends its string: the source's status (what get_status, the report
// and the detection status page show) quotes a short prefix of it, not the megabyte.
TEST(HostilePeers, AnAnswerThatIsNoJsonGivesAShortStatus) {
  const http::Client client = client_with(kPatient);
  const std::string body = "{\"state\":\"" + std::string(1'000'000, 'a');
  const std::string expected =
      "error decoding response body: [json.exception.parse_error.101] parse error at line 1, column 1000011: "
      "syntax error while parsing value - invalid string: missing closing quote; last read: '\"" +
      std::string(59, 'a') + "\u2026'";
  for (const NetworkSource& source : network_sources()) {
    if (source.name == "MPC") continue;  // reads a page of text, no JSON
    SCOPED_TRACE(source.name);
    LocalHttpServer server([&](const HttpExchange&) { return ScriptedResponse::json(body); });
    const SourceResult result = source.query(client, server);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), expected);
    server.stop();
  }
}

class HostileLookup : public ::testing::Test {
 protected:
  void SetUp() override { netflix_lookup_cache().clear(); }
  void TearDown() override { runtime.shutdown(); }

  NetflixLookupCache::State look_up(std::uint64_t id, const std::string& base, std::chrono::milliseconds timeout) {
    NetflixLookupOptions options;
    options.base_url = base;
    options.timeout = timeout;
    netflix_lookup_cache().store(id, NetflixLookupCache::Pending{});
    netflix_lookup_starter(runtime, options)(id);
    const auto deadline = std::chrono::steady_clock::now() + timeout + kEndsBy;
    while (std::chrono::steady_clock::now() < deadline) {
      auto state = netflix_lookup_cache().get(id);
      if (state && !std::holds_alternative<NetflixLookupCache::Pending>(*state)) return *state;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "the look-up did not end within its time-out";
    return NetflixLookupCache::Pending{};
  }

  Runtime runtime;
};

TEST_F(HostileLookup, EndsWithinItsTimeOutAndNeverStaysPending) {
  std::uint64_t id = 1000;
  for (const Hostile& row : hostile_peers()) {
    SCOPED_TRACE(row.name);
    LocalHttpServer server([&](const HttpExchange&) { return row.script(); });
    const auto state = look_up(++id, server.base_url(), row.ends == Ends::Timeout ? kTimeout : kPatient);
    switch (row.ends) {
      case Ends::Timeout: {
        const auto* failed = std::get_if<NetflixLookupCache::Failed>(&state);
        ASSERT_NE(failed, nullptr);
        ASSERT_TRUE(failed->error.starts_with("netflix.com: ")) << failed->error;
        EXPECT_TRUE(is_timeout_text(failed->error.substr(13))) << failed->error;
        break;
      }
      case Ends::Transport: {
        const auto* failed = std::get_if<NetflixLookupCache::Failed>(&state);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error, "netflix.com: " + row.text);
        break;
      }
      case Ends::Body: {
        // The page is read as text: no JSON reader stands in the way, nothing is found.
        const auto* done = std::get_if<NetflixLookupCache::Done>(&state);
        ASSERT_NE(done, nullptr);
        EXPECT_EQ(done->title, std::nullopt);
        break;
      }
    }
    server.stop();
  }
}

// A cycle asks the sources one after another: a hostile VLC and Plex must not keep MPC and
// Jellyfin, behind them, from being asked and giving their candidates.
TEST(HostilePeers, CycleGoesOnToTheNextSource) {
  Runtime runtime{1, 2};
  LocalHttpServer mpc([](const HttpExchange&) {
    return ScriptedResponse::text(
        200, R"(<p id="file">Show.S01E02.mkv</p><p id="filepath">C:\Show.S01E02.mkv</p><p id="state">2</p>)"
             R"(<p id="position">10</p><p id="duration">100</p>)",
        "text/html");
  });
  LocalHttpServer jellyfin([](const HttpExchange&) {
    return ScriptedResponse::json(
        R"([{"UserName":"u","NowPlayingItem":{"Type":"Movie","Name":"Film","ProductionYear":2001}}])");
  });
  CycleSources sources = default_cycle_sources();
  sources.scan = [](std::uint32_t) { return ScanSnapshot{std::vector<MediaSessionRow>{}, WindowScan{}}; };
  for (const Hostile& row : hostile_peers()) {
    SCOPED_TRACE(row.name);
    const http::Client client = client_for(row);
    LocalHttpServer hostile([&](const HttpExchange&) { return row.script(); });
    Settings settings;
    settings.detect_media_sessions = false;
    settings.detect_window_titles = false;
    settings.vlc = PlayerHttp{true, hostile.port(), "pw"};
    settings.mpc = PlayerHttp{true, mpc.port(), ""};
    settings.plex = ServerSettings{true, hostile.base_url(), "token", ""};
    settings.jellyfin = ServerSettings{true, jellyfin.base_url(), "key", ""};
    const auto start = std::chrono::steady_clock::now();
    auto future = asio::co_spawn(runtime.executor(),
                                 run_detection_cycle(runtime, settings, client, false, sources), asio::use_future);
    ASSERT_EQ(future.wait_for(kPatient), std::future_status::ready);
    const CycleReport report = future.get();
    if (row.ends == Ends::Timeout) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2 * kEndsBy);
    }
    ASSERT_EQ(report.players.size(), 4u);
    // The hostile peer stands in for VLC, which reads lossily, and for Plex, which does not.
    if (row.ends != Ends::Body) {
      EXPECT_NE(report.players[0].status, "ok");
      EXPECT_EQ(report.players[0].decision, "ignored: " + report.players[0].status);
    }
    if (row.ends != Ends::Body || !row.text.empty()) {
      EXPECT_NE(report.players[2].status, "ok");
    }
    if (row.ends == Ends::Timeout) {
      EXPECT_EQ(report.players[2].status, "Plex server not reachable");
    }
    if (row.ends == Ends::Transport) {
      EXPECT_EQ(report.players[0].status, row.text);
      EXPECT_EQ(report.players[2].status, row.text);
    }
    EXPECT_EQ(report.players[1].status, "ok");
    EXPECT_EQ(report.players[3].status, "ok");
    std::vector<std::string> titles;
    for (const NowPlaying& item : report.candidates) titles.push_back(item.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"Show", "Film"}));
    hostile.stop();
  }
  runtime.shutdown();
}

// kB from a "Name:   123 kB" line of /proc/self/status, or 0.
std::size_t status_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoul(line.substr(name.size() + 1));
    }
  }
  return 0;
}

// The body limit holds for every source, so that a peer sending without end costs at most the
// limit: the peak resident size grows less than the body that was offered (the buffer grows
// by doubling, so the peak is about twice the 16 MiB limit). Each answer is measured on its own.
TEST(HostilePeers, HugeBodiesKeepMemoryBounded) {
  const http::Client client = client_with(kPatient);
  const Hostile huge = hostile_peers()[2];
  ASSERT_EQ(huge.name, "sends a 50 MB body");
  for (const NetworkSource& source : network_sources()) {
    SCOPED_TRACE(source.name);
    LocalHttpServer server([&](const HttpExchange&) { return huge.script(); });
    // Resets the peak to the current resident size (a kernel without it keeps the old peak,
    // which can only hide growth, never invent it).
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::size_t before_kib = status_kib("VmHWM");
    ASSERT_GT(before_kib, 0u) << "no VmHWM in /proc/self/status";
    const SourceResult result = source.query(client, server);
    const std::size_t grown_kib = status_kib("VmHWM") - before_kib;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "response body larger than 16777216 bytes");
    std::printf("%s: peak resident size grew by %zu KiB for a 50 MB answer\n", source.name.c_str(), grown_kib);
    EXPECT_LT(grown_kib * 1024, kHugeBody);
    server.stop();
  }
}

}  // namespace
}  // namespace tovik::detect
