// The command tables, key matching, and AppModel::run: the one place a mail command turns into an
// operation of the model.
#include "app/state/shell/commands/commands.h"

#include <string>

#include "app/state/ai/ai_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/text.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"

namespace vorel::app {

namespace {

// The views point at string literals, so the texts that text(), keys(), title() and icon() hand
// out stay valid for the whole run of the program and need no copy.
struct CommandRow {
  std::string_view name, keys, title, icon;
};

// In the order of the Command enum.
constexpr CommandRow kCommands[] = {
    {"next", "j", "Next conversation", "arrow.down"},
    {"previous", "k", "Previous conversation", "arrow.up"},
    {"open", "↩", "Open conversation", "envelope.open"},
    {"search", "/", "Search", "magnifyingglass"},
    {"archive", "e", "Archive", "archivebox"},
    {"trash", "#", "Move to Trash", "trash"},
    {"toggleRead", "u", "Mark read or unread", "envelope.badge"},
    {"star", "s", "Star or unstar", "star"},
    {"snooze", "h", "Snooze…", "clock"},
    {"move", "v", "Move to…", "folder"},
    {"label", "l", "Label…", "tag"},
    {"undo", "z", "Undo", "arrow.uturn.backward"},
    {"compose", "c", "New message", "square.and.pencil"},
    {"reply", "r", "Reply", "arrowshape.turn.up.left"},
    {"replyAll", "a", "Reply all", "arrowshape.turn.up.left.2"},
    {"forward", "f", "Forward", "arrowshape.turn.up.right"},
    {"toggleVIP", "!", "Mark sender as VIP or not", "checkmark.seal"},
    {"unsubscribe", "⌘U", "Unsubscribe and archive", "envelope.badge.minus"},
    {"summarize", "⌘J", "Summarize conversation", "sparkles"},
    {"saveAttachments", "d", "Save attachments…", "arrow.down.doc"},
    {"nextSection", "⇥", "Next inbox section", "rectangle.split.3x1"},
    {"help", "?", "Keyboard shortcuts", "keyboard"},
    {"accept", "y", "Accept invitation", "checkmark.circle"},
    {"maybe", "m", "Answer invitation maybe", "questionmark.circle"},
    {"decline", "n", "Decline invitation", "xmark.circle"},
    {"propose", "p", "Propose new time…", "clock.arrow.2.circlepath"},
    {"goInbox", "g i", "Go to Inbox", "tray"},
    {"goStarred", "g s", "Go to Starred", "star"},
    {"goSnoozed", "g h", "Go to Snoozed", "clock"},
    {"goSent", "g t", "Go to Sent", "paperplane"},
    {"goDrafts", "g d", "Go to Drafts", "pencil"},
    {"goArchive", "g e", "Go to Archive", "archivebox"},
};
// This checks the number of rows, not their order. A new command needs an enumerator, a row at the
// same position, and a new count both here and in allCommands, because the rows carry no enum
// value of their own.
static_assert(std::size(kCommands) == 32);

// Several keys texts here are for display only: "1–9", "↑↓←→", "↩", "esc" and "⇧C" are never
// compared with typed text, since calendarCommandForKey decides those commands in code. Changing
// such a text changes what is shown, not which key works.
struct CalendarRow {
  std::string_view name, keys, title;
};

// In the order of the CalendarCommand enum.
constexpr CalendarRow kCalendarCommands[] = {
    {"today", "t", "Today"},
    {"next", "j", "Next period"},
    {"previous", "k", "Previous period"},
    {"day", "d", "Day"},
    {"workWeek", "x", "Work week"},
    {"week", "w", "Week"},
    {"month", "m", "Month"},
    {"agenda", "a", "Agenda"},
    {"toggleCalendar", "1–9", "Show or hide calendar 1 to 9"},
    {"move", "↑↓←→", "Move between events"},
    {"open", "↩", "Open event"},
    {"close", "esc", "Close event"},
    {"dayPanel", "⇧C", "Today beside mail"},
    {"mail", "⌘1", "Mail"},
    {"calendar", "⌘2", "Calendar"},
    {"joinNext", "⇧⌘J", "Join next meeting"},
};
static_assert(std::size(kCalendarCommands) == 16);

// The enum value is the index: Command::archive is 4, and kCommands[4] is the "archive" row. There
// is no bounds check, so a number cast to Command must be below 32 before it gets here.
const CommandRow& row(Command c) { return kCommands[static_cast<size_t>(c)]; }
const CalendarRow& row(CalendarCommand c) { return kCalendarCommands[static_cast<size_t>(c)]; }

}  // namespace

std::string_view text(Command command) { return row(command).name; }
std::string_view keys(Command command) { return row(command).keys; }
std::string_view title(Command command) { return row(command).title; }
std::string_view icon(Command command) { return row(command).icon; }

// Compares names byte for byte, case included, and gives none for an unknown name, so callers can
// pass stored text without checking it first.
std::optional<Command> commandNamed(std::string_view name) {
  for (Command c : allCommands) {
    if (text(c) == name) return c;
  }
  return std::nullopt;
}

// Builds the table's spelling of the key and looks for an equal keys text: "i" after "g" becomes
// "g i" and finds goInbox. A pending prefix is never dropped to retry the key alone, so "x" after
// "g" gives none. The first match wins, so two rows with the same keys would leave the later one
// unreachable.
std::optional<Command> forKey(std::string_view key, std::optional<std::string_view> after) {
  std::string wanted = after ? std::string(*after) + " " + std::string(key) : std::string(key);
  for (Command c : allCommands) {
    if (keys(c) == wanted) return c;
  }
  return std::nullopt;
}

std::string_view text(CalendarCommand command) { return row(command).name; }
std::string_view keys(CalendarCommand command) { return row(command).keys; }
std::string_view title(CalendarCommand command) { return row(command).title; }

std::optional<CalendarCommand> calendarCommandNamed(std::string_view name) {
  for (CalendarCommand c : allCalendarCommands) {
    if (text(c) == name) return c;
  }
  return std::nullopt;
}

std::optional<int> digit(const KeyPress& press) { return press.topRowDigit; }

// Tries the key itself first, then the top-row digit, then the typed letter; the order matters
// because a key may also carry text that would match a letter. The result holds no direction for
// move and no number for toggleCalendar, so the caller reads those from the press, the number
// through digit().
std::optional<CalendarCommand> calendarCommandForKey(const KeyPress& press) {
  switch (press.key) {
    case Key::up:
    case Key::down:
    case Key::left:
    case Key::right:
      return CalendarCommand::move;
    case Key::returnKey:
    case Key::keypadEnter:
      return CalendarCommand::open;
    case Key::escape:
      return CalendarCommand::close;
    default:
      break;
  }
  // Must come before the text is looked at: with shift held, the 3 key can type "#", which matches
  // no row. A keypad 3 has no top-row digit and falls through to the letters, where nothing
  // matches it.
  if (digit(press)) return CalendarCommand::toggleCalendar;
  // Only single letters match, and the table's letters are ASCII: a longer text, or one
  // character of several bytes, matches nothing.
  const std::string typed = asciiLower(press.text);
  // The size is in bytes, and a key that types nothing has size 0, so it stops here as well.
  if (typed.size() != 1) return std::nullopt;
  // Lowercasing has removed the difference between "C" and "c", so shift is asked for directly.
  // For the other letters shift makes no difference: shift-t still gives today.
  if (typed == "c") {
    if (press.shift) return CalendarCommand::dayPanel;
    return std::nullopt;
  }
  for (CalendarCommand c : allCalendarCommands) {
    // Their keys texts are longer than one byte and could not equal `typed` as the table stands;
    // the skip keeps them out whatever those texts become.
    if (c == CalendarCommand::mail || c == CalendarCommand::calendar ||
        c == CalendarCommand::joinNext) {
      continue;
    }
    if (keys(c) == typed) return c;
  }
  return std::nullopt;
}

// Each case hands the work to one part of the model and returns. The switch has no default, so a
// compiler that warns about unhandled enumerators points out a command added without a case.
void AppModel::run(Command command) {
  using client::ThreadAction;
  // This hides the row() table lookups above within the function. It is empty when the list has no
  // cursor row, so each use tests it first.
  const auto& row = list().cursorRow.get();
  switch (command) {
    case Command::next:
    case Command::previous:
    case Command::open:
      // The message list moves and opens itself before a command gets here.
      return;
    case Command::nextSection:
      // Tab reaches the tabs through the list; the palette and the menus come here.
      list().nextSection(false);
      return;
    case Command::search:
      // A counter rather than a flag: every run gives a new value, so asking again is still a
      // change for whoever observes it.
      focusSearchRequest.set(focusSearchRequest.get() + 1);
      return;
    case Command::archive:
      // The text is the toast's wording for one conversation; for two it becomes, for example,
      // "Archived: 2 conversations". With nothing selected there is neither an operation nor a
      // toast.
      act({ThreadAction::Archive{}}, "Archived", std::nullopt);
      return;
    case Command::trash:
      act({ThreadAction::Trash{}}, "Moved to Trash", std::nullopt);
      return;
    case Command::toggleRead:
      // The row under the cursor decides the direction for the whole selection.
      if (row && row->unreadCount != 0) {
        act({ThreadAction::MarkRead{}}, "Marked read", std::nullopt);
      } else {
        act({ThreadAction::MarkUnread{}}, "Marked unread", std::nullopt);
      }
      return;
    case Command::star:
      // The same rule as for toggleRead: the cursor row decides for the whole selection, and
      // without a cursor row the command stars.
      if (row && row->flagged) {
        act({ThreadAction::Unflag{}}, "Unstarred", std::nullopt);
      } else {
        act({ThreadAction::Flag{}}, "Starred", std::nullopt);
      }
      return;
    case Command::snooze:
      // Only opens the palette in this mode; no thread action is performed by the command itself.
      palette.set(PaletteMode::snooze);
      return;
    case Command::move:
      palette.set(PaletteMode::move);
      return;
    case Command::label:
      list().openLabels();
      return;
    case Command::undo:
      undo();
      return;
    case Command::compose:
      composer().startCompose();
      return;
    case Command::reply:
    case Command::replyAll:
    case Command::forward: {
      const auto mode = command == Command::reply      ? client::ReplyMode::reply
                        : command == Command::replyAll ? client::ReplyMode::replyAll
                                                       : client::ReplyMode::forward;
      // Without a cursor row no thread id is passed, which leaves it to the composer to settle
      // what is answered.
      composer().reply(mode, row ? std::optional<int64_t>(row->threadId) : std::nullopt);
      return;
    }
    case Command::toggleVIP:
      toggleVIP();
      return;
    case Command::unsubscribe:
      reader().unsubscribe();
      return;
    case Command::summarize:
      // With the search field focused this is AI search, else a summary of the open
      // conversation.
      if (searchFocused.get())
        ai().searchWithAI();
      else
        ai().summarizeOpenThread();
      return;
    case Command::saveAttachments: {
      const auto& thread = reader().openThread.get();
      // Two cases end in the toast below: no conversation is open, or the open one names no
      // message with files. The id passed on is that message's, not the thread's.
      if (thread && thread->filesMessageId) {
        reader().saveAttachments(*thread->filesMessageId);
      } else {
        show(Toast{newUuid(), "No attachments in this conversation", std::nullopt, std::nullopt});
      }
      return;
    }
    case Command::help:
      showsHelp.set(!showsHelp.get());
      return;
    case Command::accept:
      invitations().answerInvitation(client::InvitationAnswer::accept, std::nullopt);
      return;
    case Command::maybe:
      invitations().answerInvitation(client::InvitationAnswer::maybe, std::nullopt);
      return;
    case Command::decline:
      invitations().declineShown();
      return;
    case Command::propose:
      invitations().openPropose();
      return;
    case Command::goInbox:
      // The go commands replace only the list's source; a search in progress keeps its text and
      // now applies to the new list.
      list().setSource(ListSource::unifiedInbox());
      return;
    case Command::goStarred:
      list().setSource(ListSource::starred());
      return;
    case Command::goSnoozed:
      list().setSource(ListSource::role("snoozed"));
      return;
    case Command::goSent:
      list().setSource(ListSource::role("sent"));
      return;
    case Command::goDrafts:
      list().setSource(ListSource::role("drafts"));
      return;
    case Command::goArchive:
      list().setSource(ListSource::role("archive"));
      return;
  }
}

}  // namespace vorel::app
