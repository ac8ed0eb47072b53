// What a double click on a title bar does on this desktop: GNOME's "action-double-click-titlebar"
// (org.gnome.desktop.wm.preferences) through GSettings, which the other GTK-based desktops'
// settings daemons keep too. The program's own title strips follow it, as the window manager's
// title bars do.
#pragma once

#include <string_view>

// GIO's own declaration, so that callers need not see GIO's headers.
typedef struct _GSettingsBackend GSettingsBackend;  // NOLINT(bugprone-reserved-identifier)

namespace vorel::platform {

enum class TitleBarAction { maximise, minimise, none };

// The desktop's choice, read at each call. Maximising is what the setting's default and every
// choice a window cannot make of itself (shading it, its window menu) come to, and what a
// desktop without the setting gets.
TitleBarAction titleBarDoubleClick();
// The same from settings kept by `backend` (a test's memory backend).
TitleBarAction titleBarDoubleClick(GSettingsBackend* backend);
// The setting's value as an action: "minimize" minimises, "none" does nothing, the rest maximise.
TitleBarAction titleBarActionOf(std::string_view setting);

}  // namespace vorel::platform
