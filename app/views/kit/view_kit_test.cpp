// Colours the views pick by token: rules and highlights drawn on raised panels must stay visible
// in every palette of the catalogue, light and dark.
#include "app/views/kit/view_kit.h"
#include "app/views/kit/plain_tip.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLineEdit>
#include <QLineF>
#include <QPainterPath>
#include <QPushButton>
#include <QStringList>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>

#include <cmath>
#include <functional>
#include <numbers>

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

// The first y on the vertical through `x` that lies inside `path`, from the box's top.
double topEdgeAt(const QPainterPath& path, double x, double top) {
  for (double y = top; y < top + 200; y += 0.01) {
    if (path.contains(QPointF(x, y))) return y - top;
  }
  return -1;
}

// A continuous corner fills its box exactly, joins its pieces without a gap, and leaves the
// straight side earlier than a circular corner of the same radius, meeting it on the diagonal.
TEST(ViewKitShapes, ContinuousCornersEaseOutOfTheirSidesAndFitTheirBox) {
  struct Case {
    QRectF box;
    double radius;
  } cases[] = {{{10, 20, 400, 300}, 100},
               {{0, 0, 28, 28}, 7},
               {{5, 5, 16, 16}, 4},
               {{0, 0, 60, 20}, 14},
               {{0, 0, 30, 30}, 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.radius);
    const QPainterPath path = continuousRect(c.box, c.radius);
    const QRectF bounds = path.boundingRect();
    EXPECT_NEAR(bounds.left(), c.box.left(), 1e-6);
    EXPECT_NEAR(bounds.top(), c.box.top(), 1e-6);
    EXPECT_NEAR(bounds.right(), c.box.right(), 1e-6);
    EXPECT_NEAR(bounds.bottom(), c.box.bottom(), 1e-6);
    EXPECT_TRUE(path.contains(c.box.center()));
    EXPECT_FALSE(path.contains(c.box.topLeft() + QPointF(0.3, 0.3)));
    // The only straight runs are the sides: each piece starts where the last one ended.
    QPointF last = path.elementAt(0);
    for (int i = 1; i < path.elementCount(); ++i) {
      const auto e = path.elementAt(i);
      if (e.type == QPainterPath::LineToElement) {
        const double run = QLineF(last, QPointF(e)).length();
        const bool side = std::abs(last.x() - e.x) < 1e-6 || std::abs(last.y() - e.y) < 1e-6;
        EXPECT_TRUE(run < 1e-6 || side) << i << " runs " << run;
      }
      // A curve's end is its last data element; its control points are not on the path.
      const bool curveEnd = e.type == QPainterPath::CurveToDataElement &&
                            (i + 1 == path.elementCount() ||
                             path.elementAt(i + 1).type != QPainterPath::CurveToDataElement);
      if (e.type == QPainterPath::LineToElement || e.type == QPainterPath::MoveToElement ||
          curveEnd)
        last = QPointF(e);
    }
  }
  // Where a circular corner of radius 100 is already straight, the continuous one still eases;
  // on the diagonal both pass through the same point.
  const QRectF box(0, 0, 400, 300);
  const QPainterPath continuous = continuousRect(box, 100);
  QPainterPath circular;
  circular.addRoundedRect(box, 100, 100);
  EXPECT_NEAR(topEdgeAt(circular, 120, 0), 0, 0.02);
  EXPECT_GT(topEdgeAt(continuous, 120, 0), 0.05);
  const double diagonal = 100 - 100 / std::numbers::sqrt2;
  EXPECT_NEAR(topEdgeAt(continuous, diagonal, 0), diagonal, 0.1);
}

// While a dim layer is up the keyboard is its own: a field beneath, of any kind, gets no key and
// cannot take the keyboard back until the layer goes; Tab goes round the layer's controls only;
// a layer over a layer holds it in turn, and each gives it back as it goes.
TEST(ViewKitDimLayer, KeysGoToWhatTheLayerDimsForNeverBeneathIt) {
  const auto settle = [] { QApplication::processEvents(); };
  struct Case {
    const char* what;
    std::function<QWidget*(QWidget&)> field;
    std::function<QString(QWidget*)> text;
  };
  const Case cases[] = {
      {"a line", [](QWidget& w) { return new QLineEdit(&w); },
       [](QWidget* f) { return static_cast<QLineEdit*>(f)->text(); }},
      {"a text", [](QWidget& w) { return new QTextEdit(&w); },
       [](QWidget* f) { return static_cast<QTextEdit*>(f)->toPlainText(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    QWidget window;
    window.resize(400, 300);
    QWidget* field = c.field(window);
    auto* front = new QLineEdit(&window);  // over the layer, not its child
    front->hide();
    auto* layer = new DimLayer(&window);
    layer->hide();
    layer->dimFor(front);
    auto* first = new QPushButton("First", layer);
    auto* last = new QPushButton("Last", layer);
    last->move(0, 40);
    window.show();
    QApplication::setActiveWindow(&window);
    field->setFocus();
    settle();
    ASSERT_EQ(QApplication::focusWidget(), field);

    layer->show();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), layer);
    QTest::keyClicks(QApplication::focusWidget(), "zz");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), first);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), last);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), first) << "round, never out to the field";
    // Sent beneath, the keyboard comes back; a front may have it.
    field->setFocus();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), layer);
    front->show();
    front->raise();
    front->setFocus();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), front);
    front->hide();
    settle();
    EXPECT_TRUE(layer->holds(QApplication::focusWidget()));

    // A layer over it holds the keyboard in turn and gives it back to the one under.
    auto* over = new DimLayer(&window);
    over->hide();
    over->show();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), over);
    QTest::mouseClick(over, Qt::LeftButton, {}, QPoint(200, 150));
    EXPECT_EQ(QApplication::focusWidget(), over);
    over->hide();
    settle();
    EXPECT_TRUE(layer->holds(QApplication::focusWidget()));

    layer->hide();
    settle();
    EXPECT_EQ(QApplication::focusWidget(), field);
    EXPECT_EQ(c.text(field), "");
    QTest::keyClicks(field, "ok");
    EXPECT_EQ(c.text(field), "ok");
  }
}

}  // namespace
}  // namespace vorel::views
