#include "shell/run.hpp"

#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QStandardPaths>
#include <QWindow>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "app/windows.hpp"
#include "config/config.hpp"
#include "platform/autostart.hpp"
#include "shell/qt_shell.hpp"
#include "shell/qt_text.hpp"
#include "shell/scheme_handler.hpp"
#include "shell/single_instance.hpp"
#include "shell/window_state.hpp"

namespace tovik::shell {
namespace {

void building_failed(const std::string& error) {
  std::cerr << "error while building " << config::kDisplayName << ": " << error << "\n";
}

std::filesystem::path folder(QStandardPaths::StandardLocation location) {
  return QDir(QStandardPaths::writableLocation(location)).absolutePath().toStdString();
}

// The windows' class (WM_CLASS) is the product's name, which task bars show where they find no
// desktop entry. The X11 platform takes the class from the application's name once, when the
// first native window is made, and keeps it for every later window; so a first window is made
// under the product's name, and the name then goes back to the application identifier, which
// names every per-user folder that the toolkit and the web engine use (as it always has).
void fix_window_class() {
  QCoreApplication::setApplicationName(qstr(config::kProductName));
  {
    QWindow first;
    first.create();
  }
  QCoreApplication::setApplicationName(qstr(config::kAppIdentifier));
}

}  // namespace

int run_application(int argc, char** argv, const PageTable& pages, const HooksFactory& make_hooks) {
  // Qt takes its own options out of argv; the hand-over and a restart use what was given.
  const std::vector<std::string> args(argv, argv + argc);
  std::vector<std::string> exec_args = args;

  register_local_scheme();
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);  // the web engine asks for it
  QApplication app(argc, argv);
  QApplication::setApplicationName(qstr(config::kAppIdentifier));
  QApplication::setApplicationVersion(qstr(config::kVersion));
  // The desktop file name ties the windows to the desktop entry that the build installs
  // (data/example.tovik.desktop.desktop.in), whose StartupWMClass is their class.
  QApplication::setDesktopFileName(qstr(config::kAppIdentifier));
  fix_window_class();
  const std::string program = QCoreApplication::applicationFilePath().toStdString();

  // 1. Single instance: a second launch hands over and ends before any window exists.
  SingleInstance instance(QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation),
                          qstr(config::kAppIdentifier));
  switch (instance.claim(args, QDir::currentPath().toStdString())) {
    case SingleInstance::Outcome::HandedOver: return 0;
    case SingleInstance::Outcome::Failed: building_failed(utf8(instance.error())); return 1;
    case SingleInstance::Outcome::First: break;
  }

  // 2. Window state, 3. the settings folder, 4. start at login, 5.-6. notifications and links
  // (part of the shell itself).
  StartFolders folders{folder(QStandardPaths::AppDataLocation), folder(QStandardPaths::AppConfigLocation)};
  QtShellOptions options;
  options.pages = &pages;
  options.window_state_file = folders.config / kWindowStateFile;
  options.web_storage_folder = folders.data / "web";
  options.restore_flags = kWindowStateFlags;
  const std::shared_ptr<platform::Autostart> autostart = platform::make_autostart(
      {std::string(config::kAppIdentifier), std::string(config::kProductName), program,
       std::string(config::kAppIdentifier)});
  options.autostart_enabled = [autostart] { return autostart->is_enabled(); };
  options.set_autostart = [autostart](bool enabled) { return autostart->set_enabled(enabled); };

  int code = 0;
  bool restart = false;
  {
    QtShell shell(std::move(options));
    std::unique_ptr<ShellHooks> hooks = make_hooks(shell, folders);
    if (!hooks) {
      building_failed("the application core could not be built");
      return 1;
    }
    shell.set_hooks(hooks.get());
    shell.set_single_instance(&instance);
    shell.start(args);
    code = QApplication::exec();
    restart = shell.restart_requested();
    shell.set_hooks(nullptr);
    hooks.reset();  // the core's tasks end before the shell goes
  }
  if (!restart) return code;

  instance.release();
  std::vector<char*> argv_copy;
  for (std::string& arg : exec_args) argv_copy.push_back(arg.data());
  argv_copy.push_back(nullptr);
  ::execv(program.c_str(), argv_copy.data());
  std::cerr << "cannot restart " << config::kDisplayName << ": " << std::strerror(errno) << "\n";
  return 1;
}

}  // namespace tovik::shell
