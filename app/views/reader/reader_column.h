// The reader column: the action bar over the open or selected conversations, and below it the
// message being written, the multi-selection pane, the open conversation or the empty state,
// whichever the model's state calls for. It keeps no state of its own.
#pragma once

#include <QRectF>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLabel;
class QStackedLayout;
class QVBoxLayout;

namespace vorel::views {

class ReaderView;
class SummaryCard;

// A flat toolbar button: an icon, an optional title and a boxed key hint; the title is the
// tooltip too. The compose view's toolbar uses it as well.
class ActionButton : public QWidget {
 public:
  ActionButton(const app::ThemeStore& theme, std::string icon, std::string title, std::string key,
               bool showsTitle, std::optional<app::Token> iconTint, std::function<void()> action,
               QWidget* parent = nullptr);

  void setLook(std::string icon, std::string title, std::optional<app::Token> iconTint);
  void setShowsTitle(bool shows);
  // The boxed key hint is drawn in every layout of the bar.
  bool showsKey() const { return showsKey_; }
  void setAction(std::function<void()> action) { action_ = std::move(action); }
  const std::string& title() const { return title_; }
  const std::string& icon() const { return icon_; }
  bool showsTitle() const { return showsTitle_; }
  // The key hint's box: 16 by 16 for one character, wider for a longer text.
  QSizeF keyBoxSize() const;
  // The width the button takes with or without its title and its key hint.
  double idealWidth(bool withTitle, bool withKey = true) const;
  void click();

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  std::string icon_, title_, key_;
  bool showsTitle_;
  const bool showsKey_ = true;
  std::optional<app::Token> iconTint_;
  std::function<void()> action_;
  bool hovering_ = false;
  platform::Signal::Connection redraw_;
};

class ReaderColumn : public QWidget {
 public:
  ReaderColumn(app::AppModel& model, app::ThemeStore& theme, QWidget* parent = nullptr);
  ~ReaderColumn() override;

  static constexpr int kBarHeight = 52;
  // The width the column keeps while the window has room (less beside the day panel), and the
  // least it takes in the narrowest window, where the bar still shows the list position.
  int roomyWidth() const;
  static constexpr int kNarrowest = 348;

  // What the column shows, for tests.
  enum class Content { compose, selection, reader, empty };
  Content content() const;
  QWidget* bar() const;
  // The buttons the bar shows now, left to right.
  std::vector<ActionButton*> shownButtons() const;
  ActionButton* button(const std::string& title) const;
  // The bar's variant in use (1 to 7), and whether it shows the position text and key caps.
  int barVariant() const;
  QString positionText() const;
  bool showsKeyCaps() const;
  QString emptyText() const;
  QString selectionText() const;
  ReaderView* readerView() const { return reader_; }
  // What a click on the bar's K and J caps does: moves the list up or down one row.
  void setStepper(std::function<void(bool next)> step);
  // Where the caps are, in the bar's coordinates, for tests; empty while they are not shown.
  std::pair<QRectF, QRectF> keyCapRects() const;
  // The open conversation's summary card; none while there is no summary for it.
  SummaryCard* summaryCard() const { return summaryCard_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  class Bar;
  void refresh();
  QWidget* makeCompose();
  // Puts the summary card of the open conversation above the reader, or takes it away.
  void placeSummary();

  app::AppModel& model_;
  app::ThemeStore& theme_;
  Bar* bar_ = nullptr;
  QStackedLayout* stack_ = nullptr;
  QWidget* composeSlot_ = nullptr;
  QWidget* compose_ = nullptr;
  uint64_t composeOpenings_ = 0;  // the composer's openings() it was made for
  QWidget* selection_ = nullptr;
  QLabel* selectionCount_ = nullptr;
  QLabel* selectionHint_ = nullptr;
  QWidget* readerPage_ = nullptr;
  ReaderView* reader_ = nullptr;
  QVBoxLayout* summarySlot_ = nullptr;
  SummaryCard* summaryCard_ = nullptr;
  QLabel* empty_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
