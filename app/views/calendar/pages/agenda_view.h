// The agenda span: the page's days that hold events, each under its date heading, one 40-point
// row per event with its times, a bar in its calendar's colour, its title and details, and a
// Join button while its online meeting has not ended. A click selects, a double click opens the
// detail card, and the list scrolls to the selection when it changes.
#pragma once

#include <QScrollArea>

#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_detail/event_access.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class AgendaList;

class AgendaView : public QScrollArea {
 public:
  AgendaView(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);

  // One section: a day and its events in the model's order; days without events have none.
  struct Section {
    app::CalendarDay day;
    std::vector<app::CalEvent> events;
  };
  static std::vector<Section> sections(const app::CalendarModel& cal);

  // The selected row's rectangle in this view's coordinates, while it is on screen.
  std::optional<QRect> selectedFrame() const;
  // What the rows read: the heading of a section, a row's time text and detail line.
  static QString heading(const app::CalendarDay& day);
  static QString timeText(const app::CalEvent& event, const app::CalendarZone& zone);
  // The same on one of the days it is listed under.
  static QString timeText(const app::CalEvent& event, const app::CalendarZone& zone,
                          const app::CalendarDay& day);
  static QString detailLine(const app::CalEvent& event);
  AgendaList* list() const { return list_; }

 private:
  void scrollToSelection();

  app::CalendarModel& cal_;
  AgendaList* list_;
  std::optional<std::string> lastSelected_;
  std::vector<platform::Signal::Connection> connections_;
};

// The drawn rows inside the agenda's scroll area.
class AgendaList : public QWidget, public DrawnEvents {
 public:
  AgendaList(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent);

  struct Item {
    double top = 0;
    double height = 0;
    size_t section = 0;
    std::optional<app::CalEvent> event;  // none: the section's heading
    QString key;                         // day key "/" event id, for scrolling
  };
  void rebuild();
  const std::vector<Item>& items() const { return items_; }
  const std::vector<AgendaView::Section>& shown() const { return sections_; }
  QRectF joinRect(const Item& item) const;
  std::optional<QRectF> rowRect(const std::string& eventID) const;

  // The event rows.
  std::vector<DrawnEvent> drawnEvents() const override;
  int64_t drawnRevision() const override { return drawnRevision_; }
  void openDrawn(const app::CalEvent& event) override { cal_.openDetail(event); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override { ++drawnRevision_; }
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  const Item* itemAt(QPointF point) const;
  bool hasJoin(const app::CalEvent& event) const;

  app::CalendarModel& cal_;
  const app::ThemeStore& theme_;
  std::vector<AgendaView::Section> sections_;
  std::vector<Item> items_;
  int64_t drawnRevision_ = 0;
};

}  // namespace vorel::views
