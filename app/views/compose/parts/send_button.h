// The compose header's Send button.
#pragma once

#include <QAbstractButton>
#include <QString>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

// Send: the theme's text and background colours swapped, with its chord beside the word.
class SendButton : public QAbstractButton {
 public:
  SendButton(const app::ThemeStore& theme, QWidget* parent);

  QSize sizeHint() const override;
  // The size with its key hint drawn.
  QSize fullSize() const;
  // Whether the key hint is drawn beside "Send"; without it the tooltip tells it.
  void setShowsKey(bool shows);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
  QString key_;
  bool showsKey_ = true;
};

}  // namespace vorel::views
