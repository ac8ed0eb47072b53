// The calendar half of the main window: the calendar sidebar at the left and the main column of
// header, the current span's body and footer, with the event detail card floating beside the
// selected event, the calendar's last error over it all and the app's toasts at the foot. The
// grid spans' views are installed by whoever builds them; the agenda is built here.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLabel;
class QStackedWidget;
class QHBoxLayout;

namespace vorel::views {

class AgendaView;
class CalendarSidebar;
class CalendarTitle;
class EventDetailCard;
class JoinButton;
class KeyHint;
class SegmentButton;
class ToastView;

// The span switcher: one button per span, the current one raised.
class SpanSwitcher : public QWidget {
 public:
  SpanSwitcher(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);
  QRectF buttonRect(app::CalendarSpan span) const;
  SegmentButton* button(app::CalendarSpan span) const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();
  void paintButton(QPainter& painter, const SegmentButton& button, app::CalendarSpan span) const;

  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  std::map<app::CalendarSpan, SegmentButton*> buttons_;
  std::vector<platform::Signal::Connection> connections_;
};

// The strip above the body: the page's title, the next meeting to join, the span switcher.
class CalendarHeader : public QWidget {
 public:
  CalendarHeader(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);
  QString title() const;
  QString secondary() const;
  // The next meeting's text and its button, while there is one.
  QString meetingText() const;
  JoinButton* joinButton() const { return join_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void refresh();
  // Cuts the meeting's text to the room the title, the button and the switcher leave it.
  void fitMeeting();

  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  CalendarTitle* title_;
  QLabel* meeting_;
  JoinButton* join_;
  SpanSwitcher* switcher_;
  QString meetingText_;
  std::vector<platform::Signal::Connection> connections_;
};

// The strip below the body: the calendar keys and the zone times are shown in.
class CalendarFooter : public QWidget {
 public:
  CalendarFooter(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);
  std::vector<QString> labels() const;
  QString zoneText() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void refresh();

  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  QHBoxLayout* row_;
  std::vector<KeyHint*> hints_;
  QLabel* zone_;
  std::vector<platform::Signal::Connection> connections_;
};

class CalendarModeView : public QWidget {
 public:
  CalendarModeView(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);

  // Installs the body of a span; `selectedFrame` tells where the selected event is drawn, in the
  // view's coordinates, for the detail card. Day, work week and week may share one view.
  void setSpanView(app::CalendarSpan span, QWidget* view,
                   std::function<std::optional<QRect>()> selectedFrame = {});
  QWidget* spanView(app::CalendarSpan span) const;
  QWidget* currentBody() const;

  CalendarSidebar* sidebar() const { return sidebar_; }
  CalendarHeader* header() const { return header_; }
  CalendarFooter* footer() const { return footer_; }
  AgendaView* agenda() const { return agenda_; }
  EventDetailCard* detailCard() const { return card_; }
  QLabel* errorLine() const { return error_; }
  QWidget* mainColumn() const { return main_; }
  // Where the card's top-left corner goes in the main column, for a card of `cardHeight`.
  static QPoint cardPlace(std::optional<QRect> anchor, QSize column, int cardHeight);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showSpan();
  void placeOverlays();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  CalendarSidebar* sidebar_;
  QWidget* main_;
  CalendarHeader* header_;
  QStackedWidget* body_;
  CalendarFooter* footer_;
  AgendaView* agenda_;
  QWidget* empty_;
  EventDetailCard* card_;
  QLabel* error_;
  ToastView* toast_;
  struct Installed {
    QWidget* view = nullptr;
    std::function<std::optional<QRect>()> selectedFrame;
  };
  std::map<app::CalendarSpan, Installed> spans_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
