// A whole application core over the recording shell for tests: a settings store in a temporary
// folder, a runtime, a hand-moved clock, and the service's two origins served by local
// 127.0.0.1 servers (production answers what the test scripts, development refuses), so that
// the main window's probe never leaves the machine. No detection loop, no update loop.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/context.hpp"
#include "app/setup.hpp"
#include "platform/credential_protector.hpp"
#include "support/local_http_server.hpp"
#include "support/recording_shell.hpp"
#include "support/runtime.hpp"
#include "support/test_paths.hpp"

namespace tovik::testing {

class OfflineTransport : public UpdateTransport {
 public:
  std::expected<std::string, std::string> fetch_manifest(const std::string&) override {
    return std::unexpected(std::string("offline"));
  }
  std::expected<void, std::string> download(const std::string&, const UpdateWriter&,
                                            const UpdateChunkCallback&) override {
    return std::unexpected(std::string("offline"));
  }
};

class AppHarness {
 public:
  explicit AppHarness(LocalHttpServer::Handler site = [](const HttpExchange&) {
    return ScriptedResponse::text(404, "");
  })
      : site_server(std::move(site)),
        production(site_server.base_url()),
        development("http://127.0.0.1:" + std::to_string(LocalHttpServer::unused_port())) {
    app.config.production_origin = production;
    app.config.development_origin = development;
    app.start_update_loop = false;
    // Far above what the local site server needs; only a test of a silent site sets less.
    app.probe_timeout = std::chrono::milliseconds(30'000);
  }
  ~AppHarness() { runtime.shutdown(); }

  // Runs setup with these arguments and forgets the calls that it made.
  void setup(std::vector<std::string> args = {"tovik"}) {
    auto done = run_setup(app, args);
    ASSERT_TRUE(done.has_value()) << done.error();
    wait_for_calls(1, "navigate main");
    shell.clear();
  }

  // Waits until `count` calls start with `prefix`; the bound is reached only when they never come.
  bool wait_for_calls(std::size_t count, const std::string& prefix,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (count_calls(prefix) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::size_t count_calls(const std::string& prefix) const {
    std::size_t n = 0;
    for (const std::string& call : shell.calls()) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }

  Settings settings() { return app.settings_state().get(); }

  TempDir dir;
  LocalHttpServer site_server;
  std::string production;
  std::string development;
  std::unique_ptr<platform::CredentialProtector> protector =
      platform::make_key_file_protector(dir.path());
  SettingsStore store{dir.path(), *protector};
  OfflineTransport transport;
  Runtime runtime{2, 2};
  ManualClock clock;
  RecordingShell shell;
  AppContext app{shell, store, runtime, transport, clock};
};

}  // namespace tovik::testing
