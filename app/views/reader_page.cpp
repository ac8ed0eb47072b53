// The reader's web page: its profile, settings, schemes, scripts and the documents it loads.
#include "app/views/reader_page.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>

#include <cstdio>

#include "app/views/view_kit.h"

namespace vorel::views {

namespace ReaderStyle {

// Joins the colours into declarations such as "--bg:#1a2b3c; --tx:#00000a;" without braces, so
// themeCSS() can put them in a rule of its own. appCss() reads these names through var(), so a
// rename has to be made in both places.
std::string variables(const app::ThemeTokens& tokens) {
  const std::pair<const char*, app::Color> rows[] = {
      {"bg", tokens.reader},   {"tx", tokens.text},   {"tx2", tokens.text2}, {"tx3", tokens.text3},
      {"line2", tokens.line2}, {"fill", tokens.fill}, {"acc", tokens.accent}};
  std::string out;
  for (const auto& [name, color] : rows) {
    // The longest declaration, "--line2:#ffffff;", takes 16 characters and the closing null; a
    // longer variable name has to fit too, since snprintf would cut it off silently.
    char declaration[32];
    // The mask drops the bits above the 24 of the colour, which would print as extra digits:
    // 0xff1a2b3c becomes #1a2b3c. The padding keeps leading zeros, so 0x00000a becomes #00000a.
    std::snprintf(declaration, sizeof declaration, "--%s:#%06x;", name, color & 0xffffffu);
    if (!out.empty()) out += ' ';
    out += declaration;
  }
  return out;
}

// Writes the light colours as the plain rule and the dark ones behind a media condition, then
// settles that condition for the app's mode. In dark mode both rules match and the dark one wins
// because it comes later; in light mode the dark block never applies.
std::string themeCSS(const app::ThemePair& pair, app::ThemeMode mode) {
  const std::string both = ":root { " + variables(pair.light) +
                           " } @media (prefers-color-scheme: dark) { :root { " +
                           variables(pair.dark) + " } }";
  // The color-scheme property also gives the parts the engine draws itself, such as form controls,
  // the app's mode instead of the system's.
  return resolveScheme(both, mode) +
         " :root { color-scheme: " + (mode == app::ThemeMode::dark ? "dark" : "light") + "; }";
}

// Replaces each light or dark media condition by a width test with a fixed answer, so that styles
// follow the app's mode and not the system's. In light mode "@media (prefers-color-scheme: dark)"
// becomes "@media (min-width: 100000000px)", and a condition asking for light becomes "(min-width:
// 0px)". The rest of the text is kept as it is.
std::string resolveScheme(std::string_view head, app::ThemeMode mode) {
  static const QRegularExpression condition(R"(\(\s*prefers-color-scheme\s*:\s*(dark|light)\s*\))",
                                            QRegularExpression::CaseInsensitiveOption);
  // Match positions count UTF-16 units of this string, not bytes of head, so all cutting below is
  // done on the converted text.
  const QString text = QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size()));
  // Text without the phrase goes back unchanged, without running the expression.
  if (!text.contains("prefers-color-scheme", Qt::CaseInsensitive)) return std::string(head);
  const QString wanted = mode == app::ThemeMode::dark ? "dark" : "light";
  QString out;
  // End of the last match already handled; the text from here on is still to be copied.
  qsizetype copied = 0;
  for (auto it = condition.globalMatch(text); it.hasNext();) {
    const auto match = it.next();
    out += text.mid(copied, match.capturedStart() - copied);
    // Always true, and never true on any screen.
    out += match.captured(1).compare(wanted, Qt::CaseInsensitive) == 0 ? "(min-width: 0px)"
                                                                       : "(min-width: 100000000px)";
    copied = match.capturedEnd();
  }
  // The tail after the last match. When the phrase occurs but no condition matched, copied is
  // still 0 and this is the whole text.
  out += text.mid(copied);
  return out.toStdString();
}

// The sheet names no colours of its own but takes them from the variables of themeCSS(), so a
// theme change needs no new sheet. Its rule for x-remote images hides them unless the body has the
// class vorel-images, which show() adds when remote images are allowed.
const std::string& appCss() {
  static const std::string css = R"css(
html{background:var(--bg);color:var(--tx)}
body{margin:0;padding:0 56px 48px;background:var(--bg);color:var(--tx);font:13px/1.5 system-ui,"Inter","Cantarell","Noto Sans","DejaVu Sans",sans-serif;-webkit-font-smoothing:antialiased;overflow-wrap:break-word}
a{color:var(--acc)}
::selection{background:var(--fill)}
::-webkit-scrollbar{width:12px;height:12px}
::-webkit-scrollbar-track{background:transparent}
::-webkit-scrollbar-thumb{background:var(--line2);border-radius:6px;border:3px solid var(--bg)}
::-webkit-scrollbar-thumb:hover{background:var(--tx3)}
details.vorel-message{border-top:1px solid var(--line2)}
details.vorel-message:last-of-type{border-bottom:1px solid var(--line2)}
details.vorel-message>summary{list-style:none;display:flex;flex-wrap:wrap;align-items:baseline;column-gap:8px;padding:11px 0;cursor:default;user-select:none;outline:none}
details.vorel-message>summary::-webkit-details-marker{display:none}
details.vorel-message>summary:hover .vorel-from{color:var(--acc)}
.vorel-from{font-weight:600;color:var(--tx);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;max-width:40%}
.vorel-vip{font-size:10px;font-weight:600;letter-spacing:.3px;padding:0 5px;border-radius:4px;background:var(--fill);color:var(--tx2);line-height:16px;align-self:center}
.vorel-snippet{flex:1 1 0;min-width:0;color:var(--tx3);white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
details[open] .vorel-snippet{visibility:hidden}
.vorel-clip{display:inline-flex;align-items:center;gap:3px;color:var(--tx3);font-size:11.5px;align-self:center}
.vorel-date{margin-left:auto;color:var(--tx3);font-size:12px;white-space:nowrap;font-variant-numeric:tabular-nums}
.vorel-to,.vorel-sigline{display:none;flex-basis:100%;color:var(--tx3);font-size:12px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
details[open] .vorel-to,details[open] .vorel-sigline{display:block}
.vorel-sig{display:inline-flex;align-items:center;gap:3px;font-size:11px;color:var(--tx2);border:1px solid var(--line2);border-radius:4px;padding:0 5px;line-height:16px;align-self:center}
.vorel-warn{color:var(--acc)}
.vorel-body{padding:2px 0 22px;color:var(--tx);line-height:1.55}
.vorel-body img{max-width:100%;height:auto}
body:not(.vorel-images) .vorel-body img[src^="x-remote:"]{display:none!important}
.vorel-plain{white-space:normal}
.vorel-quote{color:var(--tx3)}
.vorel-body blockquote{margin:10px 0;padding:0 0 0 12px;border-left:2px solid var(--line2);color:var(--tx2)}
.vorel-body pre,.vorel-body code{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12px}
.vorel-body hr{border:0;border-top:1px solid var(--line2)}
.vorel-notice{margin:4px 0 12px;padding:8px 10px;border-radius:6px;background:var(--fill);color:var(--tx2)}
.vorel-files{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin:4px 0 16px}
a.vorel-file{display:inline-flex;align-items:center;gap:9px;max-width:260px;padding:7px 12px 7px 9px;border:1px solid var(--line2);border-radius:8px;background:var(--fill);color:var(--tx);text-decoration:none;line-height:1.3}
a.vorel-file:hover{border-color:var(--tx3)}
a.vorel-file svg{flex:none;color:var(--tx3)}
a.vorel-file span{display:flex;flex-direction:column;min-width:0}
a.vorel-file b{font-weight:500;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
a.vorel-file small{color:var(--tx3);font-size:11px}
a.vorel-save-all{margin-left:4px;color:var(--acc);font-size:12px;text-decoration:none}
a.vorel-save-all:hover{text-decoration:underline}
.vorel-invite{margin:4px 0 16px;padding:14px 16px;border:1px solid var(--line2);border-radius:10px;background:var(--fill);color:var(--tx)}
.vorel-invite-head{display:flex;align-items:center;gap:8px;margin-bottom:6px}
.vorel-invite-label{display:inline-flex;align-items:center;gap:5px;color:var(--tx3);font-size:11px;font-weight:600;text-transform:uppercase;letter-spacing:.4px}
.vorel-invite-title{font-size:15px;font-weight:600;line-height:1.3}
.vorel-invite-when{margin-top:2px;color:var(--tx2)}
.vorel-invite-elsewhere,.vorel-invite-was,.vorel-invite-hint,.vorel-invite-about{color:var(--tx3);font-size:12px}
.vorel-invite-facts,.vorel-invite-people{display:flex;flex-wrap:wrap;align-items:center;gap:6px 14px;margin-top:8px;color:var(--tx2);font-size:12px}
.vorel-invite-facts span,.vorel-invite-people{display:inline-flex;align-items:center;gap:5px}
.vorel-invite-note,.vorel-invite-free,.vorel-invite-answer{margin-top:6px;font-size:12px;color:var(--tx2)}
.vorel-strip{position:relative;margin:12px 0 4px;border-top:1px solid var(--line2);overflow:hidden}
.vorel-strip-hour{position:absolute;top:0;height:100%;border-left:1px solid var(--line2);color:var(--tx3);font-size:10px}
.vorel-strip-hour i{font-style:normal;padding-left:3px}
.vorel-strip-busy,.vorel-strip-this{position:absolute;height:18px;padding:0 6px;border-radius:4px;font-size:11px;line-height:18px;white-space:nowrap;overflow:hidden;text-overflow:ellipsis;box-sizing:border-box}
.vorel-strip-busy{background:var(--bg);color:var(--tx2);border:1px solid var(--line2)}
.vorel-strip-this{background:var(--acc);color:var(--bg)}
.vorel-invite-actions{display:flex;flex-wrap:wrap;align-items:center;gap:8px;margin-top:12px}
.vorel-rsvp{display:inline-flex;gap:6px}
.vorel-invite-actions a{display:inline-flex;align-items:center;gap:5px;padding:4px 10px;border:1px solid var(--line2);border-radius:6px;background:var(--bg);color:var(--tx);text-decoration:none;font-size:12px}
.vorel-invite-actions a:hover{border-color:var(--tx3)}
.vorel-invite-actions a.vorel-chosen{background:var(--acc);border-color:var(--acc);color:var(--bg)}
.vorel-invite-actions kbd{font:500 10px system-ui,sans-serif;color:var(--tx3);border:1px solid var(--line2);border-radius:3px;padding:0 3px}
.vorel-invite-actions a.vorel-chosen kbd{color:inherit;border-color:currentColor}
.vorel-rsvp-options{display:inline-flex;gap:10px;font-size:12px}
.vorel-rsvp-options a{border:0;background:none;padding:0;color:var(--tx3)}
.vorel-rsvp-options a.vorel-on{color:var(--acc)}
.vorel-sending{opacity:.6;pointer-events:none}
)css";
  return css;
}

}  // namespace ReaderStyle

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

// A function in parentheses, called by the argument list that expand() appends. The id "m" plus
// the message id belongs to the message's body, so the script climbs to the details element around
// it; ids not in the document are skipped. A changed open state fires the toggle event, so
// kToggleScript reports these changes as well as the user's.
constexpr char kExpandScript[] = R"js(
((states) => {
  for (const [id, open] of Object.entries(states)) {
    const details = document.getElementById("m" + id)?.closest("details.vorel-message");
    if (details) details.open = open;
  }
})
)js";

// Called like kExpandScript. It reuses the style element that show() wrote under the same id, and
// appending an element already in the head moves it to the end, where its rules win over equal
// ones before it.
constexpr char kThemeScript[] = R"js(
((css) => {
  const style = document.getElementById("vorel-theme") ?? document.createElement("style");
  style.id = "vorel-theme";
  style.textContent = css;
  document.head.appendChild(style);
})
)js";

// Gives one line of text for the debug file: length of the visible text, or -1 without a body,
// then the text colour and the viewport's width and height.
constexpr char kProbeScript[] =
    "[document.body ? document.body.innerText.length : -1, document.body ? "
    "getComputedStyle(document.body).color : '', innerWidth, innerHeight].join(' ')";

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty: it would match at every position and the loop
// would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Turns a value into a literal a script can hold, with quotes and line breaks escaped. A JSON
// document has an array or object at its top, so the value is wrapped in an array and callers
// append "[0]": the string a is passed as ["a"][0].
QString json(const QJsonValue& value) {
  return QString::fromUtf8(QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact));
}

// Reads the client script that Qt WebChannel carries in its resources; an empty string when it
// cannot be opened.
QString webChannelSource() {
  QFile file(":/qtwebchannel/qwebchannel.js");
  if (!file.open(QIODevice::ReadOnly)) return {};
  return QString::fromUtf8(file.readAll());
}

// QSaveFile replaces the target only on commit, so a failed write leaves an earlier file whole.
// Failures are not reported.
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
  // Lets through just the load that show() started: the main frame, the pending address, and a
  // type that a load from code has. A click on a link to that same address is still refused,
  // because its type differs.
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
    if (isMainFrame && url == owner_->pending_ &&
        (type == NavigationTypeTyped || type == NavigationTypeOther)) {
      return true;
    }
    // The queued call holds its own share of the link actions and has the owner as its context, so
    // it is dropped if the owner is gone before it runs.
    if (type == NavigationTypeLinkClicked) {
      // Acted on after the engine has its answer: a confirmation may run a dialog's loop.
      QMetaObject::invokeMethod(
          owner_, [links = owner_->links_, url] { links->activate(url); }, Qt::QueuedConnection);
    }
    // Subframes, form submissions, reloads and history steps end here too.
    return false;
  }
  void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString&, int,
                                const QString&) override {}

 private:
  ReaderPage* owner_;
};

// The scheme handlers and the page share the image source and the link actions made here. The
// custom schemes must be registered before this runs, since the engine takes them only before its
// first profile.
ReaderPage::ReaderPage(QObject* parent)
    : QObject(parent),
      images_(std::make_shared<ImageSource>()),
      links_(std::make_shared<LinkActions>()) {
  // No storage name: off the record, nothing the page stores outlives it.
  profile_ = new QWebEngineProfile(this);
  // A profile off the record would still cache in memory; this turns that off as well.
  profile_->setHttpCacheType(QWebEngineProfile::NoCache);
  profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
  profile_->setSpellCheckEnabled(false);
  profile_->setUrlRequestInterceptor(new RequestGuard(profile_));
  // Kept as a member because show() hands each document to it and loads the address it returns.
  documents_ = new PageDocuments(profile_);
  remote_ = new RemoteImages(images_, profile_);
  profile_->installUrlSchemeHandler(kPageScheme, documents_);
  profile_->installUrlSchemeHandler("cid", new InlineImages(images_, profile_));
  profile_->installUrlSchemeHandler("x-remote", remote_);
  // A click on such a link is refused as a navigation and passed to the link actions, so no
  // content is served under these schemes.
  for (const char* scheme : {"x-attachment", "x-rsvp", "x-join"}) {
    profile_->installUrlSchemeHandler(scheme, new RefusedScheme(profile_));
  }

  page_ = new Page(profile_, this);
  auto* settings = page_->settings();
  using S = QWebEngineSettings;
  // Mail's own script never runs; the app's scripts live in their own world, which this leaves on.
  settings->setAttribute(S::JavascriptEnabled, false);
  // Several of these act without any script: prefetching would look up hosts named in mail,
  // auditing would send pings on a click, error pages would replace the document after a failed
  // load, and focus on navigation would take the keyboard at each load.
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
  // Addresses with a scheme the engine does not know are not handed to the system's programs.
  settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);

  channel_ = new QWebChannel(this);
  // The name must stay the one kToggleScript looks up in channel.objects.
  channel_->registerObject("toggle", new ToggleMessages(links_, channel_));
  // The channel and the script below must be in the same world, or the script finds no
  // qt.webChannelTransport.
  page_->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);
  QWebEngineScript toggle;
  toggle.setName("vorel-toggle");
  // The library comes first because kToggleScript uses its QWebChannel class as soon as it runs.
  toggle.setSourceCode(webChannelSource() + kToggleScript);
  // The listener is in place before the messages are parsed, so early toggles are caught; the
  // script queues them until the channel answers.
  toggle.setInjectionPoint(QWebEngineScript::DocumentCreation);
  toggle.setWorldId(QWebEngineScript::ApplicationWorld);
  toggle.setRunsOnSubFrames(false);
  page_->scripts().insert(toggle);

  // Success, failure and a stopped load all count as ended; only the start does not.
  connect(page_, &QWebEnginePage::loadingChanged, this, [this](const QWebEngineLoadingInfo& info) {
    loadingChanged(info.url(), info.status() != QWebEngineLoadingInfo::LoadStartedStatus);
  });
}

// Deletes page and profile by hand: QObject would delete its children in the order they were
// added, the profile first.
ReaderPage::~ReaderPage() {
  *images_->alive = false;
  // The page goes before the profile it was made in.
  delete page_;
  page_ = nullptr;
  delete profile_;
  profile_ = nullptr;
}

// Stores the theme for the next show() or applyTheme() and changes only the background behind the
// document, so a document already shown keeps its colours until one of them is called.
void ReaderPage::setTheme(const app::ThemePair& pair, app::ThemeMode mode) {
  theme_ = pair;
  mode_ = mode;
  page_->setBackgroundColor(qcolor(pair[mode].reader));
}

// Prepares the document and starts loading it; then is called once when that load ends, also when
// it fails. A call before the earlier load has ended replaces that load's callback, which is then
// not called.
void ReaderPage::show(const std::string& html, std::function<void()> then,
                      const std::string& debugFolder) {
  std::string document = html;
  // Only a body tag without attributes is recognised.
  if (images_->allowsRemote) replaceAll(document, "<body>", R"(<body class="vorel-images">)");
  // Only the head has its conditions resolved; everything from "</head>" on is left as it came.
  // The theme goes last in the head so that it wins over equal rules before it. Without that tag
  // the document loads with no theme style.
  if (const size_t head = document.find("</head>"); head != std::string::npos) {
    document = ReaderStyle::resolveScheme(std::string_view(document).substr(0, head), mode_) +
               R"(<style id="vorel-theme">)" + ReaderStyle::themeCSS(theme_, mode_) + "</style>" +
               document.substr(head);
  }
  // Copied before the document is moved away below; the debug output needs it when the load ends.
  loaded_ = document;
  then_ = std::move(then);
  debugFolder_ = debugFolder;
  // Must be set before load(), because the navigation policy compares the requested address with
  // it.
  pending_ = documents_->put(std::move(document));
  page_->load(pending_);
}

// Ends of loads that a newer show() has replaced carry another address and are ignored.
void ReaderPage::loadingChanged(const QUrl& url, bool ended) {
  if (!ended || url != pending_) return;
  // Taken out before it is called, so it runs once, and a show() made from inside it can store a
  // new callback that is not cleared afterwards.
  auto then = std::move(then_);
  then_ = nullptr;
  if (!debugFolder_.empty()) {
    const QString folder = QString::fromStdString(debugFolder_);
    const std::string log = "html " + std::to_string(loaded_.size()) + " chars\n";
    const QByteArray html = QByteArray::fromStdString(loaded_);
    // The result arrives later, when another document may be loaded, so the callback keeps copies
    // instead of reading the members.
    runScript(kProbeScript, [folder, log, html, url](const QVariant& probe) {
      const std::string text = log + "probe " + probe.toString().toStdString() + "\nurl " +
                               url.toString().toStdString() + "\n";
      writeFile(folder + "/readerdebug.txt", QByteArray::fromStdString(text));
      writeFile(folder + "/readerdebug.html", html);
    });
  }
  if (then) then();
}

// Opens or closes messages of the loaded document by id. The ids travel as text keys, which keeps
// large ones exact where a script number would round them: 12 and true become [{"12":true}][0].
void ReaderPage::expand(const std::map<int64_t, bool>& states) {
  QJsonObject map;
  for (const auto& [id, open] : states) map.insert(QString::number(id), open);
  runScript(QString(kExpandScript) + "(" + json(map) + "[0])");
}

// Recolours the loaded document without loading it again. Only the theme style is replaced;
// conditions that show() resolved elsewhere in the head keep the mode they were loaded with.
void ReaderPage::applyTheme() {
  page_->setBackgroundColor(qcolor(theme_[mode_].reader));
  runScript(QString(kThemeScript) + "(" +
            json(QString::fromStdString(ReaderStyle::themeCSS(theme_, mode_))) + "[0])");
}

// Runs in the app's own world, since script is off in the page's. It returns at once and done gets
// the result later.
void ReaderPage::runScript(const QString& script, std::function<void(const QVariant&)> done) {
  if (done) {
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld, std::move(done));
  } else {
    page_->runJavaScript(script, QWebEngineScript::ApplicationWorld);
  }
}

}  // namespace vorel::views
