// Showing files, selected, in the desktop's file manager: org.freedesktop.FileManager1's
// ShowItems on the session bus. Where no file manager answers (none running that speaks it, an
// error, no answer in time) the folder holding them is opened instead, so the person still
// lands beside the files; where that fails too, the caller is told, to say where they are.
#pragma once

#include <QDBusConnection>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorel::platform {

class FileReveal {
 public:
  struct Options {
    // How long the file manager may take to answer before its folder is opened instead.
    // Long enough for the bus to start one that is not running yet.
    std::chrono::milliseconds timeout{10000};
    // Opens a folder in the desktop's default program for it (the fallback); runs `failed`, at
    // once or later on the calling thread, when no program opened it.
    std::function<void(const std::string& folder, std::function<void()> failed)> openFolder;
  };

  FileReveal(QDBusConnection bus, Options options);
  // On the user's session bus.
  static FileReveal session(Options options);

  // Shows these files (or folders, shown as items of their parent), selected. Nothing given:
  // nothing happens. Returns at once; the answer is awaited on the calling thread's event loop.
  // `failed` runs once, on that loop, when neither the file manager nor the fallback showed them.
  void reveal(const std::vector<std::string>& paths, std::function<void()> failed = {}) const;

  // The folders the fallback opens for these paths: each distinct parent, in order.
  static std::vector<std::string> parents(const std::vector<std::string>& paths);

 private:
  QDBusConnection bus_;
  Options options_;
};

}  // namespace vorel::platform
