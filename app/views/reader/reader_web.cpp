// The reader's web engine side, built as a library of its own that the program loads when the
// reader first needs it (reader_engine.h): the web view with the reader's context menu, and the
// maker the reader view calls.
#include <QChildEvent>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QNativeGestureEvent>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineView>
#include <QWheelEvent>

#include "app/views/reader/reader_engine.h"
#include "app/views/reader/reader_page.h"
#include "app/views/reader/reader_view.h"

namespace vorel::views {

namespace {

// Keeps a web view at the scale the reader gives it: Ctrl with the wheel and a touchpad's pinch
// would zoom the page. The engine draws into a child widget it makes later, which is watched too.
class NoZoom final : public QObject {
 public:
  explicit NoZoom(QWidget* view) : QObject(view) { watch(view); }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::ChildAdded:
        if (QObject* child = static_cast<QChildEvent*>(event)->child(); child->isWidgetType())
          watch(child);
        return false;
      case QEvent::Wheel:
        return static_cast<QWheelEvent*>(event)->modifiers().testFlag(Qt::ControlModifier);
      case QEvent::NativeGesture: {
        const auto gesture = static_cast<QNativeGestureEvent*>(event)->gestureType();
        return gesture == Qt::ZoomNativeGesture || gesture == Qt::SmartZoomNativeGesture;
      }
      default:
        return false;
    }
  }

 private:
  void watch(QObject* object) {
    object->installEventFilter(this);
    for (QObject* child : object->children())
      if (child->isWidgetType()) watch(child);
  }
};

// Before the engine starts: a pinch on a touch screen, which the engine reads from the touches
// itself, does not zoom either.
void noPinchZoom() {
  static const bool once = [] {
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    if (!flags.contains("--disable-pinch"))
      qputenv("QTWEBENGINE_CHROMIUM_FLAGS",
              (flags.isEmpty() ? "" : flags + " ") + "--disable-pinch");
    return true;
  }();
  (void)once;
}

}  // namespace

// The web view with the reader's own context menu.
class ReaderView::WebView final : public QWebEngineView {
 public:
  WebView(ReaderView* owner) : QWebEngineView(owner), owner_(owner) {
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::DefaultContextMenu);
  }

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override {
    QMenu menu(this);
    const auto* request = lastContextMenuRequest();
    const QUrl link = request ? request->linkUrl() : QUrl();
    auto& links = owner_->reader_->links();
    if (link.isValid() && !link.isEmpty()) {
      menu.addAction("Open Link…", [&links, link] { links.confirmOpen(link); });
      menu.addAction("Copy Link", [link] {
        QGuiApplication::clipboard()->setText(link.toString(QUrl::FullyEncoded));
      });
      menu.addSeparator();
    }
    menu.addAction("Copy", [this] { page()->triggerAction(QWebEnginePage::Copy); });
    const auto& thread = owner_->thread_;
    if (thread) {
      const QString sender = QString::fromStdString(thread->imageSender);
      const bool trusted = owner_->trustOverride_.value_or(thread->imagesTrusted);
      if (thread->remoteImages > 0 && !owner_->remoteAllowed()) {
        menu.addAction("Load Images", [o = owner_] { o->loadImages(); });
        if (!sender.isEmpty()) {
          menu.addAction("Always Load Images from " + sender,
                         [o = owner_] { o->trustSender(true); });
        }
      } else if (trusted && !sender.isEmpty()) {
        menu.addAction("Stop Loading Images from " + sender,
                       [o = owner_] { o->trustSender(false); });
      }
    }
    menu.exec(event->globalPos());
  }

 private:
  ReaderView* owner_;
};

}  // namespace vorel::views

extern "C" void vorel_make_reader_web(vorel::views::ReaderView* owner,
                                      vorel::views::ReaderEngineParts* made) {
  using namespace vorel::views;
  // The engine takes its schemes only before it starts, which the first profile does.
  registerReaderSchemes();
  noPinchZoom();
  made->page = new ReaderPage();
  auto* web = new ReaderView::WebView(owner);
  new NoZoom(web);
  web->setPage(made->page->page());
  made->web = web;
  made->widget = web;
}

extern "C" void vorel_make_description_web(QWidget* parent, vorel::views::ReaderEngineParts* made) {
  using namespace vorel::views;
  registerReaderSchemes();
  noPinchZoom();
  made->page = new ReaderPage();
  auto* web = new QWebEngineView(parent);
  new NoZoom(web);
  web->setAcceptDrops(false);
  // Copying is the keyboard's; a description offers no menu of its own.
  web->setContextMenuPolicy(Qt::NoContextMenu);
  web->setPage(made->page->page());
  made->web = web;
  made->widget = web;
}
