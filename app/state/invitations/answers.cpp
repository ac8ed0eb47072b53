// The invitations model's work: answering a card, proposing a new time, declining a guest's
// proposal, removing a cancelled meeting, the add-to-calendar menu, the card links the reader
// hands over, and the entry points of find a time.
#include <algorithm>
#include <cstdio>
#include <utility>

#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

// The fresh id keeps two toasts with the same sentence apart as values.
Toast plain(std::string text) {
  return Toast{newUuid(), std::move(text), std::nullopt, std::nullopt};
}

// An entry the reader set wins over the card's own flag, in both directions: with {11: false},
// card 11 counts as collapsed even if it came expanded, while card 10, without an entry, keeps its
// own flag.
bool expandedIn(const std::map<int64_t, bool>& overrides, int64_t message, bool own) {
  auto it = overrides.find(message);
  return it == overrides.end() ? own : it->second;
}

}  // namespace

// The card keeps the opposite of what the core takes: quiet true becomes notify false. The fields
// are filled by position, so their order here has to follow the struct.
client::AnswerOptions answerOptions(const AnswerChoices& choices) {
  return client::AnswerOptions{choices.note, !choices.quiet, choices.occurrenceOnly};
}

// These are also the words that card links carry, because answerNamed compares against them;
// changing one changes which links are taken.
std::string_view answerName(client::InvitationAnswer answer) {
  switch (answer) {
    case client::InvitationAnswer::accept:
      return "accept";
    case client::InvitationAnswer::maybe:
      return "maybe";
    case client::InvitationAnswer::decline:
      break;
  }
  return "decline";
}

// The match is exact, so "accept" is found and "Accept" gives nothing.
std::optional<client::InvitationAnswer> answerNamed(std::string_view name) {
  for (auto answer : kAnswers)
    if (answerName(answer) == name) return answer;
  return std::nullopt;
}

// No response and a response that is not yet an answer, such as needsAction, both come out empty.
std::optional<client::InvitationAnswer> answerOf(std::optional<client::EventResponse> response) {
  if (!response) return std::nullopt;
  switch (*response) {
    case client::EventResponse::accepted:
      return client::InvitationAnswer::accept;
    case client::EventResponse::tentative:
      return client::InvitationAnswer::maybe;
    case client::EventResponse::declined:
      return client::InvitationAnswer::decline;
    default:
      return std::nullopt;
  }
}

// For a card with a date to choose, the series answer counts until that date alone is chosen. A
// date accepted within an unanswered series therefore reads as unanswered at first. Without an
// occurrence day the scope choice is ignored.
std::optional<client::InvitationAnswer> scopedAnswer(const client::InvitationInfo& invitation,
                                                     const AnswerChoices& choices) {
  if (invitation.occurrenceDay && !choices.occurrenceOnly) return answerOf(invitation.seriesAnswer);
  return answerOf(invitation.answer);
}

// The alive flag is shared so that a callback can hold its own copy and read it before touching a
// model that may be gone.
InvitationsModel::InvitationsModel(AppModel& app, std::shared_ptr<client::CoreApi> core,
                                   std::shared_ptr<bool> alive)
    : app_(app), env_(app.environment()), core_(std::move(core)), alive_(std::move(alive)) {}

// Searches from the back, so the last expanded card wins: with 10 and 11 both expanded it is 11,
// and once the reader collapses 11 it is 10. Empty when nothing is open or expanded.
std::optional<client::InvitationInfo> InvitationsModel::shownInvitation() const {
  const auto& open = app_.reader().openThread.get();
  if (!open) return std::nullopt;
  for (auto it = open->invitations.rbegin(); it != open->invitations.rend(); ++it)
    if (expandedIn(app_.reader().expandedMessages.get(), it->messageId, it->expanded)) return *it;
  return std::nullopt;
}

std::optional<client::ProposalInfo> InvitationsModel::shownProposal() const {
  const auto& open = app_.reader().openThread.get();
  if (!open) return std::nullopt;
  for (auto it = open->proposals.rbegin(); it != open->proposals.rend(); ++it)
    if (expandedIn(app_.reader().expandedMessages.get(), it->messageId, it->expanded)) return *it;
  return std::nullopt;
}

// The card last acted on comes first, even when it is collapsed. If rsvpMessage names no
// invitation of the open conversation, for example because it names a proposal, the shown card is
// used instead.
std::optional<client::InvitationInfo> InvitationsModel::activeInvitation() const {
  const auto& open = app_.reader().openThread.get();
  if (open && rsvpMessage.get())
    for (const auto& inv : open->invitations)
      if (inv.messageId == *rsvpMessage.get()) return inv;
  return shownInvitation();
}

// Loads the conversation again and then runs `then` on the main loop, also when loading failed, so
// callers can rely on it to clear their pending state. Only a model that is gone skips it.
void InvitationsModel::refreshCard(int64_t thread, std::function<void()> then) {
  core_->openThread(thread, env_.appCss, env_.utcOffset(),
                    [this, main = env_.main, alive = alive_, thread,
                     then = std::move(then)](client::Outcome<client::ThreadView> view) {
                      main->post([this, alive, thread, then, view = std::move(view)]() mutable {
                        if (!*alive) return;
                        // Another conversation may have been selected while this one loaded;
                        // setting the view regardless would put the old one back on screen.
                        if (view && app_.list().selectedThreadID.get() == thread)
                          app_.reader().openThread.set(std::move(*view));
                        then();
                      });
                    });
}

// Shared ending of answering and proposing. A failure clears the pending mark but leaves the note
// and choices for another try. A success keeps the mark until the card has been reloaded, so no
// second answer starts from the old card.
std::function<void(client::Outcome<std::string>)> InvitationsModel::answered(int64_t thread) {
  return [this, main = env_.main, alive = alive_, thread](client::Outcome<std::string> told) {
    // The main loop is captured on its own because reaching it through env_ would touch the model
    // before the alive check.
    main->post([this, alive, thread, told = std::move(told)] {
      if (!*alive) return;
      if (!told) {
        pendingAnswer.set(std::nullopt);
        app_.show(plain(failureMessage(told.error())));
        return;
      }
      refreshCard(thread, [this, text = *told] {
        // The note and the quiet choice went with the answer; the scope stays, so a card
        // answered for one date keeps reading as that date's answer.
        AnswerChoices kept;
        kept.occurrenceOnly = answerChoices.get().occurrenceOnly;
        answerChoices.set(kept);
        pendingAnswer.set(std::nullopt);
        app_.show(plain(text));
      });
    });
  };
}

// Without a message the shown card is answered; with one, that card of the open conversation is,
// expanded or not. An id that matches no card does nothing.
void InvitationsModel::answerInvitation(client::InvitationAnswer answer,
                                        std::optional<int64_t> message) {
  std::optional<client::InvitationInfo> invitation;
  if (!message) {
    invitation = shownInvitation();
  } else if (const auto& open = app_.reader().openThread.get()) {
    for (const auto& inv : open->invitations)
      if (inv.messageId == *message) {
        invitation = inv;
        break;
      }
  }
  // The pending mark makes a second press do nothing while the first answer is under way.
  if (!invitation || pendingAnswer.get() || !app_.reader().openThread.get()) return;
  const int64_t thread = app_.reader().openThread.get()->threadId;
  const AnswerChoices choices = answerChoices.get();
  rsvpPanel.set(std::nullopt);
  rsvpMessage.set(invitation->messageId);
  pendingAnswer.set(answer);
  core_->answerInvitation(invitation->messageId, answer, answerOptions(choices), answered(thread));
}

// Shares pendingAnswer with answerInvitation, so an answer and a proposal cannot be under way
// together. The note comes from the caller, not from answerChoices.
void InvitationsModel::proposeNewTime(client::InvitationAnswer answer, int64_t start, int64_t end,
                                      std::string note, int64_t message) {
  if (pendingAnswer.get() || !app_.reader().openThread.get()) return;
  const int64_t thread = app_.reader().openThread.get()->threadId;
  rsvpPanel.set(std::nullopt);
  rsvpMessage.set(message);
  pendingAnswer.set(answer);
  core_->proposeNewTime(message, answer, start, end, std::move(note), answered(thread));
}

void InvitationsModel::openPropose() {
  const auto shown = shownInvitation();
  if (!shown || !shown->newTime) {
    app_.show(plain("No invitation on screen takes a new time"));
    return;
  }
  proposeFor.set(shown->messageId);
  if (app_.palette.get()) app_.palette.set(std::nullopt);
  // Seconds become whole minutes, rounded down: a slot of 2750 seconds asks for 45 minutes.
  findTime.set(FindTimeRequest{FindTimeRequest::Propose{shown->messageId, shown->organizer},
                               (shown->newTime->end - shown->newTime->start) / 60});
}

// A shown invitation goes before a shown proposal. With neither, answerInvitation finds no card
// and does nothing.
void InvitationsModel::declineShown() {
  if (!shownInvitation())
    if (const auto proposal = shownProposal()) {
      declineProposal(proposal->messageId);
      return;
    }
  answerInvitation(client::InvitationAnswer::decline, std::nullopt);
}

// The pending mark holds the message id and is separate from pendingAnswer, so declining a
// proposal does not block answering an invitation.
void InvitationsModel::declineProposal(int64_t message) {
  if (pendingDecline.get() || !app_.reader().openThread.get()) return;
  const int64_t thread = app_.reader().openThread.get()->threadId;
  pendingDecline.set(message);
  core_->declineProposal(
      message, [this, main = env_.main, alive = alive_, thread](client::Outcome<std::string> told) {
        main->post([this, alive, thread, told = std::move(told)] {
          if (!*alive) return;
          if (!told) {
            app_.show(plain(failureMessage(told.error())));
            pendingDecline.set(std::nullopt);
            return;
          }
          refreshCard(thread, [this, text = *told] {
            app_.show(plain(text));
            pendingDecline.set(std::nullopt);
          });
        });
      });
}

// Shared path of removing, adding and updating. `change` starts the core call with the completion
// it is given, and `failed` begins the sentence put on the card. One pending mark serves all
// three, so a second change is dropped until the first has ended.
void InvitationsModel::changeCopy(int64_t message, CardChange change, std::string failed) {
  if (pendingRemoval.get() || !app_.reader().openThread.get()) return;
  const int64_t thread = app_.reader().openThread.get()->threadId;
  pendingRemoval.set(message);
  // Trying again takes away the sentence the last failure left on the card.
  cardFailure.set(std::nullopt);
  change([this, main = env_.main, alive = alive_, thread, message,
          failed = std::move(failed)](client::Outcome<std::string> told) {
    main->post([this, alive, thread, message, failed, told = std::move(told)] {
      if (!*alive) return;
      if (!told) {
        const std::string why = failureMessage(told.error());
        app_.show(plain(why));
        pendingRemoval.set(std::nullopt);
        const auto& open = app_.reader().openThread.get();
        // The toast gives the reason alone, the card the full sentence, and the card gets it only
        // if its conversation is still the open one.
        if (open && open->threadId == thread) cardFailure.set(CardFailure{message, failed + why});
        return;
      }
      refreshCard(thread, [this, text = *told] {
        app_.show(plain(text));
        pendingRemoval.set(std::nullopt);
      });
    });
  });
}

void InvitationsModel::removeCancelled(int64_t message) {
  changeCopy(
      message, [this, message](auto done) { core_->removeCancelled(message, done); },
      "Not removed from your calendar: ");
}

void InvitationsModel::addToCalendar(int64_t message, std::optional<int64_t> calendar) {
  changeCopy(
      message,
      [this, message, calendar](auto done) { core_->addToCalendar(message, calendar, done); },
      "Not added to your calendar: ");
}

void InvitationsModel::updateAddedCopy(int64_t message) {
  changeCopy(
      message, [this, message](auto done) { core_->updateAddedCopy(message, done); },
      "Not updated in your calendar: ");
}

void InvitationsModel::openAddMenu(int64_t message, PageRect at) {
  core_->addChoices(message, [this, main = env_.main, alive = alive_,
                              at](client::Outcome<std::vector<client::AddChoice>> choices) {
    main->post([this, alive, at, choices = std::move(choices)] {
      if (!*alive) return;
      // A failed request and an empty list end the same way. Past this point the list has a first
      // entry, which the fallback below needs.
      if (!choices || choices->empty()) {
        app_.show(plain("Vorel has no calendar it can add this meeting to."));
        return;
      }
      auto marked = std::ranges::find_if(*choices, [](const auto& c) { return c.isDefault; });
      addHighlight.set(marked == choices->end() ? choices->front().calendarId : marked->calendarId);
      // The highlight and the list are set before the panel, so they are in place when the popover
      // appears.
      addChoices.set(*choices);
      rsvpPanel.set(RsvpPanel{RsvpPanel::Kind::calendars, at});
    });
  });
}

void InvitationsModel::moveAddHighlight(int step) {
  const auto& choices = addChoices.get();
  if (choices.empty() || !addHighlight.get()) return;
  auto it = std::ranges::find_if(
      choices, [&](const auto& c) { return c.calendarId == *addHighlight.get(); });
  if (it == choices.end()) return;
  const auto n = static_cast<int64_t>(choices.size());
  const int64_t i = it - choices.begin();
  // In C++ the remainder keeps the sign, hence the added n. With three choices, stepping back from
  // index 0 gives -1, then 2, the last one; stepping on from 2 gives 0.
  addHighlight.set(choices[static_cast<std::size_t>(((i + step) % n + n) % n)].calendarId);
}

// Checks the conversation, then the name, then the kind of card, and changes state only after all
// three pass. True means the link was accepted, even if an answer already pending makes it do
// nothing.
bool InvitationsModel::cardAction(int64_t message, const std::string& action) {
  const auto& open = app_.reader().openThread.get();
  auto refuse = [&](const char* why) {
    std::string line =
        "card action \"" + action + "\" on message " + std::to_string(message) + " ignored: " + why;
    std::fprintf(stderr, "vorel: %s\n", line.c_str());
    refusedCardActions.push_back(std::move(line));
    return false;
  };
  if (!open) return refuse("no conversation is open");
  const bool invitation =
      std::ranges::any_of(open->invitations, [&](const auto& i) { return i.messageId == message; });
  const bool proposal =
      std::ranges::any_of(open->proposals, [&](const auto& p) { return p.messageId == message; });
  const auto answer = answerNamed(action);
  const bool known = answer || std::ranges::find(kCardActions, action) != std::end(kCardActions);
  if (!known) return refuse("not a card action");
  // Adding, updating and removing act on cards that hold no invitation to answer (an added
  // meeting, a cancellation); the reader lets through links of this conversation's messages only.
  const bool anyCard = action == "remove" || action == "add" || action == "update";
  // Declining a proposal needs a proposal, and actions outside anyCard need an invitation:
  // "accept" on a proposal's message is refused.
  if (action == "decline-proposal" ? !proposal : !anyCard && !invitation)
    return refuse("no such card in the open conversation");
  // Set for popover actions too, so activeInvitation finds the card whose link was clicked.
  rsvpMessage.set(message);
  if (answer) {
    answerInvitation(*answer, message);
  } else if (action == "remove") {
    removeCancelled(message);
  } else if (action == "decline-proposal") {
    declineProposal(message);
  } else if (action == "update") {
    updateAddedCopy(message);
  } else if (action == "quiet") {
    // The link lies on the card, outside any popover: the click closes the one that is open.
    if (rsvpPanel.get()) rsvpPanel.set(std::nullopt);
    AnswerChoices choices = answerChoices.get();
    choices.quiet = !choices.quiet;
    answerChoices.set(choices);
  }
  // "add", "note", "scope" and "propose" open the reader's popovers, which need the page.
  return true;
}

void InvitationsModel::findTimeForConversation() {
  if (!app_.list().selectedThreadID.get()) {
    app_.show(plain("Open a conversation first"));
    return;
  }
  if (app_.palette.get()) app_.palette.set(std::nullopt);
  findTime.set(FindTimeRequest{FindTimeRequest::Reply{*app_.list().selectedThreadID.get()}, 30});
}

void InvitationsModel::insertMyAvailability() {
  const auto& open = app_.composer().compose().get();
  std::optional<int64_t> account = open ? open->accountId : std::nullopt;
  // An account is filled in only for an open message without one, when there are no senders and
  // exactly one account exists; otherwise the user has to choose.
  if (open && !account && app_.composer().senders().empty() && app_.list().accounts->size() == 1) {
    // The sample account alone: it sends nothing, so the message shows no From, but its
    // calendars are the ones to read free times from.
    account = app_.list().accounts->front().account.id;
  }
  if (!account) {
    app_.show(plain("Choose who the message is from first"));
    return;
  }
  if (app_.palette.get()) app_.palette.set(std::nullopt);
  findTime.set(FindTimeRequest{FindTimeRequest::Availability{*account}, 30});
}

void InvitationsModel::replyProposing(int64_t thread, int64_t start, int64_t end) {
  core_->replyProposing(
      thread, start, end, env_.utcOffset(),
      [this, alive = alive_, main = env_.main](client::Outcome<client::ComposeData> made) {
        main->post([this, alive, made = std::move(made)]() mutable {
          if (!*alive) return;
          if (!made) {
            app_.show(plain(failureMessage(made.error())));
            return;
          }
          // The message being written is set aside before the reply takes its place, and its
          // reminder and schedule are cleared so the reply does not inherit them.
          app_.composer().setAside();
          app_.composer().composeReminder.set(std::nullopt);
          app_.composer().composeSchedule.set(std::nullopt);
          app_.composer().openMade(std::move(*made));
        });
      });
}

// The core call is direct and may throw; the failure is then logged and the draft stays as it was.
void InvitationsModel::insertWritten(const std::string& text) {
  const auto& open = app_.composer().compose().get();
  if (!open) return;
  client::WrittenBody written;
  try {
    written = core_->addToWritten(open->body, open->accountId, text);
  } catch (const std::exception& caught) {
    logFailure("addToWritten", caught);
    return;
  }
  client::ComposeData changed = *app_.composer().compose().get();
  changed.body = std::move(written.body);
  // The core says where the text ended; matching the body's ending before and after would put
  // the caret inside the times whenever the text before them ends as they do ("at 10:00").
  const size_t end = std::min<size_t>(written.end, changed.body.size());
  // The body goes in first, because `end` is a position within the new text.
  app_.composer().setCompose(std::move(changed));
  const auto inserted = app_.composer().bodyInserted.get();
  // The growing count makes two insertions that end at the same place still differ as values.
  app_.composer().bodyInserted.set({inserted.count + 1, end});
}

}  // namespace vorel::app
