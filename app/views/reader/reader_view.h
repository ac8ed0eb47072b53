// The reader (this folder): the column and view the program links, and the web engine side
// (reader_page, reader_schemes, reader_web) it loads as a library when first needed.
//
// The reader: the open conversation's subject, a line with its message count and Unsubscribe,
// the banner of blocked remote images, and below them the conversation's web page. It decides per
// conversation whether remote images load, and hands the page's links to the host's callbacks.
#pragma once

#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/invitations/invitations.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QAbstractButton;
class QLabel;
class QLayoutItem;
class QWebEngineView;

namespace vorel::views {

class ReaderPage;

class ReaderView : public QWidget {
 public:
  ReaderView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~ReaderView() override;

  using QWidget::show;
  // Renders `thread`; the same conversation with the same document is not loaded again.
  void show(const client::ThreadView& thread);
  std::function<void(int64_t messageId, uint32_t index)> onAttachment;
  std::function<void(int64_t messageId)> onSaveAll;
  std::function<void()> onUnsubscribe;

  // An invitation link of this conversation: its message and action word. The invitation work
  // answers, removes, updates and opens its popovers from here; until then the host may listen.
  std::function<void(int64_t messageId, const std::string& action)> onRsvp;
  void rsvp(int64_t messageId, const std::string& action);
  // The card panel open over the page, if any.
  QWidget* popover() const { return popover_; }
  QWidget* header() const { return header_; }

  // Loads the shown conversation's document again with the current image permission.
  void render();
  // Loads this conversation's remote images, once ("Load Images").
  void loadImages();
  // Trusts or distrusts the conversation's image sender and applies it at once.
  void trustSender(bool trusted);
  // Whether remote images of the shown conversation may load.
  bool remoteAllowed() const;

  // While held, the web engine does not start: a conversation shown meanwhile gets its header,
  // and its page once released. The window holds it until its first rows are drawn.
  void holdEngine() { held_ = true; }
  // Starts the engine, also with no conversation shown, and shows the held conversation's page.
  void releaseEngine();

  // The page and its web view; none on the offscreen platform, which has no web engine.
  // The page, started now when no conversation has started it yet.
  ReaderPage& reader() {
    ensurePage();
    return *reader_;
  }
  bool hasPage() const { return reader_ != nullptr; }
  QWebEngineView* webView() const { return web_; }
  // Documents whose load ended since the view was made; tests wait on it.
  int loads() const { return loads_; }

  QLabel* subjectLabel() const { return subject_; }
  QWidget* messageLine() const { return messageLine_; }
  QLabel* countLabel() const { return count_; }
  QAbstractButton* unsubscribeButton() const { return unsubscribe_; }
  QWidget* banner() const { return banner_; }
  QLabel* bannerText() const { return bannerText_; }
  QAbstractButton* loadImagesButton() const { return loadImages_; }
  QAbstractButton* alwaysButton() const { return always_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 public:
  // The web view with the reader's context menu; the engine's library makes it.
  class WebView;

 private:
  void wireReader();
  void ensurePage();
  void build();
  void refreshHeader();
  void applyColors();
  void themeChanged();

  app::AppModel& model_;
  app::ThemeStore& theme_;
  std::unique_ptr<ReaderPage> reader_;
  std::optional<client::ThreadView> thread_;
  // Per conversation: images loaded once, and the sender trust chosen here.
  bool imagesLoaded_ = false;
  std::optional<bool> trustOverride_;
  std::optional<int64_t> shownThread_;
  app::ThemeMode renderedMode_ = app::ThemeMode::light;
  int loads_ = 0;
  int renders_ = 0;

  QWidget* header_ = nullptr;
  QLabel* subject_ = nullptr;
  QWidget* messageLine_ = nullptr;
  QLabel* count_ = nullptr;
  QAbstractButton* unsubscribe_ = nullptr;
  QWidget* banner_ = nullptr;
  QWidget* bannerIcon_ = nullptr;
  QLabel* bannerText_ = nullptr;
  QAbstractButton* loadImages_ = nullptr;
  QAbstractButton* always_ = nullptr;
  QWebEngineView* web_ = nullptr;
  QWidget* webWidget_ = nullptr;
  // The engine's library did not load; the reader shows headers alone.
  bool engineFailed_ = false;
  bool held_ = false;
  // Where the web view goes until the first conversation starts the engine.
  QLayoutItem* stretch_ = nullptr;
  platform::Signal::Connection redraw_;

  // --- Invitation cards: the card the app model's state concerns, redrawn in the page as that
  // state changes, and the popovers anchored on the card's links.
  void reflectCard();
  void markSending(std::optional<int64_t>& was, const std::optional<int64_t>& now);
  // Says on the card that its calendar change failed, or takes that away.
  void showCardFailure();
  void openPopover(int64_t messageId, const std::string& action);
  void showPopover();
  // Under the link that opened it, kept inside the reader; again when the panel grows.
  void placePopover();
  // Measures the open panel's link again once the card's links moved (a note typed makes its
  // link longer and the row may wrap; a new width lays the card out again), and places the
  // panel under it.
  void followAnchor();
  // Gives the open popover the keyboard, when it is on screen.
  void focusPopover();
  std::vector<platform::Signal::Connection> cardWatch_;
  QWidget* popover_ = nullptr;
  // A window dragged to a new size follows the link once, after the last of its resizes.
  QTimer* follow_ = nullptr;
  // Where the open panel's link is now, when measured again since the panel opened.
  std::optional<app::PageRect> anchor_;
  // The open panel's link has scrolled out of the page.
  bool outOfSight_ = false;
  std::optional<int64_t> sendingDecline_;
  std::optional<int64_t> sendingRemoval_;
  std::optional<int64_t> failedCard_;  // the card the failure was told on
};

}  // namespace vorel::views
