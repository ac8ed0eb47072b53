#include "app/views/calendar/event_detail/event_access.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPointer>

#include <memory>

namespace vorel::views {

namespace {

// One drawn event: a button without a widget of its own.
class EventElement final : public QAccessibleInterface, public QAccessibleActionInterface {
 public:
  EventElement(QWidget* view, DrawnEvent drawn) : view_(view), drawn_(std::move(drawn)) {}

  bool isValid() const override { return view_ != nullptr; }
  QObject* object() const override { return nullptr; }
  QWindow* window() const override {
    return view_ && view_->window() ? view_->window()->windowHandle() : nullptr;
  }
  QAccessibleInterface* parent() const override {
    return view_ ? QAccessible::queryAccessibleInterface(view_.data()) : nullptr;
  }
  QAccessibleInterface* child(int) const override { return nullptr; }
  int childCount() const override { return 0; }
  int indexOfChild(const QAccessibleInterface*) const override { return -1; }
  QAccessibleInterface* childAt(int, int) const override { return nullptr; }
  // The name is the spoken label; the identifier ("event-" and the title), which this Qt has no
  // text role of its own for, is the user text.
  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) return drawn_.label;
    if (t == QAccessible::UserText) {
      const auto& title = drawn_.event.record.title;
      return "event-" + (title.empty() ? QString("(no title)") : QString::fromStdString(title));
    }
    return {};
  }
  void setText(QAccessible::Text, const QString&) override {}
  // On screen, or an empty rectangle once the view is gone.
  QRect rect() const override {
    if (!view_) return {};
    const QRect local = drawn_.rect.toAlignedRect();
    return QRect(view_->mapToGlobal(local.topLeft()), local.size());
  }
  QAccessible::Role role() const override { return QAccessible::Button; }
  QAccessible::State state() const override {
    QAccessible::State state;
    if (!view_ || !view_->isVisible()) state.invisible = true;
    return state;
  }
  void* interface_cast(QAccessible::InterfaceType type) override {
    return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this)
                                                : nullptr;
  }

  QStringList actionNames() const override { return {pressAction()}; }
  void doAction(const QString& name) override {
    if (name != pressAction() || !view_) return;
    if (auto* events = dynamic_cast<DrawnEvents*>(view_.data())) events->openDrawn(drawn_.event);
  }
  QStringList keyBindingsForAction(const QString&) const override { return {}; }

 private:
  QPointer<QWidget> view_;
  DrawnEvent drawn_;
};

// The view: a group named as the widget is, whose children are its drawn events.
class DrawnView final : public QAccessibleWidget {
 public:
  explicit DrawnView(QWidget* view) : QAccessibleWidget(view, QAccessible::Grouping) {}
  ~DrawnView() override { drop(); }

  int childCount() const override { return static_cast<int>(elements().size()); }
  QAccessibleInterface* child(int index) const override {
    const auto& all = elements();
    if (index < 0 || index >= static_cast<int>(all.size())) return nullptr;
    return QAccessible::accessibleInterface(all[static_cast<size_t>(index)]);
  }
  int indexOfChild(const QAccessibleInterface* child) const override {
    const auto& all = elements();
    for (size_t i = 0; i < all.size(); ++i) {
      if (QAccessible::accessibleInterface(all[i]) == child) return static_cast<int>(i);
    }
    return -1;
  }
  QAccessibleInterface* childAt(int x, int y) const override {
    // Later events are drawn over earlier ones.
    const auto& all = elements();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      auto* element = QAccessible::accessibleInterface(*it);
      if (element && element->rect().contains(x, y)) return element;
    }
    return nullptr;
  }

 private:
  const std::vector<QAccessible::Id>& elements() const {
    auto* events = dynamic_cast<DrawnEvents*>(widget());
    if (!events) return ids_;
    if (built_ && revision_ == events->drawnRevision()) return ids_;
    drop();
    revision_ = events->drawnRevision();
    built_ = true;
    for (auto& drawn : events->drawnEvents()) {
      ids_.push_back(
          QAccessible::registerAccessibleInterface(new EventElement(widget(), std::move(drawn))));
    }
    return ids_;
  }
  void drop() const {
    for (const auto id : ids_) QAccessible::deleteAccessibleInterface(id);
    ids_.clear();
    built_ = false;
  }

  mutable std::vector<QAccessible::Id> ids_;
  mutable int64_t revision_ = 0;
  mutable bool built_ = false;
};

// Qt asks with each class name up the object's hierarchy. The drawn views are plain QWidgets to
// the meta-object system, so anything asked under another name is left alone before it is
// touched: Qt's web engine asks for its own items while they are still being built.
QAccessibleInterface* drawnFactory(const QString& className, QObject* object) {
  if (className != QLatin1String("QWidget")) return nullptr;
  auto* widget = static_cast<QWidget*>(object);
  if (widget && dynamic_cast<DrawnEvents*>(widget)) return new DrawnView(widget);
  return nullptr;
}

}  // namespace

void installEventAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(drawnFactory);
    return true;
  }();
  (void)installed;
}

void drawnEventsChanged(QWidget* view) {
  if (!QAccessible::isActive()) return;
  QAccessibleEvent event(view, QAccessible::ObjectReorder);
  QAccessible::updateAccessibility(&event);
}

}  // namespace vorel::views
