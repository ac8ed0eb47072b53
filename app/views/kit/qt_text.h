// Our strings as Qt's: the core and the state hold UTF-8 std::string, the widgets QString.
#pragma once

#include <QString>

#include <string>

namespace vorel::views {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace vorel::views
