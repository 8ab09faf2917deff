// The detection loop's rhythm while everything else that shares the runtime is busy: the loop
// runs with the four network sources (the real VLC, MPC, Plex and Jellyfin readers against
// 127.0.0.1 servers that each answer after 1.2 s), while the detection status page asks for
// the diagnostics record every 2 s (each request started on time, whether the previous one has
// answered or not), two streaming title look-ups hang, and an update package trickles in. It
// measures the intervals between the loop's ticks (goal: 5 s, within 100 ms) and each loop
// cycle (goal: at most the scan plus 4 x 2.5 s), and how the diagnostics requests were served.
// Depends on detect/, app/ (the update transport) and the tests' local server.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/update_transport.hpp"
#include "detect/netflix_lookup_task.hpp"
#include "detect/players.hpp"
#include "detect/report_task.hpp"
#include "detect/servers.hpp"
#include "detect/tasks.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"

namespace {

using namespace tovik;
using namespace std::chrono_literals;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::RawPart;
using testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

constexpr int kTicks = 8;  // about 40 s

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// When the loop's cycles started (its scan) and ended (its last source answered).
struct LoopLog {
  std::mutex mutex;
  std::vector<Clock::time_point> starts, ends;
  std::size_t ticks() {
    std::lock_guard lock(mutex);
    return ends.size();
  }
};

ScriptedResponse slow_answer(const HttpExchange&) {
  return ScriptedResponse::raw({{1200ms, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
                                         "Connection: close\r\n\r\n{}"}});
}

// The loop's sources record its cycles; the diagnostics' sources count their rounds.
detect::CycleSources sources_of(LoopLog* log, std::atomic<int>* rounds) {
  detect::CycleSources s{[rounds](std::uint32_t) {
                           if (rounds != nullptr) ++*rounds;
                           return detect::ScanSnapshot{std::vector<detect::MediaSessionRow>{}, detect::WindowScan{}};
                         },
                         detect::query_vlc, detect::query_mpc, detect::query_plex, detect::query_jellyfin};
  if (log == nullptr) return s;
  s.scan = [log, inner = s.scan](std::uint32_t options) {
    {
      std::lock_guard lock(log->mutex);
      log->starts.push_back(Clock::now());
    }
    return inner(options);
  };
  s.jellyfin = [log](const http::Client& client, const ServerSettings& server) {
    auto result = detect::query_jellyfin(client, server);
    std::lock_guard lock(log->mutex);
    log->ends.push_back(Clock::now());
    return result;
  };
  return s;
}

struct Requests {
  std::atomic<int> asked{0}, answered{0}, rounds{0};
};

asio::awaitable<void> ask_diagnostics(detect::SharedEvaluation& share, detect::DetectHost host, Runtime& runtime,
                                      detect::CycleSources sources, Requests& requests) {
  ++requests.asked;
  auto op = detect::diagnostics_full_json(share, host, runtime, std::move(sources));
  auto text = co_await std::move(op);
  if (text) ++requests.answered;
}

// The detection status page: a request every 2 s, started whether or not the last one answered.
asio::awaitable<void> poll_diagnostics(detect::SharedEvaluation& share, detect::DetectHost host, Runtime& runtime,
                                       detect::CycleSources sources, Requests& requests) {
  IntervalTimer timer(co_await asio::this_coro::executor, 2s);
  for (;;) {
    co_await timer.tick();
    runtime.spawn(ask_diagnostics(share, host, runtime, sources, requests));
  }
}

asio::awaitable<void> trickle_download(Runtime& runtime, CurlUpdateTransport& transport, std::string url) {
  auto op = runtime.run_blocking(Lane::Updates, [&transport, url] {
    return transport.download(url, [](std::span<const std::uint8_t>) { return true; }, {});
  });
  co_await std::move(op);
}

void BM_LoopUnderLoad(benchmark::State& state) {
  LocalHttpServer vlc(slow_answer), mpc(slow_answer), plex(slow_answer), jellyfin(slow_answer);
  LocalHttpServer lookups([](const HttpExchange&) { return ScriptedResponse::hang(); });
  std::vector<RawPart> trickle{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n"}};
  for (int i = 0; i < 1000; ++i) trickle.push_back({100ms, std::string(100, 'x')});
  LocalHttpServer package([&](const HttpExchange&) { return ScriptedResponse::raw(trickle, true); });

  Settings settings;
  settings.vlc = PlayerHttp{true, vlc.port(), ""};
  settings.mpc = PlayerHttp{true, mpc.port(), ""};
  settings.plex = ServerSettings{true, plex.base_url(), "token", ""};
  settings.jellyfin = ServerSettings{true, jellyfin.base_url(), "token", ""};

  for (auto _ : state) {
    LoopLog log;
    Requests requests;
    SettingsState settings_state{settings};
    detect::DetectState detect_state;
    testing::RecordingShell shell;
    CurlUpdateTransport transport({.user_agent = "TovikBench/1.0"});
    const auto began = Clock::now();
    {
      Runtime runtime;  // the program's own sizes
      detect::SharedEvaluation share;
      const detect::DetectHost host{&shell, &settings_state, &detect_state, &SystemClock::instance()};
      detect::NetflixLookupOptions lookup;
      lookup.base_url = lookups.base_url();
      lookup.timeout = 600s;
      auto start_lookup = detect::netflix_lookup_starter(runtime, lookup);
      start_lookup(81000001);
      start_lookup(81000002);
      runtime.spawn(trickle_download(runtime, transport, package.base_url() + "/package"));
      runtime.spawn(poll_diagnostics(share, host, runtime, sources_of(nullptr, &requests.rounds), requests));
      runtime.spawn(detect::detection_loop(host, runtime, sources_of(&log, nullptr)));
      while (log.ticks() < static_cast<std::size_t>(kTicks) && Clock::now() - began < 120s) {
        std::this_thread::sleep_for(10ms);
      }
      runtime.shutdown();
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());

    std::lock_guard lock(log.mutex);
    double worst_interval_error = 0, worst_cycle = 0, sum_interval = 0;
    const std::size_t n = std::min(log.starts.size(), log.ends.size());
    for (std::size_t i = 0; i < n; ++i) worst_cycle = std::max(worst_cycle, millis(log.ends[i] - log.starts[i]));
    for (std::size_t i = 1; i < log.starts.size(); ++i) {
      const double interval = millis(log.starts[i] - log.starts[i - 1]);
      sum_interval += interval;
      worst_interval_error = std::max(worst_interval_error, std::abs(interval - 5000.0));
    }
    state.counters["ticks"] = static_cast<double>(log.starts.size());
    state.counters["mean_interval_ms"] = log.starts.size() > 1 ? sum_interval / static_cast<double>(log.starts.size() - 1) : 0;
    state.counters["worst_interval_error_ms"] = worst_interval_error;
    state.counters["worst_cycle_ms"] = worst_cycle;
    state.counters["cycle_bound_ms"] = 4 * 2500.0;
    state.counters["diagnostics_asked"] = requests.asked.load();
    state.counters["diagnostics_answered"] = requests.answered.load();
    state.counters["diagnostics_cycles"] = requests.rounds.load();
    state.counters["lookups_hanging"] = static_cast<double>(lookups.requests().size());
    state.counters["downloads_trickling"] = static_cast<double>(package.requests().size());
  }
}
BENCHMARK(BM_LoopUnderLoad)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
