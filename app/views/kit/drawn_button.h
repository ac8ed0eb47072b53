// A button that stands over one row a view paints itself, so that assistive technology finds the
// row: it carries the row's name and can be pressed, but draws nothing and lets the pointer through
// to the painted view, which keeps handling hover and clicks as before.
#pragma once

#include <QAbstractButton>
#include <QString>

namespace vorel::views {

class DrawnButton final : public QAbstractButton {
 public:
  DrawnButton(const QString& name, QWidget* parent) : QAbstractButton(parent) {
    setAccessibleName(name);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

 protected:
  void paintEvent(QPaintEvent*) override {}
};

}  // namespace vorel::views
