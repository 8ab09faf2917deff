// A real Secret Service for tests: gnome-keyring-daemon on a private session bus that starts
// nothing by itself (no keyring, no unlock prompter), its keyrings in a folder of the test's.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/peer_process.hpp"

namespace tovik::testing {

// A session bus on which nothing can be started on demand: no Secret Service answers on it
// unless a test starts one.
std::expected<PrivateSessionBus, std::string> start_bus_without_services(const std::filesystem::path& folder);

class KeyringPeer {
 public:
  // The daemon, its login keyring made or unlocked with a password given on its input. The
  // error says what is missing (gnome-keyring-daemon, dbus-daemon).
  static std::expected<KeyringPeer, std::string> start(const std::filesystem::path& folder);
  // The daemon as a desktop starts it on demand for a user who never logged in to a keyring:
  // no login keyring, nothing unlocked, no collection but the in-memory session one, and the
  // `default` alias unset. Making a collection there would ask through a prompt.
  static std::expected<KeyringPeer, std::string> start_without_collection(const std::filesystem::path& folder);

  const std::string& bus_address() const { return bus_.address(); }
  // Locks the login keyring, as the desktop does after a while or on request.
  std::expected<void, std::string> lock();
  // Ends the daemon and starts it again, which unlocks the login keyring as at a login (for a
  // peer with one).
  std::expected<void, std::string> restart();
  // The collection that the `default` alias names, as busctl reads it: "/" when it is unset.
  std::expected<std::string, std::string> default_alias();
  // Makes a collection without a prompt, through the daemon's own interface for that (the one
  // a login uses), and makes it the default, as a user who sets up a keyring later does.
  std::expected<void, std::string> make_default_collection();
  // Stores `secret` under the attributes that the program looks its key up by.
  std::expected<void, std::string> store_raw(const std::string& application_id, const std::string& secret);
  // The program's key item as secret-tool reads it; none when there is none.
  std::optional<std::string> lookup_raw(const std::string& application_id);

 private:
  KeyringPeer(std::filesystem::path folder, PrivateSessionBus bus, bool login)
      : folder_(std::move(folder)), bus_(std::move(bus)), login_(login) {}
  static std::expected<KeyringPeer, std::string> start(const std::filesystem::path& folder, bool login);
  std::map<std::string, std::string> environment() const;
  std::filesystem::path folder_;
  PrivateSessionBus bus_;
  bool login_ = true;  // the daemon makes or unlocks a login keyring at start
  std::optional<ChildProcess> daemon_;
};

}  // namespace tovik::testing
