// The General page (new-mail banners, contact suggestions and the vCard files they read) and the
// About page (version, update check, data folder), and the routing of pages to their builders.
#include <QComboBox>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/state/compose/address_book.h"
#include "app/state/compose/compose_model.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

// raw is what is stored in the defaults and kept as the menu item's data, while label is only
// shown. A label can be reworded freely, but after a change to raw an already stored choice no
// longer matches its entry and falls back to the first one.
struct Banner {
  const char* raw;
  const char* label;
};
// The order here is the order in the menu. The first entry is also the one shown when the stored
// text matches none, so it has to stay the same choice as the "all" used when nothing is stored.
constexpr Banner kBanners[] = {
    {"all", "Every new message"}, {"vips", "Only from VIPs"}, {"none", "None"}};

// A page whose widgets follow observed values for as long as it lives.
class ObservingPage : public QWidget {
 public:
  using QWidget::QWidget;
  // Members are destroyed before the QWidget base deletes its child widgets, so these connections
  // go while the buttons and labels their callbacks touch still exist.
  std::vector<platform::Signal::Connection> connections;
};

// The vCard files the suggestions read beside the desktop's address book: one row each with
// "Remove", and "Add File…" on the section's title line.
void fillContactFiles(SettingsSection* section, const PageContext& c, QPushButton* add) {
  platform::Defaults& defaults = *c.model.environment().defaults;
  // A list that was never stored counts as an empty one, which leads to the "No vCard files" row
  // below.
  const auto files =
      defaults.textList(app::AddressBook::kFiles).value_or(std::vector<std::string>{});
  // The function also runs again after a file is added or removed, so the old rows go first;
  // otherwise the list would be appended to itself.
  section->card()->clear();
  for (const auto& file : files) {
    auto* remove = settingsButton("Remove");
    auto* row = new SettingsRow(QString::fromStdString(file), std::nullopt, remove);
    row->titleLabel()->setWordWrap(true);
    // The handler holds its own copies of the context and the path, because both the parameters
    // and the local list are gone by the time of the click. Having section as the connection's
    // context ends it with the section.
    QObject::connect(remove, &QPushButton::clicked, section, [section, c, add, file] {
      platform::Defaults& d = *c.model.environment().defaults;
      // The list is read again at the click instead of reusing the one the rows were drawn from,
      // so a change stored in between is kept. Equal entries go together: removing a.vcf from
      // a.vcf, b.vcf, a.vcf leaves b.vcf.
      auto now = d.textList(app::AddressBook::kFiles).value_or(std::vector<std::string>{});
      std::erase(now, file);
      d.set(app::AddressBook::kFiles, now);
      c.model.composer().loadAddressBook();
      fillContactFiles(section, c, add);
    });
    section->add(row);
  }
  if (files.empty()) {
    section->add(
        new SettingsRow("No vCard files", "Add a .vcf file exported from another address book."));
  }
}

}  // namespace

QWidget* makeGeneralPage(const PageContext& c, QWidget* parent) {
  auto* page = new ObservingPage(parent);
  auto* scroll = SettingsScroll::fill(page);
  // The handlers below hold this by reference, so the environment's defaults must outlive the
  // page.
  platform::Defaults& defaults = *c.model.environment().defaults;

  auto* notifications = new SettingsSection(c.theme, "Notifications");
  auto* banners = new QComboBox;
  banners->setObjectName("newMailBanners");
  banners->setAccessibleName("New mail banners");
  for (const auto& b : kBanners) banners->addItem(b.label, QString(b.raw));
  settingsMenu(banners);
  const auto stored = defaults.text("NewMailBanners").value_or("all");
  // With "vips" stored, findData gives 1 and that entry is shown. Unknown text gives -1 and shows
  // entry 0, while the stored text stays as it is until another choice is made.
  const int at = banners->findData(QString::fromStdString(stored));
  banners->setCurrentIndex(at < 0 ? 0 : at);
  // Connected only after the stored choice is set, so that opening the page does not write to the
  // defaults.
  QObject::connect(banners, &QComboBox::currentIndexChanged, page, [banners, &defaults] {
    defaults.set("NewMailBanners", banners->currentData().toString().toStdString());
  });
  notifications->add(new SettingsRow(
      "New mail banners", "Which new inbox mail gets a desktop banner while Vorel runs.", banners));
  scroll->add(notifications);

  auto* writing = new SettingsSection(
      c.theme, "Writing",
      "Vorel suggests people you've written to or replied to as you type in To, Cc and Bcc, the "
      "most frequent and recent first. Hover over a suggestion and click × to stop suggesting it.");
  auto* contacts = new SettingsSwitch(c.theme, "Suggest people from Contacts");
  contacts->setObjectName("suggestContacts");
  // Set before the toggled handler is connected, since otherwise showing a stored "on" would write
  // it back and reload the address book.
  contacts->setChecked(defaults.flag(app::AddressBook::kSwitch));
  auto* contactsRow = new SettingsRow(
      "Suggest people from Contacts",
      "Adds the contacts of your desktop's address book and the vCard files below to the "
      "suggestions. They stay on this computer.",
      contacts);
  QObject::connect(contacts, &QAbstractButton::toggled, page, [c, &defaults](bool on) {
    defaults.set(app::AddressBook::kSwitch, on);
    // Reloaded after the new value is stored, so that the change reaches the suggestions without a
    // restart.
    c.model.composer().loadAddressBook();
  });
  writing->add(contactsRow);
  scroll->add(writing);

  auto* add = settingsButton("Add File…");
  add->setObjectName("addContactFile");
  auto* files = new SettingsSection(c.theme, "Contact files",
                                    "Read while the switch above is on, beside the desktop's "
                                    "address book.",
                                    add);
  fillContactFiles(files, c, add);
  QObject::connect(add, &QPushButton::clicked, page, [files, c, add, page] {
    const QString path = QFileDialog::getOpenFileName(page, "Add a vCard File", QString(),
                                                      "vCard files (*.vcf *.vcard);;All files (*)");
    // Cancelling the dialog gives an empty path, and nothing is stored or reloaded.
    if (path.isEmpty()) return;
    platform::Defaults& d = *c.model.environment().defaults;
    auto now = d.textList(app::AddressBook::kFiles).value_or(std::vector<std::string>{});
    // Paths are compared as exact text, so picking a listed file again adds no second row, but two
    // spellings of one path count as two files.
    if (std::find(now.begin(), now.end(), path.toStdString()) == now.end())
      now.push_back(path.toStdString());
    d.set(app::AddressBook::kFiles, now);
    c.model.composer().loadAddressBook();
    fillContactFiles(files, c, add);
  });
  scroll->add(files);
  return page;
}

QWidget* makeAboutPage(const PageContext& c, QWidget* parent) {
  auto* page = new ObservingPage(parent);
  auto* scroll = SettingsScroll::fill(page);
  auto* about = new SettingsSection(c.theme, "Vorel");
  about->add(new SettingsValueRow("Version", QString::fromStdString(appVersionText())));
  // Without an updater the whole row is left out, button included.
  if (c.updater) {
    auto* check = settingsButton("Check for Updates…");
    check->setObjectName("checkForUpdates");
    UpdateChecker* updater = c.updater;
    QObject::connect(check, &QPushButton::clicked, page, [updater] { updater->check(true); });
    const auto follow = [check, updater] { check->setEnabled(updater->canCheck.get()); };
    page->connections.push_back(updater->canCheck.observe(follow));
    // Run once by hand so the button starts in the right state and does not wait for the first
    // change of canCheck.
    follow();
    // A Linux build comes from a package or a download the person installs; it does not replace
    // itself, so the page promises a notice rather than an installation.
    about->add(new SettingsRow(
        "Updates", "Vorel checks for a new version every hour and tells you when one is out.",
        check));
  }
  // Read once when the page is built; the row's text and the button's handler use this same copy.
  const std::string folder = c.model.dataDirectory();
  auto* show = settingsButton("Show in Files");
  show->setObjectName("showDataFolder");
  // The folder is shown selected among its neighbours, as the saved attachments are.
  QObject::connect(show, &QPushButton::clicked, page, [c, folder] {
    // revealFiles may be unset, and then the click does nothing; calling an empty std::function
    // would throw.
    if (c.model.environment().revealFiles) c.model.environment().revealFiles({folder}, {});
  });
  about->add(new SettingsRow("Data folder", QString::fromStdString(folder), show));
  scroll->add(about);
  return page;
}

QWidget* makeSettingsPage(const app::SettingsPage& page, const PageContext& context,
                          QWidget* parent) {
  using Kind = app::SettingsPage::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point at a
  // kind added without a case here.
  switch (page.kind) {
    case Kind::general:
      return makeGeneralPage(context, parent);
    case Kind::appearance:
      return makeAppearancePage(context, parent);
    case Kind::account:
      return makeAccountPage(page.accountId, context, parent);
    case Kind::sections:
      return makeSectionsPage(context, parent);
    case Kind::vips:
      return makeVipsPage(context, parent);
    case Kind::snippets:
      return makeSnippetsPage(context, parent);
    case Kind::about:
      return makeAboutPage(context, parent);
    case Kind::calendar:
      return makeCalendarPage(context, parent);
    case Kind::ai:
      return makeAiPage(context, parent);
    case Kind::agents:
      return makeAgentsPage(context, parent);
    case Kind::activity:
      return makeActivityPage(context, parent);
  }
  // Reached only when kind matches none of the cases, so the caller still gets a page and not a
  // null pointer.
  return makeGeneralPage(context, parent);
}

}  // namespace vorel::views
