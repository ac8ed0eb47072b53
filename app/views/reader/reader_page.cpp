// The reader's web page: its profile, settings, schemes, scripts and the documents it loads.
#include "app/views/reader/reader_page.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QTextBoundaryFinder>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <cstdio>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// Reports each opened or closed message, through the web channel, from the app's own world.
constexpr char kToggleScript[] = R"js(
(() => {
  let toggle = null;
  const waiting = [];
  new QWebChannel(qt.webChannelTransport, (channel) => {
    toggle = channel.objects.toggle;
    for (const [id, open] of waiting.splice(0)) toggle.toggle(id, open);
  });
  document.addEventListener("toggle", (e) => {
    const body = e.target.matches?.("details.vorel-message") && e.target.querySelector(":scope > .vorel-body");
    if (!body) return;
    const id = body.id.slice(1);
    if (toggle) toggle.toggle(id, e.target.open); else waiting.push([id, e.target.open]);
  }, true);
})();
)js";

// A function expression; expand() appends the argument list that calls it. A message's body has
// the id "m" plus the message id, and the lookup climbs from there to its details element. Ids the
// document lacks are skipped. A change of `open` fires the toggle event, so kToggleScript reports
// it like a click.
constexpr char kExpandScript[] = R"js(
((states) => {
  for (const [id, open] of Object.entries(states)) {
    const details = document.getElementById("m" + id)?.closest("details.vorel-message");
    if (details) details.open = open;
  }
})
)js";

// Reuses the style element show() put in the head, so repeated calls never pile up sheets.
// Appending an element already in the head moves it to the end, where its rules win over equally
// specific earlier ones.
constexpr char kThemeScript[] = R"js(
((css) => {
  const style = document.getElementById("vorel-theme") ?? document.createElement("style");
  style.id = "vorel-theme";
  style.textContent = css;
  document.head.appendChild(style);
})
)js";

// Answers one string: text length, text colour, then window width and height, such as "2 rgb(0, 0,
// 0) 800 600". The length is -1 when there is no body.
constexpr char kProbeScript[] =
    "[document.body ? document.body.innerText.length : -1, document.body ? "
    "getComputedStyle(document.body).color : '', innerWidth, innerHeight].join(' ')";

// The search resumes after the inserted text, because a replacement may contain `from` itself:
// show() puts a token behind a prefix it keeps, and would otherwise match it forever. `from` must
// not be empty.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Turns a value into a script literal with its quotes and line breaks escaped. A JSON document
// holds an array or object at its top, so the value travels in an array: "a" becomes ["a"], and
// the calling script takes it out with [0].
QString json(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

QString webChannelSource() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// Characters as a person counts them: a letter with its accents, or an emoji, is one.
size_t characters(const std::string& text) {
  const QString wide = QString::fromStdString(text);
  // Each call moves to the next grapheme boundary and gives its position, or -1 past the end, so
  // the number of positive answers is the count; empty text gives 0.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, wide);
  size_t count = 0;
  while (graphemes.toNextBoundary() > 0) ++count;
  return count;
}

// The probe's answer as the log writes it; "nil" when the script failed.
std::string probeText(const QVariant& probe) {
  return probe.isValid() ? probe.toString().toStdString() : "nil";
}

// QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves an
// earlier file whole. Failures are silent.
void writeFile(const QString& path, const QByteArray& bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(bytes);
  file.commit();
}

}  // namespace

// The page's navigation policy: only its own document loads; links go to the app's actions.
class ReaderPage::Page final : public QWebEnginePage {
 public:
  Page(QWebEngineProfile* profile, ReaderPage* owner)
      : QWebEnginePage(profile, owner), owner_(owner) {}

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    // load() arrives here as a typed navigation, and `pending_` must already hold its address. As
    // put() numbers every address, a navigation to an earlier document no longer matches;
    // subframes are refused too.
    if (isMainFrame && url == owner_->pending_ &&
        (type == NavigationTypeTyped || type == NavigationTypeOther)) {
      return true;
    }
    // The queued call holds its own share of the link actions, and is dropped if the owner is
    // destroyed before it runs.
    if (type == NavigationTypeLinkClicked) {
      // Acted on after the engine has its answer: a confirmation may run a dialog's loop.
      QMetaObject::invokeMethod(
          owner_, [links = owner_->links_, url] { links->activate(url); }, Qt::QueuedConnection);
    }
    return false;
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}

 private:
  ReaderPage* owner_;
};

ReaderPage::ReaderPage(QObject* parent)
    : QObject(parent),
      images_(std::make_shared<ImageSource>()),
      links_(std::make_shared<LinkActions>()) {
  // No storage name: off the record, nothing the page stores outlives it.
  profile_ = new QWebEngineProfile(this);
  profile_->setHttpCacheType(QWebEngineProfile::NoCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setSpellCheckEnabled(false);
  // The profile doesn't take ownership of its interceptor or scheme handlers, so each gets the
  // profile as its parent and lives just as long.
  profile_->setUrlRequestInterceptor(new RequestGuard(profile_));
  documents_ = new PageDocuments(profile_);
  remote_ = new RemoteImages(images_, profile_);
  profile_->installUrlSchemeHandler(kPageScheme, documents_);
  profile_->installUrlSchemeHandler("cid", new InlineImages(images_, profile_));
  profile_->installUrlSchemeHandler("x-remote", remote_);
  for (const char* scheme : {"x-attachment", "x-rsvp", "x-join"}) {
    profile_->installUrlSchemeHandler(scheme, new RefusedScheme(profile_));
  }

  page_ = new Page(profile_, this);
  auto* settings = page_->settings();
  using S = QWebEngineSettings;
  // Mail's own script never runs; the app's scripts live in their own world, which this leaves on.
  settings->setAttribute(S::JavascriptEnabled, false);
  for (auto off :
       {S::JavascriptCanOpenWindows, S::JavascriptCanAccessClipboard,
        S::LocalContentCanAccessRemoteUrls, S::LocalContentCanAccessFileUrls, S::PluginsEnabled,
        S::FullScreenSupportEnabled, S::ScreenCaptureEnabled, S::WebGLEnabled,
        S::Accelerated2dCanvasEnabled, S::AutoLoadIconsForPage, S::FocusOnNavigationEnabled,
        S::ErrorPageEnabled, S::HyperlinkAuditingEnabled, S::DnsPrefetchEnabled,
        S::PdfViewerEnabled, S::NavigateOnDropEnabled, S::AllowRunningInsecureContent,
        S::AllowGeolocationOnInsecureOrigins, S::LinksIncludedInFocusChain}) {
    settings->setAttribute(off, false);
  }
  settings->setAttribute(S::PlaybackRequiresUserGesture, true);
  settings->setAttribute(S::WebRTCPublicInterfacesOnly, true);
  settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

  channel_ = new QWebChannel(this);
  // The name "toggle" is the one kToggleScript looks up in channel.objects.
  channel_->registerObject("toggle", new ToggleMessages(links_, channel_));
  page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
  QWebEngineScript toggle;
  toggle.setName("vorel-toggle");
  // Qt's channel script comes first because it defines the QWebChannel class the toggle script
  // constructs. Both run in the world the channel was set on, the one where its transport exists.
  toggle.setSourceCode(webChannelSource() + kToggleScript);
  toggle.setInjectionPoint(QWebEngineScript::DocumentCreation);
  toggle.setWorldId(QWebEngineScript::ApplicationWorld);
  toggle.setRunsOnSubFrames(false);
  page_->scripts().insert(toggle);

  connect(page_, &QWebEnginePage::scrollPositionChanged, this, [this] {
    if (onScrolled) onScrolled();
  });
  connect(page_, &QWebEnginePage::loadingChanged, this,
          [this](const QWebEngineLoadingInfo& info) { loadingChanged(info); });
  // An empty document of the reader's site starts its renderer now, before the first
  // conversation needs it.
  pending_ = documents_->put("<!DOCTYPE html><html><head></head><body></body></html>");
  // `loading_` is still false here, so loadingChanged() ignores this document's events and no
  // callback runs for it.
  page_->load(pending_);
}

// Clearing `alive` first makes image answers still queued for the main thread drop themselves.
// Page and profile are both children of this object, so they are deleted by hand to fix their
// order.
ReaderPage::~ReaderPage() {
  *images_->alive = false;
  // The page goes before the profile it was made in.
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
}

// Only the background changes at once; the loaded document keeps its colours until applyTheme() or
// the next show().
void ReaderPage::setTheme(const app::ThemePair& pair, app::ThemeMode mode) {
  theme_ = pair;
  mode_ = mode;
  page_->setBackgroundColor(qcolor(pair[mode].reader));
}

void ReaderPage::show(const std::string& html, std::function<void()> then,
                      const std::string& debugFolder) {
  std::string document = html;
  if (images_->allowsRemote) replaceAll(document, "<body>", R"(<body class="vorel-images">)");
  // The serialiser escapes quotes in text, so this only ever meets image sources.
  images_->load = newLoadToken();
  // "cid:" requests are answered only for these messages, so the set must be in place before the
  // load starts.
  images_->messages = ConversationLinks::messagesIn(document);
  replaceAll(document, R"(src="x-remote:)", R"(src="x-remote:)" + images_->load + "/");
  if (const size_t head = document.find("</head>"); head != std::string::npos) {
    // Only the head has its colour scheme conditions resolved; the body stays as it is. The theme
    // goes in last, after the head's own styles. A document without "</head>" loads without
    // either.
    document = ReaderStyle::resolveScheme(std::string_view(document).substr(0, head), mode_) +
               R"(<style id="vorel-theme">)" + ReaderStyle::themeCSS(theme_, mode_) + "</style>" +
               document.substr(head);
  }
  // A load this document replaces is cut short: it still ends, with its `then` and its debug
  // files, as a failed one does.
  if (loading_) endLoad("load error stopped before it finished: another document replaced it\n");
  // These members belonged to the replaced load until now: endLoad() above still needed its text,
  // callback and folder.
  loaded_ = document;
  then_ = std::move(then);
  debugFolder_ = debugFolder;
  debugLog_.clear();
  if (!debugFolder_.empty()) debugLog_ = "html " + std::to_string(characters(loaded_)) + " chars\n";
  pending_ = documents_->put(std::move(document));
  loading_ = true;
  page_->load(pending_);
}

void ReaderPage::loadingChanged(const QWebEngineLoadingInfo& info) {
  // Drops events of the constructor's empty document and late ones of a replaced document. If
  // thread/3 replaces thread/2, show() has already ended thread/2, and its stop event must not end
  // thread/3.
  if (!loading_ || info.url() != pending_) return;
  const auto status = info.status();
  if (status == QWebEngineLoadingInfo::LoadStartedStatus) {
    if (!debugFolder_.empty()) debugLog_ += "event started\n";
    return;
  }
  if (status == QWebEngineLoadingInfo::LoadSucceededStatus) {
    endLoad("event finished\n");
    return;
  }
  const QString why = status == QWebEngineLoadingInfo::LoadStoppedStatus
                          ? QStringLiteral("stopped before it finished")
                          : QString("%1 (%2)").arg(info.errorString()).arg(info.errorCode());
  endLoad("load error " + why.toStdString() + "\n");
}

void ReaderPage::endLoad(const std::string& lastEvent) {
  loading_ = false;
  auto then = std::move(then_);
  // The state is cleared before the callback runs, so a callback that calls show() starts a fresh
  // load and its new `then_` is not wiped. A moved-from std::function has no specified value,
  // hence the explicit reset.
  then_ = nullptr;
  if (!debugFolder_.empty()) {
    debugLog_ += lastEvent;
    const QString folder = QString::fromStdString(debugFolder_);
    const QByteArray html = QByteArray::fromStdString(loaded_);
    // The probe answers later, when the members may describe another load, so the lambda takes
    // copies. `then` does not wait for these files.
    runScript(kProbeScript, [folder, log = debugLog_, html, url = pending_](const QVariant& probe) {
      const std::string text =
          log + "probe " + probeText(probe) + "\nurl " + url.toString().toStdString() + "\n";
      writeFile(folder + "/readerdebug.txt", QByteArray::fromStdString(text));
      writeFile(folder + "/readerdebug.html", html);
    });
  }
  if (then) then();
}

void ReaderPage::expand(const std::map<int64_t, bool>& states) {
  QJsonObject map;
  // Ids become text keys, so large ones keep all their digits: message 7 opened gives
  // [{"7":true}][0] as the script's argument.
  for (const auto& [id, open] : states) map.insert(QString::number(id), open);
  runScript(QString(kExpandScript) + "(" + json(map) + "[0])");
}

void ReaderPage::applyTheme() {
  page_->setBackgroundColor(qcolor(theme_[mode_].reader));
  runScript(QString(kThemeScript) + "(" +
            json(QString::fromStdString(ReaderStyle::themeCSS(theme_, mode_))) + "[0])");
}

// Runs in the app's world, since the main world has scripts off. The result reaches `done` later,
// not before this returns.
void ReaderPage::runScript(const QString& script, std::function<void(const QVariant&)> done) {
  if (done) {
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, done);
  } else {
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld);
  }
}

}  // namespace vorel::views
