// STAND-IN, delete on merge: the reader's open and closeThread, which the list's tests link
// against until the reader's own definitions land. Only the state the list relies on.
#include "app/state/app_model.h"

namespace vorel::app {

void AppModel::open(int64_t threadID) {
  selectedThreadID.set(threadID);
  selectedThreads.set({threadID});
}

void AppModel::closeThread() {
  markReadTask_.cancel();
  markReadTask_ = {};
  selectedThreadID.set(std::nullopt);
  selectedThreads.set({});
  if (openThread.get()) openThread.assign(std::nullopt);
  cursorRow.set(std::nullopt);
  cursor.assign({});
}

}  // namespace vorel::app
