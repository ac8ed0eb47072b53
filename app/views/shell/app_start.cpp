/*
 * Takes the program from an empty screen to a main window over a model. openMain shows the start
 * window and, once it has painted or a second has passed, calls run, which either makes the model
 * on the spot or opens the core on a worker thread. The worker's answer is queued to inbox_ and
 * comes back through opened; both routes end in finish, which puts up the main window or shows the
 * failure and allows another try. HeldEvents keeps what the core reports before the model listens.
 * claimFolder comes earlier, and openCoreIn turns its failure text into an ordinary failed start.
 */
#include "app/views/shell/app_start.h"

#include <QDebug>
#include <QLabel>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "app/state/shell/app_model.h"
#include "app/state/shell/data_folder.h"
#include "app/state/theme/theme_store.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/main_window.h"
#include "platform/defaults/defaults.h"
#include "platform/instance/instance.h"

namespace vorel::views {

StartSpinner::StartSpinner(const app::ThemeStore& theme, QWidget* parent)
    : QWidget(parent), theme_(theme), turns_(new Turning(this, [this] { update(); })) {
  setFixedSize(24, 24);
}

bool StartSpinner::turning() const { return turns_->running(); }
int StartSpinner::angle() const { return turns_->angle(); }

// The turning follows visibility, so a spinner on a hidden page or in a closed window asks for no
// repaints.
void StartSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  turns_->setRunning(true);
}

void StartSpinner::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  turns_->setRunning(false);
}

void StartSpinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double side = std::min(width(), height());
  p.translate(width() / 2.0, height() / 2.0);
  for (int i = 0; i < 12; ++i) {
    // Age counts the steps since the turn passed spoke i. At angle 90 the step is 3: spoke 3 has
    // age 0 and full strength, spoke 2 has age 1 and 12/13, spoke 4 has (3 - 4 + 12) % 12 = 11 and
    // 2/13. Adding 12 keeps the remainder from going negative when i is ahead of the step.
    const int age = (turns_->angle() / 30 - i + 12) % 12;
    p.setPen(QPen(tokenColor(theme_, &app::ThemeTokens::text2, 1.0 - age / 13.0), 2.0,
                  Qt::SolidLine, Qt::RoundCap));
    // With a side of 24 the spoke runs from 10.5 to 6 above the centre; the 1.5 inset leaves room
    // for the round cap of a pen 2 wide.
    p.drawLine(QPointF(0, -side / 2 + 1.5), QPointF(0, -side / 4));
    p.rotate(30);
  }
}

StartWindow::StartWindow(const app::ThemeStore& theme) : theme_(theme) {
  setWindowTitle("Vorel");
  setMinimumSize(MainWindow::kMinWidth, MainWindow::kMinHeight);
  resize(MainWindow::kDefaultWidth, MainWindow::kDefaultHeight);
  stack_ = new QStackedWidget(this);
  setCentralWidget(stack_);

  auto* starting = new QWidget(stack_);
  auto* column = new QVBoxLayout(starting);
  indicator_ = new StartSpinner(theme_, starting);
  indicator_->setObjectName("startingIndicator");
  indicator_->setAccessibleName("Starting");
  column->addStretch(1);
  column->addWidget(indicator_, 0, Qt::AlignCenter);
  column->addStretch(1);
  // Pages are chosen by number later: this one is 0 and the failure label is 1, so the order of
  // the addWidget calls matters.
  stack_->addWidget(starting);

  failure_ = new QLabel(stack_);
  failure_->setObjectName("startFailure");
  // The reason can hold text from outside, such as a path or a core error, so it is shown
  // literally and not read as rich text.
  failure_->setTextFormat(Qt::PlainText);
  failure_->setWordWrap(true);
  failure_->setMargin(40);
  failure_->setAlignment(Qt::AlignCenter);
  failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  stack_->addWidget(failure_);
  // Has to follow the creation of failure_, whose font it sets.
  restyle();
}

void StartWindow::restyle() {
  QPalette colours = palette();
  colours.setColor(QPalette::Window, tokenColor(theme_, &app::ThemeTokens::bg));
  colours.setColor(QPalette::WindowText, tokenColor(theme_, &app::ThemeTokens::text));
  setPalette(colours);
  failure_->setFont(uiFont(13));
}

void StartWindow::whenDrawn(std::function<void()> drawn) { drawn_ = std::move(drawn); }

// The callback is moved out of drawn_ as it is queued, so later paints do not queue it again. The
// window is the timer's context: if it is destroyed first, the call is dropped.
void StartWindow::paintEvent(QPaintEvent* event) {
  QMainWindow::paintEvent(event);
  // Once this frame is on its way to the screen.
  if (drawn_) QTimer::singleShot(0, this, std::exchange(drawn_, nullptr));
}

void StartWindow::showStarting() {
  restyle();
  stack_->setCurrentIndex(0);
}

void StartWindow::showFailure(const std::string& text) {
  restyle();
  failure_->setText(QString::fromStdString(text));
  stack_->setCurrentIndex(1);
}

// Holds the core's events from its opening, off the main thread, until the model's own listener
// takes them over, in order.
class HeldEvents final : public client::CoreListener {
 public:
  // Forwards while still holding the lock, so an event arriving during handTo waits until the
  // backlog is delivered. The receiving listener must not call back into this object on the same
  // thread, as the mutex is not recursive.
  void onEvent(client::CoreEvent event) override {
    std::lock_guard lock(mutex_);
    if (to_) return to_->onEvent(std::move(event));
    held_.push_back(std::move(event));
  }
  void handTo(std::shared_ptr<client::CoreListener> to) {
    std::lock_guard lock(mutex_);
    for (auto& event : held_) to->onEvent(std::move(event));
    held_.clear();
    to_ = std::move(to);
  }

 private:
  std::mutex mutex_;
  std::vector<client::CoreEvent> held_;
  std::shared_ptr<client::CoreListener> to_;
};

// Leaves open_ empty, which is how run knows to call create_ directly.
AppStart::AppStart(app::ThemeStore& theme, Create create,
                   std::function<void(app::AppModel&, MainWindow&)> ready)
    : theme_(theme), create_(std::move(create)), ready_(std::move(ready)) {}

AppStart::AppStart(app::ThemeStore& theme, OpenCore open, CreateOver create,
                   std::function<void(app::AppModel&, MainWindow&)> ready)
    : theme_(theme),
      ready_(std::move(ready)),
      open_(std::move(open)),
      createOver_(std::move(create)),
      inbox_(std::make_unique<QObject>()) {}

AppStart::~AppStart() {
  // An opening still under way ends first; its answer, posted to the inbox, is dropped with it.
  if (opening_.joinable()) opening_.join();
  inbox_.reset();
  delete settings_.data();
  // Goes before model_, which it was built over and which is destroyed with the members after this
  // body.
  main_.reset();
  start_.reset();
}

QMainWindow* AppStart::window() const {
  if (main_) return main_.get();
  return start_.get();
}

void AppStart::openMain() {
  if (!model_ && !start_) {
    start_ = std::make_unique<StartWindow>(theme_);
    // Where the main window was last: it takes the start window's place there.
    if (frames_) {
      if (const auto saved = frames_->text(MainWindow::kFrameName))
        start_->restoreGeometry(QByteArray::fromBase64(QByteArray::fromStdString(*saved)));
    }
  }
  QMainWindow* shown = window();
  if (shown->isMinimized()) shown->showNormal();
  shown->show();
  shown->raise();
  shown->activateWindow();
  // A failed start has cleared starting_ and left no model, so opening the window again gets past
  // this line and retries.
  if (model_ || starting_) return;
  starting_ = true;
  start_->showStarting();
  // On the next turn, so the window shows Starting before the core's opening holds the thread.
  // The window system shows the window a little after it is asked to: opening the core before
  // then would leave it unpainted, black, for as long as the opening takes. So the start waits
  // until the window has been drawn once, a second at most.
  const uint64_t attempt = ++attempt_;
  // The paint and the timer share this closure, and the first to fire wins. On the first start
  // attempt is 1: the winner raises attempt_ to 2, so the other finds 1 != 2 and returns. A retry
  // then takes 3, which a leftover timer cannot match.
  const auto once = [this, attempt] {
    if (attempt != attempt_ || !starting_ || model_) return;
    ++attempt_;
    run();
  };
  start_->whenDrawn(once);
  QTimer::singleShot(1000, start_.get(), once);
}

void AppStart::run() {
  if (open_) {
    // Assigning over a std::thread that is still joinable would terminate the program, so a
    // finished earlier attempt is joined first.
    if (opening_.joinable()) opening_.join();
    // New for each attempt, so events from a failed opening do not reach the model of a later one.
    held_ = std::make_shared<HeldEvents>();
    opening_ =
        std::thread([this, open = open_, held = held_, inbox = QPointer<QObject>(inbox_.get())] {
          std::shared_ptr<client::CoreApi> core;
          std::string failure;
          // An exception leaving a thread's function would end the program, so the failure travels
          // back as text, with a null core to mark it.
          try {
            core = open(held);
          } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "the core could not be opened";
          }
          // Queued, so opened runs on the thread inbox_ lives on, where the widgets may be
          // touched.
          QMetaObject::invokeMethod(
              inbox.data(), [this, core, failure] { opened(core, failure); }, Qt::QueuedConnection);
        });
    return;
  }
  finish(create_());
}

void AppStart::finish(std::expected<std::unique_ptr<app::AppModel>, std::string> made) {
  starting_ = false;
  if (!made) {
    start_->showFailure(app::openFailureText(made.error()));
    return;
  }
  model_ = std::move(*made);
  main_ = std::make_unique<MainWindow>(*model_, theme_);
  if (settings_) delete settings_.data();  // one without a model; the main window opens its own
  // Read before the swap: if the start window was closed meanwhile, the main window is made but
  // not put in front of the user. When it is shown, openMain finds model_ set and starts nothing.
  const bool shown = start_->isVisible();
  if (ready_) ready_(*model_, *main_);
  if (shown) openMain();
  // Let go of after this turn: the start task runs in its timer.
  start_->hide();
  start_.release()->deleteLater();
}

void AppStart::opened(std::shared_ptr<client::CoreApi> core, std::string failure) {
  if (opening_.joinable()) opening_.join();
  if (!core) {
    starting_ = false;
    start_->showFailure(app::openFailureText(failure));
    return;
  }
  // The model takes the opened core where it would have opened one, and its events with it.
  finish(createOver_(
      [core, held = held_](const std::string&, std::shared_ptr<client::CoreListener> listener) {
        // Replays the held events before the core is returned, so the model's listener gets them
        // ahead of anything newer.
        held->handTo(std::move(listener));
        return core;
      }));
}

void AppStart::openSettings(UpdateChecker* updater) {
  if (main_) return main_->openSettings();
  // The window deletes itself on close, which empties the QPointer. A call while it is open
  // presents the same window; one after that builds another.
  if (!settings_) {
    settings_ = new SettingsWindow(nullptr, theme_, updater, nullptr, frames_);
    settings_->setAttribute(Qt::WA_DeleteOnClose);
  }
  settings_->present();
}

// Defined here, where Owner is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
FolderClaim::FolderClaim() = default;
FolderClaim::FolderClaim(std::unique_ptr<platform::instance::Owner> owner, std::string failure)
    : owner(std::move(owner)), failure(std::move(failure)) {}
FolderClaim::FolderClaim(FolderClaim&&) noexcept = default;
FolderClaim& FolderClaim::operator=(FolderClaim&&) noexcept = default;
FolderClaim::~FolderClaim() = default;

// A folder that cannot be claimed is still a value, with no owner and a reason, so the program
// goes on and can show it. Only a launch handed to a running process gives the unexpected exit
// code, 0.
std::expected<FolderClaim, int> claimFolder(const std::filesystem::path& folder,
                                            const std::filesystem::path& sockets,
                                            const std::vector<std::string>& words) {
  auto claimed = platform::instance::claim(folder, sockets, words);
  if (!claimed) return FolderClaim{nullptr, claimed.error()};
  if (std::holds_alternative<platform::instance::HandedOver>(*claimed)) return std::unexpected(0);
  auto instance = std::move(std::get<std::unique_ptr<platform::instance::Owner>>(*claimed));
  // Not listening is only logged: the claim itself holds and the launch continues.
  if (!instance->listening()) {
    qWarning().noquote() << "Later launches cannot reach this one:"
                         << QString::fromStdString(instance->why_not_listening());
  }
  return FolderClaim{std::move(instance), {}};
}

AppStart::OpenCore openCoreIn(std::string folder, std::string claimFailure) {
  return [folder = std::move(folder),
          claimFailure = std::move(claimFailure)](std::shared_ptr<client::CoreListener> listener) {
    // Thrown when the opening runs, not when this function is called, so run catches it like any
    // failure of the core.
    if (!claimFailure.empty()) throw std::runtime_error(claimFailure);
    return std::shared_ptr<client::CoreApi>(client::Core::open(folder, std::move(listener)));
  };
}

}  // namespace vorel::views
