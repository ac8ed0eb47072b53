// Building a message's invitation cards: one card per meeting the message speaks of, filled from
// the invitation, the earlier and later versions the account's mail holds, and the user's
// calendars. Reads the store on the connection it is given and writes nothing.
#include "core/content/calendar/card/card.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/base/text/unicode.h"
#include "core/content/calendar/add/add.h"
#include "core/content/calendar/card/texts.h"
#include "core/content/calendar/event_detail/event_detail.h"
#include "core/content/calendar/invitation/history.h"
#include "core/content/calendar/remove/rules.h"
#include "core/content/compose/addresses.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/calendar/update/update.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/data/store/invitations/card_facts.h"
#include "core/data/store/invitations/invitations.h"

namespace vorel::calendar::card {

namespace {

using invitation::Invitation;
using invitation::Method;
using model::EventData;
using model::Moment;
using model::Span;
using store::invitations::StoredEvent;

// sender_notes hands this to the store's has_written_to, so recipient fields are split by the same
// parser that compose uses.
std::vector<std::string> recipients_of(std::string_view field) {
  std::vector<std::string> out;
  for (auto& a : compose::parse_addresses(field)) out.push_back(std::move(a.address));
  return out;
}

// Picks the event without a recurrence id, which stands for the whole series, else the first one.
// The list must not be empty, since front() is then undefined; the result refers into the list and
// lives no longer than it.
const EventData& lead_of(const std::vector<EventData>& events) {
  auto it = std::find_if(events.begin(), events.end(),
                         [](const EventData& e) { return !e.recurrence_id; });
  return it != events.end() ? *it : events.front();
}

std::optional<Answer> answer_of(std::optional<model::Response> r) {
  // No response at all stays empty, which is different from NeedsAction: that one becomes the
  // explicit answer NotAnswered.
  if (!r) return std::nullopt;
  switch (*r) {
    case model::Response::NeedsAction:
      return Answer::NotAnswered;
    case model::Response::Accepted:
      return Answer::Accepted;
    case model::Response::Tentative:
      return Answer::Maybe;
    case model::Response::Declined:
      return Answer::Declined;
    case model::Response::Delegated:
      return Answer::Delegated;
  }
  return std::nullopt;
}

// The start of a span as the recurrence id of the occurrence it places.
Moment start_moment(const Span& span) {
  if (const auto* a = std::get_if<Span::AllDay>(&span.value)) return Moment{a->start};
  return Moment{std::get<Span::Timed>(span.value).start};
}

// The local date of a span's start.
model::Date local_day(const Span& span, model::Zone here) {
  // An all-day date is taken as it stands, because shifting it through a zone could move it to a
  // neighbouring day. Only timed starts are converted to the user's zone.
  if (const auto* a = std::get_if<Span::AllDay>(&span.value)) return a->start;
  return tz::wall(std::get<Span::Timed>(span.value).start.instant(here), here, here).date;
}

// The local date a recurrence id names.
model::Date moment_day(const Moment& m, model::Zone here) {
  if (m.is_date()) return m.date();
  const auto& local = std::get<model::Local>(m.value);
  return tz::wall(local.instant(here), here, here).date;
}

// Whether the user's calendar still holds the cancelled meeting or occurrence.
Result<bool> held(store::Connection& conn, const EventData& event, const Context& context,
                  model::Zone here) {
  // The store's event is preferred, and the account's added copy is read only when the store has
  // none. Both lookups take the same recurrence id, where empty means the series or single
  // meeting.
  auto copy_of = [&](const std::optional<Moment>& rid) -> Result<std::optional<StoredEvent>> {
    VOREL_ASSIGN(auto stored,
                 store::invitations::stored_event(conn, event.uid, rid, std::nullopt, here));
    if (stored) return stored;
    return store::added::added_event(conn, context.account, event.uid, rid, here);
  };
  auto live = [](const std::optional<StoredEvent>& c) {
    return c && c->event.status != model::EventStatus::Cancelled;
  };
  VOREL_ASSIGN(auto own, copy_of(event.recurrence_id));
  // A copy kept for exactly this occurrence settles the matter, even when it is cancelled and so
  // not held. The series is consulted only for an occurrence that has no copy of its own.
  if (!event.recurrence_id || own) return live(own);
  VOREL_ASSIGN(auto series, copy_of(std::nullopt));
  // A copy that does not repeat has no occurrence to take out: removing one would leave the
  // meeting in the calendar and be told as already gone, so it is not held as an occurrence.
  if (!live(series) || !series->event.recurrence) return false;
  const Moment& rid = *event.recurrence_id;
  auto span = series::occurrence_span(series->event.span, rid, here);
  if (!span) return false;
  model::Bounds b = span->bounds(here);
  int64_t from, to;
  // Day numbers times 86400 ignore the user's zone, so these bounds can be off by the zone's
  // offset. The day added on each side of the window below is wider than that, and keeps the
  // occurrence inside it.
  if (const auto* d = std::get_if<model::Bounds::Days>(&b.value)) {
    from = int64_t{d->start} * 86400;
    to = int64_t{d->end} * 86400;
  } else {
    const auto& i = std::get<model::Bounds::Instants>(b.value);
    from = i.start.seconds;
    to = i.end.seconds;
  }
  series::Horizon window{model::Instant{from - 86400, 0}.clamped(),
                         model::Instant{to + 86400, 0}.clamped(), here};
  for (const auto& o : series::place(series->event, {}, window)) {
    if (o.event) continue;
    Moment start = start_moment(o.span);
    // The conditional applies to the whole "or": when either side is only a date, the dates are
    // compared, otherwise the start must name the same moment as the recurrence id. The window is
    // wider than the occurrence, so neighbouring dates can turn up and must be told apart here.
    if (rid.is_date() || start.is_date() ? start.date() == rid.date() : start.names(rid, here))
      return true;
  }
  return false;
}

Card reply_card(const Invitation& inv, const std::vector<EventData>& chosen,
                const Context& context) {
  ReplyCard out;
  // These defaults give "Someone replied" when the reply lists no attendee. Otherwise the first
  // attendee is taken as the one who answered.
  std::string who = "Someone", verb = "replied";
  if (!inv.event.attendees.empty()) {
    const auto& a = inv.event.attendees.front();
    who = name(a.person, context.addresses, false);
    switch (a.response) {
      case model::Response::NeedsAction:
        verb = "replied";
        break;
      case model::Response::Accepted:
        verb = "accepted";
        break;
      case model::Response::Tentative:
        verb = "said maybe";
        break;
      case model::Response::Declined:
        verb = "declined";
        break;
      case model::Response::Delegated:
        verb = "delegated";
        break;
    }
    std::string comment(text::trim(a.comment));
    if (!comment.empty()) out.comment = std::move(comment);
  }
  out.headline = fmt::format("{} {}", who, verb);
  std::optional<std::string> day;
  std::string title;
  // The day comes only from the chosen events, while the title can also fall back to the reply's
  // own. A reply for a meeting with no stored events therefore shows its title without a day.
  if (!chosen.empty()) {
    const EventData& lead = lead_of(chosen);
    day = date(local_day(lead.span, zone_of(context)), context);
    title = std::string(text::trim(lead.title));
  }
  if (title.empty()) title = std::string(text::trim(inv.event.title));
  if (!title.empty() && day)
    out.about = fmt::format("{} · {}", title, *day);
  else if (!title.empty())
    out.about = title;
  else
    out.about = day.value_or("(no title)");
  return out;
}

// What the parts of one event card read: the invitation, the occurrence shown and the meeting's
// history as the store holds it.
struct Facts {
  // Apart from the zone, the method and the warned flag, the members are references to the
  // arguments and locals of event(), so a Facts must not outlive that call. The stored copy is
  // passed separately because answering replaces it.
  store::Connection& conn;
  const Invitation& inv;
  const std::vector<EventData>& own;
  const std::vector<EventData>& chosen;
  const Context& context;
  model::Zone here;
  Method method;
  const Shown& shown;
  const std::optional<Moment>& shown_rid;
  const EventData& matching;
  const vorel::model::Account& account;
  const update::History& hist;
  bool warned;  // from someone other than the organizer or a guest
};

// The occurrence shown and its time.
void shown_time(EventCard& card, const Shown& shown, const Context& context, model::Zone here) {
  // Without a span both the time and the other zone's line stay unset.
  if (!shown.span) return;
  card.when = when_text(when_parts(*shown.span, context));
  // The second line appears only for timed events for which own_clock yields a zone. It shows the
  // same two instants on that zone's clock, followed by its city.
  if (const auto* t = std::get_if<Span::Timed>(&shown.span->value))
    if (auto zone = detail::own_clock(shown.event, t->start.instant(here), here)) {
      model::WallTime s = tz::wall(t->start.instant(here), *zone, here);
      model::WallTime e = tz::wall(t->end.instant(here), *zone, here);
      card.elsewhere = fmt::format("{} {}", detail::range(s, e), detail::city(zone->name()));
    }
}

// The version of the shown occurrence the message carries, else its series, else the invitation.
const EventData& matching_of(const Invitation& inv, const std::vector<EventData>& own,
                             const Shown& shown) {
  // Two empty recurrence ids compare equal, so a shown series finds the message's series in this
  // first search. The second search serves a shown occurrence for which the message has no version
  // of its own.
  auto it = std::find_if(own.begin(), own.end(), [&](const EventData& e) {
    return e.recurrence_id == shown.event.recurrence_id;
  });
  if (it == own.end())
    it = std::find_if(own.begin(), own.end(), [](const EventData& e) { return !e.recurrence_id; });
  // The result refers into the message's events or the invitation, so both must outlive it.
  return it != own.end() ? *it : inv.event;
}

// The stored copy of the shown occurrence, else of its series.
Result<std::optional<StoredEvent>> shown_copy(store::Connection& conn, const Invitation& inv,
                                              const std::vector<EventData>& chosen,
                                              const std::optional<Moment>& shown_rid,
                                              model::Zone here) {
  // No account is given here, whereas answering reads again with the context's account and
  // replaces this copy. For cards that can't be answered, this one decides the answer shown.
  VOREL_ASSIGN(auto copy, store::invitations::stored_event(conn, inv.event.uid, shown_rid,
                                                           std::nullopt, here));
  // The series' copy stands in only when an occurrence was asked for and there are events to draw
  // the card from.
  if (!copy && shown_rid && !chosen.empty()) {
    VOREL_ASSIGN(copy, store::invitations::stored_event(conn, inv.event.uid, std::nullopt,
                                                        std::nullopt, here));
  }
  return copy;
}

// The meeting's other versions in the account's mail.
Result<update::History> history_of(store::Connection& conn, const Invitation& inv,
                                   const Shown& shown, const Context& context, model::Zone here) {
  VOREL_ASSIGN(
      update::History hist,
      update::history(update::UpdateContext{conn, context.blobs, context.sender, context.addresses,
                                            context.account, context.message, here},
                      inv));

  // A cancelled copy of the shown occurrence tells of a cancellation the mail has not.
  if (!hist.newer && !inv.event.recurrence_id && shown.event.recurrence_id &&
      inv.method != Method::Cancel) {
    VOREL_ASSIGN(auto occ, store::invitations::stored_event(
                               conn, inv.event.uid, shown.event.recurrence_id, std::nullopt, here));
    // A copy from a source other than Graph counts only if its sequence is not behind the
    // invitation's: cancelled at sequence 1 is ignored for an invitation at 2, but cancelled at 2
    // counts. For Graph copies the sequence isn't compared.
    if (occ && occ->event.status == model::EventStatus::Cancelled &&
        !(occ->source != model::CalendarSource::Graph && occ->event.sequence < inv.event.sequence))
      hist.newer = Method::Cancel;
  }
  return hist;
}

// What an update changed since the version before it.
Changes changes_of(const Facts& f, EventCard& card) {
  // The changes stay empty for other methods, for an invitation that has been superseded, and when
  // either side yields no lines to compare. They go onto the card and are also returned, because
  // version_note speaks of the title or description only when nothing here changed.
  Changes changed;
  if ((f.method == Method::Request || f.method == Method::Add) && !f.hist.newer) {
    auto before = Lines::of(f.hist.previous, f.context);
    auto after = Lines::of(f.chosen, f.context);
    if (before && after) changed = changes(*before, *after);
  }
  card.when_change = changed.when;
  card.location_change = changed.location;
  card.repeat_change = changed.repeat;
  card.meeting_change = changed.link;
  return changed;
}

// The method's note.
void method_note(const Facts& f, EventCard& card) {
  const Invitation& inv = f.inv;
  // Falls from the trimmed name to the address and then to "A guest", so the note always has a
  // subject.
  auto first_attendee = [&]() -> std::string {
    if (inv.event.attendees.empty()) return "A guest";
    const auto& p = inv.event.attendees.front().person;
    std::string n(text::trim(p.name));
    return !n.empty() ? n : !p.address.empty() ? p.address : "A guest";
  };
  switch (f.method) {
    case Method::Add:
      card.notes.push_back({"Adds dates to a repeating event", false});
      break;
    case Method::Cancel:
      card.notes.push_back({"Cancelled by the organizer", true});
      break;
    case Method::Counter: {
      std::string guest = "A guest";
      // The proposer is looked up with the message's sender, not simply taken as the first
      // attendee. The comment below does come from the first attendee, and gives a note such as:
      // Ann proposed this new time: "After lunch".
      if (const auto* p = update::proposer(inv.event, f.context.sender)) {
        std::string n(text::trim(p->person.name));
        guest = !n.empty() ? n : !p->person.address.empty() ? p->person.address : guest;
      }
      std::string note = fmt::format("{} proposed this new time", guest);
      if (!inv.event.attendees.empty()) {
        const std::string& comment = inv.event.attendees.front().comment;
        if (!text::trim(comment).empty()) note = fmt::format("{}: \"{}\"", note, comment);
      }
      card.notes.push_back({std::move(note), false});
      break;
    }
    case Method::DeclineCounter:
      card.notes.push_back({"The organizer kept the original time", false});
      break;
    case Method::Refresh:
      card.notes.push_back(
          {fmt::format("{} asked for the latest version", first_attendee()), false});
      break;
    // Methods not listed, such as Request and Publish, add no note of their own.
    default:
      break;
  }
}

// The version note.
void version_note(const Facts& f, const Changes& changed, EventCard& card) {
  const update::History& hist = f.hist;
  // A newer version outranks any account of what this one changed. The note about changes is
  // reached only when an earlier version exists and the time, place, repeat and link lines show no
  // change.
  if (hist.newer) {
    card.notes.push_back({*hist.newer == Method::Cancel
                              ? "The organizer has since cancelled this meeting"
                              : "There's a newer version of this invitation",
                          false});
  } else if ((f.method == Method::Request || f.method == Method::Add) && changed.is_empty() &&
             !hist.previous.empty()) {
    // The earlier version with the same recurrence id is the fair comparison, so an occurrence
    // isn't measured against its series when its own version is at hand. front() is valid because
    // the condition above requires a non-empty history.
    auto same = std::find_if(hist.previous.begin(), hist.previous.end(), [&](const EventData& e) {
      return e.recurrence_id == f.inv.event.recurrence_id;
    });
    const EventData& before = same != hist.previous.end() ? *same : hist.previous.front();
    // Both sides are trimmed, so a difference in surrounding white space alone produces no note.
    bool title = text::trim(before.title) != text::trim(f.inv.event.title);
    bool description = text::trim(before.description) != text::trim(f.inv.event.description);
    if (title || description)
      card.notes.push_back({fmt::format("The organizer changed {}",
                                        title && description ? "the title and the description"
                                        : title              ? "the title"
                                                             : "the description"),
                            false});
  }
}

// The warnings about who sent the message.
Result<void> sender_notes(const Facts& f, EventCard& card) {
  const Context& context = f.context;
  if (f.hist.not_from_organizer)
    card.notes.push_back({"This isn't from the meeting's organizer", true});
  if (f.hist.not_from_guest) {
    // The organizer is looked up only to choose the wording: if one is known the sender can be
    // called a stranger to the meeting, otherwise the note says there was no copy to check
    // against.
    VOREL_ASSIGN(auto organizer,
                 update::organizer(f.conn, context.account, context.addresses, f.inv.event.uid));
    card.notes.push_back({organizer ? "This isn't from one of the meeting's guests"
                                    : "Vorel has no copy of this meeting to check this proposal "
                                      "against",
                          true});
  }
  if (f.method != Method::Cancel) {
    // The address checked is the organizer named by the matching version, and the message's sender
    // only when that version names none. An invitation passed on by an assistant is thus judged by
    // its organizer.
    std::string check =
        f.matching.organizer ? f.matching.organizer->address : std::string(context.sender);
    // A sender without an address is one the user cannot have written to.
    if (!is_me(check, context.addresses)) {
      VOREL_ASSIGN(bool written, store::cards::has_written_to(f.conn, check, recipients_of));
      if (!written) card.notes.push_back({"You haven't written to this sender before", true});
    }
  }
  return {};
}

// Answering, with the offers and the remembered answer of answerable cards. Answering reads the
// account's own copy into `copy`, and the occurrence the remembered answer is for into
// `answered`.
Result<std::optional<store::invitations::RememberedAnswer>> answering(
    const Facts& f, std::optional<StoredEvent>& copy, std::optional<Moment>& answered,
    EventCard& card) {
  const Invitation& inv = f.inv;
  const Context& context = f.context;
  const model::Zone here = f.here;
  const Method method = f.method;
  bool own_meeting =
      inv.event.organizer &&
      text::ascii_iequals(text::trim(inv.event.organizer->address), text::trim(f.account.address));
  bool user_invited = std::any_of(inv.event.attendees.begin(), inv.event.attendees.end(),
                                  [](const model::Attendee& a) { return a.is_me; });
  // A Request can be answered even if the user isn't among its attendees, but Add and Publish need
  // an attendee marked as the user. A warning, a newer version or the user's own meeting rules out
  // answering for every method.
  bool answerable = !f.warned && !f.hist.newer && !own_meeting &&
                    (method == Method::Request ||
                     ((method == Method::Add || method == Method::Publish) && user_invited));
  std::optional<store::invitations::RememberedAnswer> remembered;
  // Returning here leaves the caller's copy and occurrence as they were, so the answer shown then
  // rests on shown_copy and the shown recurrence id.
  if (!answerable) return remembered;
  Answering a;
  a.uid = inv.event.uid;
  a.message_id = context.message;
  if (inv.event.organizer) a.organizer = name(*inv.event.organizer, {}, true);
  bool repeats = std::any_of(f.chosen.begin(), f.chosen.end(),
                             [](const EventData& e) { return e.recurrence.has_value(); });
  // An occurrence is named when the message is about one or when the chosen events repeat. The
  // flag records which: it is true when the message itself names one occurrence, and series_answer
  // reads it to decide whether the series has an answer of its own.
  if (f.shown.span && (inv.event.recurrence_id || repeats)) {
    a.occurrence = Occurrence{date(local_day(*f.shown.span, here), context),
                              inv.event.recurrence_id.has_value()};
    a.recurrence_id = f.shown_rid;
  }
  VOREL_ASSIGN(auto offered, add::offers(f.conn, inv, context));
  card.adding = offered.add;
  card.updating = offered.update;
  // A series shown at its first occurrence names no occurrence, yet an answer to only that
  // occurrence is kept under the series' start, as answering names it.
  answered = a.recurrence_id;
  if (!answered && repeats && f.shown.span) answered = start_moment(*f.shown.span);
  // The lookup uses the occurrence settled just above, so that step has to come first. The caller
  // passes the same value on when it works out the answer to show.
  VOREL_ASSIGN(remembered, store::invitations::remembered_answer(f.conn, context.account,
                                                                 inv.event.uid, answered));
  // This replaces the copy read earlier with the one belonging to the context's account, and
  // leaves it empty if that account has none.
  VOREL_ASSIGN(copy, store::invitations::stored_event(f.conn, inv.event.uid, a.recurrence_id,
                                                      context.account, here));
  // An occurrence without its own copy falls back to its series, but only when the chosen events
  // repeat.
  if (!copy && a.recurrence_id && repeats) {
    VOREL_ASSIGN(copy, store::invitations::stored_event(f.conn, inv.event.uid, std::nullopt,
                                                        context.account, here));
  }
  // Only timed meetings offer proposals, and these carry the present start and end in epoch
  // seconds. The copy must be read by now, since takes_proposals looks into it.
  if (f.shown.span && !f.shown.span->is_all_day()) {
    const auto& t = std::get<Span::Timed>(f.shown.span->value);
    VOREL_ASSIGN(bool taken, takes_proposals(f.conn, inv.takes_proposals, copy, context.blobs));
    a.proposals = Proposals{taken, t.start.instant(here).seconds, t.end.instant(here).seconds};
  }
  card.answering = std::move(a);
  return remembered;
}

// The series' own answer, beside the shown date's, for a card that may answer the whole series:
// an answer to one date is not the series'.
Result<std::optional<Answer>> series_answer(const Facts& f, const EventCard& card) {
  const auto& a = card.answering;
  // Relies on answering having filled the card first. A card that can't be answered, names no
  // occurrence or is about one occurrence only gets no separate series answer.
  if (!a || !a->occurrence || a->occurrence->one_occurrence) return std::optional<Answer>();
  // The empty recurrence id in both lookups and in the current version asks for the series itself,
  // so an answer to the shown date isn't reported as the answer to all of them.
  VOREL_ASSIGN(auto remembered, store::invitations::remembered_answer(f.conn, f.context.account,
                                                                      a->uid, std::nullopt));
  VOREL_ASSIGN(auto copy, store::invitations::stored_event(f.conn, a->uid, std::nullopt,
                                                           f.context.account, f.here));
  store::invitations::Current current{f.own, std::nullopt};
  return answer_of(store::invitations::shown_answer(copy, remembered, current, f.here));
}

// Removal of a cancelled meeting the calendar still holds.
Result<void> removing(const Facts& f, EventCard& card) {
  if (f.method != Method::Cancel || f.hist.newer) return {};
  const Invitation& inv = f.inv;
  const Context& context = f.context;
  VOREL_ASSIGN(bool holds, held(f.conn, inv.event, context, f.here));
  // Holds the rule that forbids removal, as a value: a refusal only withholds the offer, and the
  // rest of the card is still built.
  std::optional<Error> refused;
  if (holds && !f.warned) {
    VOREL_ASSIGN(refused, remove::refusal(f.conn, inv.event.uid, inv.event.recurrence_id,
                                          context.account, f.here));
  }
  // There are three outcomes. A held meeting with no warning or refusal gets the removal offer, a
  // held one with either gets nothing, and one that isn't held may get a note.
  if (holds && !f.warned && !refused) {
    Removing r{context.message, std::nullopt, inv.event.uid, inv.event.recurrence_id, std::nullopt};
    if (inv.event.recurrence_id)
      r.day = date(moment_day(*inv.event.recurrence_id, f.here), context);
    if (inv.event.organizer) r.owner = name(*inv.event.organizer, context.addresses, true);
    card.removing = std::move(r);
  } else if (!holds) {
    // The note is given only when the account's calendar is on, since with it off a missing copy
    // says nothing about the user's plans.
    VOREL_ASSIGN(bool on, store::calendar::account_calendar_on(f.conn, context.account));
    if (on) card.notes.push_back({"Not in your calendar", false});
  }
  return {};
}

// A guest's counter-proposal; whether the organizer has answered it.
Result<bool> counter_proposal(const Facts& f, EventCard& card) {
  bool counter_answered = false;
  // False here also covers messages that aren't proposals. free_time reads the flag only for
  // Counter, so the other methods aren't affected.
  if (f.method != Method::Counter || f.warned || f.hist.newer) return counter_answered;
  const Invitation& inv = f.inv;
  const Context& context = f.context;
  VOREL_ASSIGN(auto series,
               store::invitations::stored_series(f.conn, inv.event.uid, context.account));
  // Without a stored series, the versions from the mail supply the current time that is set beside
  // the proposed one.
  if (series.empty()) series = f.hist.previous;
  // A proposal for one date is compared with that date's time, not with the series' first. If the
  // series has no such occurrence the list is emptied, so that no other date's time is shown as
  // the current one.
  if (inv.event.recurrence_id && !series.empty()) {
    auto one = series::occurrence(series, *inv.event.recurrence_id, f.here);
    series = one ? std::vector<EventData>{*one} : std::vector<EventData>{};
  }
  VOREL_ASSIGN(auto organizer,
               update::organizer(f.conn, context.account, context.addresses, inv.event.uid));
  bool is_organizer =
      organizer && text::ascii_iequals(text::trim(*organizer), text::trim(f.account.address));
  VOREL_ASSIGN(auto reply, store::invitations::calendar_answer_to(f.conn, context.message));
  counter_answered = reply.has_value();
  Proposed p;
  const auto* proposer = update::proposer(inv.event, context.sender);
  p.proposer = "A guest";
  if (proposer) {
    std::string n(text::trim(proposer->person.name));
    p.proposer = !n.empty()                          ? n
                 : !proposer->person.address.empty() ? proposer->person.address
                                                     : p.proposer;
    p.address = std::string(text::trim(proposer->person.address));
  }
  p.uid = inv.event.uid;
  p.recurrence_id = inv.event.recurrence_id;
  // The message id is filled in only when the user's account is the organizer and no answer has
  // been given yet.
  if (is_organizer && !counter_answered) p.message_id = context.message;
  if (auto lines = Lines::of(series, context)) p.current = when_text({lines->date, lines->range});
  p.declined = counter_answered;
  card.proposed = std::move(p);
  return counter_answered;
}

// Availability, for meetings still to come.
Result<void> free_time(const Facts& f, bool counter_answered, EventCard& card) {
  const Method method = f.method;
  // A proposal asks for the user's time only until it is answered, which is why counter_proposal
  // has to run before this.
  bool asks_time = method == Method::Request || method == Method::Add ||
                   method == Method::Publish || (method == Method::Counter && !counter_answered);
  // The comparison is with the meeting's end, so one already under way still gets its
  // availability. The clock's count is compared with epoch seconds, so the context's time must be
  // in seconds.
  if (f.shown.span && !f.hist.newer && asks_time &&
      f.context.now.time_since_epoch().count() <
          invitation::end_of(*f.shown.span, f.here).seconds) {
    VOREL_ASSIGN(auto free, availability(f.conn, f.inv.event.uid, *f.shown.span,
                                         f.shown.event.title, f.context));
    // An empty result means no calendar is shown, and the card then keeps both the line and the
    // strip unset.
    if (free) {
      card.free = std::move(free->line);
      card.strip = std::move(free->strip);
    }
  }
  return {};
}

// The heading and the meeting's own lines.
Result<void> describe(const Facts& f, EventCard& card) {
  const Method method = f.method;
  const Shown& shown = f.shown;
  const Context& context = f.context;
  // The label is told whether an earlier version exists, so the heading can differ between a first
  // invitation and an update.
  card.label = std::string(label(method, !f.hist.previous.empty()));
  // This is what the title is compared with. For a proposal the stored series is preferred to the
  // mail's versions, and it also supplies the guest list below.
  std::vector<EventData> reference = f.hist.previous;
  if (method == Method::Counter) {
    VOREL_ASSIGN(auto series,
                 store::invitations::stored_series(f.conn, f.inv.event.uid, std::nullopt));
    if (!series.empty()) reference = std::move(series);
  }
  card.title = title(method, shown.event, reference);
  card.cancelled = method == Method::Cancel || shown.event.status == model::EventStatus::Cancelled;
  if (!f.chosen.empty()) card.repeat = repeat(lead_of(f.chosen));
  card.location = location(shown.event);
  // An outdated invitation gets no join link, since a newer version may have moved or cancelled
  // the meeting.
  if (!f.hist.newer) card.join = join(shown.event, shown.span, context);
  if (shown.event.organizer)
    card.organizer = name(*shown.event.organizer, context.addresses, false);
  // A proposal names only the guest who sent it; the meeting's guests are the meeting's.
  const EventData& people =
      method == Method::Counter && !reference.empty() ? lead_of(reference) : shown.event;
  card.guests = guests(people, context.addresses);
  card.outdated = f.hist.newer.has_value();
  return {};
}

}  // namespace

// Parsing runs with exceptions off, so broken JSON yields a value that is not an object and counts
// as allowing proposals. Only a literal false forbids them: a missing key, null or the string
// "false" all give true.
bool graph_takes_proposals(std::string_view raw) {
  const nlohmann::json v = nlohmann::json::parse(raw, nullptr, false);
  if (!v.is_object()) return true;
  auto it = v.find("allowNewTimeProposals");
  return it == v.end() || !it->is_boolean() || it->get<bool>();
}

Result<bool> takes_proposals(store::Connection& conn, bool invitation_allows,
                             const std::optional<StoredEvent>& copy, const blobs::Blobs& blobs) {
  // The invitation's own refusal wins over any copy. After that only a Graph copy can say no:
  // another source, a copy without a blob or a blob that can't be read all leave proposals
  // allowed.
  if (!invitation_allows) return false;
  if (!copy || copy->source != model::CalendarSource::Graph) return true;
  VOREL_ASSIGN(auto blob, store::event_rows::event_blob(conn, copy->id));
  if (!blob) return true;
  auto raw = blobs.get(*blob);
  if (!raw) return true;
  return graph_takes_proposals(*raw);
}

// The order of the steps matters. The shown occurrence is chosen first, because the copy, the
// history and the matching version depend on it. Then changes_of feeds version_note, answering
// settles the copy and occurrence used for the answer, and counter_proposal feeds free_time. "own"
// holds the message's versions of the meeting, "stored" the events to draw the card from.
Result<Card> event(store::Connection& conn, const Invitation& inv,
                   const std::vector<EventData>& own, const std::vector<EventData>& stored,
                   const Context& context) {
  model::Zone here = zone_of(context);
  EventCard card;
  // A mail without a start (a decline of a proposal, say) that no calendar holds, as for a guest
  // whose calendar is off, is drawn from the version the meeting's mail last told, not from
  // nothing: the meeting keeps its title and time.
  std::vector<EventData> chosen = stored;
  if (chosen.empty() && !inv.has_start) {
    VOREL_ASSIGN(update::History told,
                 update::history(
                     update::UpdateContext{conn, context.blobs, context.sender, context.addresses,
                                           context.account, context.message, here},
                     inv));
    chosen = std::move(told.previous);
    // Narrows the series to the occurrence the message names. If it isn't found the list becomes
    // empty, and the card is drawn from the invitation alone.
    if (inv.event.recurrence_id && !chosen.empty()) {
      auto one = series::occurrence(chosen, *inv.event.recurrence_id, here);
      chosen = one ? std::vector<EventData>{*one} : std::vector<EventData>{};
    }
  }

  Shown shown = next(chosen, inv.event, context);
  shown_time(card, shown, context, here);
  // An occurrence computed from a series is identified by its start: the one at 09:00 on the 12th
  // gets that moment as its id. Otherwise the event's own recurrence id is used, which is empty
  // for a whole series or a single meeting.
  const std::optional<Moment> shown_rid = shown.computed && shown.span
                                              ? std::optional(start_moment(*shown.span))
                                              : shown.event.recurrence_id;
  const EventData& matching = matching_of(inv, own, shown);
  VOREL_ASSIGN(auto account, store::accounts::account(conn, context.account));
  VOREL_ASSIGN(auto copy, shown_copy(conn, inv, chosen, shown_rid, here));
  VOREL_ASSIGN(update::History hist, history_of(conn, inv, shown, context, here));
  const Facts f{.conn = conn,
                .inv = inv,
                .own = own,
                .chosen = chosen,
                .context = context,
                .here = here,
                .method = inv.method,
                .shown = shown,
                .shown_rid = shown_rid,
                .matching = matching,
                .account = account,
                .hist = hist,
                .warned = hist.not_from_organizer || hist.not_from_guest};

  Changes changed = changes_of(f, card);
  method_note(f, card);
  version_note(f, changed, card);
  VOREL_TRY(sender_notes(f, card));
  std::optional<Moment> answered = shown_rid;  // the occurrence whose answer the card shows
  // May replace both the copy and the answered occurrence, so the answer further down must be
  // worked out after this call.
  VOREL_ASSIGN(auto remembered, answering(f, copy, answered, card));
  VOREL_TRY(removing(f, card));
  VOREL_ASSIGN(bool counter_answered, counter_proposal(f, card));
  VOREL_TRY(free_time(f, counter_answered, card));

  // The answer shown.
  if (f.method != Method::Cancel && !f.warned && !hist.newer) {
    // Cancelled, warned and outdated cards reach neither answer. The series' answer reads what
    // answering put on the card.
    store::invitations::Current current{own, answered};
    card.answer = answer_of(store::invitations::shown_answer(copy, remembered, current, here));
    VOREL_ASSIGN(card.series_answer, series_answer(f, card));
  }
  VOREL_TRY(describe(f, card));
  return Card{std::move(card)};
}

// Invitations are grouped by uid, so a message with a series and some changed dates gives one card
// for the meeting. The lead event of a group decides which invitation, and so which method, the
// card follows.
Result<std::vector<Card>> cards(store::Connection& conn, std::span<const Invitation> invitations,
                                const Context& context) {
  std::vector<Card> out;
  if (invitations.empty()) return out;
  model::Zone here = zone_of(context);
  std::vector<EventData> events;
  for (const Invitation& inv : invitations) events.push_back(inv.event);
  for (auto& [uid, group] : series::group(std::move(events))) {
    const EventData& lead = lead_of(group);
    // The recurrence id has to match as well as the uid, because several invitations can share a
    // uid. The search should find one, since the events were copied from these invitations; if it
    // doesn't, the whole call fails instead of leaving out a card.
    auto inv = std::find_if(invitations.begin(), invitations.end(), [&](const Invitation& i) {
      return i.event.uid == uid && i.event.recurrence_id == lead.recurrence_id;
    });
    if (inv == invitations.end())
      return std::unexpected(Error::other(fmt::format("no invitation for meeting {}", uid)));
    std::vector<EventData> chosen = group;
    // A message without a start can't place the meeting, so the stored series replaces the
    // message's events, narrowed to one date if the lead names one. This can leave the list empty,
    // which both reply_card and event allow for.
    if (!inv->has_start) {
      VOREL_ASSIGN(chosen, store::invitations::stored_series(conn, uid, std::nullopt));
      if (lead.recurrence_id && !chosen.empty()) {
        auto one = series::occurrence(chosen, *lead.recurrence_id, here);
        chosen = one ? std::vector<EventData>{*one} : std::vector<EventData>{};
      }
    }
    if (inv->method == Method::Reply) {
      out.push_back(reply_card(*inv, chosen, context));
      continue;
    }
    // The group goes in as the message's own versions and the chosen events as those to draw. The
    // two are equal when the invitation has a start.
    VOREL_ASSIGN(Card card, event(conn, *inv, group, chosen, context));
    out.push_back(std::move(card));
  }
  return out;
}

}  // namespace vorel::calendar::card
