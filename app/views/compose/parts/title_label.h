// The compose header's title, and the line under the header, the field rows and the notes.
#pragma once

#include <QLabel>
#include <QWidget>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

// The title: one line, cut at the end when the toolbar needs the room, and whole in its tooltip
// then.
class TitleLabel : public QLabel {
 public:
  using QLabel::QLabel;
  QSize minimumSizeHint() const override;
  // The text as drawn at the current width.
  QString shownText() const;

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* event) override;
};

// A 1 pt line of `line2` along the bottom edge: the header, the field rows and the note lines.
class Underlined : public QWidget {
 public:
  Underlined(const app::ThemeStore& theme, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

}  // namespace vorel::views
