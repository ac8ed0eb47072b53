// A check box that draws its own tick. A style sheet that colours a check box's box (to follow
// the theme instead of the platform style) leaves the box without any mark, checked or not.
#pragma once

#include <QCheckBox>

namespace vorel::views {

class TickBox : public QCheckBox {
 public:
  using QCheckBox::QCheckBox;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace vorel::views
