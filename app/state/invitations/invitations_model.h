// The invitations model: the options of the next card answer, what is being sent, the card
// popover, the add-to-calendar menu, the propose panel's message and slot, and the find-a-time
// request; answering a card, proposing a new time, declining a guest's proposal, removing a
// cancelled meeting, and the card links the reader hands over (answers.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/invitations/invitations.h"
#include "bridge-client/core.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;
struct AppEnvironment;

class InvitationsModel {
 public:
  InvitationsModel(AppModel& app, std::shared_ptr<client::CoreApi> core,
                   std::shared_ptr<bool> alive);
  InvitationsModel(const InvitationsModel&) = delete;
  InvitationsModel& operator=(const InvitationsModel&) = delete;

  platform::Observed<AnswerChoices> answerChoices;
  platform::Observed<std::optional<client::InvitationAnswer>> pendingAnswer;
  platform::Observed<std::optional<int64_t>> pendingDecline;
  platform::Observed<std::optional<int64_t>> pendingRemoval;
  // A calendar change of a card that failed, told on the card itself until the card changes
  // again or another conversation opens: the toast goes, the card still offering its action
  // must not look as if nothing happened.
  struct CardFailure {
    int64_t message = 0;
    std::string text;
    bool operator==(const CardFailure&) const = default;
  };
  platform::Observed<std::optional<CardFailure>> cardFailure;
  platform::Observed<std::optional<RsvpPanel>> rsvpPanel;
  platform::Observed<std::optional<int64_t>> rsvpMessage;
  // Requests the reader and the answer panel take and then clear.
  platform::Observed<std::optional<int64_t>> proposeFor;
  platform::Observed<std::optional<client::TimeSlot>> proposedSlot;
  platform::Observed<std::optional<FindTimeRequest>> findTime;
  platform::Observed<std::vector<client::AddChoice>> addChoices;
  platform::Observed<std::optional<int64_t>> addHighlight;
  // The invitation or counter-proposal of the latest expanded message of the open conversation,
  // and the invitation the open popover or the last card action concerns, else the shown one.
  std::optional<client::InvitationInfo> shownInvitation() const;
  std::optional<client::InvitationInfo> activeInvitation() const;
  std::optional<client::ProposalInfo> shownProposal() const;
  // Answers the card of `message`, or the shown invitation's without one.
  void answerInvitation(client::InvitationAnswer answer, std::optional<int64_t> message);
  void proposeNewTime(client::InvitationAnswer answer, int64_t start, int64_t end, std::string note,
                      int64_t message);
  // Opens find a time for a new time for the shown invitation.
  void openPropose();
  void declineProposal(int64_t message);
  void removeCancelled(int64_t message);
  // The keyboard's Decline: the shown counter-proposal when no invitation is shown, else the
  // shown invitation.
  void declineShown();
  // A card link the reader's page followed. Only the cards' own actions on messages of the open
  // conversation are taken; anything else is ignored and logged. True when taken.
  bool cardAction(int64_t message, const std::string& action);
  // The add-to-calendar menu of a card, opened under `at`.
  void openAddMenu(int64_t message, PageRect at);
  void moveAddHighlight(int step);
  void addToCalendar(int64_t message, std::optional<int64_t> calendar);
  void updateAddedCopy(int64_t message);
  // The palette's "Find a time" and "Insert my availability".
  void findTimeForConversation();
  void insertMyAvailability();
  // Opens a reply to the conversation proposing the slot.
  void replyProposing(int64_t thread, int64_t start, int64_t end);
  // Puts text after what was written in the open message, above its signature and quote.
  void insertWritten(const std::string& text);
  // The card actions refused last, as logged; for tests.
  std::vector<std::string> refusedCardActions;

 private:
  // After a card's change succeeded: reopens `thread` and shows it when it is still selected,
  // then runs `then`, also when the reopening failed.
  void refreshCard(int64_t thread, std::function<void()> then);
  // What ends an answer or a proposal: the card refreshed, the options reset and the core's
  // words shown; on failure the core's sentence, with the options kept.
  std::function<void(client::Outcome<std::string>)> answered(int64_t thread);
  // One calendar change of a card at a time, guarded by pendingRemoval.
  using CardChange = std::function<void(std::function<void(client::Outcome<std::string>)>)>;
  // `failed` begins the card's sentence when the change fails; the core's words follow.
  void changeCopy(int64_t message, CardChange change, std::string failed);

  AppModel& app_;
  const AppEnvironment& env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<bool> alive_;
};

}  // namespace vorel::app
