/*
 * Works out how an empty inbox looks at a given hour and paints it, keeping the picture in step
 * with the clock, the theme and the reduce-motion choice. `refresh()` is the hub: it turns the
 * model's clock into an hour and the hour into a `Sky`, hands that to the bolt and the button, and
 * books the next refresh for the turn of the hour. Showing the widget starts this chain and hiding
 * it cancels the booking. Two fades run independently: opacity when the scene comes or goes, and
 * `blend_` from `from_` to `sky_` when the colours change. Geometry depends on size alone, so it
 * is rebuilt on resize and only read while painting.
 */
#include "app/views/mail_list/inbox_zero.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QTimer>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <vector>

#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

constexpr double kBoltWidth = 150;
constexpr double kBoltHeight = 170;
// Room around the bolt's picture for its sway and bob.
constexpr int kBoltMargin = 12;
// The gap between the stacked parts; `layoutParts()` adds a little extra below the bolt and above
// the button.
constexpr double kInboxSpacing = 10;
// Taken off the height before the stack is centred, so the parts sit half of this, 60 points,
// above the true middle.
constexpr double kLift = 120;
constexpr double kActionHeight = 28;

// The parts of an hour's sky that come from the period of the day.
struct Period {
  // A pointer to member, so a period can name its sky without having a scenery at hand;
  // `Sky::at()` applies it to the scenery of the theme in force.
  app::Scenery::Sky app::Scenery::*sky;
  double glow;
  bool stars;
  const char* line;
};

// Both ends of each range belong to it: 8 is still dawn and 9 is day. Whatever no range takes,
// including negative hours and those above 23, falls through to night.
Period periodOf(int64_t hour) {
  using S = app::Scenery;
  if (hour >= 5 && hour <= 8)
    return {&S::dawn, 0.4, false, "Nothing waiting. A quiet start to the day."};
  if (hour >= 9 && hour <= 16)
    return {&S::day, 0.18, false, "Nothing waiting. Go do something else."};
  if (hour >= 17 && hour <= 20)
    return {&S::dusk, 0.45, false, "Nothing waiting. Enjoy your evening."};
  return {&S::night, 0.55, true, "Nothing waiting. Time to rest."};
}

// A decimal whole number with an optional sign, and nothing else.
std::optional<int64_t> wholeNumber(std::string_view text) {
  // `from_chars` accepts a minus but no plus, so one plus is removed by hand. "+17" gives 17,
  // while "++4" still has a plus after this and is refused.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing must use up the whole text: "2.5" stops at the point and is refused, as is a number
  // too large for 64 bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

QColor colour(app::Color c, double alpha = 1) { return qcolor(c, alpha); }

app::Color blendColor(app::Color a, app::Color b, double t) { return app::mix(a, b, t); }

// The bolt's outline, mapped from its design space into the 150 by 170 picture.
QPolygonF boltOutline() {
  static const QPointF design[] = {{310, -20}, {380, -20}, {310, 214}, {366, 214},
                                   {198, 560}, {272, 250}, {226, 250}};
  QPolygonF out;
  for (const QPointF& p : design) {
    // The design spans 198 to 380 across and -20 to 560 down. Across it becomes 48.12 to 101.88
    // and down 15 to 143, so the tip (198, 560) lands on (48.12, 143). The box's centre is then
    // (75, 79), where `boltGlow()` centres its halo.
    out << QPointF((p.x() - 198) / 182 * 53.76 + 48.12, (p.y() + 20) / 580 * 128 + 15);
  }
  return out;
}

// Gives a clear picture with enough pixels for `scale`, or a null one when the size comes to
// nothing or memory runs out. Callers test for null before they paint on the result.
QImage blankImage(double scale) {
  const int w = static_cast<int>(kBoltWidth * scale);
  const int h = static_cast<int>(kBoltHeight * scale);
  if (w <= 0 || h <= 0) return {};
  QImage image(w, h, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return {};
  // A new QImage holds undefined pixels, so it has to be cleared before anything is blended onto
  // it.
  image.fill(Qt::transparent);
  // With the ratio set, painters work in the 150 by 170 point space whatever the scale, so the
  // drawing code needs no scaling of its own.
  image.setDevicePixelRatio(scale);
  return image;
}

// Three box blurs of the alpha channel come close to a gaussian of about `radius` pixels.
void blurAlpha(QImage& image, int radius) {
  if (radius < 1) return;
  const int w = image.width();
  const int h = image.height();
  // The blur works on plain integers beside the image, one per pixel and row by row, and is
  // written back once at the end.
  std::vector<int> alpha(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < w; ++x) alpha[static_cast<size_t>(y) * w + x] = qAlpha(line[x]);
  }
  // Half the radius for each box, as three passes widen the blur together. A radius of 16 gives r
  // = 8, a window of 17 pixels.
  const int r = std::max(1, radius / 2);
  std::vector<int> tmp(alpha.size());
  // One box blur along rows or columns. It fills every cell of `tmp` before the swap, so stale
  // values from the pass before cannot leak through.
  auto pass = [&](bool horizontal) {
    const int n = horizontal ? w : h;
    const int lines = horizontal ? h : w;
    for (int l = 0; l < lines; ++l) {
      auto at = [&](int i) -> int& {
        return horizontal ? alpha[static_cast<size_t>(l) * w + i]
                          : alpha[static_cast<size_t>(i) * w + l];
      };
      int sum = 0;
      // Fills the window around the first pixel. Positions beyond the border repeat the border
      // pixel, so the divisor can stay 2r + 1 everywhere.
      for (int i = -r; i <= r; ++i) sum += at(std::clamp(i, 0, n - 1));
      for (int i = 0; i < n; ++i) {
        const size_t out =
            horizontal ? static_cast<size_t>(l) * w + i : static_cast<size_t>(i) * w + l;
        tmp[out] = sum / (2 * r + 1);
        // Slides the window by one: the pixel entering on the right is added and the one leaving
        // on the left is taken off. The cost per pixel therefore does not grow with the radius.
        sum += at(std::clamp(i + r + 1, 0, n - 1)) - at(std::clamp(i - r, 0, n - 1));
      }
    }
    alpha.swap(tmp);
  };
  for (int i = 0; i < 3; ++i) {
    pass(true);
    pass(false);
  }
  for (int y = 0; y < h; ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < w; ++x) {
      const int a = alpha[static_cast<size_t>(y) * w + x];
      // Only the alpha survives and the colour becomes black. Black is zero in each channel at any
      // alpha, which keeps the pixel valid in the premultiplied format.
      line[x] = qRgba(0, 0, 0, a);
    }
  }
}

}  // namespace

// ---- Sky

Sky Sky::at(int64_t hour, const app::Scenery& scenery) {
  // Joins what the period fixes (glow strength, stars, line) with what the theme supplies (the
  // colours). As the colours are copied in, comparing two skies notices a theme change as well as
  // a new period.
  const Period period = periodOf(hour);
  const app::Scenery::Sky& s = scenery.*period.sky;
  Sky sky;
  sky.top = s.top;
  sky.bottom = s.bottom;
  sky.far = s.far;
  sky.near = s.near;
  sky.ink = s.ink;
  sky.boltTop = scenery.boltTop;
  sky.boltMiddle = scenery.boltMiddle;
  sky.boltTip = scenery.boltTip;
  sky.boltEdge = scenery.boltEdge;
  sky.glowColor = scenery.glow;
  sky.starColor = scenery.stars;
  sky.glow = period.glow;
  sky.stars = period.stars;
  sky.line = period.line;
  return sky;
}

int64_t Sky::hour(std::chrono::system_clock::time_point now, int32_t utcOffset,
                  const platform::Defaults& defaults) {
  if (const auto set = defaults.value("VorelSkyHour")) {
    // A stored number is taken as it stands, without a range check; 25 comes back as 25 and
    // `periodOf()` makes it night. Values that are neither an integer nor a whole number in text
    // fall through to the clock.
    if (const auto* i = std::get_if<int64_t>(&*set)) return *i;
    if (const auto* t = std::get_if<std::string>(&*set)) {
      if (const auto h = wholeNumber(*t)) return *h;
    }
  }
  const int64_t local =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() + utcOffset;
  const int64_t day = 24 * 3600;
  // The second remainder keeps times before 1970 in range: -3600 seconds leaves -3600, plus a day
  // is 82800, which is hour 23.
  return ((local % day + day) % day) / 3600;
}

QImage boltGlow(const Sky& sky, double scale) {
  QImage image = blankImage(scale);
  if (image.isNull()) return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  QRadialGradient gradient(QPointF(75, 79), 74);
  // The alpha falls off in steps that scale with the sky's glow. At night, with 0.55, it runs from
  // 0.55 in the middle through about 0.3 and 0.1 to nothing at the rim, so the circle shows no
  // edge.
  gradient.setColorAt(0, colour(sky.glowColor, sky.glow));
  gradient.setColorAt(0.3, colour(sky.glowColor, sky.glow * 0.55));
  gradient.setColorAt(0.6, colour(sky.glowColor, sky.glow * 0.18));
  gradient.setColorAt(1, colour(sky.glowColor, 0));
  p.setPen(Qt::NoPen);
  p.setBrush(gradient);
  p.drawEllipse(QPointF(75, 79), 74, 74);
  return image;
}

QImage boltImage(const Sky& sky, double scale) {
  QImage image = blankImage(scale);
  if (image.isNull()) return image;
  const QPolygonF outline = boltOutline();
  QPainterPath shape;
  shape.addPolygon(outline);
  shape.closeSubpath();
  shape.setFillRule(Qt::WindingFill);
  const QRectF box = outline.boundingRect();

  // The shadow falls once, for the whole body: a blurred copy of the shape, moved down right.
  QImage shadow = blankImage(scale);
  {
    QPainter s(&shadow);
    s.setRenderHint(QPainter::Antialiasing);
    s.fillPath(shape.translated(5, 9), QColor(0, 0, 0, 255));
  }
  // The blur counts in pixels while the drawing counts in points, hence the factor: 8 at scale 1
  // and 16 at scale 2 look equally soft.
  blurAlpha(shadow, static_cast<int>(std::lround(8 * scale)));

  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // The shadow was painted fully black, so its strength is set here: heavier under the stars than
  // in the other skies. The opacity has to go back to 1 before the body is painted.
  p.setOpacity(sky.stars ? 0.5 : 0.3);
  p.drawImage(QPointF(0, 0), shadow);
  p.setOpacity(1);

  QLinearGradient body(box.topLeft(), QPointF(0.6 * box.right() + 30, box.bottom()));
  body.setColorAt(0, colour(sky.boltTop));
  body.setColorAt(0.45, colour(sky.boltMiddle));
  body.setColorAt(1, colour(sky.boltTip));
  p.fillPath(shape, body);

  // A white sheen over the body that fades out 45% of the way down the bolt's box, at about y =
  // 72.6.
  QLinearGradient shine(box.topLeft(), QPointF(box.center().x(), box.top() + 0.45 * box.height()));
  shine.setColorAt(0, QColor(255, 255, 255, static_cast<int>(255 * 0.55)));
  shine.setColorAt(1, QColor(255, 255, 255, 0));
  p.fillPath(shape, shine);

  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(colour(sky.boltEdge, 0.55), 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.drawPath(shape);
  return image;
}

// ---- The bolt: its halo breathes, and both float and sway together.

class BoltView : public QWidget {
 public:
  explicit BoltView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The margin has to hold the whole motion. At the greatest tilt of 0.04 radians the picture
    // reaches about 88 points above its centre, and the bob adds 5; half the widget's height is
    // 97. A larger swing needs a larger margin.
    setFixedSize(static_cast<int>(kBoltWidth) + 2 * kBoltMargin,
                 static_cast<int>(kBoltHeight) + 2 * kBoltMargin);
    timer_ = new QTimer(this);
    timer_->setInterval(33);
    QObject::connect(timer_, &QTimer::timeout, this, [this] { update(); });
  }

  // Draws the halo and the bolt for `sky` at the screen's scale, unless they are drawn already.
  void setSky(const Sky& sky) {
    const double scale = devicePixelRatioF();
    // Both pictures depend on nothing but the sky and the scale, so this pair is their cache key.
    // Without the check each refresh would blur the shadow again and set the motion back to its
    // start.
    if (shown_ && shown_->first == sky && shown_->second == scale) return;
    shown_ = {sky, scale};
    glow_ = boltGlow(sky, scale);
    bolt_ = boltImage(sky, scale);
    animate();
  }

  // Restarts the motion, or keeps the bolt still when it is not on screen or motion is
  // unwelcome.
  void animate() {
    // The clock restarts before the timer can run, because `paintEvent()` reads it only while the
    // timer is active. Motion then begins at time zero.
    clock_.restart();
    const bool run = isVisible() && !reduce_;
    if (run && !timer_->isActive()) timer_->start();
    if (!run) timer_->stop();
    update();
  }

  void setReduceMotion(bool reduce) {
    reduce_ = reduce;
    animate();
  }
  bool moving() const { return timer_->isActive(); }

 protected:
  void showEvent(QShowEvent*) override { animate(); }
  void hideEvent(QHideEvent*) override { timer_->stop(); }

  void paintEvent(QPaintEvent*) override {
    // Moved to a screen of another scale: draw the pictures sharp for it.
    if (shown_ && shown_->second != devicePixelRatioF()) setSky(Sky(shown_->first));
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    // The resting pose, level and with a full halo, used whenever the timer is stopped.
    double bob = 0, tilt = 0, breathe = 1;
    if (timer_->isActive()) {
      const double t = clock_.elapsed() / 1000.0;
      // An eased swing from -a to +a and back is close to a cosine: the bob takes 2π/0.9 s, the
      // sway 2π/0.6 s, and the halo breathes between 0.85 and 1 every 2π/1.1 s.
      bob = -5 * std::cos(0.9 * t);
      tilt = -0.04 * std::cos(0.6 * t);
      breathe = 0.925 - 0.075 * std::cos(1.1 * t);
    }
    // Moving the origin to the centre, turning, then stepping back by half the picture makes the
    // bolt turn about its own middle instead of a corner.
    p.translate(width() / 2.0, height() / 2.0 + bob);
    p.rotate(tilt * 180 / std::numbers::pi);
    p.translate(-kBoltWidth / 2, -kBoltHeight / 2);
    if (!glow_.isNull()) {
      p.setOpacity(breathe);
      p.drawImage(QPointF(0, 0), glow_);
      p.setOpacity(1);
    }
    if (!bolt_.isNull()) p.drawImage(QPointF(0, 0), bolt_);
  }

 private:
  QImage glow_, bolt_;
  std::optional<std::pair<Sky, double>> shown_;
  QTimer* timer_ = nullptr;
  QElapsedTimer clock_;
  bool reduce_ = false;
};

namespace {

// "Write something" with its key: a capsule of the sky's ink.
class ComposeButton : public QAbstractButton {
 public:
  explicit ComposeButton(QWidget* parent) : QAbstractButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // The words are painted and not set as the button's text, so a screen reader needs the name
    // given separately.
    setAccessibleName("Write something");
  }
  void setInk(app::Color ink) {
    ink_ = ink;
    update();
  }
  QSize sizeHint() const override {
    // Twelve points of padding at each end, the words, a gap of 6 and the key. `paintEvent()`
    // walks the same distances, so the two must change together.
    const double w = QFontMetricsF(label()).horizontalAdvance("Write something") + 6 +
                     QFontMetricsF(key()).horizontalAdvance("C") + 24;
    return {static_cast<int>(std::ceil(w)), static_cast<int>(kActionHeight)};
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double alpha = isDown() ? 0.24 : underMouse() ? 0.19 : 0.14;
    p.setPen(Qt::NoPen);
    p.setBrush(colour(ink_, alpha));
    p.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    const QFontMetricsF words(label());
    double x = 12;
    p.setFont(label());
    p.setPen(colour(ink_));
    p.drawText(QRectF(x, 0, words.horizontalAdvance("Write something") + 1, height()),
               Qt::AlignLeft | Qt::AlignVCenter, "Write something");
    x += words.horizontalAdvance("Write something") + 6;
    p.setFont(key());
    p.setPen(colour(ink_, 0.7));
    p.drawText(QRectF(x, 0, QFontMetricsF(key()).horizontalAdvance("C") + 1, height()),
               Qt::AlignLeft | Qt::AlignVCenter, "C");
  }
  // The fill depends on `underMouse()`, so entering and leaving each need a repaint.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  static QFont label() { return uiFont(12.5); }
  static QFont key() { return uiFont(11, QFont::Medium); }
  app::Color ink_ = 0xFFFFFF;
};

QFont headlineFont() {
  QFont font = uiFont(26, QFont::DemiBold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, -0.4);
  return font;
}

}  // namespace

// ---- InboxZero

InboxZero::InboxZero(app::AppModel& model, const app::ThemeStore& theme,
                     std::function<void()> compose, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme), compose_(std::move(compose)) {
  // Promises Qt that each paint covers the whole widget, which the sky's gradient does. Without
  // that fill old pixels would stay on screen.
  setAttribute(Qt::WA_OpaquePaintEvent);
  bolt_ = new BoltView(this);
  auto* button = new ComposeButton(this);
  button_ = button;
  QObject::connect(button_, &QAbstractButton::clicked, this, [this] {
    if (compose_) compose_();
  });
  bolt_->setReduceMotion(reducedMotion());
  motion_ = reducedMotionChanged().connect([this] { bolt_->setReduceMotion(reducedMotion()); });
  redraw_ = theme_.onRedraw([this] {
    // A hidden scene can skip theme changes, since `showEvent()` reads everything afresh.
    if (isVisible()) refresh();
  });
  // An explicit hide keeps the scene from appearing along with its parent; it waits for
  // `setShown(true)`.
  QWidget::hide();
}

InboxZero::~InboxZero() {
  // These callbacks hold `this`, so they are cut off before the members they use go away.
  hourTask_.cancel();
  redraw_.reset();
  motion_.reset();
}

void InboxZero::setShown(bool shown) {
  if (shown == shown_) return;
  shown_ = shown;
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect());
  // A fade turned round midway starts from the opacity it had reached, say 0.3, instead of
  // jumping. At rest there is no effect, and the start is 0 when appearing and 1 when leaving.
  const double from = effect ? effect->opacity() : (shown ? 0.0 : 1.0);
  if (!effect) {
    effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(from);
    setGraphicsEffect(effect);
  }
  // Shown only after the effect is in place, so the first frame is not painted at full strength.
  if (shown) QWidget::show();
  animate(
      this, "shown", from, shown ? 1.0 : 0.0, easedMotion(0.4, QEasingCurve::InOutQuad),
      [this](double opacity) {
        // Looked up at each step, because removing the effect at the end of a fade deletes it and
        // a kept pointer would dangle.
        if (auto* fading = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect()))
          fading->setOpacity(opacity);
      },
      [this] {
        // The effect draws through an offscreen picture; the scene does without it at rest.
        setGraphicsEffect(nullptr);
        // Reads the wish as it stands when the fade ends, so a scene asked back in the meantime
        // stays.
        if (!shown_) hide();
      });
}

void InboxZero::finishFades() {
  finishMotion();
  update();
}

bool InboxZero::animating() const { return bolt_->moving(); }

void InboxZero::setReduceMotion(bool reduce) { bolt_->setReduceMotion(reduce); }

void InboxZero::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Forgets the last sky, so a scene that returns hours later opens in the right colours instead
  // of fading out of old ones.
  hasSky_ = false;
  refresh();
}

void InboxZero::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  hourTask_.cancel();
  hourTask_ = {};
}

void InboxZero::refresh() {
  const auto& env = model_.environment();
  const int64_t hour =
      Sky::hour(env.clock->now(), env.utcOffset ? env.utcOffset() : 0, *env.defaults);
  const Sky next = Sky::at(hour, theme_.tokens().scenery);
  if (!hasSky_) {
    from_ = sky_ = next;
    blend_ = 1;
    hasSky_ = true;
  } else if (!(next == sky_)) {
    // Fade from whatever is painted now.
    Sky now = sky_;
    // These six are the colours `paintEvent()` asks `shade()` for. They are mixed into a separate
    // copy because `shade()` still reads `from_` and `sky_`; overwriting either first would spoil
    // the rest.
    for (auto field : {&Sky::top, &Sky::bottom, &Sky::far, &Sky::near, &Sky::ink, &Sky::starColor})
      now.*field = shade(field);
    from_ = now;
    sky_ = next;
    animate(this, "sky", 0, 1, easedMotion(1.0, QEasingCurve::Linear), [this](double blend) {
      blend_ = blend;
      update();
    });
  }
  // The bolt and the button take the new sky at once; only the painted background and text colours
  // go through the blend.
  bolt_->setSky(sky_);
  static_cast<ComposeButton*>(button_)->setInk(sky_.ink);
  scheduleHour();
  update();
}

void InboxZero::scheduleHour() {
  // Refreshes also come from theme changes, so the earlier booking is dropped to keep a single one
  // alive.
  hourTask_.cancel();
  const auto& env = model_.environment();
  const int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(env.clock->now().time_since_epoch())
          .count() +
      int64_t{env.utcOffset ? env.utcOffset() : 0} * 1000;
  const int64_t hourMs = 3600 * 1000;
  // The time left in the local hour, between 1 ms and a full hour: at 08:59:30 it is 30000 ms, and
  // exactly on the hour it is 3600000, never zero. Including the offset makes zones with half-hour
  // offsets turn on their own hour.
  const int64_t wait = hourMs - ((now % hourMs) + hourMs) % hourMs;
  hourTask_ = env.main->after(std::chrono::milliseconds(wait), [this] {
    hourTask_ = {};
    // The refresh books the next hour, which keeps the chain going while the scene is visible.
    if (isVisible()) refresh();
  });
}

app::Color InboxZero::shade(app::Color Sky::*field) const {
  if (blend_ >= 1) return sky_.*field;
  return blendColor(from_.*field, sky_.*field, blend_);
}

void InboxZero::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  buildPaths();
  layoutParts();
}

void InboxZero::buildPaths() {
  const double w = width();
  const double h = height();
  // Note the order of arguments: the end point comes before the two control points. The first
  // control point lies above the slope and the second below it, giving a crest followed by a dip.
  auto hill = [&](double y0, QPointF end, QPointF c1, QPointF c2) {
    QPainterPath path;
    path.moveTo(0, h);
    path.lineTo(0, y0);
    path.cubicTo(c1, c2, end);
    path.lineTo(w, h);
    path.closeSubpath();
    return path;
  };
  const double farY = 0.78 * h;
  far_ = hill(farY, {w, farY - 20}, {0.3 * w, farY - 70}, {0.65 * w, farY + 40});
  const double nearY = 0.86 * h;
  near_ = hill(nearY, {w, nearY + 10}, {0.45 * w, nearY - 50}, {0.8 * w, nearY + 40});
  // `addEllipse()` appends, so without clearing each resize would add another 70 stars.
  for (auto& layer : stars_) layer = QPainterPath();
  for (int j = 0; j < 70; ++j) {
    // Multiplying by a large number and keeping the last three digits scatters the stars, yet
    // gives the same places each time. For j = 1 that is 0.919 of the width and 0.729 * 0.75,
    // about 0.547, of the height.
    const double x = ((7919 * j) % 1000) / 1000.0 * w;
    const double y = ((104729 * j) % 1000) / 1000.0 * h * 0.75;
    stars_[j % 3].addEllipse(QRectF(x, y, 1.6, 1.6));
  }
}

void InboxZero::layoutParts() {
  const QFontMetricsF title(headlineFont());
  const QFontMetricsF line(uiFont(14));
  const QSize button = button_->sizeHint();
  const double stack = kBoltHeight + 4 + kInboxSpacing + title.height() + kInboxSpacing +
                       line.height() + kInboxSpacing + 8 + button.height();
  double y = (height() - kLift - stack) / 2;
  const double mid = width() / 2.0;
  // The widget is larger than its picture by the margin on each side, so it is placed that much
  // higher to bring the picture itself to `y`.
  bolt_->move(static_cast<int>(std::lround(mid - bolt_->width() / 2.0)),
              static_cast<int>(std::lround(y - kBoltMargin)));
  y += kBoltHeight + 4 + kInboxSpacing;
  title_ = QRectF(0, y, width(), title.height());
  y += title.height() + kInboxSpacing;
  line_ = QRectF(0, y, width(), line.height());
  y += line.height() + kInboxSpacing + 8;
  button_->setGeometry(static_cast<int>(std::lround(mid - button.width() / 2.0)),
                       static_cast<int>(std::lround(y)), button.width(), button.height());
}

void InboxZero::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QLinearGradient sky(0, 0, 0, height());
  sky.setColorAt(0, colour(shade(&Sky::top)));
  sky.setColorAt(1, colour(shade(&Sky::bottom)));
  p.fillRect(rect(), sky);

  const bool stars = blend_ >= 1 ? sky_.stars : (sky_.stars || from_.stars);
  if (stars) {
    // Stars fade with the sky they belong to.
    const double presence = blend_ >= 1 ? 1 : sky_.stars ? blend_ : 1 - blend_;
    static constexpr double kAlpha[] = {0.3, 0.55, 0.8};
    for (int i = 0; i < 3; ++i)
      p.fillPath(stars_[i], colour(shade(&Sky::starColor), kAlpha[i] * presence));
  }
  // Painted after the stars so the hills cover those that fall behind them, and far before near
  // for the same reason.
  p.fillPath(far_, colour(shade(&Sky::far)));
  p.fillPath(near_, colour(shade(&Sky::near)));

  const QColor ink = colour(shade(&Sky::ink));
  p.setFont(headlineFont());
  p.setPen(ink);
  p.drawText(title_, Qt::AlignHCenter | Qt::AlignVCenter, "Inbox zero");
  p.setFont(uiFont(14));
  p.setPen(colour(shade(&Sky::ink), 0.8));
  p.drawText(line_, Qt::AlignHCenter | Qt::AlignVCenter, QString::fromStdString(sky_.line));
}

}  // namespace vorel::views
