// The find-a-time card, drawn in one piece: header, the phase's content (the grid of busy rows
// with the slot strip, or the look-up's progress, failure or calendar-off notice) and footer.
#include "app/views/invitations/find_time_view.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolTip>

#include <algorithm>
#include <cmath>

#include "app/state/invitations/invitations_model.h"
#include "app/views/calendar/calendar_colours.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/mail_list/list_paint.h"

namespace vorel::views {

namespace {

// Room on all four sides of the card for its shadow. It is part of the widget, so a press there
// still reaches the card.
constexpr int kShadowRoom = 28;
constexpr double kBar = 44;
constexpr double kCardPad = 16;

using T = app::ThemeTokens;

// A day cell of a column of width `w` out of `n`, with its 2-point gaps.
QRectF dayCell(std::size_t i, std::size_t n, double left, double top, double width, double height) {
  // Seven hundred wide over seven days gives columns of 100; cell 1 then starts 102 in and is 96
  // wide. The count must not be zero, which holds for callers that loop over the days.
  const double c = width / static_cast<double>(n);
  return QRectF(left + c * static_cast<double>(i) + 2, top, c - 4, height);
}

// A stretch clipped to the day as x and width in the cell; none when nothing is left.
std::optional<std::pair<double, double>> mapped(const QRectF& cell, const client::WorkingDay& day,
                                                int64_t start, int64_t end) {
  // For a day from 0 to 100 and a cell 200 wide, a stretch from -10 to 25 is cut to 0 to 25 and
  // comes out at the cell's left edge, 50 wide.
  const int64_t from = std::max(start, day.start);
  const int64_t to = std::min(end, day.end);
  // A stretch that only touches the day's start or end leaves nothing to draw, so callers can try
  // each stretch against each day and skip the misses.
  if (from >= to) return std::nullopt;
  const double length = std::max<double>(1, static_cast<double>(day.end - day.start));
  const double x = cell.left() + cell.width() * static_cast<double>(from - day.start) / length;
  const double w = cell.width() * static_cast<double>(to - from) / length;
  // At least 2 wide, so a very short stretch can still be seen.
  return std::pair(x, std::max(2.0, w));
}

// The panel's name for a key that has one: the arrows, Escape and Return.
std::string keyName(int key) {
  switch (key) {
    case Qt::Key_Escape:
      return "Escape";
    case Qt::Key_Return:
      return "Return";
    case Qt::Key_Enter:
      return "Enter";
    case Qt::Key_Left:
      return "Left";
    case Qt::Key_Right:
      return "Right";
    case Qt::Key_Up:
      return "Up";
    case Qt::Key_Down:
      return "Down";
    default:
      // An empty name means the key is known by its text instead, as j, k and the length signs
      // are.
      return {};
  }
}

// The card's keys. Held keys step on (arrows, j, k, the lengths); Escape and Return act once.
// Other text is dropped: the field never fills.
class KeyField final : public QLineEdit {
 public:
  KeyField(app::FindTimePanel& panel, QWidget* parent) : QLineEdit(parent), panel_(panel) {
    setObjectName("find-time-keys");
    setAccessibleName("find-time-keys");
    setFrame(false);
    // The field exists to hold the keyboard, not to be seen: one pixel, transparent and without a
    // frame.
    setFixedSize(1, 1);
    setStyleSheet("background: transparent; color: transparent; border: none;");
    setContextMenuPolicy(Qt::NoContextMenu);
    // Key presses never reach the line edit's own handler, but text can come in other ways, such
    // as an input method. Clearing raises this signal again with empty text, and the test ends it
    // there.
    connect(this, &QLineEdit::textChanged, this, [this](const QString& text) {
      if (!text.isEmpty()) clear();
    });
  }

 protected:
  bool event(QEvent* event) override {
    // The window's shortcuts of the same keys wait while the card is up.
    if (event->type() == QEvent::ShortcutOverride) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (ours(*key)) {
        // Accepting the override makes Qt deliver the key as an ordinary press to this field
        // instead of firing a shortcut.
        event->accept();
        return true;
      }
    }
    return QLineEdit::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override {
    if (!ours(*event)) {
      // Chords go on to the window; typed text goes nowhere.
      if (event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier)) {
        event->ignore();
        return;
      }
      event->accept();
      return;
    }
    const std::string key = keyName(event->key());
    // The repeat is accepted rather than ignored, so that it does not travel up to the parent
    // widgets.
    if ((key == "Escape" || key == "Return" || key == "Enter") && event->isAutoRepeat()) {
      event->accept();
      return;
    }
    // Both forms are passed on: an arrow has a name, while j or + has an empty name and is told by
    // its text.
    panel_.handleKey(key, event->text().toStdString());
    event->accept();
  }
  // Tab stays here rather than taking the keyboard away from the card.
  bool focusNextPrevChild(bool) override { return false; }

 private:
  // Shift is left out of the refused modifiers because typing + or _ often needs it. The letters
  // are compared as typed, so a capital J or K is not taken.
  bool ours(const QKeyEvent& event) const {
    if (event.modifiers() & (Qt::ControlModifier | Qt::MetaModifier | Qt::AltModifier))
      return false;
    if (!keyName(event.key()).empty()) return true;
    const QString text = event.text();
    return text == "j" || text == "k" || text == "-" || text == "_" || text == "+" || text == "=";
  }

  app::FindTimePanel& panel_;
};

void hatch(QPainter& p, const QRectF& r, const QColor& colour, double width) {
  QPainterPath lines;
  // Starts go on past the right edge by the height, or the lower right corner would stay bare. For
  // a box 100 wide and 30 high the last line starts at 128.
  for (double x = r.left(); x < r.right() + r.height(); x += 8) {
    lines.moveTo(x, r.top());
    lines.lineTo(x - r.height(), r.bottom());
  }
  p.setPen(QPen(colour, width));
  p.drawPath(lines);
}

}  // namespace

// The panel is made in the initialiser list because the key field, the hot spots and the observers
// below all use it. The card owns it, and it holds the state that painting reads.
FindTimeCard::FindTimeCard(app::AppModel& model, const app::ThemeStore& theme,
                           app::FindTimeRequest request, QWidget* parent)
    : QWidget(parent),
      theme_(theme),
      panel_(std::make_unique<app::FindTimePanel>(model, std::move(request))) {
  setObjectName("find-time");
  setAccessibleName("Find a time");
  keys_ = new KeyField(*panel_, this);
  keys_->move(0, 0);
  keys_->lower();
  // Giving the card focus gives it to the key field, so the overlay can call setFocus on the card
  // without knowing of the field.
  setFocusProxy(keys_);
  setFocusPolicy(Qt::StrongFocus);
  // The buttons are painted by the card; these children carry the same actions as mousePressEvent
  // and get their rectangles from the last paint.
  minusSpot_ = new HotSpot(
      "Shorter", "find-time-shorter", [this] { panel_->length(-1); }, this);
  plusSpot_ = new HotSpot(
      "Longer", "find-time-longer", [this] { panel_->length(1); }, this);
  pickSpot_ = new HotSpot(
      qs(panel_->pickLabel()), "find-time-pick",
      [this] {
        if (panel_->canPick()) panel_->pick();
      },
      this);
  turnOnSpot_ = new HotSpot(
      "Turn On Calendar", "find-time-turn-on",
      [this] {
        // The account is read from the phase at the moment of the click. If the phase has moved on
        // since the last paint, nothing happens.
        if (const auto* off = std::get_if<app::FindTimePanel::CalendarOff>(&panel_->phase().get()))
          panel_->turnOn(off->accountId);
      },
      this);
  loading_ = new Spinner(theme_, this);
  loading_->hide();
  grid_ = new QWidget(this);
  grid_->setObjectName("find-time-grid");
  grid_->setAccessibleName("Busy times");
  // The widget only marks out and names the grid's area. Presses pass through it to the card.
  grid_->setAttribute(Qt::WA_TransparentForMouseEvents);
  grid_->hide();
  const auto redo = [this] { relayout(); };
  // Every look-up that ends hands the keyboard back to the card, however it went.
  watch_.push_back(panel_->phase().observe([this] {
    // The zero timer waits until the handlers of this change are done. With the field as its
    // context, the call is dropped if the card is destroyed first.
    QTimer::singleShot(0, keys_, [this] {
      if (isVisible()) keys_->setFocus(Qt::OtherFocusReason);
    });
  }));
  // Any of these changes goes through relayout. The phase can change the height, and the rest need
  // at least a repaint, as the texts, hit areas and tips are set there.
  watch_.push_back(panel_->phase().observe(redo));
  watch_.push_back(panel_->slots().observe(redo));
  watch_.push_back(panel_->selected().observe(redo));
  watch_.push_back(panel_->minutes().observe(redo));
  watch_.push_back(panel_->turningOn().observe(redo));
  watch_.push_back(theme_.onRedraw(redo));
  // Gives the card its size before the overlay centres it.
  relayout();
}

std::vector<const client::PersonRow*> FindTimeCard::rows() const {
  std::vector<const client::PersonRow*> out;
  const auto* ready = std::get_if<app::FindTimePanel::Ready>(&panel_->phase().get());
  if (!ready) return out;
  // For an availability request only the user's own row is kept. The pointers lead into the
  // phase's value, so they must be used at once and not kept over a phase change.
  for (const auto& person : ready->info.people)
    if (!panel_->forAvailability() || person.isMe) out.push_back(&person);
  return out;
}

int FindTimeCard::contentHeight() const {
  const auto& phase = panel_->phase().get();
  // The notice wraps to as many lines as its address needs, so its height is measured, with 120 as
  // the least.
  if (const auto* off = std::get_if<app::FindTimePanel::CalendarOff>(&phase))
    return std::max(120, static_cast<int>(std::ceil(calendarOffHeight(*off))));
  if (!std::holds_alternative<app::FindTimePanel::Ready>(phase)) return 120;
  // The 32 is for the day titles, then each row takes its height plus 6, and the last 6 leave room
  // for the slot ticks. paintGrid and paintRows step by the same numbers, so they must change
  // together.
  return 32 + static_cast<int>(rows().size()) * (kRowHeight + 6) + 6;
}

namespace {

constexpr double kOffWidth = 460;
constexpr double kOffButton = 26;
constexpr double kOffButtonPad = 14;  // a push button's padding either side of its label
constexpr double kOffGap = 10;

QString offHeading(const app::FindTimePanel::CalendarOff& off) {
  return qs("Calendar is off for " + off.address);
}

QString offBody(const app::FindTimePanel::CalendarOff& off) {
  return qs("Find a time asks " + off.address +
            "'s calendar provider when other people are busy. Turn calendar on for it to see "
            "them.");
}

QFont offHeadingFont() { return uiFont(13, QFont::DemiBold); }
QFont offBodyFont() { return uiFont(12.5); }

// A text's height wrapped to the column, on as many lines as it takes; a word longer than the
// column (an address) breaks where it must.
constexpr int kOffWrap = Qt::AlignHCenter | Qt::TextWordWrap;
// The box is made far taller than any text, so only the width limits the wrapping. Rounding up
// keeps the last line from being cut, and drawing with the same font and flags breaks the lines in
// the same places.
double wrappedHeight(const QString& text, const QFont& font) {
  return std::ceil(
      QFontMetricsF(font).boundingRect(QRectF(0, 0, kOffWidth, 1e6), kOffWrap, text).height());
}
double offHeadingHeight(const app::FindTimePanel::CalendarOff& off) {
  return wrappedHeight(offHeading(off), offHeadingFont());
}
double offBodyHeight(const app::FindTimePanel::CalendarOff& off) {
  return wrappedHeight(offBody(off), offBodyFont());
}

}  // namespace

double FindTimeCard::calendarOffHeight(const app::FindTimePanel::CalendarOff& off) const {
  // The same stack that paintCalendarOff draws: heading, gap, body, gap, button. contentHeight
  // relies on this sum to make the card tall enough.
  return offHeadingHeight(off) + kOffGap + offBodyHeight(off) + kOffGap + kOffButton;
}

QSize FindTimeCard::sizeHint() const {
  // Header and footer bars, two dividers of 1, and 14 above and below the content. While loading
  // that is 88 + 2 + 28 + 120 = 238, or 294 with the shadow's room.
  return QSize(kWidth + 2 * kShadowRoom,
               static_cast<int>(2 * kBar + 2 + 28 + contentHeight()) + 2 * kShadowRoom);
}

void FindTimeCard::relayout() {
  // Only the showing is settled here; the spinner's place depends on the text beside it and is set
  // by the paint.
  loading_->setVisible(std::holds_alternative<app::FindTimePanel::Loading>(panel_->phase().get()));
  // The resize must come before the move, which centres by the new size.
  resize(sizeHint());
  // A third of the spare height goes above the card, but at least 24. With an overlay 800 high and
  // a card of 294 the top is at 168. FindTimeOverlay::place uses the same sum.
  if (auto* overlay = parentWidget())
    move((overlay->width() - width()) / 2, std::max(24, (overlay->height() - height()) / 3));
  update();
}

// Looks through the areas noted by the last paint, in the card's own coordinates. Before the first
// paint there are none and the result is empty.
QString FindTimeCard::tipAt(QPointF at) const {
  // The last drawn wins: the length control lies over nothing else, the rows over the grid.
  for (auto it = tips_.rbegin(); it != tips_.rend(); ++it)
    if (it->rect.contains(at)) return it->text;
  return {};
}

bool FindTimeCard::event(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const QString tip = tipAt(help->pos());
    if (tip.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(help->globalPos(), plainTip(tip), this);
    // Handled even when there is no tip, so the event goes no further.
    return true;
  }
  return QWidget::event(event);
}

void FindTimeCard::mousePressEvent(QMouseEvent* event) {
  // The press is tested against the rectangles the last paint stored. An empty one contains no
  // point, which is how the turn-on button is switched off in other phases and while it is
  // running.
  const QPointF at = event->position();
  if (minus_.contains(at)) panel_->length(-1);
  if (plus_.contains(at)) panel_->length(1);
  // The button stays drawn when there is nothing to pick, so the check is needed here as well as
  // on the hot spot.
  if (pick_.contains(at) && panel_->canPick()) panel_->pick();
  if (turnOn_.contains(at))
    if (const auto* off = std::get_if<app::FindTimePanel::CalendarOff>(&panel_->phase().get()))
      panel_->turnOn(off->accountId);
  // Accepting keeps the press from going up to the overlay behind the card.
  event->accept();
}

QColor FindTimeCard::colour(app::Token token, double alpha) const {
  return tokenColor(theme_, token, alpha);
}

// Painting also does the layout: it stores the hit rectangles, collects the tips and places the
// hot spots. A state change therefore takes effect for the mouse only once the card has been
// painted again.
void FindTimeCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF card = QRectF(rect()).adjusted(kShadowRoom, kShadowRoom, -kShadowRoom, -kShadowRoom);
  // Cleared before the header, rows and footer add theirs, or tips would pile up and old ones
  // would answer at places that have changed.
  tips_.clear();
  paintPanel(p, card, 12, colour(&T::raise), 0.3, 24, 10);
  p.setPen(QPen(colour(&T::line), 0.5));
  p.setBrush(Qt::NoBrush);
  // Inset by half the pen's width, with the corner radius reduced to match, so the hairline stays
  // within the panel's edge.
  p.drawPath(continuousRect(card.adjusted(0.25, 0.25, -0.25, -0.25), 11.75));
  const double left = card.left() + kCardPad;
  const double right = card.right() - kCardPad;
  paintHeader(p, card);

  double y = card.top() + kBar;
  const QColor divider = colour(&T::line2);
  p.fillRect(QRectF(card.left(), y, card.width(), 1), divider);
  // Past the divider and the 14 of space that sizeHint counts above the content.
  y += 1 + 14;
  const QRectF content(left, y, right - left, contentHeight());
  // Emptied on each paint; only paintCalendarOff sets it again.
  turnOn_ = QRectF();
  const auto& phase = panel_->phase().get();
  grid_->setVisible(std::holds_alternative<app::FindTimePanel::Ready>(phase));
  if (grid_->isVisible()) grid_->setGeometry(content.toAlignedRect());
  if (std::holds_alternative<app::FindTimePanel::Loading>(phase)) {
    // The spinner, then the text, centred together, 8 apart.
    const QString text = QString::fromUtf8("Looking up busy times\u2026");
    p.setPen(colour(&T::text3));
    p.setFont(uiFont(12.5));
    const double width = QFontMetricsF(p.font()).horizontalAdvance(text);
    // Spinner, gap and text are measured as one run and the run is centred, so the start lies half
    // its width left of the middle.
    const double start = content.center().x() - (Spinner::kSmall + 8 + width) / 2;
    loading_->move(static_cast<int>(std::lround(start)),
                   static_cast<int>(std::lround(content.center().y() - Spinner::kSmall / 2.0)));
    p.drawText(QRectF(start + Spinner::kSmall + 8, content.top(), width + 1, content.height()),
               Qt::AlignLeft | Qt::AlignVCenter, text);
  } else if (const auto* failed = std::get_if<app::FindTimePanel::Failed>(&phase)) {
    p.setPen(colour(&T::text2));
    p.setFont(uiFont(12.5));
    p.drawText(content, Qt::AlignCenter | Qt::TextWordWrap, qs(failed->text));
  } else if (const auto* off = std::get_if<app::FindTimePanel::CalendarOff>(&phase)) {
    paintCalendarOff(p, content, *off);
  } else {
    // The remaining phase is taken to be Ready. A new kind of phase without a branch of its own
    // would make std::get throw here.
    paintGrid(p, content, std::get<app::FindTimePanel::Ready>(phase).info);
  }
  paintFooter(p, card, divider);
  // Takes the turn-on hot spot off its old place once the notice is gone. The other hot spots are
  // placed again on each paint.
  if (!std::holds_alternative<app::FindTimePanel::CalendarOff>(phase)) turnOnSpot_->place(QRectF());
}

// Header: symbol, title, length control.
void FindTimeCard::paintHeader(QPainter& p, const QRectF& card) {
  const double left = card.left() + kCardPad;
  const double right = card.right() - kCardPad;
  paintSymbol(p, QRectF(left, card.top() + 13, 18, 18), "calendar.badge.clock", colour(&T::text3));
  p.setFont(uiFont(13, QFont::DemiBold));
  p.setPen(colour(&T::text));
  p.drawText(QRectF(left + 28, card.top(), 500, kBar), Qt::AlignVCenter | Qt::AlignLeft,
             qs(panel_->title()));
  // Minus, the length and plus, 2 apart; the length at least 64 wide, in equal-width digits.
  const QFont lengthFont = monoFont(12, QFont::Medium);
  const QString length = qs(app::FindTimePanel::lengthText(panel_->minutes().get()));
  // The least width keeps the buttons still while short lengths change. A wider text moves only
  // the minus button, as the control is fixed at its right edge.
  const double lengthWidth =
      std::max(64.0, std::ceil(QFontMetricsF(lengthFont).horizontalAdvance(length)));
  // Side padding, button, gap, length, gap, button, padding: 120 in all at the least length width.
  const double controlWidth = 4 + 22 + 2 + lengthWidth + 2 + 22 + 4;
  // As high as its buttons: the control is padded at the sides only.
  const QRectF control(right - controlWidth, card.top() + (kBar - 20) / 2, controlWidth, 20);
  p.setPen(Qt::NoPen);
  p.setBrush(colour(&T::fill));
  p.drawPath(continuousRect(control, 6));
  // Kept as members because mousePressEvent tests them and the hot spots below are laid on them.
  minus_ = QRectF(control.left() + 4, control.top(), 22, 20);
  plus_ = QRectF(control.right() - 4 - 22, control.top(), 22, 20);
  p.setPen(colour(&T::text2));
  p.setFont(uiFont(14, QFont::Medium));
  p.drawText(minus_, Qt::AlignCenter, QString::fromUtf8("\u2212"));
  p.drawText(plus_, Qt::AlignCenter, "+");
  p.setFont(lengthFont);
  lengthBox_ = QRectF(minus_.right() + 2, control.top(), lengthWidth, control.height());
  p.drawText(lengthBox_, Qt::AlignCenter, length);
  // The length control's help, over the control alone.
  const QString help = qs(panel_->lengthHelp());
  tips_.push_back({control, help});
  // The hot spots lie over part of the control, so they carry the same help as the area around
  // them.
  for (auto* spot : {minusSpot_, plusSpot_}) spot->setToolTip(help);
  minusSpot_->place(minus_);
  plusSpot_->place(plus_);
}

void FindTimeCard::paintCalendarOff(QPainter& p, const QRectF& content,
                                    const app::FindTimePanel::CalendarOff& off) {
  // Heading, body and button, 10 apart, centred as one stack in the content.
  const double top = content.center().y() - calendarOffHeight(off) / 2;
  // The content is at least 120 high, so a shorter notice floats in the middle: a stack of 100
  // starts 10 down.
  const QRectF column(content.center().x() - kOffWidth / 2, top, kOffWidth, calendarOffHeight(off));
  p.setPen(colour(&T::text));
  p.setFont(offHeadingFont());
  p.drawText(QRectF(column.left(), column.top(), column.width(), offHeadingHeight(off)), kOffWrap,
             offHeading(off));
  p.setPen(colour(&T::text2));
  p.setFont(offBodyFont());
  const double bodyTop = column.top() + offHeadingHeight(off) + kOffGap;
  p.drawText(QRectF(column.left(), bodyTop, column.width(), offBodyHeight(off)), kOffWrap,
             offBody(off));
  // While turning on, the label depends on whether consent is needed, since then the next step is
  // in the browser.
  const QString label = panel_->turningOn().get()
                            ? QString::fromUtf8(off.needsConsent ? "Continue in your browser\u2026"
                                                                 : "Turning on\u2026")
                            : "Turn On Calendar";
  // A push button as wide as its label and the usual padding: the labels differ by phase.
  const QFont buttonFont = uiFont(12.5, QFont::Medium);
  const double buttonWidth =
      std::ceil(QFontMetricsF(buttonFont).horizontalAdvance(label)) + 2 * kOffButtonPad;
  // Set from the bottom of the column, which leaves the second gap between it and the body.
  turnOn_ = QRectF(column.center().x() - buttonWidth / 2, column.bottom() - kOffButton, buttonWidth,
                   kOffButton);
  // Keeps the hot spot's name the same as the painted label, which changes with the state.
  turnOnSpot_->rename(label);
  p.setPen(QPen(colour(&T::line), 1));
  p.setBrush(colour(&T::fill));
  p.drawRoundedRect(turnOn_, 6, 6);
  p.setPen(colour(panel_->turningOn().get() ? &T::text3 : &T::text));
  p.setFont(buttonFont);
  p.drawText(turnOn_, Qt::AlignCenter, label);
  // While the switch runs the button stays, disabled.
  turnOnSpot_->setEnabled(!panel_->turningOn().get());
  turnOnSpot_->place(turnOn_);
  // Emptied only after drawing and placing have used it, so that a press on the card itself cannot
  // start the switch a second time.
  if (panel_->turningOn().get()) turnOn_ = QRectF();
}

// The day titles, the people's busy rows and the slot strip laid over them.
void FindTimeCard::paintGrid(QPainter& p, const QRectF& content, const client::FindTimeInfo& info) {
  const double daysLeft = content.left() + kNameWidth;
  const double daysWidth = content.right() - daysLeft;
  const std::size_t n = info.days.size();
  // With no days the divisor is 1 rather than 0, and the loops below draw nothing.
  const double columnWidth = daysWidth / static_cast<double>(std::max<std::size_t>(n, 1));
  for (std::size_t i = 0; i < n; ++i) {
    // The day's title sits 6 in from its whole column; the busy cells below keep their gap.
    const QRectF column(daysLeft + columnWidth * static_cast<double>(i), content.top(), columnWidth,
                        32);
    const QRectF text = column.adjusted(6, 0, -6, 0);
    p.setPen(colour(&T::text2));
    p.setFont(uiFont(11.5, QFont::DemiBold));
    p.drawText(QRectF(text.left(), text.top(), text.width(), 16), Qt::AlignLeft | Qt::AlignTop,
               qs(info.days[i].title));
    p.setPen(colour(&T::text3));
    p.setFont(monoFont(10));
    // One box serves both times, the day's start at its left and its end at its right.
    const QRectF times(text.left(), text.top() + 16, text.width(), 14);
    p.drawText(times, Qt::AlignLeft, panel_->clock(info.days[i].start).c_str());
    p.drawText(times, Qt::AlignRight, panel_->clock(info.days[i].end).c_str());
  }
  // The rows are painted first because the strip lies over them and its height comes from where
  // they end.
  const double rowTop = paintRows(p, content, info);
  // The slot strip over every row: the chosen slot framed, the others as ticks below.
  const double stripHeight = rowTop + 6 - (content.top() + 32);
  // An availability request has no chosen slot. The empty value makes the loop below draw all
  // slots alike as plain blocks.
  const std::optional<std::size_t> selected =
      panel_->forAvailability() ? std::nullopt : std::optional(panel_->selected().get());
  const auto& slots = panel_->slots().get();
  for (std::size_t i = 0; i < n; ++i) {
    const QRectF cell = dayCell(i, n, daysLeft, content.top() + 32, daysWidth, stripHeight);
    // The lane ends 8 above the cell's bottom. The ticks start 2 below the lane and are 3 high, so
    // they fall in the space under the last row, clear of the busy blocks.
    const QRectF lane(cell.left(), cell.top() + 2, cell.width(), cell.height() - 10);
    for (std::size_t j = 0; j < slots.size(); ++j) {
      // Each slot is tried against each day; those outside the day are dropped, and one that runs
      // over its edge is cut.
      const auto span = mapped(lane, info.days[i], slots[j].start, slots[j].end);
      if (!span) continue;
      const QRectF s(span->first, lane.top(), span->second, lane.height());
      p.setPen(Qt::NoPen);
      if (!selected) {
        p.setBrush(colour(&T::fill));
        p.drawRoundedRect(s, 4, 4);
      } else if (j != *selected) {
        p.setBrush(colour(&T::text3));
        p.drawRoundedRect(QRectF(s.left(), s.bottom() + 2, s.width(), 3), 1.5, 1.5);
      } else {
        // The fill is mostly see-through, so the busy blocks under the chosen slot can still be
        // read.
        p.setBrush(colour(&T::accent, 0.26));
        p.drawRoundedRect(s, 4, 4);
        p.setPen(QPen(colour(&T::accent), 2));
        p.setBrush(Qt::NoBrush);
        // The rectangle grows by 1 and the pen is 2 wide, so the frame runs just outside the fill
        // instead of covering it. The radius grows by the same 1.
        p.drawRoundedRect(s.adjusted(-1, -1, 1, 1), 5, 5);
      }
    }
  }
}

// The busy rows, one a person; the bottom of the last.
double FindTimeCard::paintRows(QPainter& p, const QRectF& content,
                               const client::FindTimeInfo& info) {
  // Worked out as in paintGrid, so the cells stand under the day titles and the slot strip.
  const double daysLeft = content.left() + kNameWidth;
  const double daysWidth = content.right() - daysLeft;
  const std::size_t n = info.days.size();
  double rowTop = content.top() + 32;
  // Busy time is nobody's calendar: the neutral calendar colour's bar and fill.
  const QColor bar = calendarColour(theme_, std::nullopt, CalendarUse::bar);
  const QColor blockFill = calendarColour(theme_, std::nullopt, CalendarUse::fill);
  const QColor bg = colour(&T::bg);
  for (const auto* person : rows()) {
    // As high as a whole row step, so the tip areas of neighbouring names meet without a gap.
    const QRectF name(content.left(), rowTop, kNameWidth - 8, kRowHeight + 6);
    // The address under the name, with why the busy times are missing when they are.
    const QString address = qs(person->address);
    tips_.push_back({name, person->unknown ? address + ": " + qs(*person->unknown) : address});
    if (person->unknown)
      tips_.push_back({QRectF(daysLeft, rowTop + 3, daysWidth, kRowHeight), qs(*person->unknown)});
    p.setPen(colour(&T::text));
    p.setFont(uiFont(12.5, person->isMe ? QFont::DemiBold : QFont::Normal));
    const QFontMetricsF fm(p.font());
    // Shortened with the font just set: the user's own name is in a heavier weight and has room
    // for fewer letters.
    const QString who = fm.elidedText(qs(person->name), Qt::ElideRight, name.width());
    // With a reason to show, the name moves to the upper line and the reason goes in small type
    // below it; otherwise the name is centred in the row.
    if (person->unknown) {
      p.drawText(QRectF(name.left(), name.top() + 3, name.width(), 17), Qt::AlignLeft, who);
      p.setPen(colour(&T::text3));
      p.setFont(uiFont(10));
      const QFontMetricsF small(p.font());
      p.drawText(QRectF(name.left(), name.top() + 19, name.width(), 14), Qt::AlignLeft,
                 small.elidedText(qs(*person->unknown), Qt::ElideRight, name.width()));
    } else {
      p.drawText(name, Qt::AlignLeft | Qt::AlignVCenter, who);
    }
    const double cellTop = rowTop + 3;
    for (std::size_t i = 0; i < n; ++i) {
      const QRectF cell = dayCell(i, n, daysLeft, cellTop, daysWidth, kRowHeight);
      QPainterPath shape;
      shape.addRoundedRect(cell, 5, 5);
      p.fillPath(shape, bg);
      if (person->unknown) {
        // The hatching reaches beyond the cell, so it is clipped to the rounded shape. Save and
        // restore lift the clip again before the blocks are drawn.
        p.save();
        p.setClipPath(shape);
        hatch(p, cell, colour(&T::line), 1);
        p.restore();
      }
      for (const auto& block : person->busy) {
        const auto span = mapped(cell, info.days[i], block.start, block.end);
        if (!span) continue;
        const QRectF r(span->first, cell.top(), span->second, cell.height());
        QPainterPath b;
        b.addRoundedRect(r, 4, 4);
        // This kind is drawn as an outline alone, in the bar colour at 153 of 255, or 60 percent.
        // The continue skips the fill and the side bar.
        if (block.kind == client::BusyKind::elsewhere) {
          p.setPen(QPen(QColor(bar.red(), bar.green(), bar.blue(), 153), 1));
          p.setBrush(Qt::NoBrush);
          // Half a point in, so that the 1-wide line stays inside the block.
          p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 3.5, 3.5);
          continue;
        }
        // Out of office gets the bar colour at 140 of 255, about 55 percent; the other kinds that
        // come this far share the calendar fill.
        p.fillPath(b, block.kind == client::BusyKind::outOfOffice
                          ? QColor(bar.red(), bar.green(), bar.blue(), 140)
                          : blockFill);
        p.save();
        // The clip lets the straight bar and the hatching follow the block's round corners.
        p.setClipPath(b);
        // Stripes in the background colour look like cuts in the fill. They come before the side
        // bar, so the bar stays whole.
        if (block.kind == client::BusyKind::tentative) hatch(p, r, bg, 3.5);
        p.fillRect(QRectF(r.left(), r.top(), 3, r.height()), bar);
        p.restore();
      }
      // Drawn after the blocks, so the cell's edge shows over them.
      p.setPen(QPen(colour(&T::line2), 0.5));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(cell.adjusted(0.25, 0.25, -0.25, -0.25), 5, 5);
    }
    rowTop += kRowHeight + 6;
  }
  // This is where a next row would start; paintGrid adds the 6 for the ticks to it.
  return rowTop;
}

// Footer: status, hints, pick button.
void FindTimeCard::paintFooter(QPainter& p, const QRectF& card, const QColor& divider) {
  const double left = card.left() + kCardPad;
  const double right = card.right() - kCardPad;
  const double footerTop = card.bottom() - kBar;
  // The second of the two dividers counted in sizeHint, just above the footer bar.
  p.fillRect(QRectF(card.left(), footerTop - 1, card.width(), 1), divider);
  const QRectF footer(left, footerTop, right - left, kBar);
  const QString pickLabel = qs(panel_->pickLabel());
  const QString returnKey = QString::fromUtf8("\u21a9");
  p.setFont(uiFont(12, QFont::DemiBold));
  const QFontMetricsF pickMetrics(p.font());
  const double pickLabelWidth = pickMetrics.horizontalAdvance(pickLabel);
  const double keyWidth = pickMetrics.horizontalAdvance(returnKey);
  // Label, gap and key sign plus 10 of padding on each side: 60 and 10 wide give 75 + 20 = 95.
  const double pickWidth = std::ceil(pickLabelWidth + 5 + keyWidth) + 20;
  pick_ = QRectF(footer.right() - pickWidth, footer.center().y() - 12, pickWidth, 24);
  // The label and whether picking is possible can change with the panel, so the hot spot is
  // brought up to date on each paint.
  pickSpot_->rename(qs(panel_->pickLabel()));
  pickSpot_->setEnabled(panel_->canPick());
  pickSpot_->place(pick_);
  p.setPen(QPen(colour(&T::line), 1));
  p.setBrush(colour(&T::fill));
  p.drawPath(continuousRect(pick_.adjusted(0.5, 0.5, -0.5, -0.5), 5.5));
  // The label, and its key in the faint colour, 5 apart.
  const QRectF inner(pick_.left() + 10, pick_.top(), pick_.width() - 20, pick_.height());
  p.setPen(colour(panel_->canPick() ? &T::text : &T::text3));
  p.drawText(QRectF(inner.left(), inner.top(), pickLabelWidth + 1, inner.height()),
             Qt::AlignLeft | Qt::AlignVCenter, pickLabel);
  p.setPen(colour(&T::text3));
  p.drawText(QRectF(inner.left() + pickLabelWidth + 5, inner.top(), keyWidth + 1, inner.height()),
             Qt::AlignLeft | Qt::AlignVCenter, returnKey);
  // The right limit for the next hint. Hints are laid from right to left, and each one moves this
  // limit past itself.
  double hintRight = pick_.left() - 12;
  const auto hint = [&](const std::string& keys, const QString& label) {
    p.setFont(uiFont(12));
    const double labelWidth = QFontMetricsF(p.font()).horizontalAdvance(label);
    p.setPen(colour(&T::text3));
    p.drawText(QRectF(hintRight - labelWidth, footer.top(), labelWidth, kBar),
               Qt::AlignVCenter | Qt::AlignLeft, label);
    const auto look = app::keyCap(keys, false);
    const QSizeF cap = keyCapSize(look);
    // With the limit at 400, a label of 40 and a cap of 30, the cap starts at 326 and the next
    // hint must end by 314.
    const double capLeft = hintRight - labelWidth - 4 - cap.width();
    paintKeyCap(p, QPointF(capLeft, footer.center().y() - cap.height() / 2), look, theme_);
    hintRight = capLeft - 12;
  };
  // Drawn first, so it stands nearest the button. The move hint goes to its left and is left out
  // where there is no slot to choose.
  hint("\u2212 +", "Length");
  if (!panel_->forAvailability()) hint("\u2191\u2193", "Move");
  const std::string status = panel_->footer();
  const std::string missing = panel_->missingText();
  // True when slots are on offer to choose from; the status then gets the stronger font and
  // colour.
  const bool slot = !panel_->forAvailability() && !panel_->slots().get().empty();
  p.setFont(uiFont(slot ? 12.5 : 12, slot ? QFont::Medium : QFont::Normal));
  p.setPen(colour(slot ? &T::text : &T::text2));
  // Measured after the font is set, because the missing names start 10 after this width.
  const double statusWidth = QFontMetricsF(p.font()).horizontalAdvance(qs(status));
  p.drawText(QRectF(footer.left(), footer.top(), statusWidth + 2, kBar),
             Qt::AlignVCenter | Qt::AlignLeft, qs(status));
  if (!missing.empty()) {
    p.setFont(uiFont(12));
    p.setPen(colour(&T::text3));
    const double from = footer.left() + statusWidth + 10;
    // From the status to 8 before the leftmost hint. When the two meet, the width is held at 0
    // instead of going negative.
    const QRectF room(from, footer.top(), std::max(0.0, hintRight - 8 - from), kBar);
    // The names that do not fit give way to an ellipsis; the tooltip names them all.
    p.drawText(room, Qt::AlignVCenter | Qt::AlignLeft,
               QFontMetricsF(p.font()).elidedText(qs(missing), Qt::ElideRight, room.width()));
    tips_.push_back({room, qs(missing)});
  }
}

FindTimeOverlay::FindTimeOverlay(app::AppModel& model, const app::ThemeStore& theme,
                                 QWidget* parent)
    : DimLayer(parent), model_(model), theme_(theme) {
  // The overlay covers its parent but gets no event when the parent changes size, so it listens to
  // the parent's. The parent must not be null.
  parent->installEventFilter(this);
  hide();  // a child shows with its parent unless told otherwise; there is no request yet
  request_ = model_.invitations().findTime.observe([this] { refresh(); });
  // Takes up a request that was already set when the overlay was made. A second call with the same
  // request does nothing.
  refresh();
}

bool FindTimeOverlay::eventFilter(QObject* watched, QEvent* event) {
  if (watched == parentWidget() && event->type() == QEvent::Resize) place();
  // Only listens: the parent still handles its own resize.
  return false;
}

void FindTimeOverlay::place() {
  // The card is a child, so the overlay must have its new size before the card is centred in it.
  setGeometry(parentWidget()->rect());
  if (card_)
    card_->move((width() - card_->width()) / 2, std::max(24, (height() - card_->height()) / 3));
}

void FindTimeOverlay::refresh() {
  const auto& request = model_.invitations().findTime.get();
  // An equal request leaves the present card alone, with its chosen slot and length. It also
  // covers the first call without a request, where the overlay is already hidden.
  if (request == shown_) return;
  if (card_) {
    // Hidden at once, since deleteLater waits for the event loop. The wait keeps the card alive if
    // the request changes while one of its own handlers is still running.
    card_->hide();
    card_->deleteLater();
    card_ = nullptr;
  }
  shown_ = request;
  setVisible(request.has_value());
  if (!request) return;
  // Needed before the card is made, because its constructor reads the overlay's size to place
  // itself. The second call centres the finished card.
  place();
  raise();
  card_ = new FindTimeCard(model_, theme_, *request, this);
  place();
  card_->show();
  card_->setFocus();
  // Again once the window has done what the request set off (a palette closing gives the
  // keyboard back to the list).
  QTimer::singleShot(0, card_, [card = card_] { card->setFocus(); });
}

void FindTimeOverlay::mousePressEvent(QMouseEvent* event) {
  // A click beside the card closes it, with the palette and the shortcut sheet, as a click on the
  // window's dimming does.
  if (!card_ || !card_->geometry().contains(event->position().toPoint())) {
    // The card is not removed here. Clearing the request calls refresh through the observer, which
    // hides the overlay and discards the card.
    model_.invitations().findTime.set(std::nullopt);
    model_.palette.set(std::nullopt);
    model_.showsHelp.set(false);
  }
  event->accept();
}

}  // namespace vorel::views
