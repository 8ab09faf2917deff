// The real program quits from its tray while network work hangs: under Xvfb with a real tray
// host (trayer), "Quit" is chosen from the tray menu with xdotool while the site probe and, at
// the first quit, the update loop's first check (both through a proxy that never answers: the
// site's origins are fixed in the program), and the detection loop's requests to four players
// and servers (127.0.0.1 servers that never answer) are in flight. The process must end with
// exit code 0 well before any of their time-outs (the check waits 15 s to connect), and a
// launch right after it must become the instance and open its window. The goal of 2 s is measured here and written in docs/performance.md; the
// test itself bounds the exit loosely at 10 s.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings_store.hpp"
#include "config/config.hpp"
#include "platform/credential_protector.hpp"
#include "support/local_http_server.hpp"
#include "support/peer_process.hpp"
#include "support/test_paths.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::HttpExchange;
using testing::LocalHttpServer;
using testing::ScriptedResponse;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

int connections_to(std::uint16_t port) { return testing::loopback_client_sockets(port, testing::TcpState::Connected); }

// The windows' class that the program's desktop entry names (StartupWMClass).
std::string desktop_entry_class() {
  std::istringstream entry(testing::read_file(TOVIK_DESKTOP_ENTRY));
  std::string line;
  while (std::getline(entry, line)) {
    if (line.starts_with("StartupWMClass=")) return line.substr(15);
  }
  ADD_FAILURE() << "the desktop entry names no StartupWMClass";
  return {};
}

struct Window {
  std::string id;
  int width = 0, height = 0, x = 0, y = 0;
};

// A virtual X display with a tray host, and the X tools that look at it and type into it.
class Desktop {
 public:
  static std::optional<Desktop> start(std::string& why) {
    for (const char* tool : {"Xvfb", "trayer", "xdotool", "xwininfo"}) {
      if (!testing::find_program(tool)) {
        why = std::string(tool) + " is not installed";
        return std::nullopt;
      }
    }
    std::mt19937 random(static_cast<unsigned>(::getpid()));
    for (int attempt = 0; attempt < 10; ++attempt) {
      const int number = 300 + static_cast<int>(random() % 600);
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
      if (std::filesystem::exists(socket)) continue;
      const std::string display = ":" + std::to_string(number);
      auto xvfb = ChildProcess::start({testing::find_program("Xvfb")->string(), display, "-screen", "0",
                                       "1280x800x24", "-nolisten", "tcp"});
      if (!xvfb) continue;
      if (!eventually([&] { return std::filesystem::exists(socket) || !xvfb->running(); }, 20s) ||
          !xvfb->running()) {
        continue;
      }
      auto tray = ChildProcess::start({testing::find_program("trayer")->string(), "--edge", "bottom", "--align",
                                       "left", "--widthtype", "pixel", "--width", "120", "--heighttype",
                                       "pixel", "--height", "32"},
                                      {{"DISPLAY", display}});
      if (!tray) {
        why = tray.error();
        return std::nullopt;
      }
      Desktop desktop(std::move(*xvfb), std::move(*tray), display);
      if (!eventually([&] { return desktop.run("xdotool search --name '^panel$'").find_first_of("0123456789") != std::string::npos; }, 20s)) {
        why = "the tray host did not come up";
        return std::nullopt;
      }
      return desktop;
    }
    why = "no free X display number";
    return std::nullopt;
  }

  const std::string& display() const { return display_; }

  std::string run(const std::string& command) const {
    std::string out;
    FILE* pipe = ::popen(("DISPLAY=" + display_ + " " + command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
  }

  // The program's windows that are mapped on the screen, at their absolute positions.
  std::vector<Window> program_windows() const {
    // Lines such as `0x400031 "Tovik": ("tovik" "Tovik")  22x30+0+0  +1+769`: the program's
    // name and the class that its desktop entry names.
    static const std::string marker = "(\"tovik\" \"" + desktop_entry_class() + "\")";
    std::vector<Window> out;
    std::istringstream tree(run("xwininfo -root -tree"));
    std::string line;
    while (std::getline(tree, line)) {
      const auto at = line.find(marker);
      const auto id_start = line.find("0x");
      if (at == std::string::npos || id_start == std::string::npos) continue;
      Window w;
      w.id = line.substr(id_start, line.find(' ', id_start) - id_start);
      int rx = 0, ry = 0;
      if (std::sscanf(line.c_str() + at + marker.size(), " %dx%d+%d+%d +%d+%d", &w.width, &w.height, &rx, &ry, &w.x,
                      &w.y) != 6) {
        continue;
      }
      if (run("xwininfo -id " + w.id).find("Map State: IsViewable") == std::string::npos) continue;
      out.push_back(w);
    }
    return out;
  }
  std::optional<Window> tray_icon() const {
    for (const Window& w : program_windows()) {
      if (w.width <= 64 && w.height <= 64 && w.y >= 700) return w;
    }
    return std::nullopt;
  }
  bool main_window_shown() const {
    for (const Window& w : program_windows()) {
      if (w.width >= 300 && w.height >= 300) return true;
    }
    return false;
  }

  // Opens the tray menu and chooses its last item, "Quit Tovik"; whether the menu opened.
  bool choose_quit() const {
    const auto icon = tray_icon();
    if (!icon) return false;
    const std::size_t before = program_windows().size();
    run("xdotool mousemove " + std::to_string(icon->x + icon->width / 2) + " " +
        std::to_string(icon->y + icon->height / 2) + " click 3");
    if (!eventually([&] { return program_windows().size() > before; }, 20s)) return false;
    run("xdotool key Up");
    run("xdotool key Return");
    return true;
  }

 private:
  Desktop(ChildProcess xvfb, ChildProcess tray, std::string display)
      : xvfb_(std::move(xvfb)), tray_(std::move(tray)), display_(std::move(display)) {}
  ChildProcess xvfb_;
  ChildProcess tray_;
  std::string display_;
};

TEST(Quit, EndsAtOnceWhileNetworkWorkHangsAndTheNextLaunchOpensItsWindow) {
  std::string why;
  auto desktop = Desktop::start(why);
  if (!desktop) GTEST_SKIP() << "no virtual desktop with a tray: " << why;

  auto hang = [](const HttpExchange&) { return ScriptedResponse::hang(); };
  // The site's origins are fixed in the program; the probe reaches them through this proxy,
  // which takes the tunnel request and never answers it.
  LocalHttpServer proxy(hang), vlc(hang), mpc(hang), plex(hang), jellyfin(hang);

  // A session bus of the test's own: without one, the toolkit would start a bus of its own
  // through the X display at every launch.
  auto bus = testing::PrivateSessionBus::start();
  if (!bus) GTEST_SKIP() << "no private session bus: " << bus.error();

  testing::TempDir home;
  const auto runtime_dir = home.path() / "run";
  std::filesystem::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);
  const auto data = home.path() / ".local/share" / std::string(config::kAppIdentifier);
  std::filesystem::create_directories(data);
  {
    auto protector = platform::make_key_file_protector(data);
    ASSERT_TRUE(protector);
    SettingsStore store(data, *protector);
    Settings settings;
    settings.vlc = PlayerHttp{true, vlc.port(), ""};
    settings.mpc = PlayerHttp{true, mpc.port(), ""};
    settings.plex = ServerSettings{true, plex.base_url(), "", ""};
    settings.jellyfin = ServerSettings{true, jellyfin.base_url(), "", ""};
    ASSERT_TRUE(persist_settings(store, settings).has_value());
  }
  std::map<std::string, std::string> env = {
      {"HOME", home.path().string()},
      {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
      {"XDG_DATA_HOME", (home.path() / ".local/share").string()},
      {"XDG_RUNTIME_DIR", runtime_dir.string()},
      {"DISPLAY", desktop->display()},
      {"QT_QPA_PLATFORM", "xcb"},
      {"DBUS_SESSION_BUS_ADDRESS", bus->address()},
      {"https_proxy", proxy.base_url()},
      {"http_proxy", proxy.base_url()},
      {"HTTPS_PROXY", proxy.base_url()},
      {"no_proxy", ""},
      {"NO_PROXY", ""},
      {"ASAN_OPTIONS", "detect_leaks=0:new_delete_type_mismatch=0"},
  };
  if (::geteuid() == 0) env["QTWEBENGINE_DISABLE_SANDBOX"] = "1";

  const std::vector<std::uint16_t> players = {vlc.port(), mpc.port(), plex.port(), jellyfin.port()};
  auto player_requests_in_flight = [&] {
    int n = 0;
    for (std::uint16_t port : players) n += connections_to(port);
    return n;
  };

  // The first start is hidden; every later one is a launch right after a quit and shows its
  // window.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("launch " + std::to_string(round + 1));
    std::vector<std::string> argv = {TOVIK_PROGRAM};
    if (round == 0) argv.push_back("--hidden");
    const auto log = home.path() / ("program-" + std::to_string(round) + ".log");
    auto program = ChildProcess::start(argv, env, log);
    ASSERT_TRUE(program) << program.error();
    ASSERT_TRUE(eventually([&] { return desktop->tray_icon().has_value() || !program->running(); }, 120s))
        << "no tray icon; windows:\n" << desktop->run("xwininfo -root -tree") << "\nprogram:\n" << testing::read_file(log);
    ASSERT_TRUE(program->running()) << "the launch ended instead of becoming the instance";
    if (round > 0) {
      ASSERT_TRUE(eventually([&] { return desktop->main_window_shown(); })) << "the main window did not open";
    }
    ASSERT_TRUE(eventually([&] { return connections_to(proxy.port()) > 0 && player_requests_in_flight() > 0; }))
        << "the probe and a player request are not both in flight";
    if (round == 0) {
      // The update loop checks 60 s after start; its tunnel request carries the program's
      // user agent, the probe's none.
      auto update_check_seen = [&] {
        for (const HttpExchange& e : proxy.requests()) {
          if (e.header("User-Agent") == config::kUserAgent) return true;
        }
        return false;
      };
      ASSERT_TRUE(eventually(update_check_seen, 120s)) << "the update check did not start";
      ASSERT_TRUE(eventually([&] { return player_requests_in_flight() > 0; }));
    }

    std::printf("[ in flight ] tunnels through the proxy %d, player and server requests %d\n",
                connections_to(proxy.port()), player_requests_in_flight());
    ASSERT_TRUE(desktop->choose_quit()) << "the tray menu did not open";
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(eventually([&] { return !program->running(); }, 30s)) << "the program did not end";
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(program->exit_code(), std::optional<int>(0));
    EXPECT_LT(took, 10s);
    std::printf("[ measured ] quit ended the process %.0f ms after the menu item was chosen\n",
                std::chrono::duration<double, std::milli>(took).count());
  }
}

}  // namespace
}  // namespace tovik
