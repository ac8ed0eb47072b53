// Tooltips for text from outside: a mail, a server or an agent.
#pragma once

#include <QString>

namespace vorel::views {

// A tooltip that shows `text` as it is: text that looks like markup is escaped, since a tooltip
// decides for itself whether to render markup.
QString plainTip(const QString& text);

}  // namespace vorel::views
