// Adding the meeting of an invitation that came by mail to a calendar the user chooses, without
// telling anybody: the copy keeps the invitation's UID and is remembered as the account's added
// copy, so that newer versions can be written over it and a cancellation can remove it.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/ids.h"
#include "core/content/calendar/add/add.h"
#include "core/content/calendar/card/card.h"
#include "core/content/calendar/invitation/find.h"
#include "core/data/root/vorel.h"
#include "core/data/store/invitations/added_copies.h"
#include "core/protocols/calendar/answer_actions/remove_cancelled.h"
#include "core/protocols/calendar/answer_actions/respond.h"
#include "core/protocols/context/context.h"

namespace vorel::calendar::add {

// Where a message's text comes from: the store, else the message's mail server, read on the
// blocking pool.
struct Mail {
  const root::Vorel& vorel;
  asio::thread_pool* pool;
  std::shared_ptr<const context::Context> context;
};

// The invitation a message's card offers to add or to update.
struct Offered {
  card::EventCard card;
  std::string address;  // of the account that received the message
  invitation::Invitation invitation;
  std::vector<model::EventData> events;  // the message's events of that UID, the series first
  std::string text;                      // the message's calendar part
  vorel::model::AccountId account;
  // The answers kept for the meeting that hold for these events: the whole meeting's, and each
  // occurrence answered alone.
  std::optional<sources::CopyAnswer> answer;
  std::vector<sources::OccurrenceAnswer> occurrences;
};

// The invitation the message's first card with an add or update offer offers. Fails with the
// not-found "message {}", "This message has no invitation to add." and "Vorel can't find this
// invitation's calendar part.".
asio::awaitable<Result<Offered>> offered(const Mail& mail, vorel::model::MessageId message);

// The Add to calendar menu of a message: empty when its card offers no Add.
asio::awaitable<Result<std::vector<Choice>>> menu(const Mail& mail,
                                                  vorel::model::MessageId message);

// The versions recorded at add time: the invitation's when the calendar holds it exactly as
// written, else none, so that the card offers Update at once.
std::vector<store::added::WrittenVersion> written_on_add(bool exact,
                                                         const invitation::Invitation& invitation);

struct Added {
  std::string text;
  model::CalendarId calendar;
};

// Adds the message's invitation to `calendar`, or to the menu's default without one.
asio::awaitable<Result<Added>> add(const Mail& mail, vorel::model::MessageId message,
                                   std::optional<model::CalendarId> calendar,
                                   const respond::SourceFor& source_for,
                                   const remove::SyncCalendar& sync);

// The answer target of the account's added copy of `uid` (its occurrence at `recurrence_id` when
// the copy repeats), with the copy's calendar; none without a copy.
asio::awaitable<Result<std::optional<std::pair<model::Calendar, rsvp::Target>>>> added_target(
    const root::Vorel& vorel, asio::thread_pool& pool, vorel::model::AccountId account,
    std::string_view uid, const std::optional<model::Moment>& recurrence_id, model::Zone here);

// Writes the newer version the message's card offers over the added copy, telling nobody.
// Refuses with "Your calendar's copy already has this version of the meeting." and "Your
// calendar no longer has this meeting."; a copy that changed in the calendar since it was read is
// synced and refused with "The meeting changed in your calendar since Vorel last read it; check
// it again.". The written versions change only when the write went through.
asio::awaitable<Result<Added>> update(const Mail& mail, vorel::model::MessageId message,
                                      const respond::SourceFor& source_for,
                                      const remove::SyncCalendar& sync);

// Carries the user's answer over to the account's added copy of `uid` (its occurrence at
// `occurrence` when one was answered) through the copy's calendar's provider, telling nobody.
// The calendar whose copy changed, or none when the account added no copy.
asio::awaitable<Result<std::optional<model::CalendarId>>> follow(
    const root::Vorel& vorel, asio::thread_pool& pool, vorel::model::AccountId account,
    std::string_view uid, const std::optional<model::Moment>& occurrence, rsvp::Answer answer,
    model::Zone here, const respond::SourceFor& source_for, const remove::SyncCalendar& sync);

}  // namespace vorel::calendar::add
