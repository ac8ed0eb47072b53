/*
 * Keeps an unpainted button over a control its parent draws. It starts hidden until place gives it
 * a rectangle; a pointer click and an assistive press both end in clicked, which runs the action.
 */
#include "app/views/kit/hot_spot.h"

#include "app/views/kit/button_access.h"

#include <QEnterEvent>

#include <utility>

namespace vorel::views {

HotSpot::HotSpot(const QString& name, const QString& identifier, std::function<void()> action,
                 QWidget* parent)
    : QAbstractButton(parent) {
  // A button to assistive technology whatever the toolkit makes of a bare abstract button.
  accessibleButton(this, {}, [this] { click(); });
  rename(name);
  setObjectName(identifier);
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_NoSystemBackground);
  setCursor(Qt::ArrowCursor);
  hide();
  connect(this, &QAbstractButton::clicked, this, [action = std::move(action)] {
    if (action) action();
  });
}

void HotSpot::rename(const QString& name) {
  if (name == text()) return;
  setText(name);
  setAccessibleName(name);
}

void HotSpot::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  if (hovered) hovered();
}

void HotSpot::place(const QRectF& drawn) {
  // Rounds outward to whole pixels: a span from 10.4 to 20.2 becomes 10 to 21.
  const QRect at = drawn.toAlignedRect();
  if (at.isEmpty()) {
    if (!isHidden()) hide();
    return;
  }
  if (geometry() != at) setGeometry(at);
  // isHidden ignores a hidden parent, so raise runs only when the spot itself was hidden.
  if (isHidden()) {
    show();
    raise();
  }
}

}  // namespace vorel::views
