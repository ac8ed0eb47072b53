/*
 * Paints the calendar sidebar and turns clicks in it into calls on the calendar model. The month
 * grid keeps no copy of its days: painting, hit testing and the button overlays read the model's
 * day list through the same rectangle functions, so they agree on where a day is. Calendar rows do
 * hold a copy of their entry, so a change to the calendar list or the theme discards the rows and
 * builds new ones. Toggling a row writes to the core, reloads the list and the page, and relies on
 * that rebuild to show the new state.
 */
#include "app/views/calendar/calendar_sidebar.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHelpEvent>
#include <QLabel>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QToolTip>
#include <QVBoxLayout>

#include <QPolygonF>
#include <algorithm>
#include <exception>
#include <set>

#include "app/state/calendar/calendar_model.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/kit/button_access.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/nav_rows.h"
#include "app/views/kit/view_kit.h"
#include "app/views/shell/mode_switcher.h"

namespace vorel::views {

namespace {

using app::CalendarSpan;
using app::ThemeTokens;

// Shared by the drawing and the rectangle functions of the month grid, so a change here moves the
// picture and the click areas together.
constexpr double kInset = 4;
constexpr double kHeader = 18;
constexpr int kStrip = 44;  // the title-bar strip over the list

// A group's header: the account's address, and its provider at the right.
class GroupHeader : public QWidget {
 public:
  GroupHeader(const app::ThemeStore& theme, QString title, QString detail, QWidget* parent)
      : QWidget(parent), theme_(theme), title_(std::move(title)), detail_(std::move(detail)) {
    // 10 above the text, 18 for the line and 4 below; paintEvent draws at the same 10 and 18. The
    // object name set next is what CalendarSidebar::lines() reports for this header.
    setFixedHeight(10 + 18 + 4);
    setObjectName(title_);
    setToolTip(detail_.isEmpty() ? title_ : title_ + ", " + detail_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QRectF line(8, 10, width() - 16, 18);
    const QFont small = uiFont(11);
    const double detail = QFontMetricsF(small).horizontalAdvance(detail_);
    painter.setFont(small);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(line, Qt::AlignRight | Qt::AlignVCenter, detail_);
    const QFont font = uiFont(13, QFont::Medium);
    painter.setFont(font);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text));
    // The detail keeps its full width and the title gives way: it gets what is left, less a gap of
    // 6 when there is a detail, and is elided to that.
    const double room = line.width() - detail - (detail_.isEmpty() ? 0 : 6);
    painter.drawText(QRectF(line.left(), line.top(), room, line.height()),
                     Qt::AlignLeft | Qt::AlignVCenter,
                     QFontMetricsF(font).elidedText(title_, Qt::ElideRight, room));
  }

 private:
  const app::ThemeStore& theme_;
  QString title_, detail_;
};

// A line of plain text in a token's colour: the empty list's note and the settings link.
QLabel* note(const app::ThemeStore& theme, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setFont(uiFont(12));
  label->setContentsMargins(8, 0, 8, 0);
  // lines() reads a note's text back through its object name.
  label->setObjectName(text);
  tintText(label, tokenColor(theme, &ThemeTokens::text3));
  return label;
}

}  // namespace

// ---- MiniMonth.

MiniMonth::MiniMonth(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), cal_(cal), theme_(theme) {
  setObjectName("miniMonth");
  // The geometry is refreshed as well as the picture, because a month with a different number of
  // weeks changes the height that sizeHint returns.
  auto again = [this] {
    updateGeometry();
    update();
  };
  for (platform::Signal* change :
       {&cal_.miniMonth.changed(), &cal_.miniDays.changed(), &cal_.busyDays.changed(),
        &cal_.days.changed(), &cal_.span().changed(), &cal_.now.changed()})
    connections_.push_back(change->connect(again));
  connections_.push_back(theme_.onRedraw(again));
  // The height follows sizeHint exactly, so the layout can neither stretch nor squeeze the grid
  // away from the fixed row positions of dayRect.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

// The sum is 45. The weekday letters are painted from 28 to 41, so a change to their place in
// paintEvent has to be matched here.
double MiniMonth::gridTop() const {
  // The header with 8 below it, the weekday letters 2 apart and 2 more above the grid.
  return kHeader + 8 + 2 + 13 + 2 + 2;
}

QSize MiniMonth::sizeHint() const {
  // Whole weeks only. Each takes 24 plus a gap of 2, and the last gap is dropped: 42 days make 6
  // rows and a height of 45 + 6 * 26 - 2 = 199.
  const size_t rows = cal_.miniDays->size() / 7;
  return {static_cast<int>(7 * kCell + 2 * kInset),
          static_cast<int>(gridTop() + rows * (kRow + 2) - 2)};
}

// The index counts days row by row, seven to a row. Index 9 is row 1, column 2, so its cell starts
// at x = 4 + 2 * 29.5 = 63 and y = 45 + 26 = 71. The index isn't checked against the day list;
// callers bound it.
QRectF MiniMonth::dayRect(size_t index) const {
  const size_t row = index / 7;
  return {kInset + static_cast<double>(index % 7) * kCell,
          gridTop() + static_cast<double>(row) * (kRow + 2), kCell, kRow};
}

QRectF MiniMonth::chevronRect(int direction) const {
  // The right edge is 4 + 206.5 - 8 = 202.5, so the next chevron spans 188.5 to 202.5 and the
  // previous one 172.5 to 186.5. Any direction that isn't negative means next.
  const double right = kInset + 7 * kCell - 8;
  return {direction < 0 ? right - 30 : right - 14, 0, 14, kHeader};
}

std::vector<int> MiniMonth::bandedRows() const {
  const auto span = cal_.span().get();
  // Month and agenda pages have no band. For the other spans a row counts as soon as one of its
  // days is on the page, so days that straddle two weeks band two rows.
  if (span == CalendarSpan::month || span == CalendarSpan::agenda) return {};
  std::set<std::string> shown;
  for (const auto& day : *cal_.days) shown.insert(day.key);
  std::vector<int> rows;
  const auto& days = *cal_.miniDays;
  for (size_t w = 0; w < days.size() / 7; ++w) {
    for (size_t i = 7 * w; i < 7 * w + 7; ++i) {
      if (shown.contains(days[i].key)) {
        rows.push_back(static_cast<int>(w));
        // One match is enough; going on would list the same row again.
        break;
      }
    }
  }
  return rows;
}

void MiniMonth::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // The month's name and the chevrons.
  const QDate month = localDate(cal_.miniMonth.get(), cal_.zone());
  painter.setFont(uiFont(13, QFont::DemiBold));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text));
  painter.drawText(QRectF(kInset + 8, 0, 7 * kCell - 50, kHeader), Qt::AlignLeft | Qt::AlignVCenter,
                   dateTemplate(month, "MMMM y"));
  QPen chevron(tokenColor(theme_, &ThemeTokens::text3), 1.6);
  chevron.setCapStyle(Qt::RoundCap);
  chevron.setJoinStyle(Qt::RoundJoin);
  painter.setPen(chevron);
  for (const int direction : {-1, 1}) {
    const QPointF c = chevronRect(direction).center();
    // The sign flips the arrow: for -1 the tip lies 2 left of the centre and the ends 2 right of
    // it, for 1 the reverse.
    const double d = direction * 2.0;
    painter.drawPolyline(QPolygonF{QPointF(c.x() - d, c.y() - 4), QPointF(c.x() + d, c.y()),
                                   QPointF(c.x() - d, c.y() + 4)});
  }
  // The weekday letters, from the week's first day.
  painter.setFont(uiFont(10));
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  const int first = cal_.zone().firstWeekday;
  for (int i = 0; i < 7; ++i) {
    // firstWeekday counts from 1 for Sunday, while Qt counts Monday as 1 and Sunday as 7. With a
    // first day of 2, column 0 gives 1, Monday, and column 6 gives 7 % 7 = 0, which is passed to
    // Qt as 7.
    const int sundayFirst = (i + first - 1) % 7;
    const QString letter =
        QLocale().standaloneDayName(sundayFirst == 0 ? 7 : sundayFirst, QLocale::NarrowFormat);
    painter.drawText(QRectF(kInset + i * kCell, kHeader + 8 + 2, kCell, 13), Qt::AlignCenter,
                     letter);
  }
  // The band behind the page's week.
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokenColor(theme_, &ThemeTokens::fill));
  // Painted before the day numbers and dots, which would otherwise be covered by the fill.
  for (const int row : bandedRows()) {
    const QRectF start = dayRect(static_cast<size_t>(row) * 7);
    painter.drawRoundedRect(QRectF(start.left(), start.top(), 7 * kCell, kRow), 6, 6);
  }
  const std::string today = cal_.zone().keyOf(cal_.now.get());
  const auto& days = *cal_.miniDays;
  const auto& busy = *cal_.busyDays;
  // Rounding down to whole weeks skips a trailing partial week, as sizeHint, placeSpots and
  // mouseReleaseEvent do.
  for (size_t i = 0; i < days.size() / 7 * 7; ++i) {
    const auto& day = days[i];
    const QRectF cell = dayRect(i);
    const bool isToday = day.key == today;
    QFont font = uiFont(11, isToday ? QFont::DemiBold : QFont::Normal);
    painter.setFont(font);
    // Dims both the number and the busy dot of a day outside the month; it is set back to 1 at the
    // end of each pass.
    painter.setOpacity(day.outside ? 0.6 : 1);
    painter.setPen(tokenColor(theme_, isToday       ? &ThemeTokens::accentText
                                      : day.outside ? &ThemeTokens::text3
                                                    : &ThemeTokens::text2));
    painter.drawText(cell, Qt::AlignCenter,
                     QString::number(dayDate(cal_.zone().dayOf(day.start)).day()));
    if (busy.contains(day.key)) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(tokenColor(theme_, &ThemeTokens::text3));
      painter.drawEllipse(QRectF(cell.center().x() - 2, cell.bottom() - 1 - 4, 4, 4));
    }
    painter.setOpacity(1);
  }
  // Run after each paint so that the buttons' places and names follow the days just drawn.
  placeSpots();
}

void MiniMonth::placeSpots() {
  const auto& days = *cal_.miniDays;
  const std::size_t cells = days.size() / 7 * 7;
  // The chevrons must come first: the rest of this function takes slots 0 and 1 as previous and
  // next, and slot i + 2 as day i.
  if (spots_.empty()) {
    spots_.push_back(new HotSpot(
        "Previous month", "mini-previous", [this] { cal_.moveMiniMonth(-1); }, this));
    spots_.push_back(new HotSpot(
        "Next month", "mini-next", [this] { cal_.moveMiniMonth(1); }, this));
  }
  // The list grows but doesn't shrink. A button captures its index, not a date, and looks the day
  // up when it is activated, so it stays right after the month is paged. The bound check there
  // covers a button whose cell has gone, such as index 38 after a change from 42 days to 35.
  while (spots_.size() < 2 + cells) {
    const std::size_t index = spots_.size() - 2;
    spots_.push_back(new HotSpot(
        {}, {},
        [this, index] {
          const auto& now = *cal_.miniDays;
          if (index < now.size() / 7 * 7) cal_.go(now[index].start);
        },
        this));
  }
  // The margin of 3 matches the one in mouseReleaseEvent; change both together.
  spots_[0]->place(chevronRect(-1).adjusted(-3, -3, 3, 3));
  spots_[1]->place(chevronRect(1).adjusted(-3, -3, 3, 3));
  // Written as i + 2 < size because size - 2 is unsigned and would wrap for a list shorter than
  // two.
  for (std::size_t i = 0; i + 2 < spots_.size(); ++i) {
    HotSpot* spot = spots_[i + 2];
    if (i >= cells) {
      // Buttons beyond the current days get an empty rectangle and are kept for a longer month.
      spot->place(QRectF());
      continue;
    }
    // Read as the day's full date.
    spot->rename(dateTemplate(dayDate(cal_.zone().dayOf(days[i].start)), "EEEE d MMMM"));
    spot->setObjectName(QString::fromStdString("mini-day-" + days[i].key));
    spot->place(dayRect(i));
  }
}

void MiniMonth::mouseReleaseEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  for (const int direction : {-1, 1}) {
    if (chevronRect(direction).adjusted(-3, -3, 3, 3).contains(at)) {
      cal_.moveMiniMonth(direction);
      return;
    }
  }
  // A copy, so the start handed to go() stays valid even if that call replaces the model's day
  // list. A click in the gap of 2 between rows matches no day and does nothing.
  const auto days = *cal_.miniDays;
  for (size_t i = 0; i < days.size() / 7 * 7; ++i) {
    if (dayRect(i).contains(at)) {
      cal_.go(days[i].start);
      return;
    }
  }
}

// ---- CalendarRow.

CalendarRow::CalendarRow(app::AppModel& model, const app::ThemeStore& theme,
                         app::CalendarEntry entry, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme), entry_(std::move(entry)) {
  setFixedHeight(26);
  // Makes Qt send the hover events that event() answers with a repaint.
  setAttribute(Qt::WA_Hover);
  const QString name = QString::fromStdString(entry_.info.name);
  setObjectName("calendar-" + name);
  // A button whose value names the digit that toggles it from the keyboard.
  accessibleButton(
      this,
      [number = entry_.number] { return number ? "key " + QString::number(*number) : QString(); },
      [this] { toggle(); });
  // The name and tip are fixed here from the entry's state; they change when the sidebar rebuilds
  // its rows, not on this object.
  setAccessibleName(name + ", " + (entry_.info.shown ? "shown" : "hidden"));
  setToolTip((entry_.info.shown ? "Hide " : "Show ") + name);
  setCursor(Qt::PointingHandCursor);
}

void CalendarRow::toggle() {
  // Taken before the reload, which can make the sidebar rebuild and schedule this row for
  // deletion. After that point only the locals cal and refused are used.
  auto& cal = model_.calendar();
  std::optional<std::string> refused;
  try {
    model_.core().setCalendarShown(entry_.info.id, !entry_.info.shown);
  } catch (const std::exception& error) {
    refused = error.what();
  }
  // Runs after a refusal too, so the list and page show what the core really holds.
  cal.reloadCalendars();
  cal.refresh();
  // After the reload, whose successful page load would otherwise wipe the core's sentence.
  if (refused) cal.lastError.set(refused);
}

void CalendarRow::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse()) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokenColor(theme_, &ThemeTokens::hover));
    painter.drawRoundedRect(QRectF(rect()), 7, 7);
  }
  const bool shown = entry_.info.shown;
  // The same layout serves drawing and the warning's hit test, so the tip appears where the
  // triangle is.
  const Layout at = layout();
  if (shown) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(calendarBar(theme_, entry_.info.color));
    painter.drawRoundedRect(at.swatch, 3, 3);
  } else {
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::text3), 1.5));
    painter.setBrush(Qt::NoBrush);
    // A stroke is centred on its path, so an inset of half the 1.5 pen keeps the outline within
    // the same 10 by 10 square as the filled swatch.
    painter.drawRoundedRect(at.swatch.adjusted(0.75, 0.75, -0.75, -0.75), 2.5, 2.5);
  }
  if (entry_.number) {
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(at.cap.adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    painter.setFont(uiFont(10, QFont::Medium));
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(at.cap, Qt::AlignCenter, QString::number(*entry_.number));
  }
  if (entry_.info.syncError) {
    const QRectF& mark = at.warning;
    QPainterPath triangle;
    triangle.moveTo(mark.center().x(), mark.top());
    triangle.lineTo(mark.right(), mark.bottom());
    triangle.lineTo(mark.left(), mark.bottom());
    triangle.closeSubpath();
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::text3), 1.1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(triangle);
    painter.drawLine(QPointF(mark.center().x(), mark.top() + 3.5),
                     QPointF(mark.center().x(), mark.bottom() - 3.5));
    painter.drawPoint(QPointF(mark.center().x(), mark.bottom() - 1.8));
  }
  painter.setFont(uiFont(13));
  painter.setPen(tokenColor(theme_, shown ? &ThemeTokens::text2 : &ThemeTokens::text3));
  painter.drawText(at.name, Qt::AlignLeft | Qt::AlignVCenter, at.nameText);
}

CalendarRow::Layout CalendarRow::layout() const {
  Layout at;
  const double mid = height() / 2.0;
  at.swatch = QRectF(8, mid - 5, 10, 10);
  const double x = 8 + 10 + 9;
  // Space is given out from the right edge inwards. At a width of 215 with a digit, the key cap
  // takes 191 to 207 and the gap of 4 leaves 187; the name starts at 27, so it has room for 160,
  // or 140 with a warning.
  double right = width() - 8;
  if (entry_.number) {
    at.cap = QRectF(right - 16, mid - 8, 16, 16);
    right -= 16;
  }
  // The flexible space before the key cap, and the warning's room after the name.
  right -= 4;
  const double mark = entry_.info.syncError ? 9 + 11 : 0;
  const QFontMetricsF metrics(uiFont(13));
  const QString name = QString::fromStdString(entry_.info.name);
  // A row too narrow for its fixed parts would give a negative room; it is held at 0.
  const double room = std::max(0.0, right - x - mark);
  at.nameText = metrics.elidedText(name, Qt::ElideRight, room);
  // The warning follows the text as drawn, not the room reserved for it: a name 50 wide puts the
  // triangle at 27 + 50 + 9 = 86.
  const double drawn = std::min(room, metrics.horizontalAdvance(at.nameText));
  at.name = QRectF(x, 0, room, height());
  if (entry_.info.syncError) at.warning = QRectF(x + drawn + 9, mid - 5.5, 11, 10);
  return at;
}

QRectF CalendarRow::warningRect() const { return layout().warning; }

void CalendarRow::mouseReleaseEvent(QMouseEvent* event) {
  // A press dragged off the row and released outside it doesn't toggle.
  if (rect().contains(event->position().toPoint())) toggle();
}

bool CalendarRow::event(QEvent* event) {
  if (event->type() == QEvent::HoverEnter || event->type() == QEvent::HoverLeave) update();
  if (event->type() == QEvent::ToolTip && entry_.info.syncError) {
    // Over the warning the tip is the sync failure alone; elsewhere the row's own.
    auto* help = static_cast<QHelpEvent*>(event);
    // The margin widens the 11 by 10 mark to a 15 by 16 target. Returning true keeps the base
    // class from showing the row's own tip over this one.
    if (warningRect().adjusted(-2, -3, 2, 3).contains(help->pos())) {
      QToolTip::showText(help->globalPos(), QString::fromStdString(*entry_.info.syncError), this);
      return true;
    }
  }
  return QWidget::event(event);
}

// ---- CalendarSidebar.

CalendarSidebar::CalendarSidebar(app::AppModel& model, const app::ThemeStore& theme,
                                 QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setFixedWidth(kWidth);
  setObjectName("calendarSidebar");
  auto* column = new QVBoxLayout(this);
  // The top margin leaves the title strip free, and the right margin of 1 leaves uncovered the
  // line that paintEvent draws there.
  column->setContentsMargins(0, kStrip, 1, 0);
  column->setSpacing(0);
  auto* switcher = new ModeSwitcher(model_, theme_, this);
  // Placed by hand in the strip, outside the column layout.
  switcher->move(168, 5);

  auto* content = new QWidget;
  auto* stack = new QVBoxLayout(content);
  stack->setContentsMargins(12, 8, 12, 12);
  stack->setSpacing(2);
  mini_ = new MiniMonth(model_.calendar(), theme_, content);
  stack->addWidget(mini_);
  // The list has its own widget and layout so that rebuild() can empty it without touching the
  // mini month.
  list_ = new QWidget(content);
  listLayout_ = new QVBoxLayout(list_);
  listLayout_->setContentsMargins(0, 0, 0, 0);
  listLayout_->setSpacing(2);
  stack->addWidget(list_);
  stack->addStretch(1);
  column->addWidget(sidebarScroll(this, content), 1);

  auto later = [this] { rebuild(); };
  connections_.push_back(model_.calendar().list.observe(later));
  // The settings link and the note take their colour when they are built, so a theme change needs
  // new widgets, not just a repaint.
  connections_.push_back(theme_.onRedraw(later));
  rebuild();
}

void CalendarSidebar::rebuild() {
  // The layout item is deleted at once but its widget only later, since the rebuild may have been
  // started by that row's own toggle(), which is still running. Hiding it first matters because it
  // stays a child of the list until then and would show among the new rows.
  while (auto* item = listLayout_->takeAt(0)) {
    if (auto* widget = item->widget()) widget->hide(), widget->deleteLater();
    delete item;
  }
  listLayout_->addWidget(new GroupLabel(theme_, "Calendars", std::nullopt, 0, {}, list_));
  const auto groups = model_.calendar().groups();
  for (const auto& group : groups) {
    listLayout_->addWidget(new GroupHeader(theme_, QString::fromStdString(group.title),
                                           QString::fromStdString(group.detail), list_));
    for (const auto& entry : group.calendars)
      listLayout_->addWidget(new CalendarRow(model_, theme_, entry, list_));
  }
  if (groups.empty()) listLayout_->addWidget(note(theme_, "No calendars yet.", list_));
  auto* settings = new QPushButton("Calendar Settings…", list_);
  // Gives lines() the link's text, as for the notes.
  settings->setObjectName("Calendar Settings…");
  settings->setFlat(true);
  settings->setCursor(Qt::PointingHandCursor);
  settings->setFont(uiFont(12));
  settings->setStyleSheet(
      "QPushButton { border: none; background: transparent; text-align: left;"
      " padding: 0 8px; color: " +
      css(tokenColor(theme_, &ThemeTokens::text3)) + "; }");
  connect(settings, &QPushButton::clicked, this,
          [this] { model_.openSettings(app::SettingsPage{app::SettingsPage::Kind::calendar}); });
  listLayout_->addSpacing(14);
  listLayout_->addWidget(settings);
}

std::vector<CalendarRow*> CalendarSidebar::rows() const {
  std::vector<CalendarRow*> out;
  for (int i = 0; i < listLayout_->count(); ++i) {
    // The spacing item has no widget; the cast of null gives null, so it is skipped along with
    // headers, notes and the link.
    if (auto* row = dynamic_cast<CalendarRow*>(listLayout_->itemAt(i)->widget()))
      out.push_back(row);
  }
  return out;
}

std::vector<std::string> CalendarSidebar::lines() const {
  std::vector<std::string> out;
  for (int i = 0; i < listLayout_->count(); ++i) {
    QWidget* widget = listLayout_->itemAt(i)->widget();
    if (!widget) continue;
    if (auto* row = dynamic_cast<CalendarRow*>(widget)) {
      // A row's object name carries the prefix "calendar-", so the plain name is taken from its
      // entry instead.
      out.push_back(row->entry().info.name);
    } else {
      out.push_back(widget->objectName().toStdString());
    }
  }
  return out;
}

// The strip above the mini month stands for the title bar.
void CalendarSidebar::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->position().y() < kStrip) moveWindowFrom(this);
}

void CalendarSidebar::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && event->position().y() < kStrip)
    titleBarDoubleClicked(this);
}

void CalendarSidebar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), tokenColor(theme_, &ThemeTokens::side));
  // Drawn after the background, in the one column on the right that the layout leaves free.
  painter.fillRect(QRectF(width() - 1, 0, 1, height()), tokenColor(theme_, &ThemeTokens::line2));
}

}  // namespace vorel::views
