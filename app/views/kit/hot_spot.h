// A control that its parent draws: an invisible button laid over the drawn one, so that the
// drawn control takes clicks, shows its tooltip and is a button with a name for assistive
// technology, as a control of its own would be. It never takes the keyboard: the panels that
// draw their controls keep their keys in a field of their own.
#pragma once

#include <QAbstractButton>
#include <QRectF>

#include <functional>

namespace vorel::views {

class HotSpot final : public QAbstractButton {
 public:
  // `name` is what a screen reader says; `identifier` the object's name.
  HotSpot(const QString& name, const QString& identifier, std::function<void()> action,
          QWidget* parent);

  // What a screen reader says for it, as the drawn control now reads.
  void rename(const QString& name);
  // Moves it over the drawn control; an empty rectangle hides it.
  void place(const QRectF& drawn);
  // Run when the pointer comes over it, for a drawn control that follows the pointer.
  std::function<void()> hovered;

 protected:
  void paintEvent(QPaintEvent*) override {}
  void enterEvent(QEnterEvent* event) override;
};

}  // namespace vorel::views
