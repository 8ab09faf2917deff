// Self-update: the status record and its JSON form, the shared update state with its four
// separately locked parts, the check, the download with progress, the installation and the
// tray item's texts. Reaches the network, the shell and the rest of the application only
// through the small interfaces of `UpdateContext`; knows nothing of Qt or of asio.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"
#include "app/shell.hpp"
#include "app/update_manifest.hpp"
#include "app/update_transport.hpp"
#include "config/config.hpp"
#include "config/update_key.hpp"
#include "support/clock.hpp"
#include "support/json.hpp"

namespace tovik {

// `status` is "checking", "up-to-date", "available", "downloading", "ready", "installing" or
// "error"; empty before the first change, which snapshots report as "idle".
struct UpdateStatus {
  std::string status;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> error;
  std::optional<double> progress;  // 0..1 while downloading
  std::optional<std::uint64_t> checked_at;  // end of the last finished check, ms since 1970
  bool operator==(const UpdateStatus&) const = default;
};

json::OrderedJson update_status_json(const UpdateStatus& status);
std::string update_status_to_json(const UpdateStatus& status);  // payload of "update-status"

// Package bytes, with the version they were fetched for.
struct DownloadedPackage {
  std::string version;
  std::vector<std::uint8_t> bytes;
};

// Each part has its own lock, held only to copy or change that part.
class UpdateState {
 public:
  UpdateStatus status() const;
  // Changes the record under its lock and gives a copy of the result.
  template <class F>
  UpdateStatus change_status(F&& change) {
    std::lock_guard lock(status_mutex_);
    change(status_record_);
    return status_record_;
  }
  std::optional<UpdateRelease> pending() const;
  void set_pending(UpdateRelease release);
  bool holds_package_for(const std::string& version) const;
  void set_downloaded(DownloadedPackage package);
  std::optional<DownloadedPackage> take_downloaded();
  void discard_downloaded();
  bool begin_install();  // false when an installation is already under way
  void end_install();

 private:
  mutable std::mutex status_mutex_;
  UpdateStatus status_record_;
  mutable std::mutex pending_mutex_;
  std::optional<UpdateRelease> pending_;
  mutable std::mutex downloaded_mutex_;
  std::optional<DownloadedPackage> downloaded_;
  mutable std::mutex installing_mutex_;
  bool installing_flag_ = false;
};

// What the updater asks of the rest of the application.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;
  virtual bool nothing_current() = 0;  // no now-playing item is held
  virtual bool tray_built() = 0;       // the tray's items exist
  virtual void prepare_exit() = 0;     // save the window state, send the stop payload
};

struct UpdateConfig {
  std::string manifest_url{config::kUpdateManifestUrl};
  std::string public_key{config::kUpdatePublicKey};  // base64 of minisign's public-key text
  std::string current_version{config::kVersion};
  std::string platform{update_platform_key()};
  std::filesystem::path program;  // the file an install replaces; empty: the running program
};

struct UpdateContext {
  UpdateState& state;
  const SettingsState& settings;
  Shell& shell;
  UpdateHost& host;
  UpdateTransport& transport;
  const Clock& clock;
  UpdateConfig config;
};

UpdateStatus update_status_snapshot(UpdateContext& ctx);
UpdateStatus check_for_update(UpdateContext& ctx);
std::expected<void, std::string> download_update(UpdateContext& ctx);
// On success the shell has been asked to restart the program.
std::expected<void, std::string> install_pending_update(UpdateContext& ctx);
void emit_update_status(UpdateContext& ctx, const UpdateStatus& status);
void refresh_tray_update_item(UpdateContext& ctx, const UpdateStatus& status);
void mark_update_installing(UpdateContext& ctx);

std::string update_item_text(const UpdateStatus& status);
bool update_item_enabled(const UpdateStatus& status);

// The loop's own memory, on the monotonic clock, and one pass of it (everything between waits).
struct UpdateLoopMemory {
  std::optional<MonoTime> last_check;
  std::optional<MonoTime> idle_since;
};
void update_loop_pass(UpdateContext& ctx, UpdateLoopMemory& memory);

}  // namespace tovik
