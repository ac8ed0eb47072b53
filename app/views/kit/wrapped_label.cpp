/*
 * Draws a plain-text label that breaks lines itself and asks for the height those lines need. One
 * routine splits the text, wraps each paragraph and applies the line limit. The height calculation
 * and the painting both go through it with the width inside the margins, so what is drawn matches
 * the space asked for. Nothing is cached: the text is wrapped again for each measurement and each
 * paint.
 */
#include "app/views/kit/wrapped_label.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>
#include <vector>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// The lines of `text` at `width`, each paragraph on its own; past `most` lines the last one
// shown holds the rest of the text, cut with an ellipsis.
QStringList linesOf(const QString& text, const QFont& font, double width, int most) {
  QStringList out;
  // Runs parallel to `out`: where each line begins in the whole text, not in its paragraph.
  std::vector<int> starts;
  int offset = 0;
  for (const QString& paragraph : text.split('\n')) {
    if (paragraph.isEmpty()) {
      out.push_back({});
      starts.push_back(offset);
    }
    for (const auto& [start, length] : lineBreaks(paragraph, font, width)) {
      out.push_back(paragraph.mid(start, length).trimmed());
      starts.push_back(offset + start);
    }
    // The extra one is the newline that split() removed: in "ab\ncd" the second paragraph starts
    // at 3.
    offset += static_cast<int>(paragraph.size()) + 1;
  }
  if (most > 0 && out.size() > most) {
    const int last = most - 1;
    // Taken from the full text, so later paragraphs are included; simplified() turns their
    // newlines into spaces, keeping the result on one line.
    const QString rest = text.mid(starts[static_cast<size_t>(last)]).simplified();
    out = out.mid(0, most);
    out[last] = QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width);
  }
  return out;
}

}  // namespace

WrappedLabel::WrappedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(true);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Without this flag in the policy a layout may not ask for heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappedLabel::setMostLines(int most) {
  most_ = most;
  updateGeometry();
  update();
}

QStringList WrappedLabel::lines() const {
  return linesOf(text(), font(), contentsRect().width(), most_);
}

int WrappedLabel::heightForWidth(int width) const {
  const QMargins m = contentsMargins();
  // Margins wider than the label would leave no room, so at least one unit is kept to wrap in.
  const double room = std::max(1, width - m.left() - m.right());
  const auto lines = linesOf(text(), font(), room, most_);
  const double spacing = QFontMetricsF(font()).lineSpacing();
  return static_cast<int>(std::ceil(static_cast<double>(lines.size()) * spacing)) + m.top() +
         m.bottom();
}

QSize WrappedLabel::sizeHint() const {
  // As wide as its longest paragraph on one line; a layout narrows it, and its height follows.
  const QFontMetricsF metrics(font());
  double widest = 1;
  for (const QString& paragraph : text().split('\n'))
    widest = std::max(widest, metrics.horizontalAdvance(paragraph));
  const QMargins m = contentsMargins();
  const int width = static_cast<int>(std::ceil(widest)) + m.left() + m.right();
  return {width, heightForWidth(width)};
}

// A minimum width of 1 lets a layout squeeze the label below its longest word, which then breaks
// inside.
QSize WrappedLabel::minimumSizeHint() const { return {1, heightForWidth(std::max(1, width()))}; }

void WrappedLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setFont(font());
  painter.setPen(palette().color(foregroundRole()));
  const QRectF box = contentsRect();
  const double spacing = QFontMetricsF(font()).lineSpacing();
  double y = box.top();
  for (const QString& line : lines()) {
    painter.drawText(QRectF(box.left(), y, box.width(), spacing), Qt::AlignLeft | Qt::AlignTop,
                     line);
    y += spacing;
  }
}

}  // namespace vorel::views
