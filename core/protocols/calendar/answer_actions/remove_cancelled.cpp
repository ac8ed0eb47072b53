// Removing a cancelled meeting: from the message's card to the provider and back into the store.
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"

#include <fmt/format.h>

#include <chrono>

#include "core/content/calendar/invitation/find.h"
#include "core/content/calendar/remove/rules.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/event_rows.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/data/store/invitations/invitations.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/providers/providers.h"

namespace vorel::calendar::remove {

namespace {

using vorel::model::AccountId;
using vorel::model::MessageId;

// The last resort of cancellation: returned when no card offers removal and refusal names no more
// exact reason.
constexpr std::string_view kNoCopy =
    "Your calendar has no copy of this cancelled meeting to remove.";

// Reduces the provider's outcome to the four results that remove branches on and said puts into
// words. Skipped counts as Deleted, so a skipped whole meeting still loses its stored item.
Deletion deletion_of(const sources::RemoveOutcome& outcome) {
  if (std::holds_alternative<sources::Removed>(outcome)) return Deleted{};
  switch (std::get<sources::Gone>(outcome).kind) {
    case sources::Gone::Kind::AlreadyGone:
      return AlreadyGone{};
    case sources::Gone::Kind::Changed:
      return Changed{};
    case sources::Gone::Kind::Rewritten:
      return Rewritten{};
    case sources::Gone::Kind::Skipped:
      return Deleted{};
  }
  // Reached only by a kind outside the cases above; it keeps a value returned on every path.
  return Deleted{};
}

}  // namespace

// Works in two store reads with the message's text obtained between them, so no read is held open
// while a mail server may be answering. The first read finds the message's row; the second builds
// the cards from the text and picks what to remove.
asio::awaitable<Result<std::pair<AccountId, card::Removing>>> cancellation(
    const root::Vorel& vorel, asio::thread_pool& pool,
    std::shared_ptr<const context::Context> context, MessageId message) {
  auto mail = co_await vorel.store().read_async(pool, [message](store::Connection& conn) {
    return store::invitations::invitation_mail(conn, message);
  });
  if (!mail) co_return std::unexpected(mail.error());
  // A missing message ends here, before its source is asked for; the second read relies on the row
  // being present.
  if (!*mail) co_return std::unexpected(Error::not_found(fmt::format("message {}", message.value)));
  auto raw = co_await providers::message_source(vorel, pool, message, std::move(context));
  if (!raw) co_return std::unexpected(raw.error());
  const std::string zone_name = tz::here();
  const model::Zone zone = tz::here_zone();
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The lambda borrows the locals by reference, which holds because they live in this coroutine's
  // frame until the awaited read is done.
  co_return co_await vorel.store().read_async(
      pool, [&](store::Connection& conn) -> Result<std::pair<AccountId, card::Removing>> {
        VOREL_ASSIGN(auto accounts, store::accounts::accounts(conn));
        std::vector<std::string> me;
        // The addresses of all accounts go in, not just the receiving one's, so a cancellation
        // sent to another of the user's addresses can still be matched to them.
        for (auto& a : accounts) me.push_back(a.address);
        auto found = invitation::find(*raw, me);
        card::Context about{me,  (*mail)->from_addr, message,      (*mail)->account_id,
                            now, zone_name,          vorel.blobs()};
        VOREL_ASSIGN(auto cards, card::cards(conn, found, about));
        // The first event card offering removal wins; later cards of the same message are not
        // looked at.
        for (const card::Card& c : cards)
          if (const auto* e = std::get_if<card::EventCard>(&c); e && e->removing)
            return std::pair((*mail)->account_id, *e->removing);
        // No card offered removal, so the first cancellation in the message is asked why. The
        // break keeps a later one from answering in its place.
        for (const auto& i : found)
          if (i.method == invitation::Method::Cancel) {
            VOREL_ASSIGN(auto refused, refusal(conn, i.event.uid, i.event.recurrence_id,
                                               (*mail)->account_id, zone));
            if (refused) return std::unexpected(*refused);
            break;
          }
        return std::unexpected(Error::other(std::string(kNoCopy)));
      });
}

// Finds the stored copy by uid, then looks in that copy's calendar for an added copy's remote id.
// An empty second value means the copy is not an added one, which later decides the checks that
// remove applies.
Result<std::pair<model::EventId, std::optional<std::string>>> target(store::Connection& conn,
                                                                     AccountId account,
                                                                     const card::Removing& removing,
                                                                     model::Zone zone) {
  std::optional<store::invitations::StoredEvent> copy;
  if (removing.recurrence_id) {
    VOREL_ASSIGN(copy, store::added::own_or_added(conn, removing.uid, removing.recurrence_id,
                                                  account, zone));
  }
  // Serves two cases: a cancelled series, which skipped the lookup above, and a cancelled
  // occurrence without a stored event of its own, found through its series. The second case still
  // removes one occurrence, since remove_meeting takes the scope from the cancellation.
  if (!copy) {
    VOREL_ASSIGN(copy, store::added::own_or_added(conn, removing.uid, std::nullopt, account, zone));
  }
  if (!copy) return std::unexpected(Error::not_found("Your calendar no longer has this meeting."));
  VOREL_ASSIGN(auto added, added_to(conn, account, removing.uid, copy->calendar));
  return std::pair(copy->id, std::move(added));
}

// Refusals come first, then the provider's removal, then the store, so a refused or failed request
// leaves the stored meeting as it was. `added` must agree with the target: it selects the rule
// checked and whether the record of the addition is dropped.
asio::awaitable<Result<std::string>> remove(const root::Vorel& vorel, asio::thread_pool& pool,
                                            AccountId account, const model::Calendar& calendar,
                                            const rsvp::Target& target, bool added,
                                            const card::Removing& removing,
                                            const respond::SourceFor& source_for,
                                            const SyncCalendar& sync) {
  // Only the error matters here: a source that route refuses stops before a provider is contacted.
  auto routed = route(calendar.source);
  if (!routed) co_return std::unexpected(routed.error());
  // This first check knows the user by the account's address alone; CalDAV guest copies are
  // checked again below with the server's list.
  std::optional<Error> refused =
      added ? added_copy(calendar)
            : guest_copy(calendar, target.address, target.stored.data, {target.address});
  if (refused) co_return std::unexpected(*refused);
  auto source = co_await source_for(calendar);
  if (!source) co_return std::unexpected(source.error());
  if (!added && calendar.source == model::CalendarSource::CalDav) {
    // The server may know the user by more addresses than the account's, and the organizer may
    // be one of them: removing that quietly would leave the guests untold.
    auto own = co_await source->own_addresses();
    // Without the server's addresses the organizer check can't be completed, so the removal stops
    // instead of relying on the account's address.
    if (!own) co_return std::unexpected(own.error());
    if (auto organizing = guest_copy(calendar, target.address, target.stored.data, *own))
      co_return std::unexpected(*organizing);
  }
  auto outcome = co_await source->remove(calendar, target);
  if (!outcome) co_return std::unexpected(outcome.error());
  const Deletion deletion = deletion_of(*outcome);
  const bool whole = std::holds_alternative<rsvp::Whole>(target.occurrence);
  // The record of the addition goes only with the whole meeting. After one occurrence is removed
  // the rest of the added series remains, and after Changed the copy is still there, so both keep
  // it.
  if (added && whole && !std::holds_alternative<Changed>(deletion)) {
    auto forgot = co_await vorel.store().write_async(pool, [&](store::Connection& conn) {
      return store::added::forget_added(conn, account, removing.uid);
    });
    if (!forgot) co_return std::unexpected(forgot.error());
  }
  const auto horizon = series::Horizon::now();
  // These results don't tell what the calendar now holds, so it is synced. For example, Deleted
  // for one occurrence of a weekly series must keep the other weeks, while Deleted for the whole
  // series skips the sync and drops the item below.
  if (std::holds_alternative<Changed>(deletion) || std::holds_alternative<AlreadyGone>(deletion) ||
      (std::holds_alternative<Deleted>(deletion) && !whole)) {
    auto synced = co_await sync(calendar.id);
    if (!synced) co_return std::unexpected(synced.error());
    // Changed is reported as an error, but only after the sync, so the store already has the newer
    // state when the user reads the sentence.
    if (std::holds_alternative<Changed>(deletion))
      co_return std::unexpected(Error::other(said(calendar, deletion, removing.day)));
  } else if (std::holds_alternative<Rewritten>(deletion)) {
    // Rewritten comes only from a Gone outcome, so this get can't throw.
    const auto& gone = std::get<sources::Gone>(*outcome);
    if (gone.rewritten) {
      auto applied = co_await store_written(vorel, pool, calendar.id, *gone.rewritten, horizon);
      if (!applied) co_return std::unexpected(applied.error());
    }
  } else {
    // Only a whole meeting reported as Deleted gets here, so the item can be dropped by its remote
    // id without a sync.
    auto removed = co_await vorel.store().write_async(pool, [&](store::Connection& conn) {
      return store::calendar::remove_item(conn, calendar.id, target.stored.remote_id, false,
                                          horizon);
    });
    if (!removed) co_return std::unexpected(removed.error());
  }
  co_return said(calendar, deletion, removing.day);
}

namespace {

// The write of an object a provider wrote back, its text already a blob.
auto written_job(model::CalendarId calendar, const sources::Upsert& item,
                 std::optional<std::string> blob, const series::Horizon& horizon) {
  // The job owns the blob but borrows `item` and `horizon`, so callers must keep both alive until
  // the write has run. Both store_written overloads do, by waiting for it.
  return
      [calendar, &item, blob = std::move(blob), &horizon](store::Connection& conn) -> Result<void> {
        VOREL_TRY(store::event_rows::forget_etag(conn, calendar, item.remote_id));
        VOREL_TRY(store::calendar::apply_item(conn, calendar, item.remote_id, item.etag,
                                              item.events, blob, horizon));
        return {};
      };
}

}  // namespace

// Puts the text into the blob store before the rows are written, so the rows never name a blob
// that failed to store. An item without text is written with no blob.
Result<void> store_written(const root::Vorel& vorel, model::CalendarId calendar,
                           const sources::Upsert& item, const series::Horizon& horizon) {
  std::optional<std::string> blob;
  if (item.raw) {
    VOREL_ASSIGN(blob, vorel.blobs().put(*item.raw));
  }
  return vorel.store().write(written_job(calendar, item, std::move(blob), horizon));
}

// Errors are handed on by co_return, since a coroutine can't contain a plain return. `item` and
// `horizon` are references and must outlive the awaited call.
asio::awaitable<Result<void>> store_written(const root::Vorel& vorel, asio::thread_pool& pool,
                                            model::CalendarId calendar, const sources::Upsert& item,
                                            const series::Horizon& horizon) {
  std::optional<std::string> blob;
  if (item.raw) {
    auto put = vorel.blobs().put(*item.raw);
    if (!put) co_return std::unexpected(std::move(put.error()));
    blob = std::move(*put);
  }
  co_return co_await vorel.store().write_async(
      pool, written_job(calendar, item, std::move(blob), horizon));
}

// Chains cancellation, target, respond::target_of and remove, stopping at the first error. Each
// step awaits its own store access, so the copy may change in between; target reports one that has
// vanished by then.
asio::awaitable<Result<Removed>> remove_meeting(const root::Vorel& vorel, asio::thread_pool& pool,
                                                std::shared_ptr<const context::Context> context,
                                                MessageId message,
                                                const respond::SourceFor& source_for,
                                                const SyncCalendar& sync) {
  auto found = co_await cancellation(vorel, pool, std::move(context), message);
  if (!found) co_return std::unexpected(found.error());
  auto& [account, removing] = *found;
  const model::Zone zone = tz::here_zone();
  auto copy = co_await vorel.store().read_async(
      pool, [&](store::Connection& conn) { return target(conn, account, removing, zone); });
  if (!copy) co_return std::unexpected(copy.error());
  // The scope follows the cancellation, not the copy found: if only 5 November is cancelled and
  // just the series is stored, the scope is still that one occurrence.
  rsvp::Scope scope = removing.recurrence_id
                          ? rsvp::Scope{rsvp::Occurrence{*removing.recurrence_id}}
                          : rsvp::Scope{rsvp::Series{}};
  auto targeted = co_await respond::target_of(vorel, pool, copy->first, scope, copy->second, zone);
  if (!targeted) co_return std::unexpected(targeted.error());
  const model::Calendar& calendar = targeted->first;
  // Whether target found an added copy's remote id becomes the `added` flag.
  auto told = co_await remove(vorel, pool, account, calendar, targeted->second,
                              copy->second.has_value(), removing, source_for, sync);
  if (!told) co_return std::unexpected(told.error());
  // This is the header's Removed, not sources::Removed; `calendar` refers into `targeted`, which
  // is still alive here.
  co_return Removed{std::move(*told), calendar.id};
}

// Drops the calendar id, for callers that only show the sentence.
asio::awaitable<Result<std::string>> remove_cancelled(
    const root::Vorel& vorel, asio::thread_pool& pool,
    std::shared_ptr<const context::Context> context, MessageId message,
    const respond::SourceFor& source_for, const SyncCalendar& sync) {
  auto removed =
      co_await remove_meeting(vorel, pool, std::move(context), message, source_for, sync);
  if (!removed) co_return std::unexpected(removed.error());
  co_return std::move(removed->text);
}

}  // namespace vorel::calendar::remove
