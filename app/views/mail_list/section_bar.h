// The inbox's section tabs under the list column's header: "Everything" and each saved section
// with its unread count, the chosen one underlined, and the hint that Tab goes to the next. It
// shows only while the model shows sections (the unified inbox, no search, sections saved).
#pragma once

#include <QWidget>

#include <vector>

#include "app/state/mail_list/list_header.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class SectionBar : public QWidget {
 public:
  static constexpr int kHeight = 31;

  SectionBar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  // The tabs' rectangles as drawn, in tab order; for tests.
  std::vector<QRectF> tabRects() const;
  // Whether the Tab hint fits beside the tabs.
  bool showsHint() const;
  // The bar's width with every tab whole (the hint may give way).
  double wholeWidth() const;
  // Whether tabs lie cut off beyond the left or right end of the strip; the bar then marks that
  // end with a fade and an arrow, and a click on the arrow goes on to the next tab that way.
  bool hidesLeft() const;
  bool hidesRight() const;
  // Where the right end's arrow is drawn; empty when nothing is hidden there.
  QRectF rightMark() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Laid {
    std::vector<app::SectionTab> tabs;
    std::vector<QRectF> rects;  // before the scroll offset
    std::vector<int64_t> counts;
    double hintWidth = 0;
    bool hint = false;
    double stripRight = 0;  // where the tabs are cut
  };
  Laid layOut();
  void refresh();
  // Scrolls the strip so the chosen tab is in sight.
  void revealChosen();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  double offset_ = 0;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
