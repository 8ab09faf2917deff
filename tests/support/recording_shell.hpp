// A fake shell that records every call in order as one line of text and answers queries from
// fields that tests set. Safe to call from several threads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "model/shell.hpp"

namespace tovik::testing {

// One `emit_event` call, with its three arguments in the order they were passed.
struct RecordedEvent {
  std::string label;
  std::string name;
  std::string payload;
};

// Every changing method goes through `record`, which logs the call text and then, unless
// `fail_with` is set, applies its effect to the public query fields. A query made later therefore
// sees what an earlier call did, for example `show main` makes `is_window_visible("main")` true.
class RecordingShell : public Shell {
 public:
  // Query answers.
  std::set<std::string> windows{"main"};
  std::set<std::string> visible;
  std::set<std::string> focused;
  std::set<std::string> minimized;
  std::map<std::string, std::string> urls;
  // If a test stores an error here, `autostart_enabled` reports it and `set_autostart` leaves it
  // unchanged.
  std::expected<bool, std::string> autostart = false;
  std::atomic<bool> tray_host = true;  // a system tray is there (a fact of the desktop: never fails)
  // When set, every operation fails with this text (queries answer false / none).
  std::string fail_with;

  // Each accessor returns a copy taken under the lock, so a test can inspect the copy while other
  // threads keep calling the shell.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::map<TrayItem, std::string> tray_texts() const {
    std::lock_guard lock(mutex_);
    return tray_texts_;
  }
  std::string tooltip() const {
    std::lock_guard lock(mutex_);
    return tooltip_;
  }
  // Clears only the call and event logs; tray texts, tooltip, created windows and every query
  // field keep their values.
  void clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    events_.clear();
  }

  // Queries are not recorded, so they never appear in `calls()`.
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mutex_);
    return fail_with.empty() && windows.contains(std::string(label));
  }
  ShellResult show_window(std::string_view label) override {
    // The effect runs inside `record` while the lock is held, and before this call returns, so the
    // by-reference capture of `label` is still valid.
    return record("show " + std::string(label), [&] { visible.insert(std::string(label)); });
  }
  ShellResult hide_window(std::string_view label) override {
    return record("hide " + std::string(label), [&] { visible.erase(std::string(label)); });
  }
  ShellResult unminimize_window(std::string_view label) override {
    return record("unminimize " + std::string(label), [&] { minimized.erase(std::string(label)); });
  }
  ShellResult minimize_window(std::string_view label) override {
    return record("minimize " + std::string(label), [&] { minimized.insert(std::string(label)); });
  }
  ShellResult focus_window(std::string_view label) override {
    return record("focus " + std::string(label), [&] { focused.insert(std::string(label)); });
  }
  bool is_window_visible(std::string_view label) override { return query(visible, label); }
  bool is_window_focused(std::string_view label) override { return query(focused, label); }
  bool is_window_minimized(std::string_view label) override { return query(minimized, label); }
  std::optional<std::string> window_url(std::string_view label) override {
    std::lock_guard lock(mutex_);
    if (!fail_with.empty()) return std::nullopt;
    auto it = urls.find(std::string(label));
    if (it == urls.end()) return std::nullopt;
    return it->second;
  }
  ShellResult navigate_window(std::string_view label, std::string_view url) override {
    return record("navigate " + std::string(label) + " " + std::string(url),
                  [&] { urls[std::string(label)] = std::string(url); });
  }
  // Registers the window and its url, and marks it visible when the description asks. Focus and
  // minimized state are left alone.
  ShellResult create_window(const WindowDescription& d) override {
    return record("create " + d.label + " " + d.url, [&] {
      windows.insert(d.label);
      urls[d.label] = d.url;
      if (d.visible) visible.insert(d.label);
      created_.push_back(d);
    });
  }
  ShellResult save_window_state(unsigned flags) override {
    return record("save-window-state " + std::to_string(flags), [] {});
  }
  ShellResult emit_event(std::string_view label, std::string_view name,
                         std::string_view payload) override {
    return record("emit " + std::string(label) + " " + std::string(name) + " " + std::string(payload),
                  [&] { events_.push_back({std::string(label), std::string(name), std::string(payload)}); });
  }
  std::optional<TrayDescription> tray;
  std::map<TrayItem, bool> marks;
  bool marks_fail = false;

  ShellResult create_tray(const TrayDescription& description) override {
    return record("create-tray " + description.id, [&] { tray = description; });
  }
  bool tray_available() override {
    std::lock_guard lock(mutex_);
    return tray_host;
  }
  // Gives none when `marks_fail` or `fail_with` is set; an item that was never marked counts as
  // unchecked.
  std::optional<bool> tray_item_checked(TrayItem item) override {
    std::lock_guard lock(mutex_);
    if (marks_fail || !fail_with.empty()) return std::nullopt;
    auto it = marks.find(item);
    return it == marks.end() ? false : it->second;
  }
  ShellResult set_tray_item_text(TrayItem item, std::string_view text) override {
    return record("tray-text " + item_name(item) + " " + std::string(text),
                  [&] { tray_texts_[item] = std::string(text); });
  }
  ShellResult set_tray_item_checked(TrayItem item, bool checked) override {
    return record("tray-checked " + item_name(item) + " " + (checked ? "true" : "false"),
                  [&] { marks[item] = checked; });
  }
  ShellResult set_tray_item_enabled(TrayItem item, bool enabled) override {
    return record("tray-enabled " + item_name(item) + " " + (enabled ? "true" : "false"), [] {});
  }
  ShellResult set_tray_tooltip(std::string_view text) override {
    return record("tooltip " + std::string(text), [&] { tooltip_ = std::string(text); });
  }
  ShellResult open_link(std::string_view url) override {
    return record("open-link " + std::string(url), [] {});
  }
  // Answers at once; `hold_notifications` keeps the answers back until `answer_notifications`.
  void notify(std::string_view title, std::string_view body, std::function<void(ShellResult)> done) override {
    // The call is recorded and its result fixed now, even when the answer is held: a later change
    // to `fail_with` does not alter a held answer. `done` runs outside the lock, so it can call
    // back into the shell without deadlocking on the non-recursive mutex.
    ShellResult result = record("notify " + std::string(title) + " | " + std::string(body), [] {});
    {
      std::lock_guard lock(mutex_);
      if (hold_notifications) {
        held_notifications_.push_back([done, result] { if (done) done(result); });
        return;
      }
    }
    if (done) done(result);
  }
  bool hold_notifications = false;
  // The held answers are swapped out under the lock and run outside it, so an answer that notifies
  // again is held again while `hold_notifications` stays set.
  void answer_notifications() {
    std::vector<std::function<void()>> held;
    {
      std::lock_guard lock(mutex_);
      held.swap(held_notifications_);
    }
    for (auto& answer : held) answer();
  }
  std::expected<bool, std::string> autostart_enabled() override {
    std::lock_guard lock(mutex_);
    return autostart;
  }
  ShellResult set_autostart(bool enabled) override {
    return record(std::string("set-autostart ") + (enabled ? "true" : "false"),
                  [&] { if (autostart) autostart = enabled; });
  }
  // Only recorded: the process neither exits nor restarts.
  void exit(int code) override { (void)record("exit " + std::to_string(code), [] {}); }
  void restart() override { (void)record("restart", [] {}); }

  std::vector<WindowDescription> created() const {
    std::lock_guard lock(mutex_);
    return created_;
  }

  // Gives the names used in recorded call text, as in "tray-checked pause true". "?" covers a
  // value outside the listed items.
  static std::string item_name(TrayItem item) {
    switch (item) {
      case TrayItem::Now: return "now";
      case TrayItem::Pause: return "pause";
      case TrayItem::BaseProd: return "base-prod";
      case TrayItem::BaseDev: return "base-dev";
      case TrayItem::Autostart: return "autostart";
      case TrayItem::Update: return "update";
    }
    return "?";
  }

 private:
  template <class F>
  ShellResult record(std::string call, F effect) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    if (!fail_with.empty()) return std::unexpected(fail_with);
    effect();
    return {};
  }
  bool query(const std::set<std::string>& set, std::string_view label) {
    std::lock_guard lock(mutex_);
    return fail_with.empty() && set.contains(std::string(label));
  }

  // Mutable so that the const accessors can lock it.
  mutable std::mutex mutex_;
  std::vector<std::function<void()>> held_notifications_;
  std::vector<std::string> calls_;
  std::vector<RecordedEvent> events_;
  std::map<TrayItem, std::string> tray_texts_;
  std::string tooltip_;
  std::vector<WindowDescription> created_;
};

}  // namespace tovik::testing
