/*
 * Lets the user add a mail account, from a menu of providers, an IMAP sheet and a sidebar button.
 * A flow belongs to one window and takes a choice from its menu or from the model's request:
 * Google and Microsoft go to the shared sign-in object, IMAP opens the sheet. The sheet copies its
 * fields into a form, redraws from what the form answers, and reports an account or a cancel
 * through one callback. The flow then closes the sheet and hands a new account to the sign-in
 * object, whose status the sidebar button shows.
 */
#include "app/views/accounts/add_account_sheet.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "app/state/mail_list/list_model.h"
#include "app/views/desktop/browser.h"
#include "app/views/kit/view_kit.h"

namespace vorel::views {

namespace {

// The sidebar's menu button: a plus (an hourglass while signing in) and its text.
class MenuButton : public QPushButton {
 public:
  MenuButton(const app::ThemeStore& theme, QWidget* parent) : QPushButton(parent), theme_(theme) {
    setFixedHeight(28);
    setCursor(Qt::PointingHandCursor);
    setFlat(true);
  }
  // A plain field, so setting it repaints nothing: whoever changes it must also call update().
  bool hourglass = false;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Keyboard focus gets the same highlight as the mouse, and a disabled button gets neither.
    const bool hot = isEnabled() && (underMouse() || hasFocus());
    if (hot) painter.fillRect(rect(), tokenColor(theme_, &app::ThemeTokens::hover));
    const QColor ink = tokenColor(theme_, hot ? &app::ThemeTokens::text : &app::ThemeTokens::text3,
                                  isEnabled() ? 1 : 0.7);
    QPen pen(ink, 1.4);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    // At the fixed height of 28 the icon's top is (28 - 16) / 2 = 6, which puts its centre at (18,
    // 14).
    const QRectF icon(10, (height() - 16) / 2.0, 16, 16);
    const QPointF c = icon.center();
    if (hourglass) {
      // One stroke makes both bulbs: the top edge, a diagonal to the bottom left, the bottom edge,
      // and closeSubpath draws the second diagonal back to the start.
      QPainterPath glass;
      glass.moveTo(c.x() - 4.5, c.y() - 6);
      glass.lineTo(c.x() + 4.5, c.y() - 6);
      glass.lineTo(c.x() - 4.5, c.y() + 6);
      glass.lineTo(c.x() + 4.5, c.y() + 6);
      glass.closeSubpath();
      painter.drawPath(glass);
    } else {
      painter.drawLine(QPointF(c.x() - 5.5, c.y()), QPointF(c.x() + 5.5, c.y()));
      painter.drawLine(QPointF(c.x(), c.y() - 5.5), QPointF(c.x(), c.y() + 5.5));
    }
    painter.setFont(font());
    // The text starts 10 past the icon, at 10 + 16 + 10 = 36, and has the rest of the width.
    painter.drawText(QRectF(icon.right() + 10, 0, width() - icon.right() - 10, height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text());
  }

 private:
  const app::ThemeStore& theme_;
};

}  // namespace

// ---- The IMAP sheet.

AddAccountSheet::AddAccountSheet(app::AppModel* model, const app::ThemeStore& theme, Done done,
                                 QWidget* parent)
    : QDialog(parent), form_(model), theme_(theme), done_(std::move(done)) {
  setWindowTitle("Add Account");
  setWindowFlag(Qt::Sheet);
  // Blocks the parent window only, so the program's other windows stay usable while the sheet is
  // up.
  setWindowModality(Qt::WindowModal);
  setFixedWidth(kWidth);
  setFont(uiFont(13));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(14);
  // Keeps the dialog at the layout's own size, so it grows and shrinks as the server rows, the
  // hint and the failure come and go.
  column->setSizeConstraint(QLayout::SetFixedSize);

  title_ = new QLabel("Add an iCloud or IMAP account", this);
  title_->setFont(uiFont(13, QFont::DemiBold));
  column->addWidget(title_);

  fields_ = new QWidget(this);
  // The fixed width less the column's margins of 20 on either side. The hint and the failure use
  // the same width, which also sets where they wrap.
  fields_->setFixedWidth(kWidth - 40);
  auto* grid = new QFormLayout(fields_);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  grid->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
  grid->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  auto field = [this](const char* placeholder) {
    auto* edit = new QLineEdit(fields_);
    edit->setPlaceholderText(placeholder);
    edit->setFixedHeight(26);
    return edit;
  };
  address_ = field("you@icloud.com");
  address_->setInputMethodHints(Qt::ImhEmailCharactersOnly);
  password_ = field("App-specific password");
  password_->setEchoMode(QLineEdit::Password);
  imap_ = field("imap.example.com");
  smtp_ = field("Same as IMAP with smtp");
  imapLabel_ = new QLabel("IMAP server", fields_);
  smtpLabel_ = new QLabel("SMTP server", fields_);
  // The labels keep one width, so the fields stay put when the server rows come and go.
  auto* emailLabel = new QLabel("Email", fields_);
  auto* passwordLabel = new QLabel("Password", fields_);
  for (QLabel* label : {emailLabel, passwordLabel, imapLabel_, smtpLabel_}) {
    label->setFixedWidth(84);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  }
  grid->addRow(emailLabel, address_);
  grid->addRow(passwordLabel, password_);
  grid->addRow(imapLabel_, imap_);
  grid->addRow(smtpLabel_, smtp_);
  column->addWidget(fields_);

  hint_ = new QLabel(this);
  hint_->setTextFormat(Qt::PlainText);
  hint_->setFont(uiFont(11));
  hint_->setWordWrap(true);
  hint_->setFixedWidth(kWidth - 40);
  column->addWidget(hint_);

  failure_ = new QLabel(this);
  // The failure can quote the server's words, so it is shown as plain text: markup in it would
  // otherwise be rendered.
  failure_->setTextFormat(Qt::PlainText);
  failure_->setObjectName("failure");
  failure_->setFont(uiFont(12));
  failure_->setWordWrap(true);
  failure_->setFixedWidth(kWidth - 40);
  failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  column->addWidget(failure_);

  auto* row = new QHBoxLayout;
  row->setSpacing(8);
  working_ = new QWidget(this);
  auto* workingRow = new QHBoxLayout(working_);
  workingRow->setContentsMargins(0, 0, 0, 0);
  workingRow->setSpacing(6);
  workingRow->addWidget(new Spinner(theme_, working_));
  workingText_ = new QLabel("Signing in…", working_);
  workingRow->addWidget(workingText_);
  row->addWidget(working_);
  row->addStretch(1);
  cancel_ = new QPushButton("Cancel", this);
  // Buttons in a dialog are auto-default unless told otherwise, and a focused Cancel would then
  // take Return. This way Return goes to "Add Account".
  cancel_->setAutoDefault(false);
  add_ = new QPushButton("Add Account", this);
  add_->setDefault(true);
  for (auto* button : {cancel_, add_}) {
    button->setFixedHeight(28);
    button->setCursor(Qt::PointingHandCursor);
    row->addWidget(button);
  }
  column->addLayout(row);

  // refresh() reads all four fields and sets the widgets built above, so nothing is connected to
  // it until they exist.
  for (QLineEdit* edit : {address_, password_, imap_, smtp_})
    connect(edit, &QLineEdit::textChanged, this, [this] { refresh(); });
  connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
  connect(add_, &QPushButton::clicked, this, [this] { add(); });
  connections_.push_back(form_.changed().connect([this] { refresh(); }));
  connections_.push_back(theme_.onRedraw([this] { restyle(); }));
  // Colours and states are set once by hand, since the connections above run only on a later
  // change.
  restyle();
  refresh();
  address_->setFocus();
}

AddAccountSheet::~AddAccountSheet() = default;

// Asks whether the row was hidden on purpose, not whether it is on screen, so the answer holds
// before the sheet is shown. refresh() switches the four server widgets together, so one stands
// for all.
bool AddAccountSheet::serverFieldsShown() const { return !imap_->isHidden(); }

void AddAccountSheet::add() {
  if (!form_.ready()) return;
  // The done action may outlive the sheet: a later success still reaches the owner.
  form_.add([done = done_](const client::AccountInfo& account) {
    if (done) done(account);
  });
  // Shows at once the state the form is in after the call, such as the spinner and the locked
  // fields.
  refresh();
}

// Cancel, Escape and the window's close button all end up here. The base class is not called, so
// the sheet does not hide itself: the owner must do it when the callback brings no account.
void AddAccountSheet::reject() {
  if (done_) done_(std::nullopt);
}

// Copies the fields into the form first, because the answers read below depend on them. It runs on
// every edit and on every change the form reports.
void AddAccountSheet::refresh() {
  form_.address = address_->text().toStdString();
  form_.password = password_->text().toStdString();
  form_.imapHost = imap_->text().toStdString();
  form_.smtpHost = smtp_->text().toStdString();
  // Hiding the server rows does not clear them: their text still goes to the form and is there
  // when the rows come back.
  const bool servers = form_.needsServers();
  for (QWidget* w : std::initializer_list<QWidget*>{imap_, smtp_, imapLabel_, smtpLabel_})
    w->setVisible(servers);
  hint_->setText(QString::fromStdString(form_.hint()));
  const auto& failure = form_.failure();
  failure_->setText(failure ? QString::fromStdString(*failure) : QString());
  failure_->setVisible(failure.has_value());
  working_->setVisible(form_.working());
  // The details cannot change during a sign-in. Cancel lies outside this widget, so it still
  // works.
  fields_->setEnabled(!form_.working());
  add_->setEnabled(form_.ready());
}

// Builds the whole style again from the theme's current colours, so it has to run on each theme
// redraw. The order of the arguments must match %1 to %8: %5, for one, is the accent used for
// focus, selection and the default button.
void AddAccountSheet::restyle() {
  const auto token = [this](app::Token t) { return css(tokenColor(theme_, t)); };
  setStyleSheet(
      QString("QDialog { background: %1; }"
              " QLabel { color: %2; } QLabel:disabled { color: %6; }"
              " QLineEdit { background: %3; color: %2; border: 1px solid %4; border-radius: 6px;"
              " padding: 0 8px; selection-background-color: %5; }"
              " QLineEdit:focus { border: 1px solid %5; }"
              " QLineEdit:disabled { color: %6; }"
              " QPushButton { border-radius: 7px; padding: 0 14px; border: 1px solid %4;"
              " background: %7; color: %2; }"
              " QPushButton:default { background: %5; color: %8; border: 1px solid %5; }"
              " QPushButton:disabled { color: %6; background: %3; border: 1px solid %4; }")
          .arg(token(&app::ThemeTokens::raise), token(&app::ThemeTokens::text),
               token(&app::ThemeTokens::fill), token(&app::ThemeTokens::line),
               token(&app::ThemeTokens::accent), token(&app::ThemeTokens::text3),
               token(&app::ThemeTokens::kbd), QString("#ffffff")));
  // These labels carry their own style, which wins over the QLabel colour set for the dialog.
  hint_->setStyleSheet("color: " + token(&app::ThemeTokens::text2));
  workingText_->setStyleSheet("color: " + token(&app::ThemeTokens::text2));
  failure_->setStyleSheet("color: " + css(failureRed(theme_)));
  update();
}

// ---- The flow.

AddAccountFlow::AddAccountFlow(app::AppModel& model, const app::ThemeStore& theme, QWidget* window,
                               bool takesRequests)
    : QObject(window),
      model_(model),
      theme_(theme),
      window_(window),
      signIn_(std::make_unique<app::AccountSignIn>(model)) {
  // showAddAccountMenu() finds the flow in its window by this name, so the two must stay the same.
  setObjectName("addAccountFlow");
  // An opener that is already set is kept, and the desktop's browser is only the fallback.
  if (!signIn_->openURL)
    signIn_->openURL = [](const std::string& url, std::function<void()> failed) {
      return openInBrowser(url, std::move(failed));
    };
  // Windows sharing a model each have a flow, and without this switch all of them would listen for
  // the same request.
  if (!takesRequests) return;
  connections_.push_back(model_.addAccountRequest.observe([this] {
    // Takes a copy, then clears the request before acting on it, so the same choice can be asked
    // for again. Should clearing it call this observer again, that call stops at the empty check.
    const auto request = model_.addAccountRequest.get();
    if (!request) return;
    model_.addAccountRequest.set(std::nullopt);
    // Asked for again while a browser sign-in waits: its browser may never have come up or may
    // be gone, so this one starts afresh.
    if (*request != app::AddAccountChoice::imap) signIn_->cancel();
    choose(*request);
  }));
}

AddAccountFlow::~AddAccountFlow() {
  // The sheet is the window's child, not the flow's, so the flow deletes it here. The pointer is
  // null if the window has already done so.
  if (sheet_) delete sheet_.data();
}

void AddAccountFlow::choose(app::AddAccountChoice choice) {
  switch (choice) {
    case app::AddAccountChoice::google:
      signIn_->start(client::OAuthProvider::google);
      return;
    case app::AddAccountChoice::microsoft:
      signIn_->start(client::OAuthProvider::microsoft);
      return;
    case app::AddAccountChoice::imap:
      break;
  }
  // A sheet that is already open comes to the front with what was typed in it, and no second one
  // is made.
  if (sheet_) {
    sheet_->raise();
    sheet_->activateWindow();
    return;
  }
  // A fresh sheet, with empty fields, each time it opens.
  QPointer<AddAccountFlow> self(this);
  // A login may finish after the flow is gone, so the callback holds a guarded pointer and checks
  // it first. No account means the user cancelled, which only closes the sheet.
  sheet_ = new AddAccountSheet(
      &model_, theme_,
      [self](std::optional<client::AccountInfo> account) {
        if (!self) return;
        self->closeSheet();
        if (account) self->signIn_->added(*account);
      },
      window_);
  sheet_->setAttribute(Qt::WA_DeleteOnClose, false);
  sheet_->show();
  sheet_->raise();
}

// Forgets the sheet before hiding it, so a repeated call does nothing and the next choice opens a
// new one. Deletion waits for the event loop because the call can come from the sheet's own
// button, whose handler is still running.
void AddAccountFlow::closeSheet() {
  if (!sheet_) return;
  AddAccountSheet* sheet = sheet_.data();
  sheet_ = nullptr;
  sheet->hide();
  sheet->deleteLater();
}

void AddAccountFlow::showMenu(QWidget* anchor) {
  // No second sign-in can be started from the menu while one runs.
  if (signIn_->signingIn.get()) return;
  if (menu_) menu_->deleteLater();
  menu_ = new QMenu(anchor ? anchor : window_.data());
  // popup() below returns while the menu is still open, so the menu lives on the heap and deletes
  // itself when it closes.
  menu_->setAttribute(Qt::WA_DeleteOnClose);
  menu_->setFont(uiFont(13));
  // The rounded panel shows nothing of a square window behind its corners.
  menu_->setWindowFlag(Qt::FramelessWindowHint);
  menu_->setWindowFlag(Qt::NoDropShadowWindowHint);
  menu_->setAttribute(Qt::WA_TranslucentBackground);
  const auto token = [this](app::Token t) { return css(tokenColor(theme_, t)); };
  menu_->setStyleSheet(QString("QMenu { background: %1; color: %2; border: 1px solid %3;"
                               " border-radius: 8px; padding: 4px; }"
                               " QMenu::item { padding: 5px 18px 5px 12px; border-radius: 5px; }"
                               " QMenu::item:selected { background: %4; color: white; }")
                           .arg(token(&app::ThemeTokens::raise), token(&app::ThemeTokens::text),
                                token(&app::ThemeTokens::line), token(&app::ThemeTokens::accent)));
  for (app::AddAccountChoice choice : app::allAddAccountChoices) {
    QAction* action = menu_->addAction(QString::fromStdString(std::string(app::menuTitle(choice))));
    connect(action, &QAction::triggered, this, [this, choice] { choose(choice); });
  }
  // Opens under the anchor's lower left corner, or at the mouse pointer when there is no anchor.
  const QPoint at = anchor ? anchor->mapToGlobal(QPoint(0, anchor->height())) : QCursor::pos();
  menu_->popup(at);
}

// Looks for the flow in the anchor's own window, so the sheet opens over the window that was
// clicked. Without an anchor or a flow nothing happens.
void showAddAccountMenu(QWidget* anchor) {
  if (!anchor) return;
  QWidget* window = anchor->window();
  if (auto* flow = window->findChild<AddAccountFlow*>("addAccountFlow")) flow->showMenu(anchor);
}

// ---- The sidebar's button.

AddAccountButton::AddAccountButton(app::AppModel& model, const app::ThemeStore& theme,
                                   AddAccountFlow& flow, QWidget* parent)
    : QWidget(parent), model_(model), theme_(theme), flow_(flow) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(10, 6, 10, 10);
  column->setSpacing(6);
  button_ = new MenuButton(theme_, this);
  button_->setObjectName("addAccount");
  button_->setFont(uiFont(13, QFont::Medium));
  column->addWidget(button_);
  status_ = new QLabel(this);
  status_->setTextFormat(Qt::PlainText);
  status_->setFont(uiFont(11));
  status_->setWordWrap(true);
  status_->setContentsMargins(10, 0, 4, 0);
  column->addWidget(status_);
  cancel_ = new QPushButton("Cancel Sign-in", this);
  cancel_->setObjectName("cancelSignIn");
  cancel_->setFlat(true);
  cancel_->setFont(uiFont(11.5));
  cancel_->setCursor(Qt::PointingHandCursor);
  column->addWidget(cancel_, 0, Qt::AlignLeft);
  connect(button_, &QPushButton::clicked, this, [this] { flow_.showMenu(button_); });
  // One button with two jobs: it cancels a running sign-in, and afterwards dismisses the failure.
  // Dismissing is remembered only in this widget; the sign-in object still reports the failure.
  connect(cancel_, &QPushButton::clicked, this, [this] {
    if (flow_.signIn().signingIn.get()) {
      flow_.signIn().cancel();
    } else {
      dismissed_ = true;
      this->refresh();
    }
  });
  auto refresh = [this] { this->refresh(); };
  // Whatever refresh() reads is observed here. The theme is among them because the button and the
  // labels take their colours from it.
  connections_.push_back(model_.list().accounts.observe(refresh));
  connections_.push_back(flow_.signIn().signingIn.observe(refresh));
  connections_.push_back(flow_.signIn().status.observe(refresh));
  connections_.push_back(flow_.signIn().failed.observe(refresh));
  connections_.push_back(theme_.onRedraw(refresh));
  this->refresh();
}

void AddAccountButton::refresh() {
  const bool signing = flow_.signIn().signingIn.get();
  auto* button = static_cast<MenuButton*>(button_);
  button->hourglass = signing;
  button->setText(signing ? "Signing in…" : "Add Account");
  button->setEnabled(!signing);
  const auto& status = flow_.signIn().status.get();
  status_->setText(status ? QString::fromStdString(*status) : QString());
  status_->setVisible(status.has_value());
  status_->setStyleSheet("color: " + css(tokenColor(theme_, &app::ThemeTokens::text3)));
  // With accounts in the sidebar the area comes only for a sign-in started from the palette or
  // the menu bar: while it runs, and after it failed until the failure is dismissed.
  const bool none = model_.list().accounts.get().empty();
  // A new sign-in brings the area back, so an earlier dismissal does not hide the next failure.
  if (signing) dismissed_ = false;
  // With one account and a failed sign-in this is true, and the area shows "Dismiss"; pressing it
  // sets dismissed_, and the whole area hides. With no accounts it is false: the area stays for
  // its "Add Account" button, and there is nothing to dismiss.
  const bool failure = !none && !signing && flow_.signIn().failed.get() && !dismissed_;
  cancel_->setText(signing ? "Cancel Sign-in" : "Dismiss");
  cancel_->setVisible(signing || failure);
  cancel_->setStyleSheet(
      "QPushButton { color: " + css(tokenColor(theme_, &app::ThemeTokens::accent)) +
      "; border: none; padding: 0 10px; text-align: left; }");
  setVisible(none || signing || failure);
  button->update();
}

}  // namespace vorel::views
