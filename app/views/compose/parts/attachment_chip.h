// The compose view's attachment chip and its document icon.
#pragma once

#include <QWidget>

#include <functional>
#include <string>

#include "app/state/theme/theme_store.h"
#include "bridge-client/core.h"
#include "bridge-client/records.h"

namespace vorel::views {

// One attachment: its icon, its name and an × that removes it, in a rounded outline.
class Chip : public QWidget {
 public:
  Chip(client::CoreApi& core, const app::ThemeStore& theme, const client::ComposeFile& file,
       std::function<void()> remove, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  const app::ThemeStore& theme_;
};

// An attachment's icon: the core draws the document icon for the name and type in the theme's
// outline colour; when that cannot be read as a picture, a plain page stands in.
class FileIcon : public QWidget {
 public:
  FileIcon(client::CoreApi& core, const app::ThemeStore& theme, std::string name,
           std::string mimeType, QWidget* parent);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  client::CoreApi& core_;
  const app::ThemeStore& theme_;
  std::string name_;
  std::string mimeType_;
};

}  // namespace vorel::views
