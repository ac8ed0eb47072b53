/*
 * Pins down the colour arithmetic, the built-in palettes and the looks made from them. Some tests
 * hold chosen palettes to exact colours, while others walk the whole catalogue and ask only for
 * contrast, so a new palette is covered there without a new table row. The tables name palettes
 * and tokens by text, which palette() and tokenNamed() turn into catalogue entries and member
 * pointers. The tests share no changing state.
 */
#include "app/state/theme/theme.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

namespace vorel::app {
namespace {

// Pads to six upper-case digits without a prefix, so 0x0C0C0E becomes "0C0C0E". Comparing this
// text makes a mismatch readable as a colour rather than a decimal number.
std::string hex(Color c) { return fmt::format("{:06X}", c); }

// Returns a reference, so all() and graphiteDark() must hand out objects that outlive the call. An
// unknown id records a failure and continues with graphite dark, which keeps the rest of a table
// running.
const ThemePalette& palette(std::string_view id) {
  for (const ThemePalette& p : ThemePalette::all()) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no palette " << id;
  return ThemePalette::graphiteDark();
}

struct TokenCase {
  const char* name;
  Token token;
};
// Pairs each token's text with its pointer to member, which can be applied to the tokens of
// whichever palette a case names. A token has to be listed here before a table below can refer to
// it.
const TokenCase kTokens[] = {
    {"bg", &ThemeTokens::bg},         {"side", &ThemeTokens::side},
    {"reader", &ThemeTokens::reader}, {"raise", &ThemeTokens::raise},
    {"line", &ThemeTokens::line},     {"line2", &ThemeTokens::line2},
    {"text", &ThemeTokens::text},     {"text2", &ThemeTokens::text2},
    {"text3", &ThemeTokens::text3},   {"fill", &ThemeTokens::fill},
    {"hover", &ThemeTokens::hover},   {"accent", &ThemeTokens::accent},
    {"star", &ThemeTokens::star},     {"accentText", &ThemeTokens::accentText},
    {"kbd", &ThemeTokens::kbd},       {"kbdText", &ThemeTokens::kbdText},
};

Token tokenNamed(std::string_view name) {
  for (const TokenCase& t : kTokens) {
    if (name == t.name) return t.token;
  }
  ADD_FAILURE() << "no token " << name;
  return &ThemeTokens::bg;
}

TEST(ThemeColour, MixRoundsHalfAwayFromZeroAndKeepsItsEnds) {
  EXPECT_EQ(hex(mix(0x000000, 0xFFFFFF, 0.5)), "808080");  // 127.5 becomes 128
  EXPECT_EQ(hex(mix(0x123456, 0xABCDEF, 0)), "123456");
  EXPECT_EQ(hex(mix(0x123456, 0xABCDEF, 1)), "ABCDEF");
  // Channels stay apart: red's carry never spills into the next byte.
  EXPECT_EQ(hex(mix(0xFF0000, 0x00FF00, 0.5)), "808000");
}

TEST(ThemeColour, LuminanceAndContrastSpanOneToTwentyOne) {
  EXPECT_DOUBLE_EQ(luminance(0xFFFFFF), 1.0);
  EXPECT_DOUBLE_EQ(luminance(0x000000), 0.0);
  // Contrast is the lighter luminance plus 0.05 over the darker plus 0.05: white on black gives
  // 1.05 / 0.05 = 21, and equal colours give 1. The order of the arguments must not matter, so the
  // next line swaps them.
  EXPECT_DOUBLE_EQ(contrast(0xFFFFFF, 0x000000), 21.0);
  EXPECT_DOUBLE_EQ(contrast(0x000000, 0xFFFFFF), 21.0);
  EXPECT_DOUBLE_EQ(contrast(0x5FA8E8, 0x5FA8E8), 1.0);
  EXPECT_NEAR(luminance(0x808080), 0.21586, 1e-5);  // sRGB mid grey
}

TEST(ThemeColour, ApproachStopsAtTheFirstStepThatPassesElseGivesTheGoal) {
  // Already readable at the first step.
  EXPECT_EQ(approach(0x000000, 0xFFFFFF, 0xFFFFFF, atLeast(4.5)), 0x000000u);
  // Grey on grey never reaches 21: the goal comes back.
  EXPECT_EQ(approach(0x808080, 0x909090, 0x808080, atLeast(21)), 0x909090u);
  // At most: stepping a dark blue toward white until it no longer stands out on white.
  const Color c = approach(0x1A1A1A, 0xFFFFFF, 0xFFFFFF, atMost(3.2));
  EXPECT_LE(contrast(c, 0xFFFFFF), 3.2);
  // Recovers the step that gave c by trying the hundredths in turn. Each channel goes from 26 to
  // 255, about 2.3 a step, so no two steps give the same colour. Here k ends at 52: 26 + 229 *
  // 0.52 = 145.08 rounds to 0x91, and 919191 has a contrast of about 3.15 with white. Step 51
  // gives 8F8F8F with about 3.23, still above the limit.
  int k = 0;
  while (k < 100 && mix(0x1A1A1A, 0xFFFFFF, k / 100.0) != c) ++k;
  // The starting colour has a contrast of about 17 with white, so step 0 must not pass; this also
  // keeps k - 1 from going below zero.
  ASSERT_GT(k, 0);
  EXPECT_GT(contrast(mix(0x1A1A1A, 0xFFFFFF, (k - 1) / 100.0), 0xFFFFFF), 3.2);  // the first
}

TEST(ThemeCatalogue, HoldsTheGraphitePairThenTheSeedsInOrder) {
  const auto& all = ThemePalette::all();
  ASSERT_EQ(all.size(), 27u);
  EXPECT_EQ(all[0], ThemePalette::graphiteDark());
  EXPECT_EQ(all[1], ThemePalette::graphiteLight());
  EXPECT_EQ(all[2].id, "catppuccin-frappe");
  EXPECT_EQ(all[2].name, "Catppuccin Frappé");
  EXPECT_EQ(all[26].id, "white");
  // Seed i becomes palette i + 2, behind the graphite pair, so the first seed is entry 2 and the
  // 25th is entry 26.
  for (size_t i = 0; i < ThemeSeed::all().size(); ++i) {
    EXPECT_EQ(all[i + 2].id, ThemeSeed::all()[i].id);
    EXPECT_EQ(all[i + 2].mode, ThemeSeed::all()[i].mode);
  }
}

TEST(ThemeCatalogue, NamedIsAnExactLookup) {
  // The lookup goes by id, not by display name: "catppuccin" is the id of the palette called
  // Catppuccin Mocha. The check is fatal because the next line dereferences the result.
  ASSERT_TRUE(ThemePalette::named("catppuccin"));
  EXPECT_EQ(ThemePalette::named("catppuccin")->name, "Catppuccin Mocha");
  EXPECT_EQ(ThemePalette::named("graphite-light"), ThemePalette::graphiteLight());
  EXPECT_FALSE(ThemePalette::named("Nord"));
  EXPECT_FALSE(ThemePalette::named(""));
}

TEST(ThemeCatalogue, PalettesDifferingOnlyByNameAreNotEqual) {
  ThemePalette renamed = palette("nord");
  renamed.name = "North";
  EXPECT_NE(renamed, palette("nord"));
}

// The reference values: the hand-tuned graphite pair, and tokens the seed rules must give.
TEST(ThemeTokens, ReferencePalettesComeOutExactly) {
  struct Case {
    const char* palette;
    const char* token;
    Color want;
  };
  // The graphite rows repeat values set by hand. The rows after them guard the rules that derive
  // tokens from a seed, so changing such a rule means working out these numbers afresh.
  const Case cases[] = {
      // graphite-dark (dark), every token
      {"graphite-dark", "bg", 0x121214},
      {"graphite-dark", "side", 0x0C0C0E},
      {"graphite-dark", "reader", 0x161619},
      {"graphite-dark", "raise", 0x1D1D21},
      {"graphite-dark", "line", 0x26262B},
      {"graphite-dark", "line2", 0x1C1C20},
      {"graphite-dark", "text", 0xECECEE},
      {"graphite-dark", "text2", 0xA6A6AE},
      {"graphite-dark", "text3", 0x8D8D97},
      {"graphite-dark", "fill", 0x202025},
      {"graphite-dark", "hover", 0x18181C},
      {"graphite-dark", "accent", 0xFF6B2C},
      {"graphite-dark", "star", 0xFFC233},
      {"graphite-dark", "accentText", 0xFF8A55},
      {"graphite-dark", "kbd", 0x2A2A30},
      {"graphite-dark", "kbdText", 0xB4B4BC},
      // graphite-light (light), every token
      {"graphite-light", "bg", 0xFBFBFA},
      {"graphite-light", "side", 0xF3F3F1},
      {"graphite-light", "reader", 0xFFFFFF},
      {"graphite-light", "raise", 0xFFFFFF},
      {"graphite-light", "line", 0xE5E5E2},
      {"graphite-light", "line2", 0xEFEFEC},
      {"graphite-light", "text", 0x17171A},
      {"graphite-light", "text2", 0x55555D},
      {"graphite-light", "text3", 0x66666E},
      {"graphite-light", "fill", 0xEEEEEB},
      {"graphite-light", "hover", 0xF5F5F3},
      {"graphite-light", "accent", 0xE5521A},
      {"graphite-light", "star", 0xD99A00},
      {"graphite-light", "accentText", 0xB23A0A},
      {"graphite-light", "kbd", 0xECECEA},
      {"graphite-light", "kbdText", 0x4A4A52},
      // nord (dark), derived
      {"nord", "reader", 0x323845},
      {"nord", "raise", 0x3B4252},
      {"nord", "line", 0x424854},
      {"nord", "line2", 0x3A404C},
      {"nord", "text2", 0xAFB5C0},
      {"nord", "text3", 0x969CA7},
      {"nord", "fill", 0x434C5E},
      {"nord", "hover", 0x353B47},
      {"nord", "star", 0xEBCB8B},
      {"nord", "accentText", 0x81A1C1},
      {"nord", "kbd", 0x444A56},
      {"nord", "kbdText", 0xAFB5C0},
      {"nord", "bg", 0x2E3440},
      {"nord", "side", 0x222730},
      {"nord", "text", 0xD8DEE9},
      {"nord", "accent", 0x81A1C1},
      // catppuccin-latte (light), derived: the seed's raise is not used in light mode
      {"catppuccin-latte", "reader", 0xF7F8FA},
      {"catppuccin-latte", "raise", 0xFAFBFC},
      {"catppuccin-latte", "line", 0xDBDEE4},
      {"catppuccin-latte", "line2", 0xE4E6EB},
      {"catppuccin-latte", "text2", 0x565972},
      {"catppuccin-latte", "text3", 0x696C82},
      {"catppuccin-latte", "hover", 0xE8EBEF},
      {"catppuccin-latte", "star", 0xBA7E30},
      {"catppuccin-latte", "accentText", 0x2164EB},
      {"catppuccin-latte", "kbd", 0xDADCE3},
      {"catppuccin-latte", "kbdText", 0x565972},
      // a raise equal to the page is lifted toward the text
      {"last-horizon", "raise", 0x1D1C1D},
      {"last-horizon", "reader", 0x111011},
      {"solitude", "raise", 0x1D2022},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hex(palette(c.palette).tokens.*tokenNamed(c.token)), hex(c.want))
        << c.palette << " " << c.token;
  }
}

TEST(ThemeTokens, DerivedTextStaysReadableInEveryPalette) {
  for (const ThemePalette& p : ThemePalette::all()) {
    // The graphite pair is set by hand and not held to these bounds: graphite-light's star D99A00
    // has a contrast of only about 2.4 with its page, below the 3 asked for here.
    if (p.id.starts_with("graphite")) continue;
    const ThemeTokens& t = p.tokens;
    // The limits fall with how much has to be read: 6 for secondary text, 4.5 for the fainter and
    // the accent text, 3 for the star. The fill only has to be told apart from the page, so 1.15
    // is enough.
    EXPECT_GE(contrast(t.text2, t.bg), 6) << p.id;
    EXPECT_GE(contrast(t.text3, t.bg), 4.5) << p.id;
    EXPECT_GE(contrast(t.accentText, t.bg), 4.5) << p.id;
    EXPECT_GE(contrast(t.star, t.bg), 3) << p.id;
    EXPECT_GE(contrast(t.fill, t.bg), 1.15) << p.id;
  }
}

// The order must match the columns of the table below, since the lists are compared position by
// position.
std::vector<Color> skyColours(const Scenery::Sky& s) {
  return {s.top, s.bottom, s.far, s.near, s.ink};
}

TEST(ThemeScenery, GraphiteSkiesComeOutExactly) {
  struct Case {
    const char* palette;
    const char* sky;
    std::vector<Color> want;  // top, bottom, far, near, ink
  };
  const Case cases[] = {
      {"graphite-dark", "dawn", {0x161F28, 0x472F26, 0x2B2432, 0x18141C, 0xECECEE}},
      {"graphite-dark", "day", {0x1E2E3E, 0x2B3840, 0x2D382E, 0x191E1A, 0xECECEE}},
      {"graphite-dark", "dusk", {0x1C1720, 0x55362A, 0x28222F, 0x17141A, 0xECECEE}},
      {"graphite-dark", "night", {0x0F1217, 0x1C2630, 0x1B242D, 0x10141A, 0xECECEE}},
      {"graphite-light", "dawn", {0x5B6EA8, 0xF2B48A, 0x6E6A8E, 0x48466A, 0xFFFFFF}},
      {"graphite-light", "day", {0x5FA8E8, 0xCFE8F7, 0x8DBF8A, 0x5F9A63, 0x17304A}},
      {"graphite-light", "dusk", {0x2E3A78, 0xF08A5D, 0x6B4F7A, 0x3B2E52, 0xFFFFFF}},
      {"graphite-light", "night", {0x0B1026, 0x26305A, 0x1C2244, 0x121630, 0xFFFFFF}},
  };
  for (const Case& c : cases) {
    const Scenery& s = palette(c.palette).tokens.scenery;
    // Held as a std::string so that == compares the text. A name other than dawn, day or dusk ends
    // up at the night sky.
    const std::string sky = c.sky;
    const Scenery::Sky& got = sky == "dawn"   ? s.dawn
                              : sky == "day"  ? s.day
                              : sky == "dusk" ? s.dusk
                                              : s.night;
    std::vector<std::string> gotHex, wantHex;
    for (Color x : skyColours(got)) gotHex.push_back(hex(x));
    for (Color x : c.want) wantHex.push_back(hex(x));
    EXPECT_EQ(gotHex, wantHex) << c.palette << " " << c.sky;
  }
  for (const char* id : {"graphite-dark", "graphite-light"}) {
    const Scenery& s = palette(id).tokens.scenery;
    EXPECT_EQ(std::vector<std::string>({hex(s.boltTop), hex(s.boltMiddle), hex(s.boltTip),
                                        hex(s.boltEdge), hex(s.glow)}),
              std::vector<std::string>({"FFE066", "FFC020", "FF8A00", "C86A00", "FFDB73"}))
        << id;
  }
  EXPECT_EQ(hex(palette("graphite-dark").tokens.scenery.stars), "ECECEE");
  EXPECT_EQ(hex(palette("graphite-light").tokens.scenery.stars), "FFFFFF");
}

TEST(ThemeScenery, LightDaySkiesAreSteppedUntilTheyNoLongerStandOut) {
  // catppuccin-latte: the blue is stepped toward the page until the contrast is at most 3.2.
  EXPECT_EQ(hex(palette("catppuccin-latte").tokens.scenery.day.top), "4A83F5");
  // white: the blue 1A1A1A is far too dark for a day sky.
  EXPECT_EQ(hex(palette("white").tokens.scenery.day.top), "919191");
  // The dawn sky of the same palette is not held to that limit and stays nearly black.
  EXPECT_EQ(hex(palette("white").tokens.scenery.dawn.top), "111111");
}

TEST(ThemeScenery, EveryInkReadsOverItsSky) {
  for (const ThemePalette& p : ThemePalette::all()) {
    const Scenery& s = p.tokens.scenery;
    for (const Scenery::Sky* sky : {&s.dawn, &s.day, &s.dusk, &s.night}) {
      // The ink is judged against the halfway colour of the sky's gradient, not against either
      // end. For graphite-light's dawn, 5B6EA8 and F2B48A meet at A79199, on which the white ink
      // reaches only about 2.9, so that sky passes through the exemption below.
      const Color middle = mix(sky->top, sky->bottom, 0.5);
      // The ink search gives up at pure white or black; short of that it must read.
      if (sky->ink != 0xFFFFFF && sky->ink != 0x000000) {
        EXPECT_GE(contrast(sky->ink, middle), 4.5) << p.id;
      }
    }
  }
}

TEST(ThemeLooks, KeyCapsAndSwatchesNameTheirColours) {
  const KeyCapLook plain = keyCap("esc", false);
  EXPECT_EQ(plain.text, "esc");
  // A look names tokens rather than colours, so the same cap can be drawn in whichever theme is in
  // force.
  EXPECT_EQ(plain.textColor, &ThemeTokens::kbdText);
  EXPECT_EQ(plain.fill, std::optional<Token>(&ThemeTokens::kbd));
  EXPECT_FALSE(plain.border);

  // Focus swaps the filled cap for an outlined one: the fill goes away and a translucent accent
  // border takes its place.
  const KeyCapLook focused = keyCap("", true);
  EXPECT_EQ(focused.textColor, &ThemeTokens::accentText);
  EXPECT_FALSE(focused.fill);
  EXPECT_EQ(focused.border, std::optional<Token>(&ThemeTokens::accent));
  EXPECT_DOUBLE_EQ(focused.borderOpacity, 0.55);
  EXPECT_DOUBLE_EQ(focused.minSide, 17);  // an empty cap is still a square

  const ThemeSwatchLook swatch = themeSwatch(palette("nord"));
  // The dots are nord's own page, text and accent colours as plain values, because a swatch shows
  // its palette while another theme may be on screen.
  EXPECT_EQ(swatch.dots, (std::array<Color, 3>{0x2E3440, 0xD8DEE9, 0x81A1C1}));
  EXPECT_EQ(swatch.ring, &ThemeTokens::line);  // from the theme on screen, not the swatch's
}

}  // namespace
}  // namespace vorel::app
