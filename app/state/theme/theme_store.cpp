/*
 * Holds which palettes the user chose and turns that choice into the colours and appearance in
 * force. ThemeChoice converts between saved ids and palettes; ThemeStore combines it with the
 * system mode and a temporary preview, and LiveTheme holds a mutex-guarded copy of the resulting
 * pair. Picks and previews both end in apply, which updates the forced mode, the live copy and
 * active_ before it emits a single redraw.
 */
#include "app/state/theme/theme_store.h"

#include "app/state/shell/data_folder.h"

namespace vorel::app {
namespace {

// The choice's key prefix: none normally; in test mode the raw "VorelTestData" text and a full
// stop, so "1" keeps its choice under "1.Theme".
std::string themeKeyPrefix(const platform::Defaults& defaults) {
  // An empty prefix doubles as the sign of a normal run: the ThemeStore constructor erases the
  // saved choice whenever the prefix is not empty.
  const auto folder = testFolder(defaults);
  if (!folder) return "";
  if (auto raw = defaults.text("VorelTestData"); raw && !raw->empty()) return *raw + ".";
  // Test mode set by a stored truth value or number: still keep the test's choice apart from
  // the user's own.
  return *folder + ".";
}

}  // namespace

// ---- ThemeChoice

ThemeChoice::ThemeChoice(const platform::TextMap& saved) {
  // A missing entry, an unknown id or a palette of the wrong mode leaves that role at its default.
  // "nord" saved under "light" is skipped, as it is a dark palette.
  for (ThemeMode role : {ThemeMode::light, ThemeMode::dark}) {
    auto entry = saved.find(text(role));
    if (entry == saved.end()) continue;
    auto palette = ThemePalette::named(entry->second);
    if (!palette || palette->mode != role) continue;
    (role == ThemeMode::light ? light : dark) = std::move(*palette);
  }
  // Unrecognised text gives none, which means following the system.
  if (auto entry = saved.find("always"); entry != saved.end()) always = themeMode(entry->second);
}

std::optional<ThemePalette> ThemeChoice::fixed() const {
  if (!always) return std::nullopt;
  return *always == ThemeMode::light ? light : dark;
}

// Compares whole palettes, not just ids. While a mode is fixed, the palette stored for the other
// mode reports no use.
std::optional<ThemeChoice::Use> ThemeChoice::use(const ThemePalette& palette) const {
  if (always) {
    if (palette == fixed()) return Use::always;
    return std::nullopt;
  }
  if (palette.mode == ThemeMode::light) {
    if (palette == light) return Use::light;
    return std::nullopt;
  }
  if (palette == dark) return Use::dark;
  return std::nullopt;
}

// Following a dark system, picking "nord" replaces the dark palette and keeps following; picking
// "white" fixes the mode to light. Once fixed, a pick can change the mode but never returns to
// following.
void ThemeChoice::pick(const ThemePalette& palette, ThemeMode system) {
  const bool keepFollowing = !always && palette.mode == system;
  (palette.mode == ThemeMode::light ? light : dark) = palette;
  if (!keepFollowing) always = palette.mode;
}

platform::TextMap ThemeChoice::saved() const {
  platform::TextMap out{{"light", light.id}, {"dark", dark.id}};
  if (always) out["always"] = text(*always);
  return out;
}

void ThemeChoice::save(platform::Defaults& defaults, const std::string& prefix) const {
  defaults.set(prefix + "Theme", saved());
  defaults.remove(prefix + "ThemeLight");
  defaults.remove(prefix + "ThemeDark");
}

void ThemeChoice::forget(platform::Defaults& defaults, const std::string& prefix) {
  defaults.remove(prefix + "Theme");
  defaults.remove(prefix + "ThemeLight");
  defaults.remove(prefix + "ThemeDark");
}

// A stored "Theme" map wins outright; the two older keys are read when it is absent and carry no
// fixed mode.
ThemeChoice ThemeChoice::load(const platform::Defaults& defaults, const std::string& prefix) {
  if (auto stored = defaults.textMap(prefix + "Theme")) return ThemeChoice(*stored);
  platform::TextMap older;
  if (auto id = defaults.text(prefix + "ThemeLight")) older["light"] = *id;
  if (auto id = defaults.text(prefix + "ThemeDark")) older["dark"] = *id;
  return ThemeChoice(older);
}

// ---- LiveTheme

ThemePair LiveTheme::pair() const {
  std::lock_guard lock(mutex_);
  return pair_;
}

// Two calls may straddle a set and mix themes; pair() gives one consistent snapshot.
Color LiveTheme::color(Token token, ThemeMode mode) const {
  std::lock_guard lock(mutex_);
  return pair_[mode].*token;
}

void LiveTheme::set(const ThemePair& pair) {
  std::lock_guard lock(mutex_);
  pair_ = pair;
}

// ---- ThemeStore

ThemeStore::ThemeStore(platform::Defaults& defaults, ThemeMode system)
    : defaults_(defaults),
      keyPrefix_(themeKeyPrefix(defaults)),
      systemMode_(system),
      appearance_(system),
      live_(std::make_shared<LiveTheme>(
          ThemePair{ThemePalette::graphiteDark().tokens, ThemePalette::graphiteLight().tokens})) {
  // A test run starts from the defaults, whatever an earlier run picked.
  if (!keyPrefix_.empty()) ThemeChoice::forget(defaults_, keyPrefix_);
  choice.set(ThemeChoice::load(defaults_, keyPrefix_));
  // active_ and live_ must start equal, because apply compares with active_ alone to decide
  // whether live_ needs updating.
  active_.set(ThemePair{choice->dark.tokens, choice->light.tokens});
  live_->set(*active_);
  force(choice->always);
}

void ThemeStore::setSystemMode(ThemeMode mode) {
  // Remembered even while a mode is forced, so it takes effect once the force ends; until then
  // nothing moves and no redraw is sent.
  systemMode_ = mode;
  if (updateAppearance()) redraw_.emit();
}

// Ignores any preview.
ThemePalette ThemeStore::shown() const {
  const ThemeMode mode = choice->always.value_or(systemMode_);
  return mode == ThemeMode::light ? choice->light : choice->dark;
}

void ThemeStore::startPreview(const ThemePalette& palette) {
  if (*preview_ == palette) return;
  preview_.set(palette);
  apply();
}

void ThemeStore::endPreview() {
  if (!*preview_) return;
  preview_.set(std::nullopt);
  apply();
}

bool ThemeStore::pick(const ThemePalette& palette) {
  // Read before the pick, so the result is true just when this pick ended following.
  const bool wasFollowing = !choice->always;
  ThemeChoice picked = *choice;
  picked.pick(palette, systemMode_);
  choice.set(std::move(picked));
  commit();
  return wasFollowing && choice->always;
}

void ThemeStore::commit() {
  choice->save(defaults_, keyPrefix_);
  // Cleared before apply, which would otherwise keep forcing the preview's mode.
  preview_.set(std::nullopt);
  apply();
}

void ThemeStore::apply() {
  // A preview's mode outranks the fixed one, so a light palette can be previewed under a dark
  // system.
  const bool moved = force(*preview_ ? std::optional(preview_->value().mode) : choice->always);
  ThemePair pair{choice->dark.tokens, choice->light.tokens};
  if (const auto& p = *preview_) (p->mode == ThemeMode::dark ? pair.dark : pair.light) = p->tokens;
  const bool recoloured = pair != *active_;
  if (recoloured) {
    // Goes first because the next line moves `pair` away.
    live_->set(pair);
    active_.set(std::move(pair));
  }
  if (moved || recoloured) redraw_.emit();
}

bool ThemeStore::force(std::optional<ThemeMode> mode) {
  forced_.set(mode);
  return updateAppearance();
}

bool ThemeStore::updateAppearance() { return appearance_.set(forced_->value_or(systemMode_)); }

}  // namespace vorel::app
