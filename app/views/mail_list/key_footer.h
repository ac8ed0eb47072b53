// The strip of key hints at the foot of the list column: the same few keys in every list, so the
// footer never shifts as the person moves between lists; the help sheet has the rest.
#pragma once

#include <QRectF>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class KeyFooter final : public QWidget {
 public:
  // One hint: its key caps, in order, and what they do.
  struct Hint {
    std::vector<std::string> keys;
    std::string label;
  };
  KeyFooter(const app::ThemeStore& theme, QWidget* parent = nullptr);

  // The hints drawn at the left, then the palette's at the right end.
  const std::vector<Hint>& hints() const;
  // Where the palette's hint is drawn; empty when the column is too narrow for it.
  QRectF commandsRect() const;
  // A click on the palette's hint opens the palette, as its keys do.
  std::function<void()> onCommands;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;

 private:
  const app::ThemeStore& theme_;
  platform::Signal::Connection redraw_;
};

}  // namespace vorel::views
