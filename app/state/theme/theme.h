// Colour themes (this folder): the palettes themselves (theme.h) and the store of the user's
// choice that every view draws with (theme_store.h).
//
// Colour themes: the sixteen colour tokens every view draws with, the sky colours of the empty
// inbox's illustration, the colour arithmetic that derives a readable palette from a few seed
// colours, and the built-in catalogue of palettes. Plain values, built once and never changed;
// any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::app {

// A 24-bit sRGB colour as 0xRRGGBB; the top byte is zero.
using Color = uint32_t;

enum class ThemeMode { dark, light };
// "dark" or "light".
const char* text(ThemeMode mode);
// The mode whose text is exactly `text`, else none.
std::optional<ThemeMode> themeMode(std::string_view text);

// `a` blended toward `b` by the fraction `t`, each channel rounded half away from zero.
Color mix(Color a, Color b, double t);
// Relative luminance: 0 for black, 1 for white.
double luminance(Color c);
// Contrast ratio, from 1 (equal) to 21 (black on white).
double contrast(Color a, Color b);

// A test on a contrast ratio that the stepping search stops at.
struct ContrastTest {
  enum class Kind { atLeast, atMost };
  Kind kind = Kind::atLeast;
  double ratio = 0;
  bool holds(double contrastRatio) const;
};
inline ContrastTest atLeast(double ratio) { return {ContrastTest::Kind::atLeast, ratio}; }
inline ContrastTest atMost(double ratio) { return {ContrastTest::Kind::atMost, ratio}; }

// Steps from `from` toward `toward` in hundredths and returns the first colour whose contrast
// with `against` passes `until`; `toward` itself when no step passes.
Color approach(Color from, Color toward, Color against, ContrastTest until);

// The six hues the sky of the empty inbox is painted with.
struct SceneryHues {
  Color blue = 0;
  Color cyan = 0;
  Color green = 0;
  Color purple = 0;
  Color orange = 0;
  Color yellow = 0;
  bool operator==(const SceneryHues&) const = default;
};

// The colours of the empty inbox's illustration: four skies, the lightning bolt and the stars.
struct Scenery {
  struct Sky {
    Color top = 0;     // sky gradient, top
    Color bottom = 0;  // sky gradient, bottom
    Color far = 0;     // far landscape silhouette
    Color near = 0;    // near landscape silhouette
    Color ink = 0;     // text drawn over this sky
    bool operator==(const Sky&) const = default;
  };
  Sky dawn, day, dusk, night;
  Color boltTop = 0;
  Color boltMiddle = 0;
  Color boltTip = 0;
  Color boltEdge = 0;
  Color glow = 0;
  Color stars = 0;

  Scenery() = default;
  // Derives the skies from a background, a deeper background, a foreground and six hues, keeping
  // the text over each sky readable.
  Scenery(ThemeMode mode, Color bg, Color deep, Color fg, SceneryHues hues);
  // The hand-tuned scenery of the graphite light palette.
  static const Scenery& graphiteLight();

  bool operator==(const Scenery&) const = default;
};

// The named colours of one palette.
struct ThemeTokens {
  Color bg = 0;          // window background
  Color side = 0;        // sidebars
  Color reader = 0;      // reader and compose pane
  Color raise = 0;       // cards, sheets, toasts, the palette, pop-overs
  Color line = 0;        // borders and separators
  Color line2 = 0;       // fainter separators
  Color text = 0;        // primary text
  Color text2 = 0;       // secondary text
  Color text3 = 0;       // labels, captions, hints
  Color fill = 0;        // control fills, selected rows
  Color hover = 0;       // hover highlight
  Color accent = 0;      // highlights, switches, primary buttons
  Color star = 0;        // star marks
  Color accentText = 0;  // accent as text or thin marks on bg
  Color kbd = 0;         // key-cap background
  Color kbdText = 0;     // key-cap text
  Scenery scenery;

  bool operator==(const ThemeTokens&) const = default;
};

// A colour token by name, as views ask for it: &ThemeTokens::accent.
using Token = Color ThemeTokens::*;

// The light and the dark token sets in force.
struct ThemePair {
  ThemeTokens dark;
  ThemeTokens light;
  const ThemeTokens& operator[](ThemeMode mode) const {
    return mode == ThemeMode::dark ? dark : light;
  }
  bool operator==(const ThemePair&) const = default;
};

// One compact row from which a palette is derived.
struct ThemeSeed {
  const char* id;
  const char* name;
  ThemeMode mode;
  Color bg, side, raise, text, fill, accent, star;
  Color blue, cyan, green, purple, orange;

  // The 25 seed rows of the catalogue, in catalogue order.
  static const std::array<ThemeSeed, 25>& all();
};

// One palette of the catalogue. Its id is what the saved choice stores.
struct ThemePalette {
  std::string id;
  std::string name;
  ThemeMode mode = ThemeMode::dark;
  ThemeTokens tokens;

  static const ThemePalette& graphiteDark();
  static const ThemePalette& graphiteLight();
  // The palette a seed row gives, with text kept readable against its background.
  static ThemePalette derived(const ThemeSeed& seed);
  // graphite-dark, graphite-light, then the derived palettes in seed order; built once.
  static const std::vector<ThemePalette>& all();
  // The first palette of `all` whose id is exactly `id` (case-sensitive), else none.
  static std::optional<ThemePalette> named(std::string_view id);

  bool operator==(const ThemePalette&) const = default;
};

// How a key cap looks, for the view that draws it: a rounded rectangle of at least
// minSide x minSide points around the text, coloured by tokens of the theme on screen.
struct KeyCapLook {
  std::string text;  // shown unchanged; callers upper-case letters themselves
  double fontPoints = 10.5;
  bool mediumWeight = true;
  Token textColor = &ThemeTokens::kbdText;
  std::optional<Token> fill;    // none: transparent
  std::optional<Token> border;  // none: transparent
  double borderOpacity = 0;     // of the border colour
  double borderWidth = 1;       // drawn inside the outline
  double horizontalPadding = 4;
  double minSide = 17;
  double cornerRadius = 5;  // continuous corners
  bool operator==(const KeyCapLook&) const = default;
};
// A cap for `key`; `focused` when it sits on a highlighted row.
KeyCapLook keyCap(std::string key, bool focused);

// How the three-dot preview of a palette looks: overlapping dots in the palette's own colours,
// each ringed in the `line` colour of the theme on screen.
struct ThemeSwatchLook {
  std::array<Color, 3> dots{};  // the palette's bg, text and accent
  Token ring = &ThemeTokens::line;
  double ringWidth = 1;
  double dotSide = 8;
  double spacing = -3;  // neighbours overlap
  bool operator==(const ThemeSwatchLook&) const = default;
};
ThemeSwatchLook themeSwatch(const ThemePalette& palette);

// The font of the message list's date column.
struct ThemeFont {
  double points = 11.5;
  bool monospacedDigits = true;
  bool operator==(const ThemeFont&) const = default;
};
inline constexpr ThemeFont kTimeFont{};

}  // namespace vorel::app
