#include "app/setup.hpp"

#include "app/accessibility_start.hpp"
#include "app/lifecycle.hpp"
#include "app/navigation.hpp"
#include "app/tray.hpp"
#include "app/update_loop.hpp"
#include "app/windows.hpp"
#include "detect/tasks.hpp"

namespace tovik {

std::expected<void, std::string> run_setup(AppContext& app, const std::vector<std::string>& args) {
  // Every state exists before the main window does, so that nothing its page, the tray or a
  // task does can find one missing.
  app.settings.emplace(load_settings(app.store, app.config));
  app.detect.emplace();
  app.local_page.emplace();
  app.update.emplace();
  app.make_update_context();

  const bool hidden = is_hidden_start(args);

  if (auto made = app.shell.create_window(main_window_description()); !made) {
    return std::unexpected(made.error());
  }
  if (auto url = app.shell.window_url(kMainLabel)) app.local_page->set(std::move(*url));
  if (!hidden) {
    (void)app.shell.show_window(kMainLabel);
    (void)app.shell.focus_window(kMainLabel);
  }
  if (auto tray = build_tray(app); !tray) return tray;
  // Hidden with no tray to come back from, the program could not be reached: unless a tray
  // comes up soon, it shows itself minimised and says why (a shown window says so at its
  // first close).
  if (hidden && !app.shell.tray_available()) spawn_tray_wait(app);

  spawn_main_navigation(app);
  // Before the loop's first scan, so that browsers started from now on publish their trees.
  start_desktop_accessibility(app);
  if (app.cycle_sources) {
    app.runtime.spawn(detect::detection_loop(app.detect_host(), app.runtime, *app.cycle_sources));
  }
  if (app.start_update_loop) app.runtime.spawn(update_loop(app.update_context(), app.runtime));
  return {};
}

}  // namespace tovik
