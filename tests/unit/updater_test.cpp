/*
 * Tests the self-updater around UpdateContext. check_for_update fetches the manifest through an
 * UpdateTransport and checks its version, its entry for this platform, its https package address
 * and the minisign signature, whose trusted comment must name this release and platform; it then
 * records a pending update in UpdateState. download_update streams the package into a file beside
 * the program, publishing progress in tenths, and holds it once it is verified.
 * install_pending_update checks first if it has to, downloads, replaces the program and asks for a
 * restart. Every status change is emitted to "main" as update-status and then shown in the tray
 * item. Fakes and a manual clock drive most tests; SignedPackageTest uses real minisign keys, a
 * local http/https server and the curl transport.
 */
#include "app/updater.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/minisign.hpp"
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
  // True means something is playing; nothing_current returns the opposite, and that is what the
  // loop's idle wait reads.
  std::atomic<bool> current{false};
  // When false, refresh_tray_update_item makes no shell calls.
  std::atomic<bool> tray{true};
  // Counts the prepare_exit calls that come before a restart.
  std::atomic<int> exits{0};
  bool nothing_current() override { return !current; }
  bool tray_built() override { return tray; }
  void prepare_exit() override { ++exits; }
};

// Answers from fields; the package arrives in the given chunks.
class FakeTransport : public UpdateTransport {
 public:
  // Fails by default, so a check errors until a test sets a manifest.
  std::expected<std::string, std::string> manifest = std::unexpected(std::string("no manifest"));
  // Handed to the writer in order; on_chunk gets each piece's size together with `total`.
  std::vector<std::vector<std::uint8_t>> chunks;
  // The announced length. When it is unset or 0, no progress is published between the starting 0.0
  // and "ready".
  std::optional<std::uint64_t> total;
  std::optional<std::string> download_error;
  std::atomic<int> fetches{0};
  std::atomic<int> downloads{0};
  // Runs once per download before any piece arrives, so a test can act in the middle of a download
  // (check again, or block).
  std::function<void()> during_download;

  std::expected<std::string, std::string> fetch_manifest(const std::string&) override {
    ++fetches;
    return manifest;
  }
  std::expected<void, std::string> download(const std::string&, const UpdateWriter& write,
                                            const UpdateChunkCallback& on_chunk) override {
    ++downloads;
    if (during_download) during_download();
    if (download_error) return std::unexpected(*download_error);
    for (const auto& c : chunks) {
      // A writer that refuses a piece ends the download with this error.
      if (!write(c)) return std::unexpected(std::string("could not fetch the update package: not stored"));
      on_chunk(c.size(), total);
    }
    return {};
  }
};

// Builds fake program bytes. They start with the ELF magic, so the install's check that the file
// is a program for this system accepts them. The marker follows, then filler byte i set to i*31
// truncated to 8 bits, and finally the bytes are resized to `size`. With a 3-character marker the
// filler starts at index 7 with 217.
std::vector<std::uint8_t> program_bytes(const std::string& marker, std::size_t size = 1000) {
  std::vector<std::uint8_t> out = {0x7f, 'E', 'L', 'F'};
  out.insert(out.end(), marker.begin(), marker.end());
  while (out.size() < size) out.push_back(static_cast<std::uint8_t>(out.size() * 31));
  out.resize(size);
  return out;
}

// The fake transport never connects, so only the https scheme of this address matters to the
// checks.
constexpr const char* kPackageUrl = "https://127.0.0.1:9/p";

// The platforms object holds this build's key and also a Windows entry, so the check has to pick
// its own. A null `notes` leaves the field out.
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
  // Builds a complete updater in its own temp folder. ctx is the last member, so everything it is
  // built from already exists when the constructor runs.
  explicit Harness(const testing::TempDir& dir) {
    // A folder of its own: the package files go beside the program.
    std::filesystem::create_directories(dir.path() / "bin");
    program = dir.path() / "bin" / "tovik";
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
    // Executable; the install test checks that the replaced program keeps 0755.
    std::filesystem::permissions(program, std::filesystem::perms(0755));
  }
  // Offers `version` with a correctly signed package.
  void offer(const std::string& version, const char* notes = "Fixes") {
    package = program_bytes("v" + version);
    transport.chunks = {package};
    transport.total = package.size();
    transport.manifest = manifest_json(version, kPackageUrl, sign(version, package), notes);
  }
  // The signature of a release's package, its trusted comment naming the release.
  std::string sign(const std::string& version, const std::vector<std::uint8_t>& bytes,
                   std::string_view platform = update_platform_key()) const {
    // release_comment(version, platform) becomes the signature's trusted comment, which the check
    // matches against the manifest version and this platform.
    return signer.sign_base64(bytes, release_comment(version, platform));
  }
  // Parses every recorded event back into an UpdateStatus. Each event must go to "main" as
  // update-status, and fields that are null in the JSON stay unset.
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
  // True once the shell has received a "restart" call.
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
  // Built from dir_, which is declared first and so exists by then.
  Harness h_{dir_};
  UpdateContext& ctx() { return *h_.ctx; }
};

// ---------------------------------------------------------------------------------------------
// Status record

TEST_F(UpdaterTest, SnapshotBeforeAnyCheckIsIdle) {
  const UpdateStatus s = update_status_snapshot(ctx());
  // Before any check: idle, every other field null, and nothing emitted.
  EXPECT_EQ(update_status_to_json(s),
            R"({"status":"idle","version":null,"notes":null,"error":null,"progress":null,"checkedAt":null})");
  EXPECT_TRUE(h_.shell.calls().empty());
}

TEST(UpdateStatus, WritesEveryFieldInDeclaredOrder) {
  // checkedAt is epoch milliseconds, and progress 1.0 keeps its decimal in the JSON.
  UpdateStatus s{"downloading", "0.2.0", "Notes \"quoted\"", "x", 1.0, 1700000000123u};
  EXPECT_EQ(update_status_to_json(s),
            R"({"status":"downloading","version":"0.2.0","notes":"Notes \"quoted\"","error":"x",)"
            R"("progress":1.0,"checkedAt":1700000000123})");
}

// ---------------------------------------------------------------------------------------------
// Check

TEST_F(UpdaterTest, CheckFindingAnUpdateReportsItAvailable) {
  h_.offer("0.2.0");
  // The returned status carries the manifest's version and notes, and checked_at is taken from the
  // manual clock.
  const UpdateStatus s = check_for_update(ctx());
  EXPECT_EQ(s, (UpdateStatus{"available", "0.2.0", "Fixes", std::nullopt, std::nullopt,
                             static_cast<std::uint64_t>(h_.clock.epoch_millis())}));
  const auto events = h_.published();
  // The "checking" status comes first, then the result.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].status, "checking");
  EXPECT_EQ(events[1], s);
  EXPECT_EQ(h_.state.pending()->version, "0.2.0");
}

TEST_F(UpdaterTest, FailingCheckKeepsVersionAndNotes) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  // Moves the clock so the failing check's checked_at differs from the first check's.
  h_.clock.advance(5s);
  h_.transport.manifest = std::unexpected(std::string("could not fetch the update manifest: boom"));
  const UpdateStatus s = check_for_update(ctx());
  // The error keeps the version and notes of the last update found.
  EXPECT_EQ(s, (UpdateStatus{"error", "0.2.0", "Fixes", "could not fetch the update manifest: boom",
                             std::nullopt, static_cast<std::uint64_t>(h_.clock.epoch_millis())}));
  // The next check clears the error at its start.
  h_.offer("0.2.0");
  // After the clock change above, the next check starts by clearing the error.
  EXPECT_FALSE(check_for_update(ctx()).error.has_value());
}

TEST_F(UpdaterTest, CheckFindingNothingResetsTheRecord) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  // None of these counts as newer than the running version: an older release, a pre-release, or
  // the same version with build metadata. Each answer resets everything except checked_at.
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
  // Kept so that only the last row breaks the key.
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
    // The context keeps its own config, so tests change the key there.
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
  // With the same version's package already held, the check goes straight to "ready" and the
  // second download uses that package, so there is still just one download.
  EXPECT_EQ(check_for_update(ctx()).status, "ready");
  EXPECT_TRUE(download_update(ctx()).has_value());
  EXPECT_EQ(h_.transport.downloads, 1);
}

// A held package is dropped when another version is found, and also when the same version is found
// again after an up-to-date check in between; in both cases the next download fetches again.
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
    // Each row gets its own harness in the same folder; its constructor writes the old program
    // again.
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
  // No pending update: the download fails without publishing anything.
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
  // Progress is published only when it reaches a new tenth. For the uneven row the running totals
  // 50, 110, 140, 240, 540, 940, 1000 give the ratios .05, .11, .14, .24, .54, .94, 1.0: .05 stays
  // in tenth zero and .14 stays in the tenth of .11, so five values are published. Every piece
  // that comes at or after the announced total publishes 1.0.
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
    // Splits one signed package into pieces, so the signature covers their concatenation.
    for (std::size_t at = 0; auto c : row.chunks) {
      h.transport.chunks.emplace_back(package.begin() + at, package.begin() + at + c);
      at += c;
    }
    h.transport.total = row.total;
    h.transport.manifest = manifest_json("0.2.0", kPackageUrl, h.sign("0.2.0", package));
    check_for_update(*h.ctx);
    h.shell.clear();
    ASSERT_TRUE(download_update(*h.ctx).has_value());
    const auto events = h.published();
    // The progress values plus the starting 0.0 and the final "ready".
    ASSERT_EQ(events.size(), row.progress.size() + 2);
    EXPECT_EQ(events.front().status, "downloading");
    EXPECT_EQ(events.front().progress, 0.0);
    for (std::size_t i = 0; i < row.progress.size(); ++i) {
      EXPECT_EQ(events[i + 1].status, "downloading");
      ASSERT_TRUE(events[i + 1].progress.has_value());
      EXPECT_NEAR(*events[i + 1].progress, row.progress[i], 1e-12);
    }
    EXPECT_EQ(events.back().status, "ready");
    // "ready" names the version but carries no progress.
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
  // The failed download publishes nothing itself: the status stays "downloading" for the caller to
  // set, and no package is held.
  EXPECT_EQ(update_status_snapshot(ctx()).status, "downloading");
  EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
}

TEST_F(UpdaterTest, BadlySignedPackageIsNeverHeld) {
  h_.offer("0.2.0");
  // The single piece is the whole package, so this flips one signed byte and the signature check
  // fails.
  h_.transport.chunks.front()[500] ^= 0x40;
  check_for_update(ctx());
  auto r = download_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the update package failed its signature check: the signature does not match the data");
  EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
  const auto old = program_bytes("old");
  // The program on disk is unchanged.
  EXPECT_EQ(testing::read_file(h_.program), std::string(old.begin(), old.end()));
}

TEST_F(UpdaterTest, PackageOfAnOlderFindIsNeverInstalledForANewerOne) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const auto newer = program_bytes("v0.3.0");
  const std::string newer_manifest = manifest_json("0.3.0", kPackageUrl, h_.sign("0.3.0", newer));
  // While 0.2.0's package arrives, a check finds 0.3.0.
  h_.transport.during_download = [&] {
    // Runs only during the first download, so the install's own download below does not check
    // again.
    if (h_.transport.downloads != 1) return;
    h_.transport.manifest = newer_manifest;
    // This check finds 0.3.0 while 0.2.0's package is still arriving.
    check_for_update(ctx());
  };
  ASSERT_TRUE(download_update(ctx()).has_value());
  // The 0.2.0 download succeeds, but its package does not count for 0.3.0, so the status stays
  // "available" for 0.3.0.
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "available");
  EXPECT_EQ(s.version, "0.3.0");
  h_.transport.chunks = {newer};
  ASSERT_TRUE(install_pending_update(ctx()).has_value());
  // The install fetches again, and the new program's bytes are 0.3.0's.
  EXPECT_EQ(h_.transport.downloads, 2);
  EXPECT_EQ(testing::read_file(h_.program), std::string(newer.begin(), newer.end()));
}

// ---------------------------------------------------------------------------------------------
// Install

TEST_F(UpdaterTest, InstallReplacesTheProgramAndRestarts) {
  h_.offer("0.2.0");
  // No check has been run; install_pending_update checks by itself and then downloads.
  ASSERT_TRUE(install_pending_update(ctx()).has_value());
  const auto installed = testing::read_file(h_.program);
  EXPECT_EQ(installed, std::string(h_.package.begin(), h_.package.end()));
  // The replaced program keeps its 0755 mode.
  EXPECT_EQ(std::filesystem::status(h_.program).permissions(), std::filesystem::perms(0755));
  // The status stays "installing" after the exit is prepared once and the restart is requested.
  EXPECT_EQ(update_status_snapshot(ctx()).status, "installing");
  EXPECT_EQ(h_.host.exits, 1);
  EXPECT_TRUE(h_.restarted());
  // Nothing but the program is left in its folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "bin"), {}), 1);
  // The flag stays set until the process ends.
  auto again = install_pending_update(ctx());
  // The install flag is still set, so a second install is refused.
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "an update is already being installed");
}

TEST_F(UpdaterTest, SecondInstallWhileOneRunsIsRefused) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const UpdateStatus before = update_status_snapshot(ctx());
  // The first installation is held inside its download.
  std::promise<void> entered, release;
  // Blocks the first install inside its download until `release` is set.
  h_.transport.during_download = [&] {
    entered.set_value();
    release.get_future().wait();
  };
  // Runs the first install on another thread so the second can be tried while the first holds the
  // flag.
  auto first = std::async(std::launch::async, [&] { return install_pending_update(ctx()); });
  entered.get_future().wait();
  const auto events_before = h_.shell.events().size();
  const UpdateStatus during = update_status_snapshot(ctx());
  auto second = install_pending_update(ctx());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "an update is already being installed");
  // The refused install changes neither the status nor the published events.
  EXPECT_EQ(update_status_snapshot(ctx()), during);
  EXPECT_EQ(h_.shell.events().size(), events_before);
  release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(before.status, "available");
}

// With no pending update the install checks first, with one fetch; the check finds nothing newer,
// so the install fails and publishes "no update available" as an error.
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

// The program disappears between the download and the install. The install then fails to find it,
// publishes the error, does not restart and deletes the held package file.
TEST_F(UpdaterTest, FailedInstallPublishesTheErrorAndFetchesAgainNextTime) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  ASSERT_TRUE(download_update(ctx()).has_value());
  // The program goes before the package is installed.
  std::filesystem::remove(h_.program);
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  const std::string text = "cannot find the program file " + h_.program.string();
  EXPECT_EQ(r.error(), text);
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, text);
  EXPECT_FALSE(h_.restarted());
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "bin")) << "the package went with the attempt";
  // The same version is offered as available again, and fetched again.
  h_.write_program(program_bytes("old"));
  // After the failure the same version counts as new again and its package is fetched a second
  // time.
  EXPECT_EQ(check_for_update(ctx()).status, "available");
  ASSERT_TRUE(download_update(ctx()).has_value());
  EXPECT_EQ(h_.transport.downloads, 2);
}

// With the program's folder missing, the install fails before any download.
TEST_F(UpdaterTest, DownloadFailsWhereTheProgramCannotBeReplaced) {
  h_.ctx->config.program = dir_.path() / "missing-folder" / "tovik";
  h_.offer("0.2.0");
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "cannot find the program file " + h_.ctx->config.program.string());
  EXPECT_EQ(h_.transport.downloads, 0) << "nothing is fetched that could not be installed";
}

// The package goes to a file beside the program as it arrives and stays there, checked, until
// it is installed; the files that a process left behind when it ended during a download go at
// the next download, and a file in use stays.
TEST_F(UpdaterTest, ThePackageWaitsInAFileBesideTheProgram) {
  const auto bin = dir_.path() / "bin";
  // A leftover with the package-file prefix, which the next download should remove.
  std::ofstream(bin / ".tovik.update-left1") << "part of an old download";
  // Lacks the package prefix, so it stays.
  std::ofstream(bin / "unrelated.update-file") << "not ours";
  // A live package file beside the program, standing for another download in progress; the new
  // download must leave it alone.
  auto in_use = PackageFile::create(h_.program);
  ASSERT_TRUE(in_use) << in_use.error();
  h_.offer("0.2.0");
  check_for_update(ctx());
  ASSERT_TRUE(download_update(ctx()).has_value());
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(bin)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  // The two package files (in_use's and the new download's), the program and the unrelated file.
  ASSERT_EQ(names.size(), 4u);
  EXPECT_TRUE(names[0].starts_with(".tovik.update-") && names[1].starts_with(".tovik.update-"));
  EXPECT_EQ(names[2], "tovik");
  EXPECT_EQ(names[3], "unrelated.update-file");
  EXPECT_FALSE(std::filesystem::exists(bin / ".tovik.update-left1"));
  EXPECT_TRUE(std::filesystem::exists(in_use->path())) << "another download's file is left alone";
  // The held package is whichever prefixed file is not in_use's.
  const std::string held = names[0] == in_use->path().filename() ? names[1] : names[0];
  EXPECT_EQ(testing::read_file(bin / held), std::string(h_.package.begin(), h_.package.end()));
  // The held file is readable and writable by its owner only.
  EXPECT_EQ(std::filesystem::status(bin / held).permissions(), std::filesystem::perms(0600));

  // A newer update drops the held package, and its file with it.
  h_.offer("0.3.0");
  EXPECT_EQ(check_for_update(ctx()).status, "available");
  // Finding 0.3.0 drops the held 0.2.0 package and deletes its file.
  EXPECT_FALSE(std::filesystem::exists(bin / held));
}

// The manifest is the attacker's; the signatures are genuine, made with the release key.
TEST_F(UpdaterTest, CheckRefusesAPackageThatIsNotSignedAsTheOfferedRelease) {
  const std::string platform(update_platform_key());
  const auto package = program_bytes("package");
  struct Row {
    const char* name;
    std::string version;
    std::string url;
    std::string signature;
    std::string error;
  };
  // A second key pair, used for the wrong-key row.
  const testing::InProcessSigner other;
  // Renders a signer's key id in hex, the same form the error text uses.
  const auto key_id = [](const testing::InProcessSigner& signer) {
    return minisign_key_id_hex(read_minisign_public_key_base64(signer.public_base64()).value().key_id);
  };
  // A raw signature whose trusted comment names 0.1.4. The replacement has the same length and
  // rewrites the comment to 9.0.0 without re-signing, so minisign's global signature no longer
  // matches the comment.
  std::string altered = h_.signer.sign(package, release_comment("0.1.4", platform));
  altered.replace(altered.find("0.1.4"), 5, "9.0.0");
  const std::vector<Row> rows = {
      {"an older release under a newer version", "9.0.0", kPackageUrl, h_.sign("0.1.4", package),
       "the update package is signed as version 0.1.4, not as the version 9.0.0 that the update offers"},
      {"another platform", "0.2.0", kPackageUrl, h_.sign("0.2.0", package, "linux-riscv64"),
       "the update package is signed for linux-riscv64, not for this computer (" + platform + ")"},
      {"a comment changed after signing", "9.0.0", kPackageUrl, testing::base64(altered),
       "the update package failed its signature check: the signature's trusted comment does not match"},
      {"signed by another key", "0.2.0", kPackageUrl, other.sign_base64(package, release_comment("0.2.0", platform)),
       "the update package failed its signature check: the signature was made with another key (key id " +
           key_id(other) + ", expected " + key_id(h_.signer) + ")"},
      {"extra words", "0.2.0", kPackageUrl,
       h_.signer.sign_base64(package, release_comment("0.2.0", platform) + " beta"),
       "the update package's signature does not name a release of tovik-desktop (its trusted comment reads \"" +
           release_comment("0.2.0", platform) + " beta\")"},
      {"a signature that is none", "0.2.0", kPackageUrl, "bm90IGEgc2lnbmF0dXJl",
       "the update package's signature cannot be read: the signature is not a minisign signature"},
      {"plain http", "0.2.0", "http://127.0.0.1:9/p", h_.sign("0.2.0", package),
       "the update manifest's package address for " + platform + " is not https: http://127.0.0.1:9/p"},
      {"no address at all", "0.2.0", "tovik", h_.sign("0.2.0", package),
       "the update manifest's package address for " + platform + " is not https: tovik"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    h_.transport.manifest = manifest_json(row.version, row.url, row.signature);
    const UpdateStatus s = check_for_update(ctx());
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, row.error);
    // No row leaves a pending update.
    EXPECT_FALSE(h_.state.pending().has_value());
  }
  // Every refusal happened at check time, so nothing was downloaded.
  EXPECT_EQ(h_.transport.downloads, 0);
  // The package address is handed on as the URL rules write it.
  h_.transport.manifest = manifest_json("0.2.0", "HTTPS://127.0.0.1:443/a/../p", h_.sign("0.2.0", package));
  EXPECT_EQ(check_for_update(ctx()).status, "available");
  EXPECT_EQ(h_.state.pending()->url, "https://127.0.0.1/p");
}

TEST_F(UpdaterTest, InstallRefusesAPackageForAnotherSystem) {
  // Correctly signed, but not a program that this system can start.
  const std::vector<std::uint8_t> exe = {'M', 'Z', 0x90, 0x00, 0x03};
  h_.transport.chunks = {exe};
  h_.transport.manifest = manifest_json("0.2.0", kPackageUrl, h_.sign("0.2.0", exe));
  auto r = install_pending_update(ctx());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "the update package is not a program for this system");
  const auto old = program_bytes("old");
  EXPECT_EQ(testing::read_file(h_.program), std::string(old.begin(), old.end()));
}

TEST_F(UpdaterTest, InstallRefusesAProgramInAReadOnlyFolder) {
  // The superuser can write into the read-only folder, so this case cannot occur for it.
  if (::geteuid() == 0) GTEST_SKIP() << "file permissions do not bind the superuser";
  h_.offer("0.2.0");
  // With the folder read-only, no file can be created beside the program.
  std::filesystem::permissions(dir_.path() / "bin", std::filesystem::perms(0555));
  auto r = install_pending_update(ctx());
  // The mode is restored before the assertions, so the temp folder can be removed even if an
  // assertion fails.
  std::filesystem::permissions(dir_.path() / "bin", std::filesystem::perms(0755));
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
  // Only ready, available and the three resting states leave the item enabled; checking,
  // downloading and installing disable it.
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
    // Each refresh sets the item's text first and then its enabled state.
    refresh_tray_update_item(ctx(), UpdateStatus{row.status, "0.2.0", {}, {}, {}, {}});
    EXPECT_EQ(h_.shell.calls(), (std::vector<std::string>{
                                    std::string("tray-text update ") + row.text,
                                    std::string("tray-enabled update ") + (row.enabled ? "true" : "false")}));
  }
  // Without a version, "ready" gives a text that ends right after "to ".
  EXPECT_EQ(update_item_text(UpdateStatus{"ready", {}, {}, {}, {}, {}}), "Restart to update to ");
  // Before the tray is built, a refresh makes no calls.
  h_.host.tray = false;
  h_.shell.clear();
  refresh_tray_update_item(ctx(), UpdateStatus{"ready", "0.2.0", {}, {}, {}, {}});
  EXPECT_TRUE(h_.shell.calls().empty());
}

TEST_F(UpdaterTest, EveryChangeIsEmittedThenShownInTheTray) {
  h_.offer("0.2.0");
  check_for_update(ctx());
  const auto calls = h_.shell.calls();
  // Each of the two statuses ("checking", then "available") is emitted before the tray text and
  // enabled state are set.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_TRUE(calls[0].starts_with("emit main update-status {\"status\":\"checking\""));
  EXPECT_EQ(calls[1], "tray-text update Checking for updates\u2026");
  EXPECT_EQ(calls[2], "tray-enabled update false");
  EXPECT_TRUE(calls[3].starts_with("emit main update-status {\"status\":\"available\""));
  EXPECT_EQ(calls[4], "tray-text update Update to 0.2.0");
  EXPECT_EQ(calls[5], "tray-enabled update true");
}

// ---------------------------------------------------------------------------------------------
// Packages signed at test time by the real minisign program with fresh keys, the manifest served
// over http and the package over https by one local server, fetched with the libcurl transport.

class SignedPackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Needs the minisign program and a test certificate, and skips without them.
    if (testing::minisign_program().empty()) GTEST_SKIP() << "minisign is not installed";
    tls_ = testing::make_test_tls(dir_.path());
    if (!tls_) GTEST_SKIP() << "cannot make a test certificate (openssl missing?)";
    // Only ever the server of this test: no proxy in between.
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    auto release = testing::minisign_generate(dir_.path(), "release");
    auto other = testing::minisign_generate(dir_.path(), "other");
    ASSERT_TRUE(release && other);
    release_ = *release;
    other_ = *other;
    // 300000 bytes, so the package arrives in several pieces and its progress can be followed.
    package_ = program_bytes("0.2.0", 300000);
    server_ = std::make_unique<testing::LocalHttpServer>(
        [this](const testing::HttpExchange& e) {
          std::lock_guard lock(mutex_);
          auto it = routes_.find(e.target);
          return it == routes_.end() ? testing::ScriptedResponse::text(404, "not found") : it->second;
        },
        testing::ServerOptions{.protocol = testing::ServerOptions::Protocol::Both, .tls = tls_});
    // The curl transport trusts the test certificate through ca_file.
    transport_ = std::make_unique<CurlUpdateTransport>(
        CurlTransportOptions{.user_agent = std::string(config::kUserAgent), .ca_file = tls_->certificate.string()});
    config_ = h_.config;
    config_.public_key = release_.public_base64;
    // The manifest comes over plain http; the https rule applies to the package address.
    config_.manifest_url = server_->base_url("http") + "/downloads/latest.json";
    // Shares the harness's state, settings, shell, host and clock, but uses the real transport and
    // config_.
    ctx_ = std::make_unique<UpdateContext>(
        UpdateContext{h_.state, h_.settings, h_.shell, h_.host, *transport_, h_.clock, config_});
  }
  // What `minisign -S -t COMMENT` writes, in the manifest's one-line form.
  std::string signature(const testing::MinisignKeyFiles& keys, const std::string& comment,
                        const std::vector<std::uint8_t>& bytes) {
    // Signs with the real minisign and encodes the result as one base64 line, as the manifest
    // carries it.
    return testing::base64(testing::minisign_sign(keys, bytes, false, comment).value());
  }
  std::string signature(const testing::MinisignKeyFiles& keys) {
    // The correct signature: this release, this platform, this package.
    return signature(keys, release_comment("0.2.0", update_platform_key()), package_);
  }
  void route(const std::string& path, testing::ScriptedResponse response) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(response);
  }
  std::string package_url(const char* scheme = "https") const {
    return server_->base_url(scheme) + "/packages/tovik-0.2.0";
  }
  // Routes the manifest and the package; an empty url means the https package address.
  void serve(const std::string& body, const std::string& signature_base64, const std::string& version = "0.2.0",
             const std::string& url = {}) {
    route("/downloads/latest.json",
          testing::ScriptedResponse::json(manifest_json(version, url.empty() ? package_url() : url, signature_base64)));
    route("/packages/tovik-0.2.0", testing::ScriptedResponse::text(200, body, "application/octet-stream"));
  }
  std::string program_text() const { return testing::read_file(h_.program); }
  std::string old_program() const {
    const auto old = program_bytes("old");
    return std::string(old.begin(), old.end());
  }
  // Counts the requests for package files.
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& e : server_->requests()) n += e.target.starts_with("/packages/");
    return n;
  }

  testing::TempDir dir_;
  Harness h_{dir_};
  std::optional<testing::TestTls> tls_;
  std::mutex mutex_;
  std::map<std::string, testing::ScriptedResponse> routes_;
  std::unique_ptr<testing::LocalHttpServer> server_;
  std::unique_ptr<CurlUpdateTransport> transport_;
  testing::MinisignKeyFiles release_;
  testing::MinisignKeyFiles other_;
  std::vector<std::uint8_t> package_;
  UpdateConfig config_;
  std::unique_ptr<UpdateContext> ctx_;
};

TEST_F(SignedPackageTest, GoodPackageIsInstalled) {
  serve(std::string(package_.begin(), package_.end()), signature(release_));
  EXPECT_EQ(check_for_update(*ctx_).status, "available");
  ASSERT_TRUE(install_pending_update(*ctx_).has_value());
  EXPECT_EQ(program_text(), std::string(package_.begin(), package_.end()));
  EXPECT_TRUE(h_.restarted());
  // The last request, the package, came over TLS.
  EXPECT_EQ(server_->over_tls().back(), true) << "the package came over https";
  // The announced length drove the progress up to completion.
  bool completed = false;
  // The server announces a Content-Length, so progress reaches 1.0.
  for (const auto& s : h_.published()) completed |= s.status == "downloading" && s.progress == 1.0;
  EXPECT_TRUE(completed);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "bin"), {}), 1)
      << "nothing but the program is left beside it";
}

// The manifest is the attacker's: every signature below is genuine, made with the release key,
// but none is the signature of the release that the manifest offers to this computer.
TEST_F(SignedPackageTest, RefusesASignedPackageOfAnotherReleaseOrPlatform) {
  const std::string platform(update_platform_key());
  // Always a platform other than this one.
  const std::string other_platform = platform.starts_with("linux-") ? "windows-x86_64" : "linux-x86_64";
  const auto old_package = program_bytes("0.1.4", 200000);
  // As in the fake-transport table: the comment is rewritten from 0.2.0 to 0.2.1 after signing,
  // with the same length.
  std::string altered = testing::minisign_sign(release_, package_, false, release_comment("0.2.0", platform)).value();
  altered.replace(altered.find("0.2.0"), 5, "0.2.1");
  const auto key_id = [](const testing::MinisignKeyFiles& keys) {
    return minisign_key_id_hex(read_minisign_public_key_base64(keys.public_base64).value().key_id);
  };
  struct Row {
    const char* name;
    std::string manifest_version;
    std::string signature;
    std::vector<std::uint8_t> package;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"an older release offered as a newer version", "99.0.0",
       signature(release_, release_comment("0.1.4", platform), old_package), old_package,
       "the update package is signed as version 0.1.4, not as the version 99.0.0 that the update offers"},
      {"another platform's file", "0.2.0", signature(release_, release_comment("0.2.0", other_platform), package_),
       package_, "the update package is signed for " + other_platform + ", not for this computer (" + platform + ")"},
      {"a version that differs from the manifest's", "0.2.1", signature(release_), package_,
       "the update package is signed as version 0.2.0, not as the version 0.2.1 that the update offers"},
      {"a trusted comment changed after signing", "0.2.1", testing::base64(altered), package_,
       "the update package failed its signature check: the signature's trusted comment does not match"},
      {"minisign's own comment", "0.2.0", signature(release_, "timestamp:1765000000 file:tovik hashed", package_),
       package_,
       "the update package's signature does not name a release of tovik-desktop (its trusted comment reads "
       "\"timestamp:1765000000 file:tovik hashed\")"},
      {"another program's release", "0.2.0", signature(release_, "other-desktop 0.2.0 " + platform, package_),
       package_,
       "the update package's signature does not name a release of tovik-desktop (its trusted comment reads "
       "\"other-desktop 0.2.0 " + platform + "\")"},
      {"signed by another key", "0.2.0", signature(other_), package_,
       "the update package failed its signature check: the signature was made with another key (key id " +
           key_id(other_) + ", expected " + key_id(release_) + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Serves each row's package under the same address.
    serve(std::string(row.package.begin(), row.package.end()), row.signature, row.manifest_version);
    const UpdateStatus checked = check_for_update(*ctx_);
    EXPECT_EQ(checked.status, "error");
    EXPECT_EQ(checked.error, row.error);
    // The failed check left nothing pending; the install checks again, fails the same way and
    // reports no update.
    auto r = install_pending_update(*ctx_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "no update available");
    EXPECT_EQ(package_requests(), 0u) << "nothing is fetched for a release that is not this one";
    EXPECT_EQ(program_text(), old_program());
    EXPECT_FALSE(h_.restarted());
  }
}

TEST_F(SignedPackageTest, RefusesAPackageAddressThatIsNotHttps) {
  const std::string platform(update_platform_key());
  // Plain http, ftp, file, and an https address with no host are all refused.
  for (const std::string& url : {package_url("http"), std::string("ftp://127.0.0.1/tovik"),
                                std::string("file:///tmp/tovik"), std::string("https://")}) {
    SCOPED_TRACE(url);
    serve(std::string(package_.begin(), package_.end()), signature(release_), "0.2.0", url);
    const UpdateStatus checked = check_for_update(*ctx_);
    EXPECT_EQ(checked.status, "error");
    EXPECT_EQ(checked.error, "the update manifest's package address for " + platform + " is not https: " + url);
    EXPECT_FALSE(install_pending_update(*ctx_).has_value());
    EXPECT_EQ(package_requests(), 0u);
    EXPECT_EQ(program_text(), old_program());
  }
}

TEST_F(SignedPackageTest, RefusesWhatIsNotTheSignedPackage) {
  const std::string good(package_.begin(), package_.end());
  std::string flipped = good;
  // Flips one byte in the middle of the 300000-byte package.
  flipped[123456] ^= 0x01;
  struct Row {
    const char* name;
    testing::ScriptedResponse package;
    std::string signature;
    // Compared with starts_with, so the curl part of the truncated download's error need not be
    // known.
    std::string error;  // the whole text, or its start when it ends in ": "
  };
  const std::vector<Row> rows = {
      {"one flipped byte", testing::ScriptedResponse::text(200, flipped), signature(release_),
       "the update package failed its signature check: the signature does not match the data"},
      {"truncated download",
       testing::ScriptedResponse::raw({{0ms, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(good.size()) +
                                                 "\r\nConnection: close\r\n\r\n" + good.substr(0, 150000)}}),
       signature(release_), "could not fetch the update package: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    serve(good, row.signature);
    // Replaces the package route that serve has just set.
    route("/packages/tovik-0.2.0", row.package);
    check_for_update(*ctx_);
    auto r = install_pending_update(*ctx_);
    ASSERT_FALSE(r.has_value());
    // Both rows end in an error that is published whole, with nothing held or installed.
    EXPECT_TRUE(r.error().starts_with(row.error)) << r.error();
    const UpdateStatus s = update_status_snapshot(*ctx_);
    EXPECT_EQ(s.status, "error");
    EXPECT_EQ(s.error, r.error());
    EXPECT_FALSE(h_.state.holds_package_for("0.2.0"));
    EXPECT_EQ(program_text(), old_program());
    EXPECT_FALSE(h_.restarted());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path() / "bin"), {}), 1)
        << "the refused download is removed";
  }
}

TEST_F(SignedPackageTest, UnreadableManifestsAreAnError) {
  struct Row {
    const char* name;
    testing::ScriptedResponse reply;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"not JSON", testing::ScriptedResponse::text(200, "<html><body>Maintenance</body></html>", "text/html"),
       "the update manifest is not valid JSON"},
      {"not found", testing::ScriptedResponse::json("{}", 404),
       "could not fetch the update manifest: the server answered HTTP 404"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    route("/downloads/latest.json", row.reply);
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
  // Signals `done` once the loop returns; the promise belongs to the test.
  co_await update_loop(ctx, runtime, std::move(wait));
  done.set_value();
}

class UpdateLoopTest : public UpdaterTest {
 protected:
  // Runs passes 60 s apart, as the loop does.
  void passes(int count) {
    // Pass i runs at i × 60 s on the manual clock.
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
  // Persists across passes, so the loop's schedule and its idle wait carry from one pass to the
  // next.
  UpdateLoopMemory memory_;
};

TEST_F(UpdateLoopTest, InstallsAfterFiveIdleMinutes) {
  h_.offer("0.2.0");
  // The first pass checks and downloads, so the status is "ready", but nothing has been idle for
  // 300 s yet.
  passes(5);  // 0 s .. 240 s idle
  EXPECT_EQ(update_status_snapshot(ctx()).status, "ready");
  EXPECT_FALSE(h_.restarted());
  // The sixth pass, at 300 s, has been idle long enough, so the loop installs and restarts.
  passes(1);  // 300 s
  EXPECT_TRUE(h_.restarted());
  // One fetch in all: six passes do not reach the next scheduled check.
  EXPECT_EQ(h_.transport.fetches, 1);
}

TEST_F(UpdateLoopTest, CurrentItemStartsTheWaitAgain) {
  h_.offer("0.2.0");
  passes(2);  // idle since 0 s
  h_.host.current = true;
  passes(1);  // 120 s: playing
  h_.host.current = false;
  // Idle again from 180 s, so the earliest install is at 180 + 300 = 480 s.
  passes(5);  // idle since 180 s, up to 420 s
  EXPECT_FALSE(h_.restarted());
  passes(1);  // 480 s
  EXPECT_TRUE(h_.restarted());
}

TEST_F(UpdateLoopTest, WholeSecondsCount) {
  h_.offer("0.2.0");
  update_loop_pass(ctx(), memory_);
  // 299.999 s after the first pass is still short of 300 s, so nothing restarts.
  h_.clock.advance(299'999ms);
  update_loop_pass(ctx(), memory_);
  EXPECT_FALSE(h_.restarted());
  // 1 ms later, 300 s have passed.
  h_.clock.advance(1ms);
  update_loop_pass(ctx(), memory_);
  EXPECT_TRUE(h_.restarted());
}

TEST_F(UpdateLoopTest, NeverDownloadsOrInstallsWithAutoUpdateOff) {
  set_auto_update(false);
  h_.offer("0.2.0");
  // Thirty passes with auto update off only check; nothing is downloaded.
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
  // 21599 s is one second short of six hours (21600 s), so the second pass does not fetch.
  h_.clock.advance(21599s);
  update_loop_pass(ctx(), memory_);
  EXPECT_EQ(h_.transport.fetches, 1);
  // A check of the tray or a command does not move the loop's schedule.
  check_for_update(ctx());
  h_.clock.advance(1s);
  update_loop_pass(ctx(), memory_);
  // At 21600 s after its own last check the loop fetches, which makes three fetches.
  EXPECT_EQ(h_.transport.fetches, 3);
}

TEST_F(UpdateLoopTest, FailedDownloadIsPublishedAndNotRetriedUntilTheNextCheck) {
  h_.offer("0.2.0");
  // Something is playing, so nothing is installed and only the download can run.
  h_.host.current = true;
  h_.transport.download_error = "could not fetch the update package: gone";
  passes(3);
  const UpdateStatus s = update_status_snapshot(ctx());
  EXPECT_EQ(s.status, "error");
  EXPECT_EQ(s.error, "could not fetch the update package: gone");
  EXPECT_EQ(s.version, "0.2.0");
  // The download that failed in the first pass is not tried again in passes two and three.
  EXPECT_EQ(h_.transport.downloads, 1);
}

// What each wait asked for, and how many fetches had happened by then.
struct WaitLog {
  std::vector<MonoClock::duration> waits;
  std::vector<int> fetches_at_wait;
};

// Stands in for the loop's sleep: notes the wait, moves the clock, ends the loop at the fourth.
asio::awaitable<bool> recording_wait(WaitLog& log, ManualClock& clock, FakeTransport& transport,
                                     MonoClock::duration d) {
  // Advances the manual clock instead of sleeping.
  log.waits.push_back(d);
  log.fetches_at_wait.push_back(transport.fetches);
  clock.advance(d);
  // Returns false on the fourth wait, which ends the loop.
  co_return log.waits.size() < 4;
}

TEST_F(UpdateLoopTest, LoopWaitsAMinuteBeforeItsFirstPass) {
  h_.offer("0.2.0");
  // Auto update is off, so a pass only checks and nothing restarts the program during the test.
  set_auto_update(false);
  Runtime runtime(1, 1);
  WaitLog log;
  std::promise<void> done;
  runtime.spawn(run_loop(ctx(), runtime,
                         std::bind_front(recording_wait, std::ref(log), std::ref(h_.clock),
                                         std::ref(h_.transport)),
                         done));
  // Real time allowed for the loop to finish its four waits.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  runtime.shutdown();
  // Every wait is a minute. The first wait comes before any fetch, and the check made in the first
  // pass is not repeated in the next two.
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
  // Both servers share this handler; the two URLs are filled in once the servers exist, and the
  // handler reads them by reference.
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
  // The download path refuses the same redirect.
  auto package = transport.download(tls_url + "/to-http", [](std::span<const std::uint8_t>) { return true; }, {});
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error(), "could not fetch the update package: refused a redirect from https to http");
  // The plain server never saw a request: the redirect was refused before it was followed.
  EXPECT_TRUE(plain.requests().empty());

  // A redirect that stays on https is followed.
  auto followed = transport.fetch_manifest(tls_url + "/to-https");
  ASSERT_TRUE(followed.has_value()) << followed.error();
  EXPECT_EQ(*followed, "{}");
}

// Only the package's own bytes reach the writer: not the body of a redirect on the way, nor
// that of an error page; and a writer that cannot keep a piece ends the download.
TEST(CurlUpdateTransport, HandsOnlyThePackageToTheWriter) {
  const std::string package = std::string(200000, 'p') + "end";
  testing::LocalHttpServer server([&](const testing::HttpExchange& e) {
    if (e.target == "/moved") {
      // A redirect with a body of its own, which must not reach the writer.
      Served moved = Served::redirect(302, "/package");
      moved.body = "moved to /package";
      return moved;
    }
    if (e.target == "/package") return Served::text(200, package, "application/octet-stream");
    return Served::text(404, "<html>no such package</html>", "text/html");
  });
  CurlUpdateTransport transport({.user_agent = std::string(config::kUserAgent)});
  std::string written;
  const UpdateWriter keep = [&](std::span<const std::uint8_t> piece) {
    written.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return true;
  };
  std::uint64_t counted = 0;
  const UpdateChunkCallback count = [&](std::size_t length, std::optional<std::uint64_t>) { counted += length; };

  ASSERT_TRUE(transport.download(server.base_url() + "/moved", keep, count).has_value());
  // The writer got the package exactly, and the chunk callback counted every byte of it.
  EXPECT_EQ(written, package);
  EXPECT_EQ(counted, package.size());

  written.clear();
  auto missing = transport.download(server.base_url() + "/missing", keep, count);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "could not fetch the update package: the server answered HTTP 404");
  // The 404 page's body never reached the writer.
  EXPECT_EQ(written, "");

  const UpdateWriter refuse = [](std::span<const std::uint8_t>) { return false; };
  auto refused = transport.download(server.base_url() + "/package", refuse, {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "could not fetch the update package: the response body could not be stored");

  // The package is 200003 bytes, far over this transport's 1000-byte limit.
  CurlUpdateTransport small({.user_agent = std::string(config::kUserAgent), .max_package_bytes = 1000});
  auto large = small.download(server.base_url() + "/package", keep, {});
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), "the update package is too large");
}

// Quitting must not wait for a package that trickles in: the download ends as soon as the stop
// token of its thread is requested, as the runtime does when the program ends.
TEST(CurlUpdateTransport, ADownloadEndsAtOnceWhenTheProgramStops) {
  // Announces 10000000 bytes but sends 600 pieces of 100 bytes, one every 100 ms; the whole body
  // would take a minute.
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
    // Makes the stop source's token the one that the transport's download sees on this thread.
    StopTokenScope scope(stop.get_token());
    return transport.download(server.base_url() + "/package", [](std::span<const std::uint8_t>) { return true; },
                              on_chunk);
  });
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (received < 200 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
  // At least two pieces have arrived, so the download is under way.
  ASSERT_GE(received, 200u);
  // Stopping must end the download long before the trickle would finish.
  stop.request_stop();
  ASSERT_EQ(download.wait_for(20s), std::future_status::ready);
  auto result = download.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "could not fetch the update package: request aborted: the program is ending");
  // The announced Content-Length reached on_chunk as the total.
  EXPECT_EQ(announced, std::optional<std::uint64_t>(10000000));
}

}  // namespace
}  // namespace tovik
