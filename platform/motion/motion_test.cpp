// The desktop's reduce-motion switch followed while it is turned: GNOME's key through a private
// GSettings backend held in memory, so the test never touches the desktop's own settings.
#include "platform/motion/motion.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorel::platform {
namespace {

// Runs what the main context has waiting, as the app's event loop would.
void turnTheLoop() {
  for (int i = 0; i < 10; ++i) g_main_context_iteration(nullptr, FALSE);
}

TEST(DesktopMotion, TheSwitchIsFollowedAsItTurns) {
  g_setenv("GSETTINGS_BACKEND", "memory", TRUE);
  GSettingsBackend* backend = g_settings_backend_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(backend), "GMemorySettingsBackend");
  g_object_unref(backend);
  // gsettings-desktop-schemas is one of the packages the app needs: its absence is a failure.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  ASSERT_TRUE(source);
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  ASSERT_TRUE(schema);
  g_settings_schema_unref(schema);

  GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
  g_settings_set_boolean(desktop, "enable-animations", TRUE);
  EXPECT_FALSE(desktopReducesMotion());

  std::vector<bool> told;
  {
    MotionWatch watch([&told](bool reduces) { told.push_back(reduces); });
    turnTheLoop();
    EXPECT_TRUE(told.empty());
    g_settings_set_boolean(desktop, "enable-animations", FALSE);
    turnTheLoop();
    EXPECT_EQ(told, (std::vector<bool>{true}));
    EXPECT_TRUE(desktopReducesMotion());
    g_settings_set_boolean(desktop, "enable-animations", TRUE);
    turnTheLoop();
    EXPECT_EQ(told, (std::vector<bool>{true, false}));
  }
  // Once the watch is gone nothing is told.
  g_settings_set_boolean(desktop, "enable-animations", FALSE);
  turnTheLoop();
  EXPECT_EQ(told.size(), 2u);
  g_settings_reset(desktop, "enable-animations");
  turnTheLoop();
  g_object_unref(desktop);
}

}  // namespace
}  // namespace vorel::platform
