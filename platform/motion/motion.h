// Whether the desktop asks for less motion. Qt 6.4 exposes no such setting, so this reads GTK's
// "gtk-enable-animations" in its settings files, then GNOME's "enable-animations" key
// (org.gnome.desktop.interface) through GSettings, which the other GTK-based desktops' settings
// daemons keep too. With neither the answer is no.
#pragma once

namespace vorel::platform {

// True when the desktop has animations switched off. Reads the setting once per call; cheap
// enough for a start-up read, not for every frame.
bool desktopReducesMotion();

}  // namespace vorel::platform
