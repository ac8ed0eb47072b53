// The find-a-time card: its header with the length control, the people's busy rows over the
// working days with the slot strip laid over them, and the footer with the chosen slot, the key
// hints and the pick button. All drawn here; the keys go to the panel's state. The overlay shows
// the card over the dimmed window while AppModel.findTime holds a request, and makes a fresh
// panel for every new request.
#pragma once

#include <QLineEdit>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/state/invitations/find_time.h"
#include "app/state/invitations/invitations.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/view_kit.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class HotSpot;

class Spinner;

class FindTimeCard : public QWidget {
 public:
  FindTimeCard(app::AppModel& model, const app::ThemeStore& theme, app::FindTimeRequest request,
               QWidget* parent);

  static constexpr int kWidth = 820;
  static constexpr int kNameWidth = 132;
  static constexpr int kRowHeight = 30;

  app::FindTimePanel& panel() { return *panel_; }
  // The hidden one-point field that holds the keyboard while the card is up: the window's key
  // router leaves a focused text field its keys, so the card's keys reach the panel.
  QLineEdit* keyField() const { return keys_; }
  QSize sizeHint() const override;
  // The drawn pick button as a button of its own, for clicks and assistive technology.
  HotSpot* pickButton() const { return pickSpot_; }
  // The tooltip the card shows at a point of its own, empty for none.
  QString tipAt(QPointF at) const;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  // The rows the grid shows: everyone, or the user alone for availability.
  std::vector<const client::PersonRow*> rows() const;
  int contentHeight() const;
  // The calendar-off stack's height: heading, the body on as many lines as it takes, button.
  double calendarOffHeight(const app::FindTimePanel::CalendarOff& off) const;
  void relayout();
  QColor colour(app::Token token, double alpha = 1) const;
  void paintHeader(QPainter& p, const QRectF& card);
  // The notice of an account whose calendar is off, with its button.
  void paintCalendarOff(QPainter& p, const QRectF& content,
                        const app::FindTimePanel::CalendarOff& off);
  void paintGrid(QPainter& p, const QRectF& content, const client::FindTimeInfo& info);
  double paintRows(QPainter& p, const QRectF& content, const client::FindTimeInfo& info);
  void paintFooter(QPainter& p, const QRectF& card, const QColor& divider);

  const app::ThemeStore& theme_;
  std::unique_ptr<app::FindTimePanel> panel_;
  std::vector<platform::Signal::Connection> watch_;
  QRectF minus_, plus_, lengthBox_, pick_, turnOn_;
  QLineEdit* keys_ = nullptr;
  HotSpot* minusSpot_ = nullptr;
  HotSpot* plusSpot_ = nullptr;
  HotSpot* pickSpot_ = nullptr;
  HotSpot* turnOnSpot_ = nullptr;
  // The grid's place, for assistive technology; it takes no clicks.
  QWidget* grid_ = nullptr;
  Spinner* loading_ = nullptr;
  // Where the drawn parts show a tooltip, and what it says.
  struct Tip {
    QRectF rect;
    QString text;
  };
  std::vector<Tip> tips_;
};

class FindTimeOverlay : public DimLayer {
 public:
  FindTimeOverlay(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);
  FindTimeCard* card() const { return card_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void refresh();
  void place();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  FindTimeCard* card_ = nullptr;
  std::optional<app::FindTimeRequest> shown_;
  platform::Signal::Connection request_;
};

}  // namespace vorel::views
