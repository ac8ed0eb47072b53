// The command palette (this folder), drawn over the state in app/state/palette.
//
// The command palette as the user sees it: a floating panel over the main window with the search
// field, the matching rows and the key hints. It shows while AppModel.palette holds a mode; each
// new mode starts a fresh Palette (empty field, first row highlighted), which holds the text and
// the highlight. The panel only draws it and feeds it keys and clicks.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <vector>

#include "app/state/palette/palette.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"

class QLabel;
class QLineEdit;
class QScrollArea;

namespace vorel::views {

class PaletteRows;

class PaletteView final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWidth = 560;
  static constexpr int kTop = 110;  // below the top of the area it floats over
  static constexpr int kRowHeight = 36;
  static constexpr int kMaxListHeight = 380;

  // Floats over `parent`, which it follows as it resizes.
  PaletteView(app::AppModel& model, app::ThemeStore& theme, QWidget* parent);
  ~PaletteView() override;

  // The open palette, or none while closed.
  app::Palette* palette() { return palette_.get(); }
  const std::vector<app::PaletteItem>& items() const { return items_; }
  QLineEdit* field() const { return field_; }
  // Where the keyboard was when the palette opened, handed back once after it closed, when it
  // is still on screen: typing in a message goes on where it stopped. None otherwise.
  QWidget* takeFocusBack();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend class PaletteRows;
  class Themes;

  void opened();
  void refresh();
  // The model changed under the open palette: its rows are built again.
  void modelChanged();
  void highlight(int index, bool fromPointer);
  void highlighted();
  void choose();
  void place();
  void recolour();

  app::AppModel& model_;
  app::ThemeStore& theme_;
  std::unique_ptr<Themes> themes_;
  std::unique_ptr<app::Palette> palette_;
  std::vector<app::PaletteItem> items_;
  std::optional<std::string> previewed_;  // the theme row last previewed
  QPointer<QWidget> focusBefore_;
  QWidget* panel_ = nullptr;
  QLabel* icon_ = nullptr;
  QLineEdit* field_ = nullptr;
  QLabel* subject_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  PaletteRows* rows_ = nullptr;
  QWidget* footer_ = nullptr;
  platform::Signal::Connection paletteConnection_;
  platform::Signal::Connection redrawConnection_;
  std::vector<platform::Signal::Connection> modelConnections_;
};

}  // namespace vorel::views
