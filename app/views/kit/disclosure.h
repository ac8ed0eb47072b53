// A plain disclosure button: a chevron that points right while closed and down while open,
// then its title. A toggle turns the chevron on a 0.15 s ease-in-out.
#pragma once

#include <QAbstractButton>
#include <QString>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

class DisclosureButton : public QAbstractButton {
 public:
  DisclosureButton(const app::ThemeStore& theme, const QString& title, bool open,
                   QWidget* parent = nullptr);

  // Turns the chevron from where it pointed before a toggle to where `open` points it.
  void turnFrom(bool wasOpen);
  // Where the chevron points now: 0° right, 90° down.
  double turn() const { return turn_; }
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  bool open_;
  double turn_;
};

}  // namespace vorel::views
