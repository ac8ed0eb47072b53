// The calendar list and each calendar's settings: the sidebar's and Settings › Calendar's view of
// every account's calendars and the feeds, the per-calendar switches, calendar on or off for an
// account, subscribing to a feed, removing one, and filing meeting replies.
#include "bridge/calendar/calendar.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "bridge/accounts/accounts.h"
#include "bridge/core.h"
#include "core/data/store/accounts/accounts.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/invitations/filing.h"
#include "core/engine/calendar/scheduler/scheduler.h"
#include "core/engine/calendar/sync/sync.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"

namespace vorel::bridge {

// Reads and changes calendars through the store and passes the results on to the front end and the
// scheduler. The switches share one path: a single store write that first checks that the calendar
// exists, then an event that names it. Turning calendar on for an account and subscribing to a
// feed also use the network, through an environment built from a shared set of sources, and then
// read the list back for their answer. The sources sit behind a mutex and can be replaced here;
// when none are set, the provider ones are made at first use.
void Core::set_calendar_sources(std::shared_ptr<calendar::sync::Sources> sources) {
  std::lock_guard lock(calendar_sources_mutex_);
  calendar_sources_ = std::move(sources);
}

calendar::sync::Env Core::calendar_env() {
  std::shared_ptr<calendar::sync::Sources> sources;
  {
    std::lock_guard lock(calendar_sources_mutex_);
    // Made under the lock, so callers arriving together share one set of sources. Ones given
    // earlier through set_calendar_sources() are kept.
    if (!calendar_sources_)
      calendar_sources_ = calendar::sync::provider_sources(context_, runtime_->blocking());
    sources = calendar_sources_;
  }
  // The environment holds its own reference to the sources, so replacing them later doesn't take
  // them away from work already under way.
  return calendar::sync::Env{*vorel_, &runtime_->blocking(), std::move(sources), context_->secrets};
}

// The order is dropped before the event goes out, so a listener that reads back at once doesn't
// meet the old one.
void Core::calendar_changed(std::vector<int64_t> ids) {
  drop_order();
  notify(CoreEvent{CoreEvent::CalendarChanged{std::move(ids)}});
}

std::expected<CalendarList, CoreError> Core::calendars() {
  // Everything the list needs from the store is collected in one read, and the records are put
  // together after it, without holding the store while the scheduler is asked for errors.
  struct Stored {
    std::vector<model::Account> accounts;
    std::map<model::AccountId, bool> on;
    std::vector<cal::Calendar> calendars;
    std::unordered_map<cal::CalendarId, int64_t> counts;
  };
  auto stored = vorel_->store().read([](store::Connection& c) -> Result<Stored> {
    Stored s;
    VOREL_ASSIGN(s.accounts, store::accounts::accounts(c));
    for (const auto& a : s.accounts) {
      VOREL_ASSIGN(bool on, store::calendar::account_calendar_on(c, a.id));
      s.on.emplace(a.id, on);
    }
    VOREL_ASSIGN(s.calendars, store::calendar::calendars(c));
    VOREL_ASSIGN(s.counts, store::calendar::event_counts(c));
    return s;
  });
  if (!stored) return std::unexpected(to_core_error(stored.error()));
  // May be null when no scheduler runs; the calendars are then listed without a sync error.
  const auto running = calendar_scheduler();
  std::map<model::AccountId, std::vector<CalendarInfo>> of_account;
  CalendarList out;
  for (const auto& calendar : stored->calendars) {
    const auto count = stored->counts.find(calendar.id);
    // A calendar missing from the counts is listed with 0 events.
    CalendarInfo info = calendar_info(calendar, count == stored->counts.end() ? 0 : count->second,
                                      running ? running->error(calendar.id) : std::nullopt);
    if (calendar.account_id)
      of_account[*calendar.account_id].push_back(std::move(info));
    else
      out.other_calendars.push_back(std::move(info));
  }
  // Walks the accounts and not the groups, so accounts keep the store's order and one without
  // calendars still appears, with an empty list.
  for (const auto& account : stored->accounts) {
    const bool on = stored->on[account.id];
    auto group = of_account.find(account.id);
    // Consent is asked for only where calendar is off and the account isn't IMAP. An IMAP account
    // that is off gives false, another kind that is off gives true, and any account that is on
    // gives false.
    out.accounts.push_back(CalendarAccount{
        .account = account_info(account),
        .calendar_on = on,
        .needs_consent = account.kind != model::AccountKind::Imap && !on,
        .calendars =
            group == of_account.end() ? std::vector<CalendarInfo>{} : std::move(group->second),
    });
  }
  return out;
}

std::expected<std::optional<std::string>, CoreError> Core::caldav_url(int64_t account_id) {
  auto url = vorel_->store().read([&](store::Connection& c) {
    return store::calendar::caldav_url(c, model::AccountId{account_id});
  });
  if (!url) return std::unexpected(to_core_error(url.error()));
  return std::move(*url);
}

std::expected<std::optional<std::string>, CoreError> Core::set_caldav_url(int64_t account_id,
                                                                          std::string url) {
  const model::AccountId id{account_id};
  // Checked before the store is touched. The form that typed_address returns, not the raw input,
  // is both saved and handed back, so the caller can show what was kept.
  auto kept = calendar::sources::caldav::typed_address(url);
  if (!kept) return std::unexpected(to_core_error(kept.error()));
  auto written = vorel_->store().write([&](store::Connection& c) -> Result<void> {
    // The account is read in the same write that saves the address, so an unknown id or an account
    // of another kind ends it before anything is stored.
    VOREL_ASSIGN(auto account, store::accounts::account(c, id));
    if (account.kind != model::AccountKind::Imap)
      return std::unexpected(Error::other(
          fmt::format("{} finds its calendars itself; only IMAP accounts take a CalDAV address",
                      account.address)));
    return store::calendar::set_caldav_url(c, id, *kept);
  });
  if (!written) return std::unexpected(to_core_error(written.error()));
  return std::move(*kept);
}

// The shared path of the per-calendar switches. The existence check and the change run in one
// write, so the calendar can't go away between them, and the event is sent only after the write
// succeeded. set is called before this returns, so callers may capture their arguments by
// reference.
std::expected<void, CoreError> Core::change_calendar(
    int64_t calendar_id,
    const std::function<Result<void>(store::Connection&, cal::CalendarId)>& set) {
  const cal::CalendarId id{calendar_id};
  auto written = vorel_->store().write([&](store::Connection& c) -> Result<void> {
    // A switch on a calendar that isn't there changed nothing; saying so beats a quiet success.
    VOREL_TRY(store::calendar::calendar(c, id));
    return set(c, id);
  });
  if (!written) return std::unexpected(to_core_error(written.error()));
  calendar_changed({calendar_id});
  return {};
}

std::expected<void, CoreError> Core::set_calendar_busy(int64_t calendar_id, bool busy) {
  return change_calendar(calendar_id, [busy](store::Connection& c, cal::CalendarId id) {
    return store::calendar::set_calendar_busy(c, id, busy);
  });
}

std::expected<void, CoreError> Core::set_calendar_color(int64_t calendar_id,
                                                        std::optional<std::string> color) {
  return change_calendar(calendar_id, [&color](store::Connection& c, cal::CalendarId id) {
    return store::calendar::set_calendar_color(c, id, color);
  });
}

std::expected<void, CoreError> Core::set_calendar_notify(int64_t calendar_id, bool notify) {
  return change_calendar(calendar_id, [notify](store::Connection& c, cal::CalendarId id) {
    return store::calendar::set_calendar_notify(c, id, notify);
  });
}

std::expected<void, CoreError> Core::set_calendar_shown(int64_t calendar_id, bool shown) {
  // The write has to come first: the scheduler is asked to sync only once the calendar is stored
  // as shown.
  auto changed = change_calendar(calendar_id, [shown](store::Connection& c, cal::CalendarId id) {
    return store::calendar::set_calendar_shown(c, id, shown);
  });
  // Hidden calendars are skipped by every round; one shown again is brought up to date soon.
  if (changed && shown)
    if (auto running = calendar_scheduler()) running->sync(cal::CalendarId{calendar_id});
  return changed;
}

asio::awaitable<std::expected<std::vector<CalendarInfo>, CoreError>> Core::set_calendar_enabled(
    int64_t account_id, bool on) {
  const model::AccountId account{account_id};
  // An id that names no account is refused as such rather than turned off or on for nothing.
  auto known = vorel_->store().read(
      [&](store::Connection& c) { return store::accounts::account(c, account); });
  if (!known) co_return std::unexpected(to_core_error(known.error()));
  const calendar::sync::Env env = calendar_env();
  if (!on) {
    // The calendars are read before calendar is turned off, because their ids are needed for the
    // event afterwards and may no longer be listed by then.
    auto had = vorel_->store().read(
        [&](store::Connection& c) { return store::calendar::account_calendars(c, account); });
    if (!had) co_return std::unexpected(to_core_error(had.error()));
    if (auto off = calendar::sync::disable(env, account); !off)
      co_return std::unexpected(to_core_error(off.error()));
    if (auto engine = running_engine()) (*engine)->collect_blobs_later();
    std::vector<int64_t> ids;
    for (const auto& c : *had) ids.push_back(c.id.value);
    calendar_changed(std::move(ids));
    // Turning off succeeds with an empty list; the account has no calendars to show any more.
    co_return std::vector<CalendarInfo>{};
  }
  auto enabled = co_await calendar::sync::enable(env, account);
  if (!enabled) co_return std::unexpected(to_core_error(enabled.error()));
  // Only shown calendars are queued, as hidden ones are skipped by the scheduler's rounds anyway.
  if (auto running = calendar_scheduler())
    for (const auto& c : *enabled)
      if (c.shown) running->sync(c.id);
  // Reads the whole list again so that the answer has the same event counts and sync errors as
  // calendars() gives, then picks out this account's group.
  auto list = calendars();
  if (!list) co_return std::unexpected(std::move(list).error());
  for (auto& a : list->accounts)
    if (a.account.id == account_id) co_return std::move(a.calendars);
  // Reached when the account is no longer in the list, for example because it was removed during
  // the wait.
  co_return std::vector<CalendarInfo>{};
}

std::expected<void, CoreError> Core::remove_calendar(int64_t calendar_id) {
  const cal::CalendarId id{calendar_id};
  auto calendar =
      vorel_->store().read([&](store::Connection& c) { return store::calendar::calendar(c, id); });
  if (!calendar) return std::unexpected(to_core_error(calendar.error()));
  // Only calendars without an account, the feeds, can be deleted here. The refusal comes before
  // the write and names the two other ways.
  if (calendar->account_id)
    return std::unexpected(CoreError{CoreError::Failed{
        calendar->name + " belongs to an account; hide it or turn calendar off for the account"}});
  auto deleted = vorel_->store().write(
      [&](store::Connection& c) { return store::calendar::delete_calendar(c, id); });
  if (!deleted) return std::unexpected(to_core_error(deleted.error()));
  calendar_changed({calendar_id});
  return {};
}

// A feed that was added but whose first download failed is still a success: the calendar is
// returned with the failure in sync_error. Only a failed subscription, or a list that can't be
// read back, is an error to the caller.
asio::awaitable<std::expected<CalendarInfo, CoreError>> Core::subscribe_calendar(std::string url) {
  // Named, not a temporary in the co_await: GCC 12 frees such temporaries twice.
  const calendar::sync::Env env = calendar_env();
  auto subscribed = co_await calendar::sync::subscribe_and_download(env, url);
  if (!subscribed) co_return std::unexpected(to_core_error(subscribed.error()));
  const int64_t id = subscribed->calendar.id.value;
  std::optional<std::string> failed;
  // CalendarChanged is sent only if the download altered something: 3 events written and 0 removed
  // sends it, 0 and 0 doesn't. CalendarSynced follows in each case, with or without a failure.
  if (!subscribed->first)
    failed = subscribed->first.error().text();
  else if (subscribed->first->written + subscribed->first->removed > 0)
    calendar_changed({id});
  // The first sync's own outcome is the calendar's: a failure recorded from an earlier
  // subscription would otherwise outlive a download that now works, or stand for a new failure.
  if (const auto running = calendar_scheduler()) running->record(subscribed->calendar.id, failed);
  notify(CoreEvent{CoreEvent::CalendarSynced{id, failed}});
  auto list = calendars();
  if (!list) co_return std::unexpected(std::move(list).error());
  for (auto& c : list->other_calendars) {
    if (c.id != id) continue;
    // Set from this download directly, because calendars() knows of sync errors only while a
    // scheduler runs.
    c.sync_error = failed;
    co_return std::move(c);
  }
  co_return std::unexpected(CoreError{CoreError::NotFound{"calendar " + std::to_string(id)}});
}

std::expected<bool, CoreError> Core::file_responses() {
  auto since = vorel_->store().read(
      [](store::Connection& c) { return store::filing::file_responses_since(c); });
  if (!since) return std::unexpected(to_core_error(since.error()));
  // The setting is kept as the time it was turned on; having such a time means on, and none means
  // off.
  return since->has_value();
}

std::expected<void, CoreError> Core::set_file_responses(bool on) {
  // The moment of the call goes along with the switch and is what file_responses_since can later
  // answer with.
  const int64_t at = now();
  auto written = vorel_->store().write(
      [&](store::Connection& c) { return store::filing::set_file_responses(c, on, at); });
  if (!written) return std::unexpected(to_core_error(written.error()));
  return {};
}

}  // namespace vorel::bridge
