// The reader's web engine lives in a library of its own, loaded when the reader first needs it:
// linked into the program, QtWebEngine's libraries and the GL context it sets up would cost every
// launch hundreds of milliseconds and tens of megabytes before the list is drawn.
#pragma once

#include <string>

class QWebEngineView;
class QWidget;

namespace vorel::views {

class ReaderPage;
class ReaderView;

// What the engine makes for a reader view: the page, and the web view showing it (a child of the
// view, owned by it).
struct ReaderEngineParts {
  ReaderPage* page = nullptr;
  QWebEngineView* web = nullptr;
  QWidget* widget = nullptr;
};
using MakeReaderWeb = void (*)(ReaderView* owner, ReaderEngineParts* made);
// What it makes for another host of core-made HTML (the event detail's description): the page
// and a plain web view, a child of `parent`.
using MakeDescriptionWeb = void (*)(QWidget* parent, ReaderEngineParts* made);

// The engine's environment: Chromium's switches, the sandbox as root, Qt Quick's renderer. Call it
// once, before the QApplication exists (the program's main and the benches do).
void prepareReaderEngine();

// The engine's maker: the one a program linked in (useReaderWeb), else the library beside the
// program, loaded now. Null when it cannot load; `error` then says why.
MakeReaderWeb readerWeb(std::string* error = nullptr);
// Programs that link the engine in (the web tests) hand its maker over here.
void useReaderWeb(MakeReaderWeb make);
// The same for a description page.
MakeDescriptionWeb descriptionWeb(std::string* error = nullptr);
void useDescriptionWeb(MakeDescriptionWeb make);

// The library's file name and its maker's symbol.
inline constexpr char kReaderWebLibrary[] = "libvorel_reader_web.so";
inline constexpr char kReaderWebSymbol[] = "vorel_make_reader_web";
inline constexpr char kDescriptionWebSymbol[] = "vorel_make_description_web";

}  // namespace vorel::views

// The maker in the engine's library; programs that link the engine in may call it directly.
extern "C" void vorel_make_reader_web(vorel::views::ReaderView* owner,
                                      vorel::views::ReaderEngineParts* made);
extern "C" void vorel_make_description_web(QWidget* parent, vorel::views::ReaderEngineParts* made);
