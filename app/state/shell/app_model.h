// The shell's state (this folder): AppModel and what the whole window shares, from the core's
// events and the command tables to key routing, toasts, launch settings and adding an account.
// The other folders of app/state each hold one thing a person sees, most with a model of its own
// that AppModel owns: the mail list, the reader, compose, invitations, AI and the calendar.
//
// AppModel: the front end's root state object. It owns the core's face and the feature models,
// holds what the whole window shares (mode, palette, toasts, agents), turns core events into state
// and runs the user's commands. It lives on the main thread: every member runs there unless its
// comment says otherwise, and work that takes time goes through the environment's MainThread, so
// tests run it on virtual time. The feature models follow the same rules.
//
// Properties are platform::Observed values that views observe. Those whose assignment does more
// than store (mode, showsDayPanel here; source, section, search and compose in their models) are
// private with a setter; the rest are public members assigned with set() (reports only a real
// change) or assign() (always reports).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/calendar/calendar_zone.h"
#include "app/state/compose/address_book.h"
#include "app/state/shell/types.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class EventBridge;
class AiModel;
class CalendarModel;
class ComposeModel;
class InvitationsModel;
class MailListModel;
class ReaderModel;

// What AppModel runs on. The app passes the Qt main thread, the system clock, the INI defaults
// and client::Core::open; tests pass virtual time, memory defaults and a fake core.
struct AppEnvironment {
  platform::MainThread* main = nullptr;
  const platform::Clock* clock = nullptr;
  platform::Defaults* defaults = nullptr;
  // Opens the core on a data folder with its listener; throws client::CoreError on failure.
  std::function<std::shared_ptr<client::CoreApi>(const std::string& dataDir,
                                                 std::shared_ptr<client::CoreListener> listener)>
      openCore;
  // This machine's offset from UTC now, in seconds (the core's utcOffset arguments).
  std::function<int32_t()> utcOffset;
  // The zone's offset from UTC at a given unix time, which differs from now's across a
  // daylight-saving change; unset: the offset now at every time.
  std::function<int32_t(int64_t unixSeconds)> utcOffsetAt;
  // Desktop services the views provide: opening a file in its default application, and asking
  // the user for a folder (nothing when the user cancels).
  std::function<void(const std::string& path)> openFile;
  std::function<void(std::function<void(std::optional<std::string> folder)> chosen)> chooseFolder;
  // Opens a web address in the default browser (meeting links among them), and shows written
  // files, selected, in a file viewer.
  std::function<void(const std::string& url)> openURL;
  // The same for a sign-in page, saying whether a browser could be started; `failed` runs on the
  // main thread when one that started reports later that no browser came up. Unset: openURL,
  // trusted.
  std::function<bool(const std::string& url, std::function<void()> failed)> openBrowser;
  // Whether the desktop has a program for links of this scheme ("zoommtg"). Unset: none has.
  std::function<bool(const std::string& scheme)> handlesScheme;
  // `failed` runs on the main thread when nothing could show the files.
  std::function<void(const std::vector<std::string>& paths, std::function<void()> failed)>
      revealFiles;
  // A folder of this user's own for passing files to other applications (opened attachments go
  // under it); the system's temporary folder when empty.
  std::string temporaryFolder;
  // The app stylesheet the core styles the pages it renders with (the reader view owns its
  // rules).
  std::string appCss;
  // A notification banner for a conversation, with a title and a body; clicking it opens the
  // conversation. The notifier provides it; without it no banner is posted.
  std::function<void(int64_t threadID, const std::string& title, const std::string& body)> notify;
  // Shows the built-in theme palette with this id for now, without saving it as the user's
  // choice; an unknown id shows nothing. The theme store provides it.
  std::function<void(const std::string& paletteId)> previewTheme;
  // Reads the desktop's address books for suggestions (blocking; run in the background). Without
  // it the core is handed an empty list.
  AddressBook::Reader readContacts;
  // The folder for the agent server's socket, made and checked (mode 0700, the user's own), or
  // why there is none. Without it the agent server stays off.
  std::function<std::expected<std::string, std::string>()> agentFolder;
  // The user's calendar: the zone days begin in and the first weekday.
  CalendarZone calendarZone = CalendarZone::local();
  // Asks whether to subscribe to a calendar feed at this address; the answer comes later (true:
  // subscribe). Without it no feed link is taken.
  std::function<void(const std::string& url, std::function<void(bool)> answered)> askSubscribe;
  // Makes this program the desktop's handler of webcal and webcals links; it gives no answer.
  std::function<void()> handleFeedLinks;
};

struct KeyPress;

// The mail commands of the command table (commands.h).
enum class Command : uint8_t;

class AppModel {
 public:
  // Builds the model, opens and starts the core. On failure returns the error's text, which the
  // window shows after "Vorel could not open its data: "; nothing half built is left running.
  static std::expected<std::unique_ptr<AppModel>, std::string> create(AppEnvironment env);
  ~AppModel();
  AppModel(const AppModel&) = delete;
  AppModel& operator=(const AppModel&) = delete;

  client::CoreApi& core() const { return *core_; }
  // For work away from the main thread, which may outlive the model.
  std::shared_ptr<client::CoreApi> sharedCore() const { return core_; }
  const AppEnvironment& environment() const { return env_; }

  // ---- Data folder, defaults keys, test mode and timing (data_folder.h).
  std::optional<std::string> testFolder() const;
  std::string key(std::string_view name) const;
  std::string dataDirectory() const;
  void timing(std::string_view line) const;

  // ---- Window and mode.
  const platform::Observed<AppMode>& mode() const { return mode_; }
  void setMode(AppMode mode);
  const platform::Observed<bool>& showsDayPanel() const { return showsDayPanel_; }
  void setShowsDayPanel(bool shows);
  platform::Observed<bool> showsCalendarIntro{false};
  platform::Observed<std::optional<PaletteMode>> palette;
  platform::Observed<bool> showsHelp{false};
  platform::Observed<std::optional<SettingsPage>> settingsRequest;
  // An account to add, asked for by the palette or a menu; the main window takes it and clears it.
  platform::Observed<std::optional<AddAccountChoice>> addAccountRequest;
  platform::Observed<std::optional<Toast>> toast;
  platform::Observed<int64_t> focusListRequest{0};
  platform::Observed<int64_t> focusSearchRequest{0};
  platform::Observed<bool> searchFocused{false};
  void openSettings(SettingsPage page);

  // ---- The features, each a model of its own in its folder of app/state.
  MailListModel& list() const { return *list_; }
  ReaderModel& reader() const { return *reader_; }
  ComposeModel& composer() const { return *composer_; }
  InvitationsModel& invitations() const { return *invitations_; }
  AiModel& ai() const { return *ai_; }

  // ---- Agents. Outside test mode the agent server starts with the model; mcpStatus says how
  // that went.
  // The agent whose card is up: one card at a time, and agents that ask meanwhile wait their
  // turn in the order they asked, each once.
  platform::Observed<std::optional<PendingAgent>> pendingAgent;  // every assignment reports
  platform::Observed<int64_t> agentRevision{0};
  // What agentRevision's moves changed, each moved before it: the agents and their decisions (a
  // new agent, a decision here), or the audit log alone (a tool call). The pages observe
  // agentRevision and read only what changed: an agent calling in a loop changes the log, and the
  // list of agents only the first time it asks.
  platform::Observed<int64_t> agentListRevision{0};
  platform::Observed<int64_t> auditRevision{0};
  platform::Observed<std::string> mcpStatus{"MCP server not started"};
  // The card's answer for agent `agentId`, the one it was shown for: approve with these grants, or
  // deny. Unless that agent is the one still waiting nothing happens, so a card left over from a
  // decision made elsewhere can neither turn an allowed agent away nor allow a revoked one.
  void decideAgent(int64_t agentId, bool approve, const std::vector<client::AgentGrant>& grants);
  // An agent decided elsewhere (the Agents page): stored, its card closed if it is up, the pages
  // reloaded. Errors are logged; the agent keeps the state it had.
  void settleAgent(int64_t agentId, bool approve, const std::vector<client::AgentGrant>& grants);

  // ---- Calendar mode (calendar/calendar_side.cpp).
  CalendarModel& calendar() const { return *calendar_; }
  // A key of the main window in either mode; true when the calendar took it. Mail mode takes
  // only Shift-C (the today panel); calendar mode takes every key that reaches it.
  bool handleCalendarKey(const KeyPress& press);
  // Go › Join Next Meeting and the palette's "Join next meeting".
  void joinNextMeeting();
  // A reminder's banner opened: calendar mode on its occurrence, or a toast when it is gone.
  void openReminder(const std::string& id, int64_t fireAt);
  // A reminder's Join: its meeting opens, with nothing shown when it has none.
  void joinReminder(const std::string& id, int64_t fireAt);
  // A link the desktop handed the program: a webcal or webcals feed is subscribed to after the
  // user says yes; any other link is left alone.
  void subscribe(const std::string& link);
  void finishCalendarIntro();
  // Re-plans the reminders of the next 48 hours a second after the last call.
  void scheduleReminders();
  // Where reminders go to be shown at their time (the notifier), with the test of whether one is
  // still due; without it reminders are not planned.
  std::function<void(std::vector<client::ReminderRecord> reminders,
                     std::function<bool(const std::string& id, int64_t fireAt)> stillDue)>
      reminderSink;
  // Where reminders that went off while nobody could show them go, to be shown at once.
  std::function<void(std::vector<client::ReminderRecord> reminders)> lateReminderSink;
  // A reminder shown at its moment: the core notes it, so that it does not come again late.
  void reminderShown(const std::string& id, int64_t fireAt);
  // Brings the main window to the front (the views fill it in).
  std::function<void()> showMainWindow;

  // ---- Core events.
  void handle(const client::CoreEvent& event);

  // ---- Thread actions, undo and VIPs (actions.cpp).
  // Acts on `threadID`, or on the selection when none; `label` is the toast's past tense.
  void act(client::ThreadAction action, std::string label, std::optional<int64_t> threadID);
  void undo();
  void toggleVIP();

  // ---- Commands (commands.cpp): the one dispatch point for mail commands.
  void run(Command command);

  // ---- Toasts.
  void show(Toast toast);
  // A toast that stays `life` instead of its kind's span (a send's Undo lasts as long as the core
  // can still take the message back).
  void show(Toast toast, std::chrono::milliseconds life);
  // A toast for a failed call the user caused: the error's text, no Undo or Review.
  void showError(const std::exception& error);

  // Starts the agent server on the socket in the agent folder.
  void startMCP();

 private:
  explicit AppModel(AppEnvironment env);
  // The launch settings of automated runs, applied once at the end of start-up (launch.cpp).
  void launch();
  // The calendar's launch keys and hooks, its hourly reminder planning (calendar_side.cpp).
  void startCalendar();
  void calendarLaunch();
  void modeChanged();
  void planReminders();
  void hourlyReminders();
  // Reopens a conversation `rounds` more times, 1 s apart, each open writing its timing line.
  void reopen(int64_t threadID, int rounds);
  // Closes the open message, if any, before an Undo reopens another; false when it could not be
  // saved and so stays open (actions.cpp).
  bool setAsideForUndo();

  AppEnvironment env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<EventBridge> events_;
  // Set to false when the model goes, so work posted earlier finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  platform::Observed<AppMode> mode_{AppMode::mail};
  platform::Observed<bool> showsDayPanel_{false};
  std::unique_ptr<MailListModel> list_;
  std::unique_ptr<ReaderModel> reader_;
  std::unique_ptr<ComposeModel> composer_;
  std::unique_ptr<InvitationsModel> invitations_;
  std::unique_ptr<AiModel> ai_;
  std::unique_ptr<CalendarModel> calendar_;
  platform::Task reminderTask_;
  platform::Task hourlyTask_;
  // Agents waiting for the card after pendingAgent's, oldest first (events.cpp).
  std::deque<PendingAgent> waitingAgents_;
  // The agents that asked to be let in this run: a waiting agent asks again at every call, and
  // only its first asking changes the list of agents.
  std::set<int64_t> agentsAsked_;
  // An agent's request: its card now, or its turn after those before it.
  void askForAgent(PendingAgent agent);
  // The card goes to the next waiting agent, or away; `decided` waits no longer.
  void nextAgent(int64_t decided);
};

// The environment's zone offset at `unixSeconds` (utcOffsetAt, else the offset now, else UTC).
int32_t offsetAt(const AppEnvironment& env, int64_t unixSeconds);

}  // namespace vorel::app
