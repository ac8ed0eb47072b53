// The card panels: painted texts and buttons, with the note and the new time in real fields.
#include "app/views/invitations/rsvp_popover.h"

#include <QDateTimeEdit>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>
#include <map>

#include "app/state/invitations/invitations_model.h"
#include "app/views/calendar/calendar_kit.h"
#include "app/views/kit/drawn_button.h"
#include "app/views/kit/hot_spot.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using T = app::ThemeTokens;
using PanelKind = app::RsvpPanel::Kind;

// The widget is wider and higher than the painted panel by this much on every side. Child fields,
// painted rectangles and mouse positions all use widget coordinates, so every offset starts from
// kRoom: the 300 wide note panel lives in a 332 wide widget.
constexpr int kRoom = 16;  // around the panel, for its shadow
// The time fields' forms: the locale's date and clock ("j" is its own 12 or 24 hours), short
// enough for two side by side.
constexpr const char* kDayAndTime = "d MMM j m";
constexpr const char* kTime = "j m";
constexpr int kPopoverPad = 12;
constexpr int kScopeRow = 26;
constexpr int kToWidth = 26;  // "to" between the two time fields, with 6 on each side
// The calendar menu: its heading's band, each row's height and the gap between rows.
constexpr int kMenuHeading = 22;
constexpr int kMenuRow = 36;
constexpr int kMenuGap = 2;

// Where the menu's row `index` lies, in the panel widget's coordinates.
QRectF menuRow(int index, int panelWidth) {
  // The constructor places the calendar buttons with this and paintEvent draws the rows with it,
  // so the two coincide. Row 0 starts at y = 16 + 4 + 22 = 42 and row 1 at 42 + 38 = 80.
  return {kRoom + 4.0, kRoom + 4.0 + kMenuHeading + index * double(kMenuRow + kMenuGap),
          panelWidth - 8.0, double(kMenuRow)};
}

std::string organizerOf(const client::InvitationInfo& invitation) {
  return invitation.organizer.empty() ? "the organizer" : invitation.organizer;
}

const char* title(client::InvitationAnswer answer) {
  switch (answer) {
    case client::InvitationAnswer::accept:
      return "Accept";
    case client::InvitationAnswer::maybe:
      return "Maybe";
    case client::InvitationAnswer::decline:
      break;
  }
  return "Decline";
}

// The result is in the system's time zone, which is also what the date and time fields show and
// what syncTimes compares days in.
QDateTime local(int64_t unix) { return QDateTime::fromSecsSinceEpoch(unix); }

}  // namespace

// Sets up the fields of one kind, sizes the widget, and only then subscribes to the model and the
// theme. The kind stays fixed for the widget's life, so handlers can rely on the fields their kind
// created; for other kinds those pointers remain null.
RsvpPopover::RsvpPopover(app::AppModel& model, const app::ThemeStore& theme, PanelKind kind,
                         client::InvitationInfo invitation, QWidget* parent)
    : QWidget(parent),
      model_(model),
      theme_(theme),
      kind_(kind),
      invitation_(std::move(invitation)) {
  setFocusPolicy(Qt::StrongFocus);
  // Without tracking, Qt delivers move events only while a button is held, and the calendar
  // highlight would not follow the pointer.
  setMouseTracking(true);
  const int width = panelWidth();
  int height = 0;
  switch (kind_) {
    case PanelKind::note: {
      setObjectName("rsvp-note-panel");
      note_ = new QLineEdit(this);
      note_->setObjectName("rsvp-note");
      note_->setPlaceholderText("Running ten minutes late");
      note_->setText(qs(model_.invitations().answerChoices.get().note));
      note_->setGeometry(kRoom + kPopoverPad, kRoom + kPopoverPad + 22, width - 2 * kPopoverPad,
                         28);
      note_->setFont(uiFont(13));
      // textEdited fires for typing but not for setText, so filling the field above does not write
      // back to the model. The whole struct is read, changed and set again to keep the scope and
      // quiet choices; the stored note then fills the field when the panel is next built.
      QObject::connect(note_, &QLineEdit::textEdited, this, [this](const QString& text) {
        app::AnswerChoices choices = model_.invitations().answerChoices.get();
        choices.note = text.toStdString();
        model_.invitations().answerChoices.set(choices);
      });
      // Sized by fitNote below, also whenever the quiet warning comes or goes.
      break;
    }
    case PanelKind::scope:
      setObjectName("rsvp-scope-panel");
      // Two rows of 26 with a gap of 2 and a margin of 4 above and below make 62; paintEvent lays
      // the rows out with the same numbers.
      height = 4 + 2 * kScopeRow + 2 + 4;
      break;
    case PanelKind::propose: {
      setObjectName("rsvp-propose-panel");
      // A time already picked in find a time wins over the invitation's own new time; with
      // neither, a default slot is used.
      const auto slot = model_.invitations().proposedSlot.get()
                            ? *model_.invitations().proposedSlot.get()
                            : invitation_.newTime.value_or(client::TimeSlot{});
      // The pick is used up here, so a later panel does not start from it. The observer below is
      // not connected yet and does not see this change.
      model_.invitations().proposedSlot.set(std::nullopt);
      times_ = app::ProposeTimes::of(slot);
      // Each field's label is heard, not shown: the row reads "… to …" on screen.
      const auto edit = [this](const char* name, const char* label) {
        auto* field = new QDateTimeEdit(this);
        field->setObjectName(name);
        field->setAccessibleName(label);
        field->setDisplayFormat(editFormat(kDayAndTime));
        // A plain field: the keys step its parts, and the style draws no arrows it cannot.
        field->setButtonSymbols(QAbstractSpinBox::NoButtons);
        field->setFont(uiFont(12.5));
        return field;
      };
      start_ = edit("propose-start", "Starts");
      end_ = edit("propose-end", "Ends");
      // Each field as wide as the row leaves beside "to", so the longest date and time fit.
      const int field = (width - 2 * kPopoverPad - kToWidth) / 2;
      start_->setGeometry(kRoom + kPopoverPad, kRoom + kPopoverPad + 22, field, 26);
      end_->setGeometry(kRoom + width - kPopoverPad - field, kRoom + kPopoverPad + 22, field, 26);
      note_ = new QLineEdit(this);
      note_->setObjectName("propose-note");
      note_->setPlaceholderText(qs("Note to " + organizerOf(invitation_) + " (optional)"));
      note_->setFont(uiFont(13));
      // The steps down are the heading's 22, the time fields' 26 and a band of 30 for the painted
      // summary. The height below and paintEvent repeat these numbers, so all three have to change
      // together.
      note_->setGeometry(kRoom + kPopoverPad, kRoom + kPopoverPad + 22 + 26 + 30,
                         width - 2 * kPopoverPad, 28);
      // The fields get their first values before the handlers are connected, so filling them does
      // not count as an edit.
      syncTimes();
      QObject::connect(start_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& t) {
        // syncTimes sets the fields itself, and that emits this signal too. Without the guard its
        // own writes would come back as edits and call syncTimes again from inside itself.
        if (syncing_) return;
        times_.setStart(t.toSecsSinceEpoch());
        syncTimes();
      });
      QObject::connect(end_, &QDateTimeEdit::dateTimeChanged, this, [this](const QDateTime& t) {
        if (syncing_) return;
        times_.setEnd(t.toSecsSinceEpoch());
        syncTimes();
      });
      // A time picked while this panel exists is taken over and then cleared, so that it is used
      // once. The optional is copied first, and a notification caused by the clearing finds no
      // value and does nothing.
      watch_.push_back(model_.invitations().proposedSlot.observe([this] {
        if (const auto picked = model_.invitations().proposedSlot.get()) {
          times_.take(*picked);
          model_.invitations().proposedSlot.set(std::nullopt);
          syncTimes();
        }
      }));
      height = kPopoverPad + 22 + 26 + 30 + 28 + 10 + 24 + kPopoverPad;
      break;
    }
    case PanelKind::calendars: {
      setObjectName("add-to-calendar");
      const auto& choices = model_.invitations().addChoices.get();
      const int rows = static_cast<int>(choices.size());
      // Four calendars give 4 + 22 + 4 * 36 + 3 * 2 + 4 = 180. The max keeps an empty list from
      // subtracting a gap, which leaves 30 for the heading and margins.
      height = 4 + kMenuHeading + rows * kMenuRow + std::max(rows - 1, 0) * kMenuGap + 4;
      for (int i = 0; i < rows; ++i) {
        const auto& choice = choices[static_cast<size_t>(i)];
        // Named by the calendar and its account; pressed, it adds as a click on the row does.
        auto* button = new DrawnButton(qs(choice.name + ", " + choice.account), this);
        button->setGeometry(menuRow(i, width).toAlignedRect());
        // The id is captured by value, since `choice` refers into the model's list and the click
        // comes long after this loop.
        QObject::connect(button, &QAbstractButton::clicked, this,
                         [this, id = choice.calendarId] { chooseCalendar(id); });
      }
      watch_.push_back(model_.invitations().addHighlight.observe([this] { update(); }));
      break;
    }
  }
  // For the note panel the height is still 0 here; fitNote on the next line gives it its real one.
  resize(width + 2 * kRoom, height + 2 * kRoom);
  if (kind_ == PanelKind::note) fitNote();
  watch_.push_back(model_.invitations().answerChoices.observe([this] {
    if (kind_ == PanelKind::note) fitNote();
    update();
  }));
  watch_.push_back(theme_.onRedraw([this] { recolour(); }));
  recolour();
}

QString RsvpPopover::quietWarning() const {
  return qs("Don't send a reply is on, so " + organizerOf(invitation_) + " won't see this note.");
}

// Measures with the same font, width and wrapping that paintEvent draws with, so the space
// reserved is the space used. The height of 1e6 stands for no limit, letting the text wrap to as
// many lines as it needs.
double RsvpPopover::quietWarningHeight() const {
  const double width = panelWidth() - 2 * kPopoverPad;
  return QFontMetricsF(uiFont(11))
      .boundingRect(QRectF(0, 0, width, 1e6), Qt::AlignLeft | Qt::TextWordWrap, quietWarning())
      .height();
}

// Without the warning the panel is 12 + 22 + 28 + 8 + 24 + 12 = 106 high and the widget 138. The
// warning adds its own height and 8 more; rounding up keeps a fractional height from cutting into
// the bottom padding.
void RsvpPopover::fitNote() {
  const bool quiet = model_.invitations().answerChoices.get().quiet;
  const double height =
      kPopoverPad + 22 + 28 + 8 + (quiet ? quietWarningHeight() + 8 : 0) + 24 + kPopoverPad;
  resize(panelWidth() + 2 * kRoom, static_cast<int>(std::ceil(height)) + 2 * kRoom);
}

void RsvpPopover::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if (resized_) resized_();
}

std::vector<QRectF> RsvpPopover::buttonRects() const {
  std::vector<QRectF> rects;
  for (const auto& [rect, answer] : buttons_) rects.push_back(rect);
  return rects;
}

int RsvpPopover::panelWidth() const {
  switch (kind_) {
    // Each panel's width holds its padding, the scope menu's as the others'.
    case PanelKind::note:
      return 300;
    case PanelKind::scope:
      return 190;
    case PanelKind::propose:
      return 330;
    case PanelKind::calendars:
      break;
  }
  return 280;
}

client::InvitationAnswer RsvpPopover::defaultAnswer() const {
  // Falls back to Accept when the invitation has no answer under the chosen scope. Both the filled
  // button and the Return key ask here, so they agree, also after the scope changes.
  return app::scopedAnswer(invitation_, model_.invitations().answerChoices.get())
      .value_or(client::InvitationAnswer::accept);
}

void RsvpPopover::answer(client::InvitationAnswer answer) {
  model_.invitations().answerInvitation(answer, invitation_.messageId);
}

// The check has to be made here and not only on the buttons, because Return calls this directly
// even while the buttons are drawn disabled.
void RsvpPopover::send(client::InvitationAnswer answer) {
  // Held out of sight behind find a time, the panel sends nothing.
  if (isHidden() || !times_.valid()) return;
  // The note is read from the field at this moment and trimmed, so one of nothing but spaces goes
  // out empty. Unlike the note panel's text, it is not kept in the model while it is typed.
  model_.invitations().proposeNewTime(answer, times_.start, times_.end,
                                      note_->text().trimmed().toStdString(), invitation_.messageId);
}

void RsvpPopover::syncTimes() {
  // Only the propose panel has these fields; for the other kinds there is nothing to bring in
  // line.
  if (!start_) return;
  syncing_ = true;
  start_->setDateTime(local(times_.start));
  // The end names its day only when it falls on another day than the start.
  const bool sameDay = local(times_.start).date() == local(times_.end).date();
  // An end at 14:45 after a start at 14:00 shows its time alone, while 23:00 to 01:00 makes the
  // end show its day as well.
  const QString format = editFormat(sameDay ? kTime : kDayAndTime);
  if (end_->displayFormat() != format) {
    end_->setDisplayFormat(format);
    // A format without a day pins the field to the day it held; the end may move to any day.
    end_->clearMinimumDateTime();
    end_->clearMaximumDateTime();
  }
  // This has to follow the change of format and the clearing of the limits, or the field could
  // hold the new end back to the day it showed before.
  end_->setDateTime(local(times_.end));
  syncing_ = false;
  update();
}

// The fields are drawn by Qt's style and not by paintEvent, so the theme's colours reach them
// through this style sheet, built anew at each theme redraw.
void RsvpPopover::recolour() {
  const auto token = [this](app::Token t) { return css(tokenColor(theme_, t)); };
  // The time fields' arrows sit on their right, so they need less room there.
  setStyleSheet(QString("QLineEdit, QDateTimeEdit { border: 1px solid %1; border-radius: 6px;"
                        " background: %2; color: %3; padding: 0 8px; }"
                        " QDateTimeEdit { padding-right: 4px; }")
                    .arg(token(&T::line), token(&T::bg), token(&T::text)));
  update();
}

// Return typed in a note field arrives here as well, because QLineEdit leaves that key unaccepted
// and Qt passes it on to the parent. Keys without a meaning for the panel's kind go to the base
// class and return before the accept at the end.
void RsvpPopover::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    model_.invitations().rsvpPanel.set(std::nullopt);
  } else if (kind_ == PanelKind::propose &&
             (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    // These are the keys the buttons show as hints: Return proposes with Maybe and Alt+Return with
    // Decline.
    send((event->modifiers() & Qt::AltModifier) ? client::InvitationAnswer::decline
                                                : client::InvitationAnswer::maybe);
  } else if (kind_ == PanelKind::note &&
             (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
    answer(defaultAnswer());
  } else if (kind_ == PanelKind::scope &&
             (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down)) {
    app::AnswerChoices choices = model_.invitations().answerChoices.get();
    // With two rows either arrow means the other row, so Up on the first one wraps to the second.
    // The panel stays open, whereas a click in chooseScope closes it.
    choices.occurrenceOnly = !choices.occurrenceOnly;
    model_.invitations().answerChoices.set(choices);
  } else if (kind_ == PanelKind::calendars) {
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
      model_.invitations().moveAddHighlight(event->key() == Qt::Key_Down ? 1 : -1);
    } else {
      model_.invitations().rsvpPanel.set(std::nullopt);
      if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)
        model_.invitations().addToCalendar(invitation_.messageId,
                                           model_.invitations().addHighlight.get());
    }
  } else {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
}

void RsvpPopover::mouseMoveEvent(QMouseEvent* event) {
  // The rows are those of the last paint. Setting the highlight only schedules a repaint through
  // update(), so rows_ is not rebuilt while this loop walks it.
  for (const auto& [rect, id] : rows_)
    if (kind_ == PanelKind::calendars && rect.contains(event->position()))
      model_.invitations().addHighlight.set(id);
}

void RsvpPopover::mousePressEvent(QMouseEvent* event) {
  const QPointF at = event->position();
  // Only enabled buttons are in this list, so a press on a disabled one finds no match. Each hit
  // returns right after its action, since the action may close the panel and the lists must not be
  // read again.
  for (const auto& [rect, which] : buttons_) {
    if (!rect.contains(at)) continue;
    if (kind_ == PanelKind::propose)
      send(which);
    else
      answer(which);
    return;
  }
  for (const auto& [rect, id] : rows_) {
    if (!rect.contains(at)) continue;
    // The number kept with a row depends on the kind: the row's index for the scope, where 1 is
    // the single occurrence, and the calendar's id for the calendar menu.
    if (kind_ == PanelKind::scope)
      chooseScope(id == 1);
    else
      chooseCalendar(id);
    return;
  }
  if (findTime_.contains(at)) openFindTime();
}

void RsvpPopover::chooseScope(bool occurrenceOnly) {
  app::AnswerChoices choices = model_.invitations().answerChoices.get();
  // Clicking the row already chosen changes nothing in the model but still closes the panel.
  if (choices.occurrenceOnly != occurrenceOnly) {
    choices.occurrenceOnly = occurrenceOnly;
    model_.invitations().answerChoices.set(choices);
  }
  // The scope goes out with the next answer; choosing it is all this panel is for.
  model_.invitations().rsvpPanel.set(std::nullopt);
}

// The id is taken by value because the caller's copy sits in rows_ or in a button's handler, which
// may go away with the panel.
void RsvpPopover::chooseCalendar(int64_t calendar) {
  // Closing the menu may take this panel with it: nothing of it is read afterwards.
  app::AppModel& app = model_;
  const int64_t message = invitation_.messageId;
  app.invitations().rsvpPanel.set(std::nullopt);
  app.invitations().addToCalendar(message, calendar);
}

void RsvpPopover::openFindTime() {
  if (model_.palette.get()) model_.palette.set(std::nullopt);
  // The request carries the message, the organizer and the length of the time now in the fields.
  // The panel is not closed here, and a picked time comes back through proposedSlot.
  model_.invitations().findTime.set(app::FindTimeRequest{
      app::FindTimeRequest::Propose{invitation_.messageId, invitation_.organizer},
      times_.minutes()});
}

HotSpot* RsvpPopover::control(const QString& identifier) const {
  // Hidden spots are passed over because one left without a control keeps the name of what it
  // covered before. Before the first paint there are no spots and the result is null.
  for (auto* spot : spots_)
    if (spot->objectName() == identifier && !spot->isHidden()) return spot;
  return nullptr;
}

void RsvpPopover::placeSpots() {
  while (spots_.size() < drawn_.size()) spots_.push_back(new HotSpot({}, {}, {}, this));
  // Spots are matched to the drawn controls by position and reused from paint to paint. The list
  // grows when needed and never shrinks; those left over get an empty rectangle.
  for (std::size_t i = 0; i < spots_.size(); ++i) {
    HotSpot* spot = spots_[i];
    if (i >= drawn_.size()) {
      spot->place(QRectF());
      continue;
    }
    const Drawn& d = drawn_[i];
    spot->rename(d.name);
    spot->setObjectName(d.identifier);
    spot->setToolTip(d.tip);
    spot->setEnabled(d.enabled);
    // Run after the click has been handled: the action may close the panel.
    spot->disconnect(this);
    // The disconnect above drops the connection of the previous paint; without it connections
    // would pile up and one click would run the action several times. The action is copied because
    // the next paint clears drawn_.
    QObject::connect(spot, &QAbstractButton::clicked, this, [action = d.action] {
      if (action) action();
    });
    spot->hovered = d.hovered;
    spot->place(d.rect);
  }
}

// Answer buttons from the right: the default one filled, with its key.
void RsvpPopover::paintButtons(QPainter& p, double right,
                               const std::vector<client::InvitationAnswer>& answers,
                               client::InvitationAnswer primary, double top, bool enabled,
                               const std::map<client::InvitationAnswer, QString>& hints) {
  const auto colour = [this](app::Token t) { return tokenColor(theme_, t); };
  double x = right;
  // Going backwards puts the last answer at the far right, so labels_ and buttons_ are filled from
  // right to left: the propose panel lists Maybe before Decline.
  for (auto it = answers.rbegin(); it != answers.rend(); ++it) {
    const bool main = *it == primary;
    const QString name = title(*it);
    const auto h = hints.find(*it);
    const QString hint = h != hints.end() ? h->second : QString();
    labels_.push_back(hint.isEmpty() ? name : name + "  " + hint);
    p.setFont(uiFont(12, main ? QFont::DemiBold : QFont::Medium));
    const QFontMetricsF metrics(p.font());
    const double nameWidth = metrics.horizontalAdvance(name);
    const double hintWidth = hint.isEmpty() ? 0 : 5 + metrics.horizontalAdvance(hint);
    // The text is rounded up and gets 10 on each side: a name of 40.3 with a hint of 15 makes 56 +
    // 20 = 76.
    const double w = std::ceil(nameWidth + hintWidth) + 20;
    const QRectF b(x - w, top, w, 24);
    p.setPen(QPen(colour(&T::line), 1));
    p.setBrush(main ? colour(&T::fill) : QColor(Qt::transparent));
    // The 1 wide line is centred on its path, so moving the path in by half keeps the line inside
    // the button.
    p.drawRoundedRect(b.adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    // The title, then its key in the faint colour, 5 apart.
    p.setPen(colour(enabled ? &T::text : &T::text3));
    p.drawText(QRectF(b.left() + 10, b.top(), nameWidth + 1, b.height()),
               Qt::AlignLeft | Qt::AlignVCenter, name);
    if (!hint.isEmpty()) {
      p.setPen(colour(&T::text3));
      p.drawText(QRectF(b.left() + 10 + nameWidth + 5, b.top(), hintWidth, b.height()),
                 Qt::AlignLeft | Qt::AlignVCenter, hint);
    }
    // A disabled button is left out here, so presses miss it, but it still goes into drawn_ below,
    // where control() can find it and assistive technology sees it as disabled.
    if (enabled) buttons_.emplace_back(b, *it);
    // The handler outlives this call and the list of answers, so it captures a copy and not the
    // iterator.
    const client::InvitationAnswer which = *it;
    const std::string answerName(app::answerName(which));
    drawn_.push_back(
        {b,
         name,
         QString::fromStdString((kind_ == PanelKind::propose ? "propose-" : "rsvp-") + answerName),
         {},
         enabled,
         [this, which] {
           if (kind_ == PanelKind::propose)
             send(which);
           else
             answer(which);
         },
         {}});
    x -= w + 6;
  }
}

void RsvpPopover::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const auto colour = [this](app::Token t, double a = 1) { return tokenColor(theme_, t, a); };
  const QRectF panel = QRectF(rect()).adjusted(kRoom, kRoom, -kRoom, -kRoom);
  const double radius = kind_ == PanelKind::scope || kind_ == PanelKind::calendars ? 9 : 10;
  paintPanel(p, panel, radius, colour(&T::raise), 0.25, 18, 8);
  p.setPen(QPen(colour(&T::line), 0.5));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(panel.adjusted(0.25, 0.25, -0.25, -0.25), radius, radius);
  // Everything the mouse handlers and hot spots use is rebuilt by each paint, so what reacts
  // matches what was last drawn.
  buttons_.clear();
  labels_.clear();
  drawn_.clear();
  rows_.clear();
  rowTexts_.clear();
  findTime_ = QRectF();
  const double left = panel.left() + kPopoverPad;
  const double right = panel.right() - kPopoverPad;

  const auto heading = [&](const std::string& text, double top) {
    p.setPen(colour(&T::text3));
    p.setFont(uiFont(11, QFont::DemiBold));
    p.drawText(QRectF(left, top, right - left, 16), Qt::AlignLeft | Qt::AlignVCenter, qs(text));
  };

  switch (kind_) {
    case PanelKind::note: {
      const std::string organizer = organizerOf(invitation_);
      heading("Note to " + organizer, panel.top() + kPopoverPad);
      // The same steps as in fitNote: heading 22, field 28, gap 8. If the two differ, the buttons
      // no longer sit at the bottom padding.
      double y = panel.top() + kPopoverPad + 22 + 28 + 8;
      if (model_.invitations().answerChoices.get().quiet) {
        p.setPen(colour(&T::text3));
        p.setFont(uiFont(11));
        const double warning = quietWarningHeight();
        p.drawText(QRectF(left, y, right - left, warning), Qt::AlignLeft | Qt::TextWordWrap,
                   quietWarning());
        y += warning + 8;
      }
      paintButtons(p, right, {app::kAnswers[0], app::kAnswers[1], app::kAnswers[2]},
                   defaultAnswer(), y, true, {{defaultAnswer(), QString::fromUtf8("\u21a9")}});
      break;
    }
    case PanelKind::scope: {
      const std::string day = invitation_.occurrenceDay.value_or("this one");
      const bool only = model_.invitations().answerChoices.get().occurrenceOnly;
      for (int i = 0; i < 2; ++i) {
        const QRectF row(panel.left() + 4, panel.top() + 4 + i * (kScopeRow + 2), panel.width() - 8,
                         kScopeRow);
        // With the whole series chosen `only` is false, so row 0 gives false == false and is
        // marked, while row 1 gives true == false and is not.
        const bool on = (i == 1) == only;
        if (on) {
          p.setPen(Qt::NoPen);
          p.setBrush(colour(&T::fill));
          p.drawRoundedRect(row, 6, 6);
        }
        p.setPen(colour(&T::text));
        p.setFont(uiFont(10, QFont::Bold));
        if (on)
          p.drawText(QRectF(row.left() + 8, row.top(), 12, row.height()), Qt::AlignCenter,
                     QString::fromUtf8("\u2713"));
        p.setFont(uiFont(12.5));
        p.drawText(row.adjusted(28, 0, -8, 0), Qt::AlignLeft | Qt::AlignVCenter,
                   i == 0 ? QString("Whole series") : qs("Only " + day));
        rows_.emplace_back(row, i);
        drawn_.push_back({row,
                          i == 0 ? QString("Whole series") : qs("Only " + day),
                          i == 0 ? QString("rsvp-scope-series") : QString("rsvp-scope-one"),
                          {},
                          true,
                          [this, i] { chooseScope(i == 1); },
                          {}});
      }
      break;
    }
    case PanelKind::propose: {
      heading("New time for " + organizerOf(invitation_), panel.top() + kPopoverPad);
      p.setPen(colour(&T::text3));
      p.setFont(uiFont(12));
      const double middle = (left + right) / 2;
      // The text area runs from 28 to 334, so its middle is 181 and "to" takes 168 to 194, exactly
      // the gap between the two fields.
      p.drawText(QRectF(middle - kToWidth / 2.0, panel.top() + kPopoverPad + 22, kToWidth, 26),
                 Qt::AlignCenter, "to");
      const double summaryTop = panel.top() + kPopoverPad + 22 + 26 + 6;
      p.setFont(uiFont(11));
      p.setPen(colour(times_.valid() ? &T::text3 : &T::accent));
      p.drawText(QRectF(left, summaryTop, right - left, 18), Qt::AlignLeft | Qt::AlignVCenter,
                 qs(times_.summary(model_.environment().calendarZone)));
      const QString find = QString::fromUtf8("Find a time\u2026");
      const double fw = QFontMetricsF(p.font()).horizontalAdvance(find);
      findTime_ = QRectF(right - fw, summaryTop, fw, 18);
      p.setPen(colour(&T::accent));
      p.drawText(findTime_, Qt::AlignRight | Qt::AlignVCenter, find);
      drawn_.push_back({findTime_,
                        find,
                        "propose-find-time",
                        qs("See when " + organizerOf(invitation_) + " and the guests are busy"),
                        true,
                        [this] { openFindTime(); },
                        {}});
      // This comes to 128 below the panel's top; the button's 24 and the padding of 12 complete
      // the 164 the constructor set as the height.
      const double sendTop = panel.top() + kPopoverPad + 22 + 26 + 30 + 28 + 10;
      p.setPen(colour(&T::text3));
      p.drawText(QRectF(left, sendTop, 120, 24), Qt::AlignLeft | Qt::AlignVCenter, "Propose with");
      paintButtons(p, right, {client::InvitationAnswer::decline, client::InvitationAnswer::maybe},
                   client::InvitationAnswer::maybe, sendTop, times_.valid(),
                   {{client::InvitationAnswer::maybe, QString::fromUtf8("\u21a9")},
                    {client::InvitationAnswer::decline, QString::fromUtf8("Alt+\u21a9")}});
      break;
    }
    case PanelKind::calendars: {
      p.setPen(colour(&T::text3));
      p.setFont(uiFont(11, QFont::DemiBold));
      p.drawText(QRectF(panel.left() + 12, panel.top() + 4, 200, 20),
                 Qt::AlignLeft | Qt::AlignVCenter, "Add to");
      int index = 0;
      for (const auto& choice : model_.invitations().addChoices.get()) {
        const QRectF row = menuRow(index++, panelWidth());
        if (model_.invitations().addHighlight.get() == choice.calendarId) {
          p.setPen(Qt::NoPen);
          p.setBrush(colour(&T::fill));
          p.drawRoundedRect(row, 6, 6);
        }
        p.setPen(Qt::NoPen);
        p.setBrush(calendarBar(theme_, choice.color));
        p.drawEllipse(QRectF(row.left() + 8, row.center().y() - 4, 8, 8));
        // One line each, shortened with an ellipsis rather than cut at the row's edge.
        const double textWidth = row.width() - 32;
        // Measures with the painter's current font, so the font has to be set before each call, or
        // the text would be shortened for the wrong size.
        const auto line = [&](const std::string& text, double top, double height) {
          const QString shown =
              QFontMetricsF(p.font()).elidedText(qs(text), Qt::ElideRight, textWidth);
          p.drawText(QRectF(row.left() + 24, top, textWidth, height),
                     Qt::AlignLeft | Qt::AlignVCenter, shown);
          rowTexts_.push_back(shown);
        };
        p.setPen(colour(&T::text));
        p.setFont(uiFont(12.5));
        line(choice.name, row.top() + 1, 19);
        p.setPen(colour(&T::text3));
        p.setFont(uiFont(11));
        line(choice.account, row.top() + 18, 17);
        rows_.emplace_back(row, choice.calendarId);
      }
      break;
    }
  }
  // Comes last because it reads the finished drawn_. The calendar menu adds nothing to that list;
  // its rows are covered by the buttons the constructor made.
  placeSpots();
}

}  // namespace vorel::views
