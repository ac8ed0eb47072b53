/*
 * Builds the calendar's screen from the calendar model: a sidebar beside a column of header,
 * stacked span bodies and footer, with a detail card, error line and toast floating on top.
 * Control runs in a loop: a click only writes the span to the model, whose change signal then
 * repaints the switcher, rewrites header and footer, and brings the matching body to the front.
 * The floating parts are in no layout, so one placement routine positions them again whenever the
 * selection, span, grid, error, toast or size changes. That routine touches every overlay, so all
 * of them must exist before it first runs.
 */
#include "app/views/calendar/calendar_mode_view.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTimeZone>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/state/calendar/calendar_model.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/calendar_sidebar.h"
#include "app/views/calendar/event_detail/event_detail_card.h"
#include "app/views/calendar/pages/agenda_view.h"
#include "app/views/kit/plain_tip.h"
#include "app/views/kit/segment_button.h"
#include "app/views/kit/view_kit.h"
#include "app/views/shell/toast_view.h"

namespace vorel::views {

namespace {

using app::CalendarSpan;
using app::ThemeTokens;

// The order here is the buttons' order from left to right. Size, button positions and button
// creation all walk this one array, so a span added here gets its room and its button together.
constexpr CalendarSpan kSpans[] = {CalendarSpan::day, CalendarSpan::workWeek, CalendarSpan::week,
                                   CalendarSpan::month, CalendarSpan::agenda};
// The margin on all four sides between the switcher's edge and its buttons: with buttons 22 high
// the whole strip is 22 + 2 * 2 = 26 high.
constexpr double kSwitcherPad = 2;

// Both the measuring in buttonWidth() and the drawing in paintButton() take their fonts from these
// two functions; if they differed, the text would no longer fit its button.
QFont spanLabelFont() { return uiFont(12); }
QFont spanKeyFont() {
  QFont font = uiFont(10, QFont::Medium);
  font.setFamily("DejaVu Sans Mono");
  font.setStyleHint(QFont::Monospace);
  return font;
}
// The 20 is 10 of padding at each side and the 6 is the gap between label and key. A label 30 wide
// with a key 6 wide makes a button of 30 + 6 + 6 + 20 = 62. paintButton() repeats the 10 and the
// 6, so change them together.
double buttonWidth(CalendarSpan span) {
  return QFontMetricsF(spanLabelFont()).horizontalAdvance(spanLabel(span)) + 6 +
         QFontMetricsF(spanKeyFont()).horizontalAdvance(spanKey(span)) + 20;
}

}  // namespace

// ---- SpanSwitcher.

SpanSwitcher::SpanSwitcher(app::CalendarModel& cal, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), cal_(cal), theme_(theme) {
  setObjectName("spanSwitcher");
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  for (const auto span : kSpans) {
    // The object name is the label in lower case without its spaces, so a label reading "Two
    // Words" would give "span-twowords". Rewording a label therefore renames its button.
    auto* button = new SegmentButton(
        QStringLiteral("span-") + spanLabel(span).toLower().remove(' '),
        [this, span](QPainter& painter, const SegmentButton& b) { paintButton(painter, b, span); },
        this);
    button->setCursor(Qt::PointingHandCursor);
    button->setAccessibleName(spanLabel(span));
    // The buttons sit in no layout: their places are worked out once here, from the label widths
    // at construction, and refresh() doesn't move them.
    button->setGeometry(buttonRect(span).toRect());
    // The click changes the model alone. The button turns selected when the span's observer calls
    // refresh(), so a span set elsewhere shows up the same way.
    QObject::connect(button, &QAbstractButton::clicked, this, [this, span] { cal_.setSpan(span); });
    buttons_[span] = button;
  }
  connections_.push_back(cal_.span().observe([this] { refresh(); }));
  connections_.push_back(theme_.onRedraw([this] { refresh(); }));
  refresh();
}

// Adds up the same widths as buttonRect() and rounds up, so a fractional total doesn't cut into
// the right margin. The fixed size policy makes this the actual size in a layout.
QSize SpanSwitcher::sizeHint() const {
  double width = 2 * kSwitcherPad;
  for (const auto span : kSpans) width += buttonWidth(span);
  return {static_cast<int>(std::ceil(width)), static_cast<int>(22 + 2 * kSwitcherPad)};
}

// Walks the row, adding the widths of the buttons before the wanted one: with widths 50 and 60
// ahead of it, the third button starts at 2 + 50 + 60 = 112. A span that isn't in kSpans gives an
// empty rectangle.
QRectF SpanSwitcher::buttonRect(CalendarSpan span) const {
  double x = kSwitcherPad;
  for (const auto each : kSpans) {
    if (each == span) return {x, kSwitcherPad, buttonWidth(each), 22};
    x += buttonWidth(each);
  }
  return {};
}

// Null for a span without a button, so callers must check.
SegmentButton* SpanSwitcher::button(CalendarSpan span) const {
  const auto found = buttons_.find(span);
  return found == buttons_.end() ? nullptr : found->second;
}

// Each button is repainted even when its selected state stays as it was, because a theme change
// comes through here too and alters only the colours.
void SpanSwitcher::refresh() {
  for (const auto& [span, button] : buttons_) {
    button->setSelected(cal_.span().get() == span);
    button->update();
  }
  update();
}

void SpanSwitcher::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(tokenColor(theme_, &ThemeTokens::fill));
  painter.drawRoundedRect(QRectF(rect()), 8, 8);
}

// Draws one button's face in the button's own coordinates, which is why the box starts at 0, 0. An
// unselected button draws no background, so the switcher's rounded fill shows through.
void SpanSwitcher::paintButton(QPainter& painter, const SegmentButton& button,
                               CalendarSpan span) const {
  const QRectF box(QPointF(0, 0), QSizeF(button.size()));
  const bool selected = button.selected();
  if (selected) {
    painter.setBrush(tokenColor(theme_, &ThemeTokens::raise));
    painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 0.5));
    // The inset is half of the 0.5 wide pen, which keeps the whole outline inside the button
    // instead of losing its outer half at the edge.
    painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), 6, 6);
  }
  const double labelWidth = QFontMetricsF(spanLabelFont()).horizontalAdvance(spanLabel(span));
  painter.setFont(spanLabelFont());
  painter.setPen(tokenColor(theme_, selected ? &ThemeTokens::text : &ThemeTokens::text2));
  painter.drawText(QRectF(box.left() + 10, box.top(), labelWidth + 1, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, spanLabel(span));
  painter.setFont(spanKeyFont());
  painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
  painter.drawText(QRectF(box.left() + 10 + labelWidth + 6, box.top(), 20, box.height()),
                   Qt::AlignLeft | Qt::AlignVCenter, spanKey(span));
}

// ---- CalendarTitle.

// The period shown and its secondary text, drawn side by side on one baseline. Assistive tools
// meet it as one text, the two parts joined, so it is one widget and not two labels.
class CalendarTitle : public QLabel {
 public:
  // The label's own text serves assistive tools; what is seen comes from paintEvent() with the two
  // fonts set here, not from the font of the QLabel.
  CalendarTitle(const app::ThemeStore& theme, QWidget* parent) : QLabel(parent), theme_(theme) {
    setObjectName("calendar-title");
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    titleFont_ = uiFont(15, QFont::DemiBold);
    titleFont_.setLetterSpacing(QFont::AbsoluteSpacing, -0.15);
    secondaryFont_ = uiFont(15);
  }

  QString title() const { return title_; }
  QString secondary() const { return secondary_; }
  // Empty parts are left out before joining: "January" and "2026" are spoken as "January, 2026",
  // while "January" alone gets no trailing comma. The size depends on both parts, so the layout is
  // told to ask for it again.
  void set(const QString& title, const QString& secondary) {
    title_ = title;
    secondary_ = secondary;
    QStringList spoken;
    for (const auto& part : {title, secondary}) {
      if (!part.isEmpty()) spoken << part;
    }
    setText(spoken.join(", "));
    setAccessibleName(text());
    updateGeometry();
    update();
  }
  // Measures each part in its own font, as QLabel's hint would measure the joined text in a single
  // one. The gap counts only when there is a secondary text, matching what paintEvent() draws.
  QSize sizeHint() const override {
    double width = QFontMetricsF(titleFont_).horizontalAdvance(title_);
    if (!secondary_.isEmpty())
      width += kGap + QFontMetricsF(secondaryFont_).horizontalAdvance(secondary_);
    const double height =
        std::max(QFontMetricsF(titleFont_).height(), QFontMetricsF(secondaryFont_).height());
    return {static_cast<int>(std::ceil(width)) + 1, static_cast<int>(std::ceil(height))};
  }
  // The minimum equals the full size, so a narrow header takes its room from the meeting's text
  // and not from the title.
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  // Centres the taller of the two fonts' ascent and descent and puts both texts on that baseline.
  // In a height of 20 with an ascent of 14 and a descent of 4, the baseline is (20 - 18) / 2 + 14
  // = 15.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    const QFontMetricsF titleMetrics(titleFont_);
    const QFontMetricsF secondaryMetrics(secondaryFont_);
    const double ascent = std::max(titleMetrics.ascent(), secondaryMetrics.ascent());
    const double descent = std::max(titleMetrics.descent(), secondaryMetrics.descent());
    const double baseline = (height() - ascent - descent) / 2 + ascent;
    painter.setFont(titleFont_);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text));
    painter.drawText(QPointF(0, baseline), title_);
    if (secondary_.isEmpty()) return;
    painter.setFont(secondaryFont_);
    painter.setPen(tokenColor(theme_, &ThemeTokens::text3));
    painter.drawText(QPointF(titleMetrics.horizontalAdvance(title_) + kGap, baseline), secondary_);
  }

 private:
  static constexpr double kGap = 6;
  const app::ThemeStore& theme_;
  QFont titleFont_;
  QFont secondaryFont_;
  QString title_;
  QString secondary_;
};

// The next meeting's text: on one line, cut at its end to the room the header leaves it.
class MeetingLabel final : public QLabel {
 public:
  using QLabel::QLabel;
  // A minimum width of zero lets the layout shrink the label below its text's length; QLabel's own
  // minimum would hold the header wide.
  QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

 protected:
  // The text is shortened only while drawing, so text() keeps the whole string and more of it
  // appears again when the label widens.
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, width()));
  }
};

// ---- CalendarHeader.

CalendarHeader::CalendarHeader(app::CalendarModel& cal, const app::ThemeStore& theme,
                               QWidget* parent)
    : QWidget(parent), cal_(cal), theme_(theme) {
  setObjectName("calendarHeader");
  setFixedHeight(52);
  auto* row = new QHBoxLayout(this);
  // The bottom margin of 1 keeps the row's widgets off the rule that paintEvent() draws in the
  // last pixel row.
  row->setContentsMargins(24, 0, 20, 1);
  row->setSpacing(14);
  title_ = new CalendarTitle(theme_, this);
  row->addWidget(title_);
  auto* next = new QHBoxLayout;
  next->setSpacing(8);
  meeting_ = new MeetingLabel(this);
  meeting_->setObjectName("nextMeeting");
  meeting_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  meeting_->setFont(uiFont(12));
  meeting_->setTextFormat(Qt::PlainText);
  join_ = new JoinButton(theme_, this);
  next->addWidget(meeting_);
  next->addWidget(join_);
  row->addLayout(next);
  // The stretch takes up the spare width and so holds the switcher at the right edge.
  row->addStretch(1);
  row->addWidget(new SpanSwitcher(cal_, theme_, this));

  // The model's current time is among the signals because the countdown and the button's live look
  // change as time passes, even when the meeting itself stays the same.
  auto again = [this] { refresh(); };
  for (platform::Signal* change : {&cal_.days.changed(), &cal_.span().changed(),
                                   &cal_.nextMeeting.changed(), &cal_.now.changed()})
    connections_.push_back(change->connect(again));
  connections_.push_back(theme_.onRedraw(again));
  refresh();
}

QString CalendarHeader::title() const { return title_->title(); }
QString CalendarHeader::secondary() const { return title_->secondary(); }
// isVisibleTo() is true while the label isn't hidden itself, so the text can be read before the
// window is shown. The check matters because refresh() leaves the old tool tip in place when it
// hides the label. The text comes back in the form plainTip() gave it.
QString CalendarHeader::meetingText() const {
  return meeting_->isVisible() || meeting_->isVisibleTo(this) ? meeting_->toolTip() : QString();
}

void CalendarHeader::refresh() {
  const auto [title, secondary] = calendarTitle(cal_.span().get(), *cal_.days);
  title_->set(title, secondary);
  tintText(meeting_, tokenColor(theme_, &ThemeTokens::text2));

  const auto& next = cal_.nextMeeting.get();
  meeting_->setVisible(next.has_value());
  join_->setVisible(next.has_value());
  // With no meeting both widgets are already hidden, and they keep their former contents until the
  // next meeting replaces them.
  if (!next) return;
  const int64_t now = cal_.now.get();
  const QString text = QString::fromStdString(next->title) + " " +
                       meetingCountdown(next->start, next->end, now, cal_.zone());
  meeting_->setToolTip(plainTip(text));
  // The button keeps its width; the text gives way.
  meeting_->setText(text);
  // The action holds its own copy of the meeting, since `next` refers to the model's value, which
  // may have changed or gone by the time of the click.
  join_->set(joinTitle(next->meeting.provider), meetingLive(next->start, next->end, now),
             [this, meeting = next->meeting] { cal_.join(meeting); });
}

// The header stands for the title bar, as the reader's bar does.
void CalendarHeader::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) moveWindowFrom(this);
}

void CalendarHeader::mouseDoubleClickEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) titleBarDoubleClicked(this);
}

void CalendarHeader::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(QRectF(0, height() - 1, width(), 1),
                          tokenColor(theme_, &ThemeTokens::line2));
}

// ---- CalendarFooter.

CalendarFooter::CalendarFooter(app::CalendarModel& cal, const app::ThemeStore& theme,
                               QWidget* parent)
    : QWidget(parent), cal_(cal), theme_(theme) {
  setObjectName("calendarFooter");
  setFixedHeight(34);
  row_ = new QHBoxLayout(this);
  // The top margin of 1 leaves room for the rule along the footer's upper edge.
  row_->setContentsMargins(20, 1, 20, 0);
  row_->setSpacing(16);
  zone_ = new QLabel(this);
  zone_->setFont(uiFont(11.5));
  connections_.push_back(cal_.span().observe([this] { refresh(); }));
  connections_.push_back(theme_.onRedraw([this] { refresh(); }));
  refresh();
}

// Rebuilds the whole row, because the paging hint's word depends on the span and a KeyHint takes
// its label only at construction. The zone label is the one widget that is kept: it is taken out
// and added again last.
void CalendarFooter::refresh() {
  for (auto* hint : hints_) {
    row_->removeWidget(hint);
    hint->hide();  // until the event loop deletes it, it would still draw under the new row
    hint->deleteLater();
  }
  hints_.clear();
  // Removing the zone label from the layout doesn't delete it. What the loop below then finds is
  // the stretch of the previous round; left there, another would pile up with each refresh.
  row_->removeWidget(zone_);
  while (auto* item = row_->takeAt(0)) delete item;
  const std::vector<std::pair<std::vector<QString>, QString>> hints = {
      {{"J", "K"}, pagingWord(cal_.span().get())},
      {{"T"}, "today"},
      {{QString::fromUtf8("↵")}, "open"},
      {{QString::fromUtf8("1–9")}, "calendars"},
      {{"D", "X", "W", "M", "A"}, "views"}};
  for (const auto& [keys, label] : hints) {
    hints_.push_back(new KeyHint(theme_, keys, label, this));
    row_->addWidget(hints_.back());
  }
  row_->addStretch(1);
  // Only the city part of the system's zone identifier is shown: "Europe/Amsterdam" reads "Times
  // in Amsterdam".
  zone_->setText("Times in " + zoneCity(QString::fromUtf8(QTimeZone::systemTimeZoneId())));
  tintText(zone_, tokenColor(theme_, &ThemeTokens::text3));
  row_->addWidget(zone_);
  update();
}

// The labels come in the order they are drawn, from left to right.
std::vector<QString> CalendarFooter::labels() const {
  std::vector<QString> out;
  for (auto* hint : hints_) out.push_back(hint->label());
  return out;
}

QString CalendarFooter::zoneText() const { return zone_->text(); }

void CalendarFooter::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(QRectF(0, 0, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
}

// ---- CalendarModeView.

CalendarModeView::CalendarModeView(app::AppModel& model, const app::ThemeStore& theme,
                                   QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setObjectName("calendarMode");
  // Lets the view take keyboard focus both by tabbing and by a click.
  setFocusPolicy(Qt::StrongFocus);
  auto& cal = model_.calendar();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new CalendarSidebar(model_, theme_, this);
  row->addWidget(sidebar_);
  main_ = new ThemedPane(theme_, &ThemeTokens::bg, this);
  main_->setObjectName("calendarMain");
  row->addWidget(main_, 1);
  auto* column = new QVBoxLayout(main_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  header_ = new CalendarHeader(cal, theme_, main_);
  column->addWidget(header_);
  body_ = new QStackedWidget(main_);
  column->addWidget(body_, 1);
  footer_ = new CalendarFooter(cal, theme_, main_);
  column->addWidget(footer_);
  // A grid span nobody installed shows the bare page.
  empty_ = new ThemedPane(theme_, &ThemeTokens::bg, body_);
  body_->addWidget(empty_);
  agenda_ = new AgendaView(cal, theme_, body_);
  body_->addWidget(agenda_);
  // The agenda is registered in the same map that setSpanView() fills, so switching spans and
  // placing the card need no special case for it.
  spans_[CalendarSpan::agenda] = {agenda_, [this] { return agenda_->selectedFrame(); }};
  agenda_->verticalScrollBar()->installEventFilter(this);
  // Scrolling moves the selected row without changing the selection, so the card has to be placed
  // again to stay beside it.
  connect(agenda_->verticalScrollBar(), &QScrollBar::valueChanged, this,
          [this] { placeOverlays(); });

  // The card is a child of the main column and is placed in that column's coordinates. The error
  // line and the toast are children of the whole view, so they are centred across the sidebar as
  // well.
  card_ = new EventDetailCard(&model_, cal, theme_, main_);
  card_->installEventFilter(this);
  error_ = new QLabel(this);
  error_->setTextFormat(Qt::PlainText);
  error_->setObjectName("calendarError");
  error_->setFont(uiFont(12));
  error_->setAttribute(Qt::WA_TransparentForMouseEvents);
  error_->setMargin(8);
  error_->setAlignment(Qt::AlignCenter);
  error_->hide();
  toast_ = new ToastView(
      theme_, [this] { model_.undo(); }, [](int64_t) {}, this);

  // From here on showSpan() and placeOverlays() can run. They use the body, card, error line and
  // toast without null checks, so the connections must stay below the creation of all of these.
  connections_.push_back(cal.span().observe([this] { showSpan(); }));
  // Places the overlays twice: at once, so that an error or card doesn't wait, and again from the
  // event loop. The timer is bound to this view and doesn't fire once the view is destroyed.
  auto place = [this] {
    // Once the body has drawn the selection where it now is.
    QTimer::singleShot(0, this, [this] { placeOverlays(); });
    placeOverlays();
  };
  for (platform::Signal* change :
       {&cal.detail.changed(), &cal.detailEvent.changed(), &cal.selectedID.changed(),
        &cal.gridsChanged, &cal.lastError.changed()})
    connections_.push_back(change->connect(place));
  // The toast gets its new content first, because the placement reads its visibility and size.
  connections_.push_back(model_.toast.observe([this] {
    toast_->setToast(model_.toast.get());
    placeOverlays();
  }));
  connections_.push_back(theme_.onRedraw([this] {
    tintText(error_, tokenColor(theme_, &ThemeTokens::text3));
    update();
  }));
  tintText(error_, tokenColor(theme_, &ThemeTokens::text3));
  showSpan();
}

// A view given for several spans is added to the stack only once, and the stack becomes its
// parent. Installing a span again replaces its entry. The closing showSpan() makes a view appear
// at once when its span is the current one.
void CalendarModeView::setSpanView(CalendarSpan span, QWidget* view,
                                   std::function<std::optional<QRect>()> selectedFrame) {
  if (body_->indexOf(view) < 0) body_->addWidget(view);
  spans_[span] = {view, std::move(selectedFrame)};
  showSpan();
}

// Looks the span up with find(), since operator[] would add an empty entry for a span nobody
// installed.
QWidget* CalendarModeView::spanView(CalendarSpan span) const {
  const auto found = spans_.find(span);
  return found == spans_.end() ? nullptr : found->second.view;
}

QWidget* CalendarModeView::currentBody() const { return body_->currentWidget(); }

void CalendarModeView::showSpan() {
  QWidget* view = spanView(model_.calendar().span().get());
  body_->setCurrentWidget(view ? view : empty_);
  placeOverlays();
}

// Puts the card 12 right of the anchor if it fits there, else to its left, but no nearer than 12
// to the column's edge: an anchor at x 700 gives 348, one at x 300 gives 12. The top is 8 above
// the anchor, between 56, just below the header, and the lowest place that leaves 12 under the
// card. With a column 600 high and a card of 400, an anchor at y 300 gives min(188, 292) = 188. A
// card too tall for the column stays at 56.
QPoint CalendarModeView::cardPlace(std::optional<QRect> anchor, QSize column, int cardHeight) {
  const int w = column.width();
  const int h = column.height();
  // Without an anchor, an empty rectangle near the column's top right stands in for the selected
  // event.
  const QRect a = anchor.value_or(QRect(w - 380, 60, 0, 0));
  const int maxX = a.x() + a.width();
  const int x = w >= maxX + 12 + EventDetailCard::kWidth ? maxX + 12 : std::max(a.x() - 352, 12);
  const int wanted = std::max(a.y() - 8, 56);
  const int limit = std::max(h - cardHeight - 12, 56);
  return {x, std::min(limit, wanted)};
}

void CalendarModeView::placeOverlays() {
  // The detail card, beside the selected event.
  if (card_->isVisibleTo(main_)) {
    // Stays empty when the span has no view, its view came without a frame function, or that
    // function reports no drawn selection; cardPlace() then uses its default spot.
    std::optional<QRect> anchor;
    const auto found = spans_.find(model_.calendar().span().get());
    if (found != spans_.end() && found->second.selectedFrame) {
      if (const auto frame = found->second.selectedFrame())
        anchor = QRect(found->second.view->mapTo(main_, frame->topLeft()), frame->size());
    }
    const int height = card_->cardRect().height();
    const QPoint at = cardPlace(anchor, main_->size(), height);
    // cardPlace() reckons with the visible card, but the widget also includes a shadow margin
    // around it, so the widget moves up and left by that margin.
    card_->move(at - QPoint(EventDetailCard::kShadow, EventDetailCard::kShadow));
    card_->raise();
  }
  // The last error, centred over everything; it takes no clicks.
  const auto& error = model_.calendar().lastError.get();
  error_->setVisible(error.has_value());
  if (error) {
    error_->setText(QString::fromStdString(*error));
    // A text longer than the view is wide wraps within it rather than run past both edges.
    const int widest = std::max(width() - 2 * 12, 1);
    // Wrapping is switched off before measuring, as the size hint of a wrapping label isn't its
    // one-line width. In a view 400 wide the limit is 376: a text of 500 wraps at 376 and takes
    // its height from that width, while one of 200 stays on one line.
    error_->setWordWrap(false);
    const int natural = error_->sizeHint().width();
    error_->setWordWrap(natural > widest);
    const int w = std::min(natural, widest);
    error_->resize(w, error_->wordWrap() ? error_->heightForWidth(w) : error_->sizeHint().height());
    error_->move((width() - error_->width()) / 2, (height() - error_->height()) / 2);
    error_->raise();
  }
  if (toast_->isVisible()) {
    // A text longer than the view is wide wraps rather than run past its edges.
    toast_->setWidest(width() - 2 * (8 - ToastView::kShadow));
    // Adding the shadow back puts the visible toast's lower edge 48 above the view's bottom, which
    // is 14 above the footer. The widest width is set before this because it can change the size
    // used here.
    toast_->move((width() - toast_->width()) / 2,
                 height() - 48 - toast_->height() + ToastView::kShadow);
    toast_->raise();
  }
}

void CalendarModeView::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  placeOverlays();
}

// The card's height limits how low it may sit, so it is placed again when it is resized or shown,
// after the current event has been handled. The event is passed on, not consumed.
bool CalendarModeView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == card_ && (event->type() == QEvent::Resize || event->type() == QEvent::Show))
    QTimer::singleShot(0, this, [this] { placeOverlays(); });
  return QWidget::eventFilter(watched, event);
}

}  // namespace vorel::views
