/*
 * Runs gnome-keyring-daemon's secrets component on a private D-Bus bus of its own, with home,
 * data, config and runtime folders under the test's folder, and drives it the way outside tools
 * would. start makes the folders and the bus; restart launches the daemon and polls ReadAlias
 * until the expected answer appears. Later calls use environment(), so every tool reaches that
 * same bus. Command-line tools run through a bounded helper that reads their log back as output,
 * while creating a collection talks sd-bus directly because it needs a structured secret argument.
 */
#include "support/keyring_peer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <fstream>
#include <thread>

namespace tovik::testing {
namespace {

// Given to the daemon on standard input when it starts with --unlock.
constexpr const char* kPassword = "keyring test password";
// Appended to the application id to form the xdg:schema attribute, e.g. "app" becomes
// "app.CredentialKey".
constexpr const char* kSchemaSuffix = ".CredentialKey";

// Runs a program to its end and gives what it printed; the error when it failed.
std::expected<std::string, std::string> run(const std::vector<std::string>& argv,
                                            const std::map<std::string, std::string>& env,
                                            const std::filesystem::path& log, const std::string& input = {}) {
  // Polls every 20 ms and gives up after 30 s. Only a failed start or the timeout is an error; the
  // exit status is not checked.
  auto child = ChildProcess::start(argv, env, log, input);
  if (!child) return std::unexpected(child.error());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child->running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected(argv[0] + " did not end");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The log holds what the program printed; the whole file is returned, so an empty log gives an
  // empty string.
  std::ifstream in(log);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The configuration lists no service folders, so nothing starts on demand and names are owned only
// by processes the test launches; the default policy allows every send, eavesdropping and owning
// any name.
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

// Every XDG folder points into the test's folder, and DISPLAY and WAYLAND_DISPLAY are blanked so
// the daemon and the tools see no display.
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
  return start(folder, true);
}

std::expected<KeyringPeer, std::string> KeyringPeer::start_without_collection(const std::filesystem::path& folder) {
  return start(folder, false);
}

// The daemon is looked up before anything is created; the runtime folder is restricted to its
// owner before the bus and daemon use it. `login` decides whether the daemon unlocks a login
// keyring with kPassword.
std::expected<KeyringPeer, std::string> KeyringPeer::start(const std::filesystem::path& folder, bool login) {
  if (!find_program("gnome-keyring-daemon")) return std::unexpected(std::string("gnome-keyring-daemon is not installed"));
  std::filesystem::create_directories(folder / "data");
  std::filesystem::create_directories(folder / "run");
  ::chmod((folder / "run").c_str(), 0700);
  auto bus = start_bus_without_services(folder);
  if (!bus) return std::unexpected(bus.error());
  KeyringPeer peer(folder, std::move(*bus), login);
  if (auto started = peer.restart(); !started) return std::unexpected(started.error());
  return peer;
}

std::expected<void, std::string> KeyringPeer::restart() {
  // Drops the earlier daemon first, so the new one is the only process asking for the service's
  // name.
  daemon_.reset();
  const auto daemon = find_program("gnome-keyring-daemon");
  std::vector<std::string> argv{daemon->string(), "--foreground"};
  if (login_) argv.emplace_back("--unlock");
  argv.emplace_back("--components=secrets");
  // The password goes to standard input only with --unlock; otherwise the input is empty.
  auto child = ChildProcess::start(argv, environment(), folder_ / "keyring.log", login_ ? kPassword : "");
  if (!child) return std::unexpected(child.error());
  daemon_.emplace(std::move(*child));
  // Ready once it owns the service's name (and, with a login, its login keyring is open).
  const std::string ready = login_ ? "collection/login" : "object path \"/\"";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    // An early probe fails while the name is not yet owned, so failures are retried every 50 ms; a
    // daemon that has ended stops the wait at once.
    auto out = run({find_program("dbus-send")->string(), "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                    "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.ReadAlias", "string:default"},
                   environment(), folder_ / "probe.log");
    if (out && out->find(ready) != std::string::npos) return {};
    if (!daemon_->running()) return std::unexpected(std::string("gnome-keyring-daemon ended at start"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::unexpected(std::string(login_ ? "gnome-keyring-daemon did not open its login keyring"
                                            : "gnome-keyring-daemon did not answer"));
}

std::expected<std::string, std::string> KeyringPeer::default_alias() {
  const auto busctl = find_program("busctl");
  if (!busctl) return std::unexpected(std::string("busctl is not installed"));
  // Calls with --address, so the private bus is reached directly rather than through
  // DBUS_SESSION_BUS_ADDRESS.
  auto out = run({busctl->string(), "--address=" + bus_.address(), "call", "org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias", "s", "default"},
                 environment(), folder_ / "alias.log");
  if (!out) return std::unexpected(out.error());
  // busctl writes the reply as: o "/org/freedesktop/secrets/collection/login"
  const auto open = out->find("o \"");
  // If no opening marker is found, close stays npos and both cases share the error below. For
  // output `o "/a"`: open 0, close 5, substr(3, 2) gives "/a".
  const auto close = open == std::string::npos ? open : out->find('"', open + 3);
  if (close == std::string::npos) return std::unexpected("busctl gave no object path: " + *out);
  return out->substr(open + 3, close - open - 3);
}

namespace {

// Flushes queued messages before closing and dropping the connection's reference.
struct BusFree {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageFree {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageFree>;

// Frees the error at scope end; text prefers the bus's message and otherwise describes the negated
// return code, since sd-bus reports errors as negative errno values.
struct BusError {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&error); }
  std::string text(const std::string& what, int code) const {
    return what + ": " + (error.message ? error.message : std::strerror(-code));
  }
};

}  // namespace

// Uses its own sd-bus connection to the private bus: opens a plain session, creates a collection
// labelled "Tests" through gnome-keyring's CreateWithMasterPassword with a fixed secret, points
// the "default" alias at it, then confirms the alias through busctl.
std::expected<void, std::string> KeyringPeer::make_default_collection() {
  sd_bus* raw = nullptr;
  if (sd_bus_new(&raw) < 0) return std::unexpected(std::string("cannot make a bus connection"));
  std::unique_ptr<sd_bus, BusFree> bus(raw);
  sd_bus_set_address(bus.get(), bus_.address().c_str());
  // Makes the connection register with the bus, so it can call services by name.
  sd_bus_set_bus_client(bus.get(), 1);
  if (int r = sd_bus_start(bus.get()); r < 0) {
    return std::unexpected("cannot reach the bus: " + std::string(std::strerror(-r)));
  }
  constexpr const char* kService = "org.freedesktop.secrets";
  constexpr const char* kPath = "/org/freedesktop/secrets";

  // The secret travels inside a session of this connection; "plain" needs no key exchange.
  BusError e1;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.get(), kService, kPath, "org.freedesktop.Secret.Service", "OpenSession", &e1.error,
                             &reply, "sv", "plain", "s", "");
  // Wrapped at once so the reply is released on every return; on failure it stays null.
  Message opened(reply);
  if (r < 0) return std::unexpected(e1.text("OpenSession", r));
  const char* session = nullptr;
  // The reply is (variant, object path): the variant is skipped and the session's path read.
  if (sd_bus_message_skip(opened.get(), "v") < 0 || sd_bus_message_read(opened.get(), "o", &session) < 0) {
    return std::unexpected(std::string("OpenSession gave no session"));
  }
  const std::string session_path = session;

  sd_bus_message* call = nullptr;
  sd_bus_message_new_method_call(bus.get(), &call, kService, kPath,
                                 "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                                 "CreateWithMasterPassword");
  Message create(call);
  static constexpr char kSecret[] = "collection made by the test";
  // Arguments: one property (the label), then the secret struct (session path, empty parameters as
  // plain needs, the value bytes, content type); sizeof minus one drops the string's terminating
  // null.
  if (sd_bus_message_append(create.get(), "a{sv}", 1, "org.freedesktop.Secret.Collection.Label", "s", "Tests") < 0 ||
      sd_bus_message_open_container(create.get(), 'r', "oayays") < 0 ||
      sd_bus_message_append(create.get(), "o", session_path.c_str()) < 0 ||
      sd_bus_message_append_array(create.get(), 'y', "", 0) < 0 ||
      sd_bus_message_append_array(create.get(), 'y', kSecret, sizeof kSecret - 1) < 0 ||
      sd_bus_message_append(create.get(), "s", "text/plain") < 0 ||
      sd_bus_message_close_container(create.get()) < 0) {
    return std::unexpected(std::string("cannot build the CreateWithMasterPassword call"));
  }
  BusError e2;
  reply = nullptr;
  // A timeout of 0 makes sd-bus use its default call timeout.
  r = sd_bus_call(bus.get(), create.get(), 0, &e2.error, &reply);
  Message created(reply);
  if (r < 0) return std::unexpected(e2.text("CreateWithMasterPassword", r));
  const char* collection = nullptr;
  if (sd_bus_message_read(created.get(), "o", &collection) < 0) {
    return std::unexpected(std::string("CreateWithMasterPassword gave no collection"));
  }
  const std::string collection_path = collection;

  BusError e3;
  // The reply carries nothing needed, so none is kept.
  r = sd_bus_call_method(bus.get(), kService, kPath, "org.freedesktop.Secret.Service", "SetAlias", &e3.error, nullptr,
                         "so", "default", collection_path.c_str());
  if (r < 0) return std::unexpected(e3.text("SetAlias", r));
  auto alias = default_alias();
  if (!alias) return std::unexpected(alias.error());
  // Read back through busctl on a separate connection, so the check reflects what the daemon
  // reports to other clients.
  if (*alias != collection_path) {
    return std::unexpected("the default alias names " + *alias + ", not " + collection_path);
  }
  return {};
}

// Locks the login collection; the reply lists the locked objects, so success requires the login
// path to appear in it.
std::expected<void, std::string> KeyringPeer::lock() {
  auto out = run({find_program("dbus-send")->string(), "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets", "org.freedesktop.Secret.Service.Lock",
                  "array:objpath:/org/freedesktop/secrets/collection/login"},
                 environment(), folder_ / "lock.log");
  if (!out) return std::unexpected(out.error());
  if (out->find("collection/login") == std::string::npos) return std::unexpected("the keyring did not lock: " + *out);
  return {};
}

// The secret goes to secret-tool on standard input; what it prints is ignored.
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
  // A failed run and an empty answer both give nullopt; otherwise the output is returned as
  // printed, without trimming.
  if (!out || out->empty()) return std::nullopt;
  return *out;
}

}  // namespace tovik::testing
