// What the reader's web page may load and where its links go. The page fetches nothing by itself:
// its document comes through our own scheme, inline parts ("cid:") from the core, remote images
// ("x-remote:") only once the user allowed them, and a guard on the profile refuses every other
// load. Links come back here: the app's own ("x-attachment:", "x-rsvp:", "x-join:") act only when
// they name something of the open conversation; web and mail links open outside after asking.
#pragma once

#include <QObject>
#include <QUrl>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlSchemeHandler>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "bridge-client/core.h"
#include "platform/executor/executor.h"

namespace vorel::views {

// The scheme the thread document is served through.
inline constexpr char kPageScheme[] = "x-reader";
// Its one host.
inline constexpr char kPageHost[] = "reader";

// Registers the reader's URL schemes with the web engine; again does nothing. It must run before
// the engine starts: the reader's engine calls it as it loads (reader_engine.h).
void registerReaderSchemes();

// A decimal signed 64-bit number: an optional "+" or "-" and digits, nothing else.
std::optional<int64_t> decimalId(std::string_view text);
// A decimal unsigned 32-bit number: an optional "+" and digits, nothing else.
std::optional<uint32_t> decimalIndex(std::string_view text);

// What an "x-attachment:" link names: one attachment, or all of a message's.
struct AttachmentLink {
  int64_t message = 0;
  std::optional<uint32_t> index;  // none: save all
  bool operator==(const AttachmentLink&) const = default;
};
// Reads "x-attachment:<message>/<index>" or "x-attachment:<message>/all"; none when malformed.
std::optional<AttachmentLink> attachmentLink(std::string_view url);

// What an "x-rsvp:" link names: an invitation's message and one action word.
struct RsvpLink {
  int64_t message = 0;
  std::string action;
  bool operator==(const RsvpLink&) const = default;
};
std::optional<RsvpLink> rsvpLink(std::string_view url);

// What a "cid:" address names: a message and one of its inline parts' content ids.
struct InlinePartRef {
  int64_t message = 0;
  std::string contentId;
  bool operator==(const InlinePartRef&) const = default;
};
std::optional<InlinePartRef> inlinePartRef(std::string_view url);

// A document's remote images are "x-remote:<load>/<web address>", `load` being a token of that
// one document load: the engine keeps images it fetched by address, and another load must never
// find one there that its user did not allow.
std::string newLoadToken();
// The web address behind "x-remote:<load>/<address>" when the token is `load` and the address
// an http or https one.
std::optional<QUrl> remoteTarget(std::string_view url, std::string_view load);

// The addresses of a card's meeting link: its "url" item, the meeting's web address, and its
// "app" item, the meeting application's own. Which of them opens is the calendar's rule for
// joining, the same as for the calendar's Join.
struct MeetingLink {
  std::string web;
  std::optional<std::string> app;
  bool operator==(const MeetingLink&) const = default;
};
std::optional<MeetingLink> meetingLink(const QUrl& url);

// The messages, listed attachments, card links and invitations of one conversation, read from
// the document the core rendered for it and from its invitation records. Mail cannot add to them:
// the core's sanitiser strips the reader's classes and the app's link schemes from mail.
struct ConversationLinks {
  std::set<int64_t> messages;
  std::set<std::pair<int64_t, uint32_t>> attachments;
  std::set<int64_t> saveAll;
  std::set<int64_t> invitations;
  // Every action a card of this conversation offers, invitation or not (a cancellation's
  // Remove from calendar, an added meeting's Update).
  std::set<std::pair<int64_t, std::string>> cardLinks;

  static ConversationLinks of(const client::ThreadView& thread);
  // The messages whose bodies the core's document holds.
  static std::set<int64_t> messagesIn(std::string_view html);
  bool names(const AttachmentLink& link) const;
  bool names(const RsvpLink& link) const {
    return invitations.contains(link.message) || cardLinks.contains({link.message, link.action});
  }
};

// The state the image handlers follow: the core, the main thread their answers hop to, and
// whether remote images of the shown conversation may load.
class ImageSource {
 public:
  client::CoreApi* core = nullptr;
  platform::MainThread* main = nullptr;
  bool allowsRemote = false;
  // The shown document's load token; remote addresses of any other load are refused.
  std::string load;
  // The shown document's messages; "cid:" addresses of any other message get the empty image.
  std::set<int64_t> messages;
  // A remote image larger than this is not shown.
  size_t maxRemoteBytes = 8 * 1024 * 1024;
  // Held by pending answers; false once the page is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// The callbacks the hosting view fills in; each does nothing while empty.
class LinkActions {
 public:
  std::function<void(int64_t message, uint32_t index)> onAttachment;
  std::function<void(int64_t message)> onSaveAll;
  std::function<void(int64_t message, const std::string& action)> onRsvp;
  std::function<void(int64_t message, bool open)> onToggle;
  // Asks "Open this link?"; true to open. A modal dialog unless a test replaces it.
  std::function<bool(const QUrl& url)> confirm;
  // Hands a web or mail address to the desktop.
  std::function<void(const QUrl& url)> open;
  // Joins a card's meeting.
  std::function<void(const MeetingLink& link)> join;
  // What the app's links may name: the open conversation's.
  ConversationLinks shown;

  // A link the user activated in the page.
  void activate(const QUrl& url) const;
  // Asks, then opens a web or mail address; other schemes are never opened.
  void confirmOpen(const QUrl& url) const;
};

// Serves the one thread document the page shows.
class PageDocuments final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  // Keeps `html` as the document and returns the address it loads from; the previous document
  // is dropped.
  QUrl put(std::string html);
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  uint64_t next_ = 0;
  QUrl url_;
  std::shared_ptr<const std::string> html_;
};

// "cid:" loads: the inline part of a shown message from the core, or an empty image.
class InlineImages final : public QWebEngineUrlSchemeHandler {
 public:
  InlineImages(std::shared_ptr<ImageSource> source, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), source_(std::move(source)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  std::shared_ptr<ImageSource> source_;
};

// "x-remote:" loads: fetched off the main thread only while allowed, and shown only when the
// server answered 2xx with an image of bounded size; an empty image otherwise.
class RemoteImages final : public QWebEngineUrlSchemeHandler {
 public:
  RemoteImages(std::shared_ptr<ImageSource> source, QObject* parent)
      : QWebEngineUrlSchemeHandler(parent), source_(std::move(source)) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;
  // How many fetches went to the network, for tests.
  int fetches() const { return fetches_; }

 private:
  std::shared_ptr<ImageSource> source_;
  int fetches_ = 0;
};

// The app's link schemes are navigations the page decides on; a load of one is refused.
class RefusedScheme final : public QWebEngineUrlSchemeHandler {
 public:
  using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
  void requestStarted(QWebEngineUrlRequestJob* job) override;
};

// Blocks every load of the profile but the page's document, "about:", "cid:", "data:" and
// "x-remote:".
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
 public:
  using QWebEngineUrlRequestInterceptor::QWebEngineUrlRequestInterceptor;
  void interceptRequest(QWebEngineUrlRequestInfo& info) override;
  static bool allows(const QUrl& url);
};

// The page's one message back: a message was expanded or collapsed. Reached through the web
// channel from the app's own script world.
class ToggleMessages final : public QObject {
  Q_OBJECT

 public:
  ToggleMessages(std::shared_ptr<LinkActions> links, QObject* parent)
      : QObject(parent), links_(std::move(links)) {}
  Q_INVOKABLE void toggle(const QString& id, bool open);

 private:
  std::shared_ptr<LinkActions> links_;
};

}  // namespace vorel::views
