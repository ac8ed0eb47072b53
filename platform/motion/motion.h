// Whether the desktop asks for less motion. Qt 6.4 exposes no such setting, so this reads
// GNOME's "enable-animations" key (org.gnome.desktop.interface) through GSettings, which the
// other GTK-based desktops' settings daemons keep too. Without that schema the answer is no.
#pragma once

namespace vorel::platform {

// True when the desktop has animations switched off. Reads the setting once per call; cheap
// enough for a start-up read, not for every frame.
bool desktopReducesMotion();

}  // namespace vorel::platform
