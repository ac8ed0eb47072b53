// The views' motion: a spring's curve, changes that run and end where they should, widgets that
// come and go through a picture of themselves while taking the keys at once, and all of it
// skipped under reduced motion. No test waits on the clock: finishMotion() brings each change
// to its end.
#include "app/views/kit/motion.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGraphicsEffect>
#include <QImage>
#include <QLineEdit>
#include <QPalette>
#include <QVBoxLayout>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/views/kit/view_kit.h"
#include "platform/defaults/defaults.h"

namespace vorel::views {
namespace {

class MotionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    finishMotion();
    setReducedMotion(false);
  }
};

TEST_F(MotionTest, ASpringSettlesByItsResponseAndAnEasedCurveEndsAtOne) {
  struct Case {
    double response;
    double damping;
  };
  for (const Case& c : {Case{0.2, 0.85}, Case{0.16, 0.85}, Case{0.22, 0.85}, Case{0.3, 1.0}}) {
    const Motion spring = springMotion(c.response, c.damping);
    EXPECT_EQ(spring.millis, static_cast<int>(std::lround(c.response * 1000)));
    EXPECT_EQ(spring.at(0), 0);
    EXPECT_EQ(spring.at(1), 1);
    // Most of the way by half its time, within a hair of the end near its end, and never far
    // past it: a damping of 0.85 overshoots by well under a percent.
    EXPECT_GT(spring.at(0.5), 0.8) << c.response;
    EXPECT_NEAR(spring.at(0.95), 1, 0.02) << c.response;
    double highest = 0;
    for (int i = 0; i <= 100; ++i) highest = std::max(highest, spring.at(i / 100.0));
    EXPECT_LT(highest, 1.01) << c.response;
  }
  const Motion eased = easedMotion(0.15, QEasingCurve::OutQuad);
  EXPECT_EQ(eased.millis, 150);
  EXPECT_EQ(eased.at(1), 1);
  EXPECT_GT(eased.at(0.5), 0.5);  // out: fast first
}

TEST_F(MotionTest, AChangeRunsFromItsStartAndEndsAtItsEnd) {
  QObject owner;
  std::vector<double> seen;
  int done = 0;
  animate(
      &owner, "width", 0, 300, springMotion(0.2, 0.85), [&](double v) { seen.push_back(v); },
      [&] { ++done; });
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  EXPECT_TRUE(animating(&owner, "width"));
  EXPECT_EQ(done, 0);
  // A newer change of the same thing takes over from where the first stands.
  animate(&owner, "width", animatedValue(&owner, "width", 300), 0, springMotion(0.2, 0.85),
          [&](double v) { seen.push_back(v); });
  finishMotion();
  EXPECT_EQ(seen.back(), 0);
  EXPECT_EQ(done, 0);  // replaced, not ended
  EXPECT_FALSE(animating(&owner, "width"));

  setReducedMotion(true);
  seen.clear();
  animate(
      &owner, "width", 0, 300, springMotion(0.2, 0.85), [&](double v) { seen.push_back(v); },
      [&] { ++done; });
  EXPECT_EQ(seen, std::vector<double>{300});
  EXPECT_EQ(done, 1);
  EXPECT_FALSE(animating(&owner, "width"));
}

TEST_F(MotionTest, AWidgetThatComesTakesTheKeysAtOnceAndOneThatGoesNone) {
  QWidget parent;
  parent.resize(400, 300);
  auto* panel = new QWidget(&parent);
  auto* field = new QLineEdit(panel);
  new QVBoxLayout(panel);
  panel->layout()->addWidget(field);
  panel->setGeometry(20, 20, 200, 60);
  panel->hide();
  parent.show();

  showWith(panel, {springMotion(0.16, 0.85), 0.97, Qt::TopLeftCorner});
  field->setFocus();
  EXPECT_TRUE(panel->isVisible());
  // Drawn only as its picture until the picture is in place.
  ASSERT_TRUE(panel->graphicsEffect());
  QCoreApplication::processEvents();
  EXPECT_TRUE(inTransition(panel));
  finishMotion();
  EXPECT_FALSE(inTransition(panel));
  EXPECT_FALSE(panel->graphicsEffect());
  EXPECT_TRUE(panel->isVisible());

  hideWith(panel, {springMotion(0.16, 0.85), 0.97, Qt::TopLeftCorner});
  EXPECT_FALSE(panel->isVisible());  // gone for the keys at once, while its picture leaves
  EXPECT_TRUE(inTransition(panel));
  finishMotion();
  EXPECT_FALSE(inTransition(panel));

  // Under reduced motion both are immediate, with no picture and no effect.
  setReducedMotion(true);
  showWith(panel, {easedMotion(0.2, QEasingCurve::InOutQuad)});
  QCoreApplication::processEvents();
  EXPECT_TRUE(panel->isVisible());
  EXPECT_FALSE(inTransition(panel));
  EXPECT_FALSE(panel->graphicsEffect());
  crossFade(panel, easedMotion(0.2, QEasingCurve::InOutQuad));
  EXPECT_FALSE(inTransition(panel));
  hideWith(panel, {easedMotion(0.2, QEasingCurve::InOutQuad)});
  EXPECT_FALSE(panel->isVisible());
  EXPECT_FALSE(inTransition(panel));
}

// A widget whose showing a newer change cuts short is drawn at the end all the same: a cross-fade
// over it, or a hiding and showing again, before its picture reached its place once left it
// under its zero opacity for good, a gap the size of the widget.
TEST_F(MotionTest, AShowingCutShortStillEndsWithTheWidgetDrawn) {
  const Motion fade = easedMotion(0.2, QEasingCurve::InOutQuad);
  struct Case {
    const char* name;
    std::function<void(QWidget*)> cut;
  };
  const Case cases[] = {
      {"cross-faded while its picture travels",
       [&](QWidget* w) {
         QCoreApplication::processEvents();
         ASSERT_TRUE(inTransition(w));
         crossFade(w, fade);
       }},
      {"cross-faded before its picture set off", [&](QWidget* w) { crossFade(w, fade); }},
      {"hidden and shown again while its picture travels",
       [&](QWidget* w) {
         QCoreApplication::processEvents();
         hideWith(w, {fade});
         QCoreApplication::processEvents();
         showWith(w, {fade});
       }},
      {"hidden and shown again at once",
       [&](QWidget* w) {
         hideWith(w, {fade});
         showWith(w, {fade});
       }},
      {"shown twice", [&](QWidget* w) { showWith(w, {fade}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget parent;
    parent.resize(300, 200);
    parent.setAutoFillBackground(true);
    QPalette white = parent.palette();
    white.setColor(QPalette::Window, Qt::white);
    parent.setPalette(white);
    auto* panel = new QWidget(&parent);
    panel->setAutoFillBackground(true);
    QPalette black = panel->palette();
    black.setColor(QPalette::Window, Qt::black);
    panel->setPalette(black);
    panel->setGeometry(20, 20, 200, 60);
    panel->hide();
    parent.show();
    showWith(panel, {fade});
    c.cut(panel);
    // As the event loop's next turn does: pictures let go of go, with their changes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    finishMotion();
    EXPECT_FALSE(inTransition(panel));
    EXPECT_TRUE(panel->isVisible());
    EXPECT_FALSE(panel->graphicsEffect());
    EXPECT_EQ(parent.grab().toImage().pixelColor(120, 50), QColor(Qt::black));
  }
}

// A widget's own effect (a shadow) stays through its showing.
TEST_F(MotionTest, AWidgetKeepsItsOwnEffectThroughItsShowing) {
  QWidget parent;
  parent.resize(300, 200);
  auto* panel = new QWidget(&parent);
  auto* shadow = new QGraphicsDropShadowEffect(panel);
  panel->setGraphicsEffect(shadow);
  panel->setGeometry(20, 20, 200, 60);
  panel->hide();
  parent.show();
  showWith(panel, {easedMotion(0.2, QEasingCurve::InOutQuad)});
  crossFade(panel, easedMotion(0.2, QEasingCurve::InOutQuad));
  finishMotion();
  EXPECT_EQ(panel->graphicsEffect(), shadow);
}

TEST_F(MotionTest, ASpinnerTurnsWhileShownInStepsOfTwelve) {
  platform::MemoryDefaults defaults;
  app::ThemeStore theme(defaults, app::ThemeMode::light);
  QWidget parent;
  auto* spinner = new Spinner(theme, &parent, Spinner::kMini);
  EXPECT_EQ(spinner->width(), Spinner::kMini);
  parent.show();
  EXPECT_TRUE(spinner->turning());
  spinner->hide();
  EXPECT_FALSE(spinner->turning());
  // Turning still goes on under reduced motion: it says that work goes on.
  setReducedMotion(true);
  spinner->show();
  EXPECT_TRUE(spinner->turning());

  int steps = 0;
  Turning turning(nullptr, [&] { ++steps; });
  EXPECT_EQ(turning.angle(), 0);
  turning.setRunning(true);
  EXPECT_TRUE(turning.running());
  EXPECT_EQ(turning.angle() % 30, 0);
  turning.setRunning(false);
  EXPECT_FALSE(turning.running());
}

}  // namespace
}  // namespace vorel::views
