// Single-key commands without a toolkit: which key presses of the main window reach the calendar's
// and the message list's handlers (never while the user types text), and what the message list
// does with them. The views only translate their key events into KeyPress and KeyTarget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vorel::app {

class AppModel;

// Keys that matter by what they are rather than by what they type.
enum class Key : uint8_t {
  character,  // anything else: what it types is in KeyPress::text
  returnKey,
  keypadEnter,
  tab,
  escape,
  up,
  down,
  left,
  right,
  backspace,
};

// One key-down. Ctrl is this platform's command modifier (the menus' shortcuts use it); Meta is
// the other, the Control of keyboards that have both.
struct KeyPress {
  Key key = Key::character;
  std::string text;                // the characters typed, Shift applied ("#", "G"); may be empty
  std::optional<int> topRowDigit;  // 1 to 9 for a digit key of the top row, by its place
  bool shift = false;
  bool alt = false;
  bool ctrl = false;
  bool meta = false;

  static KeyPress typed(std::string text, bool shift = false) {
    KeyPress press;
    press.text = std::move(text);
    press.shift = shift;
    return press;
  }
  static KeyPress named(Key key, bool shift = false) {
    KeyPress press;
    press.key = key;
    press.shift = shift;
    return press;
  }
};

// The digit of a top-row number key from its XKB key code (the scan code Qt reports on X11 and
// Wayland), or none: the keypad's digits and the rest of the keyboard are not in it.
std::optional<int> topRowDigit(uint32_t xkbKeycode);

// Where the keyboard focus is when a key is pressed.
enum class KeyFocus {
  list,     // the message list
  reader,   // the reader's page: not editable text
  search,   // the list's search field
  compose,  // anything in the compose view: its fields, its editor, its From picker
};

// What the router needs to know of the window a key press went to.
struct KeyTarget {
  bool mainWindow = true;     // it went to the main window (which still exists)
  bool sheet = false;         // a sheet is attached to the main window
  bool editableText = false;  // an editable text field or editor has the focus
  bool compose = false;       // the focus is in the compose view, whose keys are its own

  static KeyTarget focus(KeyFocus focus, bool sheet = false);
};

// Hands key presses of the main window to the calendar's handler, then to the message list's.
// A handler returns true when it consumed the key; setting one replaces the one before.
class KeyRouter {
 public:
  using Handler = std::function<bool(const KeyPress&)>;

  void setHandler(Handler handler) { handler_ = std::move(handler); }
  void setCalendarHandler(Handler handler) { calendarHandler_ = std::move(handler); }

  // True when a handler consumed the key; false lets it go on to the focused view.
  bool route(const KeyPress& press, const KeyTarget& target) const;

 private:
  Handler handler_;
  Handler calendarHandler_;
};

// The message list's key handler: j, k, Return, Tab, Escape (leaves a search) and the "g" prefix,
// and every other key of the command table through AppModel::run.
class ListKeys {
 public:
  // What the list does with a key. Commands have run already when handle returns.
  enum class Effect {
    pass,          // not the list's key: it goes on
    consumed,      // handled here (a command ran, a prefix is pending, a panel took it)
    moveNext,      // the list moves its cursor down one row
    movePrevious,  // the list moves its cursor up one row
    openSelected,  // the list opens the selected row
  };

  explicit ListKeys(AppModel& model) : model_(model) {}

  Effect handle(const KeyPress& press);

 private:
  AppModel& model_;
  std::optional<std::string> prefix_;
  std::chrono::steady_clock::time_point prefixTime_;
};

}  // namespace vorel::app
