// Answering invitations by mail: the reply built from the invitation as it arrived, then the answer
// and the reply's outbox row written together.
#include "core/protocols/calendar/answer_actions/respond.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <tuple>

#include "core/base/text/unicode.h"
#include "core/content/calendar/card/card.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/mail/outbox.h"
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"

namespace vorel::calendar::respond {

namespace {

namespace inv = store::invitations;
using ReplyState = inv::ReplyMail::State;

Result<int64_t> queue(store::Connection& conn, vorel::model::AccountId account,
                      const compose::Built& mail, std::string_view blob, int64_t now) {
  return store::outbox::queue_outbox(conn, account, std::nullopt, blob, mail.message_id,
                                     mail.sender, mail.recipients, std::nullopt, 0, now);
}

// The organizer's first name for the sentence, or "the organizer".
std::string organizer_name(const model::EventData& event) {
  if (event.organizer) {
    auto words = text::split_space(event.organizer->name);
    if (!words.empty()) return std::string(words.front());
  }
  return "the organizer";
}

// The words for a proposed time, "Fri 6 Nov, 14:00 to 14:45", in the local zone.
std::string proposed_time(const std::pair<model::Instant, model::Instant>& time, model::Zone zone) {
  const auto utc = *tz::zone("UTC");
  const model::WallTime from = tz::wall(time.first, zone, utc);
  const model::WallTime until = tz::wall(time.second, zone, utc);
  auto day = [](const model::WallTime& w) { return rsvp::short_date(w.date, false); };
  auto clock = [](const model::WallTime& w) { return rsvp::clock_text(w); };
  const std::string end =
      until.date == from.date ? clock(until) : fmt::format("{} {}", day(until), clock(until));
  return fmt::format("{}, {} to {}", day(from), clock(from), end);
}

// `day` names the occurrence being moved when only one occurrence is answered.
std::string told_proposal(const Request& request, const std::string& name,
                          std::optional<model::CalendarSource> source, model::Zone zone,
                          const std::optional<std::string>& day = std::nullopt) {
  const std::string moving = day ? fmt::format(" moving {} to", *day) : "";
  const std::string proposal =
      fmt::format("Proposed{} {} {}", moving, proposed_time(*request.new_time, zone),
                  request.answer == rsvp::Answer::Decline ? "and declined" : "with a maybe");
  if (source == model::CalendarSource::Graph)
    return fmt::format("{}. Microsoft 365 told {}.", proposal, name);
  if (source == model::CalendarSource::Google)
    return fmt::format("{}. Google told {} your answer and Vorel emailed the new time.", proposal,
                       name);
  return fmt::format("{}. Vorel emailed {}.", proposal, name);
}

// The day of an answered occurrence, "Thu 5 Nov", with the year when it is not this year's.
std::string day_text(const model::Moment& at, model::Zone zone, int64_t now) {
  const model::Date date =
      at.is_date() ? at.date()
                   : tz::wall(std::get<model::Local>(at.value).instant(zone), zone, zone).date;
  const model::Date today = tz::wall(model::Instant{now, 0}.clamped(), zone, zone).date;
  return rsvp::short_date(date, date.year != today.year);
}

// Whether mail of the account can go out: a Microsoft 365 account's through Graph, any other's
// through its SMTP server, sent by the account's worker, which only an account with a server has
// (the sample account has none).
bool sends_mail(const vorel::model::Account& account) {
  if (account.kind == vorel::model::AccountKind::Graph) return true;
  return !account.imap_host.empty() && !account.smtp_host.empty();
}

std::string unsendable(const vorel::model::Account& account) {
  return fmt::format("{} has no server to send mail through", account.address);
}

std::string told(rsvp::Answer answer, const std::string& name, bool mailed, bool provider_told,
                 std::optional<model::CalendarSource> source,
                 const std::optional<std::string>& day = std::nullopt,
                 const std::optional<std::string>& cannot_mail = std::nullopt) {
  const std::string word = fmt::format("{}{}",
                                       answer == rsvp::Answer::Accept      ? "Accepted"
                                       : answer == rsvp::Answer::Tentative ? "Answered maybe"
                                                                           : "Declined",
                                       day ? " for " + *day : "");
  if (provider_told && source == model::CalendarSource::Google)
    return fmt::format("{}. Google told {}.", word, name);
  if (provider_told && source == model::CalendarSource::Graph)
    return fmt::format("{}. Microsoft 365 told {}.", word, name);
  if (mailed) return fmt::format("{}. Vorel emailed {}.", word, name);
  if (cannot_mail) return fmt::format("{} without telling {}: {}.", word, name, *cannot_mail);
  return fmt::format("{} without telling {}.", word, name);
}

}  // namespace

std::vector<model::EventData> answered(std::vector<model::EventData> events,
                                       const std::optional<model::Moment>& occurrence,
                                       model::Zone zone) {
  if (!occurrence) return events;
  auto one = series::occurrence(events, *occurrence, zone);
  if (!one) return events;
  return {std::move(*one)};
}

model::Response response_of(rsvp::Answer answer) {
  switch (answer) {
    case rsvp::Answer::Accept:
      return model::Response::Accepted;
    case rsvp::Answer::Tentative:
      return model::Response::Tentative;
    case rsvp::Answer::Decline:
      return model::Response::Declined;
  }
  return model::Response::Accepted;
}

bool again(const inv::GivenAnswer& value, std::optional<model::Response> shown,
           const std::optional<inv::GivenAnswer>& earlier) {
  if (!earlier || !shown) return false;
  if (*shown != value.answer || earlier->answer != value.answer) return false;
  if (earlier->note != value.note || earlier->notify != value.notify) return false;
  return !value.proposed || value.proposed == earlier->proposed;
}

Result<bool> record(store::Connection& conn, const Recording& r, int64_t now) {
  VOREL_ASSIGN(auto earlier, inv::given_answer(conn, r.account_id, r.uid, r.occurrence));
  std::optional<inv::GivenAnswer> earlier_value;
  std::optional<inv::ReplyMail> earlier_reply;
  if (earlier) std::tie(earlier_value, earlier_reply) = *earlier;
  const bool new_time = r.value.proposed.has_value();
  const bool repeat = !new_time && again(r.value, r.shown, earlier_value);

  inv::GivenAnswer value = r.value;
  if (!new_time && repeat && earlier_value && earlier_value->proposed)
    value.proposed = earlier_value->proposed;

  std::optional<int64_t> reply;
  bool queued = false;
  bool decided = false;
  if (r.mail && new_time) {
    VOREL_ASSIGN(auto found, inv::outbox_mail(conn, r.account_id, r.mail->message_id));
    if (found) {
      if (earlier_reply && earlier_reply->state == ReplyState::Queued &&
          !(found->state == ReplyState::Queued && found->id == earlier_reply->id))
        VOREL_TRY(store::outbox::cancel_send(conn, earlier_reply->id));
      reply = found->id;
      queued = found->state == ReplyState::Queued;
      if (queued) VOREL_TRY(store::outbox::send_now(conn, found->id, now));
      decided = true;
    }
  }
  if (!decided && earlier_reply) {
    if (earlier_reply->state == ReplyState::Queued) {
      if (repeat) {
        VOREL_TRY(store::outbox::send_now(conn, earlier_reply->id, now));
        reply = earlier_reply->id;
        queued = decided = true;
      } else {
        VOREL_TRY(store::outbox::cancel_send(conn, earlier_reply->id));
      }
    } else if (repeat) {
      reply = earlier_reply->id;
      decided = true;
    }
  }
  if (!decided && r.mail) {
    VOREL_ASSIGN(int64_t id, queue(conn, r.account_id, *r.mail, r.blob, now));
    reply = id;
    queued = true;
  }
  VOREL_TRY(inv::remember_answer(conn, r.account_id, r.uid, r.occurrence, value, r.events, reply));
  return queued;
}

namespace {

// The invitation a message carries, as answering it needs it.
struct Resolved {
  inv::InvitationMail mail;
  std::string me;
  std::vector<std::string> own;
  std::string raw;
  std::string uid;
  std::string organizer_name;
  bool takes_proposals = true;
  bool timed = false;  // a meeting with a start and an end time
  std::vector<model::EventData> events;
  // The occurrence answered, none for the whole series or a single event.
  std::optional<model::Moment> occurrence;
  // The user's copy of the meeting in their calendars, when they hold one.
  std::optional<inv::StoredEvent> copy;
  std::optional<model::Calendar> copy_calendar;
  // An event's own stored object, replied to instead of the message's calendar part.
  std::optional<std::string> calendar_text;
  // The answer the message's card shows, which this one repeats or changes; none for an event,
  // whose answer before is read with the recording.
  std::optional<std::optional<model::Response>> card_answer;
  // The blob of an event's own stored object, read into calendar_text.
  std::optional<std::string> blob;
};

model::Response card_response(card::Answer answer) {
  switch (answer) {
    case card::Answer::NotAnswered:
      return model::Response::NeedsAction;
    case card::Answer::Accepted:
      return model::Response::Accepted;
    case card::Answer::Maybe:
      return model::Response::Tentative;
    case card::Answer::Declined:
      return model::Response::Declined;
    case card::Answer::Delegated:
      return model::Response::Delegated;
  }
  return model::Response::NeedsAction;
}

// The message's account, text and sender; not found when the message is not there.
asio::awaitable<Result<inv::InvitationMail>> message_row(const root::Vorel& vorel,
                                                         asio::thread_pool& pool,
                                                         vorel::model::MessageId id) {
  auto mail = co_await vorel.store().read_async(
      pool, [id](store::Connection& conn) { return inv::invitation_mail(conn, id); });
  if (!mail) co_return std::unexpected(std::move(mail.error()));
  if (!*mail) co_return std::unexpected(Error::not_found(fmt::format("message {}", id.value)));
  co_return std::move(**mail);
}

// The invitation the message's first card that offers answering stands for, read with the raw
// message at hand in one store read, so that the cards and the stored copy agree.
asio::awaitable<Result<Resolved>> resolve(const root::Vorel& vorel, asio::thread_pool& pool,
                                          const Request& request, inv::InvitationMail mail,
                                          std::string raw, model::Zone zone, int64_t now,
                                          bool with_copy) {
  Resolved out;
  out.mail = std::move(mail);
  out.raw = std::move(raw);
  std::vector<invitation::Invitation> found;
  std::optional<card::Answering> answering;
  auto read = [&](store::Connection& conn) -> Result<void> {
    // Every account's address marks the user among the invitation's attendees; the reply speaks
    // only for the answering account and what its calendar copy names as the user.
    std::vector<std::string> every_address;
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    for (const auto& a : accounts) every_address.push_back(a.address);
    VOREL_ASSIGN(auto account, store::accounts::account(conn, out.mail.account_id));
    out.me = account.address;
    found = invitation::find(out.raw, every_address);
    const card::Context context{every_address,
                                out.mail.from_addr,
                                request.message,
                                out.mail.account_id,
                                std::chrono::sys_seconds{std::chrono::seconds{now}},
                                std::string(zone.name()),
                                vorel.blobs()};
    VOREL_ASSIGN(auto cards, card::cards(conn, found, context));
    for (auto& c : cards)
      if (auto* event = std::get_if<card::EventCard>(&c); event && event->answering) {
        answering = std::move(event->answering);
        // The card may show one occurrence answered apart from its series; worked out again
        // from the series copy, a changed answer would pass for a repeat and go nowhere.
        out.card_answer = event->answer ? std::optional(card_response(*event->answer))
                                        : std::optional<model::Response>();
        break;
      }
    if (!answering)
      return std::unexpected(Error::other("This message has no invitation to answer."));
    if (!with_copy) return {};
    // The copy is looked for by the series' own VEVENT when the mail carries one; only a mail for
    // one occurrence looks for that occurrence's copy too.
    auto chosen = std::ranges::find_if(found, [&](const invitation::Invitation& i) {
      return i.event.uid == answering->uid && !i.event.recurrence_id;
    });
    if (chosen == found.end())
      chosen = std::ranges::find_if(
          found, [&](const invitation::Invitation& i) { return i.event.uid == answering->uid; });
    const std::optional<model::Moment> sent_for =
        chosen == found.end() ? std::nullopt : chosen->event.recurrence_id;
    VOREL_ASSIGN(out.copy,
                 inv::stored_event(conn, answering->uid, std::nullopt, out.mail.account_id, zone));
    if (!out.copy && sent_for) {
      VOREL_ASSIGN(out.copy,
                   inv::stored_event(conn, answering->uid, sent_for, out.mail.account_id, zone));
    }
    if (out.copy) {
      VOREL_ASSIGN(out.copy_calendar, store::calendar::calendar(conn, out.copy->calendar));
    }
    return {};
  };
  auto done = co_await vorel.store().read_async(pool, read);
  if (!done) co_return std::unexpected(std::move(done.error()));

  out.uid = answering->uid;
  for (const auto& i : found)
    if (i.event.uid == out.uid) out.events.push_back(i.event);
  out.organizer_name = organizer_name(out.events.front());
  out.timed = answering->proposals.has_value();
  out.takes_proposals = answering->proposals && answering->proposals->taken;
  // An invitation to one occurrence offers no choice of scope: it answers that occurrence
  // whatever the request says.
  if (answering->occurrence && (answering->occurrence->one_occurrence || request.occurrence_only)) {
    out.occurrence = answering->recurrence_id;
    // A series the card shows at its first occurrence names it by the series' own start.
    auto master = std::ranges::find_if(
        out.events, [](const model::EventData& e) { return !e.recurrence_id && e.recurrence; });
    if (!out.occurrence && master != out.events.end()) {
      if (const auto* timed = std::get_if<model::Span::Timed>(&master->span.value))
        out.occurrence = model::Moment{timed->start};
      else
        out.occurrence = model::Moment{std::get<model::Span::AllDay>(master->span.value).start};
    }
  }
  out.events = answered(std::move(out.events), out.occurrence, zone);
  out.own = addresses(out.me, out.copy_calendar,
                      out.copy ? std::optional(out.copy->event) : std::nullopt);
  co_return out;
}

// A stored event as answering it needs it, read in one store read so that the row, its
// occurrence and its stored object agree; sets the request's occurrence from its bounds.
asio::awaitable<Result<Resolved>> resolve_event(const root::Vorel& vorel, asio::thread_pool& pool,
                                                Request& request, model::Zone zone) {
  const model::EventId id = request.event->id;
  const std::optional<model::Bounds> bounds = request.event->bounds;
  auto read = [id, bounds, zone,
               asked = request.occurrence](store::Connection& conn) -> Result<Resolved> {
    VOREL_ASSIGN(auto series, store::event_rows::series_of(conn, id, std::nullopt));
    auto row = std::ranges::find_if(series.rows, [&](const auto& r) { return r.id == id; });
    if (row == series.rows.end())
      return std::unexpected(Error::not_found(fmt::format("event {}", id.value)));
    const model::Calendar& calendar = series.calendar;
    if (!calendar.account_id)
      return std::unexpected(Error::other(
          "This calendar belongs to no account, so Vorel has nowhere to answer from."));
    VOREL_TRY(own_calendar(calendar, series.address));
    const model::EventData& event = row->data;
    Resolved out;
    out.mail.account_id = *calendar.account_id;
    out.me = series.address;
    out.own = addresses(out.me, calendar, event);
    out.uid = event.uid;
    out.organizer_name = organizer_name(event);
    out.timed = !event.span.is_all_day();
    out.copy = inv::StoredEvent{event, id, calendar.id, calendar.source};
    out.occurrence = asked;
    // The bounds name an occurrence of the series as placed, which an override may have moved;
    // a single event answers whole whatever bounds it was shown with.
    if (bounds && (event.recurrence || event.recurrence_id)) {
      VOREL_ASSIGN(out.occurrence, occurrence_at(conn, id, *bounds, zone));
    }
    out.events = answered({event}, out.occurrence, zone);
    VOREL_ASSIGN(out.blob, store::event_rows::event_blob(conn, id));
    return out;
  };
  auto resolved = co_await vorel.store().read_async(pool, std::move(read));
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  request.occurrence = resolved->occurrence;
  if (resolved->blob) {
    auto raw = vorel.blobs().get(*resolved->blob);
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    // A server may hold bytes that are not UTF-8; the reply is built from valid text.
    resolved->calendar_text = text::lossy_utf8(*raw);
  }
  co_return resolved;
}

// The invitation of the request's message, its text stored or fetched by `message_source`; the
// request takes the occurrence the message's card answers.
asio::awaitable<Result<Resolved>> resolve_message(const root::Vorel& vorel, asio::thread_pool& pool,
                                                  Request& request, model::Zone zone, int64_t now,
                                                  bool with_copy,
                                                  const MessageSource& message_source) {
  auto mail = co_await message_row(vorel, pool, request.message);
  if (!mail) co_return std::unexpected(mail.error());
  auto raw = co_await message_source(request.message);
  if (!raw) co_return std::unexpected(raw.error());
  auto resolved = co_await resolve(vorel, pool, request, std::move(*mail), std::move(*raw), zone,
                                   now, with_copy);
  if (resolved) request.occurrence = resolved->occurrence;
  co_return resolved;
}

// The reply mail to the organizer, with its blob written.
Result<void> add_reply(const root::Vorel& vorel, const Request& request, const Resolved& resolved,
                       model::Zone zone, Recording& recording) {
  auto text = resolved.calendar_text ? resolved.calendar_text
                                     : invitation::calendar_text(resolved.raw, resolved.uid);
  if (!text)
    return std::unexpected(Error::other("Vorel has no copy of this invitation to reply to."));
  rsvp::ReplyRequest reply{request.note.empty() ? std::nullopt : std::optional(request.note),
                           *text,
                           resolved.me,
                           resolved.own,
                           request.occurrence,
                           request.answer};
  VOREL_ASSIGN(auto built, request.new_time ? rsvp::imip_counter(reply, request.new_time->first,
                                                                 request.new_time->second, zone)
                                            : rsvp::imip_reply(reply, zone));
  VOREL_ASSIGN(recording.blob, vorel.blobs().put(built.raw));
  recording.mail = std::move(built);
  return {};
}

Recording recording_of(const Request& request, const Resolved& resolved) {
  Recording recording;
  recording.uid = resolved.uid;
  recording.occurrence = request.occurrence;
  recording.account_id = resolved.mail.account_id;
  recording.value =
      inv::GivenAnswer{response_of(request.answer), request.note, request.notify, request.new_time};
  recording.events = resolved.events;
  return recording;
}

// The answer shown before this one: the card's, else read in the caller's transaction.
Result<std::optional<model::Response>> shown_before(store::Connection& conn,
                                                    const Resolved& resolved,
                                                    const Recording& recording, model::Zone zone) {
  if (resolved.card_answer) return *resolved.card_answer;
  VOREL_ASSIGN(auto remembered, inv::remembered_answer(conn, recording.account_id, recording.uid,
                                                       recording.occurrence));
  return inv::shown_answer(resolved.copy, remembered,
                           inv::Current{recording.events, recording.occurrence}, zone);
}

Result<bool> record_shown(store::Connection& conn, Recording& recording, const Resolved& resolved,
                          model::Zone zone, int64_t now) {
  VOREL_ASSIGN(recording.shown, shown_before(conn, resolved, recording, zone));
  return record(conn, recording, now);
}

}  // namespace

asio::awaitable<Result<Outcome>> answer_by_mail(const root::Vorel& vorel, asio::thread_pool& pool,
                                                const Request& asked, model::Zone zone, int64_t now,
                                                const MessageSource& message_source) {
  Request request = asked;
  auto resolved = co_await resolve_message(vorel, pool, request, zone, now, false, message_source);
  if (!resolved) co_return std::unexpected(resolved.error());
  Recording recording = recording_of(request, *resolved);
  if (request.notify) {
    auto added = add_reply(vorel, request, *resolved, zone, recording);
    if (!added) co_return std::unexpected(added.error());
  }
  auto queued = co_await vorel.store().write_async(pool, [&](store::Connection& conn) {
    return record_shown(conn, recording, *resolved, zone, now);
  });
  if (!queued) co_return std::unexpected(queued.error());
  const auto day =
      request.occurrence ? std::optional(day_text(*request.occurrence, zone, now)) : std::nullopt;
  co_return Outcome{
      told(request.answer, resolved->organizer_name, request.notify, false, std::nullopt, day),
      *queued, std::nullopt, recording.account_id};
}

asio::awaitable<Result<Outcome>> answer_at(const root::Vorel& vorel, asio::thread_pool& pool,
                                           const Request& asked, model::Zone zone, int64_t now,
                                           const SourceFor& source_for, const SyncCalendar& sync,
                                           const MessageSource& message_source) {
  Request request = asked;
  const bool new_time = request.new_time.has_value();
  if (new_time && request.answer == rsvp::Answer::Accept)
    co_return std::unexpected(
        Error::other("A new time goes with Maybe or Decline, not with Accept."));
  if (new_time && request.event)
    co_return std::unexpected(
        Error::other("Propose a new time from the invitation's card in mail."));
  Result<Resolved> resolved;
  if (request.event) {
    resolved = co_await resolve_event(vorel, pool, request, zone);
  } else {
    resolved = co_await resolve_message(vorel, pool, request, zone, now, true, message_source);
  }
  if (!resolved) co_return std::unexpected(resolved.error());
  if (new_time && !resolved->timed)
    co_return std::unexpected(Error::other(
        "This meeting lasts all day; Vorel proposes new times for meetings with a start and an "
        "end time."));
  if (new_time && !resolved->takes_proposals)
    co_return std::unexpected(Error::other(fmt::format(
        "{} doesn't take proposals for a new time for this meeting.", resolved->organizer_name)));
  const std::optional<model::CalendarSource> source =
      resolved->copy ? std::optional(resolved->copy->source) : std::nullopt;
  auto route = plan(source, request.notify, new_time);
  if (!route) co_return std::unexpected(route.error());
  // A reply that could never leave is not queued: nobody is told, and the words say so.
  std::optional<std::string> cannot_mail;
  if (route->mail) {
    auto account = co_await vorel.store().read_async(
        pool, [id = resolved->mail.account_id](store::Connection& conn) {
          return store::accounts::account(conn, id);
        });
    if (!account) co_return std::unexpected(account.error());
    if (!sends_mail(*account)) {
      if (new_time)
        co_return std::unexpected(
            Error::other(fmt::format("Vorel can't email the new time to {}: {}.",
                                     resolved->organizer_name, unsendable(*account))));
      cannot_mail = unsendable(*account);
      route->mail = false;
      request.notify = false;
    }
  }

  Recording recording = recording_of(request, *resolved);
  // The answer as shown before, and the one given before, decide whether this one repeats it.
  auto before =
      co_await vorel.store().read_async(pool, [&](store::Connection& conn) -> Result<bool> {
        VOREL_ASSIGN(auto given, inv::given_answer(conn, recording.account_id, recording.uid,
                                                   recording.occurrence));
        VOREL_ASSIGN(auto shown, shown_before(conn, *resolved, recording, zone));
        // A mailed counter does not go to the provider, so its time does not count here.
        inv::GivenAnswer value = recording.value;
        if (route->mail) value.proposed.reset();
        return again(value, shown, given ? std::optional(given->first) : std::nullopt);
      });
  if (!before) co_return std::unexpected(before.error());

  if (route->mail) {
    auto added = add_reply(vorel, request, *resolved, zone, recording);
    if (!added) co_return std::unexpected(added.error());
  }

  std::optional<model::CalendarId> changed;
  if (route->provider != ProviderAnswer::NoProvider && resolved->copy && !*before) {
    const inv::StoredEvent& copy = *resolved->copy;
    rsvp::Rsvp rsvp;
    rsvp.note = request.note.empty() ? std::nullopt : std::optional(request.note);
    rsvp.scope = request.occurrence ? rsvp::Scope{rsvp::Occurrence{*request.occurrence}}
                                    : rsvp::Scope{rsvp::Series{}};
    rsvp.event = copy.id;
    rsvp.notify = route->provider == ProviderAnswer::Notify;
    rsvp.answer = request.answer;
    rsvp.new_time = request.new_time;
    const std::optional<std::string> any_object;
    auto targeted = co_await target_of(vorel, pool, copy.id, rsvp.scope, any_object, zone);
    if (!targeted) co_return std::unexpected(targeted.error());
    auto& [calendar, target] = *targeted;
    if (auto own = own_calendar(calendar, target.address); !own)
      co_return std::unexpected(own.error());
    if (organizes(target.stored.data, target.address))
      co_return std::unexpected(
          Error::other("You organize this meeting, so there is no invitation to answer."));
    if (!target.stored.data.organizer && target.stored.data.attendees.empty())
      co_return std::unexpected(Error::other(
          "This event has no organizer or guests, so there is no invitation to answer."));
    auto made = co_await source_for(calendar);
    if (!made) co_return std::unexpected(made.error());
    auto answered = co_await made->answer(calendar, target, rsvp);
    if (!answered) co_return std::unexpected(answered.error());
    std::optional<Written> written;
    if (answered->change)
      if (auto* upsert = std::get_if<sources::Upsert>(&*answered->change)) {
        written = Written{upsert->events, upsert->etag, std::nullopt};
        if (upsert->raw) {
          auto blob = vorel.blobs().put(*upsert->raw);
          if (!blob) co_return std::unexpected(blob.error());
          written->blob = std::move(*blob);
        }
      }
    const auto horizon = series::Horizon::around(model::Instant{now, 0}.clamped(), zone);
    auto shown = co_await vorel.store().write_async(pool, [&](store::Connection& conn) {
      return store_answer(conn, calendar.id, target, rsvp, answered->remote_id, std::move(written),
                          horizon);
    });
    if (!shown) co_return std::unexpected(shown.error());
    changed = calendar.id;
  } else if (route->provider != ProviderAnswer::NoProvider && resolved->copy) {
    changed = resolved->copy->calendar;
  }

  auto queued = co_await vorel.store().write_async(pool, [&](store::Connection& conn) {
    return record_shown(conn, recording, *resolved, zone, now);
  });
  if (!queued) co_return std::unexpected(queued.error());
  const std::optional<std::string> day =
      request.occurrence ? std::optional(day_text(*request.occurrence, zone, now)) : std::nullopt;
  Outcome outcome{new_time
                      ? told_proposal(request, resolved->organizer_name, source, zone, day)
                      : told(request.answer, resolved->organizer_name, route->mail,
                             route->provider == ProviderAnswer::Notify, source, day, cannot_mail),
                  *queued, changed, recording.account_id};
  if (!source) {
    // The answer is delivered and recorded; a copy that cannot follow it does not undo it.
    auto followed =
        co_await add::follow(vorel, pool, recording.account_id, recording.uid, request.occurrence,
                             request.answer, zone, source_for, sync);
    if (!followed)
      outcome.told = fmt::format("{} The copy in your calendar didn't change: {}", outcome.told,
                                 followed.error().text());
    else if (*followed)
      outcome.changed_calendar = **followed;
  }
  co_return outcome;
}

}  // namespace vorel::calendar::respond
