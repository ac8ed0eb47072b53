// The empty inbox's scene: a sky coloured for the hour over two rolling hills, stars at night, a
// glowing bolt that floats and sways, the title with a line for the hour and a button that starts
// a new message. Everything is painted; the bolt and its halo are drawn once per sky and scale and
// only moved while they float.
#pragma once

#include <QAbstractButton>
#include <QElapsedTimer>
#include <QImage>
#include <QPainterPath>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme.h"
#include "app/state/theme/theme_store.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

class QTimer;

namespace vorel::views {

// One moment's look of the scene.
struct Sky {
  app::Color top = 0;
  app::Color bottom = 0;
  app::Color far = 0;
  app::Color near = 0;
  app::Color ink = 0;
  app::Color boltTop = 0;
  app::Color boltMiddle = 0;
  app::Color boltTip = 0;
  app::Color boltEdge = 0;
  app::Color glowColor = 0;
  app::Color starColor = 0;
  double glow = 0;
  bool stars = false;
  std::string line;

  // The sky of an hour of the day; hours outside 0-23 are night.
  static Sky at(int64_t hour, const app::Scenery& scenery);
  // The hour the scene shows for a moment: a whole number under "VorelSkyHour" when there is
  // one, else the local hour of `now` at `utcOffset` seconds east of UTC.
  static int64_t hour(std::chrono::system_clock::time_point now, int32_t utcOffset,
                      const platform::Defaults& defaults);

  bool operator==(const Sky&) const = default;
};

// The bolt's halo and the bolt itself, 150 by 170 points drawn at `scale` pixels a point; a null
// image when it cannot be made.
QImage boltGlow(const Sky& sky, double scale);
QImage boltImage(const Sky& sky, double scale);

class BoltView;

class InboxZero : public QWidget {
 public:
  // `compose` runs when "Write something" is pressed. The scene reads the hour from the model's
  // clock and its colours from the theme's scenery for the appearance in force.
  InboxZero(app::AppModel& model, const app::ThemeStore& theme, std::function<void()> compose,
            QWidget* parent = nullptr);
  ~InboxZero() override;

  // Shows or hides the scene with its fade; shown() is where it is going.
  void setShown(bool shown);
  bool shown() const { return shown_; }

  // The sky in force, and whether the bolt is moving now.
  const Sky& sky() const { return sky_; }
  bool animating() const;
  QAbstractButton* composeButton() const { return button_; }

  // The desktop's reduce-motion choice; the bolt stays still while it is on.
  void setReduceMotion(bool reduce);
  // Reads the hour, the theme and "VorelSkyHour" again.
  void refresh();
  // Ends the fades at once (for pictures of the scene).
  void finishFades();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void scheduleHour();
  void layoutParts();
  void buildPaths();
  // The colours painted now: the last sky fading into the new one.
  app::Color shade(app::Color Sky::*field) const;

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  std::function<void()> compose_;
  Sky sky_;
  Sky from_;
  double blend_ = 1;  // 0: from_, 1: sky_
  bool shown_ = false;
  bool hasSky_ = false;
  BoltView* bolt_ = nullptr;
  QAbstractButton* button_ = nullptr;
  QPainterPath far_, near_;
  QPainterPath stars_[3];
  QRectF title_, line_;
  platform::Task hourTask_;
  platform::Signal::Connection redraw_;
  // The desktop's reduce-motion switch, turned while the scene lives.
  platform::Signal::Connection motion_;
};

}  // namespace vorel::views
