#include "app/lifecycle.hpp"

#include <algorithm>

#include "app/windows.hpp"
#include "support/runtime.hpp"

namespace tovik {

bool on_main_window_event(AppContext& app, std::string_view label) {
  // The settings and detection status windows close for real.
  if (label != kMainLabel) return false;
  (void)app.shell.save_window_state(kWindowStateFlags);
  // Asked at every close, so that a tray that appeared since is used.
  if (app.shell.tray_available()) {
    (void)app.shell.hide_window(kMainLabel);
  } else {
    (void)app.shell.minimize_window(kMainLabel);
    tell_no_tray_once(app);
  }
  return true;
}

void tell_no_tray_once(AppContext& app) {
  if (app.no_tray_told.exchange(true)) return;
  app.shell.notify(kNoTrayTitle, kNoTrayBody, {});
}

void tray_availability_changed(AppContext& app, bool available) {
  if (available) app.no_tray_told = false;  // a tray that goes away again is told again
  else tell_no_tray_once(app);
}

namespace {

asio::awaitable<void> tray_wait_task(AppContext& app) {
  co_await sleep(app.tray_grace);
  if (app.shell.tray_available()) co_return;
  if (!app.shell.is_window_visible(kMainLabel)) (void)app.shell.minimize_window(kMainLabel);
  tell_no_tray_once(app);
}

}  // namespace

void spawn_tray_wait(AppContext& app) { app.runtime.spawn(tray_wait_task(app)); }

void single_instance_callback(AppContext& app, const std::vector<std::string>&, std::string_view) {
  // Also with "--hidden": whoever launches a second time wants to see the window.
  show_main_window(app.shell);
}

void prepare_exit(AppContext& app) {
  (void)app.shell.save_window_state(kWindowStateFlags);
  if (app.detect) detect::emit_now_playing_stopped(app.detect_host());
}

bool is_hidden_start(const std::vector<std::string>& args) {
  return std::find(args.begin(), args.end(), "--hidden") != args.end();
}

}  // namespace tovik
