#include "support/keyring_peer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace tovik::testing {
namespace {

constexpr const char* kPassword = "keyring test password";
constexpr const char* kSchemaSuffix = ".CredentialKey";

// Runs a program to its end and gives what it printed; the error when it failed.
std::expected<std::string, std::string> run(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env,
                                            const std::filesystem::path& log, const std::string& input = {}) {
  auto child = ChildProcess::start(argv, env, log, input);
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child->running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(argv[0] + " did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::expected<PrivateSessionBus, std::string> start_bus_without_services(const std::filesystem::path& folder) {
  const auto config = folder / "bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
  return PrivateSessionBus::start({}, config);
}

std::map<std::string, std::string> KeyringPeer::environment() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
          {"HOME", folder_.string()},
          {"XDG_DATA_HOME", (folder_ / "data").string()},
          {"XDG_CONFIG_HOME", (folder_ / "config").string()},
          {"XDG_RUNTIME_DIR", (folder_ / "run").string()},
          {"DISPLAY", ""},
          {"WAYLAND_DISPLAY", ""}};
}

std::expected<KeyringPeer, std::string> KeyringPeer::start(const std::filesystem::path& folder) {
  if (!find_program("gnome-keyring-daemon")) return std::unexpected(std::string("gnome-keyring-daemon is not installed"));
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_directories(folder / "run");
  ::chmod((folder / "run").c_str(), 0700);
  auto bus = start_bus_without_services(folder);
  if (!bus) return std::unexpected(bus.error());
  KeyringPeer peer(folder, std::move(*bus));
  if (auto started = peer.restart(); !started) return std::unexpected(started.error());
  return peer;
}

std::expected<void, std::string> KeyringPeer::restart() {
  daemon_.reset();
  const auto daemon = find_program("gnome-keyring-daemon");
  auto child = ChildProcess::start({daemon->string(), "--foreground", "--unlock", "--components=secrets"},
                                   environment(), folder_ / "keyring.log", kPassword);
  if (!child) return std::unexpected(child.error());
  daemon_.emplace(std::move(*child));
  // Ready once it owns the service's name and its login keyring is open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    auto out = run({find_program("dbus-send")->string(), "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                   environment(), folder_ / "probe.log");
    if (out && out->find("collection/login") != std::string::npos) return {};
    if (!daemon_->running()) return std::unexpected(std::string("gnome-keyring-daemon ended at start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string("gnome-keyring-daemon did not open its login keyring"));
}

std::expected<void, std::string> KeyringPeer::lock() {
  auto out = run({find_program("dbus-send")->string(), "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:/org/freedesktop/secrets/collection/login"},
                 environment(), folder_ / "lock.log");
  if (!out) return std::unexpected(out.error());
  if (out->find("collection/login") == std::string::npos) return std::unexpected("the keyring did not lock: " + *out);
  return {};
}

std::expected<void, std::string> KeyringPeer::store_raw(const std::string& application_id, const std::string& secret) {
  const auto tool = find_program("secret-tool");
  if (!tool) return std::unexpected(std::string("secret-tool is not installed"));
  auto out = run({tool->string(), "store", "--label=test item", "xdg:schema", application_id + kSchemaSuffix,
                  "application", application_id},
                 environment(), folder_ / "store.log", secret);
  if (!out) return std::unexpected(out.error());
  return {};
}

std::optional<std::string> KeyringPeer::lookup_raw(const std::string& application_id) {
  const auto tool = find_program("secret-tool");
  if (!tool) return std::nullopt;
  auto out = run({tool->string(), "lookup", "xdg:schema", application_id + kSchemaSuffix, "application", application_id},
                 environment(), folder_ / "lookup.log");
  if (!out || out->empty()) return std::nullopt;
  return *out;
}

}  // namespace tovik::testing
