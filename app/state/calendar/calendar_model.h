// The calendar mode's state (this folder): which span of days is shown around which date, the
// occurrences of that page with the neighbouring pages fetched ahead, the selection and the
// detail card, today's occurrences for the today panel, the next meeting, the mini month's busy
// days and the sidebar's calendar groups. Toolkit-free and main-thread only, like AppModel: time,
// timers and background work come from the environment, so tests run it on virtual time.
//
// Times are unix seconds. Days are the user's: `CalendarZone` says where they begin and which
// weekday starts a week, so tests pin both.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_zone.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

// The kind of page, stored and exchanged by its text.
enum class CalendarSpan { day, workWeek, week, month, agenda };
const char* text(CalendarSpan span);
// The words for a guest's answer, as chips and guest lists show them.
const char* responseWord(client::EventResponse response);
std::optional<CalendarSpan> calendarSpanNamed(std::string_view text);

// One day cell of a page.
struct CalendarDay {
  int64_t start = 0;  // first instant of the day
  int64_t end = 0;    // first instant of the next
  std::string key;    // "yyyy-MM-dd"
  bool isToday = false;
  bool isWeekend = false;
  bool outside = false;  // month pages: a day of the month before or after
  const std::string& id() const { return key; }
  bool operator==(const CalendarDay&) const = default;
};

// One occurrence as the views show it.
struct CalEvent {
  std::string id;  // "42@1000" (timed start) or "42@2026-01-05" (all-day first day)
  client::OccurrenceRecord record;
  std::optional<int64_t> start;  // timed only
  std::optional<int64_t> end;
  bool operator==(const CalEvent&) const = default;

  static CalEvent from(client::OccurrenceRecord record);
  bool allDay() const { return !start; }
  // The first and last day keys it covers: an all-day occurrence's day texts as they are, a
  // timed one's start and the second before its end, so ending at midnight covers no next day.
  std::pair<std::string, std::string> dayKeys(const CalendarZone& zone) const;
  // What a screen reader says for it.
  std::string accessibilityLabel(const CalendarZone& zone) const;
};

struct CalendarEntry {
  client::CalendarInfo info;
  std::optional<int> number;  // the digit key 1 to 9 that shows or hides it
  bool operator==(const CalendarEntry&) const = default;
};

struct CalendarGroup {
  std::string id;  // "account-7", "feeds" or "local"
  std::string title;
  std::string detail;
  std::vector<CalendarEntry> calendars;
  bool operator==(const CalendarGroup&) const = default;
};

enum class SelectionMove { up = 0, down = 1, left = 2, right = 3 };

// A meeting provider's name in sentences and menus, and in tight rows.
std::string providerName(client::MeetingProvider provider);
std::string providerShort(client::MeetingProvider provider);
// "HH:mm" in the zone.
std::string clockTime(int64_t unix, const CalendarZone& zone);
// "now", "in 5 min", "at 14:00", or for a later day `later(start)` (the snoozed list's wake-up
// text).
std::string countdown(int64_t start, int64_t end, int64_t now, const CalendarZone& zone,
                      const std::function<std::string(int64_t)>& later);

// Whether a meeting address may be handed to the desktop: an https address only. Anything else
// an invitation carries (file:, a custom scheme) could open a program or a file of its choice.
bool joinableAddress(std::string_view url);

struct CalendarEnvironment {
  platform::MainThread* main = nullptr;
  const platform::Clock* clock = nullptr;
  platform::Defaults* defaults = nullptr;
  // The defaults key the span is kept under ("CalendarSpan", test-mode prefixed).
  std::string spanKey = "CalendarSpan";
  CalendarZone zone = CalendarZone::local();
  // Opens a web address in the desktop's browser.
  std::function<void(const std::string& url)> openURL;
  // The same, saying whether a program could be started; `failed` runs on the main thread when
  // one that started reports later that nothing opened the address. Unset: openURL, trusted.
  std::function<bool(const std::string& url, std::function<void()> failed)> openBrowser;
  // Whether the desktop has a program for links of this scheme. Unset: none has.
  std::function<bool(const std::string& scheme)> handlesScheme;
  // Tells the person what went wrong, in a toast.
  std::function<void(const std::string& text)> say;
};

// What a join that nothing could open says.
inline constexpr const char* kCannotJoin =
    "Vorel couldn't open the meeting. Choose a default browser for your desktop, then try again.";

// A meeting app's own address the desktop may be handed: the schemes the core makes app
// addresses in (Teams, Zoom), without spaces or control characters; its scheme, else none.
std::optional<std::string> meetingAppScheme(std::string_view url);

class CalendarModel {
 public:
  // Loads the calendar list and the page around now, and starts the half-minute ticker.
  CalendarModel(std::shared_ptr<client::CoreApi> core, CalendarEnvironment env);
  ~CalendarModel();
  CalendarModel(const CalendarModel&) = delete;
  CalendarModel& operator=(const CalendarModel&) = delete;

  const CalendarZone& zone() const { return env_.zone; }

  // ---- State.
  const platform::Observed<CalendarSpan>& span() const { return span_; }
  // Stores the span (and saves it, even unchanged) and reloads the page.
  void setSpan(CalendarSpan span);
  platform::Observed<int64_t> anchor;
  // Times the page load for the calendar's timing bench; unset, the load just runs.
  std::function<void(const std::string& label, const std::function<void()>& body)> timeStage;
  platform::Observed<std::vector<CalendarDay>> days;
  platform::Observed<std::vector<CalEvent>> events;
  platform::Observed<std::optional<CalendarDay>> today;
  platform::Observed<std::vector<CalEvent>> todayEvents;
  platform::Observed<int64_t> todayRevision{0};
  platform::Observed<int64_t> revision{0};
  platform::Observed<std::optional<std::string>> selectedID;
  platform::Observed<std::optional<client::EventDetail>> detail;
  platform::Observed<std::optional<CalEvent>> detailEvent;
  platform::Observed<client::CalendarList> list;
  platform::Observed<int64_t> now;
  platform::Observed<std::optional<client::NextMeetingRecord>> nextMeeting;
  platform::Observed<int64_t> miniMonth;
  platform::Observed<std::set<std::string>> busyDays;
  platform::Observed<std::vector<CalendarDay>> miniDays;
  platform::Observed<std::optional<std::string>> lastError;
  // Called at the end of every refresh (the app model reschedules reminders from it).
  std::function<void()> onChange;
  // Told whenever drawing that depends on the page, the selection or the time must follow: the
  // week grid's views connect here.
  platform::Signal gridsChanged;

  std::optional<CalEvent> selected() const;

  // ---- Pages, loading and read-ahead.
  static std::vector<CalendarDay> daysFor(CalendarSpan span, int64_t around, int64_t today,
                                          const CalendarZone& zone);
  void load();
  void reloadToday();
  void reloadBusyDays();
  void refresh();
  void tick();
  // The page keys the read-ahead cache holds now ("week/2026-01-05").
  std::vector<std::string> cachedPages() const;
  // The page `steps` pages from the one shown, as a page key would load it, when the read-ahead
  // already holds its events; none otherwise.
  struct NearPage {
    std::vector<CalendarDay> days;
    std::vector<CalEvent> events;
  };
  std::optional<NearPage> nearPage(int steps) const;
  // Told when read-ahead pages have arrived.
  platform::Signal aheadArrived;

  // ---- Selection and navigation.
  std::vector<CalEvent> dayEvents(const CalendarDay& day) const;
  void select(const CalEvent& event);
  void selectFirst();
  std::optional<CalEvent> nearest(const std::vector<CalEvent>& in, const CalEvent& to) const;
  void moveSelection(SelectionMove move);
  void openSelected();
  void shift(int steps);
  void go(int64_t date);
  void moveMiniMonth(int months);
  // Escape: closes the detail card, else drops the selection.
  void close();

  // ---- Detail, reveal, next meeting and joining.
  void openDetail(const CalEvent& event);
  void reveal(int64_t eventID, std::optional<client::OccurrenceTime> time);
  void refreshNextMeeting();
  // Joins an occurrence's meeting: the detail's meeting, else the occurrence's own address.
  void join(const CalEvent& event);
  // Opens a meeting in its own application when it has an app address and the desktop has a
  // program for it, else its https address in the browser; says so when neither opens.
  void join(const client::MeetingInfo& meeting);
  // The style sheet the core styles an event's description with.
  static const std::string& detailCss();

  // ---- Sidebar groups and switches.
  void reloadCalendars();
  std::vector<CalendarGroup> groups() const;
  void toggleCalendar(int number);
  bool hasNoCalendars() const;

 private:
  // Opens `url`; when nothing opens it, `otherwise` if there is one, else says so.
  void openMeeting(const std::string& url, std::optional<std::string> otherwise);
  struct Page {
    std::string key;
    int64_t from = 0;
    int64_t to = 0;
  };
  Page pageOf(CalendarSpan span, const std::vector<CalendarDay>& pageDays) const;
  int64_t shifted(int64_t date, int steps) const;
  void readAhead();
  void startTicker();
  // Runs a core call, or puts its error into lastError and gives none.
  template <class F>
  auto attempt(F&& call) -> std::optional<decltype(call())>;
  int64_t clockNow() const;

  std::shared_ptr<client::CoreApi> core_;
  CalendarEnvironment env_;
  platform::Observed<CalendarSpan> span_{CalendarSpan::week};
  std::optional<std::string> busyMonth_;
  std::map<std::string, std::vector<client::OccurrenceRecord>> ahead_;
  platform::Task aheadTask_;
  platform::Task ticker_;
  // Set to false when the model goes, so posted work finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace vorel::app
