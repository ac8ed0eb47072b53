#include "app/state/shell/app_model.h"

#include <utility>

#include "app/state/ai/ai_model.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/kit/log_failure.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/reader/reader_model.h"
#include "app/state/shell/data_folder.h"
#include "app/state/shell/events/event_bridge.h"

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

  m.events_ = std::make_shared<EventBridge>(*m.env_.main);
  try {
    m.core_ = m.env_.openCore(m.dataDirectory(), m.events_);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  m.list_ = std::make_unique<MailListModel>(m, m.core_, m.alive_);
  m.reader_ = std::make_unique<ReaderModel>(m, m.core_, m.alive_);
  m.composer_ = std::make_unique<ComposeModel>(m, m.core_, m.alive_);
  m.invitations_ = std::make_unique<InvitationsModel>(m, m.core_, m.alive_);
  m.ai_ = std::make_unique<AiModel>(m, m.core_, m.alive_);
  {
    CalendarEnvironment calendar;
    calendar.main = m.env_.main;
    calendar.clock = m.env_.clock;
    calendar.defaults = m.env_.defaults;
    calendar.spanKey = m.key("CalendarSpan");
    calendar.zone = m.env_.calendarZone;
    calendar.openURL = m.env_.openURL;
    calendar.openBrowser = m.env_.openBrowser;
    calendar.handlesScheme = m.env_.handlesScheme;
    // The model outlives its calendar.
    calendar.say = [model = &m](const std::string& text) {
      model->show(Toast{newUuid(), text, std::nullopt, std::nullopt});
    };
    m.calendar_ = std::make_unique<CalendarModel>(m.core_, std::move(calendar));
  }
  // Settings that cannot be read mean a data folder in trouble: start-up stops as when it cannot
  // be opened.
  try {
    m.ai_->settings.set(m.core_->aiSettings());
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  try {
    m.ai_->localModels.set(m.core_->localModels());
  } catch (const std::exception& caught) {
    logFailure("localModels", caught);
  }

  // The pump: queued events reach handle() on the main thread while the model exists.
  m.events_->setHandler([&m, alive = m.alive_](const client::CoreEvent& event) {
    if (*alive) m.handle(event);
  });
  m.list_->reloadAccounts();
  try {
    m.core_->start();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // In test mode the agent server never starts and mcpStatus stays as it is. The power watch
  // comes with its work; then the address book's suggestions, in test mode too.
  if (!m.testFolder()) m.startMCP();
  m.composer_->startAddressBook();
  m.composer_->loadAddressBook();
  m.startCalendar();
  m.launch();
  return model;
}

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

void AppModel::openSettings(SettingsPage page) { settingsRequest.set(page); }

int32_t offsetAt(const AppEnvironment& env, int64_t unixSeconds) {
  if (env.utcOffsetAt) return env.utcOffsetAt(unixSeconds);
  return env.utcOffset ? env.utcOffset() : 0;
}

}  // namespace vorel::app
