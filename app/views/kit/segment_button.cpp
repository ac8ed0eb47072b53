/*
 * Gives a button whose look is a callback and whose selection is reported to assistive technology.
 * The first button constructed installs an accessibility factory, through which Qt obtains a
 * SegmentAccessible for a segment; that object keeps no state and reads value and selection from
 * the button each time it is asked.
 */
#include "app/views/kit/segment_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>

namespace vorel::views {

namespace {

class SegmentAccessible final : public QAccessibleWidget {
 public:
  explicit SegmentAccessible(SegmentButton* button)
      : QAccessibleWidget(button, QAccessible::Button) {
    addControllingSignal(QStringLiteral("clicked(bool)"));
  }

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) return segment()->accessibleValue();
    return QAccessibleWidget::text(t);
  }
  QAccessible::State state() const override {
    QAccessible::State state = QAccessibleWidget::state();
    state.selectable = true;
    state.selected = segment()->selected();
    // Matches the button's NoFocus policy, so assistive tools don't offer a focus it won't take.
    state.focusable = false;
    return state;
  }
  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name == pressAction() && widget()->isEnabled()) segment()->click();
  }

 private:
  SegmentButton* segment() const { return static_cast<SegmentButton*>(widget()); }
};

QAccessibleInterface* segmentFactory(const QString& className, QObject* object) {
  // Qt asks factories about other classes too; null leaves those to another factory or Qt's
  // default.
  if (className != QLatin1String(SegmentButton::staticMetaObject.className())) return nullptr;
  return new SegmentAccessible(static_cast<SegmentButton*>(object));
}

}  // namespace

SegmentButton::SegmentButton(const QString& identifier, Paint paint, QWidget* parent)
    : QAbstractButton(parent), paint_(std::move(paint)) {
  static const bool installed = [] {
    QAccessible::installFactory(segmentFactory);
    return true;
  }();
  (void)installed;
  setObjectName(identifier);
  // The switches are worked by keys of their own (Ctrl+1, d w m…); a click must not take the
  // focus from the list or the grid.
  setFocusPolicy(Qt::NoFocus);
}

void SegmentButton::setSelected(bool selected) {
  if (selected_ == selected) return;
  selected_ = selected;
  if (QAccessible::isActive()) {
    // These bits name what changed, not the new value; a listener reads that through state(), so
    // selected_ must be set before the event goes out.
    QAccessible::State changed;
    changed.selected = true;
    QAccessibleStateChangeEvent event(this, changed);
    QAccessible::updateAccessibility(&event);
  }
  update();
}

QString SegmentButton::accessibleValue() const {
  // Selection wins: an extra value of "3" is reported only while the segment is unselected.
  if (selected_) return QStringLiteral("selected");
  return extraValue_;
}

void SegmentButton::setExtraValue(const QString& value) { extraValue_ = value; }

void SegmentButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  paint_(painter, *this);
}

}  // namespace vorel::views
