// Removing a meeting (or one occurrence of it) that its organizer cancelled from the user's
// calendar, from the cancellation's card, without any mail going out: the provider is asked not
// to notify anybody and a CalDAV object is quieted before it is changed.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/answer_ical/rsvp.h"
#include "core/content/calendar/card/card.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/series/series.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/connection.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/calendar/sources/source.h"
#include "core/protocols/context/context.h"

namespace vorel::calendar::remove {

using SyncCalendar = respond::SyncCalendar;

// What the message's card offers to remove, with the receiving account; the refusal, or "Your
// calendar has no copy of this cancelled meeting to remove.", when no card offers removal. The
// message's text comes from the store, else from its mail server.
asio::awaitable<Result<std::pair<vorel::model::AccountId, card::Removing>>> cancellation(
    const root::Vorel& vorel, asio::thread_pool& pool,
    std::shared_ptr<const context::Context> context, vorel::model::MessageId message);

// The stored event holding the cancelled meeting (the occurrence's own, else the series'), and
// the added copy's remote id when it is Vorel's added copy.
Result<std::pair<model::EventId, std::optional<std::string>>> target(
    store::Connection& conn, vorel::model::AccountId account, const card::Removing& removing,
    model::Zone zone);

// Removes the target at its provider, brings the store in line and words the result.
asio::awaitable<Result<std::string>> remove(
    const root::Vorel& vorel, asio::thread_pool& pool, vorel::model::AccountId account,
    const model::Calendar& calendar, const rsvp::Target& target, bool added,
    const card::Removing& removing, const respond::SourceFor& source_for, const SyncCalendar& sync);

// The sentence for the user and the calendar the meeting left.
struct Removed {
  std::string text;
  model::CalendarId calendar;
};

// Stores an object a provider wrote back: its text as a blob and its events in place of the
// item's rows, the item's old version tag forgotten first so that a tag the server kept cannot
// pass the new text off as unchanged.
Result<void> store_written(const root::Vorel& vorel, model::CalendarId calendar,
                           const sources::Upsert& item, const series::Horizon& horizon);
// The same, its write run on the blocking pool.
asio::awaitable<Result<void>> store_written(const root::Vorel& vorel, asio::thread_pool& pool,
                                            model::CalendarId calendar, const sources::Upsert& item,
                                            const series::Horizon& horizon);

// The three steps for a message: what the bridge's remove_cancelled runs.
asio::awaitable<Result<Removed>> remove_meeting(const root::Vorel& vorel, asio::thread_pool& pool,
                                                std::shared_ptr<const context::Context> context,
                                                vorel::model::MessageId message,
                                                const respond::SourceFor& source_for,
                                                const SyncCalendar& sync);

// remove_meeting's sentence alone.
asio::awaitable<Result<std::string>> remove_cancelled(
    const root::Vorel& vorel, asio::thread_pool& pool,
    std::shared_ptr<const context::Context> context, vorel::model::MessageId message,
    const respond::SourceFor& source_for, const SyncCalendar& sync);

}  // namespace vorel::calendar::remove
