// Whether an event's detail card offers Accept, Maybe and Decline.
#include "core/calendar/respond/can_answer.h"

#include <algorithm>

#include "core/text/unicode.h"

namespace vorel::calendar::respond {

bool can_answer(std::string_view address, const model::Calendar& calendar,
                const model::EventData& event) {
  if (!event.organizer) return false;
  if (text::ascii_iequals(text::trim(event.organizer->address), text::trim(address))) return false;
  if (!calendar.is_own(address)) return false;
  if (std::none_of(event.attendees.begin(), event.attendees.end(),
                   [](const model::Attendee& a) { return a.is_me; }))
    return false;
  switch (calendar.source) {
    case model::CalendarSource::Graph:
    case model::CalendarSource::Google:
    case model::CalendarSource::CalDav:
      return true;
    default:
      return false;
  }
}

}  // namespace vorel::calendar::respond
