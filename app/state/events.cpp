// How core events become state.
#include "app/state/app_model.h"

namespace vorel::app {

void AppModel::handle(const client::CoreEvent& event) {
  // Each event's effect on the state is built with the event handling; until then only a change
  // of stored mail is followed, by reloading what the window shows.
  if (std::holds_alternative<client::CoreEvent::ListsChanged>(event.value)) {
    listRevision.set(listRevision.get() + 1);
    reloadAccounts();
  }
}

}  // namespace vorel::app
