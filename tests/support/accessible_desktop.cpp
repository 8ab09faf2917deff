#include "support/accessible_desktop.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "support/test_paths.hpp"

namespace tovik::testing {
namespace {

using namespace std::chrono_literals;

bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::expected<std::unique_ptr<AccessibleDesktop>, std::string> AccessibleDesktop::start(
    const std::filesystem::path& folder) {
  for (const char* program : {"Xvfb", "jwm", "xdotool", "gdbus"}) {
    if (!find_program(program)) return std::unexpected(std::string(program) + " is not installed");
  }
  if (!exists("/usr/libexec/at-spi-bus-launcher")) {
    return std::unexpected(std::string("at-spi-bus-launcher is not installed"));
  }
  // A display number nobody holds.
  int number = 200 + static_cast<int>(::getpid() % 300);
  for (int tries = 0; tries < 50 && exists("/tmp/.X" + std::to_string(number) + "-lock"); ++tries) ++number;
  const std::string display = ":" + std::to_string(number);
  auto x = ChildProcess::start({find_program("Xvfb")->string(), display, "-screen", "0", "1280x800x24", "-nolisten",
                                "tcp"},
                               {}, folder / "xvfb.log");
  if (!x) return std::unexpected(x.error());
  const auto socket = "/tmp/.X11-unix/X" + std::to_string(number);
  for (int i = 0; i < 400 && !exists(socket) && x->running(); ++i) std::this_thread::sleep_for(50ms);
  if (!exists(socket)) return std::unexpected("Xvfb did not start: " + read_file(folder / "xvfb.log"));

  // The session's services (the accessibility bus among them) live in the test's folder and
  // keep their settings in memory.
  const auto runtime = folder / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  std::map<std::string, std::string> env = {{"DISPLAY", display},
                                            {"HOME", folder.string()},
                                            {"XDG_RUNTIME_DIR", runtime.string()},
                                            {"XDG_CONFIG_HOME", (folder / "config").string()},
                                            {"XDG_CACHE_HOME", (folder / "cache").string()},
                                            {"GSETTINGS_BACKEND", "memory"},
                                            {"NO_AT_BRIDGE", ""},
                                            {"WAYLAND_DISPLAY", ""}};
  auto bus = PrivateSessionBus::start(env);
  if (!bus) return std::unexpected(bus.error());
  env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  auto wm = ChildProcess::start({find_program("jwm")->string()}, env, folder / "jwm.log");
  if (!wm) return std::unexpected(wm.error());
  return std::unique_ptr<AccessibleDesktop>(
      new AccessibleDesktop(folder, display, std::move(*x), std::move(*wm), std::move(*bus)));
}

std::map<std::string, std::string> AccessibleDesktop::environment(const std::string& home) const {
  return {{"DISPLAY", display_},
          {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
          {"HOME", home},
          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
          {"XDG_CONFIG_HOME", home + "/config"},
          {"XDG_CACHE_HOME", home + "/cache"},
          {"GSETTINGS_BACKEND", "memory"},
          {"NO_AT_BRIDGE", ""},
          {"GNOME_ACCESSIBILITY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

std::expected<std::string, std::string> AccessibleDesktop::output_of(const std::vector<std::string>& argv) {
  const auto log = folder_ / ("run-" + std::to_string(++runs_) + ".out");
  auto program = find_program(argv.front());
  if (!program) return std::unexpected(argv.front() + " is not installed");
  std::vector<std::string> full = argv;
  full.front() = program->string();
  auto child = ChildProcess::start(full, environment(folder_.string()), log);
  if (!child) return std::unexpected(child.error());
  for (int i = 0; i < 600 && child->running(); ++i) std::this_thread::sleep_for(20ms);
  if (child->running()) return std::unexpected(argv.front() + " did not finish");
  return read_file(log);
}

std::expected<bool, std::string> AccessibleDesktop::accessibility_enabled() {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
  if (!out) return std::unexpected(out.error());
  if (out->find("true") != std::string::npos) return true;
  if (out->find("false") != std::string::npos) return false;
  return std::unexpected("gdbus: " + *out);
}

std::expected<void, std::string> AccessibleDesktop::set_accessibility(bool on) {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                        on ? "<true>" : "<false>"});
  if (!out) return std::unexpected(out.error());
  if (out->find("()") == std::string::npos) return std::unexpected("gdbus: " + *out);
  return {};
}

std::expected<std::string, std::string> AccessibleDesktop::accessibility_bus_address() {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.a11y.Bus.GetAddress"});
  if (!out) return std::unexpected(out.error());
  const auto open = out->find('\'');
  const auto close = out->rfind('\'');
  if (open == std::string::npos || close <= open) return std::unexpected("gdbus: " + *out);
  return out->substr(open + 1, close - open - 1);
}

std::vector<TestWindow> AccessibleDesktop::windows_of(std::uint32_t pid) {
  std::vector<TestWindow> out;
  auto ids = output_of({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!ids) return out;
  std::istringstream lines(*ids);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) continue;
    auto name = output_of({"xdotool", "getwindowname", line});
    if (!name) continue;
    if (!name->empty() && name->back() == '\n') name->pop_back();
    out.push_back({std::stoull(line), std::move(*name), pid});
  }
  return out;
}

std::optional<TestWindow> AccessibleDesktop::wait_for_window(std::uint32_t pid,
                                                             const std::function<bool(const std::string&)>& test,
                                                             std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    for (TestWindow& w : windows_of(pid)) {
      if (test(w.title)) return std::move(w);
    }
    std::this_thread::sleep_for(200ms);
  }
  return std::nullopt;
}

std::expected<ChildProcess, std::string> start_browser(Browser browser, AccessibleDesktop& desktop,
                                                       const std::filesystem::path& folder, const std::string& url,
                                                       const std::vector<std::string>& hosts, std::uint16_t port) {
  std::filesystem::create_directories(folder);
  auto env = desktop.environment(folder.string());
  if (browser == Browser::Chromium) {
    // /usr/bin/chromium is a script that ends by exec'ing the browser, so the pid stays.
    const auto program = find_program("chromium");
    if (!program) return std::unexpected(std::string("chromium is not installed"));
    std::string rules;
    for (const std::string& host : hosts) {
      rules += (rules.empty() ? "" : ", ") + std::string("MAP ") + host + " 127.0.0.1:" + std::to_string(port);
    }
    return ChildProcess::start({program->string(), "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                                "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--password-store=basic", "--disable-features=HttpsUpgrades",
                                "--window-size=1000,700", "--user-data-dir=" + (folder / "profile").string(),
                                "--host-resolver-rules=" + rules, url},
                               env, folder / "browser.log");
  }
  const auto program = find_program("firefox-esr");
  if (!program) return std::unexpected(std::string("firefox-esr is not installed"));
  const auto profile = folder / "profile";
  std::filesystem::create_directories(profile);
  std::ofstream prefs(profile / "user.js");
  prefs << "user_pref(\"network.dns.forceResolve\", \"127.0.0.1\");\n"
           "user_pref(\"network.proxy.type\", 0);\n"
           "user_pref(\"browser.shell.checkDefaultBrowser\", false);\n"
           "user_pref(\"browser.aboutwelcome.enabled\", false);\n"
           "user_pref(\"browser.startup.homepage_override.mstone\", \"ignore\");\n"
           "user_pref(\"datareporting.policy.dataSubmissionEnabled\", false);\n"
           "user_pref(\"toolkit.telemetry.reportingpolicy.firstRun\", false);\n"
           "user_pref(\"app.update.enabled\", false);\n"
           "user_pref(\"dom.security.https_first\", false);\n"
           "user_pref(\"dom.security.https_only_mode\", false);\n";
  prefs.close();
  return ChildProcess::start({program->string(), "--no-remote", "--profile", profile.string(), url}, env,
                             folder / "browser.log");
}

platform::Result<std::vector<platform::WindowHandle>> FixedWindowSource::top_level_windows() {
  std::vector<platform::WindowHandle> out;
  for (const TestWindow& w : windows_) out.push_back(w.handle);
  return out;
}

platform::Result<std::string> FixedWindowSource::window_title(platform::WindowHandle window) {
  const TestWindow* w = find(window);
  if (w == nullptr) return std::unexpected(std::string("no such window"));
  return w->title;
}

std::uint32_t FixedWindowSource::process_id(platform::WindowHandle window) {
  const TestWindow* w = find(window);
  return w == nullptr ? 0 : w->pid;
}

platform::Result<std::string> FixedWindowSource::process_image_path(std::uint32_t pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path.string();
}

const TestWindow* FixedWindowSource::find(platform::WindowHandle window) const {
  for (const TestWindow& w : windows_) {
    if (w.handle == window) return &w;
  }
  return nullptr;
}

}  // namespace tovik::testing
