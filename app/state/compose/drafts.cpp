// The drafts list: the messages being written, as the core keeps them, and opening one again.
// They live in the core's own table, so the Drafts list shows them even for an account with no
// server copy of them (the sample's, or a message without a sender yet).
#include <utility>
#include <vector>

#include "app/state/compose/compose_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/shell/app_model.h"

namespace vorel::app {

void ComposeModel::reloadDrafts() {
  env_.main->background([this, core = core_, alive = alive_, main = env_.main] {
    std::optional<std::vector<client::ComposeData>> loaded;
    try {
      loaded = core->drafts();
    } catch (const std::exception& caught) {
      logFailure("drafts", caught);
      // The list keeps what it showed; the next reload tries again.
    }
    if (!loaded) return;
    main->post([this, alive, loaded = std::move(*loaded)]() mutable {
      if (*alive) drafts.set(std::move(loaded));
    });
  });
}

void ComposeModel::openDraft(int64_t draftId) {
  const auto& open = compose_.get();
  if (open && open->draftId == draftId) return;
  std::optional<client::ComposeData> found;
  try {
    found = core_->draft(draftId);
  } catch (const std::exception& e) {
    app_.showError(e);
    return;
  }
  // Gone meanwhile (sent, or discarded elsewhere): the reload shows the list as it is now.
  if (!found) {
    reloadDrafts();
    return;
  }
  if (compose_.get()) closeCompose();
  if (compose_.get()) return;
  composeReminder.set(std::nullopt);
  openMessage(std::move(*found));
}

}  // namespace vorel::app
