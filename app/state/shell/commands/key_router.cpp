// The key router's rules and the message list's key handler.
#include "app/state/shell/commands/key_router.h"

#include <utility>

#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/commands.h"

namespace vorel::app {

namespace {

// A prefix key waits this long for its second key.
constexpr auto kPrefixLife = std::chrono::milliseconds(1500);

}  // namespace

std::optional<int> topRowDigit(uint32_t xkbKeycode) {
  // XKB key codes are the kernel's plus 8; the kernel numbers 1 to 9 as 2 to 10.
  if (xkbKeycode >= 10 && xkbKeycode <= 18) return static_cast<int>(xkbKeycode) - 9;
  return std::nullopt;
}

KeyTarget KeyTarget::focus(KeyFocus focus, bool sheet) {
  switch (focus) {
    case KeyFocus::list:
    case KeyFocus::reader:
      return {true, sheet, false};
    case KeyFocus::search:
      return {true, sheet, true};
    case KeyFocus::compose:
      // Its From picker is no text field, but a key there still belongs to the message.
      return {true, sheet, false, true};
  }
  return {};
}

bool KeyRouter::route(const KeyPress& press, const KeyTarget& target) const {
  // Other windows (settings) and a main window under a sheet keep their keys, chords
  // belong to the menus, and typed text belongs to whatever field takes it.
  if (!target.mainWindow || target.sheet) return false;
  if (press.ctrl || press.meta) return false;
  if (target.editableText || target.compose) return false;
  if (calendarHandler_ && calendarHandler_(press)) return true;
  if (handler_) return handler_(press);
  return false;
}

ListKeys::Effect ListKeys::handle(const KeyPress& press) {
  if (press.ctrl) return Effect::pass;
  if (model_.invitations().findTime.get()) {
    if (press.key == Key::escape) model_.invitations().findTime.set(std::nullopt);
    return Effect::consumed;
  }
  if (model_.palette.get() || model_.showsHelp.get()) {
    if (press.key == Key::escape) {
      model_.palette.set(std::nullopt);
      model_.showsHelp.set(false);
    }
    return Effect::consumed;
  }
  if (const auto& panel = model_.invitations().rsvpPanel.get()) {
    switch (panel->kind) {
      case RsvpPanel::Kind::calendars:
        if (press.key == Key::returnKey || press.key == Key::keypadEnter) {
          model_.invitations().rsvpPanel.set(std::nullopt);
          if (const auto message = model_.invitations().rsvpMessage.get())
            model_.invitations().addToCalendar(*message, model_.invitations().addHighlight.get());
        } else if (press.key == Key::down || press.key == Key::up) {
          model_.invitations().moveAddHighlight(press.key == Key::down ? 1 : -1);
        } else {
          model_.invitations().rsvpPanel.set(std::nullopt);
        }
        return Effect::consumed;
      case RsvpPanel::Kind::propose:
        if (press.key != Key::escape) return Effect::pass;
        model_.invitations().rsvpPanel.set(std::nullopt);
        return Effect::consumed;
      case RsvpPanel::Kind::scope:
        if (press.key == Key::up || press.key == Key::down) {
          AnswerChoices choices = model_.invitations().answerChoices.get();
          choices.occurrenceOnly = !choices.occurrenceOnly;
          model_.invitations().answerChoices.set(choices);
        } else {
          model_.invitations().rsvpPanel.set(std::nullopt);
        }
        return Effect::consumed;
      case RsvpPanel::Kind::note:
        break;
    }
  }
  // Escape in the list leaves a search; the search field's own Escape does the same.
  if (press.key == Key::escape) {
    if (model_.list().search().get().empty()) return Effect::pass;
    model_.list().setSearch("");
    return Effect::consumed;
  }
  if (press.key == Key::returnKey || press.key == Key::keypadEnter) return Effect::openSelected;
  if (press.key == Key::tab) {
    model_.list().nextSection(press.shift);
    return Effect::consumed;
  }

  const std::string typed = asciiLower(press.text);
  if (typed.empty()) return Effect::pass;
  const auto now = model_.environment().clock->uptime();
  if (prefix_ && now - prefixTime_ > kPrefixLife) prefix_.reset();
  if (!prefix_ && typed == "g") {
    prefix_ = typed;
    prefixTime_ = now;
    return Effect::consumed;
  }
  const std::optional<std::string> after = std::exchange(prefix_, std::nullopt);
  const auto command = forKey(typed, after);
  // The second key of a pair the table lacks is swallowed, not run on its own.
  if (!command) return after ? Effect::consumed : Effect::pass;
  switch (*command) {
    case Command::next:
      return Effect::moveNext;
    case Command::previous:
      return Effect::movePrevious;
    case Command::open:
      return Effect::openSelected;
    default:
      model_.run(*command);
      return Effect::consumed;
  }
}

}  // namespace vorel::app
