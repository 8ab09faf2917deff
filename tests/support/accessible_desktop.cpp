/*
 * Builds a throwaway desktop for tests: after checking that Xvfb, jwm, gdbus and the AT-SPI bus
 * launcher are present, it starts an X display and then a private session bus whose environment
 * names that display and the test folder. Later queries run gdbus as a child against that bus and
 * parse the text it leaves in a numbered log file. Window lookups list top-level windows through
 * an X11 window source and poll until the wanted number match. Free functions launch Chromium or
 * Firefox ESR with a profile in a given folder, which also serves as HOME.
 */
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

// The error_code overload makes a path that cannot be checked count as absent instead of throwing.
bool exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

// The X display is started before the bus because the bus's environment needs the display's name.
// A missing tool yields an error naming it, so callers can skip rather than fail.
std::expected<std::unique_ptr<AccessibleDesktop>, std::string> AccessibleDesktop::start(
    const std::filesystem::path& folder) {
  for (const char* program : {"Xvfb", "jwm", "gdbus"}) {
    if (!find_program(program)) return std::unexpected(std::string(program) + " is not installed");
  }
  if (!exists("/usr/libexec/at-spi-bus-launcher")) {
    return std::unexpected(std::string("at-spi-bus-launcher is not installed"));
  }
  auto x = XDisplay::start(folder);
  if (!x) return std::unexpected(x.error());

  // The session's services (the accessibility bus among them) live in the test's folder and
  // keep their settings in memory.
  const auto runtime = folder / "run";
  std::filesystem::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  auto bus = PrivateSessionBus::start({{"DISPLAY", x->name()},
                                       {"HOME", folder.string()},
                                       {"XDG_RUNTIME_DIR", runtime.string()},
                                       {"XDG_CONFIG_HOME", (folder / "config").string()},
                                       {"XDG_CACHE_HOME", (folder / "cache").string()},
                                       {"GSETTINGS_BACKEND", "memory"},
                                       {"NO_AT_BRIDGE", ""},
                                       {"WAYLAND_DISPLAY", ""}});
  if (!bus) return std::unexpected(bus.error());
  // The caller owns the desktop, which keeps the display and the bus alive together.
  return std::unique_ptr<AccessibleDesktop>(new AccessibleDesktop(folder, std::move(*x), std::move(*bus)));
}

// The display's variables come first, and the loop assigns over any key they share.
// XDG_RUNTIME_DIR always points at the desktop's own run folder, whatever `home` is, so every
// child reaches the same session services.
std::map<std::string, std::string> AccessibleDesktop::environment(const std::string& home) const {
  std::map<std::string, std::string> env = x_.environment();
  for (auto& [key, value] : std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                                                                 {"HOME", home},
                                                                 {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
                                                                 {"XDG_CONFIG_HOME", home + "/config"},
                                                                 {"XDG_CACHE_HOME", home + "/cache"},
                                                                 {"GSETTINGS_BACKEND", "memory"},
                                                                 {"NO_AT_BRIDGE", ""},
                                                                 {"GNOME_ACCESSIBILITY", ""}}) {
    env[key] = std::move(value);
  }
  return env;
}

std::unique_ptr<platform::X11WindowSource> AccessibleDesktop::window_source() const {
  return platform::make_x11_window_source({.display = x_.name()});
}

std::expected<std::string, std::string> AccessibleDesktop::output_of(const std::vector<std::string>& argv) {
  // Each run gets its own log, run-1.out, run-2.out and so on, so earlier output is never
  // overwritten.
  const auto log = folder_ / ("run-" + std::to_string(++runs_) + ".out");
  auto program = find_program(argv.front());
  if (!program) return std::unexpected(argv.front() + " is not installed");
  std::vector<std::string> full = argv;
  full.front() = program->string();
  auto child = ChildProcess::start(full, environment(folder_.string()), log);
  if (!child) return std::unexpected(child.error());
  // Polls every 20 ms for at most 600 rounds, about 12 seconds, before giving up on the child.
  for (int i = 0; i < 600 && child->running(); ++i) std::this_thread::sleep_for(20ms);
  if (child->running()) return std::unexpected(argv.front() + " did not finish");
  return read_file(log);
}

std::expected<bool, std::string> AccessibleDesktop::accessibility_enabled() {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Get", "org.a11y.Status", "IsEnabled"});
  if (!out) return std::unexpected(out.error());
  // gdbus prints a boolean variant as text such as "(<true>,)", so the words themselves decide the
  // answer.
  if (out->find("true") != std::string::npos) return true;
  if (out->find("false") != std::string::npos) return false;
  return std::unexpected("gdbus: " + *out);
}

std::expected<void, std::string> AccessibleDesktop::set_accessibility(bool on) {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.freedesktop.DBus.Properties.Set", "org.a11y.Status", "IsEnabled",
                        on ? "<true>" : "<false>"});
  if (!out) return std::unexpected(out.error());
  // A successful Set returns no values, which gdbus prints as an empty tuple "()".
  if (out->find("()") == std::string::npos) return std::unexpected("gdbus: " + *out);
  return {};
}

std::expected<std::string, std::string> AccessibleDesktop::accessibility_bus_address() {
  auto out = output_of({"gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path", "/org/a11y/bus",
                        "--method", "org.a11y.Bus.GetAddress"});
  if (!out) return std::unexpected(out.error());
  const auto open = out->find('\'');
  const auto close = out->rfind('\'');
  // The address is between the first and last single quotes. For "('abc',)" open is 1 and close is
  // 5, so substr(2, 3) gives "abc". Output with one quote or none is reported as an error.
  if (open == std::string::npos || close <= open) return std::unexpected("gdbus: " + *out);
  return out->substr(open + 1, close - open - 1);
}

std::expected<std::string, std::string> AccessibleDesktop::call(const std::string& destination,
                                                               const std::string& object, const std::string& method,
                                                               const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gdbus", "call", "--session", "--dest", destination, "--object-path", object,
                                "--method", method};
  // Extra arguments follow the method name, written as gdbus parses them.
  argv.insert(argv.end(), args.begin(), args.end());
  return output_of(argv);
}

std::vector<TestWindow> AccessibleDesktop::windows_of(std::uint32_t pid) {
  std::vector<TestWindow> out;
  auto handles = windows_->top_level_windows();
  // A failed listing gives an empty list, which wait_for_windows treats as not yet found.
  if (!handles) return out;
  for (const platform::WindowHandle handle : *handles) {
    // Only visible windows of that process with a non-empty title are kept.
    if (windows_->process_id(handle) != pid || !windows_->is_visible(handle)) continue;
    if (auto title = windows_->window_title(handle); title && !title->empty()) {
      out.push_back({handle, std::move(*title), pid});
    }
  }
  return out;
}

std::optional<std::vector<TestWindow>> AccessibleDesktop::wait_for_windows(
    std::uint32_t pid, std::size_t count, const std::function<bool(const std::string&)>& test,
    std::chrono::seconds within) {
  std::vector<TestWindow> found;
  const bool done = XClient::wait_until(
      [&] {
        // Matches are gathered afresh on each poll, so only the latest listing counts. The wait
        // ends only when the number equals `count`, so extra matches keep it waiting.
        found.clear();
        for (TestWindow& w : windows_of(pid)) {
          if (test(w.title)) found.push_back(std::move(w));
        }
        return found.size() == count;
      },
      within);
  if (!done) return std::nullopt;
  return found;
}

std::optional<TestWindow> AccessibleDesktop::wait_for_window(std::uint32_t pid,
                                                             const std::function<bool(const std::string&)>& test,
                                                             std::chrono::seconds within) {
  auto found = wait_for_windows(pid, 1, test, within);
  if (!found) return std::nullopt;
  // Waits for exactly one matching window and returns it.
  return std::move(found->front());
}

namespace {

// Chromium's command line for a profile in `folder` showing `url`. The same line starts the
// browser and, given again with --new-window, hands a window to the running one.
std::expected<std::vector<std::string>, std::string> chromium_command(const std::filesystem::path& folder,
                                                                      const std::string& url,
                                                                      const std::vector<std::string>& hosts,
                                                                      std::uint16_t port) {
  // /usr/bin/chromium is a script that ends by exec'ing the browser, so the pid stays.
  const auto program = find_program("chromium");
  if (!program) return std::unexpected(std::string("chromium is not installed"));
  std::string rules;
  for (const std::string& host : hosts) {
    rules += (rules.empty() ? "" : ", ") + std::string("MAP ") + host + " 127.0.0.1:" + std::to_string(port);
  }
  std::vector<std::string> argv{program->string(), "--no-sandbox", "--no-first-run", "--no-default-browser-check",
                                "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--password-store=basic", "--disable-features=HttpsUpgrades",
                                "--autoplay-policy=no-user-gesture-required", "--window-size=1000,700",
                                "--user-data-dir=" + (folder / "profile").string()};
  // With no hosts the flag is left out, and names resolve as usual.
  if (!rules.empty()) argv.push_back("--host-resolver-rules=" + rules);
  // The URL stays last, because open_chromium_window inserts --new-window just before it.
  argv.push_back(url);
  return argv;
}

}  // namespace

std::expected<ChildProcess, std::string> start_browser(Browser browser, AccessibleDesktop& desktop,
                                                       const std::filesystem::path& folder, const std::string& url,
                                                       const std::vector<std::string>& hosts, std::uint16_t port) {
  std::filesystem::create_directories(folder);
  // HOME is set to `folder`, so the .asoundrc written below is the one ALSA reads for this
  // browser.
  auto env = desktop.environment(folder.string());
  if (browser == Browser::Chromium) {
    auto argv = chromium_command(folder, url, hosts, port);
    if (!argv) return std::unexpected(argv.error());
    return ChildProcess::start(*argv, env, folder / "browser.log");
  }
  const auto program = find_program("firefox-esr");
  if (!program) return std::unexpected(std::string("firefox-esr is not installed"));
  const auto profile = folder / "profile";
  std::filesystem::create_directories(profile);
  // Firefox reads user.js from the profile at start-up, so these preferences must be written
  // before the launch below.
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
           "user_pref(\"dom.security.https_only_mode\", false);\n"
           // Test pages of preloaded hosts (www.youtube.com) are served over plain http.
           "user_pref(\"network.stricttransportsecurity.preloadlist\", false);\n"
           "user_pref(\"media.autoplay.default\", 0);\n"
           // Sound goes to ALSA's null device: Firefox publishes a media session only for
           // media that it can play audibly.
           "user_pref(\"media.cubeb.backend\", \"alsa\");\n";
  prefs.close();
  // Sends the default ALSA device to the null plugin, which discards sound so no audio hardware is
  // needed.
  std::ofstream(folder / ".asoundrc") << "pcm.!default { type null }\n";
  // --no-remote keeps this Firefox from handing its URL to another running instance.
  return ChildProcess::start({program->string(), "--no-remote", "--profile", profile.string(), url}, env,
                             folder / "browser.log");
}

std::expected<void, std::string> open_chromium_window(AccessibleDesktop& desktop, const std::filesystem::path& folder,
                                                      const std::string& url) {
  // The same folder and profile as start_browser let the running Chromium receive the request. No
  // hosts are passed, so no resolver rules are added.
  auto argv = chromium_command(folder, url, {}, 0);
  if (!argv) return std::unexpected(argv.error());
  argv->insert(argv->end() - 1, "--new-window");
  // run_program waits for this second Chromium invocation to end and returns its exit status. Any
  // status other than zero is reported as an error.
  auto status = run_program(*argv, desktop.environment(folder.string()), folder / "new-window.log");
  if (!status) return std::unexpected(status.error());
  if (*status != 0) return std::unexpected("chromium --new-window ended with status " + std::to_string(*status));
  return {};
}

}  // namespace tovik::testing
