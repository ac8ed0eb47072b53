// The program's side of the desktop's banners: a banner for new mail and for replies that have
// not come, and what the user's click or button on one does. It knows nothing of the app model;
// it reports through hooks that the program fills in (attach() fills them from an AppModel).
// Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "bridge-client/records.h"
#include "platform/executor/executor.h"
#include "platform/notify/notifications.h"

namespace vorel::app {

class AppModel;

class Notifier {
 public:
  // Banner texts come from senders and subjects, that is from outside: they are cut to these
  // many characters, with an ellipsis.
  static constexpr size_t kMaxTitle = 80;
  static constexpr size_t kMaxBody = 200;

  // What calendar reminders are timed by: the desktop's banners show at once, so the notifier
  // keeps the planned ones itself and posts each at its moment.
  struct ReminderClock {
    platform::MainThread* main = nullptr;
    const platform::Clock* clock = nullptr;
    CalendarZone zone = CalendarZone::local();
  };
  // Planned reminders and live snoozes together stay within this many.
  static constexpr size_t kMaxReminders = 90;
  static constexpr int64_t kSnooze = 300;

  // Without a clock no reminder is planned.
  explicit Notifier(platform::Notifications& center,
                    std::optional<ReminderClock> reminders = std::nullopt);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // A banner for a conversation: the title is the sender (or "No reply yet"), the body its
  // subject. A newer banner for the same conversation replaces one still shown, which keeps a
  // busy conversation to one banner.
  void post(int64_t threadID, const std::string& from, const std::string& subject);

  // Open this conversation (a click on its banner).
  std::function<void(int64_t threadID)> onOpen;
  // A reminder's banner opened (a click or Open), and its Join: the reminder id and fire time.
  std::function<void(const std::string& id, int64_t fireAt)> onOpenEvent;
  std::function<void(const std::string& id, int64_t fireAt)> onJoin;

  // Makes the planned reminders those of `reminders` (in firing order) that are still ahead:
  // adds and replaces them by id ("cal-" and the reminder's id), drops planned ones no longer
  // listed, and keeps the snoozes ("calsnooze-…") that `stillDue` still finds, dropping the rest.
  void schedule(std::vector<client::ReminderRecord> reminders,
                const std::function<bool(const std::string& id, int64_t fireAt)>& stillDue);
  // Shows at once the reminders that went off while nobody could show them (the program was
  // closed, or their event came in after the alarm), each as its own banner.
  void showLate(std::vector<client::ReminderRecord> reminders);
  // The wall clock moved past what the timers count: the machine slept, or the clock was set.
  // Plans every waiting banner again at its moment on the wall clock, so one whose moment passed
  // meanwhile goes up at once, and asks the attached model for its reminders again.
  void timeMoved();
  // A planned reminder's banner went up at its moment: the reminder id and fire time.
  std::function<void(const std::string& id, int64_t fireAt)> onShown;
  // The banners waiting for their moment: id to unix seconds.
  std::map<std::string, int64_t> planned() const;
  // A reminder banner's second line: "Tue 14:00–14:30 · Zoom", "09:30–10:00 · Kitchen",
  // "All day".
  static std::string body(const client::ReminderRecord& reminder, int64_t now,
                          const CalendarZone& zone);

  // Fills the hooks from the model: a click opens the conversation (after `bringForward`, which
  // shows the window), reminders answer through the model's calendar side, and the model's
  // reminders are planned here.
  void attach(AppModel& model, std::function<void()> bringForward = {});

  // The banner id of a conversation, and the conversation of a banner id ("thread-42").
  static std::string bannerID(int64_t threadID);
  static std::optional<int64_t> threadOf(std::string_view bannerID);
  // Outside text made fit for one line of a banner: valid UTF-8, no control or direction
  // characters, runs of white space as one space, at most `limit` characters.
  static std::string bannerText(std::string_view text, size_t limit);

 private:
  void respond(const platform::NotificationResponse& response);
  void respondToReminder(const platform::NotificationResponse& response);
  struct Reminder {
    platform::Notification banner;
    std::string id;  // the core's reminder id
    int64_t fireAt = 0;
    int64_t at = 0;  // when the banner shows
    platform::Task timer;
  };
  Reminder reminderFor(const client::ReminderRecord& record, int64_t now) const;
  void plan(std::string bannerID, Reminder reminder);
  int64_t nowSeconds() const;

  platform::Notifications& center_;
  std::optional<ReminderClock> clock_;
  std::map<std::string, Reminder> planned_;
  // Asks the attached model to plan its reminders again.
  std::function<void()> replan_;
  // Reminder banners shown and not answered yet, by banner id.
  std::map<std::string, Reminder> shown_;
};

}  // namespace vorel::app
