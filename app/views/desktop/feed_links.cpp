#include "app/views/desktop/feed_links.h"

#include <QDir>
#include <QProcess>
#include <QSaveFile>
#include <QStringList>

namespace vorel::views {

std::optional<std::string> feedLinkEntry(const std::string& program) {
  if (program.empty() || program.front() != '/') return std::nullopt;
  // A quoted Exec argument escapes ", `, $ and \ with a backslash, the entry's string escapes
  // that backslash once more, and a field code's % is doubled.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Vorel\n"
         "Comment=Subscribe to calendar feeds in Vorel\n"
         "Exec=" +
         quoted +
         " %u\n"
         "NoDisplay=true\n"
         "MimeType=x-scheme-handler/webcal;x-scheme-handler/webcals;\n";
}

bool writeFeedLinkEntry(const std::string& program, const std::string& applications) {
  const auto entry = feedLinkEntry(program);
  if (!entry || applications.empty()) return false;
  const QString folder = QString::fromStdString(applications);
  if (!QDir().mkpath(folder)) return false;
  QSaveFile file(QDir(folder).filePath(kFeedLinkEntry));
  if (!file.open(QIODevice::WriteOnly)) return false;
  file.write(entry->data(), static_cast<qint64>(entry->size()));
  return file.commit();
}

void handleFeedLinks(const std::string& program, const std::string& applications) {
  if (!writeFeedLinkEntry(program, applications)) return;
  // Arguments, never a shell line: the program's path goes only into the entry.
  QProcess::startDetached("xdg-mime", {"default", kFeedLinkEntry, "x-scheme-handler/webcal",
                                       "x-scheme-handler/webcals"});
}

}  // namespace vorel::views
