// The compose header's toolbar button: an icon with its key hint.
#pragma once

#include <QAbstractButton>
#include <QString>

#include <string>

#include "app/state/theme/theme_store.h"

namespace vorel::views {

// A toolbar button: the icon and a boxed key hint, the title as its tooltip, a hover fill. It
// takes no focus, so the keyboard stays in the fields.
class ToolbarButton : public QAbstractButton {
 public:
  ToolbarButton(const app::ThemeStore& theme, std::string icon, const QString& title,
                const std::string& key, QWidget* parent);

  QSize sizeHint() const override;
  QSize fullSize() const;
  // The size with the icon alone.
  QSize bareSize() const;
  // A narrow column keeps the icons and drops the key hints, which this desktop's "Ctrl+"
  // makes twice as wide as the title could spare; the tooltip then names the key.
  void setShowsKey(bool shows);
  bool showsKey() const { return showsKey_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  double keyBox() const;

  const app::ThemeStore& theme_;
  std::string icon_;
  QString title_;
  QString key_;
  bool showsKey_ = true;
};

}  // namespace vorel::views
