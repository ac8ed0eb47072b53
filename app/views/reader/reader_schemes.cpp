// The reader's schemes and its request guard: the web engine's side, loaded with the engine.
#include "app/views/reader/reader_schemes.h"

#include <QBuffer>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrlQuery>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

#include "app/views/kit/qt_text.h"
#include "platform/http/http.h"

namespace vorel::views {

namespace {

// The empty image every refused or failed load gets, so the page never sees a failed load.
void replyEmpty(QWebEngineUrlRequestJob* job) {
  auto* buffer = new QBuffer(job);
  buffer->open(QIODevice::ReadOnly);
  job->reply("image/gif", buffer);
}

void replyBytes(QWebEngineUrlRequestJob* job, const QByteArray& mime, QByteArray bytes) {
  auto* buffer = new QBuffer(job);
  buffer->setData(bytes);
  buffer->open(QIODevice::ReadOnly);
  job->reply(mime, buffer);
}

// The type a reply names without its parameters, or "image/gif" when it names none.
std::string imageTypeOf(const std::string& contentType) {
  std::string type = contentType.substr(0, contentType.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  while (!type.empty() && type.front() == ' ') type.erase(type.begin());
  return type.empty() ? "image/gif" : type;
}

}  // namespace

void registerReaderSchemes() {
  using Flag = QWebEngineUrlScheme::Flag;
  // The document and the image schemes count as secure, so the page is never mixed content;
  // the link schemes are registered only so that a click on one is a navigation we decide on,
  // never a hand-off to some other program.
  const struct {
    const char* name;
    QWebEngineUrlScheme::Flags flags;
  } schemes[] = {
      {kPageScheme, Flag::SecureScheme}, {"cid", Flag::SecureScheme},
      {"x-remote", Flag::SecureScheme},  {"x-attachment", Flag::SecureScheme},
      {"x-rsvp", Flag::SecureScheme},    {"x-join", Flag::SecureScheme},
  };
  for (const auto& s : schemes) {
    if (QWebEngineUrlScheme::schemeByName(s.name).name() == s.name) continue;
    QWebEngineUrlScheme scheme(s.name);
    // The document's scheme has one fixed host: every conversation is then the same site, and
    // the engine keeps its renderer from one to the next instead of starting another.
    scheme.setSyntax(s.name == std::string_view(kPageScheme) ? QWebEngineUrlScheme::Syntax::Host
                                                             : QWebEngineUrlScheme::Syntax::Path);
    scheme.setFlags(s.flags);
    QWebEngineUrlScheme::registerScheme(scheme);
  }
}

QUrl PageDocuments::put(std::string html) {
  html_ = std::make_shared<const std::string>(std::move(html));
  url_ = QUrl(QString("%1://%2/thread/%3").arg(kPageScheme, kPageHost).arg(++next_));
  return url_;
}

void PageDocuments::requestStarted(QWebEngineUrlRequestJob* job) {
  if (!html_ || job->requestUrl() != url_ || job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  replyBytes(job, "text/html", QByteArray(html_->data(), static_cast<qsizetype>(html_->size())));
}

void InlineImages::requestStarted(QWebEngineUrlRequestJob* job) {
  const auto ref = inlinePartRef(urlText(job->requestUrl()));
  // Mail names other messages' parts only to read them, or to make the core fetch them.
  if (!source_->core || !source_->main || !ref || !source_->messages.contains(ref->message)) {
    return replyEmpty(job);
  }
  QPointer<QWebEngineUrlRequestJob> pending(job);
  source_->core->inlineImage(ref->message, ref->contentId,
                             [main = source_->main, alive = source_->alive,
                              pending](client::Outcome<client::AttachmentData> part) {
                               // The core answers on one of its own threads; the job lives on the
                               // main thread.
                               main->post([alive, pending, part = std::move(part)] {
                                 if (!*alive || !pending) return;
                                 if (!part) return replyEmpty(pending);
                                 replyBytes(
                                     pending, QByteArray::fromStdString(part->mimeType),
                                     QByteArray(reinterpret_cast<const char*>(part->bytes.data()),
                                                static_cast<qsizetype>(part->bytes.size())));
                               });
                             });
}

void RemoteImages::requestStarted(QWebEngineUrlRequestJob* job) {
  const auto target = remoteTarget(urlText(job->requestUrl()), source_->load);
  // Nothing goes to the network before the user allowed this conversation's images.
  if (!source_->allowsRemote || !source_->main || !target) return replyEmpty(job);
  ++fetches_;
  QPointer<QWebEngineUrlRequestJob> pending(job);
  platform::HttpRequest request;
  request.url = target->toString(QUrl::FullyEncoded).toStdString();
  request.maxBytes = source_->maxRemoteBytes;
  request.timeout = std::chrono::seconds(20);
  auto* main = source_->main;
  main->background([main, alive = source_->alive, pending, request] {
    auto answer = std::make_shared<platform::HttpResponse>(platform::httpGet(request));
    main->post([alive, pending, answer] {
      if (!*alive || !pending) return;
      // The bytes go to the page with the server's type whatever its status, as a browser's
      // image load does: the page's decoder draws what is an image. A load that failed or went
      // past the cap hands over nothing.
      if (!answer->error.empty() || answer->status == 0 || answer->tooLarge) {
        return replyEmpty(pending);
      }
      const std::string type = imageTypeOf(answer->contentType);
      replyBytes(pending, QByteArray::fromStdString(type), QByteArray::fromStdString(answer->body));
    });
  });
}

void RefusedScheme::requestStarted(QWebEngineUrlRequestJob* job) {
  job->fail(QWebEngineUrlRequestJob::RequestDenied);
}

bool RequestGuard::allows(const QUrl& url) {
  const QString scheme = url.scheme().toLower();
  return scheme == kPageScheme || scheme == "about" || scheme == "cid" || scheme == "data" ||
         scheme == "x-remote";
}

void RequestGuard::interceptRequest(QWebEngineUrlRequestInfo& info) {
  if (!allows(info.requestUrl())) info.block(true);
}

void ToggleMessages::toggle(const QString& id, bool open) {
  const auto message = decimalId(id.toStdString());
  if (!message || !links_->onToggle) return;
  links_->onToggle(*message, open);
}

}  // namespace vorel::views
