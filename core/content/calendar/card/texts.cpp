// The texts of an invitation card: names, dates, the shown occurrence, title, place, repeat,
// meeting link, guests and the changes between two versions. Pure functions of their inputs.
#include <fmt/format.h>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/card/texts.h"
#include "core/content/calendar/event_detail/event_detail.h"
#include "core/content/calendar/meeting/meeting.h"
#include "core/data/calendar/recur/describe.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::card {

namespace {

using model::EventData;
using model::Span;

// The tick count of `context.now` goes in as whole seconds with zero nanoseconds, and `join`
// compares the same count with instant seconds, so the clock in Context must tick in seconds.
model::Instant now_instant(const Context& context) {
  return model::Instant{context.now.time_since_epoch().count(), 0};
}

std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

}  // namespace

bool is_me(std::string_view address, const std::vector<std::string>& me) {
  std::string_view a = text::trim(address);
  return std::any_of(me.begin(), me.end(),
                     [&](const std::string& m) { return text::ascii_iequals(a, text::trim(m)); });
}

// The address is tested before the name, so the user reads as "You" whatever display name the
// sender gave.
std::string name(const model::Person& person, const std::vector<std::string>& me, bool first_word) {
  if (is_me(person.address, me)) return "You";
  std::string_view n = text::trim(person.name);
  if (n.empty()) return person.address;
  if (first_word) {
    auto words = text::split_space(n);
    if (!words.empty()) return std::string(words.front());
  }
  return std::string(n);
}

model::Zone zone_of(const Context& context) {
  if (auto z = tz::zone(context.zone)) return *z;
  return tz::here_zone();
}

std::string date(model::Date day, const Context& context) {
  model::Zone here = zone_of(context);
  // The current year is read from the viewer's wall clock, not from UTC. At 23:30 UTC on 31
  // December 2026, a viewer one hour ahead is already in 2027, so a day in 2027 goes without its
  // year and one in 2026 shows it.
  int32_t year = tz::wall(now_instant(context), here, here).date.year;
  if (day.year == year) return detail::short_day(day);
  return fmt::format("{} {}", detail::short_day(day), day.year);
}

WhenParts when_parts(const Span& span, const Context& context) {
  model::Zone here = zone_of(context);
  if (const auto* t = std::get_if<Span::Timed>(&span.value)) {
    model::WallTime start = tz::wall(t->start.instant(here), here, here);
    model::WallTime end = tz::wall(t->end.instant(here), here, here);
    // A span that ends exactly at the next midnight still counts as one day: 22:00 to 00:00 ends
    // on the following date but keeps its start date as the heading. An end even one nanosecond
    // later makes it a two-day span, and the date stays unset.
    const bool midnight_after = end.date.days() == start.date.days() + 1 && end.hour == 0 &&
                                end.minute == 0 && end.second == 0 && end.nanosecond == 0;
    WhenParts out{std::nullopt, detail::range(start, end)};
    if (start.date == end.date || midnight_after) out.date = date(start.date, context);
    return out;
  }
  const auto& a = std::get<Span::AllDay>(span.value);
  model::Date last = a.start;
  // The end of an all-day span is exclusive, so the last day shown is one day earlier: start 5
  // January and end 8 January give 7 January. When the end is not after the start, or the day
  // number converts to no date, `last` stays at the start and the text reads as a single day.
  if (auto before_end = model::Date::from_days(a.end.days() - 1); before_end && *before_end > last)
    last = *before_end;
  if (last == a.start) return {std::nullopt, fmt::format("{}, all day", date(a.start, context))};
  // Across a month or year boundary both ends need a full date. Within one month the start is
  // given by `weekday_day` and the end's date supplies the rest. In these all-day cases the days
  // are part of the range text, so the separate date stays empty.
  if (last.year != a.start.year || last.month != a.start.month)
    return {std::nullopt, fmt::format("{} to {}", date(a.start, context), date(last, context))};
  return {std::nullopt, fmt::format("{} to {}", detail::weekday_day(a.start), date(last, context))};
}

std::string when_text(const WhenParts& parts) {
  return parts.date ? fmt::format("{} · {}", *parts.date, parts.range) : parts.range;
}

Shown next(const std::vector<EventData>& chosen, const EventData& own, const Context& context) {
  // With no events to choose from, the invitation's own event is shown without a span, even if it
  // has one.
  if (chosen.empty()) return Shown{own, std::nullopt, false};
  auto master_it = std::find_if(chosen.begin(), chosen.end(),
                                [](const EventData& e) { return !e.recurrence_id; });
  // The master is the event without a recurrence id. When the message carries just changed
  // occurrences, the first of them stands in, and if it has no recurrence rule it is shown at its
  // own span.
  const EventData& master = master_it != chosen.end() ? *master_it : chosen.front();
  if (!master.recurrence) return Shown{master, master.span, false};
  std::vector<EventData> overrides;
  for (const EventData& e : chosen)
    if (e.recurrence_id) overrides.push_back(e);
  auto occurrence =
      series::shown_occurrence(master, overrides, now_instant(context), zone_of(context));
  if (!occurrence) return Shown{master, master.span, false};
  // `occurrence->event` is an index into `overrides`, so that vector must keep the order in which
  // it was passed to `shown_occurrence`.
  if (occurrence->event) return Shown{overrides[*occurrence->event], occurrence->span, false};
  // `computed` is set only when the occurrence's span differs from the master's own; at the
  // master's own span the card shows the event as it was sent.
  return Shown{master, occurrence->span, occurrence->span != master.span};
}

std::string_view label(invitation::Method method, bool previous_known) {
  using M = invitation::Method;
  switch (method) {
    case M::Request:
      return previous_known ? "Updated invitation" : "Invitation";
    case M::Add:
      return "Invitation";
    case M::Cancel:
      return "Cancelled";
    case M::Reply:
      return "Reply";
    case M::Counter:
      return "New time proposed";
    case M::DeclineCounter:
      return "Proposal declined";
    case M::Refresh:
      return "Update requested";
    case M::Publish:
      return "Event";
  }
  // Reached only if `method` holds a value outside the enumerators above; it gives such a value
  // the same neutral heading as Publish.
  return "Event";
}

std::string title(invitation::Method method, const EventData& event,
                  const std::vector<EventData>& reference) {
  std::string own = trimmed(event.title);
  using M = invitation::Method;
  if ((method == M::Cancel || method == M::Counter) && !reference.empty()) {
    // The reference for the same occurrence is preferred, since an override can have a title of
    // its own; otherwise the first reference is used.
    auto same = std::find_if(reference.begin(), reference.end(), [&](const EventData& e) {
      return e.recurrence_id == event.recurrence_id;
    });
    const EventData& ref = same != reference.end() ? *same : reference.front();
    std::string theirs = trimmed(ref.title);
    // Drops a prefix put before the known title: "Cancelled: Standup" against a reference
    // "Standup" becomes "Standup". The empty check matters because every string ends with the
    // empty one, which would wipe the title. A title that was really changed does not end with the
    // old one and is kept.
    if (!theirs.empty() && theirs.size() < own.size() && own.ends_with(theirs)) own = theirs;
  }
  return own.empty() ? "(no title)" : own;
}

std::string_view provider_name(model::MeetingProvider provider) {
  using P = model::MeetingProvider;
  switch (provider) {
    case P::Zoom:
      return "Zoom";
    case P::Teams:
      return "Microsoft Teams";
    case P::Meet:
      return "Google Meet";
    case P::Webex:
      return "Webex";
    case P::GoTo:
      return "GoTo Meeting";
    case P::Whereby:
      return "Whereby";
    case P::Jitsi:
      return "Jitsi";
    case P::Chime:
      return "Amazon Chime";
    case P::Slack:
      return "Slack huddle";
    case P::FaceTime:
      return "FaceTime";
    case P::RingCentral:
      return "RingCentral";
    case P::Zoho:
      return "Zoho Meeting";
    case P::Other:
      return "Online meeting";
  }
  return "Online meeting";
}

std::optional<std::string> location(const EventData& event) {
  std::string_view rest = event.location;
  std::string line;
  // Takes the first line that is not blank after trimming, so leading empty lines are skipped and
  // later lines are ignored. Each pass shortens `rest` and a missing newline empties it, which
  // ends the loop.
  while (!rest.empty() && line.empty()) {
    auto end = rest.find('\n');
    std::string_view one = rest.substr(0, end);
    if (one.ends_with('\r')) one.remove_suffix(1);
    line = trimmed(one);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (line.empty()) return std::nullopt;
  std::string lower = text::ascii_lower(line);
  if (lower.starts_with("https://")) return std::nullopt;
  // A place that merely repeats the online meeting is left out: one containing the join address,
  // or the provider's name in either case, such as "microsoft teams meeting" for a Teams event.
  // The empty check on the address is needed because `find` matches an empty string in every line.
  if (event.meeting) {
    if (!event.meeting->join_url.empty() && line.find(event.meeting->join_url) != std::string::npos)
      return std::nullopt;
    if (lower.find(text::ascii_lower(provider_name(event.meeting->provider))) != std::string::npos)
      return std::nullopt;
  }
  return line;
}

std::optional<std::string> repeat(const EventData& master) {
  if (!master.recurrence) return std::nullopt;
  // A rule that `describe` cannot put into words still yields a text, so the card does not make a
  // repeating meeting look like a single one.
  if (auto words = recur::describe(*master.recurrence, master.span)) return words;
  return std::string("Custom repeat");
}

std::optional<Join> join(const EventData& event, const std::optional<Span>& span,
                         const Context& context) {
  if (!event.meeting || event.meeting->provider == model::MeetingProvider::Other)
    return std::nullopt;
  // A provider's conference data can name any address; the card opens only the https links of
  // the services the link finder knows.
  auto found = meeting::hit(event.meeting->join_url);
  if (!found || !found->provider || *found->provider == model::MeetingProvider::Other)
    return std::nullopt;
  // The address and the provider name both come from the link finder's result, not from the
  // event's provider field, so the name shown matches the service the link opens.
  Join out{found->join_url, meeting::app_url(*event.meeting),
           std::string(provider_name(*found->provider)), false};
  if (span && !span->is_all_day()) {
    const auto& t = std::get<Span::Timed>(span->value);
    model::Zone here = zone_of(context);
    int64_t now = context.now.time_since_epoch().count();
    // Live from 300 seconds before the start up to, but not including, the end: a meeting from
    // 10:00 to 10:30 is live at 09:55:00 and no longer at 10:30:00. All-day and unknown spans
    // never get here and stay not live.
    out.live = t.start.instant(here).seconds - 300 <= now && now < t.end.instant(here).seconds;
  }
  return out;
}

std::optional<std::string> guests(const EventData& event, const std::vector<std::string>& me) {
  std::vector<std::string> names;
  for (const model::Attendee& a : event.attendees) {
    // Rooms and resources are not people, and the user is left out whether flagged on the attendee
    // or matched by address, so `name` below never returns "You". The organizer is skipped next,
    // also by address.
    if (a.role == model::Role::Room || a.role == model::Role::Resource || a.is_me ||
        is_me(a.person.address, me))
      continue;
    if (event.organizer &&
        text::ascii_iequals(text::trim(event.organizer->address), text::trim(a.person.address)))
      continue;
    names.push_back(name(a.person, me, true));
  }
  switch (names.size()) {
    case 0:
      return std::nullopt;
    case 1:
      return names[0];
    case 2:
      return fmt::format("{} and {}", names[0], names[1]);
    case 3:
      return fmt::format("{}, {} and {}", names[0], names[1], names[2]);
    default:
      // Runs from four names up, so the count is at least two and the plural holds: five guests
      // give two first names "and 3 others". Three names are listed in full above, which avoids "1
      // others".
      return fmt::format("{}, {} and {} others", names[0], names[1], names.size() - 2);
  }
}

std::optional<Lines> Lines::of(const std::vector<EventData>& events, const Context& context) {
  if (events.empty()) return std::nullopt;
  Shown shown = next(events, events.front(), context);
  Lines out;
  if (shown.span) {
    WhenParts parts = when_parts(*shown.span, context);
    out.range = std::move(parts.range);
    out.date = std::move(parts.date);
  }
  // The repeat is read from the master, because the shown event may be an override, while the
  // place and link below follow the shown event.
  auto master = std::find_if(events.begin(), events.end(),
                             [](const EventData& e) { return !e.recurrence_id; });
  // The `card::` qualifier is required here and for `location`: inside Lines the unqualified names
  // find the data members instead of the free functions.
  out.repeat = card::repeat(master != events.end() ? *master : events.front());
  out.location = card::location(shown.event);
  if (shown.event.meeting && !shown.event.meeting->join_url.empty())
    out.link = std::pair(shown.event.meeting->join_url,
                         std::string(provider_name(shown.event.meeting->provider)));
  return out;
}

namespace {

// Edit is filled in the order unchanged lead, old text, new text, unchanged tail. A missing side
// becomes an empty string, so an added place is an edit from empty to the new text.
std::optional<Edit> text_edit(const std::optional<std::string>& before,
                              const std::optional<std::string>& after) {
  if (before == after) return std::nullopt;
  return Edit{"", before.value_or(""), after.value_or(""), ""};
}

}  // namespace

Changes changes(const Lines& before, const Lines& after) {
  Changes out;
  std::string old_text = when_text({before.date, before.range});
  std::string new_text = when_text({after.date, after.range});
  if (old_text != new_text) {
    // The part that stayed the same is kept outside the edit. A meeting moved from ten to eleven
    // on the same day has the date as its lead and only the ranges as old and new; one moved to
    // another day at the same hours has the range as its tail. If both parts changed, or a date is
    // missing, the whole texts are compared.
    if (before.date && after.date && before.date == after.date)
      out.when = Edit{fmt::format("{} · ", *after.date), before.range, after.range, ""};
    else if (before.range == after.range && before.date && after.date)
      out.when = Edit{"", *before.date, *after.date, fmt::format(" · {}", after.range)};
    else
      out.when = Edit{"", old_text, new_text, ""};
  }
  out.location = text_edit(before.location, after.location);
  out.repeat = text_edit(before.repeat, after.repeat);
  // Links count as equal by address alone, so a different provider name for the same address is no
  // change.
  if ((before.link || after.link) &&
      !(before.link && after.link && before.link->first == after.link->first)) {
    // With the same provider on both sides, old and new would read alike, so the edit says "New
    // Zoom link" instead. Otherwise the provider names are shown, with an empty side for a link
    // that was added or removed.
    if (before.link && after.link && before.link->second == after.link->second)
      out.link = Edit{"", "", fmt::format("New {} link", after.link->second), ""};
    else
      out.link = Edit{"", before.link ? before.link->second : "",
                      after.link ? after.link->second : "", ""};
  }
  return out;
}

}  // namespace vorel::calendar::card
