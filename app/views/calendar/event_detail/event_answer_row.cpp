/*
 * Builds and paints a row of answer buttons, a line of option links under it, and a note field
 * that comes and goes. Clicks and typing call the EventAnswer held by reference, and its observed
 * values bring changes back through showNote() and restyle(). restyle() rewrites words and marks,
 * then runs fitLinks(), which a resize also triggers, since both the titles and the row's width
 * decide how much each link may show. The EventAnswer must outlive the row; the event's detail is
 * the row's own copy.
 */
#include "app/views/calendar/event_detail/event_answer_row.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

namespace {

constexpr double kCheckSide = 9;  // the chosen answer's check, as a 9-pt bold glyph
constexpr double kCheckGap = 4;   // between a mark and its word
constexpr double kBoxSide = 10;   // an option's check box, as a 10-pt glyph
constexpr double kPadding = 9;    // either side of an answer's content
constexpr int kLinkGap = 14;      // between option links

// A check mark drawn in `box`, in bold strokes.
void paintCheck(QPainter& painter, const QRectF& box, const QColor& colour, double weight) {
  QPainterPath check;
  // The points are fractions of the box, so the mark keeps its shape at both sizes used here. In a
  // 9 by 9 box at the origin it runs from (0.72, 4.95) down to (3.42, 7.74) and up to (8.28,
  // 1.44).
  check.moveTo(box.left() + box.width() * 0.08, box.top() + box.height() * 0.55);
  check.lineTo(box.left() + box.width() * 0.38, box.top() + box.height() * 0.86);
  check.lineTo(box.left() + box.width() * 0.92, box.top() + box.height() * 0.16);
  // QPainter fills even an open path, and AnswerButton arrives here with its frame's fill still
  // set as the brush.
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(colour, weight, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(check);
}

QFont answerFont(bool chosen) { return uiFont(11.5, chosen ? QFont::DemiBold : QFont::Medium); }

}  // namespace

AnswerButton::AnswerButton(const app::ThemeStore& theme, QWidget* parent)
    : QPushButton(parent), theme_(theme) {
  setFixedHeight(22);
  setCursor(Qt::PointingHandCursor);
  // Without focus on click, pressing an answer does not take the keyboard from the note field.
  setFocusPolicy(Qt::NoFocus);
}

void AnswerButton::set(const QString& word, bool chosen) {
  // A fresh button has no text, so its first word passes this check and brings the font with it.
  if (word == text() && chosen == chosen_) return;
  chosen_ = chosen;
  setText(word);
  setFont(answerFont(chosen));
  updateGeometry();
  update();
}

QSize AnswerButton::sizeHint() const {
  // A word 40 wide gives 9 + 40 + 9 = 58, or 71 once chosen, with 13 more for the check and its
  // gap. The chosen word is also set in a heavier font, so it is measured in the current one.
  double width = kPadding + QFontMetricsF(font()).horizontalAdvance(text()) + kPadding;
  if (chosen_) width += kCheckSide + kCheckGap;
  return {static_cast<int>(std::ceil(width)), 22};
}

void AnswerButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF frame = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  painter.setPen(QPen(tokenColor(theme_, chosen_ ? &ThemeTokens::text3 : &ThemeTokens::line), 1));
  painter.setBrush(chosen_ ? QBrush(tokenColor(theme_, &ThemeTokens::fill)) : QBrush(Qt::NoBrush));
  painter.drawRoundedRect(frame, 6, 6);
  const QColor ink = tokenColor(theme_, &ThemeTokens::text);
  const QFontMetricsF metrics(font());
  const double word = metrics.horizontalAdvance(text());
  const double content = word + (chosen_ ? kCheckSide + kCheckGap : 0);
  // Mark and word are centred as one. At the hinted width of 71 with a 40-wide word, the content
  // is 53, so the check starts at 9 and the word at 22.
  double x = (width() - content) / 2;
  if (chosen_) {
    paintCheck(painter, QRectF(x, (height() - kCheckSide) / 2, kCheckSide, kCheckSide), ink, 1.7);
    x += kCheckSide + kCheckGap;
  }
  painter.setFont(font());
  painter.setPen(ink);
  painter.drawText(QRectF(x, 0, word + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
}

OptionLink::OptionLink(const app::ThemeStore& theme, bool box, QWidget* parent)
    : QPushButton(parent), theme_(theme), box_(box) {
  setFlat(true);
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::NoFocus);
  setFont(uiFont(11));
  // QPushButton's default horizontal policy treats the size hint as a floor; Preferred lets the
  // link shrink to minimumSizeHint(), with its title cut to fit.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // An option with a box reads as a check box to assistive tools.
  setCheckable(box);
}

void OptionLink::set(const QString& title, bool on) {
  on_ = on;
  // A checkable button flips itself when clicked. Painting reads on_, and this brings the state
  // that assistive tools see back to the same value.
  if (box_) setChecked(on);
  if (title != text()) {
    setText(title);
    setToolTip(QString());
    updateGeometry();
  }
  update();
}

double OptionLink::boxRoom() const { return box_ ? kBoxSide + kCheckGap : 0; }

QString OptionLink::shownTitle() const {
  // Cut for the present width, so the result changes as fitLinks() and the layout resize the link.
  // With a box, a link 100 wide leaves 100 - 14 = 86 for the words.
  return QFontMetricsF(font()).elidedText(text(), Qt::ElideRight, width() - boxRoom());
}

QSize OptionLink::sizeHint() const {
  const QFontMetricsF metrics(font());
  return {static_cast<int>(std::ceil(boxRoom() + metrics.horizontalAdvance(text()))),
          static_cast<int>(std::ceil(std::max(metrics.height(), kBoxSide)))};
}

QSize OptionLink::minimumSizeHint() const {
  const QFontMetricsF metrics(font());
  // The floor is the box's room plus a lone ellipsis (U+2026), the least that a cut title can
  // show.
  return {static_cast<int>(std::ceil(boxRoom() + metrics.horizontalAdvance(QChar(0x2026)))),
          sizeHint().height()};
}

void OptionLink::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = tokenColor(theme_, on_ ? &ThemeTokens::text : &ThemeTokens::text3);
  if (box_) {
    // The square is 9 wide, half a point in from the box's edges, to leave room for the stroke. In
    // a link 14 high it spans 2.5 to 11.5.
    const QRectF square(0.5, (height() - kBoxSide) / 2 + 0.5, kBoxSide - 1, kBoxSide - 1);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(ink, 1.1));
    painter.drawRoundedRect(square, 2.2, 2.2);
    if (on_) paintCheck(painter, square.adjusted(2, 2, -2, -2), ink, 1.3);
  }
  painter.setFont(font());
  painter.setPen(ink);
  painter.drawText(QRectF(boxRoom(), 0, width() - boxRoom(), height()),
                   Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownTitle());
}

EventAnswerRow::EventAnswerRow(app::EventAnswer& answer, client::EventDetail detail,
                               const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), answer_(answer), detail_(std::move(detail)), theme_(theme) {
  setObjectName("event-answer");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 10, 0, 0);
  column_->setSpacing(6);

  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(6);
  for (auto a : app::kAnswers) {
    auto* button = new AnswerButton(theme_, this);
    button->setObjectName(
        QString("event-") +
        QString::fromUtf8(app::answerName(a).data(), static_cast<int>(app::answerName(a).size())));
    connect(button, &QPushButton::clicked, this, [this, a] { answer_.send(a); });
    buttons->addWidget(button);
    buttons_.emplace_back(a, button);
  }
  buttons->addStretch(1);
  column_->addLayout(buttons);

  auto* options = new QHBoxLayout;
  options->setSpacing(kLinkGap);
  noteLink_ = option(false);
  noteLink_->setObjectName("event-note-link");
  connect(noteLink_, &QPushButton::clicked, this, [this] { answer_.toggleNote(); });
  options->addWidget(noteLink_);
  quietLink_ = option(true);
  quietLink_->setObjectName("event-quiet-link");
  connect(quietLink_, &QPushButton::clicked, this, [this] { answer_.toggleQuiet(); });
  options->addWidget(quietLink_);
  // For an event that does not repeat, scopeLink_ stays null, and restyle() and fitLinks() check
  // for that.
  if (detail_.repeat) {
    scopeLink_ = option(false);
    scopeLink_->setObjectName("event-scope-link");
    connect(scopeLink_, &QPushButton::clicked, this, [this] { answer_.toggleOccurrenceOnly(); });
    options->addWidget(scopeLink_);
  }
  options->addStretch(1);
  column_->addLayout(options);

  // A row built again (another theme) shows the note field without taking the keyboard.
  showNote(false);
  watch_.push_back(answer_.showsNote.observe([this] { showNote(true); }));
  watch_.push_back(answer_.sending.observe([this] { restyle(); }));
  watch_.push_back(answer_.choices.observe([this] { restyle(); }));
  // The buttons and links were made without words; this first pass gives them their titles and
  // marks.
  restyle();
}

void EventAnswerRow::showNote(bool focus) {
  if (!answer_.showsNote.get()) {
    if (note_) {
      note_->hide();
      note_->deleteLater();
      // The field is hidden at once but deleted later, in case the change came from inside one of
      // its own signals, such as returnPressed. Clearing the pointer now lets the next opening
      // build a new field without waiting.
      note_ = nullptr;
    }
    return;
  }
  if (note_) return;
  note_ = new QLineEdit(this);
  note_->setObjectName("event-note");
  note_->setPlaceholderText(QString::fromStdString(app::EventAnswer::placeholder(detail_)));
  note_->setText(QString::fromStdString(answer_.choices.get().note));
  note_->setFont(uiFont(12));
  note_->setFixedHeight(24);
  note_->setStyleSheet(
      "QLineEdit { padding: 0 7px; border-radius: 6px; background: transparent;"
      " border: 1px solid " +
      css(tokenColor(theme_, &ThemeTokens::line)) +
      "; color: " + css(tokenColor(theme_, &ThemeTokens::text)) + "; }");
  // textEdited fires for typing but not for setText(), so filling in the stored note above is not
  // sent back as an edit.
  connect(note_, &QLineEdit::textEdited, this,
          [this](const QString& text) { answer_.setNote(text.toStdString()); });
  connect(note_, &QLineEdit::returnPressed, this, [this] { answer_.submit(detail_); });
  column_->addWidget(note_);
  note_->show();
  // Opened by the person, the field takes the keyboard as soon as it shows.
  if (focus) note_->setFocus(Qt::OtherFocusReason);
}

OptionLink* EventAnswerRow::option(bool box) { return new OptionLink(theme_, box, this); }

AnswerButton* EventAnswerRow::button(client::InvitationAnswer answer) const {
  // An answer that has no button in the row yields null.
  for (const auto& [a, b] : buttons_)
    if (a == answer) return b;
  return nullptr;
}

void EventAnswerRow::restyle() {
  const auto given = answer_.given(detail_);
  const auto sending = answer_.sending.get();
  for (const auto& [a, b] : buttons_) {
    const bool chosen = given == a;
    b->set(QString::fromStdString(app::EventAnswer::title(a, chosen)), chosen);
    // While an answer is being sent all the buttons are disabled, so a second one cannot be
    // started from them.
    b->setEnabled(!sending);
    // The answer in flight is dimmed whole: its frame, fill and word.
    if (sending == a) {
      // The button owns its effect and deletes the old one when another, or null, is set, so
      // repeated passes do not pile effects up.
      auto* dim = new QGraphicsOpacityEffect(b);
      dim->setOpacity(0.6);
      b->setGraphicsEffect(dim);
    } else {
      b->setGraphicsEffect(nullptr);
    }
  }
  const auto& choices = answer_.choices.get();
  // The note link is marked on whenever a note is stored, whether or not the field is open.
  noteLink_->set(QString::fromStdString(answer_.noteTitle()), !choices.note.empty());
  quietLink_->set("Don't send a reply", choices.quiet);
  if (scopeLink_) {
    scopeLink_->set(QString::fromStdString(answer_.scopeTitle()), choices.occurrenceOnly);
  }
  // Must follow the new titles, because the shares are worked out from their widths.
  fitLinks();
}

void EventAnswerRow::fitLinks() {
  // The row's room is shared out from the shortest title up: a title that needs less than an
  // equal share keeps its words and leaves the rest to the longer ones, which are cut at their
  // ends only when what is left is too little.
  std::vector<OptionLink*> links{noteLink_, quietLink_};
  if (scopeLink_) links.push_back(scopeLink_);
  // This orders a local list; the links keep their places on screen.
  std::stable_sort(links.begin(), links.end(), [](OptionLink* a, OptionLink* b) {
    return a->sizeHint().width() < b->sizeHint().width();
  });
  // With a width of 328 and three links wanting 60, 100 and 200, the room is 300. The first share
  // is 100 and 60 is taken; then 240 / 2 = 120 and 100 is taken; the last gets the remaining 140
  // and is cut.
  int room = width() - kLinkGap * static_cast<int>(links.size() - 1);
  for (size_t i = 0; i < links.size(); ++i) {
    const int share = room / static_cast<int>(links.size() - i);
    // The minimum wins over the share, so in a very narrow row the room can fall below zero and
    // the links together ask for more than the row has.
    const int given = std::max(links[i]->minimumSizeHint().width(),
                               std::min(links[i]->sizeHint().width(), share));
    // A maximum leaves sizeHint() untouched, so a later pass in a wider row can give the words
    // back.
    links[i]->setMaximumWidth(given);
    room -= given;
  }
}

void EventAnswerRow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  fitLinks();
}

}  // namespace vorel::views
