#include "platform/links/links.h"

#include <gio/gio.h>

namespace vorel::platform {

bool desktopHandlesScheme(const std::string& scheme) {
  if (scheme.empty()) return false;
  GAppInfo* app = g_app_info_get_default_for_uri_scheme(scheme.c_str());
  if (!app) return false;
  g_object_unref(app);
  return true;
}

}  // namespace vorel::platform
