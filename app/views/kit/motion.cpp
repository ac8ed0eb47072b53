#include "app/views/kit/motion.h"

#include <QCoreApplication>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <set>
#include <utility>

#include "platform/motion/motion.h"
#include "platform/observe/observe.h"

namespace vorel::views {
namespace {

// The changes on their way, for finishMotion().
std::set<QVariantAnimation*>& running() {
  static std::set<QVariantAnimation*> animations;
  return animations;
}

std::optional<bool>& reducedSetting() {
  static std::optional<bool> reduced;
  return reduced;
}

platform::Signal& reducedChanges() {
  static platform::Signal changes;
  return changes;
}

void takeReduced(bool reduced) {
  auto& kept = reducedSetting();
  const bool changed = kept != reduced;
  kept = reduced;
  if (changed) reducedChanges().emit();
}

// The desktop's switch, followed from the first question on for the rest of the run: turning
// animations off while the app runs stills what moves.
void followDesktop() {
  static const platform::MotionWatch watch([](bool reduces) { takeReduced(reduces); });
}

QPixmap seeThrough(QWidget* widget) {
  const double ratio = widget->devicePixelRatioF();
  QPixmap picture(widget->size() * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  widget->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
  return picture;
}

// A picture of a widget standing in for it while it comes or goes: drawn over the parent at
// the widget's place, faded, scaled about a corner and moved; it never takes the mouse.
class Ghost : public QWidget {
 public:
  // `opaque`: the picture holds the widget's window background too (a cross-fade covers what
  // changed beneath it); else only what the widget paints, so a floating panel's shadow and
  // round corners stay see-through.
  Ghost(QWidget* target, const Transition& transition, bool opaque)
      : QWidget(target->parentWidget()),
        target_(target),
        picture_(opaque ? target->grab() : seeThrough(target)),
        place_(target->geometry()),
        transition_(transition),
        offset_(transition.fromBottomEdge
                    ? QPointF(0, target->parentWidget()->height() - target->y())
                    : transition.offset) {
    setObjectName("motion-ghost");
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    // Only the strip the picture travels through repaints as it moves, not the whole parent.
    const QRect travel = at(0).united(at(1)).toAlignedRect().adjusted(-1, -1, 1, 1);
    setGeometry(travel.intersected(parentWidget()->rect()));
    show();
    raise();
  }

  const QWidget* target() const { return target_; }

  // What runs when the picture's travel ends, reached or cut short by a newer change: a widget
  // waiting under a cover for its picture to arrive is uncovered either way.
  void setDone(std::function<void()> done) { done_ = std::move(done); }
  void end() {
    if (auto done = std::exchange(done_, {})) done();
  }

  // 0 at the far end of the transition, 1 at the widget's own place.
  void setPresence(double presence) {
    presence_ = presence;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setOpacity(std::clamp(presence_, 0.0, 1.0));
    painter.drawPixmap(at(presence_).translated(-pos()), picture_, QRectF(picture_.rect()));
  }

 private:
  // Where the picture stands in the parent at `presence`: scaled about the anchor corner and
  // moved towards its far end.
  QRectF at(double presence) const {
    const double scale = transition_.scale + (1 - transition_.scale) * presence;
    const QRectF place(place_);
    const QPointF anchor = transition_.anchor == Qt::TopLeftCorner      ? place.topLeft()
                           : transition_.anchor == Qt::TopRightCorner   ? place.topRight()
                           : transition_.anchor == Qt::BottomLeftCorner ? place.bottomLeft()
                                                                        : place.bottomRight();
    const QPointF topLeft = anchor + (place.topLeft() - anchor) * scale + offset_ * (1 - presence);
    return {topLeft, place.size() * scale};
  }

  QPointer<QWidget> target_;
  std::function<void()> done_;
  QPixmap picture_;
  QRect place_;
  Transition transition_;
  QPointF offset_;
  double presence_ = 0;
};

// The zero opacity a widget that is showing wears until its picture reaches its place.
constexpr const char* kCover = "motion-cover";
bool covered(const QWidget* widget) {
  return widget->graphicsEffect() && widget->graphicsEffect()->objectName() == kCover;
}

Ghost* ghostOf(const QWidget* widget) {
  if (!widget->parentWidget()) return nullptr;
  for (auto* ghost :
       widget->parentWidget()->findChildren<Ghost*>("motion-ghost", Qt::FindDirectChildrenOnly))
    if (ghost->target() == widget) return ghost;
  return nullptr;
}

void endGhost(QWidget* widget) {
  if (Ghost* ghost = ghostOf(widget)) {
    ghost->end();
    ghost->hide();
    ghost->deleteLater();
    // Stale: its picture must not stand for the widget any more.
    ghost->setParent(nullptr);
  }
}

// Runs a ghost of `widget` from `from` to `to` presence, then drops it and calls `done`.
void runGhost(QWidget* widget, const Transition& transition, double from, double to,
              const std::function<void()>& done, bool opaque = false) {
  auto* ghost = new Ghost(widget, transition, opaque);
  ghost->setDone(done);
  ghost->setPresence(from);
  QPointer<Ghost> held(ghost);
  animate(
      ghost, "presence", from, to, transition.motion,
      [held](double presence) {
        if (held) held->setPresence(presence);
      },
      [held] {
        if (!held) return;
        held->end();
        held->deleteLater();
      });
}

}  // namespace

double springPosition(double t, double response, double damping) {
  if (t <= 0) return 0;
  const double omega = 2 * std::numbers::pi / response;
  if (damping >= 1) return 1 - std::exp(-omega * t) * (1 + omega * t);
  const double swing = omega * std::sqrt(1 - damping * damping);
  return 1 - std::exp(-damping * omega * t) *
                 (std::cos(swing * t) + damping * omega / swing * std::sin(swing * t));
}

Motion springMotion(double response, double damping) {
  return {static_cast<int>(std::lround(response * 1000)), QEasingCurve(QEasingCurve::Linear),
          response, damping};
}

double Motion::at(double progress) const {
  if (progress >= 1) return 1;
  if (damping <= 0) return curve.valueForProgress(progress);
  return springPosition(progress * response, response, damping);
}

Motion easedMotion(double seconds, QEasingCurve::Type type) {
  return {static_cast<int>(std::lround(seconds * 1000)), QEasingCurve(type)};
}

bool reducedMotion() {
  followDesktop();
  auto& reduced = reducedSetting();
  if (!reduced) reduced = platform::desktopReducesMotion();
  return *reduced;
}

void setReducedMotion(bool reduced) {
  followDesktop();
  takeReduced(reduced);
}

platform::Signal& reducedMotionChanged() {
  followDesktop();
  return reducedChanges();
}

void animate(QObject* owner, const char* key, double from, double to, const Motion& motion,
             const std::function<void(double)>& apply, const std::function<void()>& done) {
  if (auto* running =
          owner->findChild<QVariantAnimation*>(QString(key), Qt::FindDirectChildrenOnly)) {
    running->setObjectName({});
    running->stop();
    running->deleteLater();
  }
  if (reducedMotion() || motion.millis <= 0) {
    apply(to);
    if (done) done();
    return;
  }
  // The animation runs the time evenly; the motion's own curve turns it into the way travelled.
  auto* animation = new QVariantAnimation(owner);
  animation->setObjectName(key);
  animation->setStartValue(0.0);
  animation->setEndValue(1.0);
  animation->setDuration(motion.millis);
  QObject::connect(animation, &QVariantAnimation::valueChanged, owner,
                   [animation, apply, motion, from, to](const QVariant& value) {
                     const double at = from + (to - from) * motion.at(value.toDouble());
                     animation->setProperty("at", at);
                     apply(at);
                   });
  QObject::connect(animation, &QAbstractAnimation::finished, owner, [animation, done] {
    animation->setObjectName({});
    animation->deleteLater();
    if (done) done();
  });
  running().insert(animation);
  QObject::connect(animation, &QObject::destroyed, [animation] { running().erase(animation); });
  apply(from);
  animation->start();
}

bool animating(QObject* owner, const char* key) {
  return owner->findChild<QVariantAnimation*>(QString(key), Qt::FindDirectChildrenOnly) != nullptr;
}

double animatedValue(QObject* owner, const char* key, double otherwise) {
  auto* running = owner->findChild<QVariantAnimation*>(QString(key), Qt::FindDirectChildrenOnly);
  return running ? running->property("at").toDouble() : otherwise;
}

void showWith(QWidget* widget, const Transition& transition) {
  endGhost(widget);
  widget->show();
  if (reducedMotion() || !widget->parentWidget() || transition.motion.millis <= 0) return;
  // The live widget stays hidden under a zero opacity until its picture reaches its place; an
  // effect of its own (a shadow) is left alone and the picture simply covers it. A cover left
  // by a showing still on its way is this showing's too, never the widget's own effect.
  const bool ownEffect = widget->graphicsEffect() && !covered(widget);
  if (!ownEffect && !covered(widget)) {
    auto* hidden = new QGraphicsOpacityEffect(widget);
    hidden->setObjectName(kCover);
    hidden->setOpacity(0);
    widget->setGraphicsEffect(hidden);
  }
  QPointer<QWidget> held(widget);
  auto reveal = [held] {
    if (held && covered(held)) held->setGraphicsEffect(nullptr);
  };
  QTimer::singleShot(0, widget, [held, transition, reveal] {
    if (!held || !held->isVisible() || !held->parentWidget()) return reveal();
    // The picture is of the widget as it shows, without the zero opacity.
    QGraphicsEffect* effect = covered(held) ? held->graphicsEffect() : nullptr;
    if (effect) effect->setEnabled(false);
    runGhost(held, transition, 0, 1, reveal);
    if (effect) effect->setEnabled(true);
  });
}

void hideWith(QWidget* widget, const Transition& transition) {
  endGhost(widget);
  const bool shown = widget->isVisible() && widget->parentWidget();
  if (shown && !reducedMotion() && transition.motion.millis > 0)
    runGhost(widget, transition, 1, 0, {});
  widget->hide();
}

void crossFade(QWidget* widget, const Motion& motion) {
  if (reducedMotion() || !widget->isVisible() || !widget->parentWidget() || motion.millis <= 0)
    return;
  endGhost(widget);
  runGhost(widget, Transition{motion}, 1, 0, {}, true);
}

void finishMotion() {
  // Transitions about to start take their first step when the event loop turns.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::processEvents();
  while (!running().empty()) {
    QVariantAnimation* animation = *running().begin();
    running().erase(running().begin());
    if (animation->state() == QAbstractAnimation::Running)
      animation->setCurrentTime(animation->duration());
  }
  // Layouts follow the final sizes, and the pictures that stood in for widgets go.
  QCoreApplication::sendPostedEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool inTransition(const QWidget* widget) { return ghostOf(widget) != nullptr; }

Turning::Turning(QObject* parent, std::function<void()> changed)
    : QObject(parent), timer_(this), changed_(std::move(changed)) {
  // A step at a time on a plain timer: twelve wake-ups a second, not an animation's sixty.
  timer_.setInterval(1000 / 12);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] {
    angle_ = (angle_ + 30) % 360;
    if (changed_) changed_();
  });
}

void Turning::setRunning(bool running) {
  if (running == timer_.isActive()) return;
  if (running)
    timer_.start();
  else
    timer_.stop();
}

bool Turning::running() const { return timer_.isActive(); }

}  // namespace vorel::views
