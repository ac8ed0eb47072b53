/*
 * Paints small theme-dependent pieces with a caller's painter, and styles a scroll bar. A symbol
 * goes from its name through a table to an SVG file, then to a tinted image at the device's
 * resolution, which is scaled into the box; the paperclip alone is drawn as a path. File lookups
 * and tinted images are kept in static caches without locks, so the callers must stay on one
 * thread. The painting functions save and restore the painter, so its pen, brush and transform
 * come back unchanged.
 */
#include "app/views/mail_list/list_paint.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPainterPath>
#include <QScreen>
#include <QSvgRenderer>
#include <cmath>
#include <map>
#include <memory>
#include <string>

namespace vorel::views {

namespace {

// The command tables name their icons by the system symbols of the platform they were drawn for;
// here each becomes the nearest icon of the desktop's symbolic theme.
const std::map<std::string, QString, std::less<>>& symbolNames() {
  // std::less<> lets paintSymbol look up a string_view without building a std::string.
  static const std::map<std::string, QString, std::less<>> names = {
      {"archivebox", "document-save"},
      {"arrow.clockwise", "view-refresh"},
      {"arrow.down", "go-down"},
      {"arrow.down.doc", "folder-download"},
      {"arrow.up", "go-up"},
      {"arrow.uturn.backward", "edit-undo"},
      {"arrowshape.turn.up.left", "mail-reply-sender"},
      {"arrowshape.turn.up.left.fill", "mail-reply-sender"},
      {"arrowshape.turn.up.right", "mail-forward"},
      {"bell", "preferences-system-notifications"},
      {"calendar", "x-office-calendar"},
      {"calendar.badge.clock", "appointment-soon"},
      {"checkmark", "object-select"},
      {"checkmark.circle", "emblem-ok"},
      {"checkmark.seal", "emblem-default"},
      {"checkmark.seal.fill", "emblem-default"},
      {"chevron.down", "pan-down"},
      {"chevron.left", "go-previous"},
      {"chevron.up", "pan-up"},
      {"circle.lefthalf.filled", "display-brightness"},
      {"clock", "preferences-system-time"},
      {"cpu", "computer"},
      {"envelope.badge", "mail-unread"},
      {"envelope.badge.minus", "list-remove"},
      {"envelope.open", "mail-read"},
      {"folder", "folder"},
      {"gearshape", "emblem-system"},
      {"keyboard", "input-keyboard"},
      {"magnifyingglass", "system-search"},
      {"paintpalette", "color-select"},
      {"paperclip", "mail-attachment"},
      {"paperplane", "mail-send"},
      {"pencil", "document-edit"},
      {"questionmark.circle", "help-about"},
      {"sparkles", "semi-starred"},
      {"square.and.pencil", "mail-message-new"},
      {"star", "non-starred"},
      {"star.fill", "starred"},
      {"tag", "user-bookmarks"},
      {"text.badge.plus", "insert-text"},
      {"trash", "user-trash"},
      {"trash.slash", "user-trash"},
      {"tray", "mail-unread"},
      {"xmark.bin", "mail-mark-junk"},
      {"xmark.circle", "process-stop"},
  };
  return names;
}

// The file of a symbolic icon of the installed theme, or empty.
QString iconFile(const QString& icon) {
  // Misses are kept too, as empty paths, so a missing icon does not search the folders at every
  // repaint. An icon installed later is not noticed while the program runs.
  static QHash<QString, QString> found;
  if (const auto at = found.find(icon); at != found.end()) return *at;
  QString path;
  const QDir root("/usr/share/icons/Adwaita/scalable");
  for (const QString& folder : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
    const QString candidate = root.filePath(folder + "/" + icon + "-symbolic.svg");
    if (QFileInfo::exists(candidate)) {
      path = candidate;
      break;
    }
  }
  found.insert(icon, path);
  return path;
}

// The icon drawn once per name, size and tint: rows repaint on every scroll step.
const QImage* tintedIcon(const QString& file, QSize pixels, const QColor& tint) {
  static QHash<QString, QImage> cache;
  // The key holds all that shapes the pixels: an opaque red icon at 28 pixels ends in
  // "|28x28|4294901760". A theme change therefore makes new entries and needs no clearing.
  const QString key =
      QString("%1|%2x%3|%4").arg(file).arg(pixels.width()).arg(pixels.height()).arg(tint.rgba());
  if (const auto at = cache.constFind(key); at != cache.constEnd()) return &*at;
  QSvgRenderer svg(file);
  if (!svg.isValid()) return nullptr;
  QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds undefined pixels, and the tinting below relies on alpha being zero outside
  // the symbol.
  image.fill(Qt::transparent);
  {
    QPainter p(&image);
    svg.render(&p, QRectF(QPointF(0, 0), QSizeF(pixels)));
    // Only the symbol's own shape takes the tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn scales the tint by the alpha already there, so a half-covered edge pixel gets the
    // tint at half strength and edges stay smooth.
    p.fillRect(image.rect(), tint);
  }
  // Clearing comes before the insert, so the new image survives it. The pointer returned points
  // into the hash and may dangle after the next call: draw with it at once and do not keep it.
  if (cache.size() > 512) cache.clear();
  return &*cache.insert(key, image);
}

}  // namespace

void paintSwatch(QPainter& painter, const QRectF& box, const app::ThemeSwatchLook& look,
                 const app::ThemeStore& theme) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  const double top = box.center().y() - look.dotSide / 2;
  double x = box.left();
  for (const app::Color dot : look.dots) {
    const QRectF circle(x, top, look.dotSide, look.dotSide);
    painter.setPen(Qt::NoPen);
    painter.setBrush(qcolor(dot));
    painter.drawEllipse(circle);
    // A pen straddles its path, so the ring is drawn half its width inside. With a dot of 10 and a
    // ring of 1, the path is 9 across and the ring's outer edge meets the dot's.
    const double half = look.ringWidth / 2;
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(tokenColor(theme, look.ring), look.ringWidth));
    painter.drawEllipse(circle.adjusted(half, half, -half, -half));
    x += look.dotSide + look.spacing;
  }
  painter.restore();
}

void styleScrollBar(QScrollBar& bar, const app::ThemeStore& theme) {
  const QColor handle = tokenColor(theme, &app::ThemeTokens::text3, 0.45);
  // The colour is written into the style sheet as text, so this must be called again when the
  // theme changes. HexArgb keeps the handle's alpha. The 10px bar less 2px margins leaves a 6px
  // handle, which the 3px radius rounds fully.
  bar.setStyleSheet(
      QString("QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }"
              "QScrollBar::handle:vertical { background: %1; border-radius: 3px;"
              " min-height: 32px; margin: 2px; }"
              "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
              "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical {"
              " background: transparent; }")
          .arg(handle.name(QColor::HexArgb)));
}

namespace {

// A paperclip leaning right: one wire bent round twice, stroked in the tint. The icon themes'
// attachment glyphs read as a chain link at row size.
void paintPaperclip(QPainter& painter, const QRectF& box, const QColor& tint) {
  const double side = std::min(box.width(), box.height());
  // Longer than the box side because the clip is tilted: 1.12 times cos 40° is about 0.86 of the
  // side upright.
  const double h = side * 1.12;
  const double w = h * 0.42;
  const double r = w * 0.3;  // the top bend is tighter than the bottom one
  QPainterPath wire;
  // The wire runs down the left leg, round the bottom, up the right leg, back over the top bend
  // and down inside, where its x is w/2 - 2r, or -0.1w, between the two legs.
  wire.moveTo(-w / 2, 0.24 * h);
  wire.lineTo(-w / 2, h - w / 2);
  wire.arcTo(QRectF(-w / 2, h - w, w, w), 180, 180);
  wire.lineTo(w / 2, r);
  wire.arcTo(QRectF(w / 2 - 2 * r, 0, 2 * r, 2 * r), 0, 180);
  wire.lineTo(w / 2 - 2 * r, 0.7 * h);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // Transforms apply to the path last one first: it is centred on the origin, turned clockwise,
  // then moved to the box's centre. Without the shift by h/2 it would swing about its top end.
  painter.translate(box.center());
  painter.rotate(40);
  painter.translate(0, -h / 2);
  painter.setBrush(Qt::NoBrush);
  painter.setPen(QPen(tint, std::max(1.1, side / 10), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  painter.drawPath(wire);
  painter.restore();
}

}  // namespace

bool paintSymbol(QPainter& painter, const QRectF& box, std::string_view name, const QColor& tint) {
  // Handled before the lookup, so the clip needs no icon file.
  if (name == "paperclip") {
    paintPaperclip(painter, box, tint);
    return true;
  }
  const auto& names = symbolNames();
  const auto mapped = names.find(name);
  if (mapped == names.end()) return false;
  const QString file = iconFile(mapped->second);
  if (file.isEmpty()) return false;
  const double side = std::min(box.width(), box.height());
  const double ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
  // A 14-unit side at ratio 1.25 is 17.5 and rounds to 18 pixels; the floor of 1 keeps a tiny box
  // from asking for an empty image.
  const int pixels = std::max(1, static_cast<int>(std::lround(side * ratio)));
  const QImage* image = tintedIcon(file, QSize(pixels, pixels), tint);
  // As with the earlier failures, the painter has not been touched yet, so the caller may draw
  // something else instead.
  if (!image) return false;
  const QRectF target(box.center().x() - side / 2, box.center().y() - side / 2, side, side);
  painter.save();
  // Rounding can leave the image slightly larger or smaller than its target, so it is scaled
  // smoothly.
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawImage(target, *image);
  painter.restore();
  return true;
}

}  // namespace vorel::views
