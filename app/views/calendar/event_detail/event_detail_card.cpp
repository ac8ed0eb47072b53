/*
 * Builds and paints a floating card for one calendar event, rebuilding its rows from the calendar
 * model instead of editing them in place. Changes to the model's detail, its event or the theme
 * lead to refresh(), which drops the old body with clear(), settles the answer state with
 * keepAnswer(), creates new widgets in build() and sizes everything in fitBody(). The clock takes
 * a lighter path through followNow(), which touches nothing but the join button. The answer state
 * and the description's web view belong to the card, not the body, so both can outlive a rebuild.
 * Closing works through the model as well: close() empties the two values, and the observers take
 * the card down.
 */
#include "app/views/calendar/event_detail/event_detail_card.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPolygonF>
#include <QPushButton>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <cstdio>
#include <functional>

#include "app/views/calendar/calendar_kit.h"
#include "app/views/calendar/event_detail/event_answer_row.h"
#include "app/views/kit/button_access.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_page.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

constexpr int kContent = EventDetailCard::kWidth - 2 * 16;
// The shadow falls 14 below the card: room for it under the usual margin.
constexpr int kDrop = 14;

// The padlock of a private event.
class Lock : public QWidget {
 public:
  Lock(const app::ThemeStore& theme, QWidget* parent) : QWidget(parent), theme_(theme) {
    setFixedSize(10, 12);
    setToolTip("Private");
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor ink = tokenColor(theme_, &ThemeTokens::text3);
    painter.setPen(QPen(ink, 1.3));
    // Qt counts arc angles in sixteenths of a degree, so this is the upper half of the ellipse.
    // Its rectangle spans y 1 to 8, which puts the arc's ends at y 4.5, where the two straight
    // legs start.
    painter.drawArc(QRectF(2, 1, 6, 7), 0, 180 * 16);
    painter.drawLine(QPointF(2, 4.5), QPointF(2, 6));
    // The legs run to y 6, half a unit below the body's top edge at 5.5, so no gap shows between
    // shackle and body.
    painter.drawLine(QPointF(8, 4.5), QPointF(8, 6));
    painter.setPen(Qt::NoPen);
    painter.setBrush(ink);
    painter.drawRoundedRect(QRectF(0.5, 5.5, 9, 6.5), 1.5, 1.5);
  }

 private:
  const app::ThemeStore& theme_;
};

// A small drawn glyph: the close button's cross, or the people list's chevron.
class Glyph : public QWidget {
 public:
  enum class Kind { close, chevronUp, chevronDown };
  // With an action the glyph is a button of its own; without one it is drawn only.
  Glyph(const app::ThemeStore& theme, Kind kind, std::function<void()> action, QWidget* parent)
      : QWidget(parent), theme_(theme), kind_(kind), action_(std::move(action)) {
    setFixedSize(kind == Kind::close ? 16 : 10, kind == Kind::close ? 16 : 10);
    if (!action_) {
      // A drawn-only glyph lets the mouse through to its parent, which is how a press on the
      // chevron reaches the people list's button.
      setAttribute(Qt::WA_TransparentForMouseEvents);
      return;
    }
    setCursor(Qt::PointingHandCursor);
    // Passes the member, since the parameter of the same purpose was already moved from in the
    // initializer list.
    accessibleButton(this, {}, action_);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(tokenColor(theme_, kind_ == Kind::close ? &ThemeTokens::text3 : &ThemeTokens::text2),
             kind_ == Kind::close ? 1.5 : 1.4);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // The centre is taken in floating point: a 10 by 10 glyph gives (5, 5), while the integer
    // QRect::center() would give (4, 4) and shift the strokes.
    const QPointF c = QRectF(rect()).center();
    if (kind_ == Kind::close) {
      painter.drawLine(c + QPointF(-3.5, -3.5), c + QPointF(3.5, 3.5));
      painter.drawLine(c + QPointF(3.5, -3.5), c + QPointF(-3.5, 3.5));
      return;
    }
    // The sign of d flips the chevron. With y growing downwards, 1.5 draws (2, 3.5), (5, 6.5), (8,
    // 3.5) in a 10 by 10 glyph, which points down; -1.5 turns it upside down.
    const double d = kind_ == Kind::chevronUp ? -1.5 : 1.5;
    painter.drawPolyline(QPolygonF{c + QPointF(-3, -d), c + QPointF(0, d), c + QPointF(3, -d)});
  }
  void mouseReleaseEvent(QMouseEvent* event) override {
    // Acts on release, and only inside the glyph, so sliding off before letting go cancels the
    // press. The action may rebuild the card and retire this very widget, so nothing follows the
    // call.
    if (rect().contains(event->position().toPoint()) && action_) action_();
  }

 private:
  const app::ThemeStore& theme_;
  Kind kind_;
  std::function<void()> action_;
};

// The people list's button: its text and chevron together, pressed anywhere.
class PeopleToggle : public QWidget {
 public:
  PeopleToggle(std::function<void()> action, QWidget* parent)
      : QWidget(parent), action_(std::move(action)) {
    setObjectName("people-toggle");
    setCursor(Qt::PointingHandCursor);
    accessibleButton(this, {}, action_);
  }

 protected:
  // QWidget ignores a press by default and passes it on to the parent; accepting it keeps the
  // press from travelling on to the row and the card.
  void mousePressEvent(QMouseEvent* event) override { event->accept(); }
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (rect().contains(event->position().toPoint()) && action_) action_();
  }

 private:
  std::function<void()> action_;
};

// Makes a wrapping label the user can select from. The text format is fixed to plain because
// QLabel would otherwise guess, and a title or place that looks like markup would be rendered
// instead of shown literally.
QLabel* plainLabel(const QString& value, const QFont& font, const QColor& colour, QWidget* parent) {
  auto* label = new QLabel(value, parent);
  label->setTextFormat(Qt::PlainText);
  label->setFont(font);
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  tintText(label, colour);
  return label;
}

// A labelled row, with its hairline across the top.
class LabelledRow : public QWidget {
 public:
  LabelledRow(const app::ThemeStore& theme, const QString& label, QWidget* parent)
      : QWidget(parent), theme_(theme) {
    // The object name doubles as data: texts() reads the row's label back from it and uses it to
    // tell the name label from the values, so it must stay equal to the label's text.
    setObjectName(label);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(10);
    auto* name =
        plainLabel(label, uiFont(12, QFont::Medium), tokenColor(theme, &ThemeTokens::text3), this);
    // One width for each row's name lines the values up in a column. They start at 66 + 10 = 76,
    // which leaves 232 of the 308 between the card's side margins.
    name->setFixedWidth(66);
    name->setWordWrap(false);
    row->addWidget(name, 0, Qt::AlignTop);
    values_ = new QVBoxLayout;
    values_->setSpacing(2);
    row->addLayout(values_, 1);
  }
  QVBoxLayout* values() const { return values_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    // The hairline takes the top pixel of the row, inside the 5 pixel margin above the text.
    QPainter(this).fillRect(QRectF(0, 0, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
  }

 private:
  const app::ThemeStore& theme_;
  QVBoxLayout* values_;
};

}  // namespace

EventDetailCard::EventDetailCard(app::AppModel* model, app::CalendarModel& cal,
                                 const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), cal_(cal), theme_(theme), body_(nullptr), column_(nullptr) {
  setObjectName("eventDetail");
  setAccessibleName("Event detail");
  // The widget is wider than the card it shows: 340 + 2 * 28 = 396, the extra being room for the
  // shadow on both sides.
  setFixedWidth(kWidth + 2 * kShadow);
  auto again = [this] { refresh(); };
  // The detail and its event are separate values, so a rebuild can run while just one of them is
  // set; refresh() treats that state as having no event. The connections are the card's last
  // member and so are destroyed first, before the other members their callbacks use.
  connections_.push_back(cal_.detail.observe(again));
  connections_.push_back(cal_.detailEvent.observe(again));
  // The clock moves only the join button: a rebuild would drop a selection in the card and the
  // note being typed.
  connections_.push_back(cal_.now.observe([this] { followNow(); }));
  connections_.push_back(theme_.onRedraw(again));
  // Observers report later changes; this call takes in whatever the model already holds, or hides
  // the card when it holds nothing.
  refresh();
}

// Defined here because the header only forward-declares ReaderPage, and the unique_ptr to it needs
// the complete type to delete it.
EventDetailCard::~EventDetailCard() = default;

QRect EventDetailCard::cardRect() const {
  // The inverse of the sizing in fitBody(): a body 200 high makes the widget 200 + 56 + 14 = 270
  // high, and this gives back a rectangle of 340 by 200 at (28, 28).
  return {kShadow, kShadow, kWidth, height() - 2 * kShadow - kDrop};
}

// Does not hide the card itself. Emptying the model's values brings refresh() round, which does
// the fading and clean-up.
void EventDetailCard::close() {
  cal_.detail.set(std::nullopt);
  cal_.detailEvent.set(std::nullopt);
}

void EventDetailCard::setShowsPeople(bool shows) {
  showsPeople_ = shows;
  refresh();
}

// Retires the current rows. The description's view is hidden but kept, since it is reused by the
// next body that needs it.
void EventDetailCard::clear() {
  if (descriptionView_) descriptionView_->hide();
  if (body_) {
    body_->hide();
    // Deletion waits for the event loop because a rebuild can start inside one of these children:
    // the close glyph and the people toggle both call the card from their own mouse handlers.
    body_->deleteLater();
  }
  // These all point into the retired body, so they are reset together; the rest of the class reads
  // null as having no such widget.
  body_ = nullptr;
  column_ = nullptr;
  join_ = nullptr;
  answerRow_ = nullptr;
}

// Makes the answer state match the event. It is dropped when there is no app model or the caller
// passes no event, which refresh() does when the event cannot be answered.
void EventDetailCard::keepAnswer(std::optional<app::CalEvent> event) {
  if (!model_ || !event) {
    answerWatch_.clear();
    answer_.reset();
    return;
  }
  // The same id keeps the existing object, so a theme change or a refreshed detail does not lose
  // the choices already made in the row.
  if (answer_ && answer_->event().id == event->id) return;
  // The watch belongs to the answer about to be replaced, so it goes first.
  answerWatch_.clear();
  answer_ = std::make_unique<app::EventAnswer>(*model_, *event);
  // The row shows and hides its note field itself; the card takes the height it then needs.
  answerWatch_.push_back(
      answer_->showsNote.observe([this] { QTimer::singleShot(0, this, [this] { refit(); }); }));
}

void EventDetailCard::refit() {
  // Runs from a zero timer, by which time the body may have been cleared. Passing the current spot
  // again keeps the description where it is, or absent when there is none.
  if (body_) fitBody(descriptionSpot_);
}

bool EventDetailCard::liveNow(const client::EventDetail& detail) const {
  // An event without a start and end time of day holds another alternative of the variant, gives
  // null here and so never counts as live.
  const auto* timed = std::get_if<client::EventTime::Timed>(&detail.time.value);
  return timed && meetingLive(timed->start, timed->end, cal_.now.get());
}

void EventDetailCard::followNow() {
  const auto& detail = cal_.detail.get();
  if (!join_ || !detail || !detail->meeting) return;
  const bool live = liveNow(*detail);
  // The clock ticks far more often than a meeting starts or ends, so the button is left alone
  // until its state really flips.
  if (live == join_->live()) return;
  // The action holds its own copy of the meeting, so it does not depend on the model's detail
  // staying as it is.
  join_->set(join_->title(), live, [this, info = *detail->meeting] { cal_.join(info); });
}

void EventDetailCard::refresh() {
  const auto& detail = cal_.detail.get();
  const auto& event = cal_.detailEvent.get();
  // The card fades out as it was, before its rows go.
  if ((!detail || !event) && isVisible())
    hideWith(this, {easedMotion(0.2, QEasingCurve::InOutQuad)});
  // Focus and caret must be read before clear(), which drops the answer row and with it the note
  // field.
  QLineEdit* note = answerRow_ ? answerRow_->noteField() : nullptr;
  const bool typing = note && note->hasFocus();
  const int caret = note ? note->cursorPosition() : 0;
  clear();
  if (!detail || !event) {
    // A new card starts with its people list folded.
    showsPeople_ = false;
    shownFor_.reset();
    keepAnswer(std::nullopt);
    // Also covers a card that was not visible: a child widget that was never explicitly hidden
    // would appear together with its parent.
    hide();
    return;
  }
  shownFor_ = event->id;
  // Must come before build(), which adds an answer row only if the answer state exists.
  keepAnswer(detail->canAnswer ? std::optional(*event) : std::nullopt);
  build(*detail, *event);
  // A note being typed keeps the keyboard and its caret across a rebuild.
  if (typing && answerRow_ && answerRow_->noteField()) {
    answerRow_->noteField()->setFocus(Qt::OtherFocusReason);
    answerRow_->noteField()->setCursorPosition(caret);
  }
  // Only a card that was hidden fades in; a rebuild of one already on screen must not replay the
  // fade.
  if (isVisible())
    show();
  else
    showWith(this, {easedMotion(0.2, QEasingCurve::InOutQuad)});
}

// Assumes clear() has run, as it makes a new body without removing an old one. The order of the
// calls is the order on the card from top to bottom, and fitBody() comes last because it measures
// the finished column.
void EventDetailCard::build(const client::EventDetail& detail, const app::CalEvent& event) {
  body_ = new QWidget(this);
  body_->setFixedWidth(kWidth);
  column_ = new QVBoxLayout(body_);
  column_->setContentsMargins(16, 14, 16, 14);
  column_->setSpacing(0);
  buildTitle(detail);
  buildRows(detail, event);
  if (answer_) {
    answerRow_ = new EventAnswerRow(*answer_, detail, theme_, body_);
    column_->addWidget(answerRow_);
  }
  QWidget* descriptionSpot = buildDescription(detail);
  if (detail.meeting) buildMeetingButtons(*detail.meeting, detail);
  fitBody(descriptionSpot);
}

// The title row with the close button, then when it is and its state.
void EventDetailCard::buildTitle(const client::EventDetail& detail) {
  const QColor textColour = tokenColor(theme_, &ThemeTokens::text);
  const QColor text2 = tokenColor(theme_, &ThemeTokens::text2);
  const QColor text3 = tokenColor(theme_, &ThemeTokens::text3);

  // Title row.
  auto* titleRow = new QHBoxLayout;
  titleRow->setSpacing(6);
  // Private and confidential events share the padlock and its one tooltip.
  if (detail.visibility == client::EventVisibility::private_ ||
      detail.visibility == client::EventVisibility::confidential)
    titleRow->addWidget(new Lock(theme_, body_), 0, Qt::AlignVCenter);
  QFont titleFont = uiFont(14, QFont::DemiBold);
  titleFont.setStrikeOut(detail.status == client::EventStatus::cancelled);
  auto* title =
      plainLabel(detail.title.empty() ? "(no title)" : QString::fromStdString(detail.title),
                 titleFont, textColour, body_);
  title->setObjectName("event-detail-title");
  // The title takes the spare width and wraps, so a long one grows downwards while the close
  // button stays at the top right.
  titleRow->addWidget(title, 1);
  titleRow->addSpacing(8);
  auto* closeButton = new Glyph(
      theme_, Glyph::Kind::close, [this] { close(); }, body_);
  closeButton->setToolTip("Close (Esc)");
  closeButton->setAccessibleName("Close");
  closeButton->setObjectName("close");
  titleRow->addWidget(closeButton, 0, Qt::AlignTop);
  column_->addLayout(titleRow);

  // When, and the state.
  auto* when = plainLabel(detailWhen(detail, cal_.zone()), uiFont(12), text3, body_);
  when->setObjectName("when");
  when->setContentsMargins(0, 2, 0, 0);
  column_->addWidget(when);
  if (const auto status = detailStatus(detail)) {
    auto* line = plainLabel(*status, uiFont(12, QFont::Medium), text2, body_);
    line->setObjectName("status");
    line->setContentsMargins(0, 2, 0, 0);
    column_->addWidget(line);
  }
}

// The labelled rows: meeting, passcode, phones, place, organizer, people, own answer, calendar.
void EventDetailCard::buildRows(const client::EventDetail& detail, const app::CalEvent& event) {
  // Rows without a value are left out rather than shown empty, so the card's height varies with
  // what the event carries.
  const QColor text2 = tokenColor(theme_, &ThemeTokens::text2);
  const QColor text3 = tokenColor(theme_, &ThemeTokens::text3);
  column_->addSpacing(8);
  auto addRow = [&](const QString& label) {
    auto* row = new LabelledRow(theme_, label, body_);
    column_->addWidget(row);
    return row;
  };
  auto addValue = [&](const QString& label, const QString& value, bool mono = false) {
    QFont font = uiFont(12);
    if (mono) {
      // The style hint lets Qt fall back to another fixed-width font where this family is not
      // installed.
      font.setFamily("DejaVu Sans Mono");
      font.setStyleHint(QFont::Monospace);
    }
    auto* row = addRow(label);
    row->values()->addWidget(plainLabel(value, font, text2, row));
  };
  const auto& meeting = detail.meeting;
  if (meeting) {
    QString value = QString::fromStdString(app::providerName(meeting->provider));
    if (meeting->meetingId) value += " · ID " + QString::fromStdString(*meeting->meetingId);
    addValue("Meeting", value);
    if (meeting->passcode) addValue("Passcode", QString::fromStdString(*meeting->passcode), true);
    if (!meeting->phones.empty()) {
      auto* row = addRow("Phone");
      // At most three numbers are listed, so a long dial-in list cannot stretch the card.
      for (size_t i = 0; i < meeting->phones.size() && i < 3; ++i) {
        const std::string& entry = meeting->phones[i];
        QUrl url(QString::fromStdString(entry), QUrl::StrictMode);
        // Only a telephone address goes to the desktop.
        if (!url.isValid() || url.scheme() != "tel") url = QUrl("tel:");
        auto* link = new QLabel(row);
        link->setTextFormat(Qt::RichText);
        // The markup carries a dummy target, and the handler below opens the checked address it
        // captured. The visible number is escaped because this label, unlike the others, is rich
        // text.
        link->setText("<a style=\"color:" + css(text2) + "; text-decoration:none\" href=\"#\">" +
                      phoneLabel(entry).toHtmlEscaped() + "</a>");
        link->setFont(uiFont(12));
        link->setCursor(Qt::PointingHandCursor);
        link->setObjectName(phoneLabel(entry));
        connect(link, &QLabel::linkActivated, link, [url] { QDesktopServices::openUrl(url); });
        row->values()->addWidget(link);
      }
    }
  }
  // Many online meetings repeat the join link as their location; that link already has its
  // buttons, so it is not listed again as a place.
  if (!detail.location.empty() && (!meeting || detail.location != meeting->joinUrl))
    addValue("Where", QString::fromStdString(detail.location));
  if (detail.organizer) {
    addValue("Organizer",
             QString::fromStdString(detail.organizer->name.empty() ? detail.organizer->address
                                                                   : detail.organizer->name));
  }
  if (!detail.responses.empty()) {
    auto* row = addRow("People");
    const QString responsesText = QString::fromStdString(detail.responses);
    auto* toggle = new PeopleToggle([this] { setShowsPeople(!showsPeople_); }, row);
    toggle->setAccessibleName(responsesText);
    auto* line = new QHBoxLayout(toggle);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(4);
    auto* responses = plainLabel(responsesText, uiFont(12), text2, toggle);
    // Kept on one line so the toggle's maximum width follows the text; plainLabel() turns wrapping
    // on by default.
    responses->setWordWrap(false);
    // A press on the text is the button's, not the start of a selection.
    responses->setTextInteractionFlags(Qt::NoTextInteraction);
    responses->setAttribute(Qt::WA_TransparentForMouseEvents);
    line->addWidget(responses);
    line->addWidget(new Glyph(
        theme_, showsPeople_ ? Glyph::Kind::chevronUp : Glyph::Kind::chevronDown, nullptr, toggle));
    // The button is as wide as its text and chevron; the rest of the row is no button.
    toggle->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    row->values()->setSpacing(4);
    row->values()->addWidget(toggle, 0, Qt::AlignLeft);
    if (showsPeople_) {
      for (const auto& people : attendeeLines(detail))
        row->values()->addWidget(plainLabel(people, uiFont(12), text3, row));
    }
  }
  // No row appears when there is no answer or it is still awaited. A value other than the three
  // named ones reads as Delegated.
  if (detail.myResponse && *detail.myResponse != client::EventResponse::needsAction) {
    const char* word = *detail.myResponse == client::EventResponse::accepted    ? "Accepted"
                       : *detail.myResponse == client::EventResponse::tentative ? "Maybe"
                       : *detail.myResponse == client::EventResponse::declined  ? "Declined"
                                                                                : "Delegated";
    addValue("You", word);
  }
  addValue("Calendar", calendarRowText(detail, event.record.copies));
}

// The description: a page of its own, sanitised by the core as mail is and with no remote
// content; plain text where no web engine runs. The place the page lies over, when it shows.
QWidget* EventDetailCard::buildDescription(const client::EventDetail& detail) {
  const QColor text2 = tokenColor(theme_, &ThemeTokens::text2);
  // Stays null for an empty description and for the plain text fallback; fitBody() then leaves the
  // web view hidden.
  QWidget* descriptionSpot = nullptr;
  if (!detail.descriptionHtml.empty()) {
    // 6 of padding above the description, the hairline lying across its top point.
    auto* rule = new QWidget(body_);
    rule->setFixedHeight(1);
    rule->setStyleSheet("background: " + css(tokenColor(theme_, &ThemeTokens::line2)) + ";");
    column_->addWidget(rule);
    if (descriptionPage()) {
      // The rule above is 1 high, so 5 more make the 6 of padding; the text fallback gets the same
      // 5 as its top margin.
      column_->addSpacing(6 - 1);
      // An empty placeholder that reserves the height in the column. The web view is not in the
      // layout and is laid over this widget's rectangle.
      descriptionSpot = new QWidget(body_);
      descriptionSpot->setObjectName("description");
      descriptionSpot->setFixedHeight(120);
      column_->addWidget(descriptionSpot);
      showDescription(detail.descriptionHtml);
    } else {
      auto* description = new QPlainTextEdit(body_);
      description->setObjectName("description");
      description->setReadOnly(true);
      description->setFrameShape(QFrame::NoFrame);
      description->setFixedHeight(120);
      description->setFont(uiFont(12));
      // Flush with the rows above it.
      description->document()->setDocumentMargin(0);
      description->setContentsMargins(0, 6 - 1, 0, 0);
      // Going through a document fragment drops the tags and decodes entities, and trimming
      // removes blank lines that block elements leave at either end.
      description->setPlainText(
          QTextDocumentFragment::fromHtml(QString::fromStdString(detail.descriptionHtml))
              .toPlainText()
              .trimmed());
      description->setStyleSheet("QPlainTextEdit { background: transparent; color: " + css(text2) +
                                 "; }");
      column_->addWidget(description);
    }
  }
  return descriptionSpot;
}

// Join and Copy Link.
void EventDetailCard::buildMeetingButtons(const client::MeetingInfo& meeting,
                                          const client::EventDetail& detail) {
  const QColor text2 = tokenColor(theme_, &ThemeTokens::text2);
  column_->addSpacing(10);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  join_ = new JoinButton(theme_, body_);
  // Sets the state for the present moment; from here on followNow() keeps it in step with the
  // clock.
  join_->set(joinTitle(meeting.provider), liveNow(detail),
             [this, info = meeting] { cal_.join(info); });
  buttons->addWidget(join_);
  auto* copy = new QPushButton("Copy Link", body_);
  copy->setObjectName("Copy Link");
  copy->setFont(uiFont(11.5));
  copy->setFixedHeight(22);
  copy->setCursor(Qt::PointingHandCursor);
  copy->setStyleSheet(
      "QPushButton { padding: 0 8px; border-radius: 6px; background: transparent;"
      " border: 1px solid " +
      css(tokenColor(theme_, &ThemeTokens::line)) + "; color: " + css(text2) + "; }");
  connect(copy, &QPushButton::clicked, copy, [url = meeting.joinUrl] {
    QApplication::clipboard()->clear();
    QApplication::clipboard()->setText(QString::fromStdString(url));
  });
  buttons->addWidget(copy);
  // Takes up the spare width so the two buttons stay together at the left.
  buttons->addStretch(1);
  column_->addLayout(buttons);
}

// Sizes the card to its rows and lays the description's page over its place.
void EventDetailCard::fitBody(QWidget* descriptionSpot) {
  body_->adjustSize();
  // Wrapping labels make the height depend on the width, so it is asked for at 340. A layout
  // without that dependency answers -1, and the size hint is used instead.
  const int height = body_->heightForWidth(kWidth) > 0 ? body_->heightForWidth(kWidth)
                                                       : body_->sizeHint().height();
  body_->setFixedHeight(height);
  body_->move(kShadow, kShadow);
  // Laid out now, at the size it keeps: a body not yet on screen lays itself out only when it
  // shows, and until then its rows stand where the first guess at its size put them.
  column_->setGeometry(QRect(0, 0, kWidth, height));
  body_->show();
  descriptionSpot_ = descriptionSpot;
  if (descriptionSpot) {
    // The page outlives the rebuilt rows: it lies over its place among them, and follows it.
    descriptionSpot->installEventFilter(this);
    placeDescription();
    descriptionView_->show();
    // The view and the body overlap inside the card, and a newly made body would otherwise lie on
    // top of the page.
    descriptionView_->raise();
  }
  // Adds the shadow's room back around the body, which cardRect() subtracts again when painting.
  setFixedHeight(height + 2 * kShadow + kDrop);
  update();
}

void EventDetailCard::placeDescription() {
  if (!descriptionSpot_ || !descriptionView_ || !body_) return;
  // The spot's position is relative to the body, so the body's own offset is added: a spot at (16,
  // 150) in a body at (28, 28) puts the view at (44, 178).
  descriptionView_->setGeometry(
      QRect(body_->pos() + descriptionSpot_->pos(), descriptionSpot_->size()));
}

bool EventDetailCard::eventFilter(QObject* watched, QEvent* event) {
  // Compares with the current spot, so late events from one in a retired body are not acted on.
  // The event is then passed on as usual, since the filter just listens.
  if (watched == descriptionSpot_ &&
      (event->type() == QEvent::Move || event->type() == QEvent::Resize))
    placeDescription();
  return QWidget::eventFilter(watched, event);
}

QWidget* EventDetailCard::descriptionPage() {
  // One attempt is made for the card's life. After a failure the view stays null, so later calls
  // return null at once and the message is printed a single time.
  if (!descriptionTried_) {
    descriptionTried_ = true;
    // The web engine needs a window system; offscreen the description shows as text.
    if (QGuiApplication::platformName() == "offscreen") return nullptr;
    std::string error;
    const MakeDescriptionWeb make = descriptionWeb(&error);
    if (!make) {
      std::fprintf(stderr, "Vorel shows event descriptions as text: %s\n", error.c_str());
      return nullptr;
    }
    ReaderEngineParts made;
    make(this, &made);
    // The card owns the page through the unique_ptr and keeps the widget as a plain pointer. The
    // widget starts hidden because it has no place yet; fitBody() gives it one and shows it.
    description_.reset(made.page);
    descriptionView_ = made.widget;
    descriptionView_->hide();
  }
  return descriptionView_;
}

void EventDetailCard::showDescription(const std::string& html) {
  // A copy, so swapping the reader's ground for the card's does not alter the theme other views
  // use. The comparisons below use the adjusted pair too.
  app::ThemePair pair = theme_.active().get();
  // The description lies on the card: the card's ground is its ground.
  pair.light.reader = pair.light.raise;
  pair.dark.reader = pair.dark.raise;
  const auto mode = theme_.appearance().get();
  // Another document, or another appearance (whose colour conditions are decided as the
  // document loads), loads it; another palette in the same appearance only recolours it.
  if (html != descriptionShown_ || mode != descriptionMode_) {
    // The theme is handed over before the document, so the page has its colours when loading
    // starts.
    description_->setTheme(pair, mode);
    // On the card's ground in either appearance, which a transparent page in the dark colour
    // scheme would not be.
    std::string document = html;
    // A document without a closing head tag is shown unchanged, without the extra ground rule.
    if (const size_t head = document.find("</head>"); head != std::string::npos)
      document.insert(head, "<style>html,body{background:var(--bg)}</style>");
    description_->show(document);
    // Remembers the text as it came in, not the copy with the added style; otherwise the next
    // comparison would differ and reload the page on each rebuild.
    descriptionShown_ = html;
    descriptionMode_ = mode;
    descriptionPair_ = pair;
    ++descriptionLoads_;
  } else if (pair != descriptionPair_) {
    description_->setTheme(pair, mode);
    description_->applyTheme();
    descriptionPair_ = pair;
  }
}

std::vector<std::string> EventDetailCard::texts() const {
  std::vector<std::string> out;
  if (!body_) return out;
  // Direct children only: labels inside a labelled row are gathered through that row and would
  // otherwise be listed twice. They come in the order they were created, which follows build().
  for (QWidget* child : body_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // LabelledRow does not declare Q_OBJECT, so qobject_cast cannot be used for it.
    if (auto* row = dynamic_cast<LabelledRow*>(child)) {
      std::string line = row->objectName().toStdString() + ":";
      for (auto* label : row->findChildren<QLabel*>()) {
        if (label->text() == row->objectName()) continue;
        // Phone values hold link markup; this keeps only the number the user sees. A row then
        // reads like "Passcode: 1234".
        line += " " + QTextDocumentFragment::fromHtml(label->text()).toPlainText().toStdString();
      }
      out.push_back(line);
    } else if (auto* label = qobject_cast<QLabel*>(child)) {
      out.push_back(label->text().toStdString());
    } else if (auto* description = qobject_cast<QPlainTextEdit*>(child)) {
      out.push_back(description->toPlainText().toStdString());
    }
  }
  return out;
}

void EventDetailCard::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF card = cardRect();
  // The last two values equal kShadow and kDrop, the room the widget leaves around the card.
  paintPanel(painter, card, 12, tokenColor(theme_, &ThemeTokens::raise), 0.3, 28, 14);
  painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 0.5));
  painter.setBrush(Qt::NoBrush);
  // The inset is half the 0.5 pen width, so the whole stroke falls inside the card's edge instead
  // of straddling it.
  painter.drawRoundedRect(card.adjusted(0.25, 0.25, -0.25, -0.25), 12, 12);
}

}  // namespace vorel::views
