// Whether the desktop asks for less motion. Qt 6.4 exposes no such setting, so this reads GTK's
// "gtk-enable-animations" in its settings files, then GNOME's "enable-animations" key
// (org.gnome.desktop.interface) through GSettings, which the other GTK-based desktops' settings
// daemons keep too. With neither the answer is no.
#pragma once

#include <functional>
#include <memory>

namespace vorel::platform {

// True when the desktop has animations switched off. Reads the setting once per call; cheap
// enough for a start-up read, not for every frame.
bool desktopReducesMotion();

// Follows the desktop's switch while it lives: whenever GNOME's "enable-animations" changes,
// `changed` runs with desktopReducesMotion()'s answer as it stands then. The change arrives
// through the thread's GLib main context, which Qt's event loop on Linux runs. Without GNOME's
// schema there is nothing to follow, and `changed` never runs.
class MotionWatch {
 public:
  explicit MotionWatch(std::function<void(bool reduces)> changed);
  ~MotionWatch();
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;

 private:
  struct Watched;
  std::unique_ptr<Watched> watched_;
};

}  // namespace vorel::platform
