/*
 * Lays out, paints and scrolls a strip of tabs that may be wider than the bar. layOut() works out
 * the geometry afresh from the model, the fonts and the width, and painting, clicks and the wheel
 * all start from it, so they agree on where a tab lies. Its rectangles ignore scrolling: callers
 * subtract offset_, the one piece of layout kept between calls. A click changes the model's
 * section, and the observer of that section then scrolls and repaints.
 */
#include "app/views/mail_list/section_bar.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

#include "app/state/mail_list/list_model.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

using app::ThemeTokens;

constexpr double kBarPadding = 17;  // the bar's own, either side
constexpr double kTabPadding = 9;   // each tab's, either side
constexpr double kCountGap = 5;     // between a tab's name and its count
constexpr double kUnderline = 1.5;  // the chosen tab's mark
constexpr double kMarkWidth = 28;   // the fade and arrow over a cut-off end

QFont nameFont(bool chosen) { return uiFont(12.5, chosen ? QFont::Medium : QFont::Normal); }
QFont countFont() { return uiFont(11.5); }
QFont hintFont() { return uiFont(11.5); }
const char* const kHintCap = "⇥";

}  // namespace

SectionBar::SectionBar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme) {
  setFixedHeight(kHeight);
  setCursor(Qt::ArrowCursor);
  auto refresh = [this] { this->refresh(); };
  connections_.push_back(model_.list().sections.observe(refresh));
  connections_.push_back(model_.list().section().observe([this] {
    // The chosen tab's heavier font changes the tab widths, so the scroll is worked out anew
    // before the repaint is asked for.
    revealChosen();
    this->refresh();
  }));
  connections_.push_back(model_.list().search().observe(refresh));
  connections_.push_back(model_.list().source().observe(refresh));
  connections_.push_back(model_.list().badgeRevision.observe(refresh));
  connections_.push_back(model_.list().listRevision.observe(refresh));
  connections_.push_back(theme_.onRedraw(refresh));
  this->refresh();
}

void SectionBar::refresh() {
  setVisible(model_.list().showsSections());
  update();
}

SectionBar::Laid SectionBar::layOut() {
  Laid laid;
  laid.tabs = app::sectionTabs(model_);
  double x = kBarPadding;
  for (const auto& tab : laid.tabs) {
    const int64_t count = model_.list().unreadCount(tab.countQuery);
    laid.counts.push_back(count);
    double w =
        QFontMetricsF(nameFont(tab.selected)).horizontalAdvance(QString::fromStdString(tab.name));
    if (count > 0) {
      w += kCountGap + QFontMetricsF(countFont()).horizontalAdvance(QString::number(count));
    }
    // A 50.3 pt name with a 14 pt count comes to 69.3, rounded up to 70, plus 18 of padding: 88,
    // so a first tab runs from 17 to 105. A zero count takes no room.
    const double tabWidth = std::ceil(w) + 2 * kTabPadding;
    laid.rects.emplace_back(x, 0, tabWidth, height());
    x += tabWidth;
  }
  // The hint is left out whole when the tabs need its room. It sits inside the bar's padding
  // and keeps 9 pt of its own before it; without it the last tab's padding may use the bar's.
  const QSizeF cap = keyCapSize(app::keyCap(kHintCap, false));
  laid.hintWidth = 8 + cap.width() + 5 + QFontMetricsF(hintFont()).horizontalAdvance("next") + 9;
  // With a 64 pt hint in a 300 pt bar, the hint shows while the tabs end at 219 or less, which is
  // also where the strip is then cut. A shown hint therefore means no tab is cut off on the right.
  // Without it the strip runs to 292.
  laid.hint = x + laid.hintWidth + kBarPadding <= width();
  laid.stripRight =
      laid.hint ? width() - kBarPadding - laid.hintWidth : width() - kBarPadding + kTabPadding;
  return laid;
}

std::vector<QRectF> SectionBar::tabRects() const {
  // layOut() changes no member, so casting const away, here and in the queries below, alters
  // nothing.
  auto laid = const_cast<SectionBar*>(this)->layOut();
  for (auto& r : laid.rects) r.translate(-offset_, 0);
  return laid.rects;
}

double SectionBar::wholeWidth() const {
  const Laid laid = const_cast<SectionBar*>(this)->layOut();
  if (laid.rects.empty()) return 0;
  // The width at which the last tab just meets stripRight without the hint: a tab ending at 200
  // gives 208, and 208 - 17 + 9 is 200 again.
  return std::ceil(laid.rects.back().right() + kBarPadding - kTabPadding);
}

bool SectionBar::showsHint() const { return const_cast<SectionBar*>(this)->layOut().hint; }

bool SectionBar::hidesLeft() const { return offset_ > 0.5; }

bool SectionBar::hidesRight() const {
  const Laid laid = const_cast<SectionBar*>(this)->layOut();
  return !laid.rects.empty() && laid.rects.back().right() - offset_ > laid.stripRight + 0.5;
}

QRectF SectionBar::rightMark() const {
  if (!hidesRight()) return {};
  const Laid laid = const_cast<SectionBar*>(this)->layOut();
  return QRectF(laid.stripRight - kMarkWidth, 0, kMarkWidth, height());
}

void SectionBar::revealChosen() {
  const Laid laid = layOut();
  for (size_t i = 0; i < laid.tabs.size(); ++i) {
    if (!laid.tabs[i].selected) continue;
    const QRectF& r = laid.rects[i];
    // The right edge is settled last, so a tab wider than the strip keeps its right end in sight.
    // With stripRight at 292, a tab from 300 to 380 moves an offset of 0 to 88.
    if (r.left() - offset_ < kBarPadding) offset_ = std::max(0.0, r.left() - kBarPadding);
    if (r.right() - offset_ > laid.stripRight) offset_ = r.right() - laid.stripRight;
  }
}

void SectionBar::resizeEvent(QResizeEvent*) {
  const Laid laid = layOut();
  const double content = laid.rects.empty() ? 0 : laid.rects.back().right();
  // A wider bar leaves less to scroll: tabs ending at 500 allow 208 when stripRight is 292, but
  // 108 when it is 392. The inner max keeps the upper bound from dropping below zero, which
  // std::clamp requires.
  offset_ = std::clamp(offset_, 0.0, std::max(0.0, content - laid.stripRight));
  revealChosen();
}

void SectionBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const Laid laid = layOut();
  const QColor text = tokenColor(theme_, &ThemeTokens::text);
  const QColor text3 = tokenColor(theme_, &ThemeTokens::text3);
  // The names sit on the line 6 pt from the top and 8 pt from the bottom leave.
  const QRectF line(0, 6, 0, height() - 6 - 8);

  p.save();
  // Keeps the tabs, and the marks drawn over them, out of the hint's room.
  p.setClipRect(QRectF(0, 0, laid.stripRight, height()));
  for (size_t i = 0; i < laid.tabs.size(); ++i) {
    const auto& tab = laid.tabs[i];
    const QRectF r = laid.rects[i].translated(-offset_, 0);
    const QString name = QString::fromStdString(tab.name);
    const QFont font = nameFont(tab.selected);
    const double nameWidth = QFontMetricsF(font).horizontalAdvance(name);
    p.setFont(font);
    p.setPen(tab.selected ? text : text3);
    p.drawText(QRectF(r.left() + kTabPadding, line.top(), nameWidth + 1, line.height()),
               Qt::AlignLeft | Qt::AlignVCenter, name);
    if (laid.counts[i] > 0) {
      p.setFont(countFont());
      p.setPen(text3);
      p.drawText(
          QRectF(r.left() + kTabPadding + nameWidth + kCountGap, line.top(),
                 r.right() - kTabPadding - (r.left() + kTabPadding + nameWidth + kCountGap) + 1,
                 line.height()),
          Qt::AlignLeft | Qt::AlignVCenter, QString::number(laid.counts[i]));
    }
    if (tab.selected) {
      // Spans the name and count without the padding, and rests on the bar's bottom line: from
      // 28.5 to 30 in a height of 31.
      p.fillRect(QRectF(r.left() + kTabPadding, height() - 1 - kUnderline,
                        r.width() - 2 * kTabPadding, kUnderline),
                 tokenColor(theme_, &ThemeTokens::text2));
    }
  }
  // Cut-off tabs fade out under an arrow, so a tab beyond the edge shows that it is there.
  const QColor bg = tokenColor(theme_, &ThemeTokens::bg);
  QColor clear = bg;
  clear.setAlphaF(0);
  // The fade is solid from 60% of the way to its second end, where the arrow sits. The order of
  // the ends sets the side: the left mark runs from 36 to 0.
  auto mark = [&](double from, double to, const QString& arrow) {
    QLinearGradient fade(from, 0, to, 0);
    fade.setColorAt(0, clear);
    fade.setColorAt(0.6, bg);
    fade.setColorAt(1, bg);
    const QRectF area(std::min(from, to), 0, std::abs(to - from), height() - 1);
    p.fillRect(area, fade);
    p.setFont(uiFont(13, QFont::Medium));
    p.setPen(tokenColor(theme_, &ThemeTokens::text2));
    const QRectF glyph = to > from ? QRectF(to - 12, line.top(), 12, line.height())
                                   : QRectF(to, line.top(), 12, line.height());
    p.drawText(glyph, Qt::AlignCenter, arrow);
  };
  if (hidesLeft()) mark(kBarPadding - kTabPadding + kMarkWidth, 0, QString::fromUtf8("\u2039"));
  if (hidesRight())
    mark(laid.stripRight - kMarkWidth, laid.stripRight, QString::fromUtf8("\u203a"));
  p.restore();

  if (laid.hint) {
    const auto look = app::keyCap(kHintCap, false);
    const QSizeF cap = keyCapSize(look);
    const double wordWidth = QFontMetricsF(hintFont()).horizontalAdvance("next");
    // Takes the parts of hintWidth back from the right edge, which leaves its first 8 pt as the
    // gap after the strip.
    double x = width() - kBarPadding - 9 - wordWidth - 5 - cap.width();
    const double mid = line.center().y();
    paintKeyCap(p, QPointF(x, mid - cap.height() / 2), look, theme_);
    x += cap.width() + 5;
    p.setFont(hintFont());
    p.setPen(text3);
    p.drawText(QRectF(x, line.top(), wordWidth + 1, line.height()),
               Qt::AlignLeft | Qt::AlignVCenter, "next");
  }
  // Drawn after the clip is lifted, so it crosses the whole width.
  p.fillRect(QRectF(0, height() - 1, width(), 1), tokenColor(theme_, &ThemeTokens::line2));
}

void SectionBar::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  const Laid laid = layOut();
  const double x = event->position().x();
  // A click in the hint's room does nothing. The marks are tested before the tabs because they are
  // painted over them.
  if (x >= laid.stripRight) return;
  // The arrows go on to the next tab that way, bringing it into sight.
  if (hidesRight() && x >= laid.stripRight - kMarkWidth) {
    model_.list().nextSection(false);
    return;
  }
  if (hidesLeft() && x < kBarPadding - kTabPadding + kMarkWidth) {
    model_.list().nextSection(true);
    return;
  }
  for (size_t i = 0; i < laid.tabs.size(); ++i) {
    const QRectF r = laid.rects[i].translated(-offset_, 0);
    // The right edge is excluded, so a click on the edge two tabs share goes to the one on its
    // right.
    if (x < r.left() || x >= r.right()) continue;
    model_.list().setSection(laid.tabs[i].section);
    return;
  }
}

void SectionBar::wheelEvent(QWheelEvent* event) {
  const Laid laid = layOut();
  const double content = laid.rects.empty() ? 0 : laid.rects.back().right();
  const QPoint delta = event->angleDelta();
  // A common wheel notch reports 120, which scrolls 30 pt; sideways movement wins when there is
  // any. This may take the chosen tab out of sight until the section changes or the bar is
  // resized.
  const double step = (delta.x() != 0 ? delta.x() : delta.y()) / 4.0;
  offset_ = std::clamp(offset_ - step, 0.0, std::max(0.0, content - laid.stripRight));
  update();
}

}  // namespace vorel::views
