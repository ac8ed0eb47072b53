/*
 * Shows one attached file as an outlined row of icon, name and cross, and leaves the removal
 * itself to a callback from the caller. The row's children draw its content while the row paints
 * just the outline. On each paint the icon asks the core for an SVG in the theme's current colour,
 * and draws its own page shape if no valid picture comes back. The widgets hold references to the
 * theme, and the icon to the core, so both must outlive them.
 */
#include "app/views/compose/parts/attachment_chip.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QSvgRenderer>

#include <exception>
#include <utility>

#include "app/state/kit/log_failure.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/parts/plain_button.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

using app::ThemeTokens;

Chip::Chip(client::CoreApi& core, const app::ThemeStore& theme, const client::ComposeFile& file,
           std::function<void()> remove, QWidget* parent)
    : QWidget(parent), theme_(theme) {
  setObjectName("attachmentChip");
  setFixedHeight(34);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 0, 8, 0);
  row->setSpacing(8);
  row->addWidget(new FileIcon(core, theme, file.name, file.mimeType, this));
  auto* name = new QLabel(qs(file.name), this);
  // A file name is outside text: left to guess the format, the label would render a name such as
  // "<b>a</b>.txt" as markup.
  name->setTextFormat(Qt::PlainText);
  name->setObjectName("fileName");
  name->setFont(uiFont(12.5));
  name->setStyleSheet("color: " + tokenColor(theme, &ThemeTokens::text).name());
  row->addWidget(name);
  auto* cross = new CrossButton(theme, 10, this);
  cross->setObjectName("removeAttachment");
  cross->setToolTip("Remove");
  // The connection owns the moved callback and has the chip as its context, so it ends when the
  // chip is destroyed.
  QObject::connect(cross, &QAbstractButton::clicked, this, [remove = std::move(remove)] {
    // The chip goes with the change; the call must not touch it afterwards.
    remove();
  });
  row->addWidget(cross);
}

void Chip::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(tokenColor(theme_, &ThemeTokens::line), 1));
  painter.setBrush(Qt::NoBrush);
  // The pen is centred on its path, so the half-unit inset keeps the whole stroke inside: at
  // height 34 the path runs from 0.5 to 33.5.
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

FileIcon::FileIcon(client::CoreApi& core, const app::ThemeStore& theme, std::string name,
                   std::string mimeType, QWidget* parent)
    : QWidget(parent),
      core_(core),
      theme_(theme),
      name_(std::move(name)),
      mimeType_(std::move(mimeType)) {
  setObjectName("fileIcon");
  setFixedSize(20, 24);
}

void FileIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor outline = tokenColor(theme_, &ThemeTokens::text3);
  // Stays empty if the core throws; the renderer is then invalid and the fallback page is drawn.
  std::string svg;
  try {
    svg = core_.fileIconSvg(name_, mimeType_, fileIconHex(outline));
  } catch (const std::exception& caught) {
    app::logFailure("fileIconSvg", caught);
    // Drawn as a plain page below.
  }
  QSvgRenderer renderer(QByteArray::fromStdString(svg));
  const bool drawn = renderer.isValid();
  setProperty("drawnByCore", drawn);
  if (drawn) {
    renderer.render(&painter, QRectF(0, 0, 20, 24));
    return;
  }
  // A page with a folded corner.
  QPainterPath page;
  page.moveTo(4, 2.5);
  page.lineTo(12.5, 2.5);
  page.lineTo(16.5, 6.5);
  page.lineTo(16.5, 21.5);
  page.lineTo(4, 21.5);
  page.closeSubpath();
  painter.setPen(QPen(outline, 1.2));
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(page);
  // These two lines meet at (12.5, 6.5) and form the fold against the outline's slanted corner.
  painter.drawLine(QPointF(12.5, 2.5), QPointF(12.5, 6.5));
  painter.drawLine(QPointF(12.5, 6.5), QPointF(16.5, 6.5));
}

}  // namespace vorel::views
