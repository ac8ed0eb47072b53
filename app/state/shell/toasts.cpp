// Toasts: one short message at a time at the bottom of the window, each living its own span.
#include <chrono>
#include <utility>

#include "app/state/shell/app_model.h"

namespace vorel::app {

void AppModel::show(Toast shown) {
  using std::chrono::seconds;
  // A toast with Review stays longest, one with Undo long enough to use it.
  const auto life = shown.review ? seconds(12) : shown.undo ? seconds(6) : seconds(3);
  show(std::move(shown), life);
}

void AppModel::show(Toast shown, std::chrono::milliseconds life) {
  const std::string id = shown.id;
  toast.set(std::move(shown));
  // Timers are never cancelled: each one clears only its own toast, so a newer toast keeps its
  // whole span.
  env_.main->after(life, [this, alive = alive_, id] {
    if (!*alive) return;
    if (toast.get() && toast.get()->id == id) toast.set(std::nullopt);
  });
}

void AppModel::showError(const std::exception& error) {
  show(Toast{newUuid(), error.what(), std::nullopt, std::nullopt});
}

}  // namespace vorel::app
