// The Google Calendar source: every request to the Calendar API v3 with the account's OAuth
// token, only ever to Google's API host, with retries when Google asks to slow down; the mapping
// of Google's events and calendar list into the stored model; the sync listing by sync token
// with its full relisting; copies of invitations, their updates and removal; answers; and
// free/busy.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/runtime/clock.h"
#include "core/content/calendar/meeting/meeting.h"
#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/sources/google/google_records.h"
#include "core/protocols/calendar/sources/http.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::context {
struct Context;
}

namespace vorel::calendar::sources::google {

// The only host the account's token goes to.
inline constexpr std::string_view kApiHost = "www.googleapis.com";
// Five attempts; 429, a rate-limited 403, 500, 502 and 503 are retried after the first four.
inline constexpr int kAttempts = 5;
inline constexpr std::chrono::seconds kMaxRetryWait{60};
// A listing that needs more pages than this (250 events each) is refused rather than followed
// for ever: a server that never stops naming a next page must not keep a sync running.
inline constexpr int kMaxListingPages = 1000;
// Pages of one meeting's UID listing read before an update gives up.
inline constexpr int kMaxUidPages = 100;

// `stand_in`, the API base of a test's loopback stand-in ("http://127.0.0.1:PORT/calendar/v3"),
// or when it is empty Google's, "https://www.googleapis.com/calendar/v3".
std::string api_base(std::string_view stand_in = {});

// The address a token may be sent to: `url` when it is on the API base's scheme, host and port
// (https on kApiHost without a stand-in). Fails with "Vorel sends this account's sign-in only to
// https://{}, not to {}." and nothing is sent.
Result<std::string> api_url(std::string_view url, std::string_view stand_in = {});

// The account's current access token, asked for before every attempt.
using TokenSource = std::function<asio::awaitable<Result<std::string>>()>;
// Tokens from the OAuth cache of `context`, refreshed on `pool` when they have run out.
TokenSource oauth_tokens(vorel::model::Account account,
                         std::shared_ptr<const context::Context> context, asio::thread_pool& pool);

struct Reply {
  uint16_t status = 0;
  std::string body;
};

// "Google Calendar {status}: {message}", the message being error.message of a JSON body, else
// the whole body.
Error failure(uint16_t status, std::string_view body);
// error.errors[0].reason, else error.status; none for a body that is not such JSON.
std::optional<std::string> reason(std::string_view body);
// The body as a JSON value; "Google Calendar reply: {}" when it does not read.
Result<json> parse_json(std::string_view body);
Result<EventsPage> parse_events_page(std::string_view body);
Result<CalendarListPage> parse_calendar_list(std::string_view body);
// A DELETE's answer: 2xx, 404 and 410 removed; 412 Changed; anything else the failure.
Result<RemoveOutcome> deleted(uint16_t status, std::string_view body);
// Whether a read-back event no longer exists: 404, 410, or a 2xx with status "cancelled".
bool google_gone(uint16_t status, const json& value);

// A Google start or end as a moment: its date, else its instant's wall time in its own zone (or
// `fallback`; floating keeps the UTC wall time).
std::optional<model::Moment> moment(const When& when, model::Zone fallback);
// RRULE, RDATE and EXDATE lines; none unless there is a rule or an added date.
std::optional<model::Recurrence> recurrence(std::span<const std::string> lines, model::Zone zone);
// The meeting entries of the conference data, the hangout link first when no video entry.
std::vector<meeting::Entry> entries(const std::optional<ConferenceData>& conference,
                                    const std::optional<std::string>& hangout);

// Every page of one listing of a calendar's events.
struct Listing {
  std::vector<json> items;
  std::vector<Reminder> default_reminders;
  std::optional<std::string> next_sync_token;
  model::Zone zone;
  bool full = false;
};

// The events of a finished listing as changes: one Upsert per event, then the removals of
// cancelled series and (for a full listing) of what was not listed, in ascending id order. The
// listing's sync token is the cursor. Never fails; unusable events are logged and skipped.
SyncBatch batch(const Listing& listing, const Known& known,
                const std::map<std::string, std::string>& master_uids,
                std::span<const std::string> own_addresses);

// One stored calendar from a calendar-list entry.
store::calendar::RemoteCalendar remote_calendar(const ListEntry& entry);

// Reads one page of a listing: the full address in, status and body out.
using PageReader = std::function<asio::awaitable<Result<Reply>>(std::string url)>;
// The calendar's events from `sync_token` on (all of them without one). A refused token (410)
// starts one full listing; a listing that repeats a page token or runs past kMaxListingPages
// fails, so that nothing of it is stored.
asio::awaitable<Result<Listing>> listing(std::string_view calendar_id,
                                         std::optional<std::string> sync_token,
                                         const PageReader& read, std::string_view stand_in = {});

// The Google source of one account.
class Google final : public Provider {
 public:
  // `tokens` hands out the account's access token; `client` follows redirects (never carrying
  // the token to another origin); waits between attempts run on `clock`. `stand_in` is the API
  // base of a test's stand-in (the context's endpoint); empty: Google's.
  Google(vorel::model::Account account, TokenSource tokens, HttpClient client,
         std::shared_ptr<runtime::Clock> clock, std::string stand_in = {});

  const vorel::model::Account& account() const { return account_; }
  // The API base the requests go to.
  std::string base() const { return api_base(stand_in_); }

  // One request with up to five attempts. Every status comes back as a reply but 401 and a 403
  // "insufficientPermissions", which are sign-in failures.
  asio::awaitable<Result<Reply>> request(std::string method, std::string url,
                                         std::optional<json> body = std::nullopt,
                                         std::optional<std::string> if_match = std::nullopt);
  asio::awaitable<Result<Reply>> get(std::string url);
  // The body of a 2xx answer, else the failure.
  asio::awaitable<Result<std::string>> get_ok(std::string url);

  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar,
                                          const Known& known) override;
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override;
  // Imports the invitation as a private copy keeping its UID, unless the calendar holds the
  // meeting already; the Upsert names the Google id the copy is held under.
  asio::awaitable<Result<Created>> create(const model::Calendar& calendar,
                                          const NewCopy& copy) override;
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                std::string_view remote_id) override;

  // The copy, or only its occurrence at `recurrence_id`.
  asio::awaitable<Result<RemoveOutcome>> remove_event(
      const model::Calendar& calendar, std::string_view remote_id,
      const std::optional<model::Moment>& recurrence_id);
  // The series masters' UIDs for the items that carry none of their own, read from Google when
  // the listing lacks the master.
  asio::awaitable<Result<std::map<std::string, std::string>>> master_uids(
      std::string_view calendar_id, std::span<const json> items);
  // The Google id of the series' occurrence at `recurrence_id`; NotFound "Google has no
  // occurrence of this series at that time" when none is listed near it.
  asio::awaitable<Result<std::string>> instance(const model::Calendar& calendar,
                                                std::string_view series_id,
                                                const model::Moment& recurrence_id);
  // The new copy's Google id, and how many of its dates answered alone Google did not take.
  asio::awaitable<Result<std::pair<std::string, int>>> create_copy(const model::Calendar& calendar,
                                                                   const NewCopy& copy);
  // One events import of `event` of the copy, with "If-Match" when a tag is given.
  asio::awaitable<Result<Reply>> send_import(const model::Calendar& calendar,
                                             const model::EventData& event, const NewCopy& copy,
                                             std::optional<std::string> if_match);

  // The whole copy, an occurrence stored as its own event, or one found with instance().
  asio::awaitable<Result<RemoveOutcome>> remove_target(const model::Calendar& calendar,
                                                       const rsvp::Target& target) override;
  // The Google id of what `target` names: the stored event's, the occurrence's own, or the
  // series' instance at the occurrence.
  asio::awaitable<Result<std::string>> target_id(const model::Calendar& calendar,
                                                 const rsvp::Target& target);

  // The user's answer on the event `event_id` as the attendee `address`: read, edit, PATCH under
  // If-Match; a 412 reads afresh, at most three attempts.
  asio::awaitable<Result<void>> answer_event(const model::Calendar& calendar,
                                             std::string_view event_id, std::string_view address,
                                             CopyAnswer response, std::optional<std::string> note,
                                             bool notify);
  // answer_event on the item `target` names, as the address the invitation went to.
  asio::awaitable<Result<Answered>> answer(const model::Calendar& calendar,
                                           const rsvp::Target& target,
                                           const rsvp::Rsvp& rsvp) override;
  // google::add::update over the stored copy: Written with nothing to store, or Changed.
  asio::awaitable<Result<ReplaceOutcome>> replace(const model::Calendar& calendar,
                                                  const rsvp::Stored& master,
                                                  std::span<const rsvp::Stored> items,
                                                  const NewCopy& copy) override;

  // One schedule per address in the order asked, 50 addresses per request.
  asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      std::span<const std::string> addresses, model::Instant start, model::Instant end);
  asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      std::vector<std::string> addresses, model::Instant start, model::Instant end) override {
    const std::span<const std::string> asked(addresses);
    co_return co_await free_busy(asked, start, end);
  }

 private:
  vorel::model::Account account_;
  TokenSource tokens_;
  HttpClient client_;
  std::shared_ptr<runtime::Clock> clock_;
  std::string stand_in_;
};

// The attendee list with the answer set on `address`'s entry (the "self" entry for the owner of
// the calendar), and on the account's "self" entry as well when answering as an alias.
Result<json> answered(const json& event, const model::Calendar& calendar,
                      std::string_view account_address, std::string_view address,
                      CopyAnswer response, const std::optional<std::string>& note);

}  // namespace vorel::calendar::sources::google
