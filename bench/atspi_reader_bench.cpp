// One streaming-reader cycle over a real Chromium player page through AT-SPI2, and a full walk
// of the same window's tree beside it. The desktop (Xvfb, jwm, a private session with its
// accessibility bus), the page's server and Chromium are started once; the figures are of the
// steady state (the page's tree awake, the connection pooled). CPU is this process's CPU time,
// so Chromium's own work does not count. Depends on detect/, platform/linux and the tests'
// support (desktop, browser, local server).
#include <benchmark/benchmark.h>

#include <thread>

#include "detect/netflix_lookup.hpp"
#include "detect/netflix_player.hpp"
#include "detect/streaming_readers.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "support/accessible_desktop.hpp"
#include "support/local_http_server.hpp"
#include "support/test_paths.hpp"

namespace {

using namespace tovik;
using namespace std::chrono_literals;

const std::string kPage = R"(<!doctype html><html><head><title>Netflix</title></head><body>
<div class="watch-video" role="group"><div>Show</div><div>S2:E5</div><div>Episode Name</div>
<input type="range" aria-label="Timeline" min="0" max="2640" value="754">
<button id="80990004" aria-label="Play">Play</button></div></body></html>)";

detect::MediaSessionRow netflix_row() {
  detect::MediaSessionRow row;
  row.aumid = "chromium.instance1";
  row.app_kind = "browser";
  row.source = "netflix";
  row.title = "Netflix";
  row.status = "Playing";
  row.progress = 0.5;
  return row;
}

struct Peers {
  testing::TempDir dir;
  testing::LocalHttpServer server{[](const testing::HttpExchange&) {
    return testing::ScriptedResponse::text(200, kPage, "text/html");
  }};
  std::unique_ptr<testing::AccessibleDesktop> desktop;
  std::optional<testing::ChildProcess> browser;
  platform::Desktop platform;
  std::unique_ptr<platform::AccessibilitySource> walker;
  platform::WindowHandle window = 0;
  detect::NetflixReaderHooks hooks;
  std::string error;

  Peers() {
    auto d = testing::AccessibleDesktop::start(dir.path());
    if (!d) {
      error = d.error();
      return;
    }
    desktop = std::move(*d);
    (void)desktop->set_accessibility(true);
    auto b = testing::start_browser(testing::Browser::Chromium, *desktop, dir.path() / "chromium",
                                    "http://www.netflix.com/watch/80990004", {"www.netflix.com"}, server.port());
    if (!b) {
      error = b.error();
      return;
    }
    browser.emplace(std::move(*b));
    auto w = desktop->wait_for_window(static_cast<std::uint32_t>(browser->pid()),
                                      [](const std::string& t) { return t == "Netflix - Chromium"; });
    if (!w) {
      error = "Chromium showed no player window";
      return;
    }
    window = w->handle;
    auto windows = desktop->window_source();
    platform::AtspiOptions options;
    options.session_bus_address = desktop->bus_address();
    options.window_geometry = platform::window_geometry_of(*windows);
    platform.accessibility = platform::make_atspi_accessibility_source(*windows, options);
    options.force_walk = true;
    walker = platform::make_atspi_accessibility_source(*windows, options);
    platform.windows = std::move(windows);
    hooks.start_lookup = [](std::uint64_t) {};
    // Wake the page's tree and wait until the reader sees the player.
    for (int i = 0; i < 300; ++i) {
      if (cycle()) return;
      std::this_thread::sleep_for(200ms);
    }
    error = "the reader never saw the player";
  }

  bool cycle() {
    std::vector<detect::MediaSessionRow> rows{netflix_row()};
    detect::netflix_lookup_cache().clear();
    detect::run_streaming_readers(rows, platform, hooks);
    return rows[0].candidate.has_value();
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

void BM_NetflixReaderCycleOnChromium(benchmark::State& state) {
  Peers& p = peers();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  for (auto _ : state) {
    if (!p.cycle()) {
      state.SkipWithError("the reader lost the player");
      return;
    }
  }
}
BENCHMARK(BM_NetflixReaderCycleOnChromium)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FullWalkOfTheSameWindow(benchmark::State& state) {
  Peers& p = peers();
  if (!p.error.empty()) {
    state.SkipWithError(p.error.c_str());
    return;
  }
  std::size_t objects = 0;
  for (auto _ : state) {
    auto automation = p.walker->create_automation();
    if (!automation) {
      state.SkipWithError(automation.error().c_str());
      return;
    }
    auto frame = (*automation)->element_from_window(p.window);
    if (!frame) {
      state.SkipWithError(frame.error().c_str());
      return;
    }
    auto all = (*frame)->find_all_descendants(
        platform::Condition::always(), {{platform::Property::Name, platform::Property::ControlType,
                                         platform::Property::ClassName, platform::Property::AutomationId}});
    if (!all) {
      state.SkipWithError(all.error().c_str());
      return;
    }
    objects = *(*all)->length();
  }
  state.counters["objects"] = static_cast<double>(objects);
}
BENCHMARK(BM_FullWalkOfTheSameWindow)->MeasureProcessCPUTime()->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
