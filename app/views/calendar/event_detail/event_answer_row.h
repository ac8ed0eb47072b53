// The row of Accept, Maybe and Decline under an event's labelled rows in its detail card, with
// the answer's options and, on demand, a note for the organizer. Its state lives in an
// app::EventAnswer that the card keeps while it shows the same occurrence.
#pragma once

#include <QWidget>

#include <vector>

#include "app/state/invitations/event_answer.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLineEdit;
class QVBoxLayout;
class QPushButton;

namespace vorel::views {

class EventAnswerRow : public QWidget {
 public:
  EventAnswerRow(app::EventAnswer& answer, client::EventDetail detail, const app::ThemeStore& theme,
                 QWidget* parent);

  QPushButton* button(client::InvitationAnswer answer) const;
  QPushButton* noteLink() const { return noteLink_; }
  QPushButton* quietLink() const { return quietLink_; }
  QPushButton* scopeLink() const { return scopeLink_; }  // null for a single event
  QLineEdit* noteField() const { return note_; }

 private:
  void restyle();
  // Makes or drops the note field as the answer's showsNote says; `focus` gives it the keyboard.
  void showNote(bool focus);
  QPushButton* option(QWidget* parent);

  app::EventAnswer& answer_;
  client::EventDetail detail_;
  const app::ThemeStore& theme_;
  std::vector<std::pair<client::InvitationAnswer, QPushButton*>> buttons_;
  QPushButton* noteLink_ = nullptr;
  QPushButton* quietLink_ = nullptr;
  QPushButton* scopeLink_ = nullptr;
  QVBoxLayout* column_ = nullptr;
  QLineEdit* note_ = nullptr;
  std::vector<platform::Signal::Connection> watch_;
};

}  // namespace vorel::views
