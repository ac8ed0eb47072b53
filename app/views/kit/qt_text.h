// Our strings as Qt's and back: the core and the state hold UTF-8 std::string, the widgets
// QString and QUrl.
#pragma once

#include <QString>
#include <QUrl>

#include <string>

namespace vorel::views {

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

// A URL as the core reads it: every part percent-encoded.
inline std::string urlText(const QUrl& url) {
  return url.toString(QUrl::FullyEncoded).toStdString();
}

}  // namespace vorel::views
