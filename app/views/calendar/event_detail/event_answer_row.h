// The row of Accept, Maybe and Decline under an event's labelled rows in its detail card, with
// the answer's options and, on demand, a note for the organizer. Its state lives in an
// app::EventAnswer that the card keeps while it shows the same occurrence.
#pragma once

#include <QPushButton>
#include <QWidget>

#include <vector>

#include "app/state/invitations/event_answer.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLineEdit;
class QVBoxLayout;

namespace vorel::views {

// An answer button: the word, after a drawn check mark when it is the answer given, on a
// rounded frame that is filled for the chosen one.
class AnswerButton final : public QPushButton {
 public:
  AnswerButton(const app::ThemeStore& theme, QWidget* parent);
  void set(const QString& word, bool chosen);
  bool chosen() const { return chosen_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  bool chosen_ = false;
};

// An option link: its title on one line, cut at the end to the room the row leaves it, after a
// drawn check box for an option that is on or off.
class OptionLink final : public QPushButton {
 public:
  OptionLink(const app::ThemeStore& theme, bool box, QWidget* parent);
  void set(const QString& title, bool on);
  bool on() const { return on_; }
  bool hasBox() const { return box_; }
  // The title as drawn at the link's width.
  QString shownTitle() const;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  double boxRoom() const;

  const app::ThemeStore& theme_;
  const bool box_;
  bool on_ = false;
};

class EventAnswerRow : public QWidget {
 public:
  EventAnswerRow(app::EventAnswer& answer, client::EventDetail detail, const app::ThemeStore& theme,
                 QWidget* parent);

  AnswerButton* button(client::InvitationAnswer answer) const;
  OptionLink* noteLink() const { return noteLink_; }
  OptionLink* quietLink() const { return quietLink_; }
  OptionLink* scopeLink() const { return scopeLink_; }  // null for a single event
  QLineEdit* noteField() const { return note_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void restyle();
  // Makes or drops the note field as the answer's showsNote says; `focus` gives it the keyboard.
  void showNote(bool focus);
  // Shares the row's width out among the option links.
  void fitLinks();
  OptionLink* option(bool box);

  app::EventAnswer& answer_;
  client::EventDetail detail_;
  const app::ThemeStore& theme_;
  std::vector<std::pair<client::InvitationAnswer, AnswerButton*>> buttons_;
  OptionLink* noteLink_ = nullptr;
  OptionLink* quietLink_ = nullptr;
  OptionLink* scopeLink_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QLineEdit* note_ = nullptr;
  std::vector<platform::Signal::Connection> watch_;
};

}  // namespace vorel::views
