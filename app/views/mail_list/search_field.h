// The list column's search box: its text is the model's search, Return and Escape hand the
// focus to the list, and "/" (the model's focus request) brings the focus back.
#pragma once

#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLineEdit;

class QHBoxLayout;

namespace vorel::views {

class Turning;

class SearchField : public QWidget {
 public:
  SearchField(app::AppModel& model, const app::ThemeStore& theme, QWidget* parent = nullptr);

  QLineEdit* edit() const { return edit_; }
  // The key cap at the field's end, as this desktop writes the key; none while a spinner or
  // nothing shows there.
  std::optional<std::string> cap() const;
  // 196 wide when the header has room, down to 130 when it has not.
  QSize sizeHint() const override;
  // Whether the AI spinner is turning.
  bool spinning() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void restyle();
  void retip();
  void fitText();
  QRectF spinnerRect() const;
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  QLineEdit* edit_;
  QHBoxLayout* row_;
  Turning* turning_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
