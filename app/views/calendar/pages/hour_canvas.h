// The scrolling 24-hour grid under the all-day strip: hour lines and labels, the shading of the
// hours outside the working day, one drawn block per placed occurrence, the now line in today's
// column, clicks that select and open, and the selected block's frame for the detail card.
// The canvas only ever covers the visible slice of the day; scrolling moves what it paints.
#pragma once

#include <QAbstractScrollArea>
#include <QPixmap>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/state/calendar/calendar_layout.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/calendar/event_detail/event_access.h"

class QScrollBar;
class QTimer;

namespace vorel::views {

// What the canvas shows. A change of `placed` comes with a new `revision`.
struct HourGridContent {
  std::vector<app::PlacedEvent> placed;
  std::vector<bool> weekends;  // one per day column
  std::optional<int> today;
  std::optional<int64_t> todayStart;
  std::optional<std::string> selectedID;
  int64_t now = 0;
  double gutter = 64;
  int64_t revision = -1;
};

// Whether two contents draw the same pixels; the revision only says that `placed` changed.
bool drawsSame(const HourGridContent& a, const HourGridContent& b);

// A frame reported to the host; none when nothing selected is drawn.
using FrameReport = std::function<void(std::optional<QRectF>)>;
using EventAction = std::function<void(const app::CalEvent&)>;

class HourCanvas : public QWidget, public DrawnEvents {
 public:
  HourCanvas(const app::ThemeStore& theme, const app::CalendarZone& zone, QWidget* parent);

  const HourGridContent& content() const { return content_; }
  // Redraws and reports only when the revision, selection, day columns, today or now changed.
  // True when it will redraw.
  bool setContent(HourGridContent content);
  // Where the visible slice begins, in points from the start of the day.
  void setOffset(double offset);
  double offset() const { return offset_; }

  EventAction select = [](const app::CalEvent&) {};
  EventAction open = [](const app::CalEvent&) {};
  FrameReport selectedFrame = [](std::optional<QRectF>) {};
  // Called when what the canvas shows has been drawn afresh (a new content or scroll position).
  std::function<void()> drewAfresh = [] {};
  double gutter = 64;

  // The colour the canvas sits on. With it, every drawn page is kept as an opaque image (text
  // antialiased as on screen), and pages can be drawn ahead: showing one is then a copy.
  void setBackdrop(app::Token backdrop);
  // Draws a page ahead for the canvas at `size` scrolled to `offset`, unless one that draws the
  // same there is kept; true when it drew. Nothing without a backdrop.
  bool prepare(const HourGridContent& content, QSize size, double offset);
  // Whether a page that draws the same as `content` at that size and position is kept.
  bool isReady(const HourGridContent& content, QSize size, double offset) const;
  // Drops the kept pages (the theme's colours changed).
  void forgetPages();
  // The kept pages' total size in bytes, how many there are, and how many pages were drawn.
  qint64 keptBytes() const;
  int keptPages() const { return static_cast<int>(pages_.size()); }
  int pagesDrawn() const { return pagesDrawn_; }

  // A placed block's rectangle in day coordinates (y from the start of the day).
  QRectF blockRect(const app::PlacedEvent& placed) const;
  // The occurrence drawn topmost at a point of the canvas, if any.
  std::optional<app::CalEvent> eventAt(QPointF point) const;
  // Works out the selected block's frame and, when it changed, reports it on the next turn.
  void reportSelection();
  // How many times the canvas has painted.
  int paints() const { return paints_; }
  // The hours whose labels the last paint laid out (one the now pill meets gives way to it).
  const std::vector<int>& hourLabels() const { return labels_; }

  // Every placed block, where it is in the visible slice.
  std::vector<DrawnEvent> drawnEvents() const override;
  int64_t drawnRevision() const override { return drawnRevision_; }
  void openDrawn(const app::CalEvent& event) override { open(event); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;

 private:
  // The canvas's size and where its visible slice begins in the day.
  struct Slice {
    QSize size;
    double offset = 0;
  };
  // One page drawn as an image, for a content in a slice.
  struct Page {
    HourGridContent content;
    Slice slice;
    QPixmap image;
    std::vector<int> labels;
    bool shows(const HourGridContent& shown, const Slice& at, double ratio) const;
  };

  static double columnWidth(const HourGridContent& content, double width);
  static QRectF blockRect(const app::PlacedEvent& placed, const HourGridContent& content,
                          double width);
  // Paints `content` in `slice`, noting the hour labels drawn.
  void paintPage(QPainter& painter, const HourGridContent& content, const Slice& slice,
                 std::vector<int>& labels) const;
  void drawGrid(QPainter& painter, const HourGridContent& content, const Slice& slice,
                const std::optional<QRectF>& pill, std::vector<int>& labels) const;
  void drawNow(QPainter& painter, const HourGridContent& content, double width,
               const std::optional<QRectF>& pill) const;
  // Where the now time's pill goes in `slice`, in day coordinates; none without today on the
  // page.
  std::optional<QRectF> nowPill(const HourGridContent& content, const Slice& slice) const;
  // The kept page for `content`, moved to the most recent place; null when there is none.
  const Page* kept(const HourGridContent& content);
  // Draws `content` as a page image and keeps it, dropping the oldest beyond the bounds.
  const Page& keep(const HourGridContent& content, const Slice& slice);

  const app::ThemeStore& theme_;
  const app::CalendarZone& zone_;
  HourGridContent content_;
  double offset_ = 0;
  bool reported_ = false;
  std::optional<QRectF> lastReported_;
  int paints_ = 0;
  std::vector<int> labels_;
  int64_t drawnRevision_ = 0;
  std::optional<app::Token> backdrop_;
  std::vector<Page> pages_;  // oldest first
  int pagesDrawn_ = 0;
};

// The canvas in a vertical scroller one day tall; sideways trackpad swipes page instead.
class HourScrollView : public QAbstractScrollArea {
 public:
  HourScrollView(const app::ThemeStore& theme, const app::CalendarZone& zone, QWidget* parent);

  HourCanvas& canvas() { return *canvas_; }
  // The floating scroller: shown while the grid scrolls, hidden once it rests.
  QScrollBar* scroller() const { return overlay_; }
  // Paints the floating scroller in the theme's colours again.
  void restyle();
  // Scrolls as little as it takes to show the span from `top` to `bottom` (points from the start
  // of the day), its top first where the span is taller than the view.
  void reveal(double top, double bottom);
  double firstHour = 7.5;
  // Scrolls to `hour` at the top now, or when the view first has a height.
  void placeFirstHour(double hour);
  std::function<void(int)> swipe = [](int) {};

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void scrollContentsBy(int dx, int dy) override;
  void wheelEvent(QWheelEvent* event) override;

 private:
  void follow();
  void scrollToFirstHour();

  const app::ThemeStore& theme_;
  HourCanvas* canvas_;
  QScrollBar* overlay_;
  QTimer* hideScroller_ = nullptr;
  static constexpr int kScrollerRest = 800;  // ms
  bool placedFirstHour_ = false;
  double swiped_ = 0;
  bool fired_ = false;
};

}  // namespace vorel::views
