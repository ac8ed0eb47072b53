// The parts an invitation card is made of: the naming rule, the texts of an event card, the
// comparable lines of a version and the changes between two, and the availability of the
// meeting's time. The card builder (card.cpp) puts them together; pure but for availability.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/content/calendar/card/card.h"

namespace vorel::calendar::card {

// One event card: the invitation, the events of its meeting the message carries and the events the
// card is drawn from.
Result<Card> event(store::Connection& conn, const invitation::Invitation& invitation,
                   const std::vector<model::EventData>& own,
                   const std::vector<model::EventData>& chosen, const Context& context);

// --- Naming and texts ---------------------------------------------------------------------------

// Whether the address, trimmed, is one of the user's, without regard to ASCII case.
bool is_me(std::string_view address, const std::vector<std::string>& me);
// "You" for the user, else the address when the name is blank, else the trimmed name or its first
// word.
std::string name(const model::Person& person, const std::vector<std::string>& me, bool first_word);

// The zone Context.zone names, the local zone when it names none.
model::Zone zone_of(const Context& context);

// "Mon 5 Jan", with " 2027" outside the current year.
std::string date(model::Date day, const Context& context);

// A span's local date (for a timed span within one day) and its range text.
struct WhenParts {
  std::optional<std::string> date;
  std::string range;
};
WhenParts when_parts(const model::Span& span, const Context& context);
// "{} · {}" of the parts, or the range alone.
std::string when_text(const WhenParts& parts);

// The occurrence a card shows: the event and its span (none when no time is known).
struct Shown {
  model::EventData event;
  std::optional<model::Span> span;
  bool computed = false;  // the master placed at one of its occurrences
};
Shown next(const std::vector<model::EventData>& chosen, const model::EventData& own,
           const Context& context);

// The heading of a card.
std::string_view label(invitation::Method method, bool previous_known);
std::string title(invitation::Method method, const model::EventData& event,
                  const std::vector<model::EventData>& reference);
std::optional<std::string> location(const model::EventData& event);
std::optional<std::string> repeat(const model::EventData& master);
std::string_view provider_name(model::MeetingProvider provider);
std::optional<Join> join(const model::EventData& event, const std::optional<model::Span>& span,
                         const Context& context);
std::optional<std::string> guests(const model::EventData& event,
                                  const std::vector<std::string>& me);

// The comparable summary of one version of a meeting.
struct Lines {
  std::string range;
  std::optional<std::string> date;
  std::optional<std::string> repeat;
  std::optional<std::string> location;
  std::optional<std::pair<std::string, std::string>> link;  // join address, provider name
  static std::optional<Lines> of(const std::vector<model::EventData>& events,
                                 const Context& context);
};

struct Changes {
  std::optional<Edit> when;
  std::optional<Edit> location;
  std::optional<Edit> repeat;
  std::optional<Edit> link;
  bool is_empty() const { return !when && !location && !repeat && !link; }
};
Changes changes(const Lines& before, const Lines& after);

// The availability line and the day strip of a meeting at `span`; none when no calendar is shown.
struct Availability {
  Free line;
  std::optional<Strip> strip;
};
Result<std::optional<Availability>> availability(store::Connection& conn, std::string_view uid,
                                                 const model::Span& span, std::string_view title,
                                                 const Context& context);

}  // namespace vorel::calendar::card
