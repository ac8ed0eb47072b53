// The values the invitation cards, the answer panels and the find-a-time panel share with the
// app model: the options of the next answer, the card popover that is open, the answer names the
// card links and keys use, and the request that opens the find-a-time panel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bridge-client/records.h"

namespace vorel::app {

// The options of the next answer given from a card.
struct AnswerChoices {
  std::string note;             // empty for none
  bool quiet = false;           // "Don't send a reply"
  bool occurrenceOnly = false;  // only the occurrence the card shows
  bool operator==(const AnswerChoices&) const = default;
};

client::AnswerOptions answerOptions(const AnswerChoices& choices);

// A rectangle of the reader page, in CSS pixels of its viewport.
struct PageRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const PageRect&) const = default;
};

// The popover open over an invitation card, pointing at the card element it belongs to.
struct RsvpPanel {
  enum class Kind : uint8_t { note, scope, calendars, propose };
  Kind kind = Kind::note;
  PageRect anchor;
  bool operator==(const RsvpPanel&) const = default;
};

// The answers in the order the answer buttons show them.
inline constexpr client::InvitationAnswer kAnswers[] = {client::InvitationAnswer::accept,
                                                        client::InvitationAnswer::maybe,
                                                        client::InvitationAnswer::decline};
// "accept", "maybe" or "decline".
std::string_view answerName(client::InvitationAnswer answer);
// The answer named exactly so (lower case only); none for any other text.
std::optional<client::InvitationAnswer> answerNamed(std::string_view name);
// The recorded response as an answer: accepted, tentative and declined; none for the rest.
std::optional<client::InvitationAnswer> answerOf(std::optional<client::EventResponse> response);

// The answer a card shows for the scope chosen: the whole series' own unless only the card's date
// is chosen, so a date answered alone never reads as the series' answer. An invitation without a
// scope to choose shows its one answer.
std::optional<client::InvitationAnswer> scopedAnswer(const client::InvitationInfo& invitation,
                                                     const AnswerChoices& choices);

// What opens the find-a-time panel.
struct FindTimeRequest {
  struct Reply {  // the people of a conversation; picking answers it
    int64_t thread = 0;
    bool operator==(const Reply&) const = default;
  };
  struct Propose {  // the people of an invitation; picking fills the propose panel
    int64_t message = 0;
    std::string organizer;
    bool operator==(const Propose&) const = default;
  };
  struct Availability {  // the user alone; picking inserts free times into the message
    int64_t account = 0;
    bool operator==(const Availability&) const = default;
  };
  std::variant<Reply, Propose, Availability> purpose;
  int64_t minutes = 30;  // the length to start with; 0 or less means 30
  bool operator==(const FindTimeRequest&) const = default;
};

// The card actions the reader's page may ask for by link. The answers are read by answerNamed.
inline constexpr std::string_view kCardActions[] = {
    "add", "update", "quiet", "note", "scope", "propose", "remove", "decline-proposal"};

}  // namespace vorel::app
