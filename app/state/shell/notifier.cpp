/*
 * Turns new mail and calendar reminders into desktop banners and passes the user's answers back to
 * the app. A mail banner is posted at once. A planned reminder waits in planned_ with a timer,
 * moves to shown_ when its banner goes up, and leaves shown_ when it is answered; a snooze sends
 * it round again under another id. The prefix of a banner id tells mail, reminders and snoozes
 * apart, so each answer finds its way back without further state. attach() ties the hooks to an
 * AppModel by reference, so the model must be alive whenever a hook runs.
 */
#include "app/state/shell/notifier.h"

#include <array>
#include <charconv>
#include <chrono>
#include <set>
#include <utility>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/kit/date_texts.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {
namespace {

constexpr std::string_view kThreadPrefix = "thread-";

// A conversation's banner offers no buttons: only the click ("default"), which opens it.
const std::vector<platform::NotificationAction>& mailActions() {
  static const std::vector<platform::NotificationAction> actions = {{"default", "Open"}};
  return actions;
}

// The first byte carries the length and the top bits, each further byte six more bits. The
// ellipsis U+2026 takes the three-byte branch and becomes E2 80 A6. Nothing is checked here: the
// caller must pass real code points, as decode() returns them.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// The code points of UTF-8 text; a byte that starts no valid sequence reads as U+FFFD.
std::vector<char32_t> decode(std::string_view text) {
  std::vector<char32_t> out;
  // Each code point uses up at least one byte, so the byte count is room enough.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    char32_t c = 0;
    // The smallest code point that needs this many bytes. C0 AF works out to 0x2F, which is below
    // 0x80, so the pair is refused instead of being read as a slash.
    char32_t least = 0;
    if (b < 0x80) {
      length = 1, c = b;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, c = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, c = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, c = b & 0x07, least = 0x10000;
    }
    // The length is still 0 for a stray continuation byte and for F8 and above. The second test
    // refuses a sequence cut off by the end of the text, which also keeps the loop below from
    // reading past it.
    bool valid = length != 0 && i + length <= text.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and numbers past Unicode are not text.
    if (valid && (c < least || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) valid = false;
    // Moves on by a single byte, so a good character after a broken one is still read: C3 followed
    // by a space gives U+FFFD and then the space.
    if (!valid) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(c);
    i += length;
  }
  return out;
}

// Control characters count as white space too, so bannerText() turns a newline or an escape into a
// gap between words instead of joining them.
bool isSpace(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0x85 ||
         c == 0xA0;
}

// Marks that reorder text around them, with which a subject could make a sender's name read
// backwards or another name's letters appear in front.
bool isDirection(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

Notifier::Notifier(platform::Notifications& center, std::optional<ReminderClock> reminders)
    : center_(center), clock_(std::move(reminders)) {
  // The centre now holds a pointer to this object, which the destructor has to take back.
  center_.onResponse = [this](const platform::NotificationResponse& response) {
    respond(response);
  };
}

// The centre must still exist at this point. The timers are cancelled because their callbacks use
// this object as well.
Notifier::~Notifier() {
  center_.onResponse = nullptr;
  for (auto& [id, reminder] : planned_) reminder.timer.cancel();
}

std::string Notifier::bannerID(int64_t threadID) {
  return std::string(kThreadPrefix) + std::to_string(threadID);
}

// The whole rest after the prefix has to be one int64. from_chars accepts a minus but no plus or
// space, and reports overflow as an error. "thread--7" gives -7; for "thread-4x" parsing stops
// before the x, so the end check refuses it.
std::optional<int64_t> Notifier::threadOf(std::string_view bannerID) {
  if (!bannerID.starts_with(kThreadPrefix)) return std::nullopt;
  const auto number = bannerID.substr(kThreadPrefix.size());
  int64_t id = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), id);
  if (number.empty() || error != std::errc() || end != number.data() + number.size()) {
    return std::nullopt;
  }
  return id;
}

std::string Notifier::bannerText(std::string_view text, size_t limit) {
  std::vector<char32_t> kept;
  bool space = false;
  for (const char32_t c : decode(text)) {
    // Dropped without touching the pending space, so a mark between two words neither adds a gap
    // nor removes one.
    if (isDirection(c)) continue;
    if (isSpace(c)) {
      // A gap is only remembered here and written when a visible character follows. Leading and
      // trailing white space therefore vanish, and a run becomes one space.
      space = !kept.empty();
      continue;
    }
    if (space) kept.push_back(U' ');
    space = false;
    kept.push_back(c);
  }
  std::string out;
  // The limit counts code points, not bytes, and the ellipsis takes one of the places. "abc def"
  // with a limit of 5 is cut to "abc ", loses the space and ends as "abc…". A limit of 0 means no
  // cut, which also keeps limit - 1 from wrapping round.
  if (kept.size() > limit && limit > 0) {
    kept.resize(limit - 1);
    while (!kept.empty() && kept.back() == U' ') kept.pop_back();
    kept.push_back(U'…');
  }
  for (const char32_t c : kept) appendUtf8(out, c);
  return out;
}

void Notifier::post(int64_t threadID, const std::string& from, const std::string& subject) {
  auto body = bannerText(subject, kMaxBody);
  // Tested after the clean-up, so a subject of nothing but spaces or control characters gets this
  // text too.
  if (body.empty()) body = "(no subject)";
  // With the desktop's new-mail sound, whether or not the window is in front: the banner shows
  // either way, and is heard either way.
  center_.post(platform::Notification{bannerID(threadID), bannerText(from, kMaxTitle),
                                      std::move(body), mailActions(), "email.arrived",
                                      "message-new-email"});
}

void Notifier::respond(const platform::NotificationResponse& response) {
  // Mail is tried first. An id that is not the prefix and a number goes on to the reminders, which
  // ignore ids they have not shown.
  const auto thread = threadOf(response.id);
  if (!thread) {
    respondToReminder(response);
    return;
  }
  // The action is not looked at: whatever a server reports for a mail banner opens it.
  if (onOpen) onOpen(*thread);
  // Done with: a server that keeps banners after an answer would otherwise show a stale one.
  center_.close(response.id);
}

void Notifier::attach(AppModel& model, std::function<void()> bringForward) {
  // Copied here, because the same function is moved into onOpen further down.
  model.showMainWindow = bringForward;
  onOpenEvent = [&model](const std::string& id, int64_t fireAt) { model.openReminder(id, fireAt); };
  onJoin = [&model](const std::string& id, int64_t fireAt) { model.joinReminder(id, fireAt); };
  model.reminderSink = [this](std::vector<client::ReminderRecord> reminders,
                              std::function<bool(const std::string&, int64_t)> stillDue) {
    schedule(std::move(reminders), stillDue);
  };
  model.lateReminderSink = [this](std::vector<client::ReminderRecord> reminders) {
    showLate(std::move(reminders));
  };
  onShown = [&model](const std::string& id, int64_t fireAt) { model.reminderShown(id, fireAt); };
  replan_ = [&model] { model.scheduleReminders(); };
  // Runs after the sinks are set, so that the reminders the model hands over at once have
  // somewhere to go.
  model.scheduleReminders();
  onOpen = [&model, bringForward = std::move(bringForward)](int64_t threadID) {
    if (bringForward) bringForward();
    // In the list it belongs to, so the list's next reload keeps it open.
    model.setMode(AppMode::mail);
    model.list().setSource(ListSource::unifiedInbox());
    model.reader().open(threadID);
  };
}

// ---- Calendar reminders.

namespace {

constexpr std::string_view kReminderPrefix = "cal-";
// Put in front of the whole id of the banner that was snoozed, as in "calsnooze-cal-r1". Such an
// id does not start with "cal-", so the two kinds can be told apart by prefix.
constexpr std::string_view kSnoozePrefix = "calsnooze-";

// Open is the banner's click ("default"), which servers that draw it as a button name; a second
// "Open" button beside it would read as two different things.
const std::vector<platform::NotificationAction>& reminderActions(bool meeting) {
  static const std::vector<platform::NotificationAction> meetingActions = {
      {"default", "Open"}, {"join", "Join"}, {"snooze", "Snooze 5 Minutes"}};
  static const std::vector<platform::NotificationAction> eventActions = {
      {"default", "Open"}, {"snooze", "Snooze 5 Minutes"}};
  return meeting ? meetingActions : eventActions;
}

}  // namespace

// Reads clock_ without a check, so callers must first make sure that there is one.
int64_t Notifier::nowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(clock_->clock->now().time_since_epoch())
      .count();
}

namespace {

// Without a space find() returns npos, and the whole text comes back.
std::string firstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

}  // namespace

std::string Notifier::body(const client::ReminderRecord& reminder, int64_t now,
                           const CalendarZone& zone) {
  std::string first = "All day";
  if (const auto* timed = std::get_if<client::OccurrenceTime::Timed>(&reminder.time.value)) {
    const int64_t day = zone.dayOf(timed->start);
    // Counts calendar days in the zone, not spans of 24 hours: at 23:50 a start at 00:10 is one
    // day ahead and gets a day in front of its time.
    const int64_t ahead = day - zone.dayOf(now);
    std::string prefix;
    if (ahead != 0) {
      // The first word of the snoozed list's wake-up text: the weekday for a start less than
      // 518,400 s (six days) ahead or past, else the whole date, since the first word of a short
      // date alone would be a bare day number.
      const bool soon = timed->start < now + 518'400;
      // The seconds are built from the zone's own day and minute, so the weekday is the local one.
      // Day 20,000 at 14:30 gives 1,728,000,000 + 870 * 60 = 1,728,052,200.
      prefix = (soon ? firstWord(templateText(
                           "EEE HH:mm", day * 86400 + int64_t{zone.minuteOfDay(timed->start)} * 60))
                     : CalendarZone::key(day)) +
               " ";
    }
    first = prefix + clockTime(timed->start, zone) + "\u2013" + clockTime(timed->end, zone);
  }
  std::string second;
  // A known meeting provider takes the place of the location, so a reminder that has both shows
  // the provider.
  if (reminder.meetingProvider) {
    second = providerName(*reminder.meetingProvider);
  } else {
    second = reminder.location;
  }
  second = bannerText(second, kMaxBody);
  return second.empty() ? first : first + " \u00b7 " + second;
}

// Snoozes are settled first, because those that stay use up places. Then planned reminders that
// are no longer wanted are dropped, and last the wanted ones are planned.
void Notifier::schedule(
    std::vector<client::ReminderRecord> reminders,
    const std::function<bool(const std::string& id, int64_t fireAt)>& stillDue) {
  if (!clock_) return;
  const int64_t now = nowSeconds();
  size_t liveSnoozes = 0;
  for (auto it = planned_.begin(); it != planned_.end();) {
    if (!std::string_view(it->first).starts_with(kSnoozePrefix)) {
      ++it;
      continue;
    }
    // Without a stillDue function no snooze is kept.
    if (stillDue && stillDue(it->second.id, it->second.fireAt)) {
      ++liveSnoozes;
      ++it;
    } else {
      it->second.timer.cancel();
      it = planned_.erase(it);
    }
  }
  std::vector<client::ReminderRecord> due;
  // With 4 live snoozes 86 places are left. The comparison keeps the unsigned subtraction from
  // wrapping when the snoozes fill the limit.
  const size_t room = kMaxReminders > liveSnoozes ? kMaxReminders - liveSnoozes : 0;
  for (auto& reminder : reminders) {
    // The list comes in firing order, so stopping here keeps the earliest reminders.
    if (due.size() >= room) break;
    if (reminder.fireAt > now) due.push_back(std::move(reminder));
  }
  std::set<std::string> keep;
  for (const auto& reminder : due) keep.insert(std::string(kReminderPrefix) + reminder.id);
  for (auto it = planned_.begin(); it != planned_.end();) {
    if (std::string_view(it->first).starts_with(kReminderPrefix) && !keep.contains(it->first)) {
      it->second.timer.cancel();
      it = planned_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& reminder : due) {
    // Reminders already planned are planned again as well, which brings a changed title or time
    // into the waiting banner.
    plan(std::string(kReminderPrefix) + reminder.id, reminderFor(reminder, now));
  }
}

Notifier::Reminder Notifier::reminderFor(const client::ReminderRecord& record, int64_t now) const {
  const std::string id = std::string(kReminderPrefix) + record.id;
  auto title = bannerText(record.title, kMaxTitle);
  if (title.empty()) title = "(no title)";
  // The Join button depends on a join link, not on the provider named in the body.
  const bool meeting = record.joinUrl.has_value();
  Reminder out;
  out.banner = platform::Notification{id,
                                      std::move(title),
                                      body(record, now, clock_->zone),
                                      reminderActions(meeting),
                                      meeting ? "calendar-meeting" : "calendar-event",
                                      "alarm-clock-elapsed"};
  out.id = record.id;
  out.fireAt = record.fireAt;
  // A snooze later changes only this moment. fireAt stays that of the alarm, since the hooks and
  // stillDue identify the reminder by it.
  out.at = record.fireAt;
  return out;
}

void Notifier::showLate(std::vector<client::ReminderRecord> reminders) {
  if (!clock_) return;
  const int64_t now = nowSeconds();
  for (const auto& record : reminders) {
    const std::string id = std::string(kReminderPrefix) + record.id;
    // Left in place, the planned entry would post the same banner again at its own moment.
    if (auto planned = planned_.find(id); planned != planned_.end()) {
      planned->second.timer.cancel();
      planned_.erase(planned);
    }
    auto shown = reminderFor(record, now);
    center_.post(shown.banner);
    // Kept so that an answer finds its reminder. onShown is not called on this path.
    shown_[id] = std::move(shown);
  }
}

void Notifier::plan(std::string bannerID, Reminder reminder) {
  // The callback looks its reminder up by id, so an old timer left running would find the new
  // entry and post it at the old moment.
  if (auto old = planned_.find(bannerID); old != planned_.end()) old->second.timer.cancel();
  // A moment already past gives a wait of zero, not a negative one.
  const auto wait = std::chrono::seconds(std::max<int64_t>(0, reminder.at - nowSeconds()));
  reminder.timer = clock_->main->after(wait, [this, bannerID] {
    auto found = planned_.find(bannerID);
    if (found == planned_.end()) return;
    // Taken out of planned_ before anything else is called, so a hook that plans again does not
    // disturb this reminder.
    auto shown = std::move(found->second);
    planned_.erase(found);
    // A snoozed reminder still carries the banner id it was first shown under. The new id has to
    // match its key in shown_, or the answer would not be found.
    shown.banner.id = bannerID;
    center_.post(shown.banner);
    const bool first = std::string_view(bannerID).starts_with(kReminderPrefix);
    const std::string id = shown.id;
    const int64_t fireAt = shown.fireAt;
    shown_[bannerID] = std::move(shown);
    // A snooze's reminder was noted when it first went up.
    if (first && onShown) onShown(id, fireAt);
  });
  planned_[std::move(bannerID)] = std::move(reminder);
}

void Notifier::timeMoved() {
  if (!clock_) return;
  // The timers wait on a clock that stops while the machine sleeps and ignores a set clock.
  auto waiting = std::move(planned_);
  // plan() fills the map anew while the loop walks the old entries, and a moved-from map is not
  // guaranteed to be empty.
  planned_.clear();
  for (auto& [bannerID, reminder] : waiting) {
    reminder.timer.cancel();
    // The wait is worked out again from the wall clock: a banner that was 300 s ahead before a
    // sleep of 200 s now waits 100 s.
    plan(bannerID, std::move(reminder));
  }
  if (replan_) replan_();
}

std::map<std::string, int64_t> Notifier::planned() const {
  std::map<std::string, int64_t> out;
  for (const auto& [id, reminder] : planned_) out.emplace(id, reminder.at);
  return out;
}

void Notifier::respondToReminder(const platform::NotificationResponse& response) {
  const auto found = shown_.find(response.id);
  if (found == shown_.end()) return;  // not a reminder this program showed
  // Removed before the hooks run, so a second answer to the same banner does nothing.
  auto reminder = std::move(found->second);
  shown_.erase(found);
  center_.close(response.id);
  if (response.action == "join") {
    if (onJoin) onJoin(reminder.id, reminder.fireAt);
  } else if (response.action == "snooze") {
    if (!clock_) return;
    // Counted from the answer, not from the alarm: an alarm at 1000 that is snoozed at 1040
    // returns at 1340.
    reminder.at = nowSeconds() + kSnooze;
    plan(std::string(kSnoozePrefix) + response.id, std::move(reminder));
  } else if (onOpenEvent) {
    onOpenEvent(reminder.id, reminder.fireAt);
  }
}

}  // namespace vorel::app
