// The summary card above the open conversation: the header with the model's name, the progress
// and the buttons, then the summary's lines, or why there is none. It follows a
// ConversationSummary and keeps only whether it is collapsed (a user default for every
// conversation).
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/state/ai/summary.h"
#include "app/state/theme/theme_store.h"
#include "platform/defaults/defaults.h"
#include "platform/observe/observe.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace vorel::views {

class Spinner;

class SummaryCard : public QWidget {
 public:
  // `label` gives the name the AI settings give the current model; `openSettings` opens
  // Settings › AI.
  SummaryCard(std::shared_ptr<app::ConversationSummary> summary, const app::ThemeStore& theme,
              platform::Defaults& defaults, std::function<std::string()> label,
              std::function<void()> openSettings, QWidget* parent = nullptr);
  ~SummaryCard() override;

  static constexpr const char* kCollapsedKey = "SummaryCollapsed";

  const std::shared_ptr<app::ConversationSummary>& summary() const { return summary_; }
  // What the card shows now, for tests.
  QString statusText() const;
  QString headerModelText() const;
  std::vector<QString> lineTexts() const;
  std::vector<QString> buttonTexts() const;
  bool collapsed() const { return collapsed_; }
  void toggleCollapsed();
  void summarizeAgain();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  void rebuild();
  // The text grew or changed within the lines on screen: their labels take it in place, so a
  // stream that changes the text at every turn of the loop still shows; false when the lines
  // must be made anew.
  bool refillLines();

  std::shared_ptr<app::ConversationSummary> summary_;
  const app::ThemeStore& theme_;
  platform::Defaults& defaults_;
  std::function<std::string()> label_;
  std::function<void()> openSettings_;
  bool collapsed_ = false;

  class IconButton;
  QLabel* title_ = nullptr;
  QLabel* model_ = nullptr;
  QLabel* status_ = nullptr;
  Spinner* spinner_ = nullptr;
  // The kind of state last shown, to fade only between kinds.
  std::optional<size_t> shownState_;
  IconButton* again_ = nullptr;
  IconButton* collapse_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* contentLayout_ = nullptr;
  // The summary's line labels the last rebuild made, in order, and whether it said the answer
  // was cut: what refillLines() fills in place.
  std::vector<QLabel*> lines_;
  bool linesCut_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
