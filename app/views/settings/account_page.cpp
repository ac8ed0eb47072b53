// The page of one mail account: its identity, its signature (saved as the user types), its
// servers for IMAP accounts or a fresh browser sign-in for the others, which of its folders the
// sidebar shows, and removing it. Identity and server edits collect in a draft that the save bar
// sends; the core checks them against the servers before it keeps them.
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/settings/calendar_switches.h"
#include "app/state/settings/page_rules.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "app/views/shell/toast_view.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

using client::AccountSettingsInfo;
using client::ConnectionSecurity;
using client::SmtpLogin;

// The signature, loaded when shown and saved 0.6 s after the last edit and when it goes away.
// A load that failed does not count as loaded, so an empty editor never replaces a stored
// signature the page could not read.
class SignatureEditor : public RichTextEditor {
 public:
  // Loads the stored signature before textEdited is connected, so filling the editor cannot
  // schedule a save. If the read throws, the editor is disabled and loaded_ stays false, which
  // blocks both the delayed save and the one in the destructor.
  SignatureEditor(app::AppModel& model, const app::ThemeStore& theme, int64_t account,
                  QWidget* parent)
      : RichTextEditor(theme, parent), model_(model), account_(account) {
    setObjectName("signatureEditor");
    setCore(&model.core());
    setFontSize(13);
    settingsEditor(this, 96);
    try {
      load(model.core().signature(account));
      loaded_ = true;
    } catch (const std::exception& caught) {
      app::logFailure("signature", caught);
      setEnabled(false);
    }
    connect(this, &RichTextEditor::textEdited, this, [this](const std::string&) { schedule(); });
  }
  // Leaving writes the text once more, whether or not a delayed save already ran: one that
  // failed is tried again here. A save still waiting runs all the same when its wait ends.
  ~SignatureEditor() override {
    // text() still works here because the RichTextEditor base is destroyed only after this body
    // has run.
    if (loaded_) store(model_, account_, text());
  }

 private:
  // Static, with all it needs passed in, because the delayed save may call it when the editor no
  // longer exists. Failures are logged and not thrown, which also keeps exceptions from leaving
  // the destructor.
  static void store(app::AppModel& model, int64_t account, const std::string& text) {
    try {
      model.core().setSignature(account, text);
    } catch (const std::exception& caught) {
      app::logFailure("setSignature", caught);
      // The text stays in the editor; a later edit tries again.
    }
  }
  void schedule() {
    if (!loaded_) return;
    // Each edit drops the previous wait and starts a new one. Edits at 0 ms and 400 ms therefore
    // give one save, at 1000 ms, with the text of the second edit.
    pending_.cancel();
    *latest_ = text();
    // The model outlives every settings page; the wait does not depend on this editor.
    pending_ = model_.environment().main->after(
        std::chrono::milliseconds(600), [&model = model_, account = account_, latest = latest_] {
          store(model, account, *latest);
        });
  }

  app::AppModel& model_;
  int64_t account_;
  bool loaded_ = false;
  platform::Task pending_;
  // The text the waiting save writes.
  std::shared_ptr<std::string> latest_ = std::make_shared<std::string>();
};

class AccountPage : public QWidget {
 public:
  // Reads the stored settings first, since every later step needs them. If that throws, the page
  // shows only the error and returns early: no save bar, no fields and no observers exist.
  // Otherwise the scroll area and bar must be made before build and refreshBar, which use them
  // without a check.
  AccountPage(const app::AccountSection& section, const PageContext& c, QWidget* parent)
      : QWidget(parent),
        c_(c),
        section_(section),
        imap_(section.account.kind == client::AccountKind::imap) {
    setObjectName("accountPage");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    try {
      saved_ = c_.model.core().accountSettings(section_.account.id);
      // The draft starts equal to the saved copy. The page counts as changed as soon as the two
      // differ.
      draft_ = *saved_;
      if (imap_) savedCaldav_ = c_.model.core().caldavUrl(section_.account.id).value_or("");
      caldavDraft_ = savedCaldav_;
    } catch (const std::exception& error) {
      auto* scroll = new SettingsScroll(this);
      auto* failed = new QLabel(
          QString("Vorel could not read this account's settings: ") + error.what(), this);
      // Plain text keeps QLabel from reading markup in the error message as rich text.
      failed->setTextFormat(Qt::PlainText);
      failed->setWordWrap(true);
      failed->setProperty("kit", "faint");
      scroll->add(failed);
      column->addWidget(scroll);
      return;
    }
    scroll_ = new SettingsScroll(this);
    column->addWidget(scroll_, 1);
    bar_ = new SaveBar(
        c_.theme, [this] { revert(); }, [this] { save(); }, this);
    bar_->setObjectName("saveBar");
    column->addWidget(bar_);
    build();
    refreshBar();
    // A sync that fails or recovers while the page is open shows in the sign-in row at once.
    if (!imap_)
      connections_.push_back(c_.model.list().syncErrors.observe([this] { showSyncState(); }));
    connections_.push_back(c_.model.list().accounts.observe([this] { followAccounts(); }));
  }

 private:
  // Makes a line edit tied to one string member of the draft. textEdited fires only for typing,
  // not for setText, so filling a field from code never writes back to the draft. Typing also
  // clears the last message, which spoke of the earlier values.
  QLineEdit* field(const QString& name, std::string AccountSettingsInfo::*member, int width = 260) {
    auto* edit = new QLineEdit(QString::fromStdString(draft_.*member));
    edit->setObjectName(name);
    settingsField(edit, width);
    connect(edit, &QLineEdit::textEdited, this, [this, member](const QString& text) {
      draft_.*member = text.toStdString();
      message_.reset();
      refreshBar();
    });
    return edit;
  }
  // Like field, but for a port number. The draft always holds the clamped value while the user
  // types, and the field itself is corrected only when editing ends, so the text does not jump
  // under the cursor.
  QLineEdit* portField(const QString& name, uint16_t AccountSettingsInfo::*member) {
    auto* edit = new QLineEdit(QString::number(draft_.*member));
    edit->setObjectName(name);
    // The pattern also accepts an empty field and a lone minus sign. That matters because
    // QLineEdit sends editingFinished only for acceptable input, and that signal puts the draft's
    // number back. Seven digits at most keep toLongLong far from overflow.
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression("-?[0-9]{0,7}"), edit));
    settingsField(edit, 80);
    connect(edit, &QLineEdit::textEdited, this, [this, member](const QString& text) {
      // Text that is no number, such as an empty field, gives 0 from toLongLong, and clampPort
      // decides which port that becomes.
      draft_.*member = app::clampPort(text.toLongLong());
      message_.reset();
      refreshBar();
    });
    connect(edit, &QLineEdit::editingFinished, this,
            [this, edit, member] { edit->setText(QString::number(draft_.*member)); });
    // Remembered so that securityMenu can refresh the port fields after a change of security.
    ports_.push_back({edit, member});
    return edit;
  }
  // A password field that writes into one of the page's own strings instead of the draft. An empty
  // string means the password is left as it is. The field starts from that string, so a password
  // typed but not yet saved survives a rebuild of the page.
  QLineEdit* secret(const QString& name, std::string* into, const QString& placeholder) {
    auto* edit = new QLineEdit(QString::fromStdString(*into));
    edit->setObjectName(name);
    edit->setEchoMode(QLineEdit::Password);
    edit->setPlaceholderText(placeholder);
    settingsField(edit, 260);
    connect(edit, &QLineEdit::textEdited, this, [this, into](const QString& text) {
      *into = text.toStdString();
      refreshBar();
    });
    return edit;
  }
  // Each entry carries its enum value as item data, so selection and reading do not depend on the
  // order of the entries. activated fires only on a choice by the user, so setting the current
  // index here does not touch the draft.
  QComboBox* securityMenu(const QString& name, app::MailServer server) {
    auto* menu = new QComboBox;
    menu->setObjectName(name);
    menu->addItem("SSL/TLS", int(ConnectionSecurity::tls));
    menu->addItem("STARTTLS", int(ConnectionSecurity::startTls));
    menu->addItem("None", int(ConnectionSecurity::plain));
    settingsMenu(menu);
    const auto current =
        server == app::MailServer::incoming ? draft_.imapSecurity : draft_.smtpSecurity;
    menu->setCurrentIndex(menu->findData(int(current)));
    connect(menu, &QComboBox::activated, this, [this, menu, server] {
      app::chooseSecurity(draft_, server,
                          static_cast<ConnectionSecurity>(menu->currentData().toInt()));
      message_.reset();
      // chooseSecurity gets the whole draft and may change more than the security value, so both
      // port fields are written again from it. setText sends no textEdited, so this does not loop
      // back into the draft.
      for (auto& [edit, member] : ports_) edit->setText(QString::number(draft_.*member));
      refreshBar();
    });
    return menu;
  }

  // Fills the scroll area from draft_ and section_, both on first display and on every rebuild.
  // Callers run refreshBar afterwards, because that is what sets the visibility of the SMTP login
  // rows and the text of the certificate row.
  void build() {
    const auto& account = section_.account;
    auto* identity = new SettingsSection(c_.theme, "Account");
    identity->add(new SettingsValueRow("Provider", QString::fromStdString(account.providerName)));
    identity->add(new SettingsRow("Name", "Shown as the sender of your mail.",
                                  field("displayName", &AccountSettingsInfo::displayName)));
    // Only IMAP accounts can edit their address; for the others it is shown as a fixed value.
    if (imap_) {
      identity->add(new SettingsRow("Email address", std::nullopt,
                                    field("address", &AccountSettingsInfo::address)));
    } else {
      identity->add(new SettingsValueRow("Email address", QString::fromStdString(account.address)));
    }
    scroll_->add(identity);

    auto* signature = new SettingsSection(
        c_.theme, "Signature",
        "Added below new messages, replies and forwards from this account. Ctrl+B, Ctrl+I and "
        "Ctrl+Shift+K format it. Saved as you type.");
    signature->add(new SettingsBlock(new SignatureEditor(c_.model, c_.theme, account.id, this)));
    scroll_->add(signature);

    if (imap_) {
      buildServers();
    } else {
      buildSignIn();
    }
    buildFolders();

    auto* remove = settingsButton("Remove…");
    remove->setObjectName("removeAccount");
    remove->setProperty("destructive", true);
    connect(remove, &QPushButton::clicked, this, [this] { confirmRemoval(); });
    auto* removal = new SettingsSection(c_.theme, "Remove");
    removal->add(new SettingsRow(
        "Remove this account",
        "Mail stays on the server. Vorel deletes its local copy and the account's keyring entries.",
        remove));
    scroll_->add(removal);
  }

  // Builds the server sections of an IMAP account. The row and field pointers stored here are what
  // refreshBar and saved use later; for other account kinds they stay null.
  void buildServers() {
    auto* incoming = new SettingsSection(c_.theme, "Incoming mail (IMAP)");
    incoming->add(
        new SettingsRow("Server", std::nullopt, field("imapHost", &AccountSettingsInfo::imapHost)));
    incoming->add(new SettingsRow("Port", std::nullopt,
                                  portField("imapPort", &AccountSettingsInfo::imapPort)));
    incoming->add(new SettingsRow("Security", std::nullopt,
                                  securityMenu("imapSecurity", app::MailServer::incoming)));
    incoming->add(new SettingsRow("Username", std::nullopt,
                                  field("username", &AccountSettingsInfo::username)));
    // The row says what the keyring holds: an account whose password is not there (a keyring
    // replaced, an entry removed by hand) cannot sync until one is typed here.
    const std::optional<bool> stored = saved_ ? saved_->passwordStored : std::nullopt;
    password_ = secret("password", &passwordText_, stored == false ? "Required" : "Unchanged");
    auto* passwordRow = new SettingsRow(
        "Password",
        stored == false ? "Not in your keyring: type it and save, or Vorel can't sign in."
        : stored        ? "Stored in your keyring."
                        : "Kept in your keyring, which didn't answer just now.",
        password_);
    passwordRow->setObjectName("passwordRow");
    if (stored == false) setTone(passwordRow->detailLabel(), Tone::warning);
    incoming->add(passwordRow);
    scroll_->add(incoming);

    auto* outgoing = new SettingsSection(c_.theme, "Outgoing mail (SMTP)");
    outgoing->add(
        new SettingsRow("Server", std::nullopt, field("smtpHost", &AccountSettingsInfo::smtpHost)));
    outgoing->add(new SettingsRow("Port", std::nullopt,
                                  portField("smtpPort", &AccountSettingsInfo::smtpPort)));
    outgoing->add(new SettingsRow("Security", std::nullopt,
                                  securityMenu("smtpSecurity", app::MailServer::outgoing)));
    auto* login = new QComboBox;
    login->setObjectName("smtpLogin");
    login->addItem("Same as incoming", int(SmtpLogin::sameAsIncoming));
    login->addItem("Separate login", int(SmtpLogin::separate));
    login->addItem("No login", int(SmtpLogin::noAuth));
    settingsMenu(login);
    login->setCurrentIndex(login->findData(int(draft_.smtpLogin)));
    outgoing->add(new SettingsRow("Sign in with", std::nullopt, login));
    smtpUser_ = new SettingsRow("Username", std::nullopt,
                                field("smtpUsername", &AccountSettingsInfo::smtpUsername));
    smtpPassword_ = secret("smtpPassword", &smtpPasswordText_, smtpPlaceholder());
    smtpPasswordRow_ = new SettingsRow("Password", std::nullopt, smtpPassword_);
    outgoing->add(smtpUser_);
    outgoing->add(smtpPasswordRow_);
    // The username and password rows below exist for every choice; refreshBar shows them only for
    // a separate login. Their contents stay in the draft and in smtpPasswordText_ while hidden.
    connect(login, &QComboBox::activated, this, [this, login] {
      draft_.smtpLogin = static_cast<SmtpLogin>(login->currentData().toInt());
      message_.reset();
      refreshBar();
    });
    scroll_->add(outgoing);

    auto* security = new SettingsSection(c_.theme, "Security");
    auto* verify = new SettingsSwitch(c_.theme, "Verify server certificates");
    verify->setObjectName("verifyCerts");
    // Set before the connection is made, since toggled, unlike textEdited, also fires for changes
    // from code.
    verify->setChecked(draft_.verifyCerts);
    verifyRow_ = new SettingsRow("Verify server certificates", std::nullopt, verify);
    connect(verify, &QAbstractButton::toggled, this, [this](bool on) {
      draft_.verifyCerts = on;
      message_.reset();
      refreshBar();
    });
    security->add(verifyRow_);
    scroll_->add(security);

    // Discovery tries only the mail domain; a server elsewhere is found by the address typed here.
    auto* advanced = new SettingsSection(c_.theme, "Advanced");
    // This address is kept apart from draft_ because save sends it through its own core call,
    // without a check of the mail servers.
    caldav_ = new QLineEdit(QString::fromStdString(caldavDraft_));
    caldav_->setObjectName("caldavUrl");
    caldav_->setPlaceholderText("https://");
    settingsField(caldav_, 260);
    connect(caldav_, &QLineEdit::textEdited, this, [this](const QString& text) {
      caldavDraft_ = text.toStdString();
      message_.reset();
      refreshBar();
    });
    advanced->add(new SettingsRow(
        "CalDAV address",
        "Where this account's calendars are, when Vorel can't find them from the mail domain. "
        "Leave it empty to let Vorel look.",
        caldav_));
    scroll_->add(advanced);
  }

  // For accounts that sign in through the browser: one row that shows the sync state and offers a
  // new sign-in.
  void buildSignIn() {
    const auto& account = section_.account;
    auto* section = new SettingsSection(c_.theme, "Sign-in");
    signInAgain_ = settingsButton("Sign In Again…");
    signInAgain_->setObjectName("signInAgain");
    connect(signInAgain_, &QPushButton::clicked, this, [this] { signInAgain(); });
    signInRow_ = new SettingsRow(QString::fromStdString("Signed in with " + account.providerName),
                                 std::nullopt, signInAgain_);
    showSyncState();
    section->add(signInRow_);
    scroll_->add(section);
  }

  // Writes the row's detail from the current sync errors: a warning if this account has an entry,
  // otherwise general advice. It runs on build and again at each change of the errors, so a
  // recovered account loses its warning.
  void showSyncState() {
    // The row is null while rebuild has dropped the old widgets and not yet made new ones.
    if (!signInRow_) return;
    const auto& account = section_.account;
    const auto& errors = c_.model.list().syncErrors.get();
    if (const auto e = errors.find(account.id); e != errors.end()) {
      signInRow_->setDetail(QString::fromStdString("This account can't sync: " + e->second +
                                                   ". Sign in again to fix it."),
                            Tone::warning);
      return;
    }
    signInRow_->setDetail(QString::fromStdString(
        "Sign in again when Vorel reports that the account's access ran out or was revoked. " +
        account.providerName + " manages the servers and their security."));
  }

  // Lists only mailboxes without a role, the ones a user may hide. The switches act on the core at
  // once and never pass through the draft, so the save bar does not appear for them.
  void buildFolders() {
    std::vector<client::MailboxInfo> folders;
    for (const auto& m : section_.mailboxes) {
      if (!m.role) folders.push_back(m);
    }
    auto* buttons = new QWidget;
    auto* row = new QHBoxLayout(buttons);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    std::vector<int64_t> ids;
    for (const auto& f : folders) ids.push_back(f.id);
    // The first pass makes "Show All" and the second "Hide All". Each button carries its own copy
    // of the ids and sends them in a single call.
    for (bool hide : {false, true}) {
      auto* b = settingsButton(hide ? "Hide All" : "Show All", buttons);
      b->setProperty("size", "small");
      b->setObjectName(hide ? "hideAll" : "showAll");
      b->setEnabled(!folders.empty());
      connect(b, &QPushButton::clicked, this, [this, ids, hide] { setHidden(ids, hide); });
      row->addWidget(b);
    }
    auto* section =
        new SettingsSection(c_.theme, "Folders in the sidebar",
                            "Hidden folders still sync and show up in search.", buttons);
    for (const auto& f : folders) {
      auto* shown = new SettingsSwitch(c_.theme, QString::fromStdString(f.name));
      shown->setObjectName(QString("folder-%1").arg(f.id));
      // Checked before connecting, so that the starting state is not sent to the core as a change.
      shown->setChecked(!f.hidden);
      folderSwitches_.push_back({f.id, shown});
      const int64_t id = f.id;
      // The switch says shown while the core stores hidden, hence the negation: turning it off
      // calls setHidden with true.
      connect(shown, &QAbstractButton::toggled, this,
              [this, id](bool on) { setHidden({id}, !on); });
      section->add(new SettingsRow(QString::fromStdString(f.name), std::nullopt, shown));
    }
    if (folders.empty()) {
      section->add(new SettingsRow("No folders of its own",
                                   "The inbox and the standard folders always show."));
    }
    scroll_->add(section);
  }

  // The account as the model now lists it. The folder switches show the stored flags, whoever
  // changed them, and are set without passing through the draft; other folders build the page
  // again around the same draft.
  void followAccounts() {
    const auto& accounts = c_.model.list().accounts.get();
    const auto listed = std::find_if(accounts.begin(), accounts.end(), [this](const auto& a) {
      return a.account.id == section_.account.id;
    });
    // The account is no longer listed, as after a removal. The page keeps its last known section.
    if (listed == accounts.end()) return;
    // Compares id, name and order of the folders and leaves out the hidden flag. A flipped flag
    // therefore only moves a switch below, while a new, renamed or removed folder needs the page
    // rebuilt.
    const auto ownFolders = [](const app::AccountSection& section) {
      std::vector<std::pair<int64_t, std::string>> out;
      for (const auto& m : section.mailboxes)
        if (!m.role) out.emplace_back(m.id, m.name);
      return out;
    };
    // Must be worked out before the next line replaces section_, or the new list would be compared
    // with itself.
    const bool sameFolders = ownFolders(*listed) == ownFolders(section_);
    section_ = *listed;
    if (!scroll_) return;
    if (!sameFolders) {
      // build reads section_, already replaced by now, and draft_, which is untouched, so unsaved
      // edits are still there in the new fields.
      rebuildKeepingFocus(this, [this] { rebuild(); });
      return;
    }
    for (const auto& m : section_.mailboxes) {
      for (auto& [id, shown] : folderSwitches_) {
        if (id != m.id || shown->isChecked() == !m.hidden) continue;
        // Without the blocker, toggled would send the flag back to the core through setHidden and
        // reload the accounts again, from inside the handler of such a reload.
        const QSignalBlocker quiet(shown);
        shown->setChecked(!m.hidden);
      }
    }
  }

  // Looks at the saved settings, not the draft. Choosing "Separate login" for the first time thus
  // shows "Required", and after a successful save of that choice it shows "Unchanged".
  QString smtpPlaceholder() const {
    // A separate password is stored once a separate login was saved.
    return saved_ && saved_->smtpLogin == SmtpLogin::separate ? "Unchanged" : "Required";
  }

  // Shared by the single switches and the two buttons. The reload at the end updates the account
  // list that followAccounts observes, and that is how the switches move after "Hide All".
  void setHidden(const std::vector<int64_t>& ids, bool hidden) {
    try {
      c_.model.core().setMailboxesHidden(ids, hidden);
    } catch (const std::exception& caught) {
      app::logFailure("setMailboxesHidden", caught);
      return;
    }
    // The main window's sidebar follows at once rather than at the next reload.
    c_.model.list().reloadAccounts();
  }

  // Compares values and keeps no flag, so typing a letter and deleting it again leaves nothing to
  // save. The passwords are not compared with anything: any typed text counts as a change.
  bool serversChanged() const {
    return draft_ != saved_ || !passwordText_.empty() || !smtpPasswordText_.empty();
  }
  // The calendar address is separate here so that save can tell when it is the only change and
  // skip the servers.
  bool changed() const { return serversChanged() || caldavDraft_ != savedCaldav_; }

  // Brings all that depends on the draft, the message and the two busy flags up to date. Code that
  // changes one of these calls it afterwards, as nothing observes them.
  void refreshBar() {
    // Null for accounts without server sections; the same holds for verifyRow_ and signInAgain_
    // below.
    if (smtpUser_) {
      const bool separate = draft_.smtpLogin == SmtpLogin::separate;
      smtpUser_->setVisible(separate);
      smtpPasswordRow_->setVisible(separate);
      smtpPassword_->setPlaceholderText(smtpPlaceholder());
    }
    if (verifyRow_) {
      if (draft_.verifyCerts) {
        verifyRow_->setDetail("Vorel only connects to servers with a valid certificate.");
      } else {
        verifyRow_->setDetail(
            "Vorel accepts any certificate from these servers, so someone between you and them "
            "could read your mail and password. Only turn this off for a server you run yourself "
            "with a self-signed certificate.",
            Tone::warning);
      }
    }
    if (signInAgain_) signInAgain_->setEnabled(!signingIn_);
    // The bar also stays up with nothing changed while a save runs or a message is shown, so
    // "Saved." can be read after the draft and the saved copy agree again.
    bar_->setVisible(changed() || saving_ || message_.has_value());
    bar_->set(
        message_ ? std::optional<QString>(QString::fromStdString(message_->text)) : std::nullopt,
        message_ && message_->failed, saving_, imap_ ? "Checking the servers…" : "Saving…");
  }

  // Puts every draft value back to what was last saved, including both typed passwords, then
  // rebuilds, because the fields do not follow the draft by themselves.
  void revert() {
    draft_ = *saved_;
    caldavDraft_ = savedCaldav_;
    passwordText_.clear();
    smtpPasswordText_.clear();
    message_.reset();
    rebuild();
  }

  // Shows the draft afresh in every field.
  void rebuild() {
    const int at = scroll_->verticalScrollBar()->value();
    // Stops with one item left, so the column's last item is never taken out.
    while (scroll_->column()->count() > 1) {
      QLayoutItem* item = scroll_->column()->takeAt(0);
      if (QWidget* old = item->widget()) {
        // The deletion is deferred because a rebuild can start inside a signal of one of these
        // widgets: a folder switch calls setHidden, whose reload can lead here through
        // followAccounts. Hiding makes the old widget vanish at once.
        old->hide();
        old->deleteLater();
      }
      // takeAt hands over the layout item, and deleting it does not delete the widget it held.
      delete item;
    }
    // These point into the widgets just dropped and must be emptied before build. password_ and
    // smtpPassword_ need no reset: buildServers assigns both each time, and other accounts never
    // set them.
    ports_.clear();
    folderSwitches_.clear();
    caldav_ = nullptr;
    smtpUser_ = smtpPasswordRow_ = verifyRow_ = signInRow_ = nullptr;
    signInAgain_ = nullptr;
    build();
    refreshBar();
    scroll_->verticalScrollBar()->setValue(at);
  }

  // Works in two steps. A changed calendar address goes first, in a direct call; if it is refused,
  // the error is shown and the server settings are not sent. Then, if anything else changed, the
  // settings go to the core, whose answer arrives later in saved.
  void save() {
    message_.reset();
    // The address is checked and kept by the core at once; the servers only when they changed.
    if (caldavDraft_ != savedCaldav_) {
      try {
        // The core returns the address as it keeps it, which may differ from what was typed, so
        // both the draft and the field take over the returned one.
        savedCaldav_ = c_.model.core().setCaldavUrl(section_.account.id, caldavDraft_).value_or("");
      } catch (const std::exception& error) {
        message_ = Message{error.what(), true};
        refreshBar();
        return;
      }
      caldavDraft_ = savedCaldav_;
      if (caldav_) caldav_->setText(QString::fromStdString(savedCaldav_));
      const bool relist = calendarOn();
      // Only the calendar address changed, so the work ends here and the mail servers are not
      // contacted.
      if (!serversChanged()) {
        if (relist)
          relistCalendars();
        else
          showSaved("Saved.");
        return;
      }
      // Listing waits until the server settings are saved too. If that save fails, the flag stays
      // set, and the next successful save still lists the calendars.
      relistAfterSave_ = relist;
    }
    saving_ = true;
    refreshBar();
    // A copy of what is being sent. Fields stay editable meanwhile, and saved compares against
    // this copy, not against a draft that may have moved on.
    const AccountSettingsInfo kept = draft_;
    // An empty optional tells the core that no new password was typed, as the "Unchanged"
    // placeholder promises.
    const auto password = passwordText_.empty() ? std::nullopt : std::optional(passwordText_);
    const auto smtp = smtpPasswordText_.empty() ? std::nullopt : std::optional(smtpPasswordText_);
    QPointer<AccountPage> self(this);
    app::AppModel& model = c_.model;
    platform::MainThread* main = model.environment().main;
    model.core().saveAccountSettings(
        section_.account.id, kept, password, smtp,
        [self, main, kept, &model](client::Outcome<client::AccountInfo> outcome) {
          // The result is handled on the main thread, where widgets may be touched. The account
          // list is reloaded even if the page has closed; self is null by then, and only the
          // page's own update is skipped.
          main->post([self, kept, &model, outcome = std::move(outcome)] {
            if (outcome) model.list().reloadAccounts();
            if (!self) return;
            self->saved(kept, outcome);
          });
        });
  }

  // Ends a server save. On failure the draft and typed passwords stay, so the user can correct
  // them and try again.
  void saved(const AccountSettingsInfo& kept, const client::Outcome<client::AccountInfo>& outcome) {
    saving_ = false;
    if (!outcome) {
      message_ = Message{app::failureMessage(outcome.error()), true};
      refreshBar();
      return;
    }
    // The sent copy becomes the baseline. Something typed into the draft during the save still
    // differs from it and keeps the bar open.
    saved_ = kept;
    // A password typed and saved is in the keyring now; the row says so.
    if (!passwordText_.empty() && saved_->passwordStored == false) {
      saved_->passwordStored = true;
      // Set in both copies, since a difference in this flag alone would make the draft count as
      // changed.
      draft_.passwordStored = true;
      if (password_) password_->setPlaceholderText("Unchanged");
      if (auto* row = findChild<SettingsRow*>("passwordRow"))
        row->setDetail(QString("Stored in your keyring."), Tone::normal);
    }
    // Must come after the test above, which reads passwordText_. The strings and the fields are
    // cleared separately because QLineEdit::clear sends no textEdited.
    passwordText_.clear();
    smtpPasswordText_.clear();
    if (password_) password_->clear();
    if (smtpPassword_) smtpPassword_->clear();
    // Reads the flag and resets it in one step, so a later save does not list the calendars again.
    if (std::exchange(relistAfterSave_, false)) {
      relistCalendars();
      return;
    }
    showSaved("Saved. Vorel reconnects with these settings.");
  }

  // Whether this account's calendars are switched on. Other account kinds, accounts missing from
  // the list and a failed read all give false, and then a new address is only saved.
  bool calendarOn() const {
    if (!imap_) return false;
    try {
      for (const auto& account : c_.model.core().calendars().accounts)
        if (account.account.id == section_.account.id) return account.calendarOn;
    } catch (const std::exception& caught) {
      app::logFailure("calendars", caught);
      // Nothing to list again when the calendar list cannot be read.
    }
    return false;
  }

  // With the calendar side on, the calendars found at the old address would stay until the switch
  // went off and on; listing them again at the new one replaces them. A failed listing keeps them.
  void relistCalendars() {
    client::CalendarAccount account;
    account.account = section_.account;
    account.calendarOn = true;
    // Made on first use and kept by the page, because the callback below reads its messages later.
    if (!switches_) switches_ = app::CalendarSwitches::make(c_.model);
    message_ = Message{"Saved. Finding calendars at the new address…", false};
    refreshBar();
    QPointer<AccountPage> self(this);
    const int64_t id = section_.account.id;
    switches_->set(account, true, [self, id] {
      if (!self) return;
      const auto& messages = self->switches_->messages.get();
      // Only a failed message for this very account counts; with no entry the listing is taken as
      // successful.
      if (auto it = messages.find(id); it != messages.end() && it->second.failed) {
        self->message_ = Message{it->second.text, true};
        self->refreshBar();
        return;
      }
      self->showSaved("Saved. Calendars now come from the new address.");
    });
  }

  // A confirmation that clears itself after 3 s unless something replaced it.
  void showSaved(std::string text) {
    message_ = Message{std::move(text), false};
    refreshBar();
    QPointer<AccountPage> self(this);
    c_.model.environment().main->after(std::chrono::seconds(3), [self] {
      // A failure that arrived in the meantime stays on screen until something else replaces it.
      if (!self || !self->message_ || self->message_->failed) return;
      self->message_.reset();
      self->refreshBar();
    });
  }

  // Runs in stages: ask the core to begin, open the browser page, wait for finish, then report.
  // The core's answers are posted to the main thread before they are used. signingIn_ keeps the
  // button disabled until a success or a failure clears it.
  void signInAgain() {
    signingIn_ = true;
    message_ = Message{"Continue in your browser…", false};
    refreshBar();
    // The button exists only for accounts that are not IMAP, so whatever is not Gmail here is
    // taken as Microsoft.
    const auto provider = section_.account.kind == client::AccountKind::gmail
                              ? client::OAuthProvider::google
                              : client::OAuthProvider::microsoft;
    QPointer<AccountPage> self(this);
    app::AppModel& model = c_.model;
    platform::MainThread* main = model.environment().main;
    const int64_t id = section_.account.id;
    const auto failWith = [self](const std::string& text) {
      // Only the first failure is shown. If openSignInPage both calls its callback and returns
      // false, the second call finds signingIn_ already cleared and does nothing.
      if (!self || !self->signingIn_) return;
      self->message_ = Message{"Sign-in failed: " + text, true};
      self->signingIn_ = false;
      self->refreshBar();
    };
    const auto fail = [failWith](const client::Failure& failure) {
      failWith(app::failureMessage(failure));
    };
    model.core().beginSignIn(provider,
                             [=, &model](auto begun) {
                               main->post(
                                   [=, &model, begun = std::move(begun)] {
                                     if (!begun) return fail(begun.error());
                                     const std::shared_ptr<client::SignInApi>& signIn = *begun;
                                     // A browser that never came up would leave the
                                     // page waiting.
                                     if (!app::openSignInPage(
                                             model.environment(), signIn->url(),
                                             [failWith] { failWith(app::kNoBrowser); }))
                                       return failWith(app::kNoBrowser);
                                     signIn->finish(
                                         [=, &model](client::Outcome<client::AccountInfo> done) {
                                           main->post(
                                               [=, &model] {
                                                 if (!done) return fail(done.error());
                                                 model.list().reloadAccounts();
                                                 if (!self) return;
                                                 // The user may pick another account in the browser,
                                                 // so the ids are compared. A different account is
                                                 // reported as failed, which keeps the notice from
                                                 // being cleared by the timer in showSaved.
                                                 self->message_ =
                done->id == id
                    ? Message{"Signed in again. Vorel is syncing.", false}
                    : Message{"That signed in " + done->address +
                                  ", a different account; it was added separately.",
                              true};
                                                 self->signingIn_ = false;
                                                 self->refreshBar();
                                               });
                                         });
                                   });
                             });
  }

  // Asked in the app's own sheet over the dimmed settings window; Cancel has the keyboard.
  void confirmRemoval() {
    // The page may be gone by the time the sheet is answered; the button then does nothing.
    QPointer<AccountPage> self(this);
    presentSheet(*window(), c_.theme,
                 {"Remove " + section_.account.address + "?",
                  "Mail stays on the server. Vorel deletes its local copy and the account's "
                  "keyring entries.",
                  "Remove Account", [self] {
                    if (self) self->remove();
                  }});
  }

 public:
  // Runs after the confirmation. The list is reloaded before accountRemoved is called, so the
  // owner of the page already sees the new list, and both happen even if the core refused.
  void remove() {
    try {
      c_.model.core().removeAccount(section_.account.id);
    } catch (const std::exception& caught) {
      app::logFailure("removeAccount", caught);
      // The reload shows what the core still holds.
    }
    c_.model.list().reloadAccounts();
    if (c_.accountRemoved) c_.accountRemoved();
  }

 private:
  // The text in the save bar; failed marks it as an error.
  struct Message {
    std::string text;
    bool failed = false;
  };

  PageContext c_;
  app::AccountSection section_;
  bool imap_;
  // The settings as last read or saved, the baseline for serversChanged. Empty only if they could
  // not be read, and then there is no bar to save or revert with.
  std::optional<AccountSettingsInfo> saved_;
  AccountSettingsInfo draft_;
  std::string savedCaldav_, caldavDraft_;
  // Typed but unsaved passwords; empty means no change.
  std::string passwordText_, smtpPasswordText_;
  bool saving_ = false;
  bool signingIn_ = false;
  bool relistAfterSave_ = false;
  std::shared_ptr<app::CalendarSwitches> switches_;
  std::optional<Message> message_;
  SettingsScroll* scroll_ = nullptr;
  SaveBar* bar_ = nullptr;
  QLineEdit* password_ = nullptr;
  QLineEdit* smtpPassword_ = nullptr;
  QLineEdit* caldav_ = nullptr;
  SettingsRow* smtpUser_ = nullptr;
  SettingsRow* smtpPasswordRow_ = nullptr;
  SettingsRow* verifyRow_ = nullptr;
  SettingsRow* signInRow_ = nullptr;
  QPushButton* signInAgain_ = nullptr;
  // Port fields with the draft member each one shows.
  std::vector<std::pair<QLineEdit*, uint16_t AccountSettingsInfo::*>> ports_;
  std::vector<std::pair<int64_t, SettingsSwitch*>> folderSwitches_;
  // The observers capture this, so their connections are held by the page.
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace

// Finds the account in the current list; the page copies its section, so a later reload of the
// list cannot pull it away. An id no longer listed gives a plain page with a notice, never null.
QWidget* makeAccountPage(int64_t accountId, const PageContext& c, QWidget* parent) {
  for (const auto& section : c.model.list().accounts.get()) {
    if (section.account.id == accountId) return new AccountPage(section, c, parent);
  }
  auto* page = new QWidget(parent);
  auto* gone = new QLabel("This account was removed.");
  gone->setObjectName("accountRemoved");
  gone->setProperty("kit", "faint");
  SettingsScroll::fill(page)->add(gone);
  return page;
}

}  // namespace vorel::views
