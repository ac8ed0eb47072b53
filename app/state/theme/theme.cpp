/*
 * Turns a few seed colours into complete palettes and keeps two hand-written ones beside them.
 * Every readability rule rests on one chain: linear feeds luminance, luminance feeds contrast, and
 * approach calls mix step by step until contrast passes a ContrastTest. ThemePalette::derived
 * applies that chain to a seed row, then hands the row's hues to the Scenery constructor, which
 * does the same for the skies and the bolt. The catalogues are function-local statics, built on
 * first use, so ThemePalette::all can pull in the graphite palettes and the seeds without
 * depending on initialisation order.
 */
#include "app/state/theme/theme.h"

#include <algorithm>
#include <cmath>

namespace vorel::app {
namespace {

constexpr Color kWhite = 0xFFFFFF;
constexpr Color kBlack = 0x000000;

// Undoes the sRGB gamma for one channel of 0 to 255, because luminance may only add up linear
// light. Channel 10 (0.0392) takes the straight part and gives about 0.003; channel 11 (0.0431)
// already takes the power curve.
double linear(int channel) {
  const double v = channel / 255.0;
  // The sRGB threshold, not the older 0.03928 of WCAG's first text.
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

// The readable ink over `m`: the lighter or darker of the two colours, pushed further toward white
// or black until it reads.
Color inkOver(Color m, Color light, Color dark) {
  // A tie goes to the light ink. Each ink moves away from the other, so it keeps its side; if even
  // pure white or black misses 4.5, approach still returns that end.
  if (contrast(light, m) >= contrast(dark, m)) return approach(light, kWhite, m, atLeast(4.5));
  return approach(dark, kBlack, m, atLeast(4.5));
}

// The same hues serve both graphite palettes.
constexpr SceneryHues kGraphiteHues{0x5FA8E8, 0x8FD0F0, 0x8DBF8A, 0x8E6AA8, 0xF08A5D, 0xFFC233};

ThemePalette makeGraphiteDark() {
  ThemePalette p{"graphite-dark", "Graphite Dark", ThemeMode::dark, {}};
  ThemeTokens& t = p.tokens;
  t.bg = 0x121214;
  t.side = 0x0C0C0E;
  t.reader = 0x161619;
  t.raise = 0x1D1D21;
  t.line = 0x26262B;
  t.line2 = 0x1C1C20;
  t.text = 0xECECEE;
  t.text2 = 0xA6A6AE;
  t.text3 = 0x8D8D97;
  t.fill = 0x202025;
  t.hover = 0x18181C;
  t.accent = 0xFF6B2C;
  t.star = 0xFFC233;
  t.accentText = 0xFF8A55;
  t.kbd = 0x2A2A30;
  t.kbdText = 0xB4B4BC;
  // The three literals repeat bg, side and text from above, so a change to one of those must be
  // made here too. The bolt and glow colours below have to follow this assignment, which would
  // otherwise overwrite them.
  t.scenery = Scenery(ThemeMode::dark, 0x121214, 0x0C0C0E, 0xECECEE, kGraphiteHues);
  // A warmer bolt than the rule gives.
  t.scenery.boltTop = 0xFFE066;
  t.scenery.boltMiddle = 0xFFC020;
  t.scenery.boltTip = 0xFF8A00;
  t.scenery.boltEdge = 0xC86A00;
  t.scenery.glow = 0xFFDB73;
  return p;
}

ThemePalette makeGraphiteLight() {
  ThemePalette p{"graphite-light", "Graphite Light", ThemeMode::light, {}};
  ThemeTokens& t = p.tokens;
  t.bg = 0xFBFBFA;
  t.side = 0xF3F3F1;
  t.reader = 0xFFFFFF;
  t.raise = 0xFFFFFF;
  t.line = 0xE5E5E2;
  t.line2 = 0xEFEFEC;
  t.text = 0x17171A;
  t.text2 = 0x55555D;
  t.text3 = 0x66666E;
  t.fill = 0xEEEEEB;
  t.hover = 0xF5F5F3;
  t.accent = 0xE5521A;
  t.star = 0xD99A00;
  t.accentText = 0xB23A0A;
  t.kbd = 0xECECEA;
  t.kbdText = 0x4A4A52;
  // Taken whole from the hand-set scenery, so changing the tokens above does not alter the skies
  // here.
  t.scenery = Scenery::graphiteLight();
  return p;
}

}  // namespace

const char* text(ThemeMode mode) { return mode == ThemeMode::dark ? "dark" : "light"; }

std::optional<ThemeMode> themeMode(std::string_view text) {
  if (text == "dark") return ThemeMode::dark;
  if (text == "light") return ThemeMode::light;
  return std::nullopt;
}

// Works on each 8-bit channel by itself. Black and white at 0.5 give 127.5 per channel, which
// rounds to 128, so 0x808080. The clamp matters when t lies outside 0 to 1: without it a channel
// could spill into its neighbour or turn negative before the unsigned cast.
Color mix(Color a, Color b, double t) {
  Color out = 0;
  for (int shift : {16, 8, 0}) {
    const double ca = (a >> shift) & 0xFF;
    const double cb = (b >> shift) & 0xFF;
    const double v = std::clamp(std::round((1 - t) * ca + t * cb), 0.0, 255.0);
    out |= static_cast<Color>(v) << shift;
  }
  return out;
}

// The weights add up to 1, which is what puts white at exactly the top of the range; green counts
// most and blue least.
double luminance(Color c) {
  return 0.2126 * linear((c >> 16) & 0xFF) + 0.7152 * linear((c >> 8) & 0xFF) +
         0.0722 * linear(c & 0xFF);
}

// Sorting the two luminances makes the argument order irrelevant. The 0.05 also keeps the divisor
// above zero for black: white on black is 1.05 / 0.05 = 21.
double contrast(Color a, Color b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Both bounds are inclusive, so a ratio exactly on the limit ends the search in approach.
bool ContrastTest::holds(double contrastRatio) const {
  return kind == Kind::atLeast ? contrastRatio >= ratio : contrastRatio <= ratio;
}

// Step 0 tests `from` itself, so a colour that already passes comes back unchanged. Every step is
// mixed afresh from the two ends, which keeps rounding errors from adding up. The scan is linear
// because contrast need not rise or fall steadily along the way, for instance when the path
// crosses the luminance of `against`.
Color approach(Color from, Color toward, Color against, ContrastTest until) {
  for (int k = 0; k <= 100; ++k) {
    const Color c = mix(from, toward, k / 100.0);
    if (until.holds(contrast(c, against))) return c;
  }
  // Step 100 was already `toward`, so arriving here means that the end colour fails the test as
  // well. Callers that need a guaranteed ratio must pick an end that meets it.
  return toward;
}

// Fills each sky's gradient and silhouettes by mode, then computes inks and bolt from the results.
// `deep` matters to the dark branch alone; the light branch mixes the hues with the lighter and
// darker of bg and fg instead.
Scenery::Scenery(ThemeMode mode, Color bg, Color deep, Color fg, SceneryHues hues) {
  const bool bgLighter = luminance(bg) > luminance(fg);
  const Color light = bgLighter ? bg : fg;
  const Color dark = bgLighter ? fg : bg;
  // Binds by position, so these names must stay in the declaration order of SceneryHues;
  // reordering the fields there would swap hues without a compile error.
  const auto& [blue, cyan, green, purple, orange, yellow] = hues;
  Color backdrop = bg;  // what the bolt is drawn against
  if (mode == ThemeMode::dark) {
    // The near factors are those products in double precision, as the derived values rely on.
    dawn = {mix(deep, blue, 0.12), mix(bg, orange, 0.24), mix(bg, purple, 0.2),
            mix(deep, purple, 0.2 * 0.45)};
    // The braces follow Sky's field order: top, bottom, far, near. Ink is left at 0 here and
    // filled in by the loop after the branches.
    day = {mix(deep, blue, 0.22), mix(bg, cyan, 0.2), mix(bg, green, 0.22),
           mix(deep, green, 0.22 * 0.45)};
    dusk = {mix(deep, purple, 0.12), mix(bg, orange, 0.3), mix(bg, purple, 0.18),
            mix(deep, purple, 0.18 * 0.45)};
    night = {mix(deep, blue, 0.04), mix(bg, blue, 0.13), mix(bg, blue, 0.12),
             mix(deep, blue, 0.12 * 0.45)};
  } else {
    dawn = {mix(blue, dark, 0.35), mix(orange, light, 0.45), mix(purple, dark, 0.4),
            mix(purple, dark, 0.62)};
    // A blue too dark for a day sky is lightened until it no longer stands out from the page.
    const Color dayTop = approach(blue, light, light, atMost(3.2));
    day = {dayTop, mix(dayTop, light, 0.78), green, mix(green, dark, 0.28)};
    dusk = {mix(blue, dark, 0.6), orange, mix(purple, dark, 0.45), mix(purple, dark, 0.7)};
    // Night stays dark even in a light theme, so its base is the darker colour taken 55% of the
    // way to black: 0x575279 becomes 0x272536. It also replaces the page as the backdrop the bolt
    // is tested against.
    const Color z = mix(dark, kBlack, 0.55);
    night = {mix(z, blue, 0.06), mix(z, blue, 0.3), mix(z, blue, 0.18), mix(z, blue, 0.08)};
    backdrop = z;
  }
  // Has to run after either branch has set the gradients. Ink is judged against the midpoint of
  // top and bottom, one colour standing for the whole gradient.
  for (Sky* sky : {&dawn, &day, &dusk, &night}) {
    sky->ink = inkOver(mix(sky->top, sky->bottom, 0.5), light, dark);
  }
  // The bolt's middle is settled first, since its top and the glow are lighter mixes of it; the
  // tip and edge come from orange and are not tested for contrast.
  boltMiddle = approach(yellow, light, backdrop, atLeast(4));
  boltTop = mix(boltMiddle, kWhite, 0.35);
  boltTip = orange;
  boltEdge = mix(orange, kBlack, 0.3);
  glow = mix(boltMiddle, kWhite, 0.4);
  stars = light;
}

const Scenery& Scenery::graphiteLight() {
  static const Scenery scenery = [] {
    Scenery s;
    // Five values per sky here, ink included, because the loop in the deriving constructor never
    // runs for this object.
    s.dawn = {0x5B6EA8, 0xF2B48A, 0x6E6A8E, 0x48466A, 0xFFFFFF};
    s.day = {0x5FA8E8, 0xCFE8F7, 0x8DBF8A, 0x5F9A63, 0x17304A};
    s.dusk = {0x2E3A78, 0xF08A5D, 0x6B4F7A, 0x3B2E52, 0xFFFFFF};
    s.night = {0x0B1026, 0x26305A, 0x1C2244, 0x121630, 0xFFFFFF};
    s.boltTop = 0xFFE066;
    s.boltMiddle = 0xFFC020;
    s.boltTip = 0xFF8A00;
    s.boltEdge = 0xC86A00;
    s.glow = 0xFFDB73;
    s.stars = 0xFFFFFF;
    return s;
  }();
  return scenery;
}

// Columns are matched by position to ThemeSeed's fields. The array size must equal the number of
// rows: an extra row does not compile, while a missing one leaves a null id and name from which
// derived cannot build its strings. Ids are what saved choices hold, so renaming one makes
// ThemeChoice skip a choice stored under the old id.
const std::array<ThemeSeed, 25>& ThemeSeed::all() {
  using enum ThemeMode;
  // id, name, mode, bg, side, raise, text, fill, accent, star, blue, cyan, green, purple, orange
  static const std::array<ThemeSeed, 25> seeds{{
      {"catppuccin-frappe", "Catppuccin Frappé", dark, 0x303446, 0x242734, 0x414559, 0xC6D0F5,
       0x51576D, 0x8CAAEE, 0xE5C890, 0x8CAAEE, 0x81C8BE, 0xA6D189, 0xF4B8E4, 0xEF9F76},
      {"catppuccin-latte", "Catppuccin Latte", light, 0xEFF1F5, 0xE3E4E8, 0xDCE0E8, 0x4C4F69,
       0xCCD0DA, 0x1E66F5, 0xDF8E1D, 0x1E66F5, 0x179299, 0x40A02B, 0xEA76CB, 0xD84E2B},
      {"catppuccin-macchiato", "Catppuccin Macchiato", dark, 0x24273A, 0x1B1D2C, 0x363A4F, 0xCAD3F5,
       0x494D64, 0x8AADF4, 0xEED49F, 0x8AADF4, 0x8BD5CA, 0xA6DA95, 0xF5BDE6, 0xF5A97F},
      {"catppuccin", "Catppuccin Mocha", dark, 0x1E1E2E, 0x161622, 0x313244, 0xCDD6F4, 0x45475A,
       0x89B4FA, 0xF9E2AF, 0x89B4FA, 0x94E2D5, 0xA6E3A1, 0xF5C2E7, 0xF6B6AB},
      {"ethereal", "Ethereal", dark, 0x060B1E, 0x040816, 0x131A3A, 0xFFCEAD, 0x252E56, 0x7D82D9,
       0xE9BB4F, 0x7D82D9, 0xA3BFD1, 0x92A593, 0xC89DC1, 0xEB8B54},
      {"everforest", "Everforest", dark, 0x2D353B, 0x21272C, 0x343F44, 0xD3C6AA, 0x3D484D, 0x7FBBB3,
       0xDBBC7F, 0x7FBBB3, 0x83C092, 0xA7C080, 0xD699B6, 0xE09D7F},
      {"flexoki-light", "Flexoki Light", light, 0xFFFCF0, 0xF2EFE4, 0xE6E4D9, 0x100F0F, 0xCECDC3,
       0x205EA6, 0xD0A215, 0x205EA6, 0x3AA99F, 0x879A39, 0xCE5D97, 0xD0772B},
      {"gruvbox", "Gruvbox", dark, 0x282828, 0x1E1E1E, 0x3C3836, 0xD4BE98, 0x504945, 0x7DAEA3,
       0xD8A657, 0x7DAEA3, 0x89B482, 0xA9B665, 0xD3869B, 0xE1875C},
      {"hackerman", "Hackerman", dark, 0x0B0C16, 0x080910, 0x151828, 0xDDF7FF, 0x1F253A, 0x82FB9C,
       0x50F7D4, 0x829DD4, 0x7CF8F7, 0x4FE88F, 0x86A7DF, 0x50F7A3},
      {"jade-horse", "Jade Horse", dark, 0x142620, 0x0F1E19, 0x203B31, 0xDFEDE5, 0x2B5147, 0x8BCBB1,
       0xC5CC91, 0x96B7D0, 0x86C7C5, 0x8BCBB1, 0xB7A1C8, 0xD2AB8D},
      {"kanagawa", "Kanagawa", dark, 0x1F1F28, 0x17171E, 0x223249, 0xDCD7BA, 0x363646, 0xDCD7BA,
       0xC0A36E, 0x7E9CD8, 0x6A9589, 0x76946A, 0x957FB8, 0xC17158},
      {"last-horizon", "Last Horizon", dark, 0x0C0B0C, 0x090809, 0x0C0B0C, 0xFAFCFB, 0x584E51,
       0xB59790, 0x6B5E73, 0xB59790, 0xA5A0B6, 0x87A9B0, 0xC4D8E2, 0x6B5E73},
      {"lumon", "Lumon", dark, 0x16242D, 0x101B21, 0x1B2D40, 0xD6E2EE, 0x243D56, 0x8BC9EB, 0x6FA4C9,
       0x6FB8E3, 0xB4E4F6, 0x5E95BC, 0x8BC9EB, 0x8BC9EB},
      {"lupine", "Lupine", light, 0xFAFAFA, 0xECECEC, 0xF5F5F5, 0x212121, 0xD0D0D0, 0x3264EB,
       0x026FDE, 0x3264EB, 0x0C67DE, 0x4A2FD0, 0x8A4AD7, 0x026FDE},
      {"matte-black", "Matte Black", dark, 0x121212, 0x0D0D0D, 0x1E1E1E, 0xBEBEBE, 0x2A2A2A,
       0xE68E0D, 0xB91C1C, 0xE68E0D, 0xBEBEBE, 0xFFC107, 0xD35F5F, 0xC63D3D},
      {"miasma", "Miasma", dark, 0x222222, 0x191919, 0x2C2C2C, 0xC2C2B0, 0x383838, 0x78824B,
       0xB36D43, 0x78824B, 0xC9A554, 0x5F875F, 0xBB7744, 0x8D6242},
      {"nord", "Nord", dark, 0x2E3440, 0x222730, 0x3B4252, 0xD8DEE9, 0x434C5E, 0x81A1C1, 0xEBCB8B,
       0x81A1C1, 0x88C0D0, 0xA3BE8C, 0xB48EAD, 0xD5967A},
      {"retro-82", "Retro 82", dark, 0x05182E, 0x031222, 0x0A2540, 0xF6DCAC, 0x134E5A, 0xFAA968,
       0xE97B3C, 0x3F8F8A, 0x8CBFB8, 0x028391, 0x3F8F8A, 0xFAA968},
      {"ristretto", "Ristretto", dark, 0x2C2525, 0x211B1B, 0x3D2F2A, 0xE6D9DB, 0x403E41, 0xF38D70,
       0xF9CC6C, 0xF38D70, 0x85DACC, 0xADDA78, 0xA8A9EB, 0xFB9A77},
      {"rose-pine", "Rose Pine", light, 0xFAF4ED, 0xEDE7E1, 0xF2E9E1, 0x575279, 0xDFDAD9, 0x56949F,
       0xEA9D34, 0x56949F, 0xD7827E, 0x286983, 0x907AA9, 0xCF8057},
      {"solitude", "Solitude", dark, 0x101315, 0x0C0E10, 0x101315, 0xCACCCC, 0x343D41, 0x798186,
       0xD9DBDC, 0x798186, 0x707070, 0x9FA5A9, 0xAEAEAE, 0xD9DBDC},
      {"starship", "Starship", dark, 0x1C1C1E, 0x161618, 0x2C2C2E, 0xF5F5F7, 0x3A3A3C, 0xFF9F0A,
       0xFFC27A, 0x8FB8DE, 0xA6DCEF, 0xFF9F0A, 0xFF8FA3, 0xFF6A3D},
      {"tokyo-night", "Tokyo Night", dark, 0x1A1B26, 0x13141C, 0x24283B, 0xA9B1D6, 0x292E42,
       0x7AA2F7, 0xE0AF68, 0x7AA2F7, 0x449DAB, 0x9ECE6A, 0xAD8EE6, 0xEB927B},
      {"vantablack", "Vantablack", dark, 0x000000, 0x090909, 0x1A1A1A, 0xFFFFFF, 0x1A1A1A, 0x8D8D8D,
       0xCECECE, 0x8D8D8D, 0xB0B0B0, 0xB6B6B6, 0x9B9B9B, 0xB9B9B9},
      {"white", "White", light, 0xFFFFFF, 0xF5F5F5, 0xC0C0C0, 0x000000, 0xC0C0C0, 0x6E6E6E,
       0x4A4A4A, 0x1A1A1A, 0x3E3E3E, 0x3A3A3A, 0x2E2E2E, 0x4A4A4A},
  }};
  return seeds;
}

const ThemePalette& ThemePalette::graphiteDark() {
  static const ThemePalette palette = makeGraphiteDark();
  return palette;
}

const ThemePalette& ThemePalette::graphiteLight() {
  static const ThemePalette palette = makeGraphiteLight();
  return palette;
}

// Keeps the seed's page, side, text and accent as given and adjusts the other text and mark
// colours against bg, moving them toward the seed's text colour until they pass.
ThemePalette ThemePalette::derived(const ThemeSeed& seed) {
  const Color bg = seed.bg;
  const Color text = seed.text;
  ThemeTokens t;
  t.bg = bg;
  t.side = seed.side;
  t.text = text;
  t.accent = seed.accent;
  // Starts 30% faded toward the page and steps back toward full text while the ratio is below 6,
  // so secondary text ends at the plain text colour at worst.
  t.text2 = approach(mix(text, bg, 0.3), text, bg, atLeast(6));
  // A raised surface the same as the page would vanish; lift it a little toward the text.
  const Color raise = contrast(seed.raise, bg) < 1.05 ? mix(bg, text, 0.07) : seed.raise;
  // Light palettes raise surfaces toward white and leave the seed's raise unused; dark ones build
  // on it.
  if (seed.mode == ThemeMode::light) {
    t.reader = mix(bg, kWhite, 0.5);
    t.raise = mix(bg, kWhite, 0.7);
  } else {
    t.reader = mix(bg, raise, 0.3);
    // May be the lifted colour, not the seed's: "solitude" has raise equal to bg, a contrast of 1,
    // and so gets 0x1D2022.
    t.raise = raise;
  }
  t.line = mix(bg, text, 0.12);
  t.line2 = mix(bg, text, 0.07);
  // For "vantablack", white faded 45% toward black is 0x8C8C8C, about 6.2 to 1, so no step is
  // needed.
  t.text3 = approach(mix(text, bg, 0.45), text, bg, atLeast(4.5));
  // A fill too close to the page would hide selected rows, hence the replacement below 1.15.
  t.fill = contrast(seed.fill, bg) < 1.15 ? mix(bg, text, 0.09) : seed.fill;
  t.hover = mix(bg, text, 0.04);
  t.star = approach(seed.star, text, bg, atLeast(3));
  // The raw accent stays in t.accent for filled areas; this copy is shifted for use as text. Star
  // marks above need a ratio of just 3.
  t.accentText = approach(seed.accent, text, bg, atLeast(4.5));
  t.kbd = mix(bg, text, 0.13);
  t.kbdText = t.text2;
  // Seeds have no yellow of their own, so the star colour fills that last place, in its raw form
  // and not the adjusted t.star.
  t.scenery = Scenery(seed.mode, bg, seed.side, text,
                      {seed.blue, seed.cyan, seed.green, seed.purple, seed.orange, seed.star});
  return {seed.id, seed.name, seed.mode, t};
}

const std::vector<ThemePalette>& ThemePalette::all() {
  static const std::vector<ThemePalette> palettes = [] {
    std::vector<ThemePalette> out{graphiteDark(), graphiteLight()};
    for (const ThemeSeed& seed : ThemeSeed::all()) out.push_back(derived(seed));
    return out;
  }();
  return palettes;
}

// Returns a copy, so a caller may move from it without damaging the shared catalogue.
std::optional<ThemePalette> ThemePalette::named(std::string_view id) {
  for (const ThemePalette& palette : all()) {
    if (palette.id == id) return palette;
  }
  return std::nullopt;
}

// Stores pointers to token members, not colours, so the same look follows whichever theme is on
// screen. A focused cap has a border and no fill, an unfocused one the reverse.
KeyCapLook keyCap(std::string key, bool focused) {
  KeyCapLook look;
  look.text = std::move(key);
  if (focused) {
    look.textColor = &ThemeTokens::accentText;
    look.border = &ThemeTokens::accent;
    look.borderOpacity = 0.55;
  } else {
    look.fill = &ThemeTokens::kbd;
  }
  return look;
}

ThemeSwatchLook themeSwatch(const ThemePalette& palette) {
  ThemeSwatchLook look;
  look.dots = {palette.tokens.bg, palette.tokens.text, palette.tokens.accent};
  return look;
}

}  // namespace vorel::app
