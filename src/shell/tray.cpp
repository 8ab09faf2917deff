/*
 * Builds the tray menu recursively from the core's description, shows the icon, and forwards menu
 * triggers and icon activations to the core's hooks. The hooks are fetched at each event, and a
 * null result drops that event. Actions that carry a handle are recorded in `items_` so that
 * `item()` can find them later to change them. `show_again` hides the icon and shows it once more.
 */
#include "shell/tray.hpp"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "shell/qt_text.hpp"

namespace tovik::shell {

Tray::Tray(const TrayDescription& d, const QIcon& icon, std::function<ShellHooks*()> hooks)
    : hooks_(std::move(hooks)), menu_(std::make_unique<QMenu>()), icon_(std::make_unique<QSystemTrayIcon>(icon)) {
  add_entries(*menu_, d.menu);
  icon_->setToolTip(qstr(d.tooltip));
  // The menu opens on the right click; a left click is an icon event for the core.
  icon_->setContextMenu(menu_.get());
  // Each handled reason maps to one event with the button released: Trigger is a left click,
  // DoubleClick a left double click, MiddleClick a middle click and Context a right click. Any
  // other reason is dropped.
  connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    ShellHooks* hooks = hooks_();
    if (!hooks) return;
    TrayIconEvent event;
    switch (reason) {
      case QSystemTrayIcon::Trigger: event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left, TrayIconEvent::State::Released}; break;
      case QSystemTrayIcon::DoubleClick: event = {TrayIconEvent::Kind::DoubleClick, TrayIconEvent::Button::Left, TrayIconEvent::State::Released}; break;
      case QSystemTrayIcon::MiddleClick: event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle, TrayIconEvent::State::Released}; break;
      case QSystemTrayIcon::Context: event = {TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right, TrayIconEvent::State::Released}; break;
      default: return;
    }
    hooks->on_tray_icon(event);
  });
  icon_->show();
}

Tray::~Tray() = default;

void Tray::add_entries(QMenu& menu, const std::vector<TrayMenuEntry>& entries) {
  for (const TrayMenuEntry& entry : entries) {
    switch (entry.kind) {
      case TrayMenuEntry::Kind::Separator: menu.addSeparator(); break;
      case TrayMenuEntry::Kind::Submenu: {
        QMenu* sub = menu.addMenu(qstr(entry.label));  // owned by `menu`
        sub->setEnabled(entry.enabled);
        add_entries(*sub, entry.children);
        break;
      }
      case TrayMenuEntry::Kind::Item:
      case TrayMenuEntry::Kind::Check: {
        QAction* action = menu.addAction(qstr(entry.label));  // owned by `menu`
        action->setEnabled(entry.enabled);
        if (entry.kind == TrayMenuEntry::Kind::Check) {
          // Qt flips the mark before `triggered`, so the core reads the new value.
          action->setCheckable(true);
          action->setChecked(entry.checked);
        }
        // A later entry with the same handle replaces the earlier one, so `item()` returns the
        // last action built for that handle.
        if (entry.handle) items_[*entry.handle] = action;
        // The id is copied by value into the lambda, so the connection keeps its own string after
        // `entries` is gone.
        const std::string id = entry.id;
        connect(action, &QAction::triggered, this, [this, id] {
          if (ShellHooks* hooks = hooks_()) hooks->on_tray_menu(id);
        });
        break;
      }
    }
  }
}

// Gives `nullptr` for a handle that no built item carried.
QAction* Tray::item(TrayItem handle) const {
  auto it = items_.find(handle);
  return it == items_.end() ? nullptr : it->second;
}

void Tray::set_tooltip(const QString& text) { icon_->setToolTip(text); }

void Tray::show_again() {
  icon_->hide();
  icon_->show();
}

}  // namespace tovik::shell
