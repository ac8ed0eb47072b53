/*
 * Checks the theme choice and its stored form first, then the store built on it, with in-memory
 * defaults standing in for the user's. The choice tests go from stored text to palettes and back,
 * and through picks, without a store. The store tests share a fixture whose counters are fed by
 * the store's signals once watch() has been called. A choice set directly on the store reaches the
 * saved map and the forced mode through a following commit() or pick().
 */
#include "app/state/theme/theme_store.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>

namespace vorel::app {
namespace {

using Use = ThemeChoice::Use;

// An unknown id records a failure under its own name, and the test goes on with graphite dark
// instead of dereferencing an empty optional.
ThemePalette named(std::string_view id) {
  auto palette = ThemePalette::named(id);
  EXPECT_TRUE(palette) << id;
  return palette ? *palette : ThemePalette::graphiteDark();
}

// ---- The choice and its stored form.

TEST(ThemeChoice, NothingStoredGivesTheGraphitePairFollowingTheDesktop) {
  platform::MemoryDefaults defaults;
  const ThemeChoice choice = ThemeChoice::load(defaults, "");
  EXPECT_EQ(choice.light, ThemePalette::graphiteLight());
  EXPECT_EQ(choice.dark, ThemePalette::graphiteDark());
  EXPECT_FALSE(choice.always);
  // While the desktop is followed the map has no "always" entry at all, rather than one with a
  // special value.
  EXPECT_EQ(choice.saved(),
            (platform::TextMap{{"light", "graphite-light"}, {"dark", "graphite-dark"}}));
}

// Each entry is judged alone, so one bad value does not spoil its neighbours. In the "unknown id"
// case the light slot keeps graphite-light while gruvbox still lands in the dark one.
TEST(ThemeChoice, StoredFormFallsBackEntryByEntry) {
  struct Case {
    const char* what;
    platform::TextMap saved;
    const char* light;
    const char* dark;
    std::optional<ThemeMode> always;
  };
  const Case cases[] = {
      {"full",
       {{"light", "rose-pine"}, {"dark", "nord"}, {"always", "dark"}},
       "rose-pine",
       "nord",
       ThemeMode::dark},
      {"light palette in the dark slot",
       {{"dark", "catppuccin-latte"}},
       "graphite-light",
       "graphite-dark",
       std::nullopt},
      {"dark palette in the light slot",
       {{"light", "nord"}},
       "graphite-light",
       "graphite-dark",
       std::nullopt},
      {"unknown id",
       {{"light", "no-such-theme"}, {"dark", "gruvbox"}},
       "graphite-light",
       "gruvbox",
       std::nullopt},
      {"ids are case-sensitive",
       {{"dark", "Nord"}},
       "graphite-light",
       "graphite-dark",
       std::nullopt},
      {"always with a capital",
       {{"always", "Dark"}},
       "graphite-light",
       "graphite-dark",
       std::nullopt},
      {"always light", {{"always", "light"}}, "graphite-light", "graphite-dark", ThemeMode::light},
      {"always empty", {{"always", ""}}, "graphite-light", "graphite-dark", std::nullopt},
  };
  for (const Case& c : cases) {
    const ThemeChoice choice(c.saved);
    EXPECT_EQ(choice.light.id, c.light) << c.what;
    EXPECT_EQ(choice.dark.id, c.dark) << c.what;
    EXPECT_EQ(choice.always, c.always) << c.what;
  }
}

TEST(ThemeChoice, OlderKeysAreReadOnlyWithoutAUsableMapAndEverySaveRemovesThem) {
  platform::MemoryDefaults defaults;
  defaults.set("ThemeLight", std::string("rose-pine"));
  ThemeChoice choice = ThemeChoice::load(defaults, "");
  EXPECT_EQ(choice.light.id, "rose-pine");
  EXPECT_EQ(choice.dark, ThemePalette::graphiteDark());
  EXPECT_FALSE(choice.always);

  // A "Theme" that is not a map is unusable as a whole.
  defaults.set("ThemeDark", std::string("nord"));
  // The key exists but holds an integer, so the mere presence of "Theme" must not switch off the
  // older keys. Both of them are stored by now, and the load below has to find both.
  defaults.set("Theme", int64_t{1});
  choice = ThemeChoice::load(defaults, "");
  EXPECT_EQ(choice.light.id, "rose-pine");
  EXPECT_EQ(choice.dark.id, "nord");

  choice.save(defaults, "");
  EXPECT_EQ(defaults.textMap("Theme"),
            (platform::TextMap{{"light", "rose-pine"}, {"dark", "nord"}}));
  EXPECT_FALSE(defaults.value("ThemeLight"));
  EXPECT_FALSE(defaults.value("ThemeDark"));

  // With a usable map the older keys are ignored.
  defaults.set("ThemeDark", std::string("gruvbox"));
  EXPECT_EQ(ThemeChoice::load(defaults, "").dark.id, "nord");
}

TEST(ThemeChoice, PrefixNamesAllThreeKeys) {
  platform::MemoryDefaults defaults;
  ThemeChoice choice;
  choice.always = ThemeMode::light;
  // Older keys are planted under the same prefix so that save() has something to clear; the single
  // entry expected afterwards is the new map.
  defaults.set("bench.ThemeLight", std::string("white"));
  defaults.set("bench.ThemeDark", std::string("nord"));
  choice.save(defaults, "bench.");
  EXPECT_EQ(defaults.stored().size(), 1u);
  EXPECT_EQ(defaults.textMap("bench.Theme"),
            (platform::TextMap{
                {"light", "graphite-light"}, {"dark", "graphite-dark"}, {"always", "light"}}));
  EXPECT_EQ(ThemeChoice::load(defaults, "bench."), choice);
  EXPECT_EQ(ThemeChoice::load(defaults, ""), ThemeChoice());

  defaults.set("bench.ThemeLight", std::string("white"));
  ThemeChoice::forget(defaults, "bench.");
  EXPECT_TRUE(defaults.stored().empty());
}

// The outcome depends on whether a mode was fixed, on the desktop's mode and on the palette's own.
// Nord on a light desktop fills the dark slot and fixes dark, since following would go on showing
// the light slot. Once a mode is fixed, a palette that suits the desktop does not bring following
// back: in the last case everything is dark, and dark stays fixed.
TEST(ThemeChoice, PickingFixesTheModeUnlessThePaletteSuitsTheDesktop) {
  struct Case {
    const char* what;
    std::optional<ThemeMode> always;  // before
    ThemeMode system;
    const char* picked;
    const char* light;
    const char* dark;
    std::optional<ThemeMode> after;
  };
  const Case cases[] = {
      {"dark palette, light desktop", std::nullopt, ThemeMode::light, "nord", "graphite-light",
       "nord", ThemeMode::dark},
      {"light palette, light desktop", std::nullopt, ThemeMode::light, "rose-pine", "rose-pine",
       "graphite-dark", std::nullopt},
      {"dark palette, dark desktop", std::nullopt, ThemeMode::dark, "nord", "graphite-light",
       "nord", std::nullopt},
      {"light palette while dark is fixed", ThemeMode::dark, ThemeMode::dark, "rose-pine",
       "rose-pine", "graphite-dark", ThemeMode::light},
      {"dark palette while dark is fixed", ThemeMode::dark, ThemeMode::dark, "nord",
       "graphite-light", "nord", ThemeMode::dark},
  };
  for (const Case& c : cases) {
    ThemeChoice choice;
    choice.always = c.always;
    choice.pick(named(c.picked), c.system);
    EXPECT_EQ(choice.light.id, c.light) << c.what;
    EXPECT_EQ(choice.dark.id, c.dark) << c.what;
    EXPECT_EQ(choice.always, c.after) << c.what;
  }
}

TEST(ThemeChoice, UseNamesTheRoleAPalettePlays) {
  ThemeChoice choice;
  choice.light = named("rose-pine");
  choice.dark = named("nord");
  EXPECT_EQ(choice.use(named("rose-pine")), Use::light);
  EXPECT_EQ(choice.use(named("nord")), Use::dark);
  EXPECT_EQ(choice.use(named("gruvbox")), std::nullopt);
  EXPECT_FALSE(choice.fixed());

  choice.always = ThemeMode::dark;
  EXPECT_EQ(choice.fixed(), named("nord"));
  EXPECT_EQ(choice.use(named("nord")), Use::always);
  EXPECT_EQ(choice.use(named("rose-pine")), std::nullopt);  // the other slot plays no part

  // Compared whole: a palette that only shares the id plays no role.
  ThemePalette lookalike = named("nord");
  lookalike.name = "Nord (edited)";
  EXPECT_EQ(choice.use(lookalike), std::nullopt);

  // A mode is already fixed, so this pick moves it to light although the desktop is dark, and
  // fixed() then reads the light slot.
  choice.pick(named("rose-pine"), ThemeMode::dark);
  EXPECT_EQ(choice.fixed(), named("rose-pine"));
}

// ---- The store.

class ThemeStoreTest : public ::testing::Test {
 protected:
  // Counts the store's change reports from here on.
  void watch(const ThemeStore& store) {
    // The connections are kept in the fixture because they must outlast this call. Observing must
    // not report the current value by itself: a test below expects no active changes after watch()
    // and a commit.
    connections_.push_back(store.onRedraw([this] { ++redraws; }));
    connections_.push_back(store.active().observe([this] { ++activeChanges; }));
    connections_.push_back(store.forced().observe([this] { ++forcings; }));
  }

  platform::MemoryDefaults defaults;
  // Counts repaints, whether a new pair or a new appearance caused them; the two counters below
  // follow one observed value each, so a test can tell which part moved.
  int redraws = 0;
  int activeChanges = 0;
  int forcings = 0;

 private:
  std::vector<platform::Signal::Connection> connections_;
};

TEST_F(ThemeStoreTest, FirstLaunchFollowsTheDesktopWithTheGraphitePair) {
  ThemeStore store(defaults, ThemeMode::light);
  EXPECT_EQ(store.keyPrefix(), "");
  EXPECT_EQ(*store.choice, ThemeChoice());
  EXPECT_EQ(*store.forced(), std::nullopt);
  EXPECT_EQ(*store.appearance(), ThemeMode::light);
  EXPECT_EQ(store.active()->dark, ThemePalette::graphiteDark().tokens);
  EXPECT_EQ(store.active()->light, ThemePalette::graphiteLight().tokens);
  EXPECT_EQ(store.color(&ThemeTokens::bg), 0xFBFBFAu);
  EXPECT_EQ(store.shown(), ThemePalette::graphiteLight());
  EXPECT_TRUE(defaults.stored().empty());  // creating saves nothing
}

TEST_F(ThemeStoreTest, ASavedFixedModeIsForcedAtCreation) {
  // The stored map has no light entry, which leaves graphite-light there. The fixed dark mode has
  // to win over the light desktop passed to the constructor.
  defaults.set("Theme", platform::TextMap{{"dark", "nord"}, {"always", "dark"}});
  ThemeStore store(defaults, ThemeMode::light);
  EXPECT_EQ(*store.forced(), ThemeMode::dark);
  EXPECT_EQ(*store.appearance(), ThemeMode::dark);
  EXPECT_EQ(store.color(&ThemeTokens::bg), 0x2E3440u);
  EXPECT_EQ(store.shown(), named("nord"));
}

TEST_F(ThemeStoreTest, APreviewTakesItsAppearanceAndEndingItRestoresTheChoice) {
  ThemeStore store(defaults, ThemeMode::light);
  watch(store);
  const ThemePalette nord = named("nord");

  store.startPreview(nord);
  EXPECT_EQ(*store.preview(), nord);
  // Nord is dark and the desktop light, so the preview has to force dark, or the previewed colours
  // would not be on screen.
  EXPECT_EQ(*store.forced(), ThemeMode::dark);
  EXPECT_EQ(store.active()->dark, nord.tokens);
  EXPECT_EQ(store.active()->light, ThemePalette::graphiteLight().tokens);
  EXPECT_EQ(store.color(&ThemeTokens::accent), 0x81A1C1u);
  EXPECT_EQ(store.shown(), ThemePalette::graphiteLight());  // a preview is not the choice
  // The new pair and the switch from light to dark arrive as one redraw, not two.
  EXPECT_EQ(redraws, 1);

  // The same palette again changes nothing.
  store.startPreview(nord);
  EXPECT_EQ(redraws, 1);
  EXPECT_EQ(activeChanges, 1);
  EXPECT_EQ(forcings, 1);

  store.endPreview();
  EXPECT_EQ(*store.preview(), std::nullopt);
  EXPECT_EQ(*store.forced(), std::nullopt);
  EXPECT_EQ(*store.appearance(), ThemeMode::light);
  EXPECT_EQ(store.active()->dark, ThemePalette::graphiteDark().tokens);
  EXPECT_EQ(redraws, 2);
  EXPECT_TRUE(defaults.stored().empty());  // nothing about a preview is saved

  store.endPreview();  // none shown: nothing to do
  EXPECT_EQ(redraws, 2);
}

TEST_F(ThemeStoreTest, CommittingAChangeThatKeepsThePairLeavesTheColoursAlone) {
  // The desktop is dark, so fixing dark below alters neither the pair nor the drawn appearance.
  ThemeStore store(defaults, ThemeMode::dark);
  watch(store);
  // Fixing the mode already shown: saved and forced, but nothing on screen changes.
  store.choice.set([&] {
    ThemeChoice c = *store.choice;
    c.always = ThemeMode::dark;
    return c;
  }());
  store.commit();
  EXPECT_EQ(defaults.textMap("Theme")->at("always"), "dark");
  EXPECT_EQ(*store.forced(), ThemeMode::dark);
  EXPECT_EQ(activeChanges, 0);
  EXPECT_EQ(redraws, 0);

  // The palette's row for following the desktop again.
  store.choice.set([&] {
    ThemeChoice c = *store.choice;
    c.always.reset();
    return c;
  }());
  store.commit();
  // Releasing the mode must drop the entry from the stored map, or the next start would force dark
  // again.
  EXPECT_FALSE(defaults.textMap("Theme")->contains("always"));
  EXPECT_EQ(*store.forced(), std::nullopt);
}

TEST_F(ThemeStoreTest, PickSaysWhenItFixedTheMode) {
  ThemeStore store(defaults, ThemeMode::light);
  watch(store);
  // The running preview is there for pick() to clear; left in place, gruvbox would still cover
  // nord in the dark half.
  store.startPreview(named("gruvbox"));

  EXPECT_TRUE(store.pick(named("nord")));  // a dark palette on a light desktop
  EXPECT_EQ(*store.preview(), std::nullopt);
  EXPECT_EQ(*store.forced(), ThemeMode::dark);
  EXPECT_EQ(store.color(&ThemeTokens::bg), 0x2E3440u);
  EXPECT_EQ(defaults.textMap("Theme"),
            (platform::TextMap{{"light", "graphite-light"}, {"dark", "nord"}, {"always", "dark"}}));

  // The mode moves from dark to light, yet the result is false: it tells of leaving the desktop's
  // appearance, not of changing a mode that was fixed before.
  EXPECT_FALSE(store.pick(named("rose-pine")));  // already fixed
  EXPECT_EQ(*store.forced(), ThemeMode::light);
  EXPECT_EQ(store.shown(), named("rose-pine"));

  // A light palette on a light desktop while following stays following.
  ThemeStore fresh(defaults, ThemeMode::light);
  // The new store has loaded the fixed light mode saved just above, so a default choice puts it
  // back to following. No commit() is needed in between, because pick() saves and applies the
  // choice itself.
  fresh.choice.set(ThemeChoice());
  EXPECT_FALSE(fresh.pick(named("white")));
  EXPECT_EQ(*fresh.forced(), std::nullopt);
}

TEST_F(ThemeStoreTest, TheDesktopsAppearanceRecoloursOnlyWhileFollowed) {
  ThemeStore store(defaults, ThemeMode::light);
  watch(store);
  store.setSystemDark(true);
  EXPECT_EQ(*store.appearance(), ThemeMode::dark);
  EXPECT_EQ(store.color(&ThemeTokens::bg), 0x121214u);
  EXPECT_EQ(store.shown(), ThemePalette::graphiteDark());
  EXPECT_EQ(redraws, 1);
  store.setSystemDark(true);
  EXPECT_EQ(redraws, 1);

  store.pick(named("rose-pine"));  // a light palette on a dark desktop fixes light
  EXPECT_EQ(*store.appearance(), ThemeMode::light);
  const int before = redraws;
  // The desktop ends on dark again, and the store has to remember that last report while light is
  // forced.
  store.setSystemDark(false);
  store.setSystemDark(true);
  EXPECT_EQ(redraws, before);  // forced: the windows do not change
  // Picks while forced still see the desktop's real mode.
  store.choice.set([&] {
    ThemeChoice c = *store.choice;
    c.always.reset();
    return c;
  }());
  store.commit();
  EXPECT_EQ(*store.appearance(), ThemeMode::dark);
  // Gruvbox and the desktop are both dark, so following continues. A store that had missed the
  // reports and still took the desktop for light would fix dark and return true.
  EXPECT_FALSE(store.pick(named("gruvbox")));
}

TEST_F(ThemeStoreTest, TheLiveCopyFollowsEveryChangeForReadersOnAnyThread) {
  ThemeStore store(defaults, ThemeMode::light);
  // The handle is taken once, before the preview, and has to show later changes without being
  // fetched again.
  auto live = store.live();
  EXPECT_EQ(live->color(&ThemeTokens::bg, ThemeMode::dark), 0x121214u);

  store.startPreview(named("nord"));
  Color seen = 0;
  // The reader names the dark mode itself, since the live copy holds both halves but no current
  // appearance. Joining before `seen` is read orders the write ahead of the check.
  std::thread reader([&] { seen = live->color(&ThemeTokens::bg, ThemeMode::dark); });
  reader.join();
  EXPECT_EQ(seen, 0x2E3440u);
  EXPECT_EQ(live->pair(), *store.active());

  store.endPreview();
  EXPECT_EQ(live->color(&ThemeTokens::bg, ThemeMode::dark), 0x121214u);
}

TEST_F(ThemeStoreTest, TestModeKeepsItsOwnChoiceAndStartsFresh) {
  // The setting's text "1" plus a dot becomes the prefix, so "1.Theme" stands for a choice left by
  // an earlier run and plain "Theme" for the user's own.
  platform::MemoryDefaults test(platform::TextMap{{"VorelTestData", "1"}});
  test.set("Theme", platform::TextMap{{"dark", "gruvbox"}});
  test.set("1.Theme", platform::TextMap{{"dark", "nord"}, {"always", "dark"}});
  test.set("1.ThemeLight", std::string("white"));

  ThemeStore store(test, ThemeMode::light);
  EXPECT_EQ(store.keyPrefix(), "1.");
  EXPECT_EQ(*store.choice, ThemeChoice());  // not the last run's, nor the user's
  EXPECT_FALSE(test.value("1.Theme"));
  EXPECT_FALSE(test.value("1.ThemeLight"));

  store.pick(named("nord"));
  EXPECT_EQ(test.textMap("1.Theme")->at("dark"), "nord");
  EXPECT_EQ(test.textMap("Theme"), (platform::TextMap{{"dark", "gruvbox"}}));  // the user's

  // The pick saved nord under "1.Theme", so a second store on the same defaults would load it if
  // creation did not clear the prefix first.
  ThemeStore again(test, ThemeMode::light);  // the next launch
  EXPECT_EQ(*again.choice, ThemeChoice());
}

// A text setting is used as it stands, spaces included, with a dot added, while "NO" turns test
// mode off and gives no prefix.
TEST_F(ThemeStoreTest, TestModePrefixIsTheRawSettingNotTheFolderName) {
  struct Case {
    platform::DefaultValue setting;
    const char* prefix;
  };
  const Case cases[] = {
      {std::string("YES"), "YES."},
      {std::string("Mail run"), "Mail run."},  // its folder would be "Test"
      {std::string("NO"), ""},
      {std::string(""), ""},
      // A stored truth value has no text; the test's choice still stays apart from the user's.
      {true, "Test."},
  };
  for (const Case& c : cases) {
    platform::MemoryDefaults test;
    test.set("VorelTestData", c.setting);
    EXPECT_EQ(ThemeStore(test).keyPrefix(), c.prefix) << c.prefix;
  }
}

}  // namespace
}  // namespace vorel::app
