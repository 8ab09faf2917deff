// One window scan of a real X11 desktop (Xvfb with jwm) of 40 titled top-level windows, four
// each of ten processes named like players, browsers and other programs, beside the same scan
// over a scripted desktop of exactly that shape (built from what the X11 scan read), in one
// run. The X11 scan goes the program's way: a new window source per scan over the process's
// kept connection to the DISPLAY of the environment. The windows' clients and the X server are
// other processes, so the process CPU clock counts the scan's own work. Depends on detect/,
// platform/ and the tests' X display helpers.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/window_scan.hpp"
#include "platform/linux/x11_window_source.hpp"
#include "platform/sim/sim_desktop.hpp"
#include "support/desktop_peers.hpp"
#include "support/test_paths.hpp"
#include "support/x_display.hpp"

namespace {

using namespace tovik;

struct Program {
  const char* name;
  std::vector<std::string> titles;
};

// Ten processes, four windows each: 24 of them get a row (players, browsers, apps).
std::vector<Program> programs() {
  std::vector<Program> out = {
      {"vlc", {}}, {"mpv", {}}, {"chromium", {}}, {"firefox-esr", {}}, {"msedge", {}},
      {"brave", {}}, {"plexmediaplayer", {}}, {"nautilus", {}}, {"gedit", {}}, {"xterm", {}}};
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    out[0].titles.push_back("Show.Name.S01E0" + n + ".1080p.WEB-DL.mkv - VLC media player");
    out[1].titles.push_back("Other.Show.S02E0" + n + ".720p.mkv - mpv");
    out[2].titles.push_back("Show Name S01E0" + n + " | Netflix - Chromium");
    out[3].titles.push_back("Another Show S0" + n + "E01 | Disney+ \xE2\x80\x94 Mozilla Firefox");
    out[4].titles.push_back("Film Title (201" + n + ") - YouTube - Microsoft Edge");
    out[5].titles.push_back("(" + n + ") Some Series S03E0" + n + " - Hulu - Brave");
    out[6].titles.push_back("Plex " + n);
    out[7].titles.push_back("Downloads " + n);
    out[8].titles.push_back("notes-" + n + ".txt - gedit");
    out[9].titles.push_back("root@host: ~/" + n);
  }
  return out;
}

struct Bench {
  testing::TempDir dir;
  std::optional<testing::XDisplay> display;
  std::vector<testing::ChildProcess> clients;
  std::unique_ptr<platform::SimDesktop> sim;
  platform::Desktop sim_desktop;
  platform::Desktop x11_desktop;  // media sessions and accessibility of the scripted desktop
};
Bench* g_bench = nullptr;

std::string set_up(Bench& b) {
  auto display = testing::XDisplay::start(b.dir.path());
  if (!display) return display.error();
  b.display.emplace(std::move(*display));
  auto client = testing::XClient::connect(b.display->name());
  if (!client) return client.error();
  std::size_t windows = 0;
  for (const Program& p : programs()) {
    auto started = testing::start_titled_windows(*b.display, b.dir.path(), p.name, p.titles);
    if (!started) return started.error();
    b.clients.push_back(std::move(*started));
    windows += p.titles.size();
  }
  if (!testing::XClient::wait_until([&] { return client->client_list().size() == windows; })) {
    return "the window manager did not take all " + std::to_string(windows) + " windows";
  }
  ::setenv("DISPLAY", b.display->name().c_str(), 1);

  // The scripted desktop of the same shape: what the X11 source reads, as a scene. This first
  // list also opens the process's connection, which the scans below keep.
  const auto opened = std::chrono::steady_clock::now();
  auto source = platform::make_x11_window_source();
  auto handles = source->top_level_windows();
  if (!handles) return handles.error();
  std::fprintf(stderr, "first list, connection included: %.2f ms\n",
               std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count());
  platform::SimScene scene;
  for (platform::WindowHandle h : *handles) {
    platform::SimWindow w;
    w.handle = h;
    w.visible = source->is_visible(h);
    w.title = source->window_title(h).value_or("");
    w.pid = source->process_id(h);
    const bool known = std::any_of(scene.processes.begin(), scene.processes.end(),
                                   [&](const platform::SimProcess& p) { return p.pid == w.pid; });
    if (!known) scene.processes.push_back({w.pid, source->process_image_path(w.pid)});
    scene.windows.push_back(std::move(w));
  }
  scene.foreground = source->foreground_window();
  b.sim = std::make_unique<platform::SimDesktop>(std::move(scene));
  b.sim_desktop = b.sim->desktop();
  b.x11_desktop = b.sim->desktop();
  return {};
}

// This process's user and system CPU time in microseconds (all threads).
std::pair<double, double> cpu_split() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  const auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return {us(u.ru_utime), us(u.ru_stime)};
}

// Per iteration, how the CPU time splits between our code and the kernel (socket calls).
void report_split(benchmark::State& state, std::pair<double, double> before) {
  const auto after = cpu_split();
  const double n = static_cast<double>(state.iterations());
  state.counters["user_us"] = (after.first - before.first) / n;
  state.counters["sys_us"] = (after.second - before.second) / n;
}

void report_rows(benchmark::State& state, const std::expected<detect::WindowScan, std::string>& scan) {
  if (!scan) {
    state.SkipWithError(scan.error().c_str());
    return;
  }
  state.counters["rows"] = static_cast<double>(scan->windows.size());
}

// Scans `desktop` as often as the benchmark asks, after `before_scan` readied it.
void run_scans(benchmark::State& state, platform::Desktop& desktop, const std::function<void()>& before_scan) {
  std::expected<detect::WindowScan, std::string> scan = std::unexpected(std::string("not run"));
  const auto before = cpu_split();
  for (auto _ : state) {
    before_scan();
    scan = detect::scan_windows(detect::ScanEnv{desktop, SystemClock::instance()});
    benchmark::DoNotOptimize(scan);
  }
  report_split(state, before);
  report_rows(state, scan);
}

// The program's scan: a new source per scan, the connection kept by the process.
void BM_X11Scan(benchmark::State& state) {
  run_scans(state, g_bench->x11_desktop, [] { g_bench->x11_desktop.windows = platform::make_x11_window_source(); });
}
BENCHMARK(BM_X11Scan)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_X11Scan)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_ScriptedScan(benchmark::State& state) { run_scans(state, g_bench->sim_desktop, [] {}); }
BENCHMARK(BM_ScriptedScan)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScriptedScan)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

// The backend's own part: the list, and every window's visibility, title and process.
void BM_X11WindowReads(benchmark::State& state) {
  std::size_t listed = 0;
  for (auto _ : state) {
    auto source = platform::make_x11_window_source();
    auto handles = source->top_level_windows();
    if (!handles) {
      state.SkipWithError(handles.error().c_str());
      return;
    }
    for (platform::WindowHandle h : *handles) {
      benchmark::DoNotOptimize(source->is_visible(h));
      benchmark::DoNotOptimize(source->window_title(h));
      benchmark::DoNotOptimize(source->process_id(h));
    }
    benchmark::DoNotOptimize(source->foreground_window());
    listed = handles->size();
  }
  state.counters["windows"] = static_cast<double>(listed);
}
BENCHMARK(BM_X11WindowReads)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Bench bench;
  if (const std::string error = set_up(bench); !error.empty()) {
    std::fprintf(stderr, "x11_scan_bench: %s\n", error.c_str());
    return 1;
  }
  g_bench = &bench;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_bench = nullptr;
  return 0;
}
