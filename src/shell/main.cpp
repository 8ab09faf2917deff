// The program's entry point: the Qt application, the settings and the main window.
#include <QApplication>
#include <QStandardPaths>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QDir>

#include "app/settings_store.hpp"
#include "config/config.hpp"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(tovik::config::kAppIdentifier.data(),
                                                     tovik::config::kAppIdentifier.size()));
  QApplication::setApplicationVersion(QString::fromUtf8(tovik::config::kVersion.data(),
                                                        tovik::config::kVersion.size()));

  const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
  const std::filesystem::path folder = QDir(data).absolutePath().toStdString();
  auto protector = tovik::platform::make_credential_protector(folder);
  tovik::SettingsStore store(folder, *protector);
  const tovik::Settings settings = tovik::load_settings(store);

  QWebEngineView view;
  view.setWindowTitle(QStringLiteral("Tovik"));
  view.resize(420, 720);
  view.page()->setBackgroundColor(Qt::black);
  view.setStyleSheet(QStringLiteral("background: #000;"));
  view.setHtml(QStringLiteral(
      "<!doctype html><html><body style=\"background:#0b0b0f;color:#eee;font-family:sans-serif\">"
      "<h1>Tovik</h1><p>Starting&hellip;</p><p id=\"site\"></p></body></html>"));
  view.show();

  // A smoke test asks the program to quit on its own once the page has loaded.
  if (app.arguments().contains(QStringLiteral("--quit-after-load"))) {
    QObject::connect(&view, &QWebEngineView::loadFinished, &app, [](bool) { QApplication::quit(); });
  }
  (void)settings;
  return app.exec();
}
