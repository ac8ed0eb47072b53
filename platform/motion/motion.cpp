#include "platform/motion/motion.h"

#include <gio/gio.h>

#include <string>

namespace vorel::platform {
namespace {

// GTK's own switch in its settings files, which desktops without GNOME's settings write when
// the user turns animations off.
bool gtkAnimationsOff() {
  const std::string config = g_get_user_config_dir();
  for (const char* file : {"/gtk-4.0/settings.ini", "/gtk-3.0/settings.ini"}) {
    GKeyFile* keys = g_key_file_new();
    bool off = false;
    if (g_key_file_load_from_file(keys, (config + file).c_str(), G_KEY_FILE_NONE, nullptr)) {
      gchar* value = g_key_file_get_value(keys, "Settings", "gtk-enable-animations", nullptr);
      if (value) {
        gchar* lower = g_ascii_strdown(value, -1);
        const std::string word = lower;
        g_free(lower);
        off = word == "false" || word == "0";
      }
      g_free(value);
    }
    g_key_file_free(keys);
    if (off) return true;
  }
  return false;
}

}  // namespace

bool desktopReducesMotion() {
  if (gtkAnimationsOff()) return true;
  // g_settings_new aborts on a missing schema, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema =
      g_settings_schema_source_lookup(source, "org.gnome.desktop.interface", TRUE);
  if (!schema) return false;
  const bool known = g_settings_schema_has_key(schema, "enable-animations");
  g_settings_schema_unref(schema);
  if (!known) return false;
  GSettings* settings = g_settings_new("org.gnome.desktop.interface");
  const bool animations = g_settings_get_boolean(settings, "enable-animations");
  g_object_unref(settings);
  return !animations;
}

}  // namespace vorel::platform
