// Adding an invitation to a calendar of the user's choice.
#include "core/protocols/calendar/answer_actions/add_to_calendar.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/providers/providers.h"

namespace vorel::calendar::add {

namespace {

using vorel::model::MessageId;

std::optional<sources::CopyAnswer> copy_answer_of(const std::optional<card::Answer>& shown) {
  if (!shown) return std::nullopt;
  switch (*shown) {
    case card::Answer::Accepted:
      return sources::CopyAnswer::Accept;
    case card::Answer::Maybe:
      return sources::CopyAnswer::Tentative;
    case card::Answer::Declined:
      return sources::CopyAnswer::Decline;
    default:
      return std::nullopt;
  }
}

std::optional<sources::CopyAnswer> copy_answer_of(std::optional<model::Response> kept) {
  if (!kept) return std::nullopt;
  switch (*kept) {
    case model::Response::Accepted:
      return sources::CopyAnswer::Accept;
    case model::Response::Tentative:
      return sources::CopyAnswer::Tentative;
    case model::Response::Declined:
      return sources::CopyAnswer::Decline;
    default:
      return std::nullopt;
  }
}

// The answers the copy carries, each where it was given: the card shows one occurrence's answer,
// which must not become the whole series'. Without any kept answer the card's own (a feed's or
// local copy's) is the meeting's.
Result<void> kept_answers(store::Connection& conn, Offered& out, model::Zone here) {
  VOREL_ASSIGN(auto kept,
               store::invitations::remembered_answers(conn, out.account, out.invitation.event.uid));
  if (kept.empty()) {
    out.answer = copy_answer_of(out.card.answer);
    return {};
  }
  const bool series =
      std::ranges::any_of(out.events, [](const model::EventData& e) { return !e.recurrence_id; });
  for (const auto& [at, remembered] : kept) {
    // A date the version offered no longer has (the organizer moved the series) is no
    // occurrence of it: its answer written there would stand beside the moved occurrence.
    if (at && series && !series::has_occurrence(out.events, *at, here)) continue;
    const store::invitations::Current current{out.events, at};
    auto answer =
        copy_answer_of(store::invitations::shown_answer(std::nullopt, remembered, current, here));
    if (!answer) continue;
    if (at)
      out.occurrences.push_back(sources::OccurrenceAnswer{*at, *answer});
    else
      out.answer = answer;
  }
  return {};
}

// What adding or updating says of the dates answered alone that the calendar did not take; the
// copy itself stands, so the sentence follows the one that says so.
std::string unwritten_text(int unwritten) {
  if (unwritten <= 0) return {};
  if (unwritten == 1)
    return " Vorel couldn't write your answer to 1 of its dates there; answer that date again.";
  return fmt::format(
      " Vorel couldn't write your answers to {} of its dates there; answer those dates again.",
      unwritten);
}

}  // namespace

namespace {

// The invitation the message's first card with an add or update offer offers; none when no card
// offers either.
asio::awaitable<Result<std::optional<Offered>>> offering(const Mail& mail_of, MessageId message) {
  const root::Vorel& vorel = mail_of.vorel;
  auto mail = co_await vorel.store().read_async(*mail_of.pool, [message](store::Connection& conn) {
    return store::invitations::invitation_mail(conn, message);
  });
  if (!mail) co_return std::unexpected(mail.error());
  if (!*mail) co_return std::unexpected(Error::not_found(fmt::format("message {}", message.value)));
  auto raw = co_await providers::message_source(vorel, *mail_of.pool, message, mail_of.context);
  if (!raw) co_return std::unexpected(raw.error());
  const std::string zone_name = tz::here();
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto build = [&vorel, message, zone_name, now, known = **mail,
                raw = std::move(*raw)](store::Connection& conn) -> Result<std::optional<Offered>> {
    VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
    std::vector<std::string> me;
    for (auto& a : accounts) me.push_back(a.address);
    VOREL_ASSIGN(auto account, store::accounts::account(conn, known.account_id));
    auto found = invitation::find(raw, me);
    card::Context context{me,  known.from_addr, message,      known.account_id,
                          now, zone_name,       vorel.blobs()};
    VOREL_ASSIGN(auto cards, card::cards(conn, found, context));
    const card::EventCard* chosen = nullptr;
    for (const card::Card& c : cards)
      if (const auto* e = std::get_if<card::EventCard>(&c); e && (e->adding || e->updating)) {
        chosen = e;
        break;
      }
    if (!chosen) return std::optional<Offered>();
    const std::string uid = chosen->answering ? chosen->answering->uid : std::string();
    std::vector<invitation::Invitation> same;
    for (const auto& i : found)
      if (i.event.uid == uid) same.push_back(i);
    std::stable_partition(same.begin(), same.end(),
                          [](const invitation::Invitation& i) { return !i.event.recurrence_id; });
    if (same.empty())
      return std::unexpected(Error::other("This message has no invitation to add."));
    auto text = invitation::calendar_text(raw, uid);
    if (!text)
      return std::unexpected(Error::other("Vorel can't find this invitation's calendar part."));
    Offered out{*chosen,          account.address,  same.front(), {},
                std::move(*text), known.account_id, std::nullopt, {}};
    for (const auto& i : same) out.events.push_back(i.event);
    VOREL_TRY(kept_answers(conn, out, tz::zone(zone_name).value_or(tz::here_zone())));
    return std::optional(std::move(out));
  };
  co_return co_await vorel.store().read_async(*mail_of.pool, std::move(build));
}

}  // namespace

asio::awaitable<Result<Offered>> offered(const Mail& mail, MessageId message) {
  auto found = co_await offering(mail, message);
  if (!found) co_return std::unexpected(found.error());
  if (!*found) co_return std::unexpected(Error::other("This message has no invitation to add."));
  co_return std::move(**found);
}

asio::awaitable<Result<std::vector<Choice>>> menu(const Mail& mail, MessageId message) {
  auto found = co_await offered(mail, message);
  if (!found) co_return std::unexpected(found.error());
  if (!found->card.adding) co_return std::vector<Choice>{};
  std::optional<std::string> organizer;
  if (found->invitation.event.organizer) organizer = found->invitation.event.organizer->address;
  // Named, not a temporary inside co_await: GCC 12 destroys such a temporary twice.
  auto listed = [uid = found->invitation.event.uid, organizer](store::Connection& conn) {
    return choices(conn, uid, organizer);
  };
  co_return co_await mail.vorel.store().read_async(*mail.pool, std::move(listed));
}

std::vector<store::added::WrittenVersion> written_on_add(bool exact,
                                                         const invitation::Invitation& invitation) {
  if (!exact) return {};
  return {store::added::WrittenVersion{invitation.event.recurrence_id, invitation.event.sequence,
                                       invitation.stamp}};
}

asio::awaitable<Result<Added>> add(const Mail& mail, MessageId message,
                                   std::optional<model::CalendarId> calendar_id,
                                   const respond::SourceFor& source_for,
                                   const remove::SyncCalendar& sync) {
  const root::Vorel& vorel = mail.vorel;
  auto found = co_await offered(mail, message);
  if (!found) co_return std::unexpected(found.error());
  if (!found->card.adding)
    co_return std::unexpected(Error::other(
        "This meeting is in your calendar already, or Vorel has no calendar to add it to."));
  const model::EventData& event = found->invitation.event;
  if (!event.organizer)
    co_return std::unexpected(Error::other("Vorel adds an invitation only from its organizer."));
  auto pick = [uid = event.uid, organizer = event.organizer->address,
               calendar_id](store::Connection& conn) -> Result<model::Calendar> {
    VOREL_ASSIGN(auto listed, choices(conn, uid, organizer));
    auto choice = std::find_if(listed.begin(), listed.end(), [&](const Choice& c) {
      return calendar_id ? c.calendar_id == *calendar_id : c.is_default;
    });
    if (choice == listed.end())
      return std::unexpected(Error::other(
          calendar_id ? "Vorel can't add this meeting to that calendar: it's read-only, hidden, "
                        "or holds the meeting already."
                      : "Vorel has no calendar it can add this meeting to."));
    return store::calendar::calendar(conn, choice->calendar_id);
  };
  auto picked = co_await vorel.store().read_async(*mail.pool, std::move(pick));
  if (!picked) co_return std::unexpected(picked.error());
  const model::Calendar& calendar = *picked;
  auto source = co_await source_for(calendar);
  if (!source) co_return std::unexpected(source.error());
  const sources::NewCopy copy{event.uid,      found->text,   found->events,
                              found->address, found->answer, found->occurrences};
  auto created = co_await source->create(calendar, copy);
  if (!created) co_return std::unexpected(created.error());
  const sources::Upsert& stored = created->stored;
  std::optional<std::string> blob;
  if (stored.raw) {
    auto put = vorel.blobs().put(*stored.raw);
    if (!put) co_return std::unexpected(put.error());
    blob = std::move(*put);
  }
  const auto written = written_on_add(created->exact, found->invitation);
  auto record = [&](store::Connection& conn) -> Result<void> {
    if (!stored.events.empty())
      VOREL_TRY(store::calendar::apply_item(conn, calendar.id, stored.remote_id, stored.etag,
                                            stored.events, blob, series::Horizon::now()));
    VOREL_TRY(store::added::remember_added(
        conn, found->account, event.uid,
        store::added::AddedCopy{calendar.id, stored.remote_id, event.organizer->address, written}));
    return store::added::set_last_added_calendar(conn, calendar.id);
  };
  auto recorded = co_await vorel.store().write_async(*mail.pool, std::move(record));
  if (!recorded) co_return std::unexpected(recorded.error());
  if (calendar.source != model::CalendarSource::CalDav) {
    auto synced = co_await sync(calendar.id);
    if (!synced) co_return std::unexpected(synced.error());
  }
  // With no version recorded for an inexact copy, the card offers Update at once.
  std::string text = created->exact ? fmt::format("Added to {}.", calendar.name)
                                    : fmt::format(
                                          "Added to {}, but the meeting changed there while Vorel "
                                          "added it. Use Update in your calendar.",
                                          calendar.name);
  co_return Added{text + unwritten_text(created->unwritten), calendar.id};
}

asio::awaitable<Result<std::optional<std::pair<model::Calendar, rsvp::Target>>>> added_target(
    const root::Vorel& vorel, asio::thread_pool& pool, vorel::model::AccountId account,
    std::string_view uid, const std::optional<model::Moment>& recurrence_id, model::Zone here) {
  auto copy = vorel.store().read([&](store::Connection& conn) {
    return copy_target(conn, account, uid, recurrence_id, here);
  });
  if (!copy) co_return std::unexpected(std::move(copy).error());
  if (!*copy) co_return std::nullopt;
  auto target = co_await respond::target_of(vorel, pool, (*copy)->event, (*copy)->scope,
                                            (*copy)->remote_id, here);
  if (!target) co_return std::unexpected(std::move(target).error());
  co_return std::optional(std::move(*target));
}

asio::awaitable<Result<Added>> update(const Mail& mail, MessageId message,
                                      const respond::SourceFor& source_for,
                                      const remove::SyncCalendar& sync) {
  const root::Vorel& vorel = mail.vorel;
  auto offer = co_await offering(mail, message);
  if (!offer) co_return std::unexpected(offer.error());
  if (!*offer || !(*offer)->card.updating)
    co_return std::unexpected(
        Error::other("Your calendar's copy already has this version of the meeting."));
  const Offered* found = &**offer;
  const model::EventData& event = found->invitation.event;
  const model::Zone here = tz::here_zone();
  auto targeted = co_await added_target(vorel, *mail.pool, found->account, event.uid,
                                        event.recurrence_id, here);
  if (!targeted) co_return std::unexpected(targeted.error());
  if (!*targeted)
    co_return std::unexpected(Error::other("Your calendar no longer has this meeting."));
  const auto& [calendar, target] = **targeted;

  struct Known {
    std::vector<store::added::WrittenVersion> written;
    std::vector<rsvp::Stored> occurrences;
  };
  auto known =
      co_await vorel.store().read_async(*mail.pool, [&](store::Connection& conn) -> Result<Known> {
        Known out;
        VOREL_ASSIGN(auto copy, store::added::added_copy(conn, found->account, event.uid));
        if (copy) out.written = std::move(copy->written);
        VOREL_ASSIGN(auto series,
                     store::event_rows::series_of(conn, target.stored.id, target.stored.remote_id));
        for (auto& row : series.rows)
          if (!row.master)
            out.occurrences.push_back(
                rsvp::Stored{row.id, row.remote_id, row.etag, std::move(row.data), std::nullopt});
        return out;
      });
  if (!known) co_return std::unexpected(known.error());

  auto source = co_await source_for(calendar);
  if (!source) co_return std::unexpected(source.error());
  const sources::NewCopy newer{event.uid,      found->text,   found->events,
                               found->address, found->answer, found->occurrences};
  auto replaced = co_await source->replace(calendar, target.stored, known->occurrences, newer);
  if (!replaced) co_return std::unexpected(replaced.error());
  if (std::holds_alternative<sources::Changed>(*replaced)) {
    auto synced = co_await sync(calendar.id);
    if (!synced) co_return std::unexpected(synced.error());
    co_return std::unexpected(Error::other(
        "The meeting changed in your calendar since Vorel last read it; check it again."));
  }
  const auto& written = std::get<sources::Written>(*replaced);
  if (!written.stored) {
    auto synced = co_await sync(calendar.id);
    if (!synced) co_return std::unexpected(synced.error());
  } else {
    auto applied =
        remove::store_written(vorel, calendar.id, *written.stored, series::Horizon::now());
    if (!applied) co_return std::unexpected(applied.error());
  }

  const auto versions = written_after(known->written, found->invitation, here);
  auto recorded =
      co_await vorel.store().write_async(*mail.pool, [&](store::Connection& conn) -> Result<void> {
        VOREL_ASSIGN(auto copy, store::added::added_copy(conn, found->account, event.uid));
        if (!copy) return {};
        copy->written = versions;
        return store::added::remember_added(conn, found->account, event.uid, *copy);
      });
  if (!recorded) co_return std::unexpected(recorded.error());
  co_return Added{fmt::format("Updated in {}.", calendar.name) + unwritten_text(written.unwritten),
                  calendar.id};
}

asio::awaitable<Result<std::optional<model::CalendarId>>> follow(
    const root::Vorel& vorel, asio::thread_pool& pool, vorel::model::AccountId account,
    std::string_view uid, const std::optional<model::Moment>& occurrence, rsvp::Answer answer,
    model::Zone here, const respond::SourceFor& source_for, const remove::SyncCalendar& sync) {
  auto targeted = co_await added_target(vorel, pool, account, uid, occurrence, here);
  if (!targeted) co_return std::unexpected(targeted.error());
  if (!*targeted) co_return std::nullopt;
  auto& [calendar, target] = **targeted;
  // The copy names the receiving account as its guest, whichever account's calendar holds it.
  auto receiving = vorel.store().read(
      [&](store::Connection& conn) { return store::accounts::account(conn, account); });
  if (!receiving) co_return std::unexpected(receiving.error());
  target.address = receiving->address;
  auto source = co_await source_for(calendar);
  if (!source) co_return std::unexpected(source.error());
  rsvp::Rsvp rsvp;
  rsvp.scope = std::holds_alternative<rsvp::Whole>(target.occurrence)
                   ? rsvp::Scope{rsvp::Series{}}
                   : rsvp::Scope{rsvp::Occurrence{target.at}};
  rsvp.event = target.stored.id;
  rsvp.notify = false;
  rsvp.answer = answer;
  auto answered = co_await source->follow(calendar, target, rsvp);
  if (!answered) co_return std::unexpected(answered.error());
  const auto* upsert =
      answered->change ? std::get_if<sources::Upsert>(&*answered->change) : nullptr;
  if (upsert) {
    auto applied = remove::store_written(vorel, calendar.id, *upsert, series::Horizon::now());
    if (!applied) co_return std::unexpected(applied.error());
  } else {
    auto synced = co_await sync(calendar.id);
    if (!synced) co_return std::unexpected(synced.error());
  }
  co_return calendar.id;
}

}  // namespace vorel::calendar::add
