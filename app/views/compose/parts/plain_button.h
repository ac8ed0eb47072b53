// The compose view's small buttons that take no focus: a plain text one and an ×.
#pragma once

#include <QAbstractButton>
#include <QString>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

// A plain text button: "Cc Bcc".
class PlainButton : public QAbstractButton {
 public:
  PlainButton(const app::ThemeStore& theme, const QString& text, QWidget* parent);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

// A small × that takes no focus: removing a chip, dropping a schedule or a reminder.
class CrossButton : public QAbstractButton {
 public:
  CrossButton(const app::ThemeStore& theme, double points, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  double points_;
};

}  // namespace vorel::views
