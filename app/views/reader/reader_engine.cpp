#include "app/views/reader/reader_engine.h"

#include <dlfcn.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLoggingCategory>

#include <cstdio>

#include "platform/http/http.h"

namespace vorel::views {

namespace {

MakeReaderWeb linked = nullptr;
MakeDescriptionWeb linkedDescription = nullptr;

// The engine's library finds what it uses of the program in the program: its HTTP client for
// remote images is kept linked in even where nothing else in the program fetches.
[[gnu::used]] platform::HttpResponse (*const kKeptForTheEngine)(const platform::HttpRequest&) =
    &platform::httpGet;

void addSwitch(QByteArray& flags, const QByteArray& name, const QByteArray& value = {}) {
  if (flags.contains(name)) return;
  if (!flags.isEmpty()) flags += ' ';
  flags += name + value;
}

}  // namespace

void prepareReaderEngine() {
  // Chromium refuses to start its sandbox as root and takes the whole program down with it. A
  // root session (a bare machine, a container) gets the reader without the sandbox, and is told;
  // mail's scripts stay off either way.
  if (::geteuid() == 0 && qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX")) {
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    std::fputs("Vorel runs as root: the reader's web engine runs without its sandbox.\n", stderr);
  }
  QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
  // Mail needs no GPU: Chromium composites in software and Qt Quick draws its frames with the
  // raster engine, so no GL driver is loaded at all. (No renderer-process limit: a renderer kept
  // across conversations would show one conversation's remote images from its memory cache in the
  // next without asking.)
  addSwitch(flags, "--disable-gpu");
  // Without the sandbox the zygote processes guard nothing; the renderer starts directly.
  if (!qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX") || flags.contains("--no-sandbox"))
    addSwitch(flags, "--no-zygote");
  qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
  if (qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
  // The widgets draw without GL too; on X11 the engine would still probe GLX as it starts and
  // load a GL driver for nothing.
  if (qEnvironmentVariableIsEmpty("QT_XCB_GL_INTEGRATION"))
    qputenv("QT_XCB_GL_INTEGRATION", "none");
  // No Qt::AA_ShareOpenGLContexts: with it the application makes a GL context as it starts, and
  // loading a GL driver then costs the launch more than anything else. The engine draws in
  // software and shares no GL context.
  // Qt 6.4 describes its GL set-up on every start; that is not the user's business.
  QLoggingCategory::setFilterRules("qt.webenginecontext.info=false");
}

void useReaderWeb(MakeReaderWeb make) { linked = make; }

void useDescriptionWeb(MakeDescriptionWeb make) { linkedDescription = make; }

namespace {

// The engine's library, loaded once; null when it cannot load, `failure` then says why.
void* engineLibrary(std::string* failure) {
  static void* library = nullptr;
  static std::string why;
  static bool tried = false;
  if (!tried) {
    tried = true;
    // Beside the program first, then where an install puts it, then wherever the system's
    // loader looks.
    const QByteArray beside =
        (QCoreApplication::applicationDirPath() + "/" + kReaderWebLibrary).toLocal8Bit();
    // Loaded after the application exists, QtWebEngine warns that it wants a shared GL context;
    // it draws in software here and needs none.
    static QtMessageHandler previous = nullptr;
    previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
          if (message.startsWith("Qt WebEngine seems to be initialized from a plugin")) return;
          if (previous) previous(type, context, message);
        });
    // Installed, it is in lib/vorel/ beside bin/.
    const QByteArray installed =
        (QCoreApplication::applicationDirPath() + "/../lib/vorel/" + kReaderWebLibrary)
            .toLocal8Bit();
    library = ::dlopen(beside.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) library = ::dlopen(installed.constData(), RTLD_NOW | RTLD_LOCAL);
    if (!library) library = ::dlopen(kReaderWebLibrary, RTLD_NOW | RTLD_LOCAL);
    qInstallMessageHandler(previous);
    if (!library) {
      const char* error = ::dlerror();
      why = error ? error : "the reader's web engine could not be loaded";
    }
  }
  if (failure) *failure = why;
  return library;
}

// One of the library's makers, or null with the reason in `error`.
template <class Maker>
Maker engineMaker(const char* symbol, std::string* error) {
  std::string failure;
  void* library = engineLibrary(&failure);
  Maker made = nullptr;
  if (library) {
    if (auto* found = ::dlsym(library, symbol))
      made = reinterpret_cast<Maker>(found);
    else
      failure = std::string(kReaderWebLibrary) + " has no " + symbol;
  }
  if (error) *error = failure;
  return made;
}

}  // namespace

MakeReaderWeb readerWeb(std::string* error) {
  if (linked) return linked;
  return engineMaker<MakeReaderWeb>(kReaderWebSymbol, error);
}

MakeDescriptionWeb descriptionWeb(std::string* error) {
  if (linkedDescription) return linkedDescription;
  return engineMaker<MakeDescriptionWeb>(kDescriptionWebSymbol, error);
}

}  // namespace vorel::views
