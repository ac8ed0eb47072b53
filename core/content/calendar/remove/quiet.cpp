/*
 * Parses the text, sets the parameter on those organizer lines of one UID that lack it, and
 * serializes only if a line changed.
 */
#include "core/content/calendar/remove/quiet.h"

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical_edit/ical_edit.h"

namespace vorel::calendar::remove {

std::optional<std::string> quiet(std::string_view text, std::string_view uid) {
  ical_edit::Object object = ical_edit::Object::parse(text);
  bool changed = false;
  for (ical_edit::Component* event : object.events_mut(uid))
    event->update(
        "ORGANIZER",
        [](const ical_edit::Prop& organizer) {
          // A missing agent or any other value, such as SERVER, is replaced; "client" in any case
          // counts as done.
          const auto agent = organizer.param("SCHEDULE-AGENT");
          return !agent || !text::ascii_iequals(*agent, "CLIENT");
        },
        [&](ical_edit::Prop& organizer) {
          organizer.set_param("SCHEDULE-AGENT", "CLIENT");
          changed = true;
        });
  if (!changed) return std::nullopt;
  return ical_edit::to_string(object);
}

}  // namespace vorel::calendar::remove
