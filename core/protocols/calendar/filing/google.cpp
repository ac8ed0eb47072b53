// Google Calendar's reply layouts, matched line by line against the meeting they answer.
#include "core/protocols/calendar/filing/google.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <span>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/filing/replies.h"

namespace vorel::calendar::filing::google {

namespace {

// Both web addresses can close the footer's first line in either language, so footer_entries pairs
// each with both openings; the older one also occurs inside the Dutch sentences about notification
// settings.
constexpr std::string_view kWebApp = "https://calendar.google.com/calendar/";
constexpr std::string_view kOldWebApp = "https://www.google.com/calendar/";
constexpr std::string_view kForwardingHelp =
    "https://support.google.com/calendar/answer/37135#forwarding";
constexpr std::string_view kMapSearch = "https://www.google.com/maps/search/";
constexpr std::string_view kEventPage = "https://calendar.google.com/calendar/event?";

// The trailing space belongs to the text: footer_start compares the whole constant against a
// flattened line, so a line that stops at the colon is no footer start and the address has to
// follow on the same line.
constexpr std::string_view kFooterEnglish = "Invitation from Google Calendar: ";
constexpr std::string_view kFooterDutch = "Uitnodiging van Google Agenda: ";

// Indexed by weekday(), so the list has to begin with Monday; the order of the two Dutch lists
// below rests on the same rule.
constexpr std::array<std::string_view, 7> kEnglishDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
// Indexed by the month minus one, as is the Dutch list.
constexpr std::array<std::string_view, 12> kEnglishMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDutchDays = {
    "maandag", "dinsdag", "woensdag", "donderdag", "vrijdag", "zaterdag", "zondag"};
// Used by day_2013 alone. The older layout's dates are therefore matched in Dutch even after an
// English "When" label.
constexpr std::array<std::string_view, 7> kDutchShortDays = {"ma", "di", "wo", "do",
                                                             "vr", "za", "zo"};
constexpr std::array<std::string_view, 12> kDutchMonths = {
    "jan", "feb", "mrt", "apr", "mei", "jun", "jul", "aug", "sep", "okt", "nov", "dec"};

// The footer paragraphs Google writes; "*" stands for a word holding an address.
std::vector<std::string> footer_entries() {
  const std::string web(kWebApp), old_web(kOldWebApp), help(kForwardingHelp);
  // An entry is a whole paragraph with single spaces between its words. details joins wrapped
  // lines before comparing, so the places where the mail broke its lines do not matter, but a
  // double space in an entry would make it unmatchable.
  return {
      std::string(kFooterEnglish) + web,
      std::string(kFooterEnglish) + old_web,
      std::string(kFooterDutch) + web,
      std::string(kFooterDutch) + old_web,
      "You are receiving this email because you are an attendee on the event.",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the footers are long sentences, wrapped
      "You are receiving this email because you are an attendee on the event. To stop receiving "
      "future updates for this event, decline this event.",
      "Forwarding this invitation could allow any recipient to send a response to the organizer, "
      "be added to the guest list, invite others regardless of their own invitation status, or "
      "modify your RSVP.",
      "Learn more " + help,
      "Je krijgt deze e-mail omdat je deelnemer aan de afspraak bent. Als je geen meldingen meer "
      "wilt krijgen voor deze afspraak, kun je deze afspraak weigeren.",
      "Als je deze uitnodiging doorstuurt, kunnen alle ontvangers een reactie naar de organisator "
      "sturen en aan de gastenlijst worden toegevoegd. Ze kunnen ook anderen uitnodigen (ongeacht "
      "hun eigen uitnodigingsstatus) of je reactiebericht aanpassen.",
      "Meer informatie " + help,
      "Je ontvangt dit e-mailbericht in de account * omdat je bent aangemeld voor antwoorden op "
      "uitnodigingen in de agenda *",
      "Als je deze meldingen niet langer wilt ontvangen, meld je je aan bij " + old_web +
          " en wijzig je je instellingen voor meldingen voor deze agenda.",
      "Je ontvangt deze e-mail op het adres * omdat je je hebt aangemeld voor updates over "
      "antwoorden op uitnodigingen in de agenda van *",
      "Als je deze meldingen niet langer wilt ontvangen, log je in bij " + old_web +
          " en wijzig je je instellingen voor meldingen van deze agenda.",
  };
}

// Splits at every single space, so "a  b" gives "a", "" and "b", and an empty text gives one empty
// word. The views point into the given text, which has to outlive them.
std::vector<std::string_view> split_spaces(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t from = 0;
  while (true) {
    const auto at = s.find(' ', from);
    out.push_back(
        s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

bool matches_entry(std::string_view paragraph, std::string_view entry) {
  const auto have = split_spaces(paragraph);
  const auto want = split_spaces(entry);
  if (have.size() != want.size()) return false;
  for (std::size_t i = 0; i < have.size(); ++i) {
    if (have[i] == want[i]) continue;
    // The placeholder takes a word only if it holds an @, so ordinary prose cannot stand in its
    // place.
    if (want[i] == "*" && have[i].find('@') != std::string_view::npos) continue;
    return false;
  }
  return true;
}

bool footer_start(std::string_view line) {
  return (line.size() >= kFooterEnglish.size() && line.starts_with(kFooterEnglish)) ||
         (line.size() >= kFooterDutch.size() && line.starts_with(kFooterDutch));
}

// Monday 0 to Sunday 6.
int weekday(model::Date date) { return static_cast<int>(((date.days() % 7) + 7 + 3) % 7); }

std::string two_digit_clock(const model::WallTime& w) {
  return fmt::format("{:02}:{:02}", w.hour, w.minute);
}

std::string without_links(std::string_view source) {
  std::string out;
  std::size_t at = 0;
  while (at < source.size()) {
    const auto open = source.find('<', at);
    if (open == std::string_view::npos) break;
    const auto close = source.find('>', open + 1);
    if (close == std::string_view::npos) break;
    const auto inside = source.substr(open + 1, close - open - 1);
    const bool link = (inside.find("://") != std::string_view::npos ||
                       inside.find('@') != std::string_view::npos) &&
                      text::split_space(inside).size() == 1 && text::trim(inside) == inside;
    out.append(source.substr(at, open - at));
    if (link) {
      at = close + 1;
    } else {
      // Only the bracket itself is copied and the search resumes right behind it, so a link that
      // opens inside this pair is still found.
      out += '<';
      at = open + 1;
    }
  }
  out.append(source.substr(at));
  return out;
}

// The newer layout's time line candidates.
std::vector<std::string> time_lines(const Layout& layout) {
  const auto span = layout.span_in();
  // An all-day meeting, or one whose times cannot be placed in Brussels, has no candidates, and
  // details then refuses a reply in the newer layout.
  if (!span || !std::holds_alternative<Layout::Times>(*span)) return {};
  const auto& [start, end] = std::get<Layout::Times>(*span);
  // The date is compared after conversion to Brussels time, so a meeting that crosses midnight
  // there has no candidates either.
  if (start.date != end.date) return {};
  std::vector<std::string> out;
  const int wd = weekday(start.date);
  const int month = start.date.month - 1;
  // Two languages times two clocks make four texts. For 8 January 2030, 14:00 to 15:30, the
  // English pair is "Tuesday 8 Jan 2030 ⋅ 14:00 – 15:30" and the same date with "2pm – 3:30pm".
  for (bool dutch : {false, true}) {
    const std::string date =
        fmt::format("{} {} {} {}", dutch ? kDutchDays[wd] : kEnglishDays[wd], start.date.day,
                    dutch ? kDutchMonths[month] : kEnglishMonths[month], start.date.year);
    out.push_back(
        fmt::format("{} \u22C5 {} \u2013 {}", date, two_digit_clock(start), two_digit_clock(end)));
    out.push_back(fmt::format("{} \u22C5 {} \u2013 {}", date, clock_12(start), clock_12(end)));
  }
  return out;
}

// Takes one guest line apart: "* Ann - organizer" loses the bullet, then "- organizer", then the
// space left at the end, and "Ann" is looked up among the meeting's people.
bool person_line(const Layout& layout, std::string_view line) {
  std::string_view name = line;
  if (name.starts_with("* ")) name.remove_prefix(2);
  for (std::string_view suffix : {"- organizer", "- creator", "- organisator", "- maker"}) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  // Service lines may stand among the guests too, so they are tried on the untouched line.
  return layout.person(text::trim(name)) || google_s(line);
}

bool labelled(const Layout& layout, std::string_view line) {
  // The first colon ends the label, so the colons of clock times stay in the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const auto label = text::trim(line.substr(0, colon));
  const auto value = text::trim(line.substr(colon + 1));
  if (label == "When" || label == "Wanneer") return layout.when_2013(value);
  // An empty place is accepted, and so is more text after the meeting's own location. Without a
  // known location only the empty value passes, since every text starts with an empty one.
  if (label == "Where" || label == "Waar")
    return value.empty() || (!layout.location.empty() && value.starts_with(layout.location));
  if (label == "Title" || label == "Titel") return value == layout.title;
  if (label == "Calendar" || label == "Agenda") return layout.person(value);
  return false;
}

// The older layout's lines (and whatever follows the newer layout's three).
bool judge(const Layout& layout, std::span<const std::string> lines) {
  // Set by a heading such as "Who:" and cleared by the next blank line. While it is set, lines
  // must name people of the meeting; outside it they are checked against the meeting's words, the
  // service lines and the labels.
  bool people = false;
  for (const auto& line : lines) {
    if (line.empty()) {
      people = false;
    } else if (line == "Who:" || line == "Wie:" || line == "Guests" || line == "Gasten" ||
               line == "Organizer" || line == "Organisator") {
      people = true;
    } else if (people) {
      if (!person_line(layout, line)) return false;
    } else if (layout.details.find(" " + line + " ") == std::string::npos && !google_s(line) &&
               !labelled(layout, line)) {
      // The search above puts a space on both sides of the line, so it has to be a run of whole
      // words from the meeting: "oom 2" is not found in " Room 2 ". One unexplained line is enough
      // to refuse the reply.
      return false;
    }
  }
  return true;
}

}  // namespace

// Line breaks and repeated spaces collapse and the ends are trimmed, so mail lines and event
// fields can be compared as equal strings.
std::string flat(std::string_view source) {
  std::string out;
  for (auto word : text::split_space(source)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

// The long form comes first, the short one second; when_2013 tries both.
std::pair<std::string, std::string> day_2013(model::Date date) {
  const std::string short_text = fmt::format("{} {}. {}", kDutchShortDays[weekday(date)], date.day,
                                             kDutchMonths[date.month - 1]);
  return {fmt::format("{} {}", short_text, date.year), short_text};
}

std::string clock_12(const model::WallTime& time) {
  // Midnight and noon both leave remainder 0 and are shown as 12, told apart by am and pm; full
  // hours drop their minutes. 13:05 gives "1:05pm" and 0:00 gives "12am".
  const int hour = time.hour % 12 == 0 ? 12 : time.hour % 12;
  const std::string minute = time.minute == 0 ? "" : fmt::format(":{:02}", time.minute);
  return fmt::format("{}{}{}", hour, minute, time.hour < 12 ? "am" : "pm");
}

bool google_s(std::string_view line) {
  for (std::string_view exact :
       {"~~//~~", "Location", "Locatie", "View all guest info", "Alle gastgegevens bekijken"}) {
    if (line == exact) return true;
  }
  // These two strings have to live until the loop below is done, as it holds views into them.
  const std::string view_all = "View all guest info " + std::string(kEventPage);
  const std::string dutch_all = "Alle gastgegevens bekijken " + std::string(kEventPage);
  for (std::string_view prefix :
       {kMapSearch, kEventPage, std::string_view(view_all), std::string_view(dutch_all)}) {
    // After the prefix the line must run on without a space, so a link followed by further words
    // is not a service line.
    if (line.starts_with(prefix) && line.substr(prefix.size()).find(' ') == std::string_view::npos)
      return true;
  }
  return false;
}

Layout Layout::of(const model::EventData& event, const std::vector<model::EventData>& stored) {
  Layout out;
  out.title = flat(event.title);
  out.location = flat(event.location);
  // HTML descriptions are reduced to their text first, because the mail repeats the meeting as
  // plain text.
  const std::string description =
      event.description_html ? html_text(event.description) : event.description;
  // The space at either end lets judge's search match the first and last words as whole words too.
  out.details =
      " " + flat(without_links(fmt::format("{} {} {}", event.title, event.location, description))) +
      " ";
  const auto add = [&](const model::Person& p) {
    // Names and addresses go into one list, as a guest line may show either. Empty ones are left
    // out, otherwise an empty name would count as a known person.
    for (const auto* field : {&p.name, &p.address}) {
      std::string value = text::to_lower(flat(*field));
      if (!value.empty()) out.people.push_back(std::move(value));
    }
  };
  const auto add_event = [&](const model::EventData& e) {
    if (e.organizer) add(*e.organizer);
    for (const auto& a : e.attendees) add(a.person);
  };
  add_event(event);
  // A reply that answer_only lets through names a single attendee, so the other guests Google
  // lists have to come from the stored events.
  for (const auto& e : stored) add_event(e);
  out.span = event.span;
  return out;
}

bool Layout::person(std::string_view name) const {
  const std::string lower = text::to_lower(name);
  return std::ranges::find(people, lower) != people.end();
}

std::optional<std::variant<Layout::Days, Layout::Times>> Layout::span_in() const {
  const auto brussels = tz::named("Europe/Brussels");
  if (!brussels) return std::nullopt;
  if (const auto* days = std::get_if<model::Span::AllDay>(&span.value)) {
    // The end of an all-day span is the day after the last one: from 14 to 16 January the meeting
    // lasts the 14th and 15th.
    const auto last = model::Date::from_days(days->end.days() - 1);
    if (!last) return std::nullopt;
    return Days{days->start, *last};
  }
  const auto& timed = std::get<model::Span::Timed>(span.value);
  // A floating time names no instant, so there is nothing to convert to Brussels.
  if (timed.start.zone.is_floating() || timed.end.zone.is_floating()) return std::nullopt;
  const auto in_brussels = [&](const model::Local& l) {
    return tz::wall(tz::instant(l.wall, l.zone), *brussels, *brussels);
  };
  return Times{in_brussels(timed.start), in_brussels(timed.end)};
}

// Builds the texts the older layout can show for this meeting and requires an exact match, rather
// than parsing the value.
bool Layout::when_2013(std::string_view value) const {
  const auto span = span_in();
  if (!span) return false;
  if (const auto* days = std::get_if<Days>(&*span)) {
    // An all-day meeting of one day has no text here, so a filled "When" line does not match it.
    if (days->first == days->second) return false;
    const auto [first_long, first_short] = day_2013(days->first);
    const auto [last_long, last_short] = day_2013(days->second);
    // Either end may carry the year or leave it out, which gives four combinations.
    for (const auto* first : {&first_long, &first_short})
      for (const auto* last : {&last_long, &last_short})
        if (value == fmt::format("{} \u2013 {}", *first, *last)) return true;
    return false;
  }
  const auto& [start, end] = std::get<Times>(*span);
  const std::string from = two_digit_clock(start), until = two_digit_clock(end);
  std::vector<std::string> candidates;
  const auto [start_long, start_short] = day_2013(start.date);
  // On one date the day is written once, as in "ma 14. jan 2013 14:00 – 15:00 Brussels"; across
  // dates it is repeated before the end time.
  if (start.date == end.date) {
    for (const auto* d : {&start_long, &start_short})
      candidates.push_back(fmt::format("{} {} \u2013 {}", *d, from, until));
  } else {
    const auto [end_long, end_short] = day_2013(end.date);
    for (const auto* d1 : {&start_long, &start_short})
      for (const auto* d2 : {&end_long, &end_short})
        candidates.push_back(fmt::format("{} {} \u2013 {} {}", *d1, from, *d2, until));
  }
  for (std::string_view zone : {"Brussels", "Brussel"})
    for (const auto& c : candidates)
      if (value == fmt::format("{} {}", c, zone)) return true;
  return false;
}

bool details(std::string_view body, const model::EventData& event,
             const std::vector<model::EventData>& stored) {
  // Line ends have to be unified first, or the next step would miss a space that stands before
  // "\r\n".
  std::string normal = text::replace_all(body, "\r\n", "\n");
  // A space at the end of a line marks a soft wrap, so the next line is joined to it.
  normal = text::replace_all(normal, " \n", " ");
  std::vector<std::string> lines;
  std::size_t from = 0;
  while (true) {
    const auto at = normal.find('\n', from);
    lines.push_back(flat(std::string_view(normal).substr(
        from, at == std::string::npos ? std::string::npos : at - from)));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  // The first filled line is the answer, which wrote has already checked. A body with nothing
  // after it has no footer and is refused.
  const auto first = std::ranges::find_if(lines, [](const auto& l) { return !l.empty(); });
  if (first == lines.end() || first + 1 == lines.end()) return false;
  const std::size_t answer = static_cast<std::size_t>(first - lines.begin());

  std::size_t footer = lines.size();
  // Searching from the end picks the last footer opening, so a similar line further up is judged
  // as part of the meeting text. The loop stops before reaching the answer line.
  for (std::size_t i = lines.size(); i-- > answer + 1;) {
    if (footer_start(lines[i])) {
      footer = i;
      break;
    }
  }
  if (footer == lines.size()) return false;
  static const std::vector<std::string> entries = footer_entries();
  // From the footer on, every paragraph has to be a known one; a signature or remark below it
  // makes the reply more than an answer.
  for (std::size_t i = footer; i < lines.size();) {
    if (lines[i].empty()) {
      ++i;
      continue;
    }
    std::string paragraph;
    for (; i < lines.size() && !lines[i].empty(); ++i)
      paragraph += (paragraph.empty() ? "" : " ") + lines[i];
    if (std::ranges::none_of(entries, [&](const auto& e) { return matches_entry(paragraph, e); }))
      return false;
  }

  std::size_t m = answer + 1;
  while (m < footer && lines[m].empty()) ++m;
  // An answer followed directly by the footer repeats nothing of the meeting, so there is nothing
  // left to compare.
  if (m == footer) return true;
  const Layout layout = Layout::of(event, stored);
  const std::span<const std::string> all(lines);
  // The newer layout opens with the title on a line of its own; any other opening is judged line
  // by line as the older one.
  if (layout.title.empty() || lines[m] != layout.title)
    return judge(layout, all.subspan(m, footer - m));

  // The newer layout: the title, a time line and a zone line.
  if (m + 2 >= footer || lines[m + 1].empty() || lines[m + 2].empty()) return false;
  // The block of three lines must end here, at a blank line or at the footer, so that a fourth
  // line cannot slip in unjudged.
  if (m + 3 < footer && !lines[m + 3].empty()) return false;
  // The zone line is fixed to Brussels, the zone in which span_in gives the times.
  if (lines[m + 2] != "Central European Time - Brussels" &&
      lines[m + 2] != "Midden-Europese tijd - Brussel")
    return false;
  const auto candidates = time_lines(layout);
  if (std::ranges::find(candidates, lines[m + 1]) == candidates.end()) return false;
  if (m + 3 == footer) return true;
  // What follows the three lines, such as place and guests, gets the same line checks as the older
  // layout.
  return judge(layout, all.subspan(m + 3, footer - m - 3));
}

}  // namespace vorel::calendar::filing::google
