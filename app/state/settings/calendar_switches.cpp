/*
 * Turns one account's calendar on or off and reports how it went through two maps keyed by account
 * id. set() fills `working` and calls the core, whose callbacks post to the main thread; success
 * and failure alike end there in finish(), which stores the message, clears the progress text and
 * reloads the calendar model. After a successful switch-on, syncing_ keeps the start time, and
 * followSyncs() uses it to take the message down once the calendar list shows the syncs have
 * ended.
 */
#include "app/state/settings/calendar_switches.h"

#include <algorithm>
#include <chrono>

#include "app/state/accounts/add_account.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/kit/count_text.h"
#include "app/state/kit/date_texts.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

// Compared as well as shown: finish() and followSyncs() recognise the switched-on message by this
// exact text.
constexpr const char* kOn = "Calendar is on. Vorel is syncing it.";

}  // namespace

std::string calendarRowSummary(const client::CalendarInfo& info, int64_t now,
                               const CalendarZone& zone) {
  if (info.syncError) return *info.syncError;
  // One is "1 event", never "1 events".
  std::string text = countText(info.events, "event", "events");
  if (info.synced) {
    // Both times become day numbers in `zone`, so "today" turns at the zone's midnight. For
    // another day the wall-clock time is rebuilt from day and minute: day 20830 and minute 545
    // give 20830 * 86400 + 545 * 60, a Tuesday at 09:05.
    const int64_t day = zone.dayOf(*info.synced);
    text += ", synced ";
    // Another day: its weekday and the time, in the locale's order and words.
    if (day != zone.dayOf(now))
      text += templateText("EEE HH:mm", day * 86400 + int64_t{zone.minuteOfDay(*info.synced)} * 60);
    else
      text += clockTime(*info.synced, zone);
  }
  return text;
}

std::shared_ptr<CalendarSwitches> CalendarSwitches::make(AppModel& model) {
  // The private constructor rules out std::make_shared, and set() needs shared ownership for
  // shared_from_this().
  return std::shared_ptr<CalendarSwitches>(new CalendarSwitches(model));
}

CalendarSwitches::CalendarSwitches(AppModel& model)
    : model_(model), listChanged_(model.calendar().list.observe([this] { followSyncs(); })) {}

void CalendarSwitches::followSyncs() {
  const auto& accounts = model_.calendar().list.get().accounts;
  for (auto it = syncing_.begin(); it != syncing_.end();) {
    // Copied out of the entry, because `id` is still used after the entry is erased.
    const auto [id, since] = *it;
    const auto account = std::find_if(accounts.begin(), accounts.end(),
                                      [id](const auto& a) { return a.account.id == id; });
    bool done = account == accounts.end() || !account->calendarOn;
    if (!done) {
      // Hidden calendars and those with a sync error hold nothing up, and an account without
      // calendars is done at once. A sync within the starting second counts: with `since` 1000,
      // 1000 passes and 999 does not.
      done = std::all_of(account->calendars.begin(), account->calendars.end(), [since](auto& c) {
        return !c.shown || c.syncError || (c.synced && *c.synced >= since);
      });
    }
    if (!done) {
      ++it;
      continue;
    }
    it = syncing_.erase(it);
    // The message said the sync runs; once it ended the row's own line says what came of it.
    messages.mutate([id](auto& m) {
      if (auto found = m.find(id); found != m.end() && found->second.text == kOn) m.erase(found);
    });
  }
}

std::string CalendarSwitches::detail(const client::CalendarAccount& account) {
  const std::string& provider = account.account.providerName;
  if (account.calendarOn) {
    // A server may offer only address books or task lists: nothing to count.
    if (account.calendars.empty()) return provider + ". The server has no calendars of events.";
    size_t shown = 0;
    for (const auto& c : account.calendars) shown += c.shown ? 1 : 0;
    // "1 of 1 calendar shown", in the singular for one as every count here.
    return provider + ", " + std::to_string(shown) + " of " +
           countText(static_cast<int64_t>(account.calendars.size()), "calendar", "calendars") +
           " shown.";
  }
  if (account.needsConsent) {
    return provider + ". Turning it on asks " +
           (account.account.kind == client::AccountKind::gmail ? "Google" : "Microsoft") +
           " for calendar access in your browser.";
  }
  return provider + ". Uses the account's password for CalDAV.";
}

void CalendarSwitches::set(const client::CalendarAccount& account, bool on,
                           std::function<void()> then) {
  const int64_t id = account.account.id;
  messages.mutate([id](auto& m) { m.erase(id); });
  syncing_.erase(id);
  // Taken before the core is called, so a sync that ends before the callback arrives still counts.
  const int64_t since = std::chrono::duration_cast<std::chrono::seconds>(
                            model_.environment().clock->now().time_since_epoch())
                            .count();
  const bool consent = on && account.needsConsent;
  working.mutate([&](auto& w) {
    w[id] = consent ? "Continue in your browser…" : on ? "Finding calendars…" : "Turning off…";
  });
  auto self = shared_from_this();
  platform::MainThread* main = model_.environment().main;
  const auto failed = [self, id, since, then](const client::Failure& failure) {
    self->finish(id, since, SwitchMessage{failureMessage(failure), true}, then);
  };
  if (consent) {
    // This path does not call setCalendarEnabled(): a completed sign-in is itself reported as on.
    model_.core().beginCalendarConsent(id, [self, main, id, since, failed, then](auto begun) {
      main->post([self, main, id, since, failed, then, begun = std::move(begun)] {
        if (!begun) return failed(begun.error());
        const std::shared_ptr<client::SignInApi>& signIn = *begun;
        if (const auto& open = self->model_.environment().openURL) {
          const std::string url = signIn->url();
          // Only a web address goes to the browser; anything else opens nothing.
          if (url.starts_with("https://") || url.starts_with("http://")) open(url);
        }
        // Capturing `signIn` copies the shared pointer, so the sign-in lives as long as this
        // callback is held.
        signIn->finish([self, main, id, since, failed, then,
                        signIn](client::Outcome<client::AccountInfo> done) {
          main->post([self, id, since, failed, then, done = std::move(done)] {
            if (!done) return failed(done.error());
            self->finish(id, since, SwitchMessage{kOn, false}, then);
          });
        });
      });
    });
    return;
  }
  model_.core().setCalendarEnabled(id, on, [self, main, id, since, on, failed, then](auto outcome) {
    main->post([self, id, since, on, failed, then, outcome = std::move(outcome)] {
      if (!outcome) return failed(outcome.error());
      // Turning off leaves no message, so the row can fall back to detail().
      self->finish(id, since, on ? std::optional(SwitchMessage{kOn, false}) : std::nullopt, then);
    });
  });
}

void CalendarSwitches::finish(int64_t account, int64_t since, std::optional<SwitchMessage> message,
                              const std::function<void()>& then) {
  // A message goes in before the progress text comes out, so the row is not left with neither in
  // between. The syncing_ entry must exist before the reload and followSyncs() below, which look
  // for it.
  if (message) messages.mutate([&](auto& m) { m[account] = *message; });
  // Turned on: the message stands until the account's calendars have synced.
  if (message && message->text == kOn) syncing_[account] = since;
  working.mutate([account](auto& w) { w.erase(account); });
  model_.calendar().reloadCalendars();
  followSyncs();  // also when the reload changed nothing
  model_.calendar().refresh();
  // Runs last, once both maps are settled; calling an empty std::function would throw.
  if (then) then();
}

}  // namespace vorel::app
