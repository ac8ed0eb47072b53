// STAND-IN, DELETE ON MERGE: minimal definitions of operations that list.cpp, reader.cpp,
// actions.cpp and compose.cpp define, so this branch links before those files land. Each does
// only the core call its real definition makes, which is what the tests here look at.
#include "app/state/app_model.h"

namespace vorel::app {

std::vector<client::ThreadRow> AppModel::page(uint32_t offset, uint32_t limit) {
  try {
    return core_->queryPage(source_->query(), client::ListSort{}, offset, limit);
  } catch (const std::exception&) {
    return {};
  }
}

void AppModel::setConfirmEmpty(std::optional<ListSource> source) {
  confirmEmpty.set(std::move(source));
}

void AppModel::open(int64_t threadID) {
  selectedThreadID.set(threadID);
  selectedThreads.set({threadID});
  core_->openThread(threadID, "", env_.utcOffset(),
                    [this, alive = alive_, main = env_.main, threadID](auto outcome) {
                      main->post([this, alive, threadID, outcome = std::move(outcome)] {
                        if (*alive && outcome && selectedThreadID.get() == threadID) {
                          openThread.set(*outcome);
                        }
                      });
                    });
}

void AppModel::refreshOpenThread() {
  const auto id = selectedThreadID.get();
  if (!id || !openThread.get() || openThread.get()->threadId != *id || compose_.get()) return;
  core_->openThread(*id, "", env_.utcOffset(), [](auto) {});
}

void AppModel::act(client::ThreadAction action, std::string label,
                   std::optional<int64_t> threadID) {
  if (!threadID) return;
  try {
    auto tokens = core_->perform(std::move(action), {*threadID},
                                 client::ListContext{client::ListContext::Inbox{}});
    if (!tokens.empty()) {
      show(Toast{newUuid(), std::move(label), ToastUndo{ToastUndo::Action{std::move(tokens)}},
                 std::nullopt});
    }
  } catch (const std::exception& e) {
    showError(e);
  }
}

void AppModel::reply(client::ReplyMode mode, std::optional<int64_t> threadID) {
  if (!threadID) return;
  core_->replyCompose(*threadID, mode, env_.utcOffset(), [](auto) {});
}

}  // namespace vorel::app
