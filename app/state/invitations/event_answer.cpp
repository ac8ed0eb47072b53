// The event detail's answer row: its options and one answer at a time through the core.
#include "app/state/invitations/event_answer.h"

#include <utility>

#include "app/state/calendar/calendar_model.h"
#include "app/state/invitations/invitations.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

// Sends one calendar answer at a time and keeps the row's options in step with it. An answer
// passes from send() to the core, and its outcome comes back through a post to the main loop,
// where it becomes a toast and updates the row. While sending holds a value, given() prefers it to
// the recorded response and send() ignores further calls.
EventAnswer::EventAnswer(AppModel& model, CalEvent event)
    : model_(model), event_(std::move(event)) {}

// A callback still under way holds its own share of this flag, so it can read false after the row
// is gone. The bool is not atomic: destroy the row on the main thread, where the flag is read.
EventAnswer::~EventAnswer() { *alive_ = false; }

std::optional<client::InvitationAnswer> EventAnswer::given(
    const client::EventDetail& detail) const {
  if (sending.get()) return sending.get();
  return answerOf(detail.myResponse);
}

void EventAnswer::send(client::InvitationAnswer answer) {
  if (sending.get()) return;
  sending.set(answer);
  const AnswerChoices chosen = choices.get();
  // The toast shows even when the card closed meanwhile; the row's state only while it is there.
  model_.core().answerEvent(
      event_.record.eventId, event_.record.time, answer, answerOptions(chosen),
      [this, model = &model_, alive = alive_,
       main = model_.environment().main](client::Outcome<std::string> told) {
        main->post([this, model, alive, told = std::move(told)] {
          // On failure the choices stay as they were, so a typed note survives for another try;
          // success resets them and hides the note field.
          if (!told) {
            model->show(
                Toast{newUuid(),
                      std::visit([](const auto& e) { return std::string(e.what()); }, told.error()),
                      std::nullopt, std::nullopt});
            // Check the flag before touching any member; the toast above goes through the captured
            // model pointer instead of this.
            if (*alive) sending.set(std::nullopt);
            return;
          }
          model->show(Toast{newUuid(), *told, std::nullopt, std::nullopt});
          if (!*alive) return;
          choices.set(AnswerChoices{});
          showsNote.set(false);
          sending.set(std::nullopt);
        });
      });
}

void EventAnswer::submit(const client::EventDetail& detail) {
  send(given(detail).value_or(client::InvitationAnswer::accept));
}

void EventAnswer::toggleQuiet() {
  choices.mutate([](AnswerChoices& c) { c.quiet = !c.quiet; });
}

void EventAnswer::toggleOccurrenceOnly() {
  choices.mutate([](AnswerChoices& c) { c.occurrenceOnly = !c.occurrenceOnly; });
}

void EventAnswer::setNote(std::string note) {
  choices.mutate([&](AnswerChoices& c) { c.note = std::move(note); });
}

std::string EventAnswer::noteTitle() const {
  const std::string& note = choices.get().note;
  return note.empty() ? "Add a note" : "Note: " + note;
}

std::string EventAnswer::scopeTitle() const {
  return choices.get().occurrenceOnly ? "This occurrence only" : "Whole series";
}

std::string EventAnswer::placeholder(const client::EventDetail& detail) {
  if (!detail.organizer) return "Note to the organizer";
  return "Note to " +
         (detail.organizer->name.empty() ? detail.organizer->address : detail.organizer->name);
}

std::string EventAnswer::title(client::InvitationAnswer answer, bool chosen) {
  switch (answer) {
    case client::InvitationAnswer::accept:
      return chosen ? "Accepted" : "Accept";
    case client::InvitationAnswer::maybe:
      return "Maybe";
    case client::InvitationAnswer::decline:
      // Decline leaves the switch for the shared return below, which gives every path a result.
      break;
  }
  return chosen ? "Declined" : "Decline";
}

}  // namespace vorel::app
