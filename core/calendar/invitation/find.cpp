// The least reading of invitations: only the presence of a calendar part is detected here.
#include "core/calendar/invitation/find.h"

#include "core/gmime/gmime.h"
#include "core/smime/smime.h"
#include "core/text/unicode.h"

namespace vorel::calendar::invitation {

std::vector<vorel::model::Invitation> in_message(GMimeMessage* /*message*/,
                                          const std::vector<std::string>& /*addresses*/) {
  // The invitations subsystem reads the calendar parts into events; until then there are none.
  return {};
}

std::vector<vorel::model::Invitation> find(std::string_view raw,
                                    const std::vector<std::string>& addresses) {
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return {};
  return in_message(message.get(), addresses);
}

bool finder_ready() { return false; }

bool may_hold(std::string_view raw) {
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return false;
  bool found = false;
  gmime::walk_parts(g_mime_message_get_mime_part(message.get()), [&](GMimeObject* part) {
    GMimeContentType* type = g_mime_object_get_content_type(part);
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (media == nullptr || sub == nullptr) return true;
    found = (text::ascii_iequals(media, "text") && text::ascii_iequals(sub, "calendar")) ||
            (text::ascii_iequals(media, "application") && text::ascii_iequals(sub, "ics"));
    return !found;
  });
  return found;
}

}  // namespace vorel::calendar::invitation
