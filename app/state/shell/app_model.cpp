#include "app/state/shell/app_model.h"

#include <utility>

#include "app/state/kit/log_failure.h"
#include "app/state/shell/data_folder.h"
#include "app/state/shell/event_bridge.h"

namespace vorel::app {

using client::CoreError;

AppModel::AppModel(AppEnvironment env) : env_(std::move(env)) {
  // The core's answers may come after the main thread object has gone at shutdown.
  if (env_.main) env_.main = env_.main->lasting();
}

AppModel::~AppModel() {
  *alive_ = false;
  reminderTask_.cancel();
  hourlyTask_.cancel();
  if (events_) events_->setHandler(nullptr);
}

std::expected<std::unique_ptr<AppModel>, std::string> AppModel::create(AppEnvironment env) {
  std::unique_ptr<AppModel> model(new AppModel(std::move(env)));
  AppModel& m = *model;
  m.showsDayPanel_.set(m.env_.defaults->flag(m.key("DayPanel")));
  if (auto sorts = m.env_.defaults->textMap("ListSorts")) m.sorts_.set(std::move(*sorts));

  m.events_ = std::make_shared<EventBridge>(*m.env_.main);
  try {
    m.core_ = m.env_.openCore(m.dataDirectory(), m.events_);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  {
    CalendarEnvironment calendar;
    calendar.main = m.env_.main;
    calendar.clock = m.env_.clock;
    calendar.defaults = m.env_.defaults;
    calendar.spanKey = m.key("CalendarSpan");
    calendar.zone = m.env_.calendarZone;
    calendar.openURL = m.env_.openURL;
    m.calendar_ = std::make_unique<CalendarModel>(m.core_, std::move(calendar));
  }
  // Settings that cannot be read mean a data folder in trouble: start-up stops as when it cannot
  // be opened.
  try {
    m.ai.set(m.core_->aiSettings());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  try {
    m.localModels.set(m.core_->localModels());
  } catch (const std::exception& caught) {
    logFailure("localModels", caught);
  }

  // The pump: queued events reach handle() on the main thread while the model exists.
  m.events_->setHandler([&m, alive = m.alive_](const client::CoreEvent& event) {
    if (*alive) m.handle(event);
  });
  m.reloadAccounts();
  try {
    m.core_->start();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // In test mode the agent server never starts and mcpStatus stays as it is. The power watch
  // comes with its work; then the address book's suggestions, in test mode too.
  if (!m.testFolder()) m.startMCP();
  m.addressBook_ =
      std::make_unique<AddressBook>(*m.env_.main, *m.env_.defaults, m.env_.readContacts);
  m.loadAddressBook();
  m.startCalendar();
  m.launch();
  return model;
}

void AppModel::loadAddressBook() { addressBook_->load(*core_); }

void AppModel::startMCP() {
  if (!env_.agentFolder) return;  // an environment without one: tests of other things
  auto folder = env_.agentFolder();
  if (!folder) {
    // The platform's own reason: no runtime folder, or one that is not the user's.
    mcpStatus.set("MCP is off: " + folder.error());
    return;
  }
  const std::string path = *folder + "/vorel.sock";
  try {
    core_->startMcp(path, env_.utcOffset ? env_.utcOffset() : 0);
    mcpStatus.set("Listening on " + path);
  } catch (const std::exception& e) {
    mcpStatus.set("MCP is off: " + std::string(e.what()));
  }
}

std::optional<std::string> AppModel::testFolder() const { return app::testFolder(*env_.defaults); }

std::string AppModel::key(std::string_view name) const { return defaultsKey(*env_.defaults, name); }

std::string AppModel::dataDirectory() const { return app::dataDirectory(*env_.defaults); }

void AppModel::timing(std::string_view line) const {
  app::timing(*env_.defaults, dataDirectory(), line);
}

void AppModel::setMode(AppMode mode) {
  if (mode_.set(mode)) modeChanged();
}

void AppModel::setShowsDayPanel(bool shows) {
  showsDayPanel_.set(shows);
  env_.defaults->set(key("DayPanel"), shows);
}

void AppModel::setSource(ListSource source) {
  source_.set(std::move(source));
  // Every assignment counts, even of the list already shown: the section goes back to the first
  // tab and the list reloads once.
  section_.set(std::nullopt);
  listRevision.set(listRevision.get() + 1);
  // The Drafts list holds no conversations: the reader empties rather than keep showing the last
  // list's, with its position among rows no longer on screen.
  if (showsDrafts()) closeThread();
  focusSync();
}

void AppModel::setSection(std::optional<client::SectionInfo> section) {
  section_.set(std::move(section));
  listRevision.set(listRevision.get() + 1);
}

void AppModel::setSearch(std::string search) {
  search_.set(std::move(search));
  listRevision.set(listRevision.get() + 1);
}

void AppModel::goTo(ListSource source) {
  // setSource reloads the list for both changes.
  search_.set("");
  setSource(std::move(source));
}

void AppModel::setCompose(std::optional<client::ComposeData> compose) {
  const bool opens = compose.has_value();
  // Whatever opens here was not made for the user just now (a draft, a send taken back).
  made_.reset();
  compose_.set(std::move(compose));
  if (opens && mode_.get() == AppMode::calendar) setMode(AppMode::mail);
}

void AppModel::reloadAccounts() {
  struct Loaded {
    std::vector<AccountSection> accounts;
    std::vector<client::SectionInfo> sections;
    std::vector<client::SnoozeInfo> snoozed;
    std::vector<client::ScheduledInfo> scheduled;
  };
  env_.main->background([this, core = core_, alive = alive_, main = env_.main] {
    std::expected<Loaded, std::string> loaded;
    try {
      Loaded l;
      for (auto& account : core->accounts()) {
        auto mailboxes = core->mailboxes(account.id);
        l.accounts.push_back({std::move(account), std::move(mailboxes)});
      }
      l.sections = core->sections();
      l.snoozed = core->snoozed();
      l.scheduled = core->scheduled();
      loaded = std::move(l);
    } catch (const std::exception& e) {
      loaded = std::unexpected(std::string(e.what()));
    }
    main->post([this, alive, loaded = std::move(loaded)]() mutable {
      if (!*alive) return;
      if (!loaded) {
        lastError.set(loaded.error());
        return;
      }
      apply(std::move(loaded->accounts), std::move(loaded->sections), std::move(loaded->snoozed));
      scheduled.set(std::move(loaded->scheduled));
    });
  });
  reloadDrafts();
}

void AppModel::apply(std::vector<AccountSection> accounts_,
                     std::vector<client::SectionInfo> sections_,
                     std::vector<client::SnoozeInfo> snoozed_) {
  accounts.assign(std::move(accounts_));
  sections.set(std::move(sections_));
  snoozed.set(std::move(snoozed_));
  if (const auto& chosen = section_.get()) {
    bool kept = false;
    for (const auto& s : sections.get()) kept = kept || s.id == chosen->id;
    if (!kept) setSection(std::nullopt);
  }
  // A message opened before the accounts were known gets its only sender now.
  fillSender();
}

void AppModel::focusSync() {
  std::optional<int64_t> mailbox;
  if (const auto* m = source_->as<ListSource::Mailbox>()) {
    mailbox = m->id;
  } else if (const auto unsynced = unsyncedSource(); !unsynced.empty()) {
    // A list still downloading: its first folder not yet synced goes first.
    mailbox = unsynced.front().id;
  }
  try {
    core_->focusMailbox(mailbox);
  } catch (const std::exception& caught) {
    logFailure("focusMailbox", caught);
    // Only a hint to the core; a failure changes nothing the user sees.
  }
}

std::expected<std::vector<client::SectionInfo>, std::string> AppModel::saveSections(
    std::vector<client::SectionInfo> list) {
  std::vector<client::SectionInfo> stored;
  try {
    core_->setSections(std::move(list));
    stored = core_->sections();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  sections.set(stored);
  reloadAccounts();
  return stored;
}

void AppModel::setHidden(const client::MailboxInfo& mailbox, bool hidden) {
  try {
    core_->setMailboxHidden(mailbox.id, hidden);
  } catch (const std::exception& e) {
    showError(e);
    return;
  }
  const auto* shown = source_->as<ListSource::Mailbox>();
  if (hidden && shown && shown->id == mailbox.id && shown->name == mailbox.name) {
    setSource(ListSource::unifiedInbox());
  }
}

void AppModel::openSettings(SettingsPage page) { settingsRequest.set(page); }

}  // namespace vorel::app
