// A symbol of the command tables as a widget of its own, for the compose view's note lines.
#pragma once

#include <QWidget>

#include <string>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

// A symbol icon of the command tables at a fixed size, tinted with a token.
class Symbol : public QWidget {
 public:
  Symbol(const app::ThemeStore& theme, std::string name, app::Token tint, double side,
         QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  std::string name_;
  app::Token tint_;
};

}  // namespace vorel::views
