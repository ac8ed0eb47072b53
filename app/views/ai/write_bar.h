// The writing bar above the body of the message being written: one field for an instruction,
// the buttons of the writer's state, and a status line. It follows an AIWriter; the compose view
// makes and drops both.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "app/state/ai/writer.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QAbstractButton;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;

namespace vorel::views {

class Spinner;

class WriteBar : public QWidget {
 public:
  // `close` closes the bar (the compose view's closeWriter).
  WriteBar(std::shared_ptr<app::AIWriter> writer, app::AppModel& model,
           const app::ThemeStore& theme, std::function<void()> close, QWidget* parent = nullptr);
  ~WriteBar() override;

  QLineEdit* field() const { return field_; }
  QString statusText() const;
  std::vector<QString> buttonTitles() const;
  void press(const QString& title);
  // Return and Escape in the field.
  void submit();
  void escape();

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class HintButton;
  void refresh();
  void fitStatus();

  std::shared_ptr<app::AIWriter> writer_;
  app::AppModel& model_;
  const app::ThemeStore& theme_;
  std::function<void()> close_;
  QLineEdit* field_ = nullptr;
  QHBoxLayout* buttons_ = nullptr;
  QLabel* status_ = nullptr;
  Spinner* spinner_ = nullptr;
  QString statusFull_;
  QPushButton* chooseModel_ = nullptr;
  std::vector<QAbstractButton*> shown_;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
