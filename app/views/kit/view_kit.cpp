#include "app/views/kit/view_kit.h"

#include "app/state/kit/date_texts.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/plain_tip.h"
#include "platform/titlebar/titlebar.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QScreen>
#include <QStyleHints>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimeZone>
#include <QTimer>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

namespace vorel::views {

QColor qcolor(app::Color color, double alpha) {
  QColor out((color >> 16) & 0xff, (color >> 8) & 0xff, color & 0xff);
  out.setAlphaF(static_cast<float>(alpha));
  return out;
}

QColor tokenColor(const app::ThemeStore& theme, app::Token token, double alpha) {
  return qcolor(theme.color(token), alpha);
}

QColor standOut(const app::ThemeStore& theme, app::Token surface, app::Token preferred,
                app::Token fallback) {
  // Below this contrast a 1 pt rule or a row highlight no longer reads as separate.
  constexpr double kDistinct = 1.08;
  const bool distinct = app::contrast(theme.color(preferred), theme.color(surface)) >= kDistinct;
  return tokenColor(theme, distinct ? preferred : fallback);
}

QFont uiFont(double points, QFont::Weight weight) {
  QFont font = QApplication::font();
  // The layout's points are device-independent pixels; Qt's are 1/72 inch at the screen's
  // logical dpi. Fractional sizes stay fractional.
  const QScreen* screen = QGuiApplication::primaryScreen();
  const double dpi =
      screen && screen->logicalDotsPerInchY() > 0 ? screen->logicalDotsPerInchY() : 96.0;
  font.setPointSizeF(points * 72.0 / dpi);
  font.setWeight(weight);
  return font;
}

QFont monoFont(double points, QFont::Weight weight) {
  // Monospaced digits would be the UI font's own tabular figures (OpenType "tnum"), but Qt 6.4
  // has no way to ask a font for a feature (QFont::setFeature came in 6.7), and the UI fonts'
  // default figures are proportional: counts and times would shift as their digits change. The
  // fixed-width face at the same size stands in.
  QFont font = uiFont(points, weight);
  font.setFamilies(QFontDatabase::systemFont(QFontDatabase::FixedFont).families());
  font.setStyleHint(QFont::Monospace);
  return font;
}

QFont themeFont(const app::ThemeFont& font, QFont::Weight weight) {
  return font.monospacedDigits ? monoFont(font.points, weight) : uiFont(font.points, weight);
}

namespace {

QFont capFont(const app::KeyCapLook& look) {
  return uiFont(look.fontPoints, look.mediumWeight ? QFont::Medium : QFont::Normal);
}

}  // namespace

QSizeF keyCapSize(const app::KeyCapLook& look) {
  const QFontMetricsF metrics(capFont(look));
  const double text = metrics.horizontalAdvance(QString::fromStdString(look.text));
  return {std::max(look.minSide, text + 2 * look.horizontalPadding), look.minSide};
}

QPainterPath continuousRect(const QRectF& box, double radius) {
  QPainterPath path;
  const double x = box.left(), y = box.top(), w = box.width(), h = box.height();
  const double half = std::min(w, h) / 2;
  double r = std::clamp(radius, 0.0, half);
  if (r <= 0) {
    path.addRect(box);
    return path;
  }
  // Each corner takes (1 + smoothing) × r of either side: two cubic easings joined by an arc of
  // 90° × (1 − smoothing) of the circle. A box too small for the run gives up smoothing first.
  constexpr double kSmoothing = 0.6;
  const double p = std::min((1 + kSmoothing) * r, half);
  const double smoothing = std::clamp(p / r - 1, 0.0, kSmoothing);
  constexpr double kDegree = std::numbers::pi / 180;
  const double arcMeasure = 90 * (1 - smoothing);
  const double arcSection = std::sin(arcMeasure / 2 * kDegree) * r * std::numbers::sqrt2;
  const double alpha = (90 - arcMeasure) / 2;
  const double beta = 45 * smoothing;
  const double c = r * std::tan(alpha / 2 * kDegree) * std::cos(beta * kDegree);
  const double d = c * std::tan(beta * kDegree);
  const double b = (p - arcSection - c - d) / 3;
  const double a = 2 * b;
  const double sweep = -arcMeasure;
  const double start = arcMeasure / 2;
  // The arc as one cubic, exact at both ends: Qt's own arcTo places its ends on a Bézier circle,
  // a little off the easings' ends.
  const auto arc = [&path, r](double cx, double cy, double from, double by) {
    const auto at = [&](double degrees) {
      return QPointF(cx + r * std::cos(degrees * kDegree), cy - r * std::sin(degrees * kDegree));
    };
    const auto tangent = [&](double degrees) {
      return QPointF(-r * std::sin(degrees * kDegree), -r * std::cos(degrees * kDegree));
    };
    const double k = 4.0 / 3.0 * std::tan(by * kDegree / 4);
    const double to = from + by;
    path.cubicTo(at(from) + k * tangent(from), at(to) - k * tangent(to), at(to));
  };
  path.moveTo(x + p, y);
  // Top right.
  path.lineTo(x + w - p, y);
  path.cubicTo(x + w - p + a, y, x + w - p + a + b, y, x + w - p + a + b + c, y + d);
  arc(x + w - r, y + r, 45 + start, sweep);
  path.cubicTo(x + w, y + p - a - b, x + w, y + p - a, x + w, y + p);
  // Bottom right.
  path.lineTo(x + w, y + h - p);
  path.cubicTo(x + w, y + h - p + a, x + w, y + h - p + a + b, x + w - d, y + h - p + a + b + c);
  arc(x + w - r, y + h - r, -45 + start, sweep);
  path.cubicTo(x + w - p + a + b, y + h, x + w - p + a, y + h, x + w - p, y + h);
  // Bottom left.
  path.lineTo(x + p, y + h);
  path.cubicTo(x + p - a, y + h, x + p - a - b, y + h, x + p - a - b - c, y + h - d);
  arc(x + r, y + h - r, -135 + start, sweep);
  path.cubicTo(x, y + h - p + a + b, x, y + h - p + a, x, y + h - p);
  // Top left.
  path.lineTo(x, y + p);
  path.cubicTo(x, y + p - a, x, y + p - a - b, x + d, y + p - a - b - c);
  arc(x + r, y + r, 135 + start, sweep);
  path.cubicTo(x + p - a - b, y, x + p - a, y, x + p, y);
  path.closeSubpath();
  return path;
}

void paintKeyCap(QPainter& painter, QPointF at, const app::KeyCapLook& look,
                 const app::ThemeStore& theme) {
  const QRectF box(at, keyCapSize(look));
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  if (look.fill) {
    painter.fillPath(continuousRect(box, look.cornerRadius), tokenColor(theme, *look.fill));
  }
  if (look.border && look.borderOpacity > 0) {
    const double half = look.borderWidth / 2;
    painter.setPen(QPen(tokenColor(theme, *look.border, look.borderOpacity), look.borderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(
        continuousRect(box.adjusted(half, half, -half, -half), look.cornerRadius - half));
  }
  painter.setFont(capFont(look));
  painter.setPen(tokenColor(theme, look.textColor));
  painter.drawText(box, Qt::AlignCenter, QString::fromStdString(look.text));
  painter.restore();
}

}  // namespace vorel::views

namespace vorel::views {

std::string capText(std::string_view key) {
  // The tables write chords in the other desktop's glyphs (⇧⌘J); here they read as words, in
  // this desktop's order: Ctrl+Shift+J.
  struct Glyph {
    std::string_view glyph, word;
  };
  static constexpr Glyph kModifiers[] = {
      {"⌘", "Ctrl"}, {"⌃", "Ctrl"}, {"⌥", "Alt"}, {"⇧", "Shift"}};
  static constexpr Glyph kKeys[] = {
      {"↩", "Return"}, {"⌫", "Backspace"}, {"⇥", "Tab"}, {"⎋", "Esc"}};
  bool ctrl = false, alt = false, shift = false;
  std::string_view rest = key;
  for (bool found = true; found && !rest.empty();) {
    found = false;
    for (const auto& m : kModifiers) {
      if (!rest.starts_with(m.glyph)) continue;
      (m.word == "Ctrl" ? ctrl : m.word == "Alt" ? alt : shift) = true;
      rest.remove_prefix(m.glyph.size());
      found = true;
    }
  }
  // A lone modifier glyph or a key without one stays as it is.
  if ((!ctrl && !alt && !shift) || rest.empty()) return std::string(key);
  std::string out;
  if (ctrl) out += "Ctrl+";
  if (alt) out += "Alt+";
  if (shift) out += "Shift+";
  for (const auto& k : kKeys) {
    if (rest == k.glyph) return out + std::string(k.word);
  }
  return out + std::string(rest);
}

void paintPanel(QPainter& painter, const QRectF& panel, double radius, const QColor& fill,
                double shadowAlpha, double blur, double dy) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  // Rings from `blur` / 2 inside the moved panel's edge to `blur` / 2 outside it, all of the same
  // faint black, stand in for a blurred shadow: it fades evenly across the edge instead of
  // showing a hard band of full strength where the panel was moved.
  const int steps = std::max(1, static_cast<int>(blur / 2));
  const double each = 1.0 - std::pow(1.0 - shadowAlpha, 1.0 / steps);
  painter.setBrush(QColor(0, 0, 0, std::max(1, static_cast<int>(std::lround(255 * each)))));
  const QRectF moved = panel.translated(0, dy);
  for (int i = 0; i < steps; ++i) {
    const double spread = blur * ((i + 0.5) / steps - 0.5);
    painter.drawRoundedRect(moved.adjusted(-spread, -spread, spread, spread),
                            std::max(0.0, radius + spread), std::max(0.0, radius + spread));
  }
  painter.setBrush(fill);
  painter.drawPath(continuousRect(panel, radius));
  painter.restore();
}

void tintText(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  p.setColor(QPalette::ButtonText, colour);
  widget->setPalette(p);
}

}  // namespace vorel::views

namespace vorel::views {

QString dateTemplate(const QDate& day, const char* pattern) {
  constexpr int64_t kNoon = 12 * 3600;
  return QString::fromStdString(
      app::templateText(pattern, QDate(1970, 1, 1).daysTo(day) * 86400 + kNoon));
}

QString dateTemplate(const QDateTime& moment, const char* pattern) {
  // The moment's wall-clock reading, whatever its zone.
  const QDateTime wall(moment.date(), moment.time(), Qt::UTC);
  return QString::fromStdString(app::templateText(pattern, wall.toSecsSinceEpoch()));
}

QString wakeText(int64_t at, int64_t now, const std::function<int32_t(int64_t unix)>& offsetAt) {
  const auto inZone = [&offsetAt](int64_t unix) {
    return QDateTime::fromSecsSinceEpoch(unix, QTimeZone(offsetAt(unix)));
  };
  const auto moment = inZone(at);
  if (moment.date() == inZone(now).date()) return moment.toString("HH:mm");
  if (at < now + 518'400) return dateTemplate(moment, "EEE HH:mm");
  static const app::DateTexts dates;
  return QString::fromStdString(dates.shortDate(at, now, offsetAt));
}

QString editFormat(const char* pattern) {
  // ICU's pattern letters as a date field's display format: the same fields in the same order,
  // words quoted as they are.
  const QString icu = QString::fromStdString(app::templatePattern(pattern));
  QString out;
  for (qsizetype i = 0; i < icu.size();) {
    const QChar c = icu[i];
    if (c == '\'') {
      const qsizetype close = icu.indexOf('\'', i + 1);
      const qsizetype end = close < 0 ? icu.size() : close + 1;
      out += icu.mid(i, end - i);
      i = end;
      continue;
    }
    qsizetype run = 1;
    while (i + run < icu.size() && icu[i + run] == c) ++run;
    i += run;
    switch (c.unicode()) {
      case 'E':
      case 'c':
        out += run >= 4 ? "dddd" : "ddd";
        break;
      case 'd':
        out += run >= 2 ? "dd" : "d";
        break;
      case 'M':
      case 'L':
        out += QString(std::min<qsizetype>(run, 4), 'M');
        break;
      case 'y':
        out += run == 2 ? "yy" : "yyyy";
        break;
      case 'h':
      case 'K':
        out += run >= 2 ? "hh" : "h";
        break;
      case 'H':
      case 'k':
        out += run >= 2 ? "HH" : "H";
        break;
      case 'm':
        out += "mm";
        break;
      case 'a':
      case 'b':
      case 'B':
        out += "AP";
        break;
      default:
        // Punctuation and spaces stand as they are; letters Qt would read are quoted.
        out += c.isLetter() ? "'" + QString(run, c) + "'" : QString(run, c);
    }
  }
  return out;
}

QString css(const QColor& color) { return color.name(QColor::HexArgb); }

QColor failureRed(const app::ThemeStore& theme) {
  return theme.appearance().get() == app::ThemeMode::dark ? QColor(0xFF, 0x45, 0x3A)
                                                          : QColor(0xD7, 0x00, 0x15);
}

Spinner::Spinner(const app::ThemeStore& theme, QWidget* parent, int side)
    : QWidget(parent), theme_(theme), turning_(new Turning(this, [this] { update(); })) {
  setObjectName("spinner");
  setFixedSize(side, side);
}

bool Spinner::turning() const { return turning_->running(); }

void Spinner::showEvent(QShowEvent*) { turning_->setRunning(true); }
void Spinner::hideEvent(QHideEvent*) { turning_->setRunning(false); }

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  paintSpinnerArc(painter, QPointF(0, 0), width(), turning_->angle(),
                  tokenColor(theme_, &app::ThemeTokens::text2));
}

void paintSpinnerArc(QPainter& painter, QPointF at, double side, int angle, const QColor& colour) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double pen = side >= 14 ? 2 : 1.5;
  QPen line(colour, pen);
  line.setCapStyle(Qt::RoundCap);
  painter.setPen(line);
  const double inset = pen;
  painter.drawArc(QRectF(at.x() + inset, at.y() + inset, side - 2 * inset, side - 2 * inset),
                  (90 - angle) * 16, 270 * 16);
  painter.restore();
}

QString plainTip(const QString& text) {
  if (!Qt::mightBeRichText(text)) return text;
  return "<p style=\"white-space:pre-wrap\">" + text.toHtmlEscaped() + "</p>";
}

std::vector<std::pair<int, int>> lineBreaks(const QString& text, const QFont& font, double width) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  std::vector<std::pair<int, int>> lines;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(width);
    lines.emplace_back(line.textStart(), line.textLength());
  }
  layout.endLayout();
  return lines;
}

QString twoLines(const QString& text, const QFont& font, double width) {
  const auto lines = lineBreaks(text, font, width);
  if (lines.size() <= 2) return text;
  // The second line ends where the text is cut, with an ellipsis.
  const QString first = text.mid(lines[0].first, lines[0].second).trimmed();
  const QString rest = text.mid(lines[1].first).trimmed();
  return first + "\n" + QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
}

QWidget* focusNamesake(QWidget* root, const QString& name) {
  if (!root || name.isEmpty()) return nullptr;
  const auto letGo = [root](QWidget* w) {
    for (; w && w != root; w = w->parentWidget()) {
      if (w->isHidden() && w->testAttribute(Qt::WA_WState_ExplicitShowHide)) return true;
    }
    return false;
  };
  for (QWidget* again : root->findChildren<QWidget*>(name)) {
    if (!letGo(again) && again->isEnabled()) return again;
  }
  return nullptr;
}

void moveWindowFrom(QWidget* widget) {
  if (QWindow* handle = widget->window()->windowHandle()) handle->startSystemMove();
}

void toggleMaximised(QWidget* widget) {
  QWidget* top = widget->window();
  top->isMaximized() ? top->showNormal() : top->showMaximized();
}

void titleBarDoubleClicked(QWidget* widget) {
  switch (platform::titleBarDoubleClick()) {
    case platform::TitleBarAction::maximise:
      toggleMaximised(widget);
      return;
    case platform::TitleBarAction::minimise:
      widget->window()->showMinimized();
      return;
    case platform::TitleBarAction::none:
      return;
  }
}

namespace {

// Reads the presses that reach the strip itself: those on its labels and empty space, which
// take no mouse of their own. A control's click stays the control's.
class TitleStrip final : public QObject {
 public:
  TitleStrip(QWidget* strip, std::function<bool(QPointF)> within)
      : QObject(strip), strip_(strip), within_(std::move(within)) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched != strip_ || (event->type() != QEvent::MouseButtonPress &&
                              event->type() != QEvent::MouseButtonDblClick)) {
      return false;
    }
    auto* mouse = static_cast<QMouseEvent*>(event);
    const bool press = event->type() == QEvent::MouseButtonPress;
    const bool ours = mouse->button() == Qt::LeftButton && (!within_ || within_(mouse->position()));
    // A double click whose first press a control took (one that opened a menu, say) is the
    // control's, wherever the second lands.
    if (press) {
      if (ours) pressedAt_ = mouse->timestamp();
      if (ours) moveWindowFrom(strip_);
      return ours;
    }
    const auto interval =
        static_cast<quint64>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    const bool firstWasOurs = pressedAt_ && mouse->timestamp() - *pressedAt_ <= interval;
    if (!ours || !firstWasOurs) return false;
    pressedAt_.reset();
    titleBarDoubleClicked(strip_);
    return true;
  }

 private:
  QWidget* strip_;
  std::function<bool(QPointF)> within_;
  std::optional<quint64> pressedAt_;  // the event time of the last press the strip took
};

}  // namespace

void installTitleStrip(QWidget* strip, std::function<bool(QPointF at)> within) {
  strip->installEventFilter(new TitleStrip(strip, std::move(within)));
}

namespace {

// Keeps a widget over the whole of its parent.
class ResizeFollower final : public QObject {
 public:
  explicit ResizeFollower(QWidget* layer) : QObject(layer), layer_(layer) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == layer_->parentWidget() && event->type() == QEvent::Resize)
      layer_->setGeometry(layer_->parentWidget()->rect());
    return false;
  }

 private:
  QWidget* layer_;
};

}  // namespace

namespace {

// Every dim layer alive, so that one never takes the keyboard from another over it.
std::vector<DimLayer*>& dimLayers() {
  static std::vector<DimLayer*> layers;
  return layers;
}

// Layers come up over those already up: the later shown is the one over.
uint64_t dimLayerShows = 0;

}  // namespace

DimLayer::DimLayer(QWidget* parent, double opacity) : QWidget(parent), opacity_(opacity) {
  // Its parent's size, whenever it changes: a window that grows under a sheet is dimmed whole.
  auto* follow = new ResizeFollower(this);
  parent->installEventFilter(follow);
  setGeometry(parent->rect());
  dimLayers().push_back(this);
  // A keyboard sent beneath while the layer is up (a field taking it for text put in, a list
  // asked to take it) comes back: keys typed there would change what the person cannot see.
  // Looked at once the change is done: what sends it beneath as the layer goes (a panel taking
  // the keyboard back as find a time closes) keeps it.
  QObject::connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (!isVisible() || !now || now->window() != window() || heldFromAbove(now)) return;
    QTimer::singleShot(0, this, [this] {
      if (isVisible()) takeKeyboard();
    });
  });
}

DimLayer::~DimLayer() { std::erase(dimLayers(), this); }

void DimLayer::dimFor(QWidget* front) { fronts_.emplace_back(front); }

bool DimLayer::holds(const QWidget* widget) const {
  if (!widget) return false;
  if (isAncestorOf(widget)) return true;
  return std::ranges::any_of(fronts_, [widget](const QPointer<QWidget>& front) {
    return front && front->isVisible() && front->isAncestorOf(widget);
  });
}

bool DimLayer::heldFromAbove(const QWidget* widget) const {
  return std::ranges::any_of(dimLayers(), [this, widget](const DimLayer* layer) {
    return layer->isVisible() && layer->shown_ >= shown_ && layer->holds(widget);
  });
}

void DimLayer::takeKeyboard() {
  QWidget* focus = window()->focusWidget();
  if (focus && heldFromAbove(focus)) return;
  if (!beneath_) beneath_ = focus;
  setFocus(Qt::OtherFocusReason);
}

void DimLayer::setOpacity(double opacity) {
  if (opacity == opacity_) return;
  opacity_ = opacity;
  update();
}

void DimLayer::paintEvent(QPaintEvent*) {
  QPainter(this).fillRect(rect(), QColor(0, 0, 0, static_cast<int>(std::lround(255 * opacity_))));
}

void DimLayer::mousePressEvent(QMouseEvent* event) {
  event->accept();
  // A click on the dimmed window brings the keyboard to what it dims for, not to what is under.
  takeKeyboard();
  if (onClick) onClick();
}

void DimLayer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  shown_ = ++dimLayerShows;
  beneath_ = nullptr;
  takeKeyboard();
}

void DimLayer::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  QWidget* focus = window()->focusWidget();
  const QPointer<QWidget> back = std::exchange(beneath_, nullptr);
  if (focus && isAncestorOf(focus) && back && back->isVisible() && back->isEnabled())
    back->setFocus(Qt::OtherFocusReason);
}

bool DimLayer::focusNextPrevChild(bool next) {
  // Round the layer's own controls in the window's focus order, never out to what it covers.
  std::vector<QWidget*> stops;
  for (QWidget* w = nextInFocusChain(); w && w != this; w = w->nextInFocusChain()) {
    if (isAncestorOf(w) && (w->focusPolicy() & Qt::TabFocus) && w->isVisible() && w->isEnabled() &&
        !w->focusProxy())
      stops.push_back(w);
  }
  if (stops.empty()) return true;
  const auto at = std::ranges::find(stops, QApplication::focusWidget());
  size_t to = next ? 0 : stops.size() - 1;
  if (at != stops.end()) {
    const auto i = static_cast<size_t>(at - stops.begin());
    to = next ? (i + 1) % stops.size() : (i + stops.size() - 1) % stops.size();
  }
  stops[to]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
  return true;
}

}  // namespace vorel::views
