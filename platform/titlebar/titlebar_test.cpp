#include "platform/titlebar/titlebar.h"

#include <gio/gio.h>
#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

namespace vorel::platform {
namespace {

// The desktop's own settings are left alone: the values live in a memory backend.
TEST(TitleBar, TheDoubleClickDoesWhatTheDesktopSays) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.desktop.wm.preferences", TRUE)
             : nullptr;
  ASSERT_TRUE(schema) << "GNOME's window preferences schema is missing: install "
                         "gsettings-desktop-schemas";
  g_settings_schema_unref(schema);
  GSettingsBackend* memory = g_memory_settings_backend_new();
  GSettings* settings = g_settings_new_with_backend("org.gnome.desktop.wm.preferences", memory);
  // Unset, the setting's default maximises.
  EXPECT_EQ(titleBarDoubleClick(memory), TitleBarAction::maximise);
  const std::pair<const char*, TitleBarAction> cases[] = {
      {"minimize", TitleBarAction::minimise},
      {"none", TitleBarAction::none},
      {"toggle-maximize", TitleBarAction::maximise},
      {"toggle-maximize-vertically", TitleBarAction::maximise},
      {"toggle-shade", TitleBarAction::maximise},
      {"menu", TitleBarAction::maximise},
  };
  for (const auto& [value, action] : cases) {
    ASSERT_TRUE(g_settings_set_string(settings, "action-double-click-titlebar", value)) << value;
    EXPECT_EQ(titleBarDoubleClick(memory), action) << value;
  }
  g_object_unref(settings);
  g_object_unref(memory);
}

}  // namespace
}  // namespace vorel::platform
