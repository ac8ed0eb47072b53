// Toasts: one short message at a time at the bottom of the window, each living its own span.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <utility>

#include "app/state/shell/app_model.h"

namespace vorel::app {

void AppModel::show(Toast shown) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A toast with Review stays longest, one with Undo long enough to use it.
  milliseconds life = shown.review ? seconds(12) : shown.undo ? seconds(6) : seconds(3);
  // And none goes before it can be read: a server's long error gone in three seconds tells the
  // person that something failed but not what. A second to notice it, then 25 characters a
  // second, a brisk reader's pace, at most half a minute.
  size_t characters = 0;
  for (const unsigned char c : shown.text) characters += (c & 0xC0) != 0x80 ? 1 : 0;
  const milliseconds reading = seconds(1) + milliseconds(40) * static_cast<int64_t>(characters);
  life = std::max(life, std::min<milliseconds>(reading, seconds(30)));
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
