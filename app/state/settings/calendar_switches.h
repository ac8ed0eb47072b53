// Turning calendar on or off for one mail account at a time, with the browser consent first for
// a Google or Microsoft account that has not given it: a progress text while it runs and an
// outcome afterwards, per account. The Calendar page and the first-run sheet each own one; a
// running operation keeps it alive until it ends and reloads the calendar model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/state/calendar/calendar_model.h"
#include "bridge-client/core.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class AppModel;

// A calendar row's second line: its sync failure as it stands, else "12 events" and, once it
// has synced, ", synced 14:05" (today) or ", synced Tue 14:05".
std::string calendarRowSummary(const client::CalendarInfo& info, int64_t now,
                               const CalendarZone& zone);

// The colours a calendar can be given, in menu order.
inline constexpr const char* kCalendarSwatches[] = {"#4f6fae", "#3f8a5e", "#8a7a5a", "#9a5a8a",
                                                    "#c0504d", "#d08a2e", "#2e9aa8", "#7a6fd0"};

struct SwitchMessage {
  std::string text;
  bool failed = false;
  bool operator==(const SwitchMessage&) const = default;
};

class CalendarSwitches : public std::enable_shared_from_this<CalendarSwitches> {
 public:
  static std::shared_ptr<CalendarSwitches> make(AppModel& model);

  // Starts turning `account`'s calendar on or off; the outcome lands in `messages`, then `then`
  // runs on the main thread, however it ended.
  void set(const client::CalendarAccount& account, bool on, std::function<void()> then = {});

  // While an operation runs: what it is doing, by account id.
  platform::Observed<std::map<int64_t, std::string>> working;
  // The outcome of the last finished operation, by account id.
  platform::Observed<std::map<int64_t, SwitchMessage>> messages;

  // The row's line when no operation or message stands in for it.
  static std::string detail(const client::CalendarAccount& account);

 private:
  explicit CalendarSwitches(AppModel& model);
  // `since`: when the operation began, in unix seconds.
  void finish(int64_t account, int64_t since, std::optional<SwitchMessage> message,
              const std::function<void()>& then);
  // Drops the "syncing" message of each account whose shown calendars have all synced (or
  // failed) since it was turned on.
  void followSyncs();

  AppModel& model_;
  // Accounts turned on and still syncing: when the operation began, in unix seconds.
  std::map<int64_t, int64_t> syncing_;
  platform::Signal::Connection listChanged_;
};

}  // namespace vorel::app
