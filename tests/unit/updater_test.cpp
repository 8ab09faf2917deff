#include "app/updater.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/update_loop.hpp"
#include "support/cancel.hpp"
#include "support/local_http_server.hpp"
#include "support/minisign_tool.hpp"
#include "support/recording_shell.hpp"
#include "support/test_paths.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using testing::RecordingShell;

// ---------------------------------------------------------------------------------------------
// Fakes

class FakeHost : public UpdateHost {
 public:
  std::atomic<bool> current{false};
  std::atomic<bool> tray{true};
  std::atomic<int> exits{0};
  bool nothing_current() override { return !current; }
  bool tray_built() override { return tray; }
  void prepare_exit() override { ++exits; }
};

// Answers from fields; the package arrives in the given chunks.
class FakeTransport : public UpdateTransport {
 public:
  std::expected<std::string, std::string> manifest = std::unexpected(std::string("no manifest"));
  std::vector<std::vector<std::uint8_t>> chunks;
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_error;
  std::atomic<int> fetches{0};
  std::atomic<int> downloads{0};
  std::function<void()> during_download;

  std::expected<std::string, std::string> fetch_manifest(const std::string&) override {
    ++fetches;
    return manifest;
  }
  std::expected<std::vector<std::uint8_t>, std::string> download(
      const std::string&, const UpdateChunkCallback& on_chunk) override {
    ++downloads;
    if (during_download) during_download();
    if (download_error) return std::unexpected(*download_error);
    std::vector<std::uint8_t> all;
    for (const auto& c : chunks) {
      all.insert(all.end(), c.begin(), c.end());
      on_chunk(c.size(), total);
    }
    return all;
  }
};

std::vector<std::uint8_t> program_bytes(const std::string& marker, std::size_t size = 1000) {
  std::vector<std::uint8_t> out = {0x7f, 'E', 'L', 'F'};
  out.insert(out.end(), marker.begin(), marker.end());
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(out.size() * 31));
  out.resize(size);
  return out;
}

std::string manifest_json(const std::string& version, const std::string& url,
                          const std::string& signature, const char* notes = "Fixes") {
  json::Json m = {{"version", version},
                  {"pub_date", "2026-12-01T00:00:00Z"},
                  {"platforms",
                   {{update_platform_key(), {{"url", url}, {"signature", signature}}},
                    {"windows-x86_64", {{"url", "https://127.0.0.1/x.exe"}, {"signature", "x"}}}}}};
  if (notes != nullptr) m["notes"] = notes;
  return m.dump();
}

// One self-contained updater with fakes around it.
struct Harness {
  explicit Harness(const testing::TempDir& dir) {
    program = dir.path() / "tovik";
    write_program(program_bytes("old"));
    config.public_key = signer.public_base64();
    config.manifest_url = "http://127.0.0.1:9/latest.json";
    config.program = program;
    ctx = std::make_unique<UpdateContext>(
        UpdateContext{state, settings, shell, host, transport, clock, config});
  }
  void write_program(const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(program, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  // Offers `version` with a correctly signed package.
  void offer(const std::string& version, const char* notes = "Fixes") {
    package = program_bytes("v" + version);
    transport.chunks = {package};
    transport.total = package.size();
    transport.manifest = manifest_json(version, "http://127.0.0.1:9/p", signer.sign_base64(package), notes);
  }
  std::vector<UpdateStatus> published() const {
    std::vector<UpdateStatus> out;
    for (const auto& e : shell.events()) {
      EXPECT_EQ(e.label, "main");
      EXPECT_EQ(e.name, "update-status");
      auto j = json::Json::parse(e.payload);
      UpdateStatus s;
      s.status = j["status"];
      if (!j["version"].is_null()) s.version = j["version"];
      if (!j["notes"].is_null()) s.notes = j["notes"];
      if (!j["error"].is_null()) s.error = j["error"];
      if (!j["progress"].is_null()) s.progress = j["progress"];
      if (!j["checkedAt"].is_null()) s.checked_at = j["checkedAt"];
      out.push_back(s);
    }
    return out;
  }
  bool restarted() const {
    for (const auto& c : shell.calls())
      if (c == "restart") return true;
    return false;
  }

  testing::InProcessSigner signer;
  UpdateState state;
  SettingsState settings{settings_default()};
  RecordingShell shell;
  FakeHost host;
  FakeTransport transport;
  ManualClock clock;
  UpdateConfig config;
  std::filesystem::path program;
  std::vector<std::uint8_t> package;
  std::unique_ptr<UpdateContext> ctx;
};

class UpdaterTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  Harness h_{dir_};
  UpdateContext& ctx() { return *h_.ctx; }
};

// ---------------------------------------------------------------------------------------------
// Status record

TEST_F(UpdaterTest, SnapshotBeforeAnyCheckIsIdle) {
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(update_status_to_json(s),
            R"({"status":"idle","version":null,"notes":null,"error":null,"progress":null,"checkedAt":null})");
  EXPECT_TRUE(h_.shell.calls().empty());
}

TEST(UpdateStatus, WritesEveryFieldInDeclaredOrder) {
  UpdateStatus s{"downloading", "0.2.0", "Notes \"quoted\"", "x", 1.0, 1700000000123u};
  EXPECT_EQ(update_status_to_json(s),
            R"({"status":"downloading","version":"0.2.0","notes":"Notes \"quoted\"","error":"x",)"
            R"("progress":1.0,"checkedAt":1700000000123})");
}

// ---------------------------------------------------------------------------------------------
// Check

TEST_F(UpdaterTest, CheckFindingAnUpdateReportsItAvailable) {
  h_.offer("0.2.0");
  const UpdateStatus s = check_for_update(ctx());
  EXPECT_EQ(s, (UpdateStatus{"available", "0.2.0", "Fixes", std::nullopt, std::nullopt,
                             static_cast<std::uint64_t>(h_.clock.epoch_millis())}));
  const auto events = h_.published();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, "checking");
  EXPECT_EQ(events[1], s);
  EXPECT_EQ(h_.state.pending()->version, "0.2.0");
}

TEST_F(UpdaterTest, FailingCheckKeepsVersionAndNotes) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  h_.clock.advance(5s);
  h_.transport.manifest = std::unexpected(std::string("could not fetch the update manifest: boom"));
  const UpdateStatus s = check_for_update(ctx());
  EXPECT_EQ(s, (UpdateStatus{"error", "0.2.0", "Fixes", "could not fetch the update manifest: boom",
                             std::nullopt, static_cast<std::uint64_t>(h_.clock.epoch_millis())}));
  // The next check clears the error at its start.
  h_.offer("0.2.0");
  EXPECT_FALSE(check_for_update(ctx()).error.has_value());
}

TEST_F(UpdaterTest, CheckFindingNothingResetsTheRecord) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  for (const char* version : {"0.1.5", "0.1.4", "0.1.5-rc.1", "0.1.5+other-build"}) {
    SCOPED_TRACE(version);
    h_.transport.manifest = manifest_json(version, "http://127.0.0.1:9/p", "x");
    EXPECT_EQ(check_for_update(ctx()),
              (UpdateStatus{"up-to-date", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                            static_cast<std::uint64_t>(h_.clock.epoch_millis())}));
  }
}

TEST_F(UpdaterTest, BrokenManifestsAndKeysEndInError) {
  struct Row {
    const char* name;
    std::string manifest;
    std::string public_key;
    std::string error;
  };
  const std::string key = h_.config.public_key;
  const std::string platform(update_platform_key());
  const std::vector<Row> rows = {
      {"not JSON", "<html>not found</html>", key, "the update manifest is not valid JSON"},
      {"not an object", "[1,2]", key, "the update manifest is not a JSON object"},
      {"no version", R"({"platforms":{}})", key, "the update manifest has no version"},
      {"bad version", R"({"version":"v2"})", key, "the update manifest's version \"v2\" is not a semantic version"},
      {"no platform", R"({"version":"0.2.0","platforms":{"other":{}}})", key,
       "the update manifest has no package for " + platform},
      {"no url", R"({"version":"0.2.0","platforms":{")" + platform + R"(":{"signature":"x"}}})", key,
       "the update manifest's package for " + platform + " has no url"},
      {"no signature", R"({"version":"0.2.0","platforms":{")" + platform + R"(":{"url":"http://x"}}})", key,
       "the update manifest's package for " + platform + " has no signature"},
      {"bad key", manifest_json("0.2.0", "u", "s"), "bm90IGEga2V5",
       "the update key cannot be read: the public key is not a minisign public key"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    h_.transport.manifest = row.manifest;
    h_.ctx->config.public_key = row.public_key;
    const UpdateStatus s = check_for_update(ctx());
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, row.error);
    EXPECT_TRUE(s.checked_at.has_value());
  }
}

TEST_F(UpdaterTest, SameVersionWithItsPackageHeldIsReadyAtOnce) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  ASSERT_TRUE(download_update(ctx()).has_value());
  EXPECT_EQ(check_for_update(ctx()).status, "ready");
  EXPECT_TRUE(download_update(ctx()).has_value());
  EXPECT_EQ(h_.transport.downloads, 1);
}

TEST_F(UpdaterTest, OtherVersionDropsTheHeldPackage) {
  struct Row {
    const char* name;
    bool up_to_date_between;
    const char* next_version;
  };
  for (const Row& row : {Row{"newer version", false, "0.3.0"},
                         Row{"same version after up-to-date", true, "0.2.0"}}) {
    SCOPED_TRACE(row.name);
    UpdateState fresh;
    Harness h(dir_);
    h.offer("0.2.0");
    check_for_update(*h.ctx);
    ASSERT_TRUE(download_update(*h.ctx).has_value());
    if (row.up_to_date_between) {
      h.transport.manifest = manifest_json("0.1.5", "u", "s");
      ASSERT_EQ(check_for_update(*h.ctx).status, "up-to-date");
    }
    h.offer(row.next_version);
    EXPECT_EQ(check_for_update(*h.ctx).status, "available");
    EXPECT_FALSE(h.state.holds_package_for("0.2.0"));
    ASSERT_TRUE(download_update(*h.ctx).has_value());
    EXPECT_EQ(h.transport.downloads, 2);
  }
}

// ---------------------------------------------------------------------------------------------
// Download

TEST_F(UpdaterTest, DownloadWithoutPendingUpdateFails) {
  auto r = download_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no update");
  EXPECT_TRUE(h_.shell.events().empty());
}

TEST_F(UpdaterTest, DownloadPublishesProgressInTenths) {
  struct Row {
    const char* name;
    std::vector<std::size_t> chunks;
    std::optional<std::uint64_t> total;
    std::vector<double> progress;  // published after the starting 0.0
  };
  const std::vector<Row> rows = {
      {"ten even chunks", std::vector<std::size_t>(10, 100), 1000,
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0}},
      {"uneven chunks", {50, 60, 30, 100, 300, 400, 60}, 1000, {0.11, 0.24, 0.54, 0.94, 1.0}},
      {"every chunk once complete", {500, 500, 10, 10}, 1000, {0.5, 1.0, 1.0, 1.0}},
      {"no total", {500, 500}, std::nullopt, {}},
      {"total of zero", {500, 500}, 0, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Harness h(dir_);
    std::size_t size = 0;
    for (auto c : row.chunks) size += c;
    const auto package = program_bytes("progress", size);
    h.transport.chunks.clear();
    for (std::size_t at = 0; auto c : row.chunks) {
      h.transport.chunks.emplace_back(package.begin() + at, package.begin() + at + c);
      at += c;
    }
    h.transport.total = row.total;
    h.transport.manifest = manifest_json("0.2.0", "u", h.signer.sign_base64(package));
    check_for_update(*h.ctx);
    h.shell.clear();
    ASSERT_TRUE(download_update(*h.ctx).has_value());
    const auto events = h.published();
    ASSERT_EQ(events.size(), row.progress.size() + 2);
    EXPECT_EQ(events.front().status, "downloading");
    EXPECT_EQ(events.front().progress, 0.0);
    for (std::size_t i = 0; i < row.progress.size(); ++i) {
      EXPECT_EQ(events[i + 1].status, "downloading");
      ASSERT_TRUE(events[i + 1].progress.has_value());
      EXPECT_NEAR(*events[i + 1].progress, row.progress[i], 1e-12);
    }
    EXPECT_EQ(events.back().status, "ready");
    EXPECT_FALSE(events.back().progress.has_value());
    EXPECT_EQ(events.back().version, "0.2.0");
  }
}

TEST_F(UpdaterTest, DownloadFailureLeavesTheStatusToTheCaller) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  h_.transport.download_error = "could not fetch the update package: reset";
  auto r = download_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "could not fetch the update package: reset");
  EXPECT_EQ(update_status_snapshot(ctx()).status, "downloading");
  EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
}

TEST_F(UpdaterTest, BadlySignedPackageIsNeverHeld) {
  h_.offer("0.2.0");
  h_.transport.chunks.front()[500] ^= 0x40;
  check_for_update(ctx());
  auto r = download_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the update package failed its signature check: the signature does not match the data");
  EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
  const auto old = program_bytes("old");
  EXPECT_EQ(testing::read_file(h_.program), std::string(old.begin(), old.end()));
}

TEST_F(UpdaterTest, PackageOfAnOlderFindIsNeverInstalledForANewerOne) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const auto newer = program_bytes("v0.3.0");
  const std::string newer_manifest = manifest_json("0.3.0", "u", h_.signer.sign_base64(newer));
  // While 0.2.0's package arrives, a check finds 0.3.0.
  h_.transport.during_download = [&] {
    if (h_.transport.downloads != 1) return;
    h_.transport.manifest = newer_manifest;
    check_for_update(ctx());
  };
  ASSERT_TRUE(download_update(ctx()).has_value());
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.version, "0.3.0");
  h_.transport.chunks = {newer};
  ASSERT_TRUE(install_pending_update(ctx()).has_value());
  EXPECT_EQ(h_.transport.downloads, 2);
  EXPECT_EQ(testing::read_file(h_.program), std::string(newer.begin(), newer.end()));
}

// ---------------------------------------------------------------------------------------------
// Install

TEST_F(UpdaterTest, InstallReplacesTheProgramAndRestarts) {
  h_.offer("0.2.0");
  ASSERT_TRUE(install_pending_update(ctx()).has_value());
  const auto installed = testing::read_file(h_.program);
  EXPECT_EQ(installed, std::string(h_.package.begin(), h_.package.end()));
  EXPECT_EQ(std::filesystem::status(h_.program).permissions(), std::filesystem::perms(0755));
  EXPECT_EQ(update_status_snapshot(ctx()).status, "installing");
  EXPECT_EQ(h_.host.exits, 1);
  EXPECT_TRUE(h_.restarted());
  // Nothing but the program is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1);
  // The flag stays set until the process ends.
  auto again = install_pending_update(ctx());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "an update is already being installed");
}

TEST_F(UpdaterTest, SecondInstallWhileOneRunsIsRefused) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const UpdateStatus before = update_status_snapshot(ctx());
  // The first installation is held inside its download.
  std::promise<void> entered, release;
  h_.transport.during_download = [&] {
    entered.set_value();
    release.get_future().wait();
  };
  auto first = std::async(std::launch::async, [&] { return install_pending_update(ctx()); });
  entered.get_future().wait();
  const auto events_before = h_.shell.events().size();
  const UpdateStatus during = update_status_snapshot(ctx());
  auto second = install_pending_update(ctx());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "an update is already being installed");
  EXPECT_EQ(update_status_snapshot(ctx()), during);
  EXPECT_EQ(h_.shell.events().size(), events_before);
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(before.status, "available");
}

TEST_F(UpdaterTest, InstallWithoutUpdateChecksFirstAndFails) {
  h_.transport.manifest = manifest_json("0.1.5", "u", "s");
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no update available");
  EXPECT_EQ(h_.transport.fetches, 1);
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "no update available");
  // The flag was given back: the next attempt fails for its own reason again.
  EXPECT_EQ(install_pending_update(ctx()).error(), "no update available");
}

TEST_F(UpdaterTest, FailedInstallPublishesTheErrorAndFetchesAgainNextTime) {
  h_.ctx->config.program = dir_.path() / "missing-folder" / "tovik";
  h_.offer("0.2.0");
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  const std::string text = "cannot find the program file " + h_.ctx->config.program.string();
  EXPECT_EQ(r.error(), text);
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, text);
  EXPECT_FALSE(h_.restarted());
  // The bytes went with the attempt: the same version is offered as available again.
  EXPECT_EQ(check_for_update(ctx()).status, "available");
  ASSERT_TRUE(download_update(ctx()).has_value());
  EXPECT_EQ(h_.transport.downloads, 2);
}

TEST_F(UpdaterTest, InstallRefusesAPackageForAnotherSystem) {
  // Correctly signed, but not a program that this system can start.
  const std::vector<std::uint8_t> exe = {'M', 'Z', 0x90, 0x00, 0x03};
  h_.transport.chunks = {exe};
  h_.transport.manifest = manifest_json("0.2.0", "u", h_.signer.sign_base64(exe));
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the update package is not a program for this system");
  const auto old = program_bytes("old");
  EXPECT_EQ(testing::read_file(h_.program), std::string(old.begin(), old.end()));
}

TEST_F(UpdaterTest, InstallRefusesAProgramInAReadOnlyFolder) {
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  h_.offer("0.2.0");
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0555));
  auto r = install_pending_update(ctx());
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot install the update: " + h_.program.string() +
                           " is not writable; install the new version by hand");
}

// ---------------------------------------------------------------------------------------------
// Tray

TEST_F(UpdaterTest, TrayItemFollowsTheStatus) {
  struct Row {
    const char* status;
    const char* text;
    bool enabled;
  };
  const std::vector<Row> rows = {
      {"ready", "Restart to update to 0.2.0", true},
      {"available", "Update to 0.2.0", true},
      {"checking", "Checking for updates\u2026", false},
      {"downloading", "Downloading update 0.2.0\u2026", false},
      {"installing", "Installing update\u2026", false},
      {"idle", "Check for updates", true},
      {"up-to-date", "Check for updates", true},
      {"error", "Check for updates", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    h_.shell.clear();
    refresh_tray_update_item(ctx(), UpdateStatus{row.status, "0.2.0", {}, {}, {}, {}});
    EXPECT_EQ(h_.shell.calls(), (std::vector<std::string>{
                                    std::string("tray-text update ") + row.text,
                                    std::string("tray-enabled update ") + (row.enabled ? "true" : "false")}));
  }
  EXPECT_EQ(update_item_text(UpdateStatus{"ready", {}, {}, {}, {}, {}}), "Restart to update to ");
  h_.host.tray = false;
  h_.shell.clear();
  refresh_tray_update_item(ctx(), UpdateStatus{"ready", "0.2.0", {}, {}, {}, {}});
  EXPECT_TRUE(h_.shell.calls().empty());
}

TEST_F(UpdaterTest, EveryChangeIsEmittedThenShownInTheTray) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const auto calls = h_.shell.calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_TRUE(calls[0].starts_with("emit main update-status {\"status\":\"checking\""));
  EXPECT_EQ(calls[1], "tray-text update Checking for updates\u2026");
  EXPECT_EQ(calls[2], "tray-enabled update false");
  EXPECT_TRUE(calls[3].starts_with("emit main update-status {\"status\":\"available\""));
  EXPECT_EQ(calls[4], "tray-text update Update to 0.2.0");
  EXPECT_EQ(calls[5], "tray-enabled update true");
}

// ---------------------------------------------------------------------------------------------
// A tiny HTTP/1.1 server on 127.0.0.1 that answers one request per connection from a table.

class LocalHttpServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::optional<std::size_t> announced;  // Content-Length; the body's size when not given
  };

  LocalHttpServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LocalHttpServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  void set(const std::string& path, Reply reply) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(reply);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  static void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), std::min<std::size_t>(data.size(), 16384), MSG_NOSIGNAL);
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval timeout{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const auto first = request.find(' ');
      const auto second = request.find(' ', first + 1);
      const std::string path = first == std::string::npos ? "" : request.substr(first + 1, second - first - 1);
      Reply reply{404, "not found", {}};
      {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(path); it != routes_.end()) reply = it->second;
      }
      send_all(c, "HTTP/1.1 " + std::to_string(reply.status) + " Answer\r\nConnection: close\r\n"
                  "Content-Length: " + std::to_string(reply.announced.value_or(reply.body.size())) +
                  "\r\n\r\n");
      send_all(c, reply.body);
      ::shutdown(c, SHUT_RDWR);
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<std::string, Reply> routes_;
  std::thread thread_;
};

// Packages signed at test time by the real minisign program with fresh keys, served over HTTP
// and fetched with the libcurl transport.
class SignedPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    // Only ever the server of this test: no proxy in between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto release = testing::minisign_generate(dir_.path(), "release");
    auto other = testing::minisign_generate(dir_.path(), "other");
    ASSERT_TRUE(release && other);
    release_ = *release;
    other_ = *other;
    package_ = program_bytes("0.2.0", 300000);
    config_ = h_.config;
    config_.public_key = release_.public_base64;
    config_.manifest_url = server_.url("/downloads/latest.json");
    ctx_ = std::make_unique<UpdateContext>(
        UpdateContext{h_.state, h_.settings, h_.shell, h_.host, transport_, h_.clock, config_});
  }
  std::string signature(const testing::MinisignKeyFiles& keys) {
    return testing::base64(testing::minisign_sign(keys, package_).value());
  }
  void serve(const std::string& body, std::optional<std::size_t> announced,
             const std::string& signature_base64) {
    server_.set("/downloads/latest.json",
                {200, manifest_json("0.2.0", server_.url("/packages/tovik-0.2.0"), signature_base64), {}});
    server_.set("/packages/tovik-0.2.0", {200, body, announced});
  }
  std::string program_text() const { return testing::read_file(h_.program); }

  testing::TempDir dir_;
  Harness h_{dir_};
  LocalHttpServer server_;
  CurlUpdateTransport transport_{CurlTransportOptions{std::string(config::kUserAgent)}};
  testing::MinisignKeyFiles release_;
  testing::MinisignKeyFiles other_;
  std::vector<std::uint8_t> package_;
  UpdateConfig config_;
  std::unique_ptr<UpdateContext> ctx_;
};

TEST_F(SignedPackageTest, GoodPackageIsInstalled) {
  serve(std::string(package_.begin(), package_.end()), {}, signature(release_));
  EXPECT_EQ(check_for_update(*ctx_).status, "available");
  ASSERT_TRUE(install_pending_update(*ctx_).has_value());
  EXPECT_EQ(program_text(), std::string(package_.begin(), package_.end()));
  EXPECT_TRUE(h_.restarted());
  // The announced length drove the progress up to completion.
  bool completed = false;
  for (const auto& s : h_.published()) completed |= s.status == "downloading" && s.progress == 1.0;
  EXPECT_TRUE(completed);
}

TEST_F(SignedPackageTest, RefusesWhatIsNotTheSignedPackage) {
  const std::string good(package_.begin(), package_.end());
  std::string flipped = good;
  flipped[123456] ^= 0x01;
  struct Row {
    const char* name;
    std::string body;
    std::optional<std::size_t> announced;
    bool other_key;
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Row> rows = {
      {"one flipped byte", flipped, {}, false,
       "the update package failed its signature check: the signature does not match the data"},
      {"signed by another key", good, {}, true,
       "the update package failed its signature check: the signature was made with another key"},
      {"truncated download", good.substr(0, 150000), good.size(), false,
       "could not fetch the update package: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serve(row.body, row.announced, signature(row.other_key ? other_ : release_));
    check_for_update(*ctx_);
    auto r = install_pending_update(*ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    const UpdateStatus s = update_status_snapshot(*ctx_);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, r.error());
    EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
    const auto old = program_bytes("old");
    EXPECT_EQ(program_text(), std::string(old.begin(), old.end()));
    EXPECT_FALSE(h_.restarted());
  }
}

TEST_F(SignedPackageTest, UnreadableManifestsAreAnError) {
  struct Row {
    const char* name;
    LocalHttpServer::Reply reply;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not JSON", {200, "<html><body>Maintenance</body></html>", {}}, "the update manifest is not valid JSON"},
      {"not found", {404, "{}", {}}, "could not fetch the update manifest: the server answered HTTP 404"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server_.set("/downloads/latest.json", row.reply);
    const UpdateStatus s = check_for_update(*ctx_);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, row.error);
  }
}

// ---------------------------------------------------------------------------------------------
// Loop

// A coroutine's parameters live in its frame, unlike a lambda's captures.
asio::awaitable<void> run_loop(UpdateContext& ctx, Runtime& runtime, UpdateLoopWait wait,
                               std::promise<void>& done) {
  co_await update_loop(ctx, runtime, std::move(wait));
  done.set_value();
}

class UpdateLoopTest : public UpdaterTest {
 protected:
  // Runs passes 60 s apart, as the loop does.
  void passes(int count) {
    for (int i = 0; i < count; ++i) {
      update_loop_pass(ctx(), memory_);
      h_.clock.advance(60s);
    }
  }
  void set_auto_update(bool on) {
    Settings s = h_.settings.get();
    s.auto_update = on;
    h_.settings.replace(s);
  }
  UpdateLoopMemory memory_;
};

TEST_F(UpdateLoopTest, InstallsAfterFiveIdleMinutes) {
  h_.offer("0.2.0");
  passes(5);  // 0 s .. 240 s idle
  EXPECT_EQ(update_status_snapshot(ctx()).status, "ready");
  EXPECT_FALSE(h_.restarted());
  passes(1);  // 300 s
  EXPECT_TRUE(h_.restarted());
  EXPECT_EQ(h_.transport.fetches, 1);
}

TEST_F(UpdateLoopTest, CurrentItemStartsTheWaitAgain) {
  h_.offer("0.2.0");
  passes(2);  // idle since 0 s
  h_.host.current = true;
  passes(1);  // 120 s: playing
  h_.host.current = false;
  passes(5);  // idle since 180 s, up to 420 s
  EXPECT_FALSE(h_.restarted());
  passes(1);  // 480 s
  EXPECT_TRUE(h_.restarted());
}

TEST_F(UpdateLoopTest, WholeSecondsCount) {
  h_.offer("0.2.0");
  update_loop_pass(ctx(), memory_);
  h_.clock.advance(299'999ms);
  update_loop_pass(ctx(), memory_);
  EXPECT_FALSE(h_.restarted());
  h_.clock.advance(1ms);
  update_loop_pass(ctx(), memory_);
  EXPECT_TRUE(h_.restarted());
}

TEST_F(UpdateLoopTest, NeverDownloadsOrInstallsWithAutoUpdateOff) {
  set_auto_update(false);
  h_.offer("0.2.0");
  passes(30);
  EXPECT_EQ(update_status_snapshot(ctx()).status, "available");
  EXPECT_EQ(h_.transport.downloads, 0);
  // Not even with the package already held.
  ASSERT_TRUE(download_update(ctx()).has_value());
  passes(30);
  EXPECT_EQ(update_status_snapshot(ctx()).status, "ready");
  EXPECT_FALSE(h_.restarted());
}

TEST_F(UpdateLoopTest, ChecksEverySixHours) {
  set_auto_update(false);
  h_.offer("0.2.0");
  update_loop_pass(ctx(), memory_);
  h_.clock.advance(21599s);
  update_loop_pass(ctx(), memory_);
  EXPECT_EQ(h_.transport.fetches, 1);
  // A check of the tray or a command does not move the loop's schedule.
  check_for_update(ctx());
  h_.clock.advance(1s);
  update_loop_pass(ctx(), memory_);
  EXPECT_EQ(h_.transport.fetches, 3);
}

TEST_F(UpdateLoopTest, FailedDownloadIsPublishedAndNotRetriedUntilTheNextCheck) {
  h_.offer("0.2.0");
  h_.host.current = true;
  h_.transport.download_error = "could not fetch the update package: gone";
  passes(3);
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "could not fetch the update package: gone");
  EXPECT_EQ(s.version, "0.2.0");
  EXPECT_EQ(h_.transport.downloads, 1);
}

struct WaitLog {
  std::vector<MonoClock::duration> waits;
  std::vector<int> fetches_at_wait;
};

// Stands in for the loop's sleep: notes the wait, moves the clock, ends the loop at the fourth.
asio::awaitable<bool> recording_wait(WaitLog& log, ManualClock& clock, FakeTransport& transport,
                                     MonoClock::duration d) {
  log.waits.push_back(d);
  log.fetches_at_wait.push_back(transport.fetches);
  clock.advance(d);
  co_return log.waits.size() < 4;
}

TEST_F(UpdateLoopTest, LoopWaitsAMinuteBeforeItsFirstPass) {
  h_.offer("0.2.0");
  set_auto_update(false);
  Runtime runtime(1, 1);
  WaitLog log;
  std::promise<void> done;
  runtime.spawn(run_loop(ctx(), runtime,
                         std::bind_front(recording_wait, std::ref(log), std::ref(h_.clock),
                                         std::ref(h_.transport)),
                         done));
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  runtime.shutdown();
  EXPECT_EQ(log.waits, (std::vector<MonoClock::duration>(4, 60s)));
  EXPECT_EQ(log.fetches_at_wait, (std::vector<int>{0, 1, 1, 1}));
}

// ---------------------------------------------------------------------------------------------
// The real transport against local servers

using Served = testing::ScriptedResponse;
using Protocol = testing::ServerOptions::Protocol;

// The manifest names the package and its signature: once on https, nothing of it may come
// over plain http.
TEST(CurlUpdateTransport, RefusesARedirectThatLeavesHttps) {
  testing::TempDir dir;
  const auto tls = testing::make_test_tls(dir.path());
  if (!tls) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
  std::string plain_url, tls_url;
  auto handler = [&](const testing::HttpExchange& e) {
    if (e.target == "/to-http") return Served::redirect(302, plain_url + "/latest.json");
    if (e.target == "/to-https") return Served::redirect(301, tls_url + "/latest.json");
    return Served::json("{}");
  };
  testing::LocalHttpServer plain(handler);
  testing::LocalHttpServer secure(handler, {.protocol = Protocol::Https, .tls = tls});
  plain_url = plain.base_url();
  tls_url = secure.base_url();
  CurlUpdateTransport transport({.user_agent = std::string(config::kUserAgent), .ca_file = tls->certificate.string()});

  auto refused = transport.fetch_manifest(tls_url + "/to-http");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "could not fetch the update manifest: refused a redirect from https to http");
  auto package = transport.download(tls_url + "/to-http", {});
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error(), "could not fetch the update package: refused a redirect from https to http");
  EXPECT_TRUE(plain.requests().empty());

  auto followed = transport.fetch_manifest(tls_url + "/to-https");
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(*followed, "{}");
}

// Quitting must not wait for a package that trickles in: the download ends as soon as the stop
// token of its thread is requested, as the runtime does when the program ends.
TEST(CurlUpdateTransport, ADownloadEndsAtOnceWhenTheProgramStops) {
  std::vector<testing::RawPart> parts{{0ms, "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n"}};
  for (int i = 0; i < 600; ++i) parts.push_back({100ms, std::string(100, 'x')});
  testing::LocalHttpServer server([&](const testing::HttpExchange&) { return Served::raw(parts, true); });
  CurlUpdateTransport transport({.user_agent = std::string(config::kUserAgent)});
  std::atomic<std::uint64_t> received{0};
  std::optional<std::uint64_t> announced;
  const UpdateChunkCallback on_chunk = [&](std::size_t length, std::optional<std::uint64_t> total) {
    received += length;
    announced = total;
  };
  std::stop_source stop;
  auto download = std::async(std::launch::async, [&] {
    StopTokenScope scope(stop.get_token());
    return transport.download(server.base_url() + "/package", on_chunk);
  });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (received < 200 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_GE(received, 200u);
  stop.request_stop();
  ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
  auto result = download.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "could not fetch the update package: request aborted: the program is ending");
  EXPECT_EQ(announced, std::optional<std::uint64_t>(10000000));
}

}  // namespace
}  // namespace tovik
