// How the views move (this folder): the one place for fades, slides, scales, springs and the
// turning of spinners, over Qt's animation framework.
//
// Every motion runs on the event loop's animation timer and only ever repaints: nothing here
// blocks, and a key is handled the moment it arrives whatever is moving. Under the desktop's
// reduced-motion setting each change jumps to its end state at once (spinners still turn, as
// they say that work goes on).
#pragma once

#include <QEasingCurve>
#include <QObject>
#include <QPointF>
#include <QTimer>

#include <functional>

#include "platform/observe/observe.h"

class QWidget;

namespace vorel::views {

// How long a change takes and along which curve: an eased curve, or a spring's.
struct Motion {
  int millis = 0;
  QEasingCurve curve;
  // A spring, when `damping` is above 0: its response (seconds) and damping fraction.
  double response = 0;
  double damping = 0;
  // How far along the change is (0 to 1) when `progress` of its time has passed.
  double at(double progress) const;
};

// Where a damped spring stands `t` seconds after it was let go towards 1 from 0: `response` is
// the period of its undamped swing in seconds and `damping` its damping fraction (0 < d ≤ 1).
double springPosition(double t, double response, double damping);

// The spring as a motion over `response` seconds: it follows springPosition and ends exactly
// at 1.
Motion springMotion(double response, double damping);

// A plain eased curve over `seconds`.
Motion easedMotion(double seconds, QEasingCurve::Type type);

// Whether motion is reduced: the desktop's setting, followed as it changes; tests may set it
// (until the desktop's next change).
bool reducedMotion();
void setReducedMotion(bool reduced);
// Emitted when the answer of reducedMotion() changes, on the GUI thread.
platform::Signal& reducedMotionChanged();

// Runs `apply` with values from `from` to `to` along `motion` on an animation owned by `owner`
// and named `key`: a new run with the same key stops the one before it where it stands. Under
// reduced motion `apply(to)` runs at once. `done` runs when the end is reached (not when a newer
// run replaces this one).
void animate(QObject* owner, const char* key, double from, double to, const Motion& motion,
             const std::function<void(double)>& apply, const std::function<void()>& done = {});

// Whether an animation of `owner` named `key` runs, and the value it stands at now (`otherwise`
// when none runs).
bool animating(QObject* owner, const char* key);
double animatedValue(QObject* owner, const char* key, double otherwise);

// How a widget comes and goes: a fade, combined with a scale from `scale` about the `anchor`
// corner and a move from `offset` away from its place, or from below its parent's bottom edge.
struct Transition {
  Motion motion;
  double scale = 1;
  Qt::Corner anchor = Qt::TopLeftCorner;
  QPointF offset;
  bool fromBottomEdge = false;
};

// Shows `widget` (a child widget) through `transition`. The widget itself is shown at once, so
// it takes the focus and the keys straight away, but it is drawn only as a picture moving into
// its place until the end. The picture is taken when the event loop next turns, so the caller
// may still place the widget.
void showWith(QWidget* widget, const Transition& transition);

// Hides `widget` at once (it takes no more keys) and lets a picture of it leave through
// `transition`. The widget may be deleted straight after.
void hideWith(QWidget* widget, const Transition& transition);

// Lets a picture of `widget` as it is now fade away over what it shows next: call it just before
// changing the widget's content.
void crossFade(QWidget* widget, const Motion& motion);

// Brings every change on its way to its end state at once (transitions about to start
// included): for a desktop that turns motion off mid-way, and for tests that read end states.
void finishMotion();

// Whether a transition of `widget` is still on its way.
bool inTransition(const QWidget* widget);

// The angle of something that turns while work goes on, a step of 30° at a time, twelve steps a
// turn per second: `changed` runs at each step (so a spinner repaints twelve times a second, not
// at every frame). It turns only while started, under reduced motion too: it says that work
// goes on.
class Turning : public QObject {
 public:
  Turning(QObject* parent, std::function<void()> changed);
  void setRunning(bool running);
  bool running() const;
  // Degrees clockwise from the top, a multiple of 30.
  int angle() const { return angle_; }

 private:
  QTimer timer_;
  std::function<void()> changed_;
  int angle_ = 0;
};

}  // namespace vorel::views
