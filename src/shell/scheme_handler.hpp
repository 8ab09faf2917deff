// The "tovik" scheme: the local pages served from the compiled-in page table on
// "tovik://localhost/...". The scheme is secure (the pages count as a secure context) and
// local (remote pages can neither load nor navigate to it), and requests that a foreign
// origin starts are refused, so only the program and the local pages themselves reach it.
#pragma once

#include <QWebEngineUrlSchemeHandler>

#include "shell/page_table.hpp"

class QWebEngineUrlRequestJob;

namespace tovik::shell {

// Must run before the QApplication exists.
void register_local_scheme();

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
  Q_OBJECT
 public:
  PageSchemeHandler(const PageTable& pages, QObject* parent);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const PageTable& pages_;
};

}  // namespace tovik::shell
