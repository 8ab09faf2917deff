// The tray icon and its menu, built from the core's description: items, check items,
// separators and one level of submenus. Menu clicks and icon clicks go to the core's hooks;
// the right click opens the menu. The items that change at run time are kept by handle.
#pragma once

#include <QIcon>
#include <QObject>

#include <map>
#include <memory>

#include "model/shell.hpp"
#include "app/shell_hooks.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tovik::shell {

class Tray : public QObject {
  Q_OBJECT
 public:
  Tray(const TrayDescription& description, const QIcon& icon, std::function<ShellHooks*()> hooks);
  ~Tray() override;

  QAction* item(TrayItem handle) const;
  void set_tooltip(const QString& text);
  // Shows the icon once more, in a system tray that appeared after it was made.
  void show_again();
  QMenu& menu() { return *menu_; }

 private:
  void add_entries(QMenu& menu, const std::vector<TrayMenuEntry>& entries);

  std::function<ShellHooks*()> hooks_;
  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::map<TrayItem, QAction*> items_;  // owned by the menu
};

}  // namespace tovik::shell
