/*
 * Finds each peer program on the search path, builds its command line and an environment that
 * starts from the display's own, and starts it as a ChildProcess that logs into a file under the
 * test's folder. The environment is the display's variables with only a few keys overridden, such
 * as HOME and, for mpv with a bus, the session bus address. Profiles and homes are created under
 * that folder before the start. Under root, VLC is wrapped in setpriv after its folders and video
 * are opened to an unprivileged account.
 */
#include "support/desktop_peers.hpp"

#include <unistd.h>

#include <fstream>

#include "support/test_paths.hpp"

namespace tovik::testing {
namespace {

namespace fs = std::filesystem;

// Numeric owner and group that chown gives VLC's home under root; setpriv names its user and group
// instead.
constexpr uid_t kNobody = 65534;

// Turns a failed find_program lookup into the "<name> is not installed" text that callers
// recognise as a reason to skip.
std::expected<fs::path, std::string> program(const std::string& name) {
  auto path = find_program(name);
  if (!path) return std::unexpected(name + " is not installed");
  return *path;
}

// Takes `env` by value and returns it with every key of `more` set, overwriting keys already
// present; e.g. the display's environment plus {HOME: folder} keeps all display variables and
// replaces only HOME.
std::map<std::string, std::string> with(std::map<std::string, std::string> env,
                                        const std::map<std::string, std::string>& more) {
  for (const auto& [k, v] : more) env[k] = v;
  return env;
}

// First-run pages, update checks and telemetry off, so that only the test's page opens.
constexpr const char* kFirefoxPrefs = R"(user_pref("browser.shell.checkDefaultBrowser", false);
user_pref("browser.startup.homepage_override.mstone", "ignore");
user_pref("startup.homepage_welcome_url", "");
user_pref("startup.homepage_welcome_url.additional", "");
user_pref("browser.aboutwelcome.enabled", false);
user_pref("datareporting.policy.dataSubmissionEnabled", false);
user_pref("datareporting.policy.dataSubmissionPolicyBypassNotification", true);
user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);
user_pref("app.update.auto", false);
user_pref("browser.tabs.warnOnClose", false);
user_pref("browser.sessionstore.resume_from_crash", false);
)";

}  // namespace

std::expected<ChildProcess, std::string> start_mpv_window(const XDisplay& display, const fs::path& video,
                                                          const fs::path& folder,
                                                          const std::optional<std::string>& session_bus) {
  auto mpv = program("mpv");
  if (!mpv) return std::unexpected(mpv.error());
  // --vo=x11 puts a real X window on the test display, --ao=null keeps sound off any device, and
  // forcing the window with an endless loop keeps it mapped for as long as the test runs.
  std::vector<std::string> argv{mpv->string(), "--vo=x11", "--ao=null", "--force-window=yes", "--loop-file=inf",
                                "--no-terminal", video.string()};
  auto env = with(display.environment(), {{"HOME", folder.string()}});
  if (session_bus) {
    env = with(env, {{"DBUS_SESSION_BUS_ADDRESS", *session_bus}, {"XDG_CONFIG_HOME", (folder / "config").string()}});
  } else {
    // Inserted right after the program's path, so it stays ahead of the video that ends argv.
    argv.insert(argv.begin() + 1, "--no-config");
  }
  return ChildProcess::start(argv, env, folder / "mpv.log");
}

std::expected<ChildProcess, std::string> start_vlc_window(const XDisplay& display, const fs::path& video,
                                                          const fs::path& folder) {
  auto vlc = program("vlc");
  if (!vlc) return std::unexpected(vlc.error());
  // Created before the root branch, since chown below needs the folder to exist.
  const fs::path home = folder / "vlc-home";
  fs::create_directories(home);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // VLC refuses to run as root.
    const auto readable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    // Lets others read and traverse the folder so the unprivileged VLC can reach its home inside
    // it; the owner keeps full access.
    fs::permissions(folder, readable);
    // Readable by everyone, writable only by its owner.
    fs::permissions(video, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    if (::chown(home.c_str(), kNobody, kNobody) != 0) return std::unexpected(std::string("cannot chown VLC's home"));
    auto setpriv = program("setpriv");
    if (!setpriv) return std::unexpected(setpriv.error());
    // Prefix that switches user and group and drops supplementary groups; "--" ends setpriv's own
    // options so VLC's arguments pass through unchanged.
    argv = {setpriv->string(), "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
  }
  // Appended after any setpriv prefix, so argv is either VLC alone or setpriv ... -- VLC. The Qt
  // interface gives the window, dummy audio and video outputs keep off real devices, and --loop
  // keeps it playing.
  for (std::string a : {vlc->string(), std::string("--intf"), std::string("qt"), std::string("--no-qt-privacy-ask"),
                        std::string("--no-metadata-network-access"), std::string("--aout"), std::string("dummy"),
                        std::string("--vout"), std::string("dummy"), std::string("--loop"), video.string()}) {
    argv.push_back(std::move(a));
  }
  return ChildProcess::start(
      argv,
      with(display.environment(), {{"HOME", home.string()}, {"XDG_CONFIG_HOME", (home / ".config").string()},
                                   {"XDG_RUNTIME_DIR", ""}}),
      folder / "vlc.log");
}

std::expected<ChildProcess, std::string> start_chromium(const XDisplay& display, const std::string& url,
                                                        const fs::path& folder) {
  auto chromium = program("chromium");
  if (!chromium) return std::unexpected(chromium.error());
  // Kept under the test's folder and passed as --user-data-dir, so each start gets this profile
  // rather than one under the user's home.
  const fs::path profile = folder / "chromium-profile";
  fs::create_directories(profile);
  return ChildProcess::start({chromium->string(), "--no-sandbox", "--no-first-run", "--disable-gpu",
                              "--disable-background-networking", "--disable-component-update", "--disable-sync",
                              "--password-store=basic", "--no-default-browser-check",
                              "--user-data-dir=" + profile.string(), url},
                             with(display.environment(), {{"HOME", folder.string()}}), folder / "chromium.log");
}

std::expected<ChildProcess, std::string> start_firefox(const XDisplay& display, const std::string& url,
                                                       const fs::path& folder) {
  auto firefox = program("firefox-esr");
  if (!firefox) return std::unexpected(firefox.error());
  const fs::path profile = folder / "firefox-profile";
  fs::create_directories(profile);
  // Written before the start so the new profile loads these prefs on its first run; -no-remote
  // keeps this instance from handing its URL to another Firefox already running.
  std::ofstream(profile / "user.js") << kFirefoxPrefs;
  return ChildProcess::start({firefox->string(), "-profile", profile.string(), "-no-remote", url},
                             with(display.environment(), {{"HOME", folder.string()},
                                                          {"MOZ_CRASHREPORTER_DISABLE", "1"}}),
                             folder / "firefox.log");
}

std::expected<ChildProcess, std::string> start_titled_windows(const XDisplay& display, const fs::path& folder,
                                                              const std::string& program_name,
                                                              const std::vector<std::string>& titles) {
  // The helper built with the tests; its absence is reported as "not built", not "not installed".
  const fs::path helper = binary_dir() / "tests" / "x11_titled_windows";
  if (!fs::exists(helper)) return std::unexpected(helper.string() + " is not built");
  const fs::path copy = folder / program_name;
  std::error_code ec;
  // Copied only when no file of that name exists yet, so later calls with the same name reuse the
  // first copy.
  if (!fs::exists(copy)) fs::copy_file(helper, copy, ec);
  if (ec) return std::unexpected("cannot copy " + helper.string() + ": " + ec.message());
  std::vector<std::string> argv{copy.string()};
  // Each title becomes one argument after the program's path.
  argv.insert(argv.end(), titles.begin(), titles.end());
  return ChildProcess::start(argv, display.environment(), folder / (program_name + ".log"));
}

}  // namespace tovik::testing
