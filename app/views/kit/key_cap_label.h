// A key cap on its own, as the palette draws them, unfocused: for settings that name a key.
#pragma once

#include <QPainter>
#include <QWidget>

#include <cmath>
#include <string>
#include <utility>

#include "app/views/kit/view_kit.h"

namespace vorel::views {

class KeyCapLabel : public QWidget {
 public:
  KeyCapLabel(const app::ThemeStore& theme, std::string key, QWidget* parent = nullptr)
      : QWidget(parent), theme_(theme), look_(app::keyCap(std::move(key), false)) {
    const QSizeF size = keyCapSize(look_);
    // A pixel each side for the cap's antialiased edge.
    setFixedSize(static_cast<int>(std::ceil(size.width())) + 2,
                 static_cast<int>(std::ceil(size.height())) + 2);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    paintKeyCap(painter, QPointF(1, 1), look_, theme_);
  }

 private:
  const app::ThemeStore& theme_;
  app::KeyCapLook look_;
};

}  // namespace vorel::views
