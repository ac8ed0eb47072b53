// The shell's state (this folder): AppModel and what the whole window shares, from the core's
// events and the command tables to key routing, toasts, launch settings and adding an account.
// The other folders of app/state each hold one thing a person sees: AppModel's members for it, or
// a model beside AppModel.
//
// AppModel: the front end's one state object. It owns the core's face, holds all the state the
// mail side of the window shows, turns core events into that state and runs the user's commands.
// It lives on the main thread: every member runs there unless its comment says otherwise, and
// work that takes time goes through the environment's MainThread, so tests run it on virtual time.
//
// Properties are platform::Observed values that views observe. Those whose assignment does more
// than store (mode, showsDayPanel, source, section, search, compose) are private with a setter;
// the rest are public members assigned with set() (reports only a real change) or assign()
// (always reports).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/state/accounts/add_account.h"
#include "app/state/ai/summary.h"
#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/address_book.h"
#include "app/state/invitations/invitations.h"
#include "app/state/shell/types.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "platform/executor/executor.h"
#include "platform/observe/observe.h"

namespace vorel::app {

class EventBridge;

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
  // Desktop services the views provide: opening a file in its default application, and asking
  // the user for a folder (nothing when the user cancels).
  std::function<void(const std::string& path)> openFile;
  std::function<void(std::function<void(std::optional<std::string> folder)> chosen)> chooseFolder;
  // Opens a web address in the default browser (meeting links among them), and shows written
  // files, selected, in a file viewer.
  std::function<void(const std::string& url)> openURL;
  // The same for a sign-in page, saying whether a browser took it; unset: openURL, trusted.
  std::function<bool(const std::string& url)> openBrowser;
  std::function<void(const std::vector<std::string>& paths)> revealFiles;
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
  platform::Observed<std::optional<ListSource>> confirmEmpty;
  platform::Observed<int64_t> focusListRequest{0};
  platform::Observed<int64_t> focusSearchRequest{0};
  platform::Observed<bool> searchFocused{false};
  platform::Observed<bool> aiSearching{false};
  // The last AI search that failed, kept while the search text is still what was asked, so the
  // list says what happened rather than offering the same search again.
  struct AiSearchFailure {
    std::string request;  // trimmed
    std::string message;
    bool operator==(const AiSearchFailure&) const = default;
  };
  platform::Observed<std::optional<AiSearchFailure>> aiSearchFailure;

  // ---- Sidebar and message list.
  platform::Observed<std::vector<AccountSection>> accounts;  // every reload reports (assign)
  const platform::Observed<ListSource>& source() const { return source_; }
  void setSource(ListSource source);
  const platform::Observed<std::optional<client::SectionInfo>>& section() const { return section_; }
  void setSection(std::optional<client::SectionInfo> section);
  platform::Observed<std::vector<client::SectionInfo>> sections;
  platform::Observed<std::vector<client::SnoozeInfo>> snoozed;
  platform::Observed<std::vector<client::ScheduledInfo>> scheduled;
  const platform::Observed<std::string>& search() const { return search_; }
  void setSearch(std::string search);
  // Shows another list from the keyboard's go-to keys: a search ends, since the list named is
  // the one asked for. The list reloads once.
  void goTo(ListSource source);
  platform::Observed<int64_t> listRevision{0};
  platform::Observed<Cursor> cursor;  // every assignment reports (assign)
  platform::Observed<int64_t> listCount{-1};
  // Why the core refused the list's query (a search term the language does not have), set
  // with each count; none when the list could be counted.
  platform::Observed<std::optional<std::string>> listRefused;
  platform::Observed<std::optional<client::ThreadRow>> cursorRow;
  platform::Observed<std::optional<int64_t>> selectedThreadID;
  platform::Observed<std::vector<int64_t>> selectedThreads;

  // ---- Sync status.
  platform::Observed<std::set<int64_t>> syncing;
  platform::Observed<std::optional<std::chrono::system_clock::time_point>> lastSynced;
  platform::Observed<std::optional<std::string>> lastError;
  platform::Observed<std::map<int64_t, std::string>> syncErrors;

  // ---- Reader.
  platform::Observed<std::optional<client::ThreadView>> openThread;
  platform::Observed<std::map<int64_t, bool>> expandedMessages;
  // An attachment fetched to be opened, while the window asks whether to open it.
  struct AttachmentToOpen {
    int64_t message = 0;
    uint32_t index = 0;
    std::string name;  // already made a safe file name
    std::string mimeType;
    std::vector<uint8_t> bytes;
    bool operator==(const AttachmentToOpen&) const = default;
  };
  platform::Observed<std::optional<AttachmentToOpen>> attachmentToOpen;

  // ---- Compose.
  const platform::Observed<std::optional<client::ComposeData>>& compose() const { return compose_; }
  void setCompose(std::optional<client::ComposeData> compose);
  platform::Observed<std::optional<Reminder>> composeReminder;
  platform::Observed<std::optional<Reminder>> composeSchedule;
  // The drafts being written, last saved first: what the Drafts list shows. Reloaded in the
  // background with the accounts and after every save, send and discard; a failed load keeps
  // the list it had.
  platform::Observed<std::vector<client::ComposeData>> drafts;
  void reloadDrafts();
  // True while the list column shows `drafts` rather than conversations: the Drafts list with
  // no search.
  bool showsDrafts() const;
  // Opens a draft of that list; the open message is closed first as Escape would close it, and
  // stays open (nothing is replaced) when it cannot be saved.
  void openDraft(int64_t draftId);

  // ---- Agents. Outside test mode the agent server starts with the model; mcpStatus says how
  // that went.
  platform::Observed<std::optional<PendingAgent>> pendingAgent;  // every assignment reports
  platform::Observed<int64_t> agentRevision{0};
  platform::Observed<std::string> mcpStatus{"MCP server not started"};
  // The user's answer to the pending agent: approve with these grants, or deny. Nothing pending:
  // nothing happens.
  void decideAgent(bool approve, const std::vector<client::AgentGrant>& grants);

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

  // ---- AI (app/state/ai/ai_model.cpp): the settings, the local models with their download
  // states, the open conversation's summary, and AI search.
  platform::Observed<client::AiSettingsInfo> ai;
  platform::Observed<std::vector<client::LocalModelInfo>> localModels;
  platform::Observed<std::shared_ptr<ConversationSummary>> summary;
  // Reads the AI settings and the local models again; a failed read keeps what was there.
  void reloadAI();
  // Whether the search text reads as a request in plain words: two words or more, no colon,
  // with a provider chosen.
  bool searchLooksLikeRequest() const;
  // Turns the search text into a query with the model and shows its results.
  void searchWithAI();
  // Summarises the open conversation: afresh when a current summary is on screen.
  void summarizeOpenThread();
  // The power watch's word: whether background AI may use the local model now.
  void setAiBackgroundAllowed(bool allowed);

  // ---- Invitations and finding a time (app/state/invitations/answers.cpp): the options of the
  // next card answer, what is being sent, the card popover, the add-to-calendar menu, the propose
  // panel's message and slot, and the find-a-time request. The power watch joins later.
  platform::Observed<AnswerChoices> answerChoices;
  platform::Observed<std::optional<client::InvitationAnswer>> pendingAnswer;
  platform::Observed<std::optional<int64_t>> pendingDecline;
  platform::Observed<std::optional<int64_t>> pendingRemoval;
  platform::Observed<std::optional<RsvpPanel>> rsvpPanel;
  platform::Observed<std::optional<int64_t>> rsvpMessage;
  platform::Observed<std::optional<int64_t>> proposeFor;             // every assignment reports
  platform::Observed<std::optional<client::TimeSlot>> proposedSlot;  // likewise
  platform::Observed<std::optional<FindTimeRequest>> findTime;
  platform::Observed<std::vector<client::AddChoice>> addChoices;
  platform::Observed<std::optional<int64_t>> addHighlight;
  // The invitation or counter-proposal of the latest expanded message of the open conversation,
  // and the invitation the open popover or the last card action concerns, else the shown one.
  std::optional<client::InvitationInfo> shownInvitation() const;
  std::optional<client::InvitationInfo> activeInvitation() const;
  std::optional<client::ProposalInfo> shownProposal() const;
  // Answers the card of `message`, or the shown invitation's without one.
  void answerInvitation(client::InvitationAnswer answer, std::optional<int64_t> message);
  void proposeNewTime(client::InvitationAnswer answer, int64_t start, int64_t end, std::string note,
                      int64_t message);
  // Opens find a time for a new time for the shown invitation.
  void openPropose();
  void declineProposal(int64_t message);
  void removeCancelled(int64_t message);
  // The keyboard's Decline: the shown counter-proposal when no invitation is shown, else the
  // shown invitation.
  void declineShown();
  // A card link the reader's page followed. Only the cards' own actions on messages of the open
  // conversation are taken; anything else is ignored and logged. True when taken.
  bool cardAction(int64_t message, const std::string& action);
  // The add-to-calendar menu of a card, opened under `at`.
  void openAddMenu(int64_t message, PageRect at);
  void moveAddHighlight(int step);
  void addToCalendar(int64_t message, std::optional<int64_t> calendar);
  void updateAddedCopy(int64_t message);
  // The palette's "Find a time" and "Insert my availability".
  void findTimeForConversation();
  void insertMyAvailability();
  // Opens a reply to the conversation proposing the slot.
  void replyProposing(int64_t thread, int64_t start, int64_t end);
  // Puts text after what was written in the open message, above its signature and quote.
  void insertWritten(const std::string& text);
  // The card actions refused last, as logged; for tests.
  std::vector<std::string> refusedCardActions;

  // ---- Start-up and accounts.
  // Reloads accounts, folders, sections, snoozed and scheduled mail away from the main thread.
  void reloadAccounts();
  // Saves the sections and returns them as stored; a failure changes nothing.
  std::expected<std::vector<client::SectionInfo>, std::string> saveSections(
      std::vector<client::SectionInfo> sections);
  void setHidden(const client::MailboxInfo& mailbox, bool hidden);
  void openSettings(SettingsPage page);

  // ---- Core events.
  void handle(const client::CoreEvent& event);

  // ---- The mail list (list.cpp).
  // The query of the list on screen. A search that names its own folder ("in:sent",
  // "mailbox:7") looks there instead of in the list on screen.
  std::string query() const;
  // The folder terms of the search as typed, when it names its own folder; else none.
  std::vector<std::string> searchFolders() const;
  // The sort of the current list, and storing a new one for it.
  client::ListSort sort() const;
  void setSort(client::ListSort sort);
  bool showsSections() const;
  void nextSection(bool backwards);
  // Rows of the list on screen; a failed call gives none.
  std::vector<client::ThreadRow> page(uint32_t offset, uint32_t limit);
  // Where these conversations sit in the list now; a failed call gives none.
  std::set<uint32_t> rows(const std::vector<int64_t>& threadIds);
  std::vector<int64_t> threadIDs(const std::set<uint32_t>& rows);
  void select(std::vector<int64_t> threadIds);
  // Unread conversations of a query: the last count known, asked again in the background once
  // per listRevision; badgeRevision moves when a count changes.
  int64_t unreadCount(const std::string& query);
  platform::Observed<int64_t> badgeRevision{0};
  std::vector<std::string> roles() const;
  std::vector<client::MailboxInfo> unsyncedSource() const;
  bool isInboxZero() const;
  void markAllRead(std::optional<ListSource> source);
  std::vector<client::MailboxInfo> trashFolders(const ListSource& source) const;
  // The Empty Trash sheet's message: the addresses owning those folders, joined with commas and
  // a final "and".
  std::string emptyTrashMessage(const ListSource& source) const;
  // Asks for the Empty Trash confirmation of a source (the confirmEmpty setter); a source with
  // no trash folders is not asked about.
  void setConfirmEmpty(std::optional<ListSource> source);
  void emptyTrash(const ListSource& source);
  void openLabels();

  // ---- The reader (reader.cpp).
  void open(int64_t threadID);
  void refreshOpenThread();
  void closeThread();
  // Fetches an attachment; a program, script or launcher is refused with a toast, anything else
  // waits in attachmentToOpen for the user's yes.
  void openAttachment(int64_t message, uint32_t index);
  // The user said yes to an attachment of attachmentToOpen: writes it into a private folder and
  // opens it with its default application. Setting attachmentToOpen to none instead says no.
  void confirmAttachment(AttachmentToOpen asked);
  void saveAttachments(int64_t message);
  void unsubscribe();

  // ---- Thread actions, undo and VIPs (actions.cpp).
  // Acts on `threadID`, or on the selection when none; `label` is the toast's past tense.
  void act(client::ThreadAction action, std::string label, std::optional<int64_t> threadID);
  void undo();
  void toggleVIP();

  // ---- Compose, drafts and sending (compose.cpp).
  void startCompose();
  // A reply, reply-all or forward of `threadID`, or of the conversation open in the reader.
  // (The reply that proposes a meeting time comes with find-a-time's core method.)
  void reply(client::ReplyMode mode, std::optional<int64_t> threadID);
  // Sends the open message now, or at `at`, named `label` in the toast.
  void sendCompose(std::optional<int64_t> at, std::optional<std::string> label);
  void saveDraft();
  // The compose window calls this after every edit: the draft is saved 3 s after the last one.
  void composeEdited();
  // Every edit of the compose window: stores the message and restarts the autosave. Nothing
  // happens when it equals the open message, or when none is open (one just sent, closed or
  // discarded is not brought back by a late write of its window).
  void editCompose(client::ComposeData edited);
  // Sends the open message from another account, the old account's signature in the body
  // swapped for the new one's. A swap that fails keeps the body as it is.
  void setComposeSender(std::optional<int64_t> accountId);
  void closeCompose();
  void discardCompose();
  // Takes a message back from the scheduled list and opens it with its send time kept.
  void editScheduled(const client::ScheduledInfo& info);
  // The accounts a message can go from, in the sidebar's order: every account but the sample's,
  // which has no server to send through.
  std::vector<client::AccountInfo> senders() const;
  // Why the open message cannot be sent as it stands, in words for the compose window; none when
  // it can, or when the From picker offers the choice it lacks.
  std::optional<std::string> cannotSend() const;

  // ---- Commands (commands.cpp): the one dispatch point for mail commands.
  void run(Command command);

  // ---- Toasts.
  void show(Toast toast);
  // A toast that stays `life` instead of its kind's span (a send's Undo lasts as long as the core
  // can still take the message back).
  void show(Toast toast, std::chrono::milliseconds life);
  // A toast for a failed call the user caused: the error's text, no Undo or Review.
  void showError(const std::exception& error);

  // ---- Address book (address_book.h): hands the contacts to the core, or an empty list when
  // "SuggestContacts" is off. Runs at start-up; the settings switch runs it after each change.
  void loadAddressBook();
  // Starts the agent server on the socket in the agent folder.
  void startMCP();
  const AddressBook& addressBook() const { return *addressBook_; }

 private:
  explicit AppModel(AppEnvironment env);
  void apply(std::vector<AccountSection> accounts, std::vector<client::SectionInfo> sections,
             std::vector<client::SnoozeInfo> snoozed);
  void focusSync();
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

  // ---- Reader and actions (reader.cpp, actions.cpp).
  // Loads a conversation into the reader: an open when `began` (the moment open was called) is
  // set, a reload otherwise.
  void loadThread(int64_t threadID, std::optional<std::chrono::steady_clock::time_point> began);
  // Replaces the open conversation's summary: the saved one at once, an automatic one after the
  // conversation stayed open 0.4 s when a provider is set (ai_model.cpp).
  void showSummary(std::optional<int64_t> threadID);
  platform::Task summaryTask_;
  // The list context every action on the current source goes with.
  client::ListContext listContext() const;
  // Closes the open message, if any, before an Undo reopens another; false when it could not be
  // saved and so stays open.
  bool setAsideForUndo();

  // ---- Invitations (answers.cpp).
  // After a card's change succeeded: reopens `thread` and shows it when it is still selected,
  // then runs `then`, also when the reopening failed.
  void refreshCard(int64_t thread, std::function<void()> then);
  // What ends an answer or a proposal: the card refreshed, the options reset and the core's
  // words shown; on failure the core's sentence, with the options kept.
  std::function<void(client::Outcome<std::string>)> answered(int64_t thread);
  // One calendar change of a card at a time, guarded by pendingRemoval.
  using CardChange = std::function<void(std::function<void(client::Outcome<std::string>)>)>;
  void changeCopy(int64_t message, CardChange change);

  AppEnvironment env_;
  std::shared_ptr<client::CoreApi> core_;
  std::shared_ptr<EventBridge> events_;
  // Set to false when the model goes, so work posted earlier finds it gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  platform::Observed<AppMode> mode_{AppMode::mail};
  platform::Observed<bool> showsDayPanel_{false};
  platform::Observed<ListSource> source_;
  platform::Observed<std::optional<client::SectionInfo>> section_;
  platform::Observed<std::string> search_;
  platform::Observed<std::optional<client::ComposeData>> compose_;
  platform::Observed<platform::TextMap> sorts_;
  platform::Task markReadTask_;
  // The conversations the toast on screen acted on, so that its Undo can put the cursor back
  // on them when the action took them out of the list.
  struct Acted {
    std::string toastId;
    std::vector<int64_t> threads;
  };
  std::optional<Acted> lastActed_;
  // Loads of the reader started, and the newest of them whose answer the reader took, so a late
  // answer never replaces a newer one.
  uint64_t readerLoads_ = 0;
  uint64_t readerShown_ = 0;
  struct Badge {
    int64_t count = 0;
    int64_t revision = -1;  // the listRevision counted
    bool asking = false;
  };
  std::map<std::string, Badge> badges_;

  // Compose (compose.cpp).
  // Saves the open message unless it is empty; true when it saved. Throws what the core threw.
  bool storeDraft();
  void stopAutosave();
  void flushAutosave();
  void resendScheduled();
  // Before another message replaces the open one.
  void setAside();
  // Gives a message without a sender the one account that can send, when there is only one, so
  // nobody is asked to choose where there is no choice.
  void fillSender();
  // Opens a message made for the user (a new one, a reply), remembered as it came so that
  // closing it untouched neither saves it nor says so.
  void openMade(client::ComposeData made);
  // True while the open message is as it was made and never saved.
  bool untouched() const;
  // The send toast `id` says how many seconds are left, once a second while it is on screen.
  void countDown(const std::string& id, int64_t left, const std::string& tail);
  platform::Task autosaveTask_;
  std::optional<client::ComposeData> made_;

  std::unique_ptr<AddressBook> addressBook_;
  std::unique_ptr<CalendarModel> calendar_;
  platform::Task reminderTask_;
  platform::Task hourlyTask_;
};

}  // namespace vorel::app
