// What an empty thread list says: a folder still downloading (with a spinner), a search that
// matches nothing, or simply no conversations. It lies over the list and lets clicks through.
#pragma once

#include <QWidget>

#include <string>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

namespace vorel::views {

class Turning;

struct EmptyListTexts {
  bool downloading = false;  // a spinner above the lines
  std::string title;
  std::string detail;  // empty: no second line
  bool operator==(const EmptyListTexts&) const = default;
};

// The texts for the model's list as it stands. `looksLikeRequest` says the search text reads as
// a plain-language request that the AI could search for.
EmptyListTexts emptyListTexts(const app::AppModel& model, bool looksLikeRequest);

class EmptyList : public QWidget {
 public:
  EmptyList(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  const EmptyListTexts& texts() const { return texts_; }
  // Reads the model again: shows itself while the list is empty.
  void refresh();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  EmptyListTexts texts_;
  Turning* spin_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
