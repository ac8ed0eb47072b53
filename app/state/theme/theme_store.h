// The active colour theme: the user's choice of a light and a dark palette (saved in the user
// defaults), previews while the palette's theme list is browsed, the appearance the app imposes
// when a mode is fixed, and the colours every view draws with. The app creates one store and hands
// it to the views; they recolour when it says so. Readers off the main thread get a locked copy
// of the tokens in force through live().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/state/theme/theme.h"
#include "platform/defaults/defaults.h"
#include "platform/observe/observe.h"

namespace vorel::app {

// The user's theme setting: a palette for each appearance, and whether the app follows the
// desktop's appearance or always takes one mode. Built from stored data, `light` always holds a
// light palette and `dark` a dark one; pick() keeps it so.
struct ThemeChoice {
  ThemePalette light = ThemePalette::graphiteLight();
  ThemePalette dark = ThemePalette::graphiteDark();
  std::optional<ThemeMode> always;  // none: follow the desktop

  // The role a palette plays in a choice.
  enum class Use { light, dark, always };

  ThemeChoice() = default;
  // From the stored form: "light" and "dark" palette ids, "always" "light" or "dark". Ids that
  // name no palette, or one of the wrong mode, and any other "always" keep the defaults.
  explicit ThemeChoice(const platform::TextMap& saved);

  // The palette used for both appearances while a mode is fixed.
  std::optional<ThemePalette> fixed() const;
  // The role `palette` plays here (compared whole); none when it plays none.
  std::optional<Use> use(const ThemePalette& palette) const;
  // Puts `palette` into the slot of its mode. Following the desktop continues only when the
  // palette suits the desktop's mode `system`; otherwise the app is fixed to the palette's mode.
  void pick(const ThemePalette& palette, ThemeMode system);

  // The stored form.
  platform::TextMap saved() const;
  // Writes prefix + "Theme" and removes the older prefix + "ThemeLight" and "ThemeDark".
  void save(platform::Defaults& defaults, const std::string& prefix) const;
  static void forget(platform::Defaults& defaults, const std::string& prefix);
  // The stored choice; the older single-id keys when "Theme" is missing or not a map; the
  // graphite defaults when nothing usable is stored. Never fails.
  static ThemeChoice load(const platform::Defaults& defaults, const std::string& prefix);

  bool operator==(const ThemeChoice&) const = default;
};

// The tokens in force, for readers on any thread. The store writes it on the main thread.
class LiveTheme {
 public:
  explicit LiveTheme(ThemePair pair) : pair_(std::move(pair)) {}
  ThemePair pair() const;
  Color color(Token token, ThemeMode mode) const;

 private:
  friend class ThemeStore;
  void set(const ThemePair& pair);

  mutable std::mutex mutex_;
  ThemePair pair_;
};

class ThemeStore {
 public:
  // Loads the saved choice and fixes the appearance when it says so; draws nothing. `system` is
  // the desktop's appearance as far as the views know it at start. In test mode ("VorelTestData")
  // the choice lives under the test's own prefix and every run starts from the defaults.
  explicit ThemeStore(platform::Defaults& defaults, ThemeMode system = ThemeMode::light);
  ThemeStore(const ThemeStore&) = delete;
  ThemeStore& operator=(const ThemeStore&) = delete;

  // The saved choice. Code outside the store that changes it calls commit() next.
  platform::Observed<ThemeChoice> choice;
  // The palette shown while browsing themes, not saved.
  const platform::Observed<std::optional<ThemePalette>>& preview() const { return preview_; }
  // The light and dark tokens in force: the choice, with the preview in its mode's half.
  const platform::Observed<ThemePair>& active() const { return active_; }
  // The appearance the app imposes on its windows; none: the desktop's.
  const platform::Observed<std::optional<ThemeMode>>& forced() const { return forced_; }
  // The appearance the windows are drawn in: the forced one, else the desktop's.
  const platform::Observed<ThemeMode>& appearance() const { return appearance_; }

  // The desktop's own appearance, whatever the app forces. The views report it at start and on
  // every change (the desktop portal's colour scheme, or the toolkit's hint).
  ThemeMode systemMode() const { return systemMode_; }
  void setSystemMode(ThemeMode mode);
  void setSystemDark(bool dark) { setSystemMode(dark ? ThemeMode::dark : ThemeMode::light); }

  // A token's colour in the appearance the windows are drawn in.
  Color color(Token token) const { return tokens().*token; }
  const ThemeTokens& tokens() const { return active_.get()[appearance_.get()]; }
  // Fires after anything that changes what color() gives: a new pair in force or another
  // appearance. Views repaint then.
  [[nodiscard]] platform::Signal::Connection onRedraw(platform::Signal::Slot slot) const {
    return redraw_.connect(std::move(slot));
  }

  // The palette the choice gives the current mode; a preview does not change it.
  ThemePalette shown() const;
  // Shows `palette` without saving it; the app takes the palette's appearance meanwhile.
  void startPreview(const ThemePalette& palette);
  void endPreview();
  // Adopts `palette` and saves the choice. True exactly when this pick stopped the app following
  // the desktop and fixed a mode.
  bool pick(const ThemePalette& palette);
  // Saves the choice, ends any preview and brings the colours in line.
  void commit();

  // The user-defaults key prefix of the choice: empty, or the test's prefix.
  const std::string& keyPrefix() const { return keyPrefix_; }
  // The locked copy of the tokens in force, for readers off the main thread; it may outlive the
  // store.
  std::shared_ptr<const LiveTheme> live() const { return live_; }

 private:
  void apply();
  // Returns whether the appearance the windows are drawn in changed.
  bool force(std::optional<ThemeMode> mode);
  bool updateAppearance();

  platform::Defaults& defaults_;
  std::string keyPrefix_;
  ThemeMode systemMode_;
  platform::Observed<std::optional<ThemePalette>> preview_;
  platform::Observed<ThemePair> active_;
  platform::Observed<std::optional<ThemeMode>> forced_;
  platform::Observed<ThemeMode> appearance_;
  std::shared_ptr<LiveTheme> live_;
  mutable platform::Signal redraw_;
};

}  // namespace vorel::app
