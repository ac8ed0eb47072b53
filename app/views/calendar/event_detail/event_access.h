// Accessibility for the drawn calendar views: the hour canvas, the all-day strip and the month
// page draw their events themselves, so each drawn event is offered to assistive technology as a
// child button of its view, named by the event's spoken label; pressing it opens the event.
#pragma once

#include <QRectF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

#include "app/state/calendar/calendar_model.h"

namespace vorel::views {

// One event as its view draws it.
struct DrawnEvent {
  app::CalEvent event;
  QRectF rect;  // in the view's coordinates
  QString label;
};

// What a drawn view tells the accessibility layer. The elements are built when a client asks and
// kept until `drawnRevision()` changes.
class DrawnEvents {
 public:
  virtual ~DrawnEvents() = default;
  virtual std::vector<DrawnEvent> drawnEvents() const = 0;
  virtual int64_t drawnRevision() const = 0;
  virtual void openDrawn(const app::CalEvent& event) = 0;
};

// Installs the factory that gives such views their accessible interface; once per process.
void installEventAccessibility();

// Tells an active accessibility client that a view's events changed.
void drawnEventsChanged(QWidget* view);

}  // namespace vorel::views
