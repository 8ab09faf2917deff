// The yardstick of the program's idle and start-up figures: a bare web-engine window of the
// main window's size (420 × 720) on about:blank, nothing else. On its first finished load it
// writes "first-load <ns>" (CLOCK_MONOTONIC) to standard output and then idles until killed.
// "--hidden" loads the page without showing the window, as the program does when it is
// started at login; another argument is the address to load instead of about:blank.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// steady_clock is CLOCK_MONOTONIC here, the clock the benchmark script reads.
long long monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  bool hidden = false;
  QUrl address(QStringLiteral("about:blank"));
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--hidden") == 0) hidden = true;
    else address = QUrl(QString::fromUtf8(argv[i]));
  }
  QApplication app(argc, argv);
  QWebEngineView view;
  view.resize(420, 720);
  bool reported = false;
  QObject::connect(&view, &QWebEngineView::loadFinished, [&reported](bool) {
    if (reported) return;
    reported = true;
    std::printf("first-load %lld\n", monotonic_ns());
    std::fflush(stdout);
  });
  view.load(address);
  if (!hidden) view.show();
  return app.exec();
}
