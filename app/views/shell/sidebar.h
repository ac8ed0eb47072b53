// The mail sidebar: the unified inbox, starred mail, one row per mailbox role, scheduled mail,
// the next threads to wake, and each account with its folders; the sync footer at its foot.
// Everything it shows is read from the model and rebuilt when the model changes.
#pragma once

#include <QFont>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QVBoxLayout;
class QLabel;

namespace vorel::views {

// The footer's sentence on the state of mail sync.
std::string syncStatus(const app::AppModel& model);
// A role's row title: its first letter in capitals.
std::string roleTitle(const std::string& role);

class Sidebar : public QWidget {
 public:
  Sidebar(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  static constexpr int kWidth = 232;
  // The title strip across its top, which moves the window.
  static constexpr int kStrip = 44;

  // Puts `area` (the "Add Account" button) between the rows and the sync footer.
  void setAddAccountArea(QWidget* area);

  // The row titles shown now, in order (group labels included), for tests.
  std::vector<std::string> rowTitles() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();
  void refreshFooter();
  bool accountsCollapsed() const;
  void setAccountsCollapsed(bool collapsed);
  // Where the accounts' chevron pointed before the toggle the next rebuild shows.
  std::optional<double> turnFrom_;

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  QWidget* rows_;
  QVBoxLayout* rowsLayout_;
  QWidget* footer_;
  QLabel* footerText_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
