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

constexpr const char* kSchema = "org.gnome.desktop.interface";
constexpr const char* kKey = "enable-animations";

// GNOME's settings, or none when its schema or key is not installed (g_settings_new aborts on a
// missing schema, so it is looked up first).
GSettings* gnomeInterface() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return nullptr;
  const bool known = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  return known ? g_settings_new(kSchema) : nullptr;
}

bool reducesWith(GSettings* settings) {
  if (gtkAnimationsOff()) return true;
  return settings && !g_settings_get_boolean(settings, kKey);
}

}  // namespace

bool desktopReducesMotion() {
  GSettings* settings = gnomeInterface();
  const bool reduces = reducesWith(settings);
  if (settings) g_object_unref(settings);
  return reduces;
}

struct MotionWatch::Watched {
  std::function<void(bool)> changed;
  GSettings* settings = nullptr;
  gulong handler = 0;

  static void onChanged(GSettings* settings, const gchar*, gpointer data) {
    auto* self = static_cast<Watched*>(data);
    if (self->changed) self->changed(reducesWith(settings));
  }
};

MotionWatch::MotionWatch(std::function<void(bool reduces)> changed)
    : watched_(std::make_unique<Watched>()) {
  watched_->changed = std::move(changed);
  watched_->settings = gnomeInterface();
  if (!watched_->settings) return;
  watched_->handler = g_signal_connect(watched_->settings, "changed::enable-animations",
                                       G_CALLBACK(&Watched::onChanged), watched_.get());
  // GSettings tells of changes only to a key read since its handler was connected.
  g_settings_get_boolean(watched_->settings, kKey);
}

MotionWatch::~MotionWatch() {
  if (!watched_->settings) return;
  g_signal_handler_disconnect(watched_->settings, watched_->handler);
  g_object_unref(watched_->settings);
}

}  // namespace vorel::platform
