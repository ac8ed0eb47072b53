// The answer row of an event's detail card: Accept, Maybe and Decline with their options (a note,
// "Don't send a reply", the whole series or this occurrence). Unlike a card in mail, the row keeps
// its options and what it is sending to itself; the core's sentence goes to a plain toast.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/state/calendar/calendar_model.h"
#include "app/state/invitations/invitations.h"
#include "bridge-client/records.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;

class EventAnswer {
 public:
  EventAnswer(AppModel& model, CalEvent event);
  ~EventAnswer();
  EventAnswer(const EventAnswer&) = delete;
  EventAnswer& operator=(const EventAnswer&) = delete;

  const CalEvent& event() const { return event_; }
  // The answer shown as chosen: the one being sent, else the recorded response's.
  std::optional<client::InvitationAnswer> given(const client::EventDetail& detail) const;
  // Sends one answer with the options; nothing while another is on its way.
  void send(client::InvitationAnswer answer);
  // Return in the note field: the given answer again, else Accept.
  void submit(const client::EventDetail& detail);

  void toggleNote() { showsNote.set(!showsNote.get()); }
  void toggleQuiet();
  void toggleOccurrenceOnly();
  void setNote(std::string note);

  // "Add a note", else "Note: " and the note as typed.
  std::string noteTitle() const;
  // "This occurrence only" or "Whole series".
  std::string scopeTitle() const;
  // "Note to " and the organizer's name, else the address, else "the organizer".
  static std::string placeholder(const client::EventDetail& detail);
  // "Accepted", "Maybe", "Declined" when chosen; "Accept", "Maybe", "Decline" otherwise.
  static std::string title(client::InvitationAnswer answer, bool chosen);

  platform::Observed<AnswerChoices> choices;
  platform::Observed<std::optional<client::InvitationAnswer>> sending;
  platform::Observed<bool> showsNote{false};

 private:
  AppModel& model_;
  CalEvent event_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorel::app
