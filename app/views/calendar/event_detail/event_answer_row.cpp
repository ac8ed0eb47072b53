#include "app/views/calendar/event_detail/event_answer_row.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

namespace {
constexpr int kLongestLink = 130;
}  // namespace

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
    auto* button = new QPushButton(this);
    button->setObjectName(
        QString("event-") +
        QString::fromUtf8(app::answerName(a).data(), static_cast<int>(app::answerName(a).size())));
    button->setFixedHeight(22);
    button->setCursor(Qt::PointingHandCursor);
    button->setFocusPolicy(Qt::NoFocus);
    connect(button, &QPushButton::clicked, this, [this, a] { answer_.send(a); });
    buttons->addWidget(button);
    buttons_.emplace_back(a, button);
  }
  buttons->addStretch(1);
  column_->addLayout(buttons);

  auto* options = new QHBoxLayout;
  options->setSpacing(14);
  noteLink_ = option(this);
  noteLink_->setObjectName("event-note-link");
  connect(noteLink_, &QPushButton::clicked, this, [this] { answer_.toggleNote(); });
  options->addWidget(noteLink_);
  quietLink_ = option(this);
  quietLink_->setObjectName("event-quiet-link");
  connect(quietLink_, &QPushButton::clicked, this, [this] { answer_.toggleQuiet(); });
  options->addWidget(quietLink_);
  if (detail_.repeat) {
    scopeLink_ = option(this);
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
  restyle();
}

void EventAnswerRow::showNote(bool focus) {
  if (!answer_.showsNote.get()) {
    if (note_) {
      note_->hide();
      note_->deleteLater();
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
  connect(note_, &QLineEdit::textEdited, this,
          [this](const QString& text) { answer_.setNote(text.toStdString()); });
  connect(note_, &QLineEdit::returnPressed, this, [this] { answer_.submit(detail_); });
  column_->addWidget(note_);
  note_->show();
  // Opened by the person, the field takes the keyboard as soon as it shows.
  if (focus) note_->setFocus(Qt::OtherFocusReason);
}

QPushButton* EventAnswerRow::option(QWidget* parent) {
  auto* link = new QPushButton(parent);
  link->setFlat(true);
  link->setCursor(Qt::PointingHandCursor);
  link->setFocusPolicy(Qt::NoFocus);
  link->setFont(uiFont(11));
  return link;
}

QPushButton* EventAnswerRow::button(client::InvitationAnswer answer) const {
  for (const auto& [a, b] : buttons_)
    if (a == answer) return b;
  return nullptr;
}

void EventAnswerRow::restyle() {
  const auto given = answer_.given(detail_);
  const auto sending = answer_.sending.get();
  const QString line = css(tokenColor(theme_, &ThemeTokens::line));
  const QString text3 = css(tokenColor(theme_, &ThemeTokens::text3));
  const QString fill = css(tokenColor(theme_, &ThemeTokens::fill));
  for (const auto& [a, b] : buttons_) {
    const bool chosen = given == a;
    // A checkmark before a chosen answer's word, and the one in flight dimmed.
    b->setText(QString::fromUtf8(chosen ? "\u2713 " : "") +
               QString::fromStdString(app::EventAnswer::title(a, chosen)));
    b->setFont(uiFont(11.5, chosen ? QFont::DemiBold : QFont::Medium));
    b->setEnabled(!sending);
    b->setStyleSheet("QPushButton { padding: 0 9px; border-radius: 6px; background: " +
                     (chosen ? fill : QString("transparent")) + "; border: 1px solid " +
                     (chosen ? text3 : line) +
                     "; color: " + css(tokenColor(theme_, &ThemeTokens::text)) + "; }");
    // The answer in flight is dimmed whole: its frame, fill and word.
    if (sending == a) {
      auto* dim = new QGraphicsOpacityEffect(b);
      dim->setOpacity(0.6);
      b->setGraphicsEffect(dim);
    } else {
      b->setGraphicsEffect(nullptr);
    }
  }
  auto paint = [&](QPushButton* link, const std::string& title, bool on, bool box) {
    if (!link) return;
    // A long note is cut short so that the three links still fit the card.
    link->setText(QString::fromUtf8(box ? (on ? "\u2611 " : "\u2610 ") : "") +
                  link->fontMetrics().elidedText(QString::fromStdString(title), Qt::ElideRight,
                                                 kLongestLink));
    link->setStyleSheet("QPushButton { border: none; padding: 0; background: transparent; color: " +
                        css(tokenColor(theme_, on ? &ThemeTokens::text : &ThemeTokens::text3)) +
                        "; }");
  };
  const auto& choices = answer_.choices.get();
  paint(noteLink_, answer_.noteTitle(), !choices.note.empty(), false);
  paint(quietLink_, "Don't send a reply", choices.quiet, true);
  paint(scopeLink_, answer_.scopeTitle(), choices.occurrenceOnly, false);
}

}  // namespace vorel::views
