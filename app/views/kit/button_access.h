// Rows and labels drawn as plain widgets that act as buttons: to assistive technology they are
// buttons, under their accessible name, with a value and a press that does what a click does.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>

namespace vorel::views {

// Makes `widget` a button to assistive technology. `value` gives its value (empty for none) each
// time it is asked; `press` runs for the press action. Call before the widget is first shown.
void accessibleButton(QWidget* widget, std::function<QString()> value, std::function<void()> press);

}  // namespace vorel::views
