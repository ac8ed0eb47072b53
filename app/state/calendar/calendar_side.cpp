// AppModel's calendar side: its start (hooks, reminder planning, launch keys), mode changes, the
// calendar keys, joining meetings, reminder answers, feed links and the first-run intro.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <utility>

#include "app/state/accounts/add_account.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/kit/text.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/commands.h"
#include "app/state/shell/commands/key_router.h"

namespace vorel::app {
namespace {

// Plans calendar reminders and turns keys, banner answers and feed links into calls on the
// calendar model and the core. The start, a calendar change and the hourly timer all go through
// scheduleReminders(), whose one-second timer runs planReminders(); that asks the core and hands
// the results to the sinks. Callbacks that hold `this` also hold a copy of alive_ and test it
// before they touch the model. Reminder lookups that throw are caught and logged, so a failure
// costs one pass or one answer.
constexpr int64_t kReminderWindow = 172800;  // two days

void say(AppModel& model, std::string text) {
  model.show(Toast{newUuid(), std::move(text), std::nullopt, std::nullopt});
}

}  // namespace

// Planning waits a second and does not run here, so sinks set just after the start are in place
// for the first pass.
void AppModel::startCalendar() {
  calendar_->onChange = [this, alive = alive_] {
    if (*alive) scheduleReminders();
  };
  scheduleReminders();
  hourlyReminders();
  calendarLaunch();
}

// Each run arms the next, and a dead model ends the chain. A pass covers 172800 s and the next
// comes about 3601 s later, so some 47 hours stay planned ahead.
void AppModel::hourlyReminders() {
  // Hourly, so the 48-hour window moves on while nothing changes.
  hourlyTask_ = env_.main->after(std::chrono::hours(1), [this, alive = alive_] {
    if (!*alive) return;
    scheduleReminders();
    hourlyReminders();
  });
}

// Span and mode go first, so that the event is looked up with both in force. Missing keys and
// unknown values change nothing.
void AppModel::calendarLaunch() {
  const auto& defaults = *env_.defaults;
  if (const auto span = defaults.text("VorelSpan")) {
    if (const auto named = calendarSpanNamed(*span)) calendar_->setSpan(*named);
  }
  if (const auto shows = defaults.boolean("VorelDayPanel")) setShowsDayPanel(*shows);
  if (defaults.text("VorelMode") == "calendar") setMode(AppMode::calendar);
  if (const auto title = defaults.text("VorelOpenEvent")) {
    for (const auto& event : *calendar_->events) {
      // An event without a title is found under "(no title)". The conditional makes a std::string
      // temporary, which the const reference keeps alive.
      const auto& shown = event.record.title.empty() ? "(no title)" : event.record.title;
      if (shown == *title) {
        calendar_->openDetail(event);
        break;
      }
    }
  }
}

void AppModel::modeChanged() {
  palette.set(std::nullopt);
  showsHelp.set(false);
  if (*mode_ == AppMode::calendar) {
    calendar_->reloadCalendars();
    calendar_->refresh();
    // Asked after the reload, so it judges the current list. Without calendars the intro returns
    // at each entry until finishCalendarIntro() stores the flag.
    if (calendar_->hasNoCalendars() && !env_.defaults->flag(key("CalendarIntroDone"))) {
      showsCalendarIntro.set(true);
    }
    return;
  }
  calendar_->detail.set(std::nullopt);
  calendar_->detailEvent.set(std::nullopt);
  // A counter, not a flag: a new number makes each request a change, even right after another. An
  // open compose keeps the focus.
  if (!composer().compose().get()) focusListRequest.set(*focusListRequest + 1);
}

// Each call drops the waiting timer and starts a new one: calls at 0, 0.4 and 0.9 s lead to one
// pass at 1.9 s.
void AppModel::scheduleReminders() {
  reminderTask_.cancel();
  // A burst of refreshes plans once, a second after the last.
  reminderTask_ = env_.main->after(std::chrono::seconds(1), [this, alive = alive_] {
    if (*alive) planReminders();
  });
}

// Late reminders are asked for only when both sinks are set, since a batch taken from the core
// with no one to show it would be lost.
void AppModel::planReminders() {
  if (!reminderSink) return;
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now().time_since_epoch())
          .count();
  // First what went off while the program was closed or before its event came in; the core
  // hands each out once.
  if (lateReminderSink) {
    std::vector<client::ReminderRecord> late;
    try {
      late = core_->lateReminders(now);
    } catch (const std::exception& caught) {
      logFailure("lateReminders", caught);
      late.clear();  // tried again at the next pass
    }
    if (!late.empty()) lateReminderSink(std::move(late));
  }
  std::vector<client::ReminderRecord> due;
  try {
    // An empty list still goes to the sink; a throw leaves the sink uncalled.
    due = core_->calendarReminders(now, now + kReminderWindow);
  } catch (const std::exception& caught) {
    logFailure("calendarReminders", caught);
    return;  // the reminders already planned stay until the next pass
  }
  // The second argument lets the receiver ask later whether a reminder still stands. It holds its
  // own copy of core_ and not `this`, so it needs no alive test; a lookup that throws counts as
  // gone.
  reminderSink(std::move(due), [core = core_](const std::string& id, int64_t fireAt) {
    try {
      return core->calendarReminder(id, fireAt).has_value();
    } catch (const std::exception& caught) {
      logFailure("calendarReminder", caught);
      return false;
    }
  });
}

void AppModel::reminderShown(const std::string& id, int64_t fireAt) {
  try {
    core_->noteReminderShown(id, fireAt);
  } catch (const std::exception& caught) {
    logFailure("noteReminderShown", caught);
    // Not noted: at worst it comes once more at the next start.
  }
}

// True means the key is used up. In calendar mode that goes for every key without Ctrl, mapped or
// not, so none falls through to the caller; in mail mode just the day panel's key is taken.
bool AppModel::handleCalendarKey(const KeyPress& press) {
  if (press.ctrl) return false;
  const auto command = calendarCommandForKey(press);
  if (*mode_ == AppMode::mail) {
    if (command == CalendarCommand::dayPanel && !palette.get() && !showsHelp.get() &&
        !composer().compose().get()) {
      setShowsDayPanel(!*showsDayPanel_);
      return true;
    }
    return false;
  }
  if (palette.get() || showsHelp.get()) {
    if (press.key == Key::escape) {
      palette.set(std::nullopt);
      showsHelp.set(false);
    }
    return true;
  }
  if (press.text == "?") {
    showsHelp.set(true);
    return true;
  }
  if (!command) return true;
  auto& cal = *calendar_;
  switch (*command) {
    case CalendarCommand::today:
      cal.go(std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now().time_since_epoch())
                 .count());
      break;
    case CalendarCommand::next:
      cal.shift(1);
      break;
    case CalendarCommand::previous:
      cal.shift(-1);
      break;
    case CalendarCommand::day:
      cal.setSpan(CalendarSpan::day);
      break;
    case CalendarCommand::workWeek:
      cal.setSpan(CalendarSpan::workWeek);
      break;
    case CalendarCommand::week:
      cal.setSpan(CalendarSpan::week);
      break;
    case CalendarCommand::month:
      cal.setSpan(CalendarSpan::month);
      break;
    case CalendarCommand::agenda:
      cal.setSpan(CalendarSpan::agenda);
      break;
    case CalendarCommand::toggleCalendar:
      if (const auto number = digit(press)) cal.toggleCalendar(*number);
      break;
    case CalendarCommand::move:
      switch (press.key) {
        case Key::up:
          cal.moveSelection(SelectionMove::up);
          break;
        case Key::down:
          cal.moveSelection(SelectionMove::down);
          break;
        case Key::left:
          cal.moveSelection(SelectionMove::left);
          break;
        case Key::right:
          cal.moveSelection(SelectionMove::right);
          break;
        default:
          break;
      }
      break;
    case CalendarCommand::open:
      cal.openSelected();
      break;
    case CalendarCommand::close:
      cal.close();
      break;
    // Nothing to do here, yet used up. Naming them instead of writing a default lets the compiler
    // warn when a new command is left out.
    case CalendarCommand::dayPanel:
    case CalendarCommand::mail:
    case CalendarCommand::calendar:
    case CalendarCommand::joinNext:
      break;
  }
  return true;
}

void AppModel::joinNextMeeting() {
  calendar_->refreshNextMeeting();
  const auto& next = calendar_->nextMeeting.get();
  if (!next) {
    say(*this, "No online meeting in the next week");
    return;
  }
  const auto meeting = *next;
  // Said first: a join that cannot open says so after it, and that is the toast that stays.
  say(*this, "Joining " + meeting.title);
  calendar_->join(meeting.meeting);
}

// Window and mode come before the lookup, so the user lands in the calendar even when the reminder
// is gone. A throw is treated like a missing reminder.
void AppModel::openReminder(const std::string& id, int64_t fireAt) {
  if (showMainWindow) showMainWindow();
  setMode(AppMode::calendar);
  std::optional<client::ReminderRecord> reminder;
  try {
    reminder = core_->calendarReminder(id, fireAt);
  } catch (const std::exception& caught) {
    logFailure("calendarReminder", caught);
    reminder.reset();
  }
  if (!reminder) {
    say(*this, "That event changed or is no longer in Vorel");
    return;
  }
  calendar_->reveal(reminder->eventId, reminder->time);
}

// Two lookups: the reminder gives the event and its time, and the event gives the meeting. Window
// and mode stay as they are.
void AppModel::joinReminder(const std::string& id, int64_t fireAt) {
  try {
    const auto reminder = core_->calendarReminder(id, fireAt);
    if (!reminder) return;
    const auto detail = core_->calendarEvent(reminder->eventId, reminder->time, "");
    if (detail.meeting) calendar_->join(*detail.meeting);
  } catch (const std::exception& caught) {
    logFailure("calendarReminder", caught);
    // A reminder or event that is gone joins nothing.
  }
}

void AppModel::subscribe(const std::string& link) {
  const auto colon = link.find(':');
  const std::string scheme = asciiLower(colon == std::string::npos ? "" : link.substr(0, colon));
  if ((scheme != "webcal" && scheme != "webcals") || !env_.askSubscribe) return;
  env_.askSubscribe(link, [this, alive = alive_, link](bool yes) {
    if (!yes || !*alive) return;
    say(*this, "Subscribing…");
    // Taken out here because `this` may be gone when the core answers: the outer callback uses
    // just this pointer, and alive is tested in the posted work.
    auto* main = env_.main;
    core_->subscribeCalendar(link, [this, alive, main](client::Outcome<client::CalendarInfo> done) {
      main->post([this, alive, done = std::move(done)] {
        if (!*alive) return;
        if (!done) {
          say(*this, "Couldn't subscribe: " + failureMessage(done.error()));
          return;
        }
        std::string text = "Subscribed to " + done->name;
        if (done->syncError) text += ", but the download failed: " + *done->syncError;
        say(*this, std::move(text));
        // A failed first download still counts as subscribed, so the list is reloaded and the
        // calendar shown in that case too.
        calendar_->reloadCalendars();
        calendar_->refresh();
        setMode(AppMode::calendar);
      });
    });
  });
}

void AppModel::finishCalendarIntro() {
  env_.defaults->set(key("CalendarIntroDone"), true);
  showsCalendarIntro.set(false);
}

}  // namespace vorel::app
