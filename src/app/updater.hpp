// Self-update: the check, the download with progress, the installation, the publishing of
// every status change and the tray item's texts. Reaches the network, the shell and the rest
// of the application only through the small interfaces of `UpdateContext`; knows nothing of
// Qt or of asio.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "model/settings.hpp"
#include "model/shell.hpp"
#include "app/update_manifest.hpp"
#include "app/update_state.hpp"
#include "app/update_transport.hpp"
#include "config/config.hpp"
#include "config/update_key.hpp"
#include "support/clock.hpp"

namespace tovik {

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
