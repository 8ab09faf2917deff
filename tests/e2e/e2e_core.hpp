// The real application core for the end-to-end tests that run it under the Qt shell: what the
// program's Application owns, with hooks that write down every command that reaches the core,
// and a port of 127.0.0.1 that refuses every connection, for a site that cannot be reached.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/hooks.hpp"
#include "app/settings_store.hpp"
#include "app/update_transport.hpp"
#include "config/config.hpp"
#include "detect/tasks.hpp"
#include "platform/credential_protector.hpp"
#include "support/runtime.hpp"

namespace tovik::e2e {

// A port of 127.0.0.1 that is bound but never listens: every connection to it is refused.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ClosedPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// The core's hooks, with every command a page calls written down as "label command".
class RecordingHooks final : public AppHooks {
 public:
  using AppHooks::AppHooks;
  std::vector<std::string> commands;
  void on_command(std::string_view label, std::string_view command, const json::Json& args,
                  ReplyCallback reply) override {
    commands.push_back(std::string(label) + " " + std::string(command));
    AppHooks::on_command(label, command, args, std::move(reply));
  }
  bool called(const std::string& entry) const {
    return std::find(commands.begin(), commands.end(), entry) != commands.end();
  }
};

// What the program's Application owns, with the test's configuration: the runtime stops first.
struct Core {
  Core(Shell& shell, const std::filesystem::path& data_folder, const Clock& clock = SystemClock::instance())
      : protector(platform::make_key_file_protector(data_folder)),
        store(data_folder, *protector),
        transport(CurlTransportOptions{std::string(config::kUserAgent)}),
        context(shell, store, runtime, transport, clock),
        hooks(context) {}
  ~Core() { runtime.shutdown(); }

  std::unique_ptr<platform::CredentialProtector> protector;
  SettingsStore store;
  CurlUpdateTransport transport;
  Runtime runtime;
  AppContext context;
  RecordingHooks hooks;
};

// The detection sources of a test: its own desktop scan, and players and servers that have
// nothing playing.
inline detect::CycleSources sources_with_scan(std::function<detect::ScanSnapshot(std::uint32_t)> scan) {
  auto nothing = [] { return detect::SourceResult{std::vector<detect::NowPlaying>{}}; };
  return detect::CycleSources{std::move(scan),
                              [nothing](const http::Client&, const PlayerHttp&) { return nothing(); },
                              [nothing](const http::Client&, const PlayerHttp&) { return nothing(); },
                              [nothing](const http::Client&, const ServerSettings&) { return nothing(); },
                              [nothing](const http::Client&, const ServerSettings&) { return nothing(); }};
}

}  // namespace tovik::e2e
