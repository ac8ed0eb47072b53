// STAND-INS, for the reader's and actions' tests only, of operations that the list (list.cpp)
// and compose (compose.cpp) define on their own branches. Delete this file when those land.
#include <set>
#include <vector>

#include "app/state/app_model.h"

namespace vorel::app {

// Stand-in: the source's query alone (the real one adds the section and the search).
// Stand-in: newest first always (the real one reads "ListSorts").
// Stand-in: the core's positions as a set, as the real one answers.
// Stand-in: keeps the open message as a draft and closes the window (the real one also sends a
// scheduled message and shows "Saved to Drafts").
void AppModel::closeCompose() {
  if (compose_.get()) {
    try {
      core_->saveDraft(*compose_.get());
    } catch (const std::exception&) {
    }
  }
  setCompose(std::nullopt);
  focusListRequest.set(focusListRequest.get() + 1);
}

}  // namespace vorel::app
