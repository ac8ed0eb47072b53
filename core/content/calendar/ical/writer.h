// Writes one event record as a new, standalone iCalendar object: a VCALENDAR holding one VEVENT
// with its alarms, built from the editor's constructors. Zones of the database are written as IANA
// TZIDs alone; a zone the event's calendar defined by its own rules gets a VTIMEZONE.
#pragma once

#include <string>
#include <string_view>

#include "core/content/calendar/ical_edit/ical_edit.h"
#include "core/data/calendar/model/event.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::ical {

// The event's iCalendar text, CR LF and folded at 75 octets; `product_id` becomes PRODID and
// DTSTAMP is the present time. Never fails.
std::string write_event(const model::EventData& event, std::string_view product_id);
// The same with DTSTAMP at `now`.
std::string write_event(const model::EventData& event, std::string_view product_id,
                        model::Instant now);

// An ORGANIZER or ATTENDEE prop: "mailto:" and the address, with CN when the person is named.
ical_edit::Prop person_prop(std::string_view name, const model::Person& person);

// The plain text of an HTML description: tags dropped, six entities decoded, trimmed.
std::string html_to_text(std::string_view html);

}  // namespace vorel::calendar::ical
