// The Agents page (pausing every agent, the command an agent runs, and each agent that ever
// connected with its grants and one action) and the Activity page (the agents' newest 200 tool
// calls). Both reload when shown and when AppModel::agentRevision moves, a few times a second at
// most, keeping their rows.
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

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/state/ai/ai_settings.h"
#include "app/state/kit/date_texts.h"
#include "app/state/kit/log_failure.h"
#include "app/state/shell/app_model.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::views {

namespace {

// The desktop's fixed-width font at `pixels` high, as uiFont() sizes the rest.
QFont fixedPixelFont(int pixels) {
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  mono.setPixelSize(pixels);
  return mono;
}

// Reloads a page when the agents' revision moves: at once while that is rare, else at most
// kPerSecond times a second, and only while the page shows (a hidden page reloads when it shows
// again). An agent writing thousands of calls moves the revision at each; a reload for every one
// kept the window from ever reaching the person's keys.
class ReloadGate {
 public:
  static constexpr size_t kPerSecond = 4;

  ReloadGate(QWidget* page, app::AppModel& model, std::function<void()> reload)
      : page_(page),
        main_(*model.environment().main),
        clock_(*model.environment().clock),
        reload_(std::move(reload)) {}
  ReloadGate(const ReloadGate&) = delete;
  ReloadGate& operator=(const ReloadGate&) = delete;
  ~ReloadGate() { pending_.cancel(); }

  // The revision moved.
  void ask() {
    due_ = true;
    if (!page_->isVisible() || pending_) return;
    const auto now = clock_.uptime();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1))
      recent_.pop_front();
    if (recent_.size() < kPerSecond) {
      run();
      return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(recent_.front() +
                                                                   std::chrono::seconds(1) - now);
    pending_ = main_.after(wait, [this] {
      pending_ = {};
      run();
    });
  }
  // The page shows again: what moved while it was hidden loads now.
  void shown() {
    if (due_) ask();
  }

 private:
  void run() {
    if (!page_->isVisible()) return;  // stays due until the page shows
    due_ = false;
    recent_.push_back(clock_.uptime());
    reload_();
  }

  QWidget* page_;
  platform::MainThread& main_;
  const platform::Clock& clock_;
  std::function<void()> reload_;
  std::deque<std::chrono::steady_clock::time_point> recent_;
  platform::Task pending_;
  bool due_ = false;
};

class AgentsPage : public QWidget {
 public:
  AgentsPage(const PageContext& c, QWidget* parent)
      : QWidget(parent), c_(c), gate_(this, c.model, [this] { reload(); }) {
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
    none_ = new SettingsRow("No agents yet",
                            QString("An agent shows up here the first time it connects, and "
                                    "Vorel asks you to allow it."));
    agents_->add(none_);
    scroll->add(agents_);

    connections_.push_back(
        c_.model.mcpStatus.observe([this] { status_->setDetail(qs(c_.model.mcpStatus.get())); }));
    connections_.push_back(c_.model.agentRevision.observe([this] { gate_.ask(); }));
    reload();
  }

  // The program an agent runs: vorel-mcp beside this one.
  static QString agentCommand() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("vorel-mcp");
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    gate_.shown();
  }

 private:
  struct Row {
    SettingsRow* row = nullptr;
    QPushButton* act = nullptr;
    bool approved = false;
  };

  // The rows stay the agents' own across reloads, so the focus and what it rests on stay where
  // the person left them: a row rebuilt would hand the focus on to whatever control came next,
  // and a Space there decided for another agent.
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
    std::vector<QWidget*> order;
    std::set<int64_t> listed;
    for (const auto& agent : agents) {
      Row& r = rowFor(agent.id);
      r.approved = agent.state == client::AgentState::approved;
      r.act->setText(r.approved ? "Revoke" : "Allow Read and Drafts");
      r.row->setTitle(qs(agent.name));
      r.row->setDetail(qs(app::agentDetail(agent)));
      if (listed.insert(agent.id).second) order.push_back(r.row);
    }
    for (auto it = rows_.begin(); it != rows_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      // The focus on a row that goes rests on no control, never on the next one.
      QWidget* focused = focusWidget();
      if (focused && (focused == it->second.row || it->second.row->isAncestorOf(focused)))
        setFocus(Qt::OtherFocusReason);
      it->second.row->hide();
      it->second.row->deleteLater();
      it = rows_.erase(it);
    }
    none_->setVisible(agents.empty());
    if (agents.empty()) order.push_back(none_);
    QVBoxLayout* lines = agents_->card()->rows();
    bool same = lines->count() == static_cast<int>(order.size());
    for (int i = 0; same && i < lines->count(); ++i) same = lines->itemAt(i)->widget() == order[i];
    if (same) return;
    while (QLayoutItem* item = lines->takeAt(0)) delete item;
    for (QWidget* w : order) lines->addWidget(w);
    agents_->card()->update();
  }

  Row& rowFor(int64_t id) {
    auto found = rows_.find(id);
    if (found != rows_.end()) return found->second;
    Row r;
    r.act = settingsButton("Allow Read and Drafts");
    r.act->setObjectName(QString("agentAction:%1").arg(id));
    // What grants or revokes answers the pointer: as a stop for Tab, one stray Space after a
    // Tab, or after the focus moved on by itself, decided for an agent the person never chose.
    r.act->setFocusPolicy(Qt::ClickFocus);
    QObject::connect(r.act, &QPushButton::clicked, this, [this, id] { decide(id); });
    r.row = new SettingsRow(QString(), std::nullopt, r.act, agents_->card());
    r.row->elideTitle();
    r.row->setObjectName(QString("agent:%1").arg(id));
    // The focus rests here after the row's button did its work: the row does nothing with keys.
    r.row->setFocusPolicy(Qt::ClickFocus);
    return rows_.emplace(id, r).first->second;
  }

  void decide(int64_t id) {
    auto found = rows_.find(id);
    if (found == rows_.end()) return;
    const bool approved = found->second.approved;
    // The button now does the opposite: a second Space or Return on it must not take back or
    // grant what the person did not choose. The focus rests on the agent's row.
    found->second.row->setFocus(Qt::OtherFocusReason);
    // Through the model, which closes the agent's approval card if it is still up: a card left
    // over would otherwise answer for an agent already decided here.
    if (approved) {
      c_.model.settleAgent(id, false, {});
    } else {
      c_.model.settleAgent(id, true, {client::AgentGrant::read, client::AgentGrant::draft});
    }
    // The person's own action shows at once, whatever the gate has waiting.
    reload();
  }

  PageContext c_;
  ReloadGate gate_;
  SettingsSwitch* pause_ = nullptr;
  SettingsRow* status_ = nullptr;
  SettingsSection* agents_ = nullptr;
  SettingsRow* none_ = nullptr;
  std::map<int64_t, Row> rows_;
  std::vector<platform::Signal::Connection> connections_;
};

// One entry of the activity log, its labels kept and refilled at each reload.
class ActivityEntry : public QWidget {
 public:
  ActivityEntry() {
    auto* lines = new QVBoxLayout(this);
    lines->setContentsMargins(0, 0, 0, 0);
    lines->setSpacing(3);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    // An agent names itself: a long name is cut, not let push the time off the line.
    agent_ = new ElidedLabel(QString());
    agent_->setElideMode(Qt::ElideRight);
    agent_->setObjectName("activityAgent");
    agent_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    agent_->setFont(uiFont(12.5, QFont::Medium));
    agent_->setMaximumWidth(260);
    head->addWidget(agent_);
    tool_ = new QLabel;
    tool_->setTextFormat(Qt::PlainText);
    tool_->setProperty("kit", "value");
    tool_->setStyleSheet("font-size: 12.5px;");
    head->addWidget(tool_);
    head->addStretch(1);
    when_ = new QLabel;
    when_->setObjectName("activityTime");
    when_->setTextFormat(Qt::PlainText);
    when_->setProperty("kit", "faint");
    when_->setFont(uiFont(12.5));
    head->addWidget(when_);
    lines->addLayout(head);
    summary_ = new ElidedLabel(QString());
    summary_->setElideMode(Qt::ElideRight);
    summary_->setObjectName("activitySummary");
    summary_->setFont(fixedPixelFont(11));
    summary_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    summary_->setProperty("kit", "faint");
    lines->addWidget(summary_);
    lines_ = lines;
  }

  void fill(const client::AuditInfo& entry) {
    agent_->setFullText(qs(entry.agent));
    tool_->setText(qs(entry.tool));
    // On the local clock, in the locale's abbreviated date and short time.
    const QDateTime at = QDateTime::fromSecsSinceEpoch(entry.at);
    const int64_t local = entry.at + at.offsetFromUtc();
    when_->setText(QString::fromStdString(app::abbreviatedDateTime(local)));
    summary_->setFullText(qs(entry.summary));
    if (entry.outcome == "ok") {
      delete outcome_;
      outcome_ = nullptr;
      return;
    }
    if (!outcome_) {
      outcome_ = new QLabel(this);
      outcome_->setObjectName("activityOutcome");
      outcome_->setTextFormat(Qt::PlainText);
      outcome_->setProperty("kit", "detail");
      outcome_->setProperty("size", "small");
      outcome_->setWordWrap(true);
      outcome_->setMaximumHeight(outcome_->fontMetrics().lineSpacing() * 2 + 2);
      setTone(outcome_, Tone::warning);
      lines_->addWidget(outcome_);
    }
    outcome_->setText(qs(entry.outcome));
  }

 private:
  ElidedLabel* agent_;
  QLabel* tool_;
  QLabel* when_;
  ElidedLabel* summary_;
  QVBoxLayout* lines_;
  QLabel* outcome_ = nullptr;  // only for an outcome other than "ok"
};

class ActivityPage : public QWidget {
 public:
  ActivityPage(const PageContext& c, QWidget* parent)
      : QWidget(parent), c_(c), gate_(this, c.model, [this] { reload(); }) {
    setObjectName("activityPage");
    auto* scroll = SettingsScroll::fill(this);
    log_ = new SettingsSection(c_.theme, "Recent activity",
                               QString("The last 200 requests from agents."));
    log_->setObjectName("recentActivity");
    none_ = new SettingsRow("Nothing yet", QString("Agent requests appear here as they happen."));
    log_->add(none_);
    scroll->add(log_);
    connections_.push_back(c_.model.agentRevision.observe([this] { gate_.ask(); }));
    reload();
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    gate_.shown();
  }

 private:
  static constexpr uint32_t kShown = 200;

  // The entries are kept by position and refilled: at most 200 are ever made, whatever the
  // number of reloads.
  void reload() {
    std::vector<client::AuditInfo> log;
    try {
      log = c_.model.core().auditLog(kShown);
    } catch (const std::exception& caught) {
      app::logFailure("auditLog", caught);
    }
    if (log.size() > kShown) log.resize(kShown);
    none_->setVisible(log.empty());
    while (entries_.size() < log.size()) {
      auto* entry = new ActivityEntry;
      entry->setObjectName(QString("activity:%1").arg(entries_.size()));
      auto* block = new SettingsBlock(entry);
      log_->add(block);
      entries_.push_back({block, entry});
    }
    while (entries_.size() > log.size()) {
      entries_.back().block->hide();
      entries_.back().block->deleteLater();
      entries_.pop_back();
    }
    for (size_t i = 0; i < log.size(); ++i) entries_[i].entry->fill(log[i]);
    log_->card()->update();
  }

  struct Entry {
    SettingsBlock* block;
    ActivityEntry* entry;
  };

  PageContext c_;
  ReloadGate gate_;
  SettingsSection* log_ = nullptr;
  SettingsRow* none_ = nullptr;
  std::vector<Entry> entries_;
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
