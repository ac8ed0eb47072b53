// Bringing one stored calendar up to date with its provider, and adding and taking away
// calendars: an account's calendars turned on or off, a feed subscribed. The providers are
// reached only through the source dispatch; which source a calendar gets is the `Sources`
// factory's business, so tests hand in fakes and the program hands in the real ones. A feed's
// password lives in the keyring, never in the calendar row.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/series/series.h"
#include "core/data/root/vorel.h"
#include "core/data/store/db/connection.h"
#include "core/protocols/calendar/sources/source.h"
#include "core/protocols/context/context.h"

namespace vorel::calendar::sync {

using CalendarId = model::CalendarId;

// What one sync did.
struct SyncReport {
  std::size_t written = 0;  // items whose stored copy was replaced
  std::size_t removed = 0;  // removals that deleted something
  std::chrono::nanoseconds took{0};
  bool operator==(const SyncReport&) const = default;
};

// Makes the provider behind a calendar, anew for each operation.
class Sources {
 public:
  virtual ~Sources() = default;
  // The source of an account's calendars: CalDAV for "imap" (with the typed CalDAV address, if
  // any), Google for "gmail", Microsoft 365 for "graph".
  virtual Result<sources::Source> account(const vorel::model::Account& account,
                                          std::optional<std::string> caldav_url) = 0;
  // The source of a feed, from its full address (a password in it included).
  virtual Result<sources::Source> feed(std::string_view address) = 0;
};

// The program's providers over the core context (keyring, clock, trusted CAs). Requests run on
// `pool`, which must outlive every source made.
std::shared_ptr<Sources> provider_sources(std::shared_ptr<const context::Context> context,
                                          asio::thread_pool& pool);

// Everything a calendar sync touches.
struct Env {
  root::Vorel root;
  asio::thread_pool* pool = nullptr;
  std::shared_ptr<Sources> sources;
  // The keyring a feed's password is kept in.
  std::shared_ptr<secrets::Store> keyring;
};

// --- A feed's password ------------------------------------------------------------------------

// A feed address split into what may be stored and shown (the user name stays, the password
// goes) and the password, if the address had one.
struct FeedSecret {
  std::string address;
  std::optional<std::string> password;
  bool operator==(const FeedSecret&) const = default;
};
FeedSecret split_feed_secret(std::string_view address);
// The address with the password put back after its user name; unchanged without a user name.
std::string with_password(std::string_view address, std::string_view password);
// The keyring entry a feed's password is kept under.
std::string feed_secret_ref(std::string_view address);

// Moves the password of every stored feed address that still holds one into the keyring and
// leaves the address without it, keeping the subscription, its events and its settings. A feed
// whose password cannot be stored keeps its row as it is, to be tried again at the next start;
// when a row without the password exists already, the older one with it goes. Returns how many
// rows were cleaned.
Result<std::size_t> move_feed_secrets(const store::Store& store, secrets::Store& keyring);

// --- Syncing one calendar ---------------------------------------------------------------------

// Brings the calendar up to date: its source's changes since the stored cursor, raw bodies into
// the blob store, then changes, cursor, refresh interval and sync time in one write. A calendar
// deleted while the provider answered fails with the not-found error and stores nothing; one
// hidden meanwhile is stored all the same, since hiding deletes nothing.
asio::awaitable<Result<SyncReport>> sync_calendar(const Env& env, CalendarId id);

// The calendar's source: a feed from its address (with its password from the keyring), an
// account calendar from its account. Others fail with "syncing {} calendars isn't built yet".
asio::awaitable<Result<sources::Source>> calendar_source(const Env& env,
                                                         const model::Calendar& calendar);
// The source of an account's calendars.
asio::awaitable<Result<sources::Source>> account_source(const Env& env,
                                                        const vorel::model::Account& account);

// Removals first, then upserts, inside the caller's write. `took` stays zero.
Result<SyncReport> apply(
    store::Connection& conn, CalendarId id,
    std::span<const std::pair<sources::Change, std::optional<std::string>>> changes,
    const series::Horizon& horizon);

// --- Connecting, subscribing and disconnecting --------------------------------------------------

// Lists the account's calendars at its provider and stores them, with the account's calendar
// switch on, in one write; returns the account's calendars by name. Nothing is written when the
// listing fails. An empty listing is taken when the server answered in full or nothing of the
// source is stored; otherwise it is refused rather than taken as "delete them all".
asio::awaitable<Result<std::vector<model::Calendar>>> enable(const Env& env,
                                                             vorel::model::AccountId account);
// Downloads the feed's calendar and stores it (again, for a known address): its password goes
// to the keyring, the row keeps the address without it.
asio::awaitable<Result<model::Calendar>> subscribe(const Env& env, std::string_view address);
// subscribe, then the first sync; a failed first sync keeps the subscription.
struct Subscribed {
  model::Calendar calendar;
  Result<SyncReport> first;
};
asio::awaitable<Result<Subscribed>> subscribe_and_download(const Env& env,
                                                           std::string_view address);
// Turns the account's calendars off and deletes them here with everything that hangs on them.
Result<void> disable(const Env& env, vorel::model::AccountId account);
// The calendars whose shown switch is on, in the store's order.
Result<std::vector<model::Calendar>> shown(const Env& env);

}  // namespace vorel::calendar::sync
