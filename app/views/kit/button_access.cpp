/*
 * Lets a plain widget be announced and pressed as a button. accessibleButton hangs the two
 * callbacks on the widget as a named child; when Qt asks for the widget's accessible interface,
 * buttonFactory looks for that child and answers with an AccessibleButton, which finds the
 * callbacks again at each query.
 */
#include "app/views/kit/button_access.h"

#include <QAccessible>
#include <QAccessibleWidget>

#include <utility>

namespace vorel::views {

namespace {

// What a widget made a button carries, as a child the factory finds.
class ButtonAccess final : public QObject {
 public:
  ButtonAccess(std::function<QString()> value, std::function<void()> press, QObject* parent)
      : QObject(parent), value(std::move(value)), press(std::move(press)) {
    setObjectName("vorel-button-access");
  }
  std::function<QString()> value;
  std::function<void()> press;
};

ButtonAccess* accessOf(QObject* object) {
  if (!object) return nullptr;
  // ButtonAccess has no Q_OBJECT, so findChild cannot search by its type; the name finds the child
  // and the cast confirms it.
  return dynamic_cast<ButtonAccess*>(
      object->findChild<QObject*>("vorel-button-access", Qt::FindDirectChildrenOnly));
}

class AccessibleButton final : public QAccessibleWidget {
 public:
  explicit AccessibleButton(QWidget* widget) : QAccessibleWidget(widget, QAccessible::Button) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Value) {
      auto* access = accessOf(widget());
      return access && access->value ? access->value() : QString();
    }
    return QAccessibleWidget::text(t);
  }
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name != pressAction()) return QAccessibleWidget::doAction(name);
    if (auto* access = accessOf(widget()); access && access->press) access->press();
  }
};

// The widgets are plain QWidgets (or bare buttons) to the meta-object system; anything else is
// left alone.
QAccessibleInterface* buttonFactory(const QString& className, QObject* object) {
  if ((className != QLatin1String("QWidget") && className != QLatin1String("QAbstractButton")) ||
      !object || !object->isWidgetType())
    return nullptr;
  // Qt tries base class names too, so unrelated widgets also get here as QWidget; nullptr leaves
  // them to other factories.
  if (!accessOf(object)) return nullptr;
  return new AccessibleButton(static_cast<QWidget*>(object));
}

}  // namespace

void accessibleButton(QWidget* widget, std::function<QString()> value,
                      std::function<void()> press) {
  // Initialised on the first call only, so the factory is installed once.
  static const bool installed = [] {
    QAccessible::installFactory(buttonFactory);
    return true;
  }();
  (void)installed;
  // Owned by the widget, so the callbacks live as long as it does.
  new ButtonAccess(std::move(value), std::move(press), widget);
}

}  // namespace vorel::views
