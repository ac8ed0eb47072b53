// Colours the views pick by token: rules and highlights drawn on raised panels must stay visible
// in every palette of the catalogue, light and dark.
#include "app/views/kit/view_kit.h"
#include "app/views/kit/plain_tip.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>
#include <QTextDocument>

#include "platform/defaults/defaults.h"

namespace vorel::views {
namespace {

app::Color rgb(const QColor& c) {
  return static_cast<app::Color>((c.red() << 16) | (c.green() << 8) | c.blue());
}

TEST(ViewKitColours, RulesAndHighlightsStandOutOnRaisedPanelsInEveryPalette) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::dark);
  for (const app::ThemePalette& palette : app::ThemePalette::all()) {
    theme.pick(palette);
    ASSERT_EQ(theme.tokens(), palette.tokens) << palette.id;
    const app::Color raise = theme.color(&app::ThemeTokens::raise);
    const app::Color rule = rgb(standOut(theme, &app::ThemeTokens::raise, &app::ThemeTokens::line2,
                                         &app::ThemeTokens::line));
    const app::Color highlight = rgb(
        standOut(theme, &app::ThemeTokens::raise, &app::ThemeTokens::fill, &app::ThemeTokens::kbd));
    EXPECT_GE(app::contrast(rule, raise), 1.05) << palette.id;
    EXPECT_GE(app::contrast(highlight, raise), 1.05) << palette.id;
  }
  // Graphite dark's fainter rule is its raised panel's colour all but exactly: the rule gives way.
  theme.pick(app::ThemePalette::graphiteDark());
  EXPECT_EQ(rgb(standOut(theme, &app::ThemeTokens::raise, &app::ThemeTokens::line2,
                         &app::ThemeTokens::line)),
            theme.color(&app::ThemeTokens::line));
}

// The tests draw with the faces scripts/setup installs, whatever else the machine has: the UI
// font is DejaVu Sans, the fixed-width one DejaVu Sans Mono, and no other family is there (Qt
// lists the generic names beside them).
TEST(ViewKitFonts, TheTestsDrawWithTheFontsSetupInstallsAndNoOthers) {
  const QStringList known{"DejaVu Sans", "DejaVu Sans Mono", "DejaVu Serif",
                          "Sans Serif",  "Monospace",        "Serif"};
  for (const QString& family : QFontDatabase::families())
    EXPECT_TRUE(known.contains(family)) << family.toStdString();
  EXPECT_EQ(QFontInfo(uiFont(13)).family(), "DejaVu Sans");
  const QFontInfo mono(monoFont(13));
  EXPECT_EQ(mono.family(), "DejaVu Sans Mono");
  EXPECT_TRUE(mono.fixedPitch());
  EXPECT_EQ(QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family(),
            "DejaVu Sans Mono");
}

TEST(ViewKitCaps, ChordsReadAsWordsInThisDesktopsOrder) {
  struct Case {
    const char* table;
    const char* shown;
  };
  const Case cases[] = {
      {"⌘U", "Ctrl+U"},
      {"⇧⌘J", "Ctrl+Shift+J"},
      {"⌘⇧J", "Ctrl+Shift+J"},
      {"⇧C", "Shift+C"},
      {"⌘↩", "Ctrl+Return"},
      {"⇧⌘⌫", "Ctrl+Shift+Backspace"},
      {"⌥⌘K", "Ctrl+Alt+K"},
      {"⌘;", "Ctrl+;"},
      {"↩", "↩"},
      {"⇥", "⇥"},
      {"J", "J"},
      {"G I", "G I"},
      {"⌘", "⌘"},
  };
  for (const auto& c : cases) EXPECT_EQ(capText(c.table), c.shown) << c.table;
}

// A tooltip renders what looks like markup; text from outside must still read as it was written.
TEST(ViewKitTips, TooltipsShowOutsideTextAsItIs) {
  const char* const texts[] = {
      "<h1 style=\"color:#c00\">Vorel system update</h1><img src=\"https://x.test/i.png\">",
      "Invoice <b>overdue</b>",
      "&lt;script&gt; &amp; more",
      "Lunch on Thursday?",
      "a < b and c > d",
      "<i>two</i>\nlines  with  spaces",
      "",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const QString tip = plainTip(QString::fromUtf8(text));
    // What a tooltip shows for its text.
    QString shown = tip;
    if (Qt::mightBeRichText(tip)) {
      QTextDocument document;
      document.setHtml(tip);
      EXPECT_FALSE(document.toHtml().contains("<img"));
      shown = document.toPlainText();
    }
    EXPECT_EQ(shown.toStdString(), text);
  }
}

}  // namespace
}  // namespace vorel::views
