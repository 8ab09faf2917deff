/*
 * Registers the local scheme and serves its requests from the compiled-in page table. Each request
 * is checked for method, initiator, host and port before `serve_page` looks up its path, and the
 * reply carries the page's MIME type and body.
 */
#include "shell/scheme_handler.hpp"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include "config/config.hpp"
#include "shell/qt_text.hpp"

namespace tovik::shell {
namespace {

// An origin counts as local only with the local scheme, the local host and no explicit port. The
// same host with port 8080, for example, counts as foreign.
bool is_local_origin(const QUrl& url) {
  return url.scheme() == qstr(config::kLocalScheme) && url.host() == qstr(config::kLocalHost) && url.port() == -1;
}

}  // namespace

void register_local_scheme() {
  QWebEngineUrlScheme scheme(QByteArray(config::kLocalScheme.data(), config::kLocalScheme.size()));
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setDefaultPort(QWebEngineUrlScheme::PortUnspecified);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme);
  QWebEngineUrlScheme::registerScheme(scheme);
}

PageSchemeHandler::PageSchemeHandler(const PageTable& pages, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), pages_(pages) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  // The program's own navigations carry no initiator; the pages' sub-resources carry theirs.
  const QUrl initiator = job->initiator();
  // Only GET is served, and a request that another origin started is refused before its URL is
  // even read.
  if (job->requestMethod() != "GET" || (!initiator.isEmpty() && !is_local_origin(initiator))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const QUrl url = job->requestUrl();
  if (url.host() != qstr(config::kLocalHost) || url.port() != -1) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // An unknown path fails the same way as a wrong host or an explicit port: `UrlNotFound`.
  auto page = serve_page(pages_, utf8(url.path()));
  if (!page) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  // The job owns the buffer (Qt parent) and keeps it until the engine has read the body.
  auto* body = new QBuffer(job);
  body->setData(QByteArray(page->body.data(), static_cast<qsizetype>(page->body.size())));
  job->reply(QByteArray::fromStdString(page->mime), body);
}

}  // namespace tovik::shell
