// Reading invitations out of mail: calendar parts found by type or name, their method, every
// VEVENT read by the iCalendar reader, and when each invitation's event is over.
#include "core/content/calendar/invitation/find.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/content/gmime/gmime.h"
#include "core/content/smime/smime.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/calendar/calendar.h"

namespace vorel::calendar::invitation {

namespace {

// Seconds around a series' start within which its last occurrence is looked for: a day before,
// and 36,600 days after.
constexpr int64_t kBefore = 86'400;
// 36,600 days times 86,400 seconds makes 3,162,240,000, which is past the range of a 32-bit
// integer, so the type has to stay int64_t.
constexpr int64_t kAfter = 3'162'240'000;

// Folds only the ASCII letters, so bytes of 0x80 and above must match exactly and no locale takes
// part. The length test settles a needle longer than the text without a search.
bool contains_icase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    // Upper and lower case lie 32 apart in ASCII: 'A' is 65 and becomes 97, 'a'.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(a) == lower(b);
  });
  return it != hay.end();
}

// The method a part's text declares: the first calendar with a METHOD decides; none of them
// having one makes it PUBLISH. An unknown method is none: the part counts for nothing.
struct PartMethod {
  // Empty only when the text declares a method that method_from_text refuses. A text without any
  // METHOD holds Publish here, and `declared` alone tells that case from a written METHOD:PUBLISH.
  std::optional<Method> method;
  bool declared = false;
};

// Gives one of three results: a known method with true, no method with true for an unknown text,
// or Publish with false. in_message looks at the method alone, while part_text needs the flag too.
PartMethod part_method(std::string_view text) {
  if (auto m = ical::method(text)) {
    auto known = method_from_text(*m);
    return {known ? std::optional<Method>(*known) : std::nullopt, true};
  }
  return {Method::Publish, false};
}

// in_message keeps events of these four methods even when they carry no DTSTART. Request, Publish,
// Add and Counter are not listed, so their events are dropped without one.
bool counts_without_start(Method m) {
  return m == Method::Cancel || m == Method::Reply || m == Method::DeclineCounter ||
         m == Method::Refresh;
}

struct Part {
  GMimePart* part;
  std::string text;
};

// Visits the calendar parts of raw message bytes with their text until `visit` returns false;
// parts whose decoded content is larger than `limit` are passed over.
template <class Visit>
void each_part(std::string_view raw, std::optional<std::size_t> limit, Visit&& visit) {
  // smime::readable runs first, so that calendar parts inside signed mail are walked like those of
  // plain mail.
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return;
  gmime::walk_parts(g_mime_message_get_mime_part(message.get()), [&](GMimeObject* object) {
    // Returning true means "go on with the next part"; only false from the visitor ends the walk.
    if (!GMIME_IS_PART(object) || !is_calendar(object)) return true;
    std::string content = gmime::decoded_content(GMIME_PART(object));
    // The limit is held against the decoded bytes, before the text is made valid UTF-8 and before
    // any calendar reading is spent on it.
    if (limit && content.size() > *limit) return true;
    return visit(gmime::valid_utf8(content));
  });
}

}  // namespace

std::string_view text(Method method) { return vorel::model::to_text(method); }

Result<Method> method_from_text(std::string_view text) { return vorel::model::parse<Method>(text); }

// The content type is asked first and the file name second, so a calendar sent as
// application/octet-stream still counts when it is named like one.
bool is_calendar(GMimeObject* part) {
  GMimeContentType* type = g_mime_object_get_content_type(part);
  if (type != nullptr) {
    const char* media = g_mime_content_type_get_media_type(type);
    const char* sub = g_mime_content_type_get_media_subtype(type);
    if (media != nullptr && sub != nullptr) {
      if (text::ascii_iequals(media, "text") && text::ascii_iequals(sub, "calendar")) return true;
      if (text::ascii_iequals(media, "application") && text::ascii_iequals(sub, "ics")) return true;
    }
  }
  // g_mime_part_get_filename works on a GMimePart only; other objects, such as multiparts, have to
  // leave here before the cast.
  if (!GMIME_IS_PART(part)) return false;
  const char* name = g_mime_part_get_filename(GMIME_PART(part));
  if (name == nullptr) return false;
  std::string_view n(name);
  // Five characters at least, so a bare ".ics" is refused and "a.ics" passes. The size test also
  // keeps the subtraction from wrapping on names shorter than four.
  return n.size() >= 5 && text::ascii_iequals(n.substr(n.size() - 4), ".ics");
}

std::vector<Invitation> in_message(GMimeMessage* message,
                                   const std::vector<std::string>& addresses) {
  std::vector<Invitation> out;
  if (message == nullptr) return out;
  // UID and recurrence id of each event kept so far, shared by all parts of the message; this is
  // what lets an earlier part win over a later one.
  std::vector<std::pair<std::string, std::optional<model::Moment>>> seen;
  gmime::walk_parts(g_mime_message_get_mime_part(message), [&](GMimeObject* object) {
    if (!GMIME_IS_PART(object) || !is_calendar(object)) return true;
    std::string content = gmime::decoded_content(GMIME_PART(object));
    if (content.size() > kMaxPartBytes) return true;
    const std::string text = gmime::valid_utf8(content);
    auto method = part_method(text).method;
    // An unknown method drops the whole part before its events are read, but the walk goes on to
    // the next part.
    if (!method) return true;
    auto read = ical::read_invitation(text, addresses);
    if (!read) return true;
    for (auto& sent : *read) {
      // This comes before the duplicate check on purpose: an event dropped here leaves no key
      // behind, so a later part can still supply the same UID with a start.
      if (!sent.has_start && !counts_without_start(*method)) continue;
      // The key is copied out before the event is moved below. Keys are compared by plain
      // equality, without a zone, unlike same_occurrence.
      auto key = std::make_pair(sent.event.uid, sent.event.recurrence_id);
      if (std::ranges::find(seen, key) != seen.end()) continue;
      seen.push_back(std::move(key));
      // Checked after duplicates are skipped, so repeats never use up the count. With 1,000 events
      // kept, the next distinct one ends the whole walk, not just this part.
      if (out.size() == kMaxInvitations) return false;
      out.push_back(Invitation{std::move(sent.event), sent.stamp, sent.has_start,
                               sent.counter_allowed, *method});
    }
    return true;
  });
  return out;
}

std::vector<Invitation> find(std::string_view raw, const std::vector<std::string>& addresses) {
  auto message = gmime::parse_message(smime::readable(raw));
  if (!message) return {};
  return in_message(message.get(), addresses);
}

// Looks at the raw bytes without parsing, so true is only a hint: the letters ".ics" in a
// message's body are enough for it. find gives the real answer.
bool may_hold(std::string_view raw) {
  return contains_icase(raw, "text/calendar") || contains_icase(raw, "application/ics") ||
         contains_icase(raw, ".ics") || smime::is_smime(raw);
}

std::optional<std::string> calendar_text(std::string_view raw, std::string_view uid) {
  std::optional<std::string> found;
  // No size limit applies here, so this can return a part that in_message passed over. The
  // addresses are left empty since only UIDs are compared.
  each_part(raw, std::nullopt, [&](std::string text) {
    auto read = ical::read_all(text, {});
    if (read && std::ranges::any_of(*read, [&](const ical::Sent& s) { return s.event.uid == uid; }))
      found = std::move(text);
    // The first match stops the walk, so `found` is never overwritten by a later part.
    return !found;
  });
  return found;
}

std::optional<std::string> part_text(std::string_view raw, Method method, std::string_view uid,
                                     const std::optional<model::Moment>& recurrence_id,
                                     model::Zone zone) {
  std::optional<std::string> found;
  each_part(raw, kMaxPartBytes, [&](std::string text) {
    auto declared = part_method(text);
    // Stricter than in_message: a part without a METHOD line is skipped here even when Publish is
    // asked for, although in_message tags its events as Publish.
    if (!declared.declared || declared.method != method) return true;
    auto read = ical::read_all(text, {});
    if (read && std::ranges::any_of(*read, [&](const ical::Sent& s) {
          // An event without DTSTART never matches, so a CANCEL or REPLY that leaves out its time
          // gives no text.
          return s.has_start && s.event.uid == uid &&
                 same_occurrence(s.event.recurrence_id, recurrence_id, zone);
        }))
      found = std::move(text);
    return !found;
  });
  return found;
}

bool same_occurrence(const std::optional<model::Moment>& a, const std::optional<model::Moment>& b,
                     model::Zone zone) {
  // When at least one side is missing, they are equal only if both are. Past this line both can be
  // dereferenced.
  if (!a || !b) return !a && !b;
  return a->names(*b, zone);
}

model::Instant end_of(const model::Span& span, model::Zone zone) {
  if (const auto* timed = std::get_if<model::Span::Timed>(&span.value))
    return timed->end.instant(zone);
  // The end date is exclusive: an all-day event on 1 January has 2 January as its end and is over
  // at the midnight that begins the 2nd.
  return recur::midnight(std::get<model::Span::AllDay>(span.value).end, zone);
}

std::optional<model::Instant> Invitation::ends(model::Zone zone) const {
  // Must come first, because the span is only a placeholder without a start and every path below
  // reads it.
  if (!has_start) return std::nullopt;
  if (!event.recurrence) return end_of(event.span, zone);
  // One rule with neither UNTIL nor COUNT is enough to make the series endless, whatever the other
  // rules say. Finding that out from the text avoids an expansion.
  for (const auto& rule : event.recurrence->rules) {
    const std::string upper = text::ascii_upper(rule);
    if (upper.find("UNTIL=") == std::string::npos && upper.find("COUNT=") == std::string::npos)
      return model::kLatestInstant;
  }
  const model::Instant start = recur::placed(event.span, zone).first;
  // Both bounds are clamped, as adding a hundred years to a start near the end of the supported
  // range would leave it.
  const recur::Window window{model::Instant{start.seconds - kBefore, start.nanos}.clamped(),
                             model::Instant{start.seconds + kAfter, start.nanos}.clamped()};
  const auto occurrences = recur::expand(event, {}, window, zone);
  // A series whose rules yield nothing inside the window falls back to the end of its own first
  // span.
  if (occurrences.empty()) return end_of(event.span, zone);
  // The expansion stops at its bound; a series still going there is taken as never ending, so
  // that it is not judged over too early.
  if (occurrences.size() >= recur::kMaxOccurrences) return model::kLatestInstant;
  // Takes the last element as the latest occurrence, so it depends on the expansion being in time
  // order.
  return end_of(occurrences.back().span, zone);
}

// Gives one row for each invitation in the same order, so index i of the result belongs to index i
// of `found`.
std::vector<vorel::model::Invitation> rows(std::span<const Invitation> found, model::Zone zone) {
  std::vector<vorel::model::Invitation> out;
  out.reserve(found.size());
  for (const auto& inv : found) {
    vorel::model::Invitation row;
    row.uid = inv.event.uid;
    if (inv.event.recurrence_id)
      row.recurrence_id = store::calendar::moment_text(*inv.event.recurrence_id);
    row.sequence = inv.event.sequence;
    row.method = std::string(text(inv.method));
    if (inv.event.organizer) row.organizer = inv.event.organizer->address;
    // Without a start there is no end, and the row keeps its default.
    if (auto end = inv.ends(zone)) row.ends = end->seconds;
    // Skipped without a start, so that the placeholder span is never stored as a real time; the
    // timing stays empty instead.
    if (inv.has_start) row.timing = model::to_json(update::timing_of(inv.event));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace vorel::calendar::invitation
