// Calendar mode's sidebar: the title strip with the mode switch, the mini month, and the
// calendars grouped by account, each row's swatch showing and hiding its calendar, with the
// digit key that does the same; "Calendar Settings…" at the foot. It reads everything from the
// calendar model and is rebuilt when that changes.
#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QVBoxLayout;

namespace vorel::views {

// One month as a small grid: the month's name with chevrons that page it, the weekday letters,
// today marked, a dot under busy days and a band behind the week the page shows. A click on a day
// moves the page there.
class HotSpot;

class MiniMonth : public QWidget {
 public:
  MiniMonth(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);

  static constexpr double kCell = 29.5;
  static constexpr double kRow = 24;

  // Where the parts are, for clicks and tests.
  QRectF dayRect(size_t index) const;
  QRectF chevronRect(int direction) const;
  // The rows that carry the band of the page's week.
  std::vector<int> bandedRows() const;
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  double gridTop() const;
  // The drawn chevrons and days as buttons of their own, laid over them after each paint.
  void placeSpots();

  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  std::vector<platform::Signal::Connection> connections_;
  std::vector<HotSpot*> spots_;
};

// One calendar of the list: its swatch, name, a warning while its sync fails, and its digit.
class CalendarRow : public QWidget {
 public:
  CalendarRow(app::AppModel& model, const app::ThemeStore& theme, app::CalendarEntry entry,
              QWidget* parent);
  const app::CalendarEntry& entry() const { return entry_; }
  // What a click does: shows or hides the calendar, then reloads the list and the page.
  void toggle();
  // Where the sync warning sits, right after the name; empty without a sync failure.
  QRectF warningRect() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  struct Layout {
    QRectF swatch;
    QRectF name;
    QString nameText;  // the name, cut to its room
    QRectF warning;
    QRectF cap;
  };
  Layout layout() const;

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  app::CalendarEntry entry_;
};

class CalendarSidebar : public QWidget {
 public:
  CalendarSidebar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent);

  static constexpr int kWidth = 240;

  MiniMonth* miniMonth() const { return mini_; }
  std::vector<CalendarRow*> rows() const;
  // The texts of the list's lines in order: group titles, calendar names, and the notes.
  std::vector<std::string> lines() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  void rebuild();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  MiniMonth* mini_ = nullptr;
  QWidget* list_ = nullptr;
  QVBoxLayout* listLayout_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
