// The two command tables the keyboard drives the program through: mail commands (keys, title,
// icon) and calendar commands (keys, title), with the matching of a typed key to an entry. The
// message list's keys, AppModel::run, the command palette and the shortcut sheet all read them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorel::app {

struct KeyPress;

// Mail commands, in table order.
enum class Command : uint8_t {
  next,
  previous,
  open,
  search,
  archive,
  trash,
  toggleRead,
  star,
  snooze,
  move,
  label,
  undo,
  compose,
  reply,
  replyAll,
  forward,
  toggleVIP,
  unsubscribe,
  summarize,
  saveAttachments,
  nextSection,
  help,
  accept,
  maybe,
  decline,
  propose,
  goInbox,
  goStarred,
  goSnoozed,
  goSent,
  goDrafts,
  goArchive,
};

// Every mail command in table order.
inline constexpr std::array<Command, 32> allCommands = [] {
  std::array<Command, 32> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<Command>(i);
  return all;
}();

// The table's columns. The name is the command's stored text ("toggleVIP"); the keys text is
// both what key caps show and what forKey matches: a character as typed, "↩", "⇥", a chord
// ("⌘U") or a prefix and a second key with one space between ("g i").
std::string_view text(Command command);
std::string_view keys(Command command);
std::string_view title(Command command);
std::string_view icon(Command command);

// The command whose name is exactly `name`, or none.
std::optional<Command> commandNamed(std::string_view name);

// The command the typed `key` runs after the prefix key `after` (none when no prefix is
// pending), or none. The caller lowercases letters and keeps the prefix itself.
std::optional<Command> forKey(std::string_view key, std::optional<std::string_view> after);

// Calendar commands, in table order.
enum class CalendarCommand : uint8_t {
  today,
  next,
  previous,
  day,
  workWeek,
  week,
  month,
  agenda,
  toggleCalendar,
  move,
  open,
  close,
  dayPanel,
  mail,
  calendar,
  joinNext,
};

inline constexpr std::array<CalendarCommand, 16> allCalendarCommands = [] {
  std::array<CalendarCommand, 16> all{};
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<CalendarCommand>(i);
  return all;
}();

std::string_view text(CalendarCommand command);
std::string_view keys(CalendarCommand command);
std::string_view title(CalendarCommand command);

std::optional<CalendarCommand> calendarCommandNamed(std::string_view name);

// 1 to 9 for a key of the top row's digits (by the key's place, not what it types), else none.
std::optional<int> digit(const KeyPress& press);

// The calendar command a key press runs, or none. Never gives the menu shortcuts mail,
// calendar and joinNext.
std::optional<CalendarCommand> calendarCommandForKey(const KeyPress& press);

}  // namespace vorel::app
