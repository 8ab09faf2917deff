// The application's shared states and the services they run on, owned by one `AppContext`:
// setup creates the states in their fixed order, and every command, hook and task reaches them
// through the context. Holds no asio and no Qt; tasks take the context by reference, so it
// must outlive the runtime's threads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "model/settings.hpp"
#include "app/outside_links.hpp"
#include "app/settings_store.hpp"
#include "model/shell.hpp"
#include "app/updater.hpp"
#include "detect/detect_state.hpp"
#include "support/clock.hpp"

namespace tovik {
namespace platform {
class DesktopAccessibility;
}

class Runtime;
namespace detect {
struct CycleSources;
class SharedEvaluation;
}

// The address under which the shell serves the main window's launcher page.
class LocalPage {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return url_;
  }
  void set(std::string url) {
    std::lock_guard lock(mutex_);
    url_ = std::move(url);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> url_;
};

// The six tray items that change at run time, in their order.
struct TrayHandles {
  std::array<TrayItem, 6> items{TrayItem::Now,     TrayItem::Pause,     TrayItem::BaseProd,
                                TrayItem::BaseDev, TrayItem::Autostart, TrayItem::Update};
};

class AppContext;

// The updater's view of the application.
class AppUpdateHost final : public UpdateHost {
 public:
  explicit AppUpdateHost(AppContext& app) : app_(app) {}
  bool nothing_current() override;
  bool tray_built() override;
  void prepare_exit() override;

 private:
  AppContext& app_;
};

class AppContext {
 public:
  AppContext(Shell& shell, SettingsStore& store, Runtime& runtime, UpdateTransport& transport,
             const Clock& clock = SystemClock::instance());
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  AppConfig config;
  UpdateConfig update_config;
  Shell& shell;
  SettingsStore& store;
  Runtime& runtime;
  UpdateTransport& update_transport;
  const Clock& clock;
  // The sources of the detection loop; none leaves the loop unstarted.
  std::shared_ptr<const detect::CycleSources> cycle_sources;
  // The desktop's accessibility switch, settled at start; none leaves it alone.
  platform::DesktopAccessibility* accessibility = nullptr;
  bool start_update_loop = true;
  std::chrono::milliseconds probe_timeout{8'000};
  // How long a hidden start waits for a system tray before it shows itself minimised: at login
  // the panel that hosts the tray often comes up after the program.
  std::chrono::milliseconds tray_grace{15'000};

  // Made by setup, in this order, and kept until the process ends.
  std::optional<SettingsState> settings;
  std::optional<detect::DetectState> detect;
  std::optional<LocalPage> local_page;
  std::optional<UpdateState> update;
  std::optional<TrayHandles> tray;
  // How often the windows' pages may open outside addresses without a click (navigation).
  OutsideLinkGate outside_links;
  // The user was told that the desktop has no system tray (lifecycle).
  std::atomic<bool> no_tray_told{false};

  // The states, for code that runs after setup; a missing one is a fatal internal error.
  SettingsState& settings_state();
  detect::DetectState& detect_state();
  LocalPage& local_page_state();
  UpdateContext& update_context();
  detect::DetectHost detect_host();
  bool tray_built() const { return tray.has_value(); }
  // The diagnostics evaluation that the two diagnostics commands share.
  detect::SharedEvaluation& report_evaluation() { return *report_evaluation_; }

  // Creates the updater's context once `settings` and `update` exist.
  void make_update_context();

 private:
  AppUpdateHost update_host_{*this};
  std::unique_ptr<UpdateContext> update_context_;
  std::unique_ptr<detect::SharedEvaluation> report_evaluation_;
};

}  // namespace tovik
