// The command palette's state (this folder); app/views/palette draws it.
//
// The command palette's model: the rows each mode offers (commands, times, folders, labels,
// snippets, themes), their matching and ranking against the typed text, and choosing a row. The
// palette view draws Palette's rows and feeds it keys; it keeps no state of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state/shell/types.h"
#include "bridge-client/records.h"

namespace vorel::app {

class AppModel;

// What the palette uses of the theme store. The app hands it an adapter over the store; tests a
// fake.
class PaletteThemes {
 public:
  struct Theme {
    std::string id;
    std::string name;
    bool dark = false;
  };

  virtual ~PaletteThemes() = default;
  // The built-in themes, in their order.
  virtual std::vector<Theme> all() const = 0;
  // Whether the choice uses one theme always instead of following the system's appearance.
  virtual bool pinned() const = 0;
  // Follows the system's appearance again and saves that, ending any preview; gives the names
  // of the light and the dark theme now in use.
  virtual std::pair<std::string, std::string> matchSystem() = 0;
  // Adopts the theme and saves it; true when this pick stopped following the system.
  virtual bool pick(const std::string& id) = 0;
};

// What the palette reaches beyond the model.
struct PaletteServices {
  PaletteThemes* themes = nullptr;  // none: no theme rows
  // Puts styled text into the open draft's body editor at its selection and gives the editor
  // the focus; does nothing when no editor is open.
  std::function<void(const std::vector<client::TextSpan>&)> insertIntoDraft;
};

// One row of the palette.
struct PaletteItem {
  std::string id;      // unique within one list
  std::string title;   // what the typed text is matched against
  std::string detail;  // "" for none
  std::string icon;
  std::optional<std::string> keys;   // key caps, pieces split at spaces
  std::optional<std::string> theme;  // the id of the theme a theme row previews
  bool keepsOpen = false;            // the palette stays open while the row runs
  bool checked = false;
  std::function<void()> run;
};

// Case and diacritics folded away, with no locale's rules, in composed form.
std::string fold(std::string_view text);
// Without the spaces and tabs at either end (line breaks stay).
std::string trimmed(std::string_view text);
// The rank of a folded title for a folded query, higher first; none hides the row.
std::optional<int> score(std::string_view title, std::string_view query);

// The rows of a mode for the typed text, matched and ranked (the time modes use the text
// themselves). Built afresh at every call: every builder asks the model and the core again.
std::vector<PaletteItem> paletteItems(AppModel& model, PaletteMode mode, const std::string& text,
                                      const PaletteServices& services);

// The builders, each giving its mode's rows in their own order.
std::vector<PaletteItem> commandItems(AppModel& model, const PaletteServices& services);
std::optional<PaletteItem> matchSystemItem(AppModel& model, const PaletteServices& services);
std::vector<PaletteItem> timeItems(AppModel& model, PaletteMode mode, const std::string& text);
std::vector<PaletteItem> moveItems(AppModel& model);
std::vector<PaletteItem> labelItems(AppModel& model);
std::vector<PaletteItem> snippetItems(AppModel& model, const PaletteServices& services);
std::vector<PaletteItem> themeItems(AppModel& model, const std::string& text,
                                    const PaletteServices& services);

// One open palette: its mode, the typed text and the highlighted row. A change of mode makes a
// fresh one.
class Palette {
 public:
  Palette(AppModel& model, PaletteMode mode, PaletteServices services = {})
      : model_(model), mode_(mode), services_(std::move(services)) {}

  PaletteMode mode() const { return mode_; }
  const std::string& text() const { return text_; }
  // Any new text highlights the first row again.
  void setText(std::string text);
  // The highlighted row's index; it may lie past the end when the list shrank under it.
  int selected() const { return selected_; }
  void setSelected(int index) { selected_ = index; }
  void moveDown();
  void moveUp();

  std::vector<PaletteItem> items() const { return paletteItems(model_, mode_, text_, services_); }

  // Runs the highlighted row, closing the palette first unless the row keeps it open. Touches
  // nothing of this object after closing, since closing may destroy it.
  void choose();
  // Closes the palette and gives the message list the focus back.
  void close();
  // Backspace in an empty field of the theme list goes back to the commands; true when it did.
  bool backspace();

 private:
  AppModel& model_;
  PaletteMode mode_;
  PaletteServices services_;
  std::string text_;
  int selected_ = 0;
};

}  // namespace vorel::app
