// The Drafts list: the messages being written, one 52-pt row each (subject, recipients), last
// saved first. It takes the thread list's place while the Drafts list is on screen without a
// search; j, k and the arrows move, Return or a click opens the draft in the compose view.
#pragma once

#include <QListWidget>

#include <functional>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/shell/commands/key_router.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class DraftsList final : public QListWidget {
 public:
  static constexpr int kRowHeight = 52;

  DraftsList(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);
  ~DraftsList() override;

  // The window's key router hands keys here while the list shows: true when one was used.
  // Keys for the whole window (c, z, ?, /, the g pairs) go on to `list`, the thread list's
  // handler; those that act on a conversation are swallowed, as no conversation is listed.
  bool handle(const app::KeyPress& press, const std::function<bool(const app::KeyPress&)>& list);
  // Opens the draft of the current row.
  void openCurrent();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void refresh();
  void recolour();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  std::vector<int64_t> ids_;
  bool afterG_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
