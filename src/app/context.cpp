/*
 * Gives checked access to the states that setup builds, ending the process with a message on
 * stderr when code asks for one that does not exist yet, and ties the updater's host and context
 * to those states. The detection host differs: it takes null pointers for missing settings or
 * detection states instead of aborting.
 */
#include "app/context.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/lifecycle.hpp"
#include "detect/report_task.hpp"
#include "detect/tasks.hpp"

namespace tovik {
namespace {

// A state that setup has not made is a fault of the program, not something to recover from.
[[noreturn]] void missing_state(const char* name) {
  std::fprintf(stderr, "internal error: state %s is not managed\n", name);
  std::abort();
}

}  // namespace

// Nothing counts as current when the detection state holds no value; detect_state aborts if that
// state was never made.
bool AppUpdateHost::nothing_current() { return !app_.detect_state().current.get().has_value(); }
bool AppUpdateHost::tray_built() { return app_.tray_built(); }
void AppUpdateHost::prepare_exit() { tovik::prepare_exit(app_); }

AppContext::AppContext(Shell& shell, SettingsStore& store, Runtime& runtime,
                       UpdateTransport& transport, const Clock& clock)
    : shell(shell),
      store(store),
      runtime(runtime),
      update_transport(transport),
      clock(clock),
      report_evaluation_(std::make_unique<detect::SharedEvaluation>()) {}

AppContext::~AppContext() = default;

SettingsState& AppContext::settings_state() {
  if (!settings) missing_state("SettingsState");
  return *settings;
}

detect::DetectState& AppContext::detect_state() {
  if (!detect) missing_state("DetectState");
  return *detect;
}

LocalPage& AppContext::local_page_state() {
  if (!local_page) missing_state("LocalPage");
  return *local_page;
}

UpdateContext& AppContext::update_context() {
  if (!update_context_) missing_state("UpdateState");
  return *update_context_;
}

detect::DetectHost AppContext::detect_host() {
  return detect::DetectHost{&shell, settings ? &*settings : nullptr, detect ? &*detect : nullptr, &clock,
                            &store.protector(), accessibility};
}

// Call only after settings and update exist: settings_state aborts without settings, and a second
// call replaces the earlier context.
void AppContext::make_update_context() {
  update_context_ = std::make_unique<UpdateContext>(UpdateContext{
      *update, settings_state(), shell, update_host_, update_transport, clock, update_config});
}

}  // namespace tovik
