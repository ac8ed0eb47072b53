// The find-a-time panel: look-up, suggestions, the length control, picking and the keys.
#include "app/state/invitations/find_time.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/invitations/propose.h"
#include "app/state/kit/count_text.h"
#include "app/state/kit/date_texts.h"
#include "app/state/kit/log_failure.h"
#include "app/state/settings/calendar_switches.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

namespace {

// Looks up free times for one of three purposes, lets the user adjust the meeting length and the
// chosen slot, and hands the result on. load() asks the core and stores the outcome in phase_;
// once that is Ready, suggest() derives the slots from its info and the current length, so a new
// length needs no second look-up. pick() closes the panel and passes the slot or text to the
// invitations model. The text methods read the same phase, slots and selection, and the alive flag
// keeps late callbacks off a destroyed panel.
struct Wall {
  int month, day, hour, minute, weekday;  // weekday 0 Monday
};

// Month and day are cut from the day's key and the clock comes from the minute of the day: key
// "2025-03-04" with minute 870 gives month 3, day 4, 14:30. The weekday is shifted so that 2
// becomes 0 and 1 becomes 6.
Wall wallOf(int64_t unix, const CalendarZone& zone) {
  const int64_t day = zone.dayOf(unix);
  const std::string key = CalendarZone::key(day);  // yyyy-MM-dd
  const int minute = zone.minuteOfDay(unix);
  return Wall{std::stoi(key.substr(5, 2)), std::stoi(key.substr(8, 2)), minute / 60, minute % 60,
              (CalendarZone::weekday(day) + 5) % 7};
}

}  // namespace

FindTimePanel::FindTimePanel(AppModel& model, FindTimeRequest request)
    : model_(model), request_(std::move(request)) {
  // A request with zero or negative minutes starts at 30. The length is set before load(), because
  // suggest() reads it when the look-up succeeds.
  minutes_.set(request_.minutes > 0 ? request_.minutes : 30);
  load();
}

FindTimePanel::~FindTimePanel() { *alive_ = false; }

bool FindTimePanel::forAvailability() const {
  return std::holds_alternative<FindTimeRequest::Availability>(request_.purpose);
}

void FindTimePanel::load() {
  phase_.set(Loading{});
  // The result is posted to the main loop, and the flag is tested there before any member is
  // touched, since the panel may close while the core is working.
  auto done = [this, alive = alive_,
               main = model_.environment().main](client::Outcome<client::FindTimeOutcome> out) {
    main->post([this, alive, out = std::move(out)] {
      if (!*alive) return;
      if (!out) {
        phase_.set(Failed{failureMessage(out.error())});
        return;
      }
      if (const auto* off = std::get_if<client::FindTimeOutcome::CalendarOff>(&out->value)) {
        phase_.set(CalendarOff{off->accountId, off->address, off->needsConsent});
        return;
      }
      // Ready has to be stored before suggest() runs, which returns at once in any other phase.
      phase_.set(Ready{std::get<client::FindTimeOutcome::Ready>(out->value).info});
      suggest();
    });
  };
  auto& core = model_.core();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        // The purpose decides what the look-up is keyed on: a thread for a reply, a message for a
        // proposal, and otherwise an account for the user's own availability.
        if constexpr (std::is_same_v<P, FindTimeRequest::Reply>)
          core.findTimeForThread(p.thread, kDays, done);
        else if constexpr (std::is_same_v<P, FindTimeRequest::Propose>)
          core.findTimeForInvitation(p.message, kDays, done);
        else
          core.findTimeForMe(p.account, kDays, done);
      },
      request_.purpose);
}

void FindTimePanel::suggest() {
  const auto* ready = std::get_if<Ready>(&phase_.get());
  if (!ready) return;
  std::vector<client::FindTimeSlot> found;
  try {
    found = forAvailability() ? model_.core().freeTimes(ready->info, minutes_.get())
                              : model_.core().findTimeSlots(ready->info, minutes_.get());
  } catch (const std::exception& caught) {
    logFailure("freeTimes", caught);
    found.clear();
  }
  const std::size_t last = found.empty() ? 0 : found.size() - 1;
  slots_.assign(std::move(found));
  // Keeps the selection within the new list: index 4 with three slots found becomes 2, and an
  // empty list resets it to 0.
  selected_.set(slots_.get().empty() ? 0 : std::min(selected_.get(), last));
}

// Availability inserts the free times as a whole, so it has no selection to move. The sum is done
// in signed 64-bit, because stepping back from 0 in std::size_t would wrap to a huge index;
// clamping stops at both ends.
void FindTimePanel::move(int step) {
  if (slots_.get().empty() || forAvailability()) return;
  const int64_t last = static_cast<int64_t>(slots_.get().size()) - 1;
  const int64_t next = std::clamp<int64_t>(static_cast<int64_t>(selected_.get()) + step, 0, last);
  selected_.set(static_cast<std::size_t>(next));
}

void FindTimePanel::select(std::size_t index) {
  if (forAvailability() || index >= slots_.get().size()) return;
  selected_.set(index);
}

// Only the sign of step counts, and zero goes the longer way. The current length need not be in
// kLengths: from 50, shorter gives 45 and longer gives 60. Going down, the loop runs on so that
// the last smaller entry wins; going up, it stops at the first larger one. Past either end nothing
// changes.
void FindTimePanel::length(int step) {
  const int64_t now = minutes_.get();
  std::optional<int64_t> next;
  if (step < 0) {
    for (int64_t l : kLengths)
      if (l < now) next = l;
  } else {
    for (int64_t l : kLengths)
      if (l > now) {
        next = l;
        break;
      }
  }
  if (!next) return;
  minutes_.set(*next);
  suggest();
}

// Gives "45 min" for 45, "1 h" for 60 and "1 h 30" for 90.
std::string FindTimePanel::lengthText(int64_t minutes) {
  if (minutes <= 59) return std::to_string(minutes) + " min";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + " h";
  return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60);
}

bool FindTimePanel::canPick() const {
  return std::holds_alternative<Ready>(phase_.get()) && !slots_.get().empty();
}

void FindTimePanel::pick() {
  const auto* ready = std::get_if<Ready>(&phase_.get());
  if (!ready || slots_.get().empty()) return;
  // Copied, like the model reference and the ids below, because clearing findTime destroys this
  // panel along with slots_ and request_. Nothing after that call may use a member.
  const client::FindTimeSlot slot =
      slots_.get()[std::min(selected_.get(), slots_.get().size() - 1)];
  AppModel& model = model_;
  if (const auto* reply = std::get_if<FindTimeRequest::Reply>(&request_.purpose)) {
    const int64_t thread = reply->thread;
    model.invitations().findTime.set(std::nullopt);  // this panel goes with it
    model.invitations().replyProposing(thread, slot.start, slot.end);
    return;
  }
  if (const auto* propose = std::get_if<FindTimeRequest::Propose>(&request_.purpose)) {
    const int64_t message = propose->message;
    model.invitations().findTime.set(std::nullopt);
    // The slot is stored before proposeFor is set, so it is already there for whatever reacts to
    // that. When a propose panel is open, the slot alone is enough and proposeFor is left as it
    // is.
    model.invitations().proposedSlot.set(client::TimeSlot{slot.start, slot.end});
    const auto& panel = model.invitations().rsvpPanel.get();
    if (!panel || panel->kind != RsvpPanel::Kind::propose)
      model.invitations().proposeFor.set(message);
    return;
  }
  // The text is built while the panel still exists; if the core throws, the panel stays open and
  // nothing is inserted.
  std::string text;
  try {
    text = model.core().availabilityText(ready->info, minutes_.get());
  } catch (const std::exception& caught) {
    logFailure("availabilityText", caught);
    return;
  }
  model.invitations().findTime.set(std::nullopt);
  model.invitations().insertWritten(text);
}

void FindTimePanel::turnOn(int64_t accountId) {
  if (turningOn_.get()) return;
  client::CalendarList list;
  try {
    list = model_.core().calendars();
  } catch (const std::exception& caught) {
    logFailure("calendars", caught);
    return;
  }
  const auto account = std::ranges::find_if(
      list.accounts, [&](const client::CalendarAccount& a) { return a.account.id == accountId; });
  if (account == list.accounts.end()) return;
  // Set only once the account is found, so the early returns above leave the panel ready for
  // another attempt. The callback clears it.
  turningOn_.set(true);
  // The settings page's switch: it asks Google or Microsoft for consent in the browser first.
  auto switches = CalendarSwitches::make(model_);
  // The callback holds a weak pointer so that it does not itself keep the switches alive; if they
  // are gone by then, the message is skipped and the reload still happens.
  std::weak_ptr<CalendarSwitches> weak = switches;
  switches->set(*account, true, [this, alive = alive_, weak, accountId] {
    if (!*alive) return;
    turningOn_.set(false);
    // The panel loads again either way. A switch that failed also says why in a toast: the
    // reload alone would show the same calendar-off state with no word of the failure.
    if (auto done = weak.lock()) {
      const auto& messages = done->messages.get();
      if (auto found = messages.find(accountId); found != messages.end() && found->second.failed)
        model_.show(Toast{newUuid(), found->second.text, std::nullopt, std::nullopt});
    }
    load();
  });
}

// Named keys arrive in key and typed characters in text. Escape and Return can destroy the panel,
// so those branches return without reading a member afterwards. A recognised key counts as handled
// even when it changes nothing, such as an arrow in availability.
bool FindTimePanel::handleKey(std::string_view key, std::string_view text) {
  if (key == "Escape") {
    model_.invitations().findTime.set(std::nullopt);
    return true;
  }
  if (key == "Return" || key == "Enter") {
    pick();
    return true;
  }
  if (key == "Right" || key == "Down" || text == "j") {
    move(1);
    return true;
  }
  if (key == "Left" || key == "Up" || text == "k") {
    move(-1);
    return true;
  }
  if (text == "-" || text == "_") {
    length(-1);
    return true;
  }
  if (text == "+" || text == "=") {
    length(1);
    return true;
  }
  return false;
}

std::string FindTimePanel::title() const {
  if (const auto* p = std::get_if<FindTimeRequest::Propose>(&request_.purpose))
    return p->organizer.empty() ? "Find a new time" : "Find a new time for " + p->organizer;
  if (forAvailability()) return "Insert my availability";
  return "Find a time";
}

std::string FindTimePanel::lengthHelp() const {
  return forAvailability() ? "The shortest free time to list (\u2212 and +)"
                           : "Meeting length (\u2212 and +)";
}

std::string FindTimePanel::pickLabel() const {
  if (forAvailability()) return "Insert these times";
  if (std::holds_alternative<FindTimeRequest::Propose>(request_.purpose)) return "Use this time";
  return "Reply with this time";
}

// The date comes from the start alone, so a slot that runs past midnight shows the day it begins.
std::string FindTimePanel::span(const client::FindTimeSlot& slot) const {
  const auto& zone = model_.environment().calendarZone;
  const Wall from = wallOf(slot.start, zone);
  const Wall until = wallOf(slot.end, zone);
  char clock[32];
  std::snprintf(clock, sizeof clock, ", %02d:%02d to %02d:%02d", from.hour, from.minute, until.hour,
                until.minute);
  // The day in exactly this order, with the locale's names; noon of the day on the local clock,
  // so only its date fields are written.
  return patternText("EEE d MMM", zone.dayOf(slot.start) * 86400 + 12 * 3600) + clock;
}

std::string FindTimePanel::clock(int64_t unix) const {
  const Wall at = wallOf(unix, model_.environment().calendarZone);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d", at.hour, at.minute);
  return text;
}

std::string FindTimePanel::footer() const {
  if (!std::holds_alternative<Ready>(phase_.get())) return {};
  const auto& slots = slots_.get();
  const std::string days = std::to_string(kDays);
  if (forAvailability()) {
    if (slots.empty()) return "No free time in the next " + days + " working days";
    return countText(static_cast<int64_t>(slots.size()), "free time", "free times") +
           " in the next " + days + " working days";
  }
  // Covers an empty list too, where the selection is 0 and so is the size; the index below is
  // therefore in range.
  if (selected_.get() >= slots.size())
    return "No time in the next " + days + " working days suits everyone";
  return span(slots[selected_.get()]);
}

std::string FindTimePanel::missingText() const {
  const auto& slots = slots_.get();
  if (forAvailability() || !std::holds_alternative<Ready>(phase_.get()) ||
      selected_.get() >= slots.size())
    return {};
  const auto& missing = slots[selected_.get()].missing;
  if (missing.empty()) return {};
  std::string out = "Not known: ";
  // The separator goes before each name but the first, so two names read "Not known: A, B".
  for (std::size_t i = 0; i < missing.size(); ++i) out += (i ? ", " : "") + missing[i];
  return out;
}

}  // namespace vorel::app
