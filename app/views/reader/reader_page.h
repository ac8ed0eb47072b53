// The locked-down web page the reader shows a conversation in. Mail never runs script here: the
// main world has JavaScript off, and only the app's own scripts run, in their own world (opening
// messages again, applying the theme, reporting toggled messages through the web channel). The
// profile is off the record, its guard refuses every load but the reader's own schemes, and the
// page cancels every navigation but its own document's load.
#pragma once

#include <QObject>
#include <QUrl>
#include <QWebEnginePage>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/state/theme/theme.h"
#include "app/views/reader/reader_schemes.h"

class QWebEngineProfile;
class QWebChannel;
class QWebEngineLoadingInfo;

namespace vorel::views {

// The theme carried into the page as CSS custom properties, and the app's style sheet for the
// core's thread document.
namespace ReaderStyle {
// The seven declarations of one palette: "--bg:#rrggbb; --tx:#…; …".
std::string variables(const app::ThemeTokens& tokens);
// ":root { light } @media (prefers-color-scheme: dark) { :root { dark } }", resolved for the
// appearance in force (see resolveScheme) and with the matching colour scheme.
std::string themeCSS(const app::ThemePair& pair, app::ThemeMode mode);
// The engine here cannot be told which appearance the app shows, so the document's head has its
// prefers-color-scheme conditions decided for `mode` before it loads: a condition that holds
// becomes always true, one that does not, never true.
std::string resolveScheme(std::string_view head, app::ThemeMode mode);
// The style sheet the core renders the thread document with (messages, headers, quotes,
// attachment lists, invitation cards), coloured through the theme's custom properties; it hides
// remote images unless the body carries "vorel-images".
const std::string& appCss();
}  // namespace ReaderStyle

// Its methods are virtual: the reader view calls them across the engine's library boundary.
class ReaderPage : public QObject {
  Q_OBJECT

 public:
  explicit ReaderPage(QObject* parent = nullptr);
  ~ReaderPage() override;

  QWebEnginePage* page() const { return page_; }
  ImageSource& images() { return *images_; }
  LinkActions& links() { return *links_; }
  RemoteImages* remoteImages() const { return remote_; }

  // The theme the next document and applyTheme() take.
  virtual void setTheme(const app::ThemePair& pair, app::ThemeMode mode);
  // Loads the thread document; `then` runs once its load ended, also when it failed or another
  // document replaced it first. `debugFolder`, when set, receives the
  // readerdebug files of this load.
  virtual void show(const std::string& html, std::function<void()> then = nullptr,
                    const std::string& debugFolder = {});
  // Opens or closes the named messages of the loaded document.
  virtual void expand(const std::map<int64_t, bool>& states);
  // Puts the current theme into the loaded document without reloading it.
  virtual void applyTheme();
  // Runs a script of the app's own in the loaded document.
  virtual void runScript(const QString& script,
                         std::function<void(const QVariant&)> done = nullptr);

  // The document as last handed to the engine, after the body class and theme went in.
  const std::string& loaded() const { return loaded_; }

  // Called whenever the page scrolls (a plain member: the reader sets it across the library
  // boundary).
  std::function<void()> onScrolled;

 private:
  class Page;
  void loadingChanged(const QWebEngineLoadingInfo& info);
  // Ends the load under way: its debug log gets `lastEvent`, its files are written and its
  // `then` runs.
  void endLoad(const std::string& lastEvent);

  std::shared_ptr<ImageSource> images_;
  std::shared_ptr<LinkActions> links_;
  QWebEngineProfile* profile_ = nullptr;
  QWebEnginePage* page_ = nullptr;
  QWebChannel* channel_ = nullptr;
  PageDocuments* documents_ = nullptr;
  RemoteImages* remote_ = nullptr;
  app::ThemePair theme_;
  app::ThemeMode mode_ = app::ThemeMode::light;
  std::string loaded_;
  QUrl pending_;
  bool loading_ = false;
  std::function<void()> then_;
  std::string debugFolder_;
  // The readerdebug log of the load under way: its size, then each of its events.
  std::string debugLog_;
};

}  // namespace vorel::views
