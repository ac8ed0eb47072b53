#include "platform/reveal/reveal.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <utility>

namespace vorel::platform {

FileReveal::FileReveal(QDBusConnection bus, Options options)
    : bus_(std::move(bus)), options_(std::move(options)) {}

FileReveal FileReveal::session(Options options) {
  return FileReveal(QDBusConnection::sessionBus(), std::move(options));
}

std::vector<std::string> FileReveal::parents(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    // A trailing separator would make the folder its own parent.
    std::filesystem::path p(path);
    if (!p.has_filename()) p = p.parent_path();
    std::string parent = p.parent_path().string();
    if (parent.empty()) parent = "/";
    if (std::find(out.begin(), out.end(), parent) == out.end()) out.push_back(std::move(parent));
  }
  return out;
}

void FileReveal::reveal(const std::vector<std::string>& paths, std::function<void()> failed) const {
  if (paths.empty()) return;
  // Said once however many folders fail.
  auto once = std::make_shared<std::function<void()>>(std::move(failed));
  const auto failedOnce = [once] {
    if (*once) std::exchange(*once, nullptr)();
  };
  const auto fallback = [open = options_.openFolder, folders = parents(paths), failedOnce] {
    if (!open) return failedOnce();
    for (const auto& folder : folders) open(folder, failedOnce);
  };
  if (!bus_.isConnected()) {
    fallback();
    return;
  }
  QStringList uris;
  for (const auto& path : paths) {
    uris << QUrl::fromLocalFile(QString::fromStdString(path)).toString(QUrl::FullyEncoded);
  }
  auto message = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems");
  // The startup id is for focus stealing prevention; the program has none to hand on.
  message << uris << QString();
  // The bus may start a file manager that is not running (Files is activated this way); with
  // none installed it answers at once that the name is unknown.
  auto* watcher = new QDBusPendingCallWatcher(
      bus_.asyncCall(message, static_cast<int>(options_.timeout.count())));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [fallback](QDBusPendingCallWatcher* call) {
                     if (call->isError()) fallback();
                     call->deleteLater();
                   });
}

}  // namespace vorel::platform
