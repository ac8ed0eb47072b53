// Building iTIP replies and the iMIP mails that carry them.
#include "core/calendar/rsvp/imip.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/calendar/ical/ical.h"
#include "core/text/unicode.h"

namespace vorel::calendar::rsvp {

namespace {

using ical_edit::Node;

Error plain(std::string text) { return Error::other(std::move(text)); }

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

std::vector<const Component*> children_named(const Component& parent, std::string_view name) {
  std::vector<const Component*> out;
  for (const Component* c : parent.components())
    if (c->name == name) out.push_back(c);
  return out;
}

const Component* first_vcalendar(const ical_edit::Object& object) {
  for (const Node& n : object.nodes)
    if (const Component* c = n.component(); c && c->name == "VCALENDAR") return c;
  return nullptr;
}

// The occurrence of a series that its invitation holds no VEVENT for: the main VEVENT without
// its repeats, at that start.
Component occurrence_of(const Component& master, const model::Moment& occurrence) {
  Component out = master;
  for (auto name : {"RRULE", "RDATE", "EXDATE", "EXRULE", "DTEND"}) out.remove(name);
  out.remove("RECURRENCE-ID");
  out.remove("DTSTART");
  out.add(Prop::moment("RECURRENCE-ID", occurrence));
  out.add(Prop::moment("DTSTART", occurrence));
  return out;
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

}  // namespace

Result<About> About::of(std::string_view calendar, const std::optional<model::Moment>& occurrence,
                        model::Zone zone) {
  const auto object = ical_edit::Object::parse(calendar);
  const Component* vcalendar = first_vcalendar(object);
  if (vcalendar == nullptr) return std::unexpected(plain("the invitation holds no calendar"));
  if (const Prop* method = vcalendar->prop("METHOD")) {
    const std::string m = text::ascii_upper(text::trim(method->value));
    if (m != "REQUEST" && m != "PUBLISH" && m != "ADD")
      return std::unexpected(
          plain(fmt::format("this calendar mail is a {}, not an invitation", m)));
  }
  const auto events = children_named(*vcalendar, "VEVENT");
  if (events.empty()) return std::unexpected(plain("the invitation holds no event"));
  auto master_it = std::ranges::find_if(
      events, [](const Component* e) { return e->prop("RECURRENCE-ID") == nullptr; });
  const Component& master = master_it == events.end() ? *events.front() : **master_it;

  std::optional<Component> answered;
  if (!occurrence) {
    answered = master;
  } else {
    ical::ZoneContext zones(*vcalendar);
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
      if (master.prop("RRULE") == nullptr && master.prop("RDATE") == nullptr)
        return std::unexpected(
            plain("This invitation doesn't repeat, so it has no single occurrence to answer."));
      answered = occurrence_of(master, *occurrence);
    }
  }
  const Prop* organizer = answered->prop("ORGANIZER");
  if (organizer == nullptr) organizer = master.prop("ORGANIZER");
  if (organizer == nullptr) return std::unexpected(plain("the invitation names no organizer"));
  auto address = line_address(*organizer);
  if (!address || !one_address(*address))
    return std::unexpected(plain("the invitation's organizer has no address"));

  Prop organizer_line = *organizer;  // it may point into the event moved below
  About about{std::move(*answered), master, std::move(organizer_line), std::move(*address), {}};
  for (const Component* z : children_named(*vcalendar, "VTIMEZONE")) about.zones.push_back(*z);
  return about;
}

std::string About::title() const {
  const Prop* summary = event.prop("SUMMARY");
  return summary ? summary->text() : std::string();
}

Prop About::my_line(const std::vector<std::string>& own_addresses, std::string_view address,
                    Answer answer) const {
  auto mine = [&](const Prop* p) {
    auto a = line_address(*p);
    return a && std::ranges::any_of(own_addresses, [&](const std::string& own) {
             return text::ascii_iequals(text::trim(own), *a);
           });
  };
  std::optional<Prop> line;
  for (const Component* c : {&event, &master}) {
    for (const Prop* p : c->props("ATTENDEE")) {
      if (mine(p)) {
        line = *p;
        break;
      }
    }
    if (line) break;
  }
  if (!line) line = Prop::make("ATTENDEE", fmt::format("mailto:{}", address));
  line->set_param("PARTSTAT", std::string(partstat(answer)));
  for (auto name : {"RSVP", "SCHEDULE-STATUS", "X-RESPONSE-COMMENT"}) line->remove_param(name);
  return std::move(*line);
}

Result<compose::Built> imip_reply(const ReplyRequest& request, model::Zone zone) {
  VOREL_ASSIGN(About about, About::of(request.calendar, request.occurrence, zone));
  Component vevent = echo(
      about.event, {"UID", "RECURRENCE-ID", "SEQUENCE", "DTSTART", "DTEND", "DURATION", "SUMMARY"});
  vevent.add(about.organizer);
  Prop mine = about.my_line(request.own_addresses, request.address, request.answer);
  const std::string name =
      ical_edit::strip_mailto(text::trim(mine.value)).value_or(std::string(request.address));
  vevent.add(std::move(mine));
  const bool commented = request.comment && !text::trim(*request.comment).empty();
  if (commented) vevent.add(Prop::text_value("COMMENT", *request.comment));

  std::string body = fmt::format("{} has {} this invitation.", name, verb(request.answer));
  if (commented) body += "\n\n" + *request.comment;
  const std::string title = about.title();
  std::string subject = title.empty() ? std::string(subject_word(request.answer))
                                      : fmt::format("{}: {}", subject_word(request.answer), title);
  return imip_mail(ImipMessage{
      std::move(subject), std::move(body), itip("REPLY", std::move(vevent), about.zones),
      cn(about.organizer.params), about.organizer_address, std::nullopt, request.address, "REPLY"});
}

Component echo(const Component& source, const std::vector<std::string_view>& names) {
  Component out = Component::make("VEVENT");
  for (auto name : names)
    if (const Prop* p = source.prop(name)) out.add(*p);
  if (out.prop("SEQUENCE") == nullptr) out.add(Prop::make("SEQUENCE", "0"));
  out.add(Prop::make("DTSTAMP", utc_stamp(std::chrono::system_clock::now())));
  return out;
}

std::optional<std::string> cn(const std::vector<Param>& params) {
  for (const Param& p : params) {
    if (!p.is("CN")) continue;
    if (!p.values.empty() && !p.values.front().empty()) return p.values.front();
    return std::nullopt;
  }
  return std::nullopt;
}

std::string itip(std::string_view method, Component vevent, const std::vector<Component>& zones) {
  std::vector<std::string> ids;
  for (auto name : {"DTSTART", "DTEND", "RECURRENCE-ID"}) {
    const Prop* p = vevent.prop(name);
    if (p == nullptr) continue;
    for (const Param& param : p->params) {
      if (!param.is("TZID")) continue;
      if (!param.values.empty()) ids.push_back(param.values.front());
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
    if (tzid != nullptr && std::ranges::find(ids, tzid->value) != ids.end())
      calendar.push(Node(zone));
  }
  calendar.push(Node(std::move(vevent)));
  std::string out;
  ical_edit::write_nodes({Node(std::move(calendar))}, "\r\n", out);
  return out;
}

Result<compose::Built> imip_mail(ImipMessage message) {
  std::string seed;
  if (message.id_seed) {
    seed = std::move(*message.id_seed);
  } else {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    seed = std::to_string(std::max<int64_t>(0, nanos)) + message.calendar;
  }
  const auto at = message.sender.rfind('@');
  const std::string host =
      at == std::string_view::npos ? "vorel.invalid" : std::string(message.sender.substr(at + 1));
  const std::string id = compose::sha256_hex(seed).substr(0, 24) + "@" + host;
  std::vector<compose::TextBody> bodies;
  bodies.push_back({"plain", std::move(message.text), {}});
  bodies.push_back(
      {"calendar", std::move(message.calendar), {{"method", std::string(message.method)}}});
  return compose::build_alternatives(message.sender, message.recipient_name, message.recipient,
                                     message.subject, id, bodies);
}

}  // namespace vorel::calendar::rsvp
