// Adding a mail account from the main window: the "Add Account" menu (Google and Microsoft 365
// through the browser, iCloud or IMAP through a sheet), the sheet itself, and the button the
// sidebar shows while there is no account.
#pragma once

#include <QDialog>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "platform/observe/observe.h"

class QLabel;
class QLineEdit;

class QPushButton;

namespace vorel::views {

// The sheet that adds an iCloud or IMAP account from an address and a password. `done` gets the
// new account on success and none on Cancel; the owner closes the sheet then.
class AddAccountSheet : public QDialog {
  Q_OBJECT

 public:
  using Done = std::function<void(std::optional<client::AccountInfo>)>;
  AddAccountSheet(app::AppModel* model, const app::ThemeStore& theme, Done done,
                  QWidget* parent = nullptr);
  ~AddAccountSheet() override;

  static constexpr int kWidth = 420;

  app::ImapAccountForm& form() { return form_; }
  QLineEdit* addressField() const { return address_; }
  QLineEdit* passwordField() const { return password_; }
  QLineEdit* imapField() const { return imap_; }
  QLineEdit* smtpField() const { return smtp_; }
  QPushButton* addButton() const { return add_; }
  QPushButton* cancelButton() const { return cancel_; }
  QLabel* hintLabel() const { return hint_; }
  QLabel* failureLabel() const { return failure_; }
  QWidget* workingRow() const { return working_; }
  QWidget* formArea() const { return fields_; }
  bool serverFieldsShown() const;

  void add();
  void reject() override;

 private:
  void refresh();
  void restyle();

  app::ImapAccountForm form_;
  const app::ThemeStore& theme_;
  Done done_;
  QWidget* fields_;
  QLineEdit* address_;
  QLineEdit* password_;
  QLineEdit* imap_;
  QLineEdit* smtp_;
  QLabel* imapLabel_;
  QLabel* smtpLabel_;
  QLabel* title_;
  QLabel* hint_;
  QLabel* failure_;
  QWidget* working_;
  QLabel* workingText_;
  QPushButton* cancel_;
  QPushButton* add_;
  std::vector<platform::Signal::Connection> connections_;
};

// The main window's way of adding accounts: the menu, the browser sign-in and the IMAP sheet. A
// child of the main window; the palette reaches it through AppModel::addAccountRequest.
class AddAccountFlow : public QObject {
  Q_OBJECT

 public:
  // With `takesRequests` the flow answers the palette's AppModel::addAccountRequest; only the
  // main window's does.
  AddAccountFlow(app::AppModel& model, const app::ThemeStore& theme, QWidget* window,
                 bool takesRequests = true);
  ~AddAccountFlow() override;

  app::AccountSignIn& signIn() { return *signIn_; }
  // The IMAP sheet while it is up.
  AddAccountSheet* sheet() const { return sheet_; }
  // The menu last shown, while it lives.
  QMenu* menu() const { return menu_; }

  void choose(app::AddAccountChoice choice);
  // Pops the menu up under `anchor`; does nothing while a sign-in runs.
  void showMenu(QWidget* anchor);

 private:
  void closeSheet();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  QPointer<QWidget> window_;
  std::unique_ptr<app::AccountSignIn> signIn_;
  QPointer<AddAccountSheet> sheet_;
  QPointer<QMenu> menu_;
  std::vector<platform::Signal::Connection> connections_;
};

// Pops the "Add Account" menu up under `anchor`, for the window `anchor` lies in; the menu bar
// and the sidebar call it.
void showAddAccountMenu(QWidget* anchor);

// The sidebar's "Add Account" button with the status line under it, shown while there is no
// account, and with accounts while a sign-in runs or after it failed: a plus and "Add Account",
// or an hourglass and "Signing in…" (disabled) while a sign-in runs.
class AddAccountButton : public QWidget {
  Q_OBJECT

 public:
  AddAccountButton(app::AppModel& model, const app::ThemeStore& theme, AddAccountFlow& flow,
                   QWidget* parent = nullptr);

  QPushButton* button() const { return button_; }
  QLabel* statusLabel() const { return status_; }
  // Shown while a browser sign-in runs: stops waiting for it. With accounts, after a failure, it
  // reads "Dismiss" and puts the area away.
  QPushButton* cancelButton() const { return cancel_; }

 private:
  void refresh();

  app::AppModel& model_;
  const app::ThemeStore& theme_;
  AddAccountFlow& flow_;
  QPushButton* button_;
  QLabel* status_;
  QPushButton* cancel_;
  bool dismissed_ = false;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace vorel::views
