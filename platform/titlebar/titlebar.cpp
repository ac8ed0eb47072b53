#include "platform/titlebar/titlebar.h"

#include <gio/gio.h>

#include <string>

namespace vorel::platform {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.wm.preferences";
constexpr const char* kKey = "action-double-click-titlebar";

}  // namespace

TitleBarAction titleBarActionOf(std::string_view setting) {
  if (setting == "minimize") return TitleBarAction::minimise;
  if (setting == "none") return TitleBarAction::none;
  return TitleBarAction::maximise;
}

TitleBarAction titleBarDoubleClick(GSettingsBackend* backend) {
  // g_settings_new aborts on a missing schema, so look it up first.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return TitleBarAction::maximise;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return TitleBarAction::maximise;
  const bool known = g_settings_schema_has_key(schema, kKey);
  g_settings_schema_unref(schema);
  if (!known) return TitleBarAction::maximise;
  GSettings* settings =
      backend ? g_settings_new_with_backend(kSchema, backend) : g_settings_new(kSchema);
  gchar* value = g_settings_get_string(settings, kKey);
  const std::string setting = value ? value : "";
  g_free(value);
  g_object_unref(settings);
  return titleBarActionOf(setting);
}

TitleBarAction titleBarDoubleClick() { return titleBarDoubleClick(nullptr); }

}  // namespace vorel::platform
