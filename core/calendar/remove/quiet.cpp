#include "core/calendar/remove/quiet.h"

#include "core/calendar/ical_edit/ical_edit.h"

namespace vorel::calendar::remove {

std::optional<std::string> quiet(std::string_view text, std::string_view uid) {
  ical_edit::Object object = ical_edit::Object::parse(text);
  bool changed = false;
  for (ical_edit::Component* event : object.events_mut(uid))
    event->update(
        "ATTENDEE", [](const ical_edit::Prop&) { return true; },
        [&](ical_edit::Prop& attendee) {
          const ical_edit::Prop before = attendee;
          attendee.set_param("SCHEDULE-AGENT", "CLIENT");
          changed = changed || attendee != before;
        });
  if (!changed) return std::nullopt;
  return ical_edit::to_string(object);
}

}  // namespace vorel::calendar::remove
