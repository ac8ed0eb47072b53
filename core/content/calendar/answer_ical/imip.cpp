// Building iTIP replies and the iMIP mails that carry them.
#include "core/content/calendar/answer_ical/imip.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::rsvp {

namespace {

using ical_edit::Node;

// Turns an invitation or a counter-proposal, together with the user's decision, into a finished
// mail. Replies and new-time proposals read the calendar text through About::of, which settles the
// event, the organizer and the zones; declining a proposal picks its event from the proposal
// directly. The three paths then meet: echo starts the outgoing VEVENT, itip wraps it in a
// VCALENDAR, and imip_mail adds the Message-ID and builds the alternatives. Problems come back as
// Error texts in the Result. No state is kept between calls, but the clock is read, so DTSTAMP
// differs from call to call.
Error plain(std::string text) { return Error::other(std::move(text)); }

// Drops fractions of a second. The formatted text carries no zone of its own, so the Z added here
// is what marks it as UTC.
std::string utc_stamp(std::chrono::system_clock::time_point at) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
  return ical_edit::format_time(model::Instant{seconds.count(), 0}.clamped().utc()) + "Z";
}

// A single addr-spec, so that the reply can have no recipient but the organizer: nothing that
// would make an address list, a display name or a second header line of it.
bool one_address(std::string_view address) {
  if (address.empty() || address.find('@') == std::string_view::npos) return false;
  return std::ranges::none_of(address, [](char c) {
    return static_cast<unsigned char>(c) <= ' ' || c == ',' || c == ';' || c == '<' || c == '>' ||
           c == '"' || c == '(' || c == ')' || c == 0x7f;
  });
}

// The address of an ORGANIZER or ATTENDEE line: its mailto: value, else its first EMAIL value.
std::optional<std::string> line_address(const Prop& prop) {
  if (auto a = ical_edit::strip_mailto(text::trim(prop.value))) return a;
  if (auto e = prop.param("EMAIL")) return std::string(text::trim(*e));
  return std::nullopt;
}

// The pointers lead into `parent` in document order and hold only as long as it lives unchanged.
// Names are compared exactly, so pass them in capitals.
std::vector<const Component*> children_named(const Component& parent, std::string_view name) {
  std::vector<const Component*> out;
  for (const Component* c : parent.components())
    if (c->name == name) out.push_back(c);
  return out;
}

// Looks at top-level nodes and returns a pointer into `object`, which the caller has to keep
// alive.
const Component* first_vcalendar(const ical_edit::Object& object) {
  for (const Node& n : object.nodes)
    if (const Component* c = n.component(); c && c->name == "VCALENDAR") return c;
  return nullptr;
}

}  // namespace

namespace {

std::string_view subject_word(Answer answer) {
  switch (answer) {
    case Answer::Accept:
      return "Accepted";
    case Answer::Tentative:
      return "Tentative";
    case Answer::Decline:
      return "Declined";
  }
  // Reached only by a value outside the cases above; without it such a value would run off the end
  // of the function, which is undefined behaviour.
  return "Accepted";
}

std::string_view verb(Answer answer) {
  switch (answer) {
    case Answer::Accept:
      return "accepted";
    case Answer::Tentative:
      return "tentatively accepted";
    case Answer::Decline:
      return "declined";
  }
  return "accepted";
}

// The first property line directly in `c` of that name, ASCII case ignored.
const ical_edit::Line* first_prop_line(const Component& c, std::string_view name) {
  // Doesn't descend into nested components, so the SUMMARY or DURATION of an alarm inside the
  // event is not mistaken for the event's own.
  for (const ical_edit::Node& n : c.children)
    if (const ical_edit::Line* l = n.line(); l && l->prop && l->prop->is(name)) return l;
  return nullptr;
}

// A read property's name as its line wrote it ("Summary" stays "Summary"); the upper-cased name
// for a line made in code, or one whose name was folded across physical lines.
std::string written_name(const ical_edit::Line& line) {
  if (!line.raw) return line.prop->name;
  // A byte order mark at the start of the source would otherwise count as part of the name.
  std::string_view text = line.raw->source;
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The name ends at the first parameter or at the value: "Summary;LANGUAGE=en:Plan" gives
  // "Summary".
  const std::string_view name = text.substr(0, text.find_first_of(";:"));
  // A name folded in the middle still has the line break in it here, so it doesn't match and the
  // parsed name is used.
  return text::ascii_iequals(name, line.prop->name) ? std::string(name) : line.prop->name;
}

}  // namespace

Result<About> About::of(std::string_view calendar, const std::optional<model::Moment>& occurrence,
                        model::Zone zone) {
  // The events and `master` below refer into this object, so About takes copies of whatever it
  // keeps.
  const auto object = ical_edit::Object::parse(calendar);
  const Component* vcalendar = first_vcalendar(object);
  if (vcalendar == nullptr) return std::unexpected(plain("the invitation holds no calendar"));
  // A missing METHOD is accepted. Case and surrounding space don't matter, so "request" passes
  // while REPLY, CANCEL or COUNTER ends in an error that names the method.
  if (const Prop* method = vcalendar->prop("METHOD")) {
    const std::string m = text::ascii_upper(text::trim(method->value));
    if (m != "REQUEST" && m != "PUBLISH" && m != "ADD")
      return std::unexpected(
          plain(fmt::format("this calendar mail is a {}, not an invitation", m)));
  }
  const auto events = children_named(*vcalendar, "VEVENT");
  if (events.empty()) return std::unexpected(plain("the invitation holds no event"));
  // The main event is the first one without RECURRENCE-ID. An invitation to a single occurrence
  // may hold nothing but overrides; its first event then stands in as the master.
  auto master_it = std::ranges::find_if(
      events, [](const Component* e) { return e->prop("RECURRENCE-ID") == nullptr; });
  const Component& master = master_it == events.end() ? *events.front() : **master_it;

  std::optional<Component> answered;
  if (!occurrence) {
    answered = master;
  } else {
    // The invitation's own VTIMEZONEs place its RECURRENCE-IDs, so an override in a zone that
    // only the invitation defines is still the one answered, not an occurrence rebuilt from the
    // series.
    ical::ZoneContext zones(*vcalendar);
    // Existing overrides are searched before anything is built, since an override may have its own
    // time, title or guests that the series doesn't show. Events whose RECURRENCE-ID is absent,
    // empty or unreadable are passed over.
    for (const Component* e : events) {
      const Prop* rid = e->prop("RECURRENCE-ID");
      if (rid == nullptr) continue;
      const auto values = ical::values(*rid);
      if (values.empty()) continue;
      auto moment = ical::moment(*rid, values.front(), zones);
      if (moment && moment->names(*occurrence, zone)) {
        answered = *e;
        break;
      }
    }
    if (!answered) {
      // Without a rule or extra dates the event has no occurrences, and building one would answer
      // for a meeting that doesn't exist.
      if (master.prop("RRULE") == nullptr && master.prop("RDATE") == nullptr)
        return std::unexpected(
            plain("This invitation doesn't repeat, so it has no single occurrence to answer."));
      // Built as a calendar would: the series moved to the occurrence, its end kept as long.
      auto built = occurrence_of(master, *occurrence, zone);
      if (!built) return std::unexpected(built.error());
      answered = std::move(built->first);
    }
  }
  // An override may leave out the organizer; the series' line is used then.
  const Prop* organizer = answered->prop("ORGANIZER");
  if (organizer == nullptr) organizer = master.prop("ORGANIZER");
  if (organizer == nullptr) return std::unexpected(plain("the invitation names no organizer"));
  auto address = line_address(*organizer);
  if (!address || !one_address(*address))
    return std::unexpected(plain("the invitation's organizer has no address"));

  Prop organizer_line = *organizer;  // it may point into the event moved below
  About about{std::move(*answered), master, std::move(organizer_line), std::move(*address), {}};
  // Takes every zone definition of the invitation; itip later keeps those that the outgoing times
  // name.
  for (const Component* z : children_named(*vcalendar, "VTIMEZONE")) about.zones.push_back(*z);
  return about;
}

// Empty when the event has no SUMMARY, which the callers turn into a subject without a colon and
// title.
std::string About::title() const {
  const Prop* summary = event.prop("SUMMARY");
  return summary ? summary->text() : std::string();
}

Prop About::my_line(const std::vector<std::string>& own_addresses, std::string_view address,
                    Answer answer) const {
  // Matches the line's address against the user's addresses with ASCII case ignored. A line
  // without an address matches nobody.
  auto mine = [&](const Prop* p) {
    auto a = line_address(*p);
    return a && std::ranges::any_of(own_addresses, [&](const std::string& own) {
             return text::ascii_iequals(text::trim(own), *a);
           });
  };
  std::optional<Prop> line;
  // The answered event comes first, so its own line wins over the series'; the series helps when
  // an override doesn't list the user.
  for (const Component* c : {&event, &master}) {
    for (const Prop* p : c->props("ATTENDEE")) {
      if (mine(p)) {
        line = *p;
        break;
      }
    }
    // The break above leaves just the inner loop; without this one the master's line would
    // overwrite the event's.
    if (line) break;
  }
  if (!line) line = Prop::make("ATTENDEE", fmt::format("mailto:{}", address));
  // Set on a copy, so the invitation's own line stays as it was and its CN and other parameters go
  // along.
  line->set_param("PARTSTAT", std::string(partstat(answer)));
  // RSVP asks a guest for an answer, so it has no place in the answer itself.
  for (auto name : {"RSVP", "SCHEDULE-STATUS", "X-RESPONSE-COMMENT"}) line->remove_param(name);
  return std::move(*line);
}

Result<compose::Built> imip_reply(const ReplyRequest& request, model::Zone zone) {
  VOREL_ASSIGN(About about, About::of(request.calendar, request.occurrence, zone));
  // The list also fixes the order of the lines. DTEND and DURATION are both named because an event
  // has one or the other; names the event lacks are skipped.
  Component vevent = echo(
      about.event, {"UID", "RECURRENCE-ID", "SEQUENCE", "DTSTART", "DTEND", "DURATION", "SUMMARY"});
  vevent.add(about.organizer);
  Prop mine = about.my_line(request.own_addresses, request.address, request.answer);
  const std::string name =
      ical_edit::strip_mailto(text::trim(mine.value)).value_or(std::string(request.address));
  vevent.add(std::move(mine));
  // A comment of nothing but white space counts as none. Otherwise it is written untrimmed, both
  // as COMMENT and in the text part.
  const bool commented = request.comment && !text::trim(*request.comment).empty();
  if (commented) vevent.add(Prop::text_value("COMMENT", *request.comment));

  std::string body = fmt::format("{} has {} this invitation.", name, verb(request.answer));
  if (commented) body += "\n\n" + *request.comment;
  const std::string title = about.title();
  std::string subject = title.empty() ? std::string(subject_word(request.answer))
                                      : fmt::format("{}: {}", subject_word(request.answer), title);
  // Passes no seed, so the Message-ID depends on the clock and a second answer to the same
  // invitation is a new mail.
  return imip_mail(ImipMessage{
      std::move(subject), std::move(body), itip("REPLY", std::move(vevent), about.zones),
      cn(about.organizer.params), about.organizer_address, std::nullopt, request.address, "REPLY"});
}

Result<compose::Built> imip_counter(const ReplyRequest& request, model::Instant start,
                                    model::Instant end, model::Zone zone) {
  // Both argument checks come before any parsing, so these errors win over those about the
  // invitation's text.
  if (request.answer == Answer::Accept)
    return std::unexpected(plain("A new time goes with Maybe or Decline, not with Accept."));
  // Equal times are refused too: a proposal needs some length.
  if (end <= start) return std::unexpected(plain("The proposed meeting ends before it starts."));
  VOREL_ASSIGN(About about, About::of(request.calendar, request.occurrence, zone));
  if (const Prop* dtstart = about.event.prop("DTSTART")) {
    // Either sign of an all-day meeting is enough: VALUE=DATE in any case, or a value of eight
    // characters such as 20261105 without the parameter.
    const auto value = dtstart->param("VALUE");
    if ((value && text::ascii_iequals(*value, "DATE")) || text::trim(dtstart->value).size() == 8)
      return std::unexpected(plain(
          "This meeting lasts all day; Vorel proposes new times for meetings with a start and an "
          "end time."));
  }
  // The old start, end and duration are left out because the proposed DTSTART and DTEND are added
  // below; copying them would give the event two sets of times.
  Component vevent = echo(about.event, {"UID", "RECURRENCE-ID", "SEQUENCE", "SUMMARY", "LOCATION"});
  // Written in UTC without a TZID, so the new times need no VTIMEZONE. These texts also go into
  // the seed below.
  const std::string start_text =
      ical_edit::format_time(model::Instant{start.seconds, 0}.clamped().utc()) + "Z";
  const std::string end_text =
      ical_edit::format_time(model::Instant{end.seconds, 0}.clamped().utc()) + "Z";
  vevent.add(Prop::make("DTSTART", start_text));
  vevent.add(Prop::make("DTEND", end_text));
  vevent.add(about.organizer);
  Prop mine = about.my_line(request.own_addresses, request.address, request.answer);
  // Prefers the CN, then the mailto: address, then the account's address, so the sentence has a
  // name even for a bare ATTENDEE line.
  const std::string name = cn(mine.params)
                               .value_or(ical_edit::strip_mailto(text::trim(mine.value))
                                             .value_or(std::string(request.address)));
  vevent.add(mine);
  const bool commented = request.comment && !text::trim(*request.comment).empty();
  if (commented) vevent.add(Prop::text_value("COMMENT", *request.comment));

  const auto utc = *tz::zone("UTC");
  const model::WallTime from = tz::wall(start, zone, utc);
  const model::WallTime until = tz::wall(end, zone, utc);
  auto clock = [](const model::WallTime& w) { return clock_text(w); };
  auto day = [](const model::WallTime& w) { return short_date(w.date, true); };
  // The end repeats the date only when it falls on another day in `zone`: "Thu 12 Nov 2026, 10:00
  // to 11:00 (Europe/Amsterdam)", but "23:00 to Fri 13 Nov 2026 00:30" across midnight.
  const std::string until_text =
      until.date == from.date ? clock(until) : fmt::format("{} {}", day(until), clock(until));
  const std::string shown =
      fmt::format("{}, {} to {} ({})", day(from), clock(from), until_text, zone.name());
  std::string body = fmt::format("{} proposes a new time: {}.", name, shown);
  if (commented) body += "\n\n" + *request.comment;
  const std::string title = about.title();
  std::string subject = title.empty() ? std::string("New time proposed")
                                      : fmt::format("New time proposed: {}", title);

  // A missing property gives an empty string, which keeps its place as an empty line in the seed.
  auto value_of = [&](std::string_view prop) {
    const Prop* p = about.event.prop(prop);
    return p ? std::string(text::trim(p->value)) : std::string();
  };
  // Built from the proposal's content and not from the calendar text, whose DTSTAMP changes with
  // the clock. Repeating a proposal therefore gives the same seed, while another time, answer or
  // comment gives a new one. Changing the fields or their order changes the IDs of proposals
  // already made.
  const std::string seed =
      fmt::format("COUNTER\n{}\n{}\n{}\n{}\n{}\n{}\n{}\n{}", request.address, value_of("UID"),
                  value_of("RECURRENCE-ID"), value_of("SEQUENCE"), start_text, end_text,
                  partstat(request.answer), commented ? *request.comment : std::string());
  return imip_mail(ImipMessage{
      std::move(subject), std::move(body), itip("COUNTER", std::move(vevent), about.zones),
      cn(about.organizer.params), about.organizer_address, seed, request.address, "COUNTER"});
}

Result<compose::Built> imip_decline_counter(std::string_view proposal, std::string_view uid,
                                            const std::optional<model::Moment>& occurrence,
                                            std::string_view organizer, std::string_view proposer,
                                            std::string_view title, model::Zone zone) {
  const auto object = ical_edit::Object::parse(proposal);
  const Component* vcalendar = first_vcalendar(object);
  if (vcalendar == nullptr) return std::unexpected(plain("the proposal holds no calendar"));
  // Unlike in About::of, a missing METHOD is refused here: only a COUNTER can be declined.
  const Prop* method = vcalendar->prop("METHOD");
  if (method == nullptr || !text::ascii_iequals(text::trim(method->value), "COUNTER"))
    return std::unexpected(plain("this calendar mail isn't a proposal for a new time"));
  const auto events = children_named(*vcalendar, "VEVENT");
  const Component* chosen = nullptr;
  // Without an occurrence the event must have no moment of its own, so an override doesn't pass
  // for the series; with one, the moments must name the same occurrence.
  auto same = [&](const std::optional<model::Moment>& at) {
    return occurrence ? at && at->names(*occurrence, zone) : !at;
  };
  // The reader places a RECURRENCE-ID in the proposal's own VTIMEZONEs; the lines alone are read
  // only when the reader cannot pair its events with the components.
  if (auto read = ical::read(proposal, {}); read && read->size() == events.size()) {
    // Index i stands for the same event in both lists, which is why the branch requires equal
    // sizes. The loop ends at the first match.
    for (std::size_t i = 0; i < events.size() && !chosen; ++i)
      if ((*read)[i].uid == uid && same((*read)[i].recurrence_id)) chosen = events[i];
  } else {
    for (const Component* e : events) {
      const Prop* id = e->prop("UID");
      // The raw value is unescaped and trimmed before it is compared, because this path works on
      // the line as written.
      if (id == nullptr || text::trim(ical_edit::unescape(id->value)) != uid) continue;
      const Prop* rid = e->prop("RECURRENCE-ID");
      if (same(rid ? prop_moment(*rid) : std::nullopt)) {
        chosen = e;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::unexpected(plain("the proposal holds no event"));
  const Prop* organizer_line = chosen->prop("ORGANIZER");
  // A proposal may lack the ORGANIZER line; the caller's address then makes a plain one.
  Prop organizer_copy = organizer_line
                            ? *organizer_line
                            : Prop::make("ORGANIZER", fmt::format("mailto:{}", organizer));
  std::optional<Prop> guest;
  // The proposer must be a guest in the chosen event, so the caller can't direct the decline to an
  // address the proposal doesn't list.
  for (const Prop* p : chosen->props("ATTENDEE"))
    if (is_me(*p, {std::string(proposer)})) {
      guest = *p;
      break;
    }
  // The decline goes to that one guest and nobody else.
  if (!guest || !one_address(proposer))
    return std::unexpected(plain(fmt::format("the proposal doesn't name {} as a guest", proposer)));
  // PARTSTAT goes as well, unlike in my_line: this line says whom the decline is for and gives no
  // answer on the guest's behalf.
  for (auto name : {"PARTSTAT", "RSVP", "SCHEDULE-STATUS", "X-RESPONSE-COMMENT"})
    guest->remove_param(name);
  // The declined times are not copied; they count in the seed only. RECURRENCE-ID stays so that
  // the guest can tell which occurrence is meant.
  Component vevent = echo(*chosen, {"UID", "RECURRENCE-ID", "SEQUENCE"});
  vevent.add(std::move(organizer_copy));
  // Has to be read before the next line moves the guest away.
  const std::optional<std::string> guest_name = cn(guest->params);
  vevent.add(std::move(*guest));

  auto value_of = [&](std::string_view prop) {
    const Prop* p = chosen->prop(prop);
    return p ? std::string(text::trim(p->value)) : std::string();
  };
  // With the proposed start and end in it, declining a second proposal for another time gets its
  // own Message-ID, while declining the same one again repeats it.
  const std::string seed =
      fmt::format("DECLINECOUNTER\n{}\n{}\n{}\n{}\n{}\n{}\n{}", organizer, value_of("UID"),
                  value_of("RECURRENCE-ID"), value_of("SEQUENCE"), proposer, value_of("DTSTART"),
                  value_of("DTEND"));
  const std::string_view shown = text::trim(title);
  std::string subject = shown.empty() ? std::string("New time declined")
                                      : fmt::format("New time declined: {}", shown);
  std::vector<Component> zones;
  for (const Component* z : children_named(*vcalendar, "VTIMEZONE")) zones.push_back(*z);
  return imip_mail(ImipMessage{
      std::move(subject),
      fmt::format("{} declined the new time you proposed. The meeting keeps its time.", organizer),
      itip("DECLINECOUNTER", std::move(vevent), zones), guest_name, std::string(proposer), seed,
      organizer, "DECLINECOUNTER"});
}

std::string short_date(model::Date date, bool with_year) {
  // The weekday below counts from Monday as 0. Day 0 gives (0 + 10) % 7 = 3, "Thu"; the day before
  // gives (-1 + 10) % 7 = 2, "Wed". A C++ remainder of a negative number can go down to -6, and
  // adding 10 keeps the index from turning negative.
  static constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // 1970-01-01 was a Thursday.
  const int weekday = static_cast<int>(((date.days() % 7) + 10) % 7);
  // The month must be 1 to 12, as it indexes the table less one.
  std::string out = fmt::format("{} {} {}", kDays[weekday], date.day, kMonths[date.month - 1]);
  if (with_year) out += fmt::format(" {}", date.year);
  return out;
}

// Seconds are cut off, not rounded: 09:30:59 shows as "09:30".
std::string clock_text(const model::WallTime& wall) {
  return fmt::format("{:02}:{:02}", wall.hour, wall.minute);
}

Component echo(const Component& source, const std::vector<std::string_view>& names) {
  Component out = Component::make("VEVENT");
  // Walks the wanted names, not the source's lines, so the output follows the caller's order and
  // repeated properties yield one line.
  for (auto name : names)
    if (const ical_edit::Line* line = first_prop_line(source, name)) {
      Prop copy = *line->prop;
      // The parsed name may differ in case from the source; this puts the written form back on the
      // copy.
      copy.name = written_name(*line);
      out.add(std::move(copy));
    }
  // Also applies when the caller didn't ask for SEQUENCE, so the event has one in either case.
  if (out.prop("SEQUENCE") == nullptr) out.add(Prop::make("SEQUENCE", "0"));
  out.add(Prop::make("DTSTAMP", utc_stamp(std::chrono::system_clock::now())));
  return out;
}

std::optional<std::string> cn(const std::vector<Param>& params) {
  for (const Param& p : params) {
    if (!p.is("CN")) continue;
    if (!p.values.empty() && !p.values.front().empty()) return p.values.front();
    // The first CN settles it: when it is empty, a later CN isn't tried and the caller falls back
    // to its own choice.
    return std::nullopt;
  }
  return std::nullopt;
}

std::string itip(std::string_view method, Component vevent, const std::vector<Component>& zones) {
  std::vector<std::string> ids;
  // Gathers the zone names that the outgoing times use. UTC times and dates carry no TZID and add
  // none.
  for (auto name : {"DTSTART", "DTEND", "RECURRENCE-ID"}) {
    const Prop* p = vevent.prop(name);
    if (p == nullptr) continue;
    for (const Param& param : p->params) {
      if (!param.is("TZID")) continue;
      if (!param.values.empty()) ids.push_back(param.values.front());
      // Just the first TZID of a property counts, even when it has no value.
      break;
    }
  }
  Component calendar = Component::make("VCALENDAR");
  calendar.add(Prop::make("PRODID", ical_edit::escape(kProdId)));
  calendar.add(Prop::make("VERSION", "2.0"));
  calendar.add(Prop::make("CALSCALE", "GREGORIAN"));
  calendar.add(Prop::make("METHOD", std::string(method)));
  for (const Component& zone : zones) {
    const Prop* tzid = zone.prop("TZID");
    // The names must match exactly. A proposal in UTC for a meeting that doesn't repeat names no
    // zone, so none of the invitation's definitions are written.
    if (tzid != nullptr && std::ranges::find(ids, tzid->value) != ids.end())
      calendar.push(Node(zone));
  }
  calendar.push(Node(std::move(vevent)));
  std::string out;
  // iCalendar lines end in CRLF on every platform, so the line break is given here explicitly.
  ical_edit::write_nodes({Node(std::move(calendar))}, "\r\n", out);
  return out;
}

Result<compose::Built> imip_mail(ImipMessage message) {
  std::string seed;
  // A given seed makes the Message-ID repeatable; without one the clock and the calendar text make
  // it differ between mails.
  if (message.id_seed) {
    seed = std::move(*message.id_seed);
  } else {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    // A clock set before 1970 counts as 0. The calendar text has to be read here, before it is
    // moved into its body part below.
    seed = std::to_string(std::max<int64_t>(0, nanos)) + message.calendar;
  }
  // Searches from the right because a quoted local part may itself contain an @.
  const auto at = message.sender.rfind('@');
  // A sender without @ still gets a well-formed ID; .invalid is a reserved top-level domain that
  // belongs to nobody.
  const std::string host =
      at == std::string_view::npos ? "vorel.invalid" : std::string(message.sender.substr(at + 1));
  const std::string id = compose::sha256_hex(seed).substr(0, 24) + "@" + host;
  std::vector<compose::TextBody> bodies;
  // The order counts: in multipart/alternative the later part is the preferred one, so calendar
  // programs pick the calendar and others fall back to the text. The method parameter has to agree
  // with the METHOD line, which is why the callers give itip and the message the same word.
  bodies.push_back({"plain", std::move(message.text), {}});
  bodies.push_back(
      {"calendar", std::move(message.calendar), {{"method", std::string(message.method)}}});
  return compose::build_alternatives(message.sender, message.recipient_name, message.recipient,
                                     message.subject, id, bodies);
}

}  // namespace vorel::calendar::rsvp
