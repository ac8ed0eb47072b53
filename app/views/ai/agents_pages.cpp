// The Agents page (pausing every agent, the command an agent runs, and each agent that ever
// connected with its grants and one action) and the Activity page (the agents' newest 200 tool
// calls). Both read the core away from the main thread when shown and when what they show
// changed, a few times a second at most, keeping their rows.
#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/state/ai/ai_settings.h"
#include "app/state/kit/date_texts.h"
#include "app/state/kit/log_failure.h"
#include "app/state/shell/app_model.h"
#include "app/views/kit/qt_text.h"
#include "app/views/kit/view_kit.h"
#include "app/views/kit/wrapped_label.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_pages.h"
#include "app/views/shell/toast_view.h"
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

// Reads a page's data away from the main thread and hands it to the page there: once per change
// the page is told of, while the page shows (a hidden page reads when it shows again), one read
// at a time and at most one every `spacing` however many changes come meanwhile: a dirty flag and
// one single-shot timer. An agent calling in a loop changes the audit log hundreds of times a
// second; reading it on the main thread for each change kept the window from the person's keys.
template <typename Data>
class PageLoad {
 public:
  PageLoad(QWidget* page, app::AppModel& model, std::chrono::milliseconds spacing,
           std::function<Data(client::CoreApi&)> read, std::function<void(Data)> apply)
      : spacing_(spacing),
        page_(page),
        main_(*model.environment().main),
        clock_(*model.environment().clock),
        core_(model.sharedCore()),
        read_(std::move(read)),
        apply_(std::move(apply)) {}
  PageLoad(const PageLoad&) = delete;
  PageLoad& operator=(const PageLoad&) = delete;
  ~PageLoad() {
    *alive_ = false;
    timer_.cancel();
  }

  // What the page shows changed. `soon`: the person's own act, shown without the spacing; a read
  // already under way saw the page from before it, so its answer is dropped for a fresh one.
  void changed(bool soon = false) {
    dirty_ = true;
    if (soon) {
      soon_ = true;
      ++acts_;
    }
    schedule();
  }
  // The page shows again: what changed while it was hidden is read now.
  void shown() { schedule(); }
  // Reads again when `part` has moved by the time `whole` does: every agent event moves
  // agentRevision, and a page reads only when what it shows changed.
  platform::Signal::Connection follow(const platform::Observed<int64_t>& whole,
                                      const platform::Observed<int64_t>& part) {
    seen_ = part.get();
    return whole.observe([this, &part] {
      const int64_t now = part.get();
      if (std::exchange(seen_, now) != now) changed();
    });
  }

 private:
  void schedule() {
    if (!dirty_ || reading_ || !page_->isVisible()) return;
    auto wait = std::chrono::milliseconds(0);
    if (last_ && !soon_) {
      wait = std::max(
          wait, std::chrono::ceil<std::chrono::milliseconds>(*last_ + spacing_ - clock_.uptime()));
    }
    if (timer_) {
      if (!soon_) return;
      timer_.cancel();
    }
    timer_ = main_.after(wait, [this] {
      timer_ = {};
      start();
    });
  }

  void start() {
    if (!page_->isVisible()) return;  // stays dirty until the page shows
    dirty_ = false;
    soon_ = false;
    reading_ = true;
    last_ = clock_.uptime();
    main_.background(
        [core = core_, read = read_, main = main_.lasting(), alive = alive_, acts = acts_, this] {
          auto data = std::make_shared<Data>(read(*core));
          main->post([alive, data, acts, this] {
            if (!*alive) return;
            reading_ = false;
            if (acts == acts_) apply_(std::move(*data));
            schedule();
          });
        });
  }

  std::chrono::milliseconds spacing_;
  QWidget* page_;
  platform::MainThread& main_;
  const platform::Clock& clock_;
  std::shared_ptr<client::CoreApi> core_;
  std::function<Data(client::CoreApi&)> read_;
  std::function<void(Data)> apply_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::optional<std::chrono::steady_clock::time_point> last_;
  platform::Task timer_;
  bool dirty_ = true;  // nothing read yet
  bool soon_ = false;
  bool reading_ = false;
  uint64_t acts_ = 0;  // the person's acts on the page so far
  int64_t seen_ = 0;   // the followed revision last read
};

// One agent's row: its name, its standing and the one action it offers now.
class AgentRow : public SettingsRow {
 public:
  AgentRow(int64_t id, QPushButton* act, QWidget* parent)
      : SettingsRow(QString(), std::nullopt, act, parent), act_(act) {
    elideTitle();
    setObjectName(QString("agent:%1").arg(id));
    // The focus rests here after the row's button did its work: the row does nothing with keys.
    setFocusPolicy(Qt::ClickFocus);
  }
  void fill(const client::AgentInfo& agent) {
    approved_ = agent.state == client::AgentState::approved;
    name_ = agent.name;
    act_->setText(approved_ ? "Revoke" : "Allow Read and Drafts");
    setTitle(qs(agent.name));
    setDetail(qs(app::agentDetail(agent)));
  }
  bool approved() const { return approved_; }
  const std::string& name() const { return name_; }

 private:
  QPushButton* act_;
  bool approved_ = false;
  std::string name_;
};

struct AgentsData {
  std::vector<client::AgentInfo> agents;
  bool paused = false;
};

AgentsData readAgents(client::CoreApi& core) {
  AgentsData data;
  try {
    data.agents = core.agents();
  } catch (const std::exception& caught) {
    app::logFailure("agents", caught);
  }
  try {
    data.paused = core.agentsPaused();
  } catch (const std::exception& caught) {
    app::logFailure("agentsPaused", caught);
  }
  return data;
}

// Takes a key press that would press `button` and hands it to `asked` instead: a decision by keys
// is asked again on a sheet, where the ring starts on Cancel. A click decides at once.
class KeyAsks : public QObject {
 public:
  KeyAsks(QPushButton* button, std::function<void()> asked)
      : QObject(button), asked_(std::move(asked)) {
    button->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    switch (key->key()) {
      case Qt::Key_Space:
      case Qt::Key_Return:
      case Qt::Key_Enter:
      case Qt::Key_Select:
        if (event->type() == QEvent::KeyPress && !key->isAutoRepeat() &&
            key->modifiers() == Qt::NoModifier)
          asked_();
        return true;
      default:
        return false;
    }
  }

 private:
  std::function<void()> asked_;
};

class AgentsPage : public QWidget {
 public:
  AgentsPage(const PageContext& c, QWidget* parent)
      : QWidget(parent),
        c_(c),
        // Its list changes when an agent first asks and when someone decides: read at once.
        load_(this, c.model, std::chrono::milliseconds(0), readAgents,
              [this](AgentsData data) { apply(std::move(data)); }) {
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
      }
      // Read again at once: a read from before the switch found it as it was, and after a failure
      // the switch goes back to where the core has it.
      load_.changed(true);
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
    // Until the first read answers, the card is empty rather than saying there are none.
    none_->hide();
    agents_->add(none_);
    rows_.emplace(this, agents_->card());
    scroll->add(agents_);

    connections_.push_back(
        c_.model.mcpStatus.observe([this] { status_->setDetail(qs(c_.model.mcpStatus.get())); }));
    // The list is read again only when the agents or their decisions changed, never for a tool
    // call alone.
    connections_.push_back(load_.follow(c_.model.agentRevision, c_.model.agentListRevision));
  }

  // The program an agent runs: vorel-mcp beside this one.
  static QString agentCommand() {
    return QDir(QCoreApplication::applicationDirPath()).filePath("vorel-mcp");
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    // Shown again as a page, the rows take the order of the newest connections; while it shows
    // they keep their places, so a row never moves under the pointer between aiming and the
    // click. The window coming back from elsewhere is no new showing.
    if (!event->spontaneous()) {
      reorder_ = true;
      load_.changed(true);
    }
    load_.shown();
  }

 private:
  void apply(AgentsData data) {
    pause_->setChecked(data.paused);
    std::map<int64_t, const client::AgentInfo*> byId;
    std::vector<int64_t> fresh;
    for (const auto& agent : data.agents) {
      if (byId.emplace(agent.id, &agent).second) fresh.push_back(agent.id);
    }
    if (reorder_) {
      order_ = fresh;
      reorder_ = false;
    } else {
      // Known agents keep their places; one that connected for the first time goes to the end.
      std::erase_if(order_, [&](int64_t id) { return !byId.contains(id); });
      const std::set<int64_t> known(order_.begin(), order_.end());
      for (int64_t id : fresh)
        if (!known.contains(id)) order_.push_back(id);
    }
    none_->setVisible(order_.empty());
    rows_->set(
        order_, [this](int64_t id) { return makeRow(id); },
        order_.empty() ? std::vector<QWidget*>{none_} : std::vector<QWidget*>{});
    for (const auto& [id, agent] : byId)
      if (auto* row = rows_->find(id)) row->fill(*agent);
  }

  AgentRow* makeRow(int64_t id) {
    auto* act = settingsButton("Allow Read and Drafts");
    act->setObjectName(QString("agentAction:%1").arg(id));
    QObject::connect(act, &QPushButton::clicked, this, [this, id] {
      if (auto* row = rows_->find(id)) decide(id, !row->approved());
    });
    new KeyAsks(act, [this, id] { ask(id); });
    return new AgentRow(id, act, agents_->card());
  }

  // A decision by keys, asked again by name on the window's own sheet.
  void ask(int64_t id) {
    const AgentRow* row = rows_->find(id);
    if (!row) return;
    const bool approve = !row->approved();
    const std::string& name = row->name();
    Confirmation asked;
    if (approve) {
      asked.title = "Allow " + name + "?";
      asked.message = name +
                      " will read and search your mail and write drafts for you to "
                      "review, in every account.";
      asked.action = "Allow";
      asked.danger = false;
    } else {
      asked.title = "Revoke " + name + "?";
      asked.message = name + " will no longer reach your mail. You can allow it again here.";
      asked.action = "Revoke";
    }
    asked.perform = [page = QPointer<AgentsPage>(this), id, approve] {
      if (page) page->decide(id, approve);
    };
    presentSheet(*window(), c_.theme, std::move(asked));
  }

  void decide(int64_t id, bool approve) {
    // The button now does the opposite: a second Space or Return on it must not take back or
    // grant what the person did not choose. The focus rests on the agent's row.
    if (auto* row = rows_->find(id)) row->setFocus(Qt::OtherFocusReason);
    // Through the model, which closes the agent's approval card if it is still up: a card left
    // over would otherwise answer for an agent already decided here.
    if (approve) {
      c_.model.settleAgent(id, true, {client::AgentGrant::read, client::AgentGrant::draft});
    } else {
      c_.model.settleAgent(id, false, {});
    }
    // The person's own action shows at once, whatever the spacing of reads has waiting.
    load_.changed(true);
  }

  PageContext c_;
  PageLoad<AgentsData> load_;
  SettingsSwitch* pause_ = nullptr;
  SettingsRow* status_ = nullptr;
  SettingsSection* agents_ = nullptr;
  SettingsRow* none_ = nullptr;
  std::optional<KeyedRows<AgentRow>> rows_;
  std::vector<int64_t> order_;  // the rows' order while the page shows
  bool reorder_ = true;
  std::vector<platform::Signal::Connection> connections_;
};

// One entry of the activity log, its labels kept and refilled at each reload.
class ActivityEntry : public SettingsBlock {
 public:
  ActivityEntry() {
    auto* lines = content();
    lines->setSpacing(3);
    auto* head = new QHBoxLayout;
    head->setSpacing(8);
    // An agent names itself, and names its tools: a long name is cut, not let push the time off
    // the line.
    agent_ = new ElidedLabel(QString());
    agent_->setElideMode(Qt::ElideRight);
    agent_->setObjectName("activityAgent");
    agent_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    agent_->setFont(uiFont(12.5, QFont::Medium));
    agent_->setMaximumWidth(260);
    agent_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    head->addWidget(agent_);
    tool_ = new ElidedLabel(QString());
    tool_->setElideMode(Qt::ElideRight);
    tool_->setObjectName("activityTool");
    tool_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    tool_->setProperty("kit", "value");
    tool_->setStyleSheet("font-size: 12.5px;");
    tool_->setMaximumWidth(200);
    tool_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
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
  }

  void fill(const client::AuditInfo& entry) {
    agent_->setFullText(qs(entry.agent));
    tool_->setFullText(qs(entry.tool));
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
      // Cut after two whole lines with an ellipsis, never through a line.
      outcome_ = new WrappedLabel(this);
      outcome_->setObjectName("activityOutcome");
      outcome_->setProperty("kit", "detail");
      outcome_->setProperty("size", "small");
      outcome_->setMostLines(2);
      setTone(outcome_, Tone::warning);
      content()->addWidget(outcome_);
    }
    outcome_->setText(qs(entry.outcome));
  }

 private:
  ElidedLabel* agent_;
  ElidedLabel* tool_;
  QLabel* when_;
  ElidedLabel* summary_;
  WrappedLabel* outcome_ = nullptr;  // only for an outcome other than "ok"
};

constexpr uint32_t kActivityShown = 200;

std::vector<client::AuditInfo> readActivity(client::CoreApi& core) {
  std::vector<client::AuditInfo> log;
  try {
    log = core.auditLog(kActivityShown);
  } catch (const std::exception& caught) {
    app::logFailure("auditLog", caught);
  }
  if (log.size() > kActivityShown) log.resize(kActivityShown);
  return log;
}

class ActivityPage : public QWidget {
 public:
  ActivityPage(const PageContext& c, QWidget* parent)
      : QWidget(parent),
        c_(c),
        // An agent calling in a loop changes the log hundreds of times a second: read at most
        // four times a second.
        load_(this, c.model, std::chrono::milliseconds(250), readActivity,
              [this](std::vector<client::AuditInfo> log) { apply(log); }) {
    setObjectName("activityPage");
    auto* scroll = SettingsScroll::fill(this);
    // How long the core keeps the log: the bounds of store::agents' pruning.
    log_ = new SettingsSection(c_.theme, "Recent activity",
                               QString("The last 200 requests from agents. Vorel keeps them for "
                                       "90 days, and at most 100,000 of them."));
    log_->setObjectName("recentActivity");
    none_ = new SettingsRow("Nothing yet", QString("Agent requests appear here as they happen."));
    none_->hide();
    log_->add(none_);
    entries_.emplace(this, log_->card());
    scroll->add(log_);
    connections_.push_back(load_.follow(c_.model.agentRevision, c_.model.auditRevision));
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    if (!event->spontaneous()) load_.changed(true);
    load_.shown();
  }

 private:
  // The entries are kept by position and refilled: at most 200 are ever made, whatever the
  // number of reloads.
  void apply(const std::vector<client::AuditInfo>& log) {
    std::vector<int64_t> places(log.size());
    for (size_t i = 0; i < log.size(); ++i) places[i] = static_cast<int64_t>(i);
    none_->setVisible(log.empty());
    entries_->set(
        places,
        [](int64_t i) {
          auto* entry = new ActivityEntry;
          entry->setObjectName(QString("activity:%1").arg(i));
          return entry;
        },
        log.empty() ? std::vector<QWidget*>{none_} : std::vector<QWidget*>{});
    for (size_t i = 0; i < log.size(); ++i) entries_->find(static_cast<int64_t>(i))->fill(log[i]);
    log_->card()->update();
  }

  PageContext c_;
  PageLoad<std::vector<client::AuditInfo>> load_;
  SettingsSection* log_ = nullptr;
  SettingsRow* none_ = nullptr;
  std::optional<KeyedRows<ActivityEntry>> entries_;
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
