// The Agents page (pausing every agent, the command an agent runs, and each agent that ever
// connected with its grants and one action) and the Activity page (the agents' newest 200 tool
// calls). Both reload when shown and whenever AppModel::agentRevision moves.
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <string>
#include <vector>

#include "app/state/ai/ai_settings.h"
#include "app/state/kit/date_texts.h"
#include "app/state/kit/log_failure.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

// The desktop's fixed-width font at `pixels` high, as uiFont() sizes the rest.
QFont fixedPixelFont(int pixels) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(pixels);
  return mono;
}

class AgentsPage : public QWidget {
 public:
  AgentsPage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c) {
    setObjectName("agentsPage");
    auto* scroll = SettingsScroll::fill(this);
    auto* top = new SettingsSection(
        c_.theme, "Agents",
        QString("Agents connect through Vorel's MCP server. They never see your passwords, "
                "everything they do is logged under Activity, and they cannot send mail: drafts "
                "wait in Vorel for you."));
    pause_ = new SettingsSwitch(c_.theme, "Pause all agents");
    pause_->setObjectName("pauseAgents");
    QObject::connect(pause_, &QAbstractButton::clicked, this, [this](bool paused) {
      try {
        c_.model.core().setAgentsPaused(paused);
      } catch (const std::exception& caught) {
        app::logFailure("setAgentsPaused", caught);
        // The switch keeps the new position until the next reload.
      }
    });
    top->add(new SettingsRow("Pause all agents",
                             QString("Refuses every agent request until you turn this off."),
                             pause_));
    const QString command = agentCommand();
    auto* copy = settingsButton("Copy Command");
    copy->setObjectName("copyCommand");
    copy->setToolTip(command);
    QObject::connect(copy, &QPushButton::clicked, this,
                     [command] { QApplication::clipboard()->setText(command); });
    status_ = new SettingsRow("Connect an agent", qs(c_.model.mcpStatus.get()), copy);
    status_->setObjectName("mcpStatusRow");
    top->add(status_);
    auto* path = new QLabel(command);
    path->setObjectName("agentCommand");
    path->setFont(fixedPixelFont(11));
    path->setProperty("kit", "faint");
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    path->setWordWrap(true);
    top->add(new SettingsBlock(path));
    scroll->add(top);

    agents_ = new SettingsSection(c_.theme, "Connected agents");
    agents_->setObjectName("connectedAgents");
    scroll->add(agents_);

    connections_.push_back(
        c_.model.mcpStatus.observe([this] { status_->setDetail(qs(c_.model.mcpStatus.get())); }));
    connections_.push_back(c_.model.agentRevision.observe([this] { reload(); }));
    reload();
  }

  // The program an agent runs: vorel-mcp beside this one.
  static QString agentCommand() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("vorel-mcp");
  }

 private:
  void reload() {
    std::vector<client::AgentInfo> agents;
    bool paused = false;
    try {
      agents = c_.model.core().agents();
    } catch (const std::exception& caught) {
      app::logFailure("agents", caught);
    }
    try {
      paused = c_.model.core().agentsPaused();
    } catch (const std::exception& caught) {
      app::logFailure("agentsPaused", caught);
    }
    pause_->setChecked(paused);
    rebuildKeepingFocus(this, [this, &agents] {
      agents_->card()->clear();
      if (agents.empty()) {
        agents_->add(new SettingsRow(
            "No agents yet", QString("An agent shows up here the first time it connects, and "
                                     "Vorel asks you to allow it.")));
        return;
      }
      for (const auto& agent : agents) {
        const bool approved = agent.state == client::AgentState::approved;
        auto* act = settingsButton(approved ? "Revoke" : "Allow Read and Drafts");
        act->setObjectName(QString("agentAction:%1").arg(agent.id));
        QObject::connect(act, &QPushButton::clicked, this, [this, id = agent.id, approved] {
          // The button now does the opposite: a second Space or Return on it, or on the button
          // the focus would fall to, must not grant what the person did not choose. The focus
          // rests on the agent's row, which does nothing with either key.
          setFocus(Qt::OtherFocusReason);
          // Through the model, which closes the agent's approval card if it is still up: a card
          // left over would otherwise answer for an agent already decided here. The page reloads
          // with the model's agent revision.
          if (approved) {
            c_.model.settleAgent(id, false, {});
          } else {
            c_.model.settleAgent(id, true, {client::AgentGrant::read, client::AgentGrant::draft});
          }
          focusRow(id);
        });
        auto* row = new SettingsRow(qs(agent.name), qs(app::agentDetail(agent)), act);
        row->elideTitle();
        row->setObjectName(QString("agent:%1").arg(agent.id));
        agents_->add(row);
      }
    });
  }

  // Moves the focus to the row of agent `id` once the rebuilt rows show.
  void focusRow(int64_t id) {
    for (auto* row : agents_->findChildren<QWidget*>(QString("agent:%1").arg(id))) {
      // A row let go of waits hidden for deletion.
      if (row->isHidden() && row->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
      row->setFocusPolicy(Qt::ClickFocus);
      QMetaObject::invokeMethod(
          row, [row] { row->setFocus(Qt::OtherFocusReason); }, Qt::QueuedConnection);
      return;
    }
  }

  PageContext c_;
  SettingsSwitch* pause_ = nullptr;
  SettingsRow* status_ = nullptr;
  SettingsSection* agents_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

class ActivityPage : public QWidget {
 public:
  ActivityPage(const PageContext& c, QWidget* parent) : QWidget(parent), c_(c) {
    setObjectName("activityPage");
    auto* scroll = SettingsScroll::fill(this);
    log_ = new SettingsSection(c_.theme, "Recent activity",
                               QString("The last 200 requests from agents."));
    log_->setObjectName("recentActivity");
    scroll->add(log_);
    connections_.push_back(c_.model.agentRevision.observe([this] { reload(); }));
    reload();
  }

 private:
  void reload() {
    std::vector<client::AuditInfo> log;
    try {
      log = c_.model.core().auditLog(200);
    } catch (const std::exception& caught) {
      app::logFailure("auditLog", caught);
    }
    log_->card()->clear();
    if (log.empty()) {
      log_->add(
          new SettingsRow("Nothing yet", QString("Agent requests appear here as they happen.")));
      return;
    }
    for (size_t i = 0; i < log.size(); ++i) {
      const auto& entry = log[i];
      auto* content = new QWidget;
      content->setObjectName(QString("activity:%1").arg(i));
      auto* lines = new QVBoxLayout(content);
      lines->setContentsMargins(0, 0, 0, 0);
      lines->setSpacing(3);
      auto* head = new QHBoxLayout;
      head->setSpacing(8);
      // An agent names itself: a long name is cut, not let push the time off the line.
      auto* agent = new ElidedLabel(qs(entry.agent));
      agent->setElideMode(Qt::ElideRight);
      agent->setObjectName("activityAgent");
      agent->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      agent->setFont(uiFont(12.5, QFont::Medium));
      agent->setMaximumWidth(260);
      head->addWidget(agent);
      auto* tool = new QLabel(qs(entry.tool));
      tool->setTextFormat(Qt::PlainText);
      tool->setProperty("kit", "value");
      tool->setStyleSheet("font-size: 12.5px;");
      head->addWidget(tool);
      head->addStretch(1);
      // On the local clock, in the locale's abbreviated date and short time.
      const QDateTime at = QDateTime::fromSecsSinceEpoch(entry.at);
      const int64_t local = entry.at + at.offsetFromUtc();
      auto* when = new QLabel(QString::fromStdString(app::abbreviatedDateTime(local)));
      when->setObjectName("activityTime");
      when->setTextFormat(Qt::PlainText);
      when->setProperty("kit", "faint");
      when->setFont(uiFont(12.5));
      head->addWidget(when);
      lines->addLayout(head);
      auto* summary = new ElidedLabel(qs(entry.summary));
      summary->setElideMode(Qt::ElideRight);
      summary->setObjectName("activitySummary");
      summary->setFont(fixedPixelFont(11));
      summary->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
      summary->setProperty("kit", "faint");
      lines->addWidget(summary);
      if (entry.outcome != "ok") {
        auto* outcome = new QLabel(qs(entry.outcome));
        outcome->setObjectName("activityOutcome");
        outcome->setTextFormat(Qt::PlainText);
        outcome->setProperty("kit", "detail");
        outcome->setProperty("size", "small");
        outcome->setWordWrap(true);
        outcome->setMaximumHeight(outcome->fontMetrics().lineSpacing() * 2 + 2);
        setTone(outcome, Tone::warning);
        lines->addWidget(outcome);
      }
      log_->add(new SettingsBlock(content));
    }
  }

  PageContext c_;
  SettingsSection* log_ = nullptr;
  std::vector<platform::Signal::Connection> connections_;
};

}  // namespace

QWidget* makeAgentsPage(const PageContext& context, QWidget* parent) {
  return new AgentsPage(context, parent);
}

QWidget* makeActivityPage(const PageContext& context, QWidget* parent) {
  return new ActivityPage(context, parent);
}

}  // namespace vorel::views
