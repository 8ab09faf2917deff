// One detection cycle over a scripted desktop of 8 media sessions and 40 windows
// (tests/fixtures/scenes/bench-8-sessions-40-windows.json) with the four network sources
// answering from 127.0.0.1, and the reply time of the full diagnostics text over the same.
// The servers live in a forked child process, so that the process CPU clock of this process
// counts the cycle's own work (scan, requests, parsing, ranking) and neither the servers' work
// nor the network waits. Depends on detect/, platform/sim and the tests' local server.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "detect/report_task.hpp"
#include "detect/tasks.hpp"
#include "detect/windows_scan.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace tovik;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

constexpr std::size_t kSources = 4;  // VLC, MPC, Plex, Jellyfin
std::array<std::uint16_t, kSources> g_ports{};
int g_server_stop_fd = -1;
pid_t g_server_pid = -1;

std::string mpc_page() {
  return "<p id=\"file\">Other.Show.S03E04.mkv</p>\n<p id=\"filepath\">C:\\Videos\\Other.Show.S03E04.mkv</p>\n"
         "<p id=\"state\">2</p>\n<p id=\"position\">600000</p>\n<p id=\"duration\">2400000</p>\n"
         "<p id=\"version\">2.0.0</p>\n";
}

// In the child: the four servers, their ports written to `port_fd`, alive until `stop_fd` closes.
[[noreturn]] void serve_sources(int port_fd, int stop_fd) {
  const std::string vlc_status = testing::read_file(testing::test_fixture("peers/vlc-3.0.24-status-playing.json"));
  const std::string plex_body = testing::read_file(testing::test_fixture("servers/plex-status-sessions.json"));
  const std::string jellyfin_body = testing::read_file(testing::test_fixture("servers/jellyfin-sessions.json"));
  const std::string mpc_body = mpc_page();
  LocalHttpServer vlc([&](const HttpExchange& request) {
    if (request.target.starts_with("/requests/status.json")) return ScriptedResponse::json(vlc_status);
    return ScriptedResponse::text(404, "not found");
  });
  LocalHttpServer mpc([&](const HttpExchange&) { return ScriptedResponse::text(200, mpc_body, "text/html"); });
  LocalHttpServer plex([&](const HttpExchange&) { return ScriptedResponse::json(plex_body); });
  LocalHttpServer jellyfin([&](const HttpExchange&) { return ScriptedResponse::json(jellyfin_body); });
  const std::array<std::uint16_t, kSources> ports{vlc.port(), mpc.port(), plex.port(), jellyfin.port()};
  if (write(port_fd, ports.data(), sizeof ports) != static_cast<ssize_t>(sizeof ports)) std::_Exit(1);
  close(port_fd);
  char byte = 0;
  while (read(stop_fd, &byte, 1) > 0) {
  }
  vlc.stop();
  mpc.stop();
  plex.stop();
  jellyfin.stop();
  std::_Exit(0);
}

bool start_servers() {
  int ports_pipe[2];
  int stop_pipe[2];
  if (pipe(ports_pipe) != 0 || pipe(stop_pipe) != 0) return false;
  g_server_pid = fork();
  if (g_server_pid < 0) return false;
  if (g_server_pid == 0) {
    close(ports_pipe[0]);
    close(stop_pipe[1]);
    serve_sources(ports_pipe[1], stop_pipe[0]);
  }
  close(ports_pipe[1]);
  close(stop_pipe[0]);
  g_server_stop_fd = stop_pipe[1];
  const bool ok = read(ports_pipe[0], g_ports.data(), sizeof g_ports) == static_cast<ssize_t>(sizeof g_ports);
  close(ports_pipe[0]);
  return ok;
}

void stop_servers() {
  if (g_server_stop_fd >= 0) close(g_server_stop_fd);
  if (g_server_pid > 0) waitpid(g_server_pid, nullptr, 0);
}

Settings bench_settings() {
  Settings s;
  s.vlc = PlayerHttp{true, g_ports[0], "pw"};
  s.mpc = PlayerHttp{true, g_ports[1], ""};
  s.plex = ServerSettings{true, "http://127.0.0.1:" + std::to_string(g_ports[2]), "plex-token", ""};
  s.jellyfin = ServerSettings{true, "http://127.0.0.1:" + std::to_string(g_ports[3]), "jellyfin-token", ""};
  return s;
}

// The desktop, the runtime and the detection host, shared by both benchmarks.
struct Bench {
  platform::SimDesktop sim;
  platform::Desktop desktop;
  Runtime runtime{1, 2};
  http::Client client = std::move(*detect::build_http_client());
  SettingsState settings{bench_settings()};
  detect::DetectState state;
  testing::RecordingShell shell;
  detect::SharedEvaluation share;

  explicit Bench(platform::SimScene scene) : sim(std::move(scene)), desktop(sim.desktop()) {}

  detect::CycleSources sources() {
    detect::CycleSources s = detect::default_cycle_sources();
    s.scan = [this](std::uint32_t options) {
      return detect::scan_windows_blocking(detect::ScanEnv{desktop, SystemClock::instance()}, options);
    };
    return s;
  }
  detect::DetectHost host() { return detect::DetectHost{&shell, &settings, &state, &SystemClock::instance()}; }
};

std::unique_ptr<Bench> make_bench(benchmark::State& state) {
  auto scene = platform::read_sim_scene_file(testing::test_fixture("scenes/bench-8-sessions-40-windows.json"));
  if (!scene) {
    state.SkipWithError(scene.error().c_str());
    return nullptr;
  }
  return std::make_unique<Bench>(std::move(*scene));
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU of this process per cycle (all its threads); the servers' CPU is in the child. The
// counters split it into user and kernel time (µs per cycle) and count the thread switches.
void BM_DetectionCycle(benchmark::State& state) {
  auto bench = make_bench(state);
  if (!bench) return;
  std::size_t candidates = 0;
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    auto report = asio::co_spawn(bench->runtime.executor(),
                                 detect::run_detection_cycle(bench->runtime, bench->settings.get(),
                                                             bench->client, false, bench->sources()),
                                 asio::use_future)
                      .get();
    candidates = report.candidates.size();
    benchmark::DoNotOptimize(report);
  }
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const double cycles = static_cast<double>(state.iterations());
  state.counters["candidates"] = static_cast<double>(candidates);
  state.counters["user_us"] = (seconds(after.ru_utime) - seconds(before.ru_utime)) * 1e6 / cycles;
  state.counters["kernel_us"] = (seconds(after.ru_stime) - seconds(before.ru_stime)) * 1e6 / cycles;
  state.counters["switches"] = static_cast<double>(after.ru_nvcsw - before.ru_nvcsw) / cycles;
}
BENCHMARK(BM_DetectionCycle)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// p50 and p90 of single replies in milliseconds, as counters.
void set_percentiles(benchmark::State& state, std::vector<double>& millis) {
  std::sort(millis.begin(), millis.end());
  auto at = [&](double q) { return millis[static_cast<std::size_t>(q * static_cast<double>(millis.size() - 1))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p90_ms"] = at(0.9);
}

// Wall time from the request to the written reply of the full diagnostics text, network
// included (the "Time" column and the counters), and this process's CPU per reply ("CPU").
// Each reply makes its own HTTP client, so it opens four new connections.
void BM_DiagnosticsFullJson(benchmark::State& state) {
  auto bench = make_bench(state);
  if (!bench) return;
  std::vector<double> millis;
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto text = asio::co_spawn(bench->runtime.executor(),
                               detect::diagnostics_full_json(bench->share, bench->host(), bench->runtime, bench->sources()),
                               asio::use_future)
                    .get();
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!text) {
      state.SkipWithError(text.error().c_str());
      return;
    }
    bytes = text->size();
  }
  set_percentiles(state, millis);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DiagnosticsFullJson)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

// The same evaluation and text over one client kept across replies (connections reused), to
// tell the cost of new connections from the evaluation's own.
void BM_DiagnosticsSharedClient(benchmark::State& state) {
  auto bench = make_bench(state);
  if (!bench) return;
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto report = asio::co_spawn(bench->runtime.executor(),
                                 detect::evaluate_candidates_for_report(bench->host(), bench->runtime,
                                                                        bench->client, bench->sources()),
                                 asio::use_future)
                      .get();
    std::string text = detect::detection_report_full_text(report);
    millis.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(text);
  }
  set_percentiles(state, millis);
}
BENCHMARK(BM_DiagnosticsSharedClient)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that the child is a clean copy.
  if (!start_servers()) {
    std::fprintf(stderr, "detection_tick_bench: cannot start the local servers\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    stop_servers();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  stop_servers();
  return 0;
}
