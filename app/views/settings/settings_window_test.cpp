// The settings window over a fake core on virtual time: the sidebar's search and page requests,
// each page driven by keyboard, and screenshots of every page in light and dark written to
// build/screenshots/.
#include "app/views/settings/settings_window.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimeEdit>
#include <QTimer>
#include <QToolButton>

#include "app/state/ai/ai_model.h"
#include "app/state/ai/ai_settings.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/testing/list_core.h"
#include "app/views/accounts/add_account_sheet.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/desktop/update_checker.h"
#include "app/views/kit/disclosure.h"
#include "app/views/kit/motion.h"
#include "app/views/kit/nav_rows.h"
#include "app/views/kit/view_kit.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/shell/main_window.h"
#include "app/views/shell/toast_view.h"
#include "app/views/testing/mail_core.h"
#include "core/content/rich/rich.h"
#include "tests/support/scoped_env.h"

namespace vorel::views {
namespace {

using Kind = app::SettingsPage::Kind;
// A row's line of detail and whether it shows as a failure.
using Line = std::pair<std::string, bool>;

// Two IMAP accounts of the list fake and a Google one, with settings, signatures, VIPs,
// snippets and sections kept in memory and every write recorded.
class SettingsCore : public app::testing::ListCore {
 public:
  SettingsCore() {
    folders.push_back({{3, client::AccountKind::gmail, client::AccountProvider::google, "Google",
                        "cy@gmail.com", "Cy", true},
                       {}});
    sectionList = {{1, "Newsletters", "is:newsletter"}, {2, "Notifications", "is:notification"}};
    settings.displayName = "Ann";
    settings.address = "ann@example.com";
    settings.username = "ann";
    settings.imapHost = "imap.example.com";
    settings.imapPort = 993;
    settings.imapSecurity = client::ConnectionSecurity::tls;
    settings.smtpHost = "smtp.example.com";
    settings.smtpPort = 465;
    settings.smtpSecurity = client::ConnectionSecurity::tls;
    settings.smtpLogin = client::SmtpLogin::sameAsIncoming;
    settings.verifyCerts = true;
    const auto cal = [](int64_t id, std::optional<int64_t> account, std::string name, bool shown,
                        uint32_t events) {
      client::CalendarInfo c{};
      c.id = id;
      c.accountId = account;
      c.name = std::move(name);
      c.kind = account ? client::CalendarKind::calDav : client::CalendarKind::webcal;
      c.shown = shown;
      c.countsAsBusy = true;
      c.events = events;
      return c;
    };
    auto work = cal(21, 1, "Work", true, 5);
    work.color = "#c0504d";
    calendarList.accounts = {
        {folders[0].account, true, false, {work, cal(22, 1, "Family", false, 1)}},
        {folders[1].account, false, false, {}},
        {folders[2].account, false, true, {}}};
    auto moon = cal(30, std::nullopt, "Moon phases", true, 24);
    moon.syncError = "feeds.example.com answered 500";
    calendarList.otherCalendars = {moon};
    serverCalendars[2] = {cal(40, 2, "Home", true, 0)};
    serverCalendars[3] = {cal(50, 3, "ann@example.com", true, 0), cal(51, 3, "Holidays", false, 0)};
  }
  // A calendar's sync ended, as the core tells it: with its time, or with why it failed.
  void synced(int64_t id, int64_t at, std::optional<std::string> error = std::nullopt) {
    if (auto* c = calendar(id)) {
      c->synced = at;
      c->syncError = std::move(error);
    }
  }
  client::AccountSettingsInfo accountSettings(int64_t) override { return settings; }
  void saveAccountSettings(
      int64_t id, client::AccountSettingsInfo s, std::optional<std::string> password,
      std::optional<std::string> smtp,
      std::function<void(client::Outcome<client::AccountInfo>)> done) override {
    saves.push_back({s, password, smtp});
    if (saveError) return done(std::unexpected(client::Failure(app::testing::failed(*saveError))));
    settings = s;
    done(folders[0].account);
    (void)id;
  }
  std::optional<std::string> caldavUrl(int64_t) override { return caldav; }
  // Kept as the core keeps it: an http(s) address, or nothing for an empty one.
  std::optional<std::string> setCaldavUrl(int64_t, std::string url) override {
    caldavSets.push_back(url);
    if (url.empty()) return caldav = std::nullopt;
    if (!url.starts_with("https://") && !url.starts_with("http://"))
      throw app::testing::failed("CalDAV address " + url + ": Bad scheme");
    return caldav = url;
  }
  std::string signature(int64_t) override { return storedSignature; }
  void setSignature(int64_t, std::string text) override {
    if (signatureBusy) throw app::testing::failed("database is locked");
    storedSignature = text;
    signatures.push_back(text);
  }
  std::vector<std::string> vips() override { return vipList; }
  void setVips(std::vector<std::string> addresses, bool vip) override {
    if (vipRefusal) throw app::testing::failed(*vipRefusal);
    for (const auto& a : addresses) {
      std::erase(vipList, a);
      if (vip) vipList.push_back(a);
    }
    std::sort(vipList.begin(), vipList.end());
  }
  void setSections(std::vector<client::SectionInfo> list) override {
    for (const auto& s : list) {
      if (s.query.starts_with("bad")) throw app::testing::failed("invalid query: " + s.query);
    }
    int64_t id = 10;
    for (auto& s : list) s.id = id++;
    sectionList = list;
  }
  void setMailboxesHidden(std::vector<int64_t> ids, bool hidden) override {
    hiddenCalls.push_back({ids, hidden});
    for (auto& f : folders)
      for (auto& m : f.mailboxes)
        if (std::find(ids.begin(), ids.end(), m.id) != ids.end()) m.hidden = hidden;
  }
  void removeAccount(int64_t id) override {
    removed.push_back(id);
    std::erase_if(folders, [id](const auto& f) { return f.account.id == id; });
  }
  bool knowsServers(std::string address) override { return address.ends_with("@icloud.com"); }
  std::vector<client::SnippetInfo> snippets() override { return snippetList; }
  int64_t saveSnippet(client::SnippetInfo s) override {
    ++snippetSaves;
    if (s.id == 0) {
      s.id = nextSnippet++;
      snippetList.push_back(s);
      return s.id;
    }
    for (auto& old : snippetList) {
      if (old.id == s.id) old = s;
    }
    return s.id;
  }
  // ---- Calendars: the IMAP account's on with two calendars, the Google one off and needing
  // consent, and one feed. Enabling and consent wait for the test to finish them.
  client::CalendarList calendars() override { return calendarList; }
  void setCalendarEnabled(
      int64_t id, bool on,
      std::function<void(client::Outcome<std::vector<client::CalendarInfo>>)> done) override {
    enabling.push_back({id, on});
    pendingEnable = [this, id, on, done] {
      if (enableError)
        return done(std::unexpected(client::Failure(app::testing::failed(*enableError))));
      for (auto& a : calendarList.accounts) {
        if (a.account.id != id) continue;
        a.calendarOn = on;
        // On lists the server's calendars, not synced yet; off removes them here.
        a.calendars = on ? serverCalendars[id] : std::vector<client::CalendarInfo>{};
      }
      done(std::vector<client::CalendarInfo>{});
    };
  }
  class ConsentSignIn : public client::SignInApi {
   public:
    explicit ConsentSignIn(SettingsCore& core) : core_(core) {}
    std::string url() override { return "https://accounts.example.com/consent"; }
    void finish(std::function<void(client::Outcome<client::AccountInfo>)> done) override {
      core_.pendingConsent = [this, done] {
        for (auto& a : core_.calendarList.accounts) {
          if (a.account.id != 3) continue;
          a.calendarOn = true;
          a.calendars = core_.serverCalendars[3];
        }
        done(core_.folders[0].account);
      };
    }

   private:
    SettingsCore& core_;
  };
  void beginCalendarConsent(
      int64_t id,
      std::function<void(client::Outcome<std::shared_ptr<client::SignInApi>>)> done) override {
    consents.push_back(id);
    done(std::shared_ptr<client::SignInApi>(std::make_shared<ConsentSignIn>(*this)));
  }
  client::CalendarInfo* calendar(int64_t id) {
    for (auto& a : calendarList.accounts) {
      for (auto& c : a.calendars) {
        if (c.id == id) return &c;
      }
    }
    for (auto& c : calendarList.otherCalendars) {
      if (c.id == id) return &c;
    }
    return nullptr;
  }
  void setCalendarShown(int64_t id, bool shown) override {
    if (calendarError) throw app::testing::failed(*calendarError);
    calendar(id)->shown = shown;
  }
  void setCalendarBusy(int64_t id, bool busy) override { calendar(id)->countsAsBusy = busy; }
  void setCalendarNotify(int64_t id, bool notify) override { calendar(id)->notify = notify; }
  void setCalendarColor(int64_t id, std::optional<std::string> color) override {
    calendar(id)->color = color;
  }
  void removeCalendar(int64_t id) override {
    std::erase_if(calendarList.otherCalendars, [id](const auto& c) { return c.id == id; });
  }
  bool fileResponses() override { return filing; }
  void setFileResponses(bool on) override {
    if (calendarError) throw app::testing::failed(*calendarError);
    filing = on;
  }
  std::optional<client::WorkingHoursInfo> workingHours() override { return hours; }
  void setWorkingHours(std::optional<client::WorkingHoursInfo> set) override {
    if (calendarError) throw app::testing::failed(*calendarError);
    hours = set;
  }
  client::WorkingHoursInfo standardWorkingHours() override {
    return {{true, true, true, true, true, false, false}, 540, 1020, "Europe/Oslo"};
  }
  void subscribeCalendar(std::string url,
                         std::function<void(client::Outcome<client::CalendarInfo>)> done) override {
    subscribed.push_back(url);
    pendingSubscribe = [this, url, done] {
      if (url.find("bad") != std::string::npos)
        return done(
            std::unexpected(client::Failure(app::testing::failed("No calendar at " + url))));
      client::CalendarInfo feed{};
      feed.id = 40;
      feed.name = "Holidays";
      feed.kind = client::CalendarKind::webcal;
      feed.shown = true;
      feed.events = 12;
      if (url.find("down") != std::string::npos) feed.syncError = "the server answered 404";
      calendarList.otherCalendars.push_back(feed);
      done(feed);
    };
  }
  // ---- AI: settings kept as the core would, with its effective sorting; two local models; a
  // model list that waits for the test; agents and their log.
  client::AiSettingsInfo aiSettings() override { return aiInfo; }
  void setAiSettings(client::AiSettingsInfo s) override {
    aiSaves.push_back(s);
    s.openaiKeySaved = aiInfo.openaiKeySaved;
    s.anthropicKeySaved = aiInfo.anthropicKeySaved;
    s.sortsMail = s.provider && s.sortMail.value_or(*s.provider == client::AiProvider::local);
    aiInfo = s;
  }
  std::vector<client::LocalModelInfo> localModels() override { return models; }
  void downloadModel(std::string id) override { modelCalls.push_back("download " + id); }
  void pauseDownload(std::string id) override { modelCalls.push_back("pause " + id); }
  void removeModel(std::string id) override { modelCalls.push_back("remove " + id); }
  std::string aiDefaultUrl(client::AiProvider) override { return "https://api.openai.com/v1"; }
  uint32_t aiBackgroundPending() override { return pendingJobs; }
  void aiModels(
      client::AiProvider, std::string url, std::optional<std::string> key,
      std::function<void(client::Outcome<std::vector<client::AiModelInfo>>)> done) override {
    modelRequests.push_back({url, key});
    pendingModels = [this, key, done] {
      if (key && *key != "sk-good")
        return done(std::unexpected(client::Failure(app::testing::failed(
            "OpenAI didn't accept the API key. Check it in Settings › AI. (401 invalid key)"))));
      done(std::vector<client::AiModelInfo>{{"gpt-6.1", "GPT-6.1"},
                                            {"gpt-6.1-luna", "GPT-6.1 Luna"}});
    };
  }
  void setAiKey(client::AiProvider provider, std::string key) override {
    keys.push_back(key);
    (provider == client::AiProvider::openAi ? aiInfo.openaiKeySaved : aiInfo.anthropicKeySaved) =
        !key.empty();
  }
  std::vector<client::AgentInfo> agents() override {
    ++agentReads;
    return agentList;
  }
  bool agentsPaused() override {
    const bool read = paused;
    // What the person does while this read is under way.
    if (duringRead) std::exchange(duringRead, nullptr)();
    return read;
  }
  void setAgentsPaused(bool on) override { paused = on; }
  void decideAgent(int64_t id, bool approve, std::vector<client::AgentGrant> grants) override {
    for (auto& a : agentList) {
      if (a.id != id) continue;
      a.state = approve ? client::AgentState::approved : client::AgentState::denied;
      a.grants = grants;
      // Grants reach the accounts there are now.
      a.accounts = approve && !grants.empty() ? grantAccounts : std::vector<std::string>{};
    }
  }
  std::vector<client::AuditInfo> auditLog(uint32_t limit) override {
    ++auditReads;
    auto out = audit;
    if (out.size() > limit) out.resize(limit);
    return out;
  }

  void deleteSnippet(int64_t id) override {
    std::erase_if(snippetList, [id](const auto& s) { return s.id == id; });
  }
  std::vector<client::TextSpan> bodySpans(std::string body) override {
    std::vector<client::TextSpan> out;
    for (auto& run : rich::spans(body).copies())
      out.push_back({run.text, run.bold, run.italic, run.strike, run.link});
    return out;
  }
  std::string bodyMarkdown(std::vector<client::TextSpan> spans) override {
    std::vector<rich::Span> runs;
    for (auto& s : spans) runs.push_back({s.text, s.bold, s.italic, s.strike, s.link});
    return rich::markdown(runs);
  }

  struct Save {
    client::AccountSettingsInfo settings;
    std::optional<std::string> password, smtp;
  };
  client::AccountSettingsInfo settings;
  std::optional<std::string> saveError;
  std::vector<Save> saves;
  std::optional<std::string> caldav;
  std::vector<std::string> caldavSets;
  std::string storedSignature = "Ann";
  std::vector<std::string> signatures;
  bool signatureBusy = false;
  std::vector<std::string> vipList = {"boss@example.com"};
  std::optional<std::string> vipRefusal;
  std::vector<std::pair<std::vector<int64_t>, bool>> hiddenCalls;
  std::vector<client::SnippetInfo> snippetList = {{1, "Thanks", "Thank you!"}};
  int64_t nextSnippet = 2;
  int snippetSaves = 0;
  std::vector<int64_t> removed;
  client::CalendarList calendarList;
  // What each account's server lists once its calendar is turned on.
  std::map<int64_t, std::vector<client::CalendarInfo>> serverCalendars;
  std::vector<std::pair<int64_t, bool>> enabling;
  std::vector<int64_t> consents;
  std::vector<std::string> subscribed;
  std::function<void()> pendingEnable, pendingConsent, pendingSubscribe;
  std::optional<std::string> enableError, calendarError;
  bool filing = false;
  std::optional<client::WorkingHoursInfo> hours;
  client::AiSettingsInfo aiInfo;
  std::vector<client::AiSettingsInfo> aiSaves;
  std::vector<client::LocalModelInfo> models = {
      {"gemma", "Gemma 3 4B", "Quick and good at summaries.", 3'000'000, "4 GB", {}},
      {"qwen", "Qwen 3 8B", "Better drafts, slower.", 5'000'000, "7 GB", {}}};
  std::vector<std::string> modelCalls;
  uint32_t pendingJobs = 0;
  std::vector<std::pair<std::string, std::optional<std::string>>> modelRequests;
  std::function<void()> pendingModels;
  std::vector<std::string> keys;
  std::vector<client::AgentInfo> agentList;
  std::vector<std::string> grantAccounts = {"work@example.com", "home@example.com"};
  bool paused = false;
  std::function<void()> duringRead;
  std::vector<client::AuditInfo> audit;
  int agentReads = 0;
  int auditReads = 0;
};

class SettingsWindowTest : public app::testing::AppFixture {
 protected:
  app::AppEnvironment environment() override {
    auto env = AppFixture::environment();
    env.openURL = [this](const std::string& url) { opened.push_back(url); };
    env.handleFeedLinks = [this] { ++feedLinkRequests; };
    env.revealFiles = [this](const std::vector<std::string>& paths, std::function<void()>) {
      revealed.push_back(paths);
    };
    return env;
  }
  void SetUp() override {
    core = &start(std::make_shared<SettingsCore>());
    theme = std::make_unique<app::ThemeStore>(defaults, app::ThemeMode::light);
    window = std::make_unique<SettingsWindow>(&model(), *theme);
    window->present();
    QApplication::setActiveWindow(window.get());
    settle();
  }
  void TearDown() override {
    window.reset();
    theme.reset();
  }
  // Runs what is due, and deletes the widgets a rebuilt page let go of, so that find() sees only
  // the ones on screen.
  void settle() {
    for (int i = 0; i < 2; ++i) {
      time.runUntilIdle();
      QApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
  }
  template <class W = QWidget>
  W* find(const char* name) {
    return window->currentPage() ? window->currentPage()->findChild<W*>(name) : nullptr;
  }
  void open(app::SettingsPage page) {
    model().openSettings(page);
    settle();
  }
  void shootBoth(const QString& name) {
    for (bool dark : {false, true}) {
      theme->setSystemDark(dark);
      settle();
      testing::writeScreenshot(*window, "settings-" + name + (dark ? "-dark" : "-light"));
    }
    theme->setSystemDark(false);
    settle();
  }
  void after(std::chrono::milliseconds span) {
    time.advance(span);
    settle();
  }
  // The confirmation sheet over the settings window, while one shows.
  ConfirmSheet* shownSheet() {
    auto* sheet = window->findChild<ConfirmSheet*>("confirmSheet");
    return sheet && sheet->isVisible() ? sheet : nullptr;
  }
  static std::vector<std::string> sheetTexts(const ConfirmSheet& sheet) {
    std::vector<std::string> texts;
    for (auto* label : sheet.findChildren<QLabel*>()) texts.push_back(label->text().toStdString());
    return texts;
  }
  int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(time.now().time_since_epoch()).count();
  }

  // A row's line of detail, and whether it is drawn as a failure.
  Line detail(const QString& rowName) {
    auto* row = find<SettingsRow>(rowName.toUtf8().constData());
    if (!row) return {"(no row " + rowName.toStdString() + ")", false};
    return {row->detailLabel()->text().toStdString(),
            row->detailLabel()->property("tone").toString() == "failure"};
  }
  // Gives a control the keyboard and presses a key on it.
  void press(const char* name, Qt::Key key = Qt::Key_Space) {
    auto* w = find(name);
    ASSERT_TRUE(w) << name;
    w->setFocus();
    QTest::keyClick(w, key);
    settle();
  }

  // The confirmation sheet over the window, when one is up.
  ConfirmSheet* sheet() {
    for (auto* s : window->findChildren<ConfirmSheet*>("confirmSheet"))
      if (s->isVisible()) return s;
    return nullptr;
  }
  // Its title and message.
  std::string sheetText() {
    std::string out;
    if (auto* s = sheet())
      for (auto* label : s->findChildren<QLabel*>()) out += label->text().toStdString() + "|";
    return out;
  }
  // Decides for an agent by keys, as a person does: Space on its button, which asks on the
  // sheet, then Tab to the sheet's action and Space.
  void decideByKeys(const char* button) {
    press(button);
    ASSERT_TRUE(sheet()) << button;
    ASSERT_EQ(QApplication::focusWidget(), sheet()->cancelButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), sheet()->actionButton());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    settle();
    ASSERT_FALSE(sheet());
  }

  std::vector<std::string> opened;
  std::vector<std::vector<std::string>> revealed;
  int feedLinkRequests = 0;
  SettingsCore* core = nullptr;
  std::unique_ptr<app::ThemeStore> theme;
  std::unique_ptr<SettingsWindow> window;
};

// A sign-in's status line under the sidebar's rows, at the window's least size: every row is
// in view or reached by the sidebar's scroller, which shows whenever one is not.
TEST_F(SettingsWindowTest, EverySidebarRowIsInViewOrReachedByItsScroller) {
  open({Kind::general});
  auto* scroll = window->findChild<QScrollArea*>("settingsSidebarScroll");
  ASSERT_TRUE(scroll);
  const auto aboutInView = [&] {
    for (auto* widget : window->findChildren<QWidget*>()) {
      auto* row = dynamic_cast<NavRow*>(widget);
      if (!row || row->title() != "About" || !row->isVisible()) continue;
      const QRect at(row->mapTo(scroll->viewport(), QPoint()), row->size());
      return scroll->viewport()->rect().contains(at);
    }
    return false;
  };
  for (const char* status :
       {"", "Sign-in cancelled.",
        "sign-in failed: you signed in as someone@example.org, but calendar was being turned on "
        "for ann@example.com. Sign in as ann@example.com.\nVorel couldn't open a web browser. "
        "Choose a default browser for your desktop, then try again."}) {
    SCOPED_TRACE(status);
    window->resize(SettingsWindow::kMinWidth, SettingsWindow::kMinHeight);
    // What a sign-in leaves under the rows when it ends.
    window->addAccountFlow()->signIn().status.set(*status ? std::optional<std::string>(status)
                                                          : std::nullopt);
    settle();
    QScrollBar* bar = scroll->verticalScrollBar();
    bar->setValue(0);
    settle();
    if (!aboutInView()) {
      EXPECT_TRUE(bar->isVisible());
      // The scroller taken to its end, as the person drags it.
      QTest::mouseClick(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() - 2));
      bar->setValue(bar->maximum());
      settle();
      EXPECT_TRUE(aboutInView());
    } else {
      EXPECT_FALSE(bar->isVisible());
    }
    if (*status && std::string(status).size() > 40) shootBoth("status-line");
  }
  window->addAccountFlow()->signIn().status.set(std::nullopt);
  settle();
}

TEST_F(SettingsWindowTest, OpensOnGeneralWithTheAccountsListed) {
  EXPECT_EQ(window->page(), app::SettingsPage{});
  EXPECT_EQ(window->title(), "General");
  const std::vector<std::string> rows = {
      "General",         "Appearance",     "[Accounts]", "ann@example.com",
      "bob@example.com", "cy@gmail.com",   "[Calendar]", "Calendar",
      "[Inbox]",         "Sections",       "VIPs",       "[Writing]",
      "Snippets",        "[Intelligence]", "AI",         "[Agents]",
      "Agents",          "Activity",       "About"};
  EXPECT_EQ(window->rowTitles(), rows);
  shootBoth("general");
}

TEST_F(SettingsWindowTest, SearchFindsPagesAndReturnOpensTheFirst) {
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  settle();
  ASSERT_TRUE(window->searchField()->hasFocus());
  QTest::keyClicks(window->searchField(), "VIP");
  settle();
  EXPECT_EQ(window->rowTitles(), (std::vector<std::string>{"General", "VIPs"}));
  QTest::keyClicks(window->searchField(), "s");
  QTest::keyClick(window->searchField(), Qt::Key_Return);
  settle();
  EXPECT_EQ(window->page().kind, Kind::vips);
  EXPECT_EQ(window->title(), "VIPs");
  EXPECT_TRUE(window->searchField()->hasFocus());

  window->searchField()->setText(" zzz ");
  settle();
  auto* none = window->findChild<QLabel*>("settingsNoMatch");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->text(), "No settings match “ zzz ”");
  shootBoth("search-none");
  // What is typed wears the theme's text colour, also in a dark theme on a light desktop.
  for (const char* id : {"graphite-dark", "graphite-light"}) {
    const auto palette = app::ThemePalette::named(id);
    ASSERT_TRUE(palette) << id;
    theme->pick(*palette);
    settle();
    window->searchField()->ensurePolished();
    EXPECT_EQ(window->searchField()->palette().color(QPalette::Text),
              tokenColor(*theme, &app::ThemeTokens::text))
        << id;
  }

  QTest::keyClick(window->searchField(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(window->searchField()->text().isEmpty());
  EXPECT_FALSE(window->searchField()->hasFocus());
  EXPECT_EQ(window->rowTitles().size(), 19u);

  // Ctrl+W closes the window from wherever the focus is.
  window->searchField()->setFocus();
  QTest::keyClick(window->searchField(), Qt::Key_W, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(window->isVisible());
}

// A page found by a word further down opens scrolled to it; Escape that no field takes closes
// the window.
TEST_F(SettingsWindowTest, SearchScrollsToWhatItFoundAndEscapeCloses) {
  window->resize(SettingsWindow::kMinWidth, SettingsWindow::kMinHeight);
  settle();
  QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
  QTest::keyClicks(window->searchField(), "invitations");
  QTest::keyClick(window->searchField(), Qt::Key_Return);
  settle();
  ASSERT_EQ(window->page().kind, Kind::calendar);
  QLabel* found = nullptr;
  for (auto* label : window->currentPage()->findChildren<QLabel*>())
    if (label->text() == "Invitations" && !found) found = label;
  ASSERT_TRUE(found);
  auto* scroll = window->currentPage()->findChild<QScrollArea*>();
  ASSERT_TRUE(scroll);
  EXPECT_GT(scroll->verticalScrollBar()->value(), 0);
  const int y = found->mapTo(scroll->viewport(), QPoint(0, 0)).y();
  EXPECT_GE(y, 0);
  EXPECT_LE(y + found->height(), scroll->viewport()->height());
  // At the top, with what it heads below it, unless the page ends first.
  const QScrollBar* bar = scroll->verticalScrollBar();
  EXPECT_TRUE(y <= 24 || bar->value() == bar->maximum()) << y;
  EXPECT_LT(y, scroll->viewport()->height() / 3);
  shootBoth("search-scrolled");

  // Escape first leaves the search field, then closes the window.
  QTest::keyClick(window->searchField(), Qt::Key_Escape);
  settle();
  EXPECT_TRUE(window->isVisible());
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.get(),
                  Qt::Key_Escape);
  settle();
  EXPECT_FALSE(window->isVisible());
}

// Add Account in the sidebar: its icon in a 16-pt cell 10 pt before the words; a sign-in from
// it tells how it went in the sidebar's status line, and only there.
TEST_F(SettingsWindowTest, AddAccountSaysHowASignInWentInTheStatusLineAlone) {
  const auto addRow = [this] { return window->findChild<QPushButton*>("settingsAddAccount"); };
  auto* add = addRow();
  ASSERT_TRUE(add);
  EXPECT_EQ(add->text(), "Add Account");
  EXPECT_EQ(add->height(), 28);
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  auto* flow = window->findChild<AddAccountFlow*>("addAccountFlow");
  ASSERT_TRUE(flow && flow->menu());
  QAction* google = flow->menu()->actions().value(0);
  ASSERT_TRUE(google);
  EXPECT_EQ(google->text(), "Google Account…");
  google->trigger();
  settle();
  auto* status = window->findChild<QLabel*>("settingsStatus");
  ASSERT_TRUE(status && status->isVisible());
  EXPECT_EQ(status->text(), "Sign-in failed: beginSignIn is not faked");
  EXPECT_FALSE(model().toast.get()) << model().toast.get()->text;
  EXPECT_TRUE(addRow()->isEnabled());
  shootBoth("sign-in-failed");
}

// What the sidebar and the AI page show fits them at the window's least size, light and dark: a
// long failed sign-in takes two lines under the rows, the whole of it in the tooltip; a long word
// searched for wraps inside the sidebar; the provider cards cut their titles with an ellipsis;
// a model's menu wears the dark theme.
TEST_F(SettingsWindowTest, TheSidebarAndTheAiPageFitTheLeastWindow) {
  window->resize(SettingsWindow::kMinWidth, SettingsWindow::kMinHeight);
  settle();
  const std::string failure =
      "Sign-in failed: you signed in as someone@example.org, but calendar was being turned on "
      "for ann@example.com. Sign in as ann@example.com. Vorel couldn't open a web browser. "
      "Choose a default browser for your desktop, then try again.";
  window->addAccountFlow()->signIn().status.set(failure);
  settle();
  auto* status = window->findChild<QLabel*>("settingsStatus");
  ASSERT_TRUE(status && status->isVisible());
  const QMargins margins = status->contentsMargins();
  EXPECT_LE(status->height(),
            2 * QFontMetrics(status->font()).lineSpacing() + margins.top() + margins.bottom() + 2);
  EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
  EXPECT_EQ(status->toolTip().toStdString(), failure);
  EXPECT_EQ(status->accessibleName().toStdString(), failure);

  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  core->models[0].state = {client::ModelState::Ready{false}};
  model().ai().reloadAI();
  open({Kind::ai});
  auto* local = find<ChoiceCard>("provider:On this computer");
  ASSERT_TRUE(local);
  const QString title = local->shownTitle();
  EXPECT_TRUE(title == local->text() || title.endsWith(QChar(0x2026))) << title.toStdString();
  EXPECT_LE(QFontMetrics(uiFont(12.5, QFont::DemiBold)).horizontalAdvance(title),
            local->width() - 20);
  shootBoth("least-ai-sign-in-failed");

  auto* more = find<QToolButton>("moreModel:gemma");
  ASSERT_TRUE(more);
  for (bool dark : {false, true}) {
    theme->setSystemDark(dark);
    settle();
    QMenu* menu = find<QToolButton>("moreModel:gemma")->menu();
    menu->ensurePolished();
    const QImage picture = menu->grab().toImage();
    testing::writeScreenshot(*menu, QString("settings-model-menu-") + (dark ? "dark" : "light"));
    const int value = picture.pixelColor(picture.width() / 2, 2).value();
    if (dark) {
      EXPECT_LT(value, 100);
    } else {
      EXPECT_GT(value, 200);
    }
  }
  theme->setSystemDark(false);
  window->addAccountFlow()->signIn().status.set(std::nullopt);

  window->searchField()->setText("zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz");
  settle();
  auto* none = window->findChild<QLabel*>("settingsNoMatch");
  ASSERT_TRUE(none);
  EXPECT_LE(none->mapTo(window.get(), QPoint(none->width(), 0)).x(), 236);
  EXPECT_TRUE(none->text().contains(QChar(0x2026)));
  shootBoth("least-search-none-long");
  window->searchField()->clear();
  settle();
}

TEST_F(SettingsWindowTest, ARequestShowsItsPageAndIsCleared) {
  open({Kind::appearance});
  EXPECT_EQ(window->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  open({Kind::appearance});
  EXPECT_EQ(window->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  open({Kind::calendar});
  EXPECT_EQ(window->title(), "Calendar");
}

TEST_F(SettingsWindowTest, CalendarSwitchesTurnAccountsOnAndOffFromTheKeyboard) {
  open({Kind::calendar});
  EXPECT_EQ(detail("calendarAccount:1"), Line("Other, 1 of 2 calendars shown.", false));
  EXPECT_EQ(detail("calendarAccount:2").first, "Other. Uses the account's password for CalDAV.");
  EXPECT_EQ(detail("calendarAccount:3").first,
            "Google. Turning it on asks Google for calendar access in your browser.");
  shootBoth("calendar");

  // On without consent: the switch waits, disabled, for the core.
  press("calendarSwitch:2");
  ASSERT_EQ(core->enabling, (std::vector<std::pair<int64_t, bool>>{{2, true}}));
  EXPECT_EQ(detail("calendarAccount:2").first, "Finding calendars…");
  auto* toggle = find<SettingsSwitch>("calendarSwitch:2");
  EXPECT_FALSE(toggle->isEnabled());
  EXPECT_FALSE(toggle->isChecked());
  shootBoth("calendar-working");
  core->pendingEnable();
  settle();
  EXPECT_EQ(detail("calendarAccount:2"), Line("Calendar is on. Vorel is syncing it.", false));
  EXPECT_TRUE(find<SettingsSwitch>("calendarSwitch:2")->isChecked());
  // While the page stays open, the row follows the sync's end.
  core->synced(40, now());
  model().handle(client::CoreEvent{client::CoreEvent::CalendarSynced{40, std::nullopt}});
  settle();
  EXPECT_EQ(detail("calendarAccount:2"), Line("Other, 1 of 1 calendar shown.", false));

  // Off: "Turning off…", then the plain detail again.
  press("calendarSwitch:1");
  EXPECT_EQ(detail("calendarAccount:1").first, "Turning off…");
  core->pendingEnable();
  settle();
  EXPECT_EQ(detail("calendarAccount:1").first, "Other. Uses the account's password for CalDAV.");
  EXPECT_FALSE(find<SettingsSwitch>("calendarSwitch:1")->isChecked());
  EXPECT_FALSE(find("calendarGroup:account-1"));

  // A refusal shows the core's words in red and the switch stays off.
  core->enableError = "caldav.example.com refused the password";
  press("calendarSwitch:1");
  core->pendingEnable();
  settle();
  EXPECT_EQ(detail("calendarAccount:1"), Line("caldav.example.com refused the password", true));
  EXPECT_FALSE(find<SettingsSwitch>("calendarSwitch:1")->isChecked());
  shootBoth("calendar-failed");

  // Leaving the page and coming back forgets the messages.
  open({Kind::general});
  open({Kind::calendar});
  EXPECT_EQ(detail("calendarAccount:1").first, "Other. Uses the account's password for CalDAV.");
}

TEST_F(SettingsWindowTest, CalendarConsentGoesThroughTheBrowser) {
  open({Kind::calendar});
  press("calendarSwitch:3");
  EXPECT_EQ(core->consents, std::vector<int64_t>{3});
  EXPECT_TRUE(core->enabling.empty());
  EXPECT_EQ(opened, std::vector<std::string>{"https://accounts.example.com/consent"});
  EXPECT_EQ(detail("calendarAccount:3").first, "Continue in your browser…");
  EXPECT_FALSE(find<SettingsSwitch>("calendarSwitch:3")->isEnabled());
  core->pendingConsent();
  settle();
  EXPECT_EQ(detail("calendarAccount:3").first, "Calendar is on. Vorel is syncing it.");
  EXPECT_TRUE(find<SettingsSwitch>("calendarSwitch:3")->isChecked());
  // A failed sync ends it too: the row counts, the calendar's own row says why in red. The hidden
  // calendar is not waited for.
  core->synced(50, now(), "www.googleapis.com answered 503");
  model().handle(client::CoreEvent{client::CoreEvent::CalendarSynced{50, "answered 503"}});
  settle();
  EXPECT_EQ(detail("calendarAccount:3").first, "Google, 1 of 2 calendars shown.");
  EXPECT_EQ(find<QLabel>("calendarSummary:50")->text(), "www.googleapis.com answered 503");
}

// A server whose calendars hold no events (only address books or task lists) is said in words,
// and there is no sync to wait for.
TEST_F(SettingsWindowTest, AServerWithNoCalendarsOfEventsSaysSo) {
  core->serverCalendars[2].clear();
  open({Kind::calendar});
  press("calendarSwitch:2");
  EXPECT_EQ(detail("calendarAccount:2").first, "Finding calendars…");
  core->pendingEnable();
  settle();
  EXPECT_EQ(detail("calendarAccount:2"),
            Line("Other. The server has no calendars of events.", false));
  EXPECT_TRUE(find<SettingsSwitch>("calendarSwitch:2")->isChecked());
  EXPECT_FALSE(find("calendarGroup:account-2"));
  shootBoth("calendar-no-calendars");
}

TEST_F(SettingsWindowTest, CalendarRowsWriteEachChangeAtOnce) {
  open({Kind::calendar});
  ASSERT_TRUE(find("calendarGroup:account-1"));
  ASSERT_TRUE(find("calendarGroup:feeds"));
  EXPECT_EQ(find<SettingsSection>("calendarGroup:feeds")->footerLabel()->text(),
            "Subscriptions are read-only.");
  EXPECT_FALSE(find<SettingsSection>("calendarGroup:account-1")->footerLabel());
  EXPECT_EQ(find<QLabel>("calendarSummary:21")->text(), "5 events");
  EXPECT_EQ(find<QLabel>("calendarSummary:22")->text(), "1 event");
  auto* failing = find<QLabel>("calendarSummary:30");
  EXPECT_EQ(failing->text(), "feeds.example.com answered 500");
  EXPECT_EQ(failing->property("tone").toString(), "failure");
  // At least 32 between a calendar's texts and its Show box, whatever the room.
  for (const char* id : {"21", "30"}) {
    auto* line = find(("calendarRow:" + std::string(id)).c_str())->layout();
    ASSERT_TRUE(line);
    const QRect texts = line->itemAt(1)->geometry();
    const QRect show = find(("calendarShow:" + std::string(id)).c_str())->geometry();
    EXPECT_GE(show.left() - texts.right() - 1, 32) << id;
  }
  window->resize(SettingsWindow::kMinWidth, window->height());
  settle();
  {
    auto* line = find("calendarRow:30")->layout();
    const QRect show = find("calendarShow:30")->geometry();
    EXPECT_EQ(show.left() - line->itemAt(1)->geometry().right() - 1, 32);
  }

  press("calendarShow:22");
  EXPECT_TRUE(core->calendar(22)->shown);
  EXPECT_TRUE(find<QCheckBox>("calendarShow:22")->isChecked());
  EXPECT_TRUE(find("calendarShow:22")->hasFocus());
  press("calendarBusy:21");
  EXPECT_FALSE(core->calendar(21)->countsAsBusy);
  press("calendarRemind:21");
  EXPECT_TRUE(core->calendar(21)->notify);

  // A refused change says why in a toast and the box shows what the core kept.
  core->calendarError = "the calendar is gone";
  press("calendarShow:21");
  ASSERT_TRUE(model().toast.get());
  EXPECT_EQ(model().toast.get()->text, "the calendar is gone");
  EXPECT_TRUE(find<QCheckBox>("calendarShow:21")->isChecked());
  core->calendarError.reset();

  // The colour menu, by keyboard: the last item is the server's colour.
  auto* colour = find<QToolButton>("calendarColor:21");
  ASSERT_EQ(colour->menu()->actions().size(), 10);
  colour->menu()->actions()[1]->trigger();
  settle();
  EXPECT_EQ(core->calendar(21)->color, "#3f8a5e");
  find<QToolButton>("calendarColor:21")->menu()->actions().back()->trigger();
  settle();
  EXPECT_EQ(core->calendar(21)->color, std::nullopt);

  // Only feeds and local calendars can be removed; Cancel keeps it.
  EXPECT_FALSE(find("removeCalendar:21"));
  // Asked in the app's own sheet, the keyboard on Cancel.
  const auto ask = [&] {
    find<QPushButton>("removeCalendar:30")->click();
    settle();
    EXPECT_FALSE(QApplication::activeModalWidget());
    ConfirmSheet* sheet = shownSheet();
    EXPECT_TRUE(sheet);
    if (!sheet) return sheet;
    EXPECT_EQ(sheetTexts(*sheet), (std::vector<std::string>{"Remove Moon phases?",
                                                            "Its events leave Vorel. You can "
                                                            "subscribe again later."}));
    EXPECT_EQ(sheet->actionButton()->text(), "Remove");
    EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    return sheet;
  };
  ConfirmSheet* sheet = ask();
  ASSERT_TRUE(sheet);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(shownSheet());
  EXPECT_EQ(core->calendarList.otherCalendars.size(), 1u);
  sheet = ask();
  ASSERT_TRUE(sheet);
  shootBoth("calendar-remove-sheet");
  QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
  settle();
  EXPECT_TRUE(core->calendarList.otherCalendars.empty());
  EXPECT_FALSE(find("calendarGroup:feeds"));
}

TEST_F(SettingsWindowTest, ASubscriptionIsAddedFromTheKeyboard) {
  open({Kind::calendar});
  auto* url = find<QLineEdit>("subscribeUrl");
  auto* add = find<QPushButton>("subscribeAdd");
  url->setFocus();
  QTest::keyClicks(url, "   ");
  EXPECT_FALSE(add->isEnabled());
  QTest::keyClick(url, Qt::Key_Return);
  settle();
  EXPECT_TRUE(core->subscribed.empty());

  url->clear();
  QTest::keyClicks(url, " webcal://bad.example.com/x.ics ");
  QTest::keyClick(url, Qt::Key_Return);
  settle();
  EXPECT_EQ(core->subscribed, std::vector<std::string>{"webcal://bad.example.com/x.ics"});
  EXPECT_EQ(add->text(), "Adding…");
  EXPECT_FALSE(add->isEnabled());
  QTest::keyClick(url, Qt::Key_Return);  // nothing while one runs
  EXPECT_EQ(core->subscribed.size(), 1u);
  core->pendingSubscribe();
  settle();
  EXPECT_EQ(detail("subscribeRow"), Line("No calendar at webcal://bad.example.com/x.ics", true));
  EXPECT_EQ(url->text(), " webcal://bad.example.com/x.ics ");

  url->clear();
  QTest::keyClicks(url, "webcal://example.com/holidays.ics");
  QTest::keyClick(url, Qt::Key_Return);
  core->pendingSubscribe();
  settle();
  EXPECT_EQ(detail("subscribeRow"), Line("Added Holidays with 12 events.", false));
  EXPECT_TRUE(url->text().isEmpty());
  EXPECT_TRUE(find("calendarRow:40"));
  shootBoth("calendar-subscribed");

  QTest::keyClicks(url, "webcal://down.example.com/h.ics");
  QTest::keyClick(url, Qt::Key_Return);
  core->pendingSubscribe();
  settle();
  EXPECT_EQ(detail("subscribeRow"),
            Line("Added Holidays, but the first download failed: the server answered 404", true));
}

TEST_F(SettingsWindowTest, UseVorelAsksTheDesktopForFeedLinksAndSaysNothing) {
  open({Kind::calendar});
  EXPECT_EQ(detail("feedLinksRow"),
            Line("Clicking a calendar subscription link anywhere on this computer subscribes in "
                 "Vorel.",
                 false));
  press("feedLinks");
  EXPECT_EQ(feedLinkRequests, 1);
  EXPECT_EQ(detail("feedLinksRow").first,
            "Clicking a calendar subscription link anywhere on this computer subscribes in "
            "Vorel.");
}

TEST_F(SettingsWindowTest, TheCalendarIntroSheetEndsTheIntroductionHoweverItCloses) {
  window.reset();
  MainWindow main(model(), *theme);
  main.show();
  settle();
  for (bool dark : {false, true}) {
    theme->setSystemDark(dark);
    model().showsCalendarIntro.set(true);
    settle();
    auto* sheet = main.findChild<QDialog*>("calendarIntro");
    ASSERT_TRUE(sheet);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_TRUE(sheet->findChild<QWidget*>("calendarSwitch:2"));
    EXPECT_TRUE(sheet->findChild<QWidget*>("subscribeUrl"));
    testing::writeScreenshot(*sheet, dark ? "calendar-intro-dark" : "calendar-intro-light");
    if (dark) {
      QTest::keyClick(sheet, Qt::Key_Escape);
    } else {
      sheet->findChild<QPushButton*>("introDone")->click();
    }
    settle();
    EXPECT_FALSE(model().showsCalendarIntro.get());
    EXPECT_FALSE(main.findChild<QDialog*>("calendarIntro"));
  }
  theme->setSystemDark(false);
}

TEST_F(SettingsWindowTest, TheFilingSwitchGoesBackWhenTheCoreRefuses) {
  open({Kind::calendar});
  press("fileResponses");
  EXPECT_TRUE(core->filing);
  core->calendarError = "the store is read-only";
  press("fileResponses");
  EXPECT_TRUE(core->filing);
  EXPECT_TRUE(find<SettingsSwitch>("fileResponses")->isChecked());
  EXPECT_EQ(detail("fileResponsesRow"), Line("the store is read-only", true));
}

// The days and times by keys: Space on a day, the arrows in a time; each change saved at once.
TEST_F(SettingsWindowTest, WorkingHoursAreSetByKeysAndGoBackToTheDefaults) {
  open({Kind::calendar});
  const auto status = [this] {
    auto* label = find<QLabel>("workingStatus");
    return Line(label->text().toStdString(), label->property("tone").toString() == "failure");
  };
  const auto stepHours = [this](const char* name, Qt::Key key, int times) {
    auto* edit = find<QTimeEdit>(name);
    edit->setFocus();
    edit->setCurrentSection(QDateTimeEdit::HourSection);
    for (int i = 0; i < times; ++i) QTest::keyClick(edit, key);
    settle();
  };
  const auto daysOn = [this] {
    std::string on;
    for (int i = 0; i < 7; ++i)
      on += find<QPushButton>(QString("workingDay:%1").arg(i).toUtf8().constData())->isChecked()
                ? '1'
                : '0';
    return on;
  };
  EXPECT_EQ(status(), Line("Not set; these are the defaults, in Europe/Oslo.", false));
  EXPECT_EQ(daysOn(), "1111100");
  EXPECT_EQ(find<QTimeEdit>("workingFrom")->time(), QTime(9, 0));
  EXPECT_EQ(find<QTimeEdit>("workingTo")->time(), QTime(17, 0));
  EXPECT_FALSE(find("workingDefaults")->isVisible());
  EXPECT_EQ(find("workingDay:6")->accessibleName(), "Sunday");
  EXPECT_EQ(find("workingDay:0")->accessibleName(), "Monday");

  press("workingDay:5");                      // Saturday on
  press("workingDay:0");                      // Monday off
  stepHours("workingFrom", Qt::Key_Down, 1);  // 08:00
  ASSERT_TRUE(core->hours);
  EXPECT_EQ(*core->hours,
            (client::WorkingHoursInfo{
                {false, true, true, true, true, true, false}, 480, 1020, "Europe/Oslo"}));
  EXPECT_EQ(daysOn(), "0111110");
  EXPECT_EQ(status(), Line("Set here, in Europe/Oslo.", false));
  EXPECT_TRUE(find("workingDefaults")->isVisible());
  auto* scroll = window->currentPage()->findChild<SettingsScroll*>();
  ASSERT_TRUE(scroll);
  scroll->ensureWidgetVisible(find("workingHours"), 0, 120);
  settle();
  shootBoth("calendar-hours");

  // The end moved before the start is sent as chosen; the core decides.
  stepHours("workingTo", Qt::Key_Down, 10);
  EXPECT_EQ(core->hours->end, 420u);

  // A refusal shows the core's words and puts the stored hours back.
  core->calendarError = "unknown time zone Europe/Oslo";
  press("workingDay:6");
  EXPECT_EQ(daysOn(), "0111110");
  EXPECT_EQ(status(), Line("unknown time zone Europe/Oslo", true));
  core->calendarError.reset();

  press("workingDefaults");
  EXPECT_FALSE(core->hours);
  EXPECT_EQ(daysOn(), "1111100");
  EXPECT_EQ(find<QTimeEdit>("workingTo")->time(), QTime(17, 0));
  EXPECT_FALSE(find("workingDefaults")->isVisible());
  // "Use Defaults" leaves the last failure's words until a save succeeds.
  EXPECT_EQ(status(), Line("unknown time zone Europe/Oslo", true));
  press("workingDay:2");
  EXPECT_EQ(status(), Line("Set here, in Europe/Oslo.", false));
}

// Ctrl+A over a time and then digits: the hour is typed first, the minutes after it if more
// come; Return saves the time.
TEST_F(SettingsWindowTest, AnHourTypedOverTheWholeTimeTakes) {
  open({Kind::calendar});
  auto* from = find<QTimeEdit>("workingFrom");
  ASSERT_TRUE(from);
  auto* scroll = window->currentPage()->findChild<SettingsScroll*>();
  scroll->ensureWidgetVisible(from, 0, 120);
  settle();
  QTest::mouseClick(from, Qt::LeftButton, Qt::NoModifier, QPoint(from->width() - 6, 10));
  settle();
  ASSERT_TRUE(from->hasFocus());
  struct Case {
    const char* typed;
    QTime time;
  };
  const Case cases[] = {
      {"08", QTime(8, 0)},
      {"10", QTime(10, 0)},
      {"0745", QTime(7, 45)},
      {"16:15", QTime(16, 15)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    QTest::keyClick(from, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(from, c.typed);
    QTest::keyClick(from, Qt::Key_Return);
    settle();
    EXPECT_EQ(from->time(), c.time);
    ASSERT_TRUE(core->hours);
    EXPECT_EQ(core->hours->start, static_cast<uint32_t>(c.time.hour() * 60 + c.time.minute()));
  }
  // The end is left as it was.
  EXPECT_EQ(core->hours->end, 1020u);
}

// What a box and a switch draw on a dark card: a white tick on the accent, and a disabled
// switch's track that still stands apart from the card.
TEST_F(SettingsWindowTest, ACheckedBoxIsTickedAndADisabledSwitchStillShowsInDark) {
  theme->setSystemDark(true);
  settle();
  const QColor card = tokenColor(*theme, &app::ThemeTokens::raise);
  const auto drawn = [&](QWidget& w) {
    w.setStyleSheet(settingsStyleSheet(*theme));
    w.ensurePolished();
    w.resize(w.sizeHint());
    QImage image(w.size(), QImage::Format_ARGB32);
    image.fill(card);
    w.render(&image);
    return image;
  };
  SettingsCheck check(*theme, "Show");
  check.setChecked(true);
  const QImage box = drawn(check);
  int white = 0;
  for (int y = 0; y < box.height(); ++y)
    for (int x = 0; x < 20; ++x)
      if (QColor c = box.pixelColor(x, y); c.red() > 200 && c.green() > 200 && c.blue() > 200)
        ++white;
  EXPECT_GE(white, 4);

  for (bool on : {false, true}) {
    SettingsSwitch toggle(*theme, "Calendar");
    toggle.setChecked(on);
    toggle.setEnabled(false);
    const QImage track = drawn(toggle);
    const QColor middle = track.pixelColor(on ? 8 : 26, track.height() / 2);
    EXPECT_GT(std::abs(qGray(middle.rgb()) - qGray(card.rgb())), 15) << on;
  }
  theme->setSystemDark(false);
}

TEST_F(SettingsWindowTest, TheAccountPageSavesAndRevertsItsDraft) {
  open({Kind::account, 1});
  auto* bar = find<SaveBar>("saveBar");
  ASSERT_TRUE(bar);
  EXPECT_FALSE(bar->isVisible());
  shootBoth("account-imap");

  auto* name = find<QLineEdit>("displayName");
  name->setFocus();
  QTest::keyClicks(name, " Lovelace");
  settle();
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(bar->status()->text(), "Unsaved changes");
  bar->revertButton()->click();
  settle();
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());
  EXPECT_EQ(find<QLineEdit>("displayName")->text(), "Ann");

  // Only a password counts as a change; STARTTLS moves the standard port.
  QTest::keyClicks(find<QLineEdit>("password"), "new-secret");
  auto* security = find<QComboBox>("imapSecurity");
  security->setCurrentIndex(1);
  security->activated(1);
  settle();
  EXPECT_EQ(find<QLineEdit>("imapPort")->text(), "143");
  find<QLineEdit>("imapPort")->setFocus();
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].settings.imapPort, 143);
  EXPECT_EQ(core->saves[0].password, "new-secret");
  EXPECT_EQ(core->saves[0].smtp, std::nullopt);
  EXPECT_EQ(bar->status()->text(), "Saved. Vorel reconnects with these settings.");
  after(std::chrono::seconds(3));
  EXPECT_FALSE(bar->isVisible());
}

// The CalDAV address under Advanced goes through the save bar on its own: the servers are not
// checked again for it, a refused address keeps the draft with the core's words, and an emptied
// field clears the stored one. Accounts that sign in through the browser have no such field.
TEST_F(SettingsWindowTest, TheCalDavAddressIsSavedAloneAndARefusedOneKeepsItsDraft) {
  open({Kind::account, 1});
  auto* field = find<QLineEdit>("caldavUrl");
  ASSERT_TRUE(field);
  EXPECT_TRUE(field->text().isEmpty());
  field->setFocus();
  QTest::keyClicks(field, "dav.example.com");
  settle();
  auto* bar = find<SaveBar>("saveBar");
  EXPECT_TRUE(bar->isVisible());
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(core->caldavSets, std::vector<std::string>{"dav.example.com"});
  EXPECT_EQ(bar->status()->text(), "CalDAV address dav.example.com: Bad scheme");
  EXPECT_EQ(bar->status()->property("tone").toString(), "failure");
  EXPECT_EQ(field->text(), "dav.example.com");
  window->currentPage()->findChild<SettingsScroll*>()->ensureWidgetVisible(field);
  shootBoth("account-caldav-refused");

  field->selectAll();
  QTest::keyClicks(field, "https://dav.example.com/");
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(core->caldav, "https://dav.example.com/");
  EXPECT_TRUE(core->saves.empty());
  // The account's calendar side is on, so its calendars are listed again at the new address.
  EXPECT_EQ(bar->status()->text(), "Saved. Finding calendars at the new address…");
  EXPECT_EQ(core->enabling, (std::vector<std::pair<int64_t, bool>>{{1, true}}));
  core->pendingEnable();
  settle();
  EXPECT_EQ(bar->status()->text(), "Saved. Calendars now come from the new address.");
  after(std::chrono::seconds(3));
  EXPECT_FALSE(bar->isVisible());

  // Emptied, then reverted before saving; then emptied and saved.
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  settle();
  EXPECT_TRUE(bar->isVisible());
  bar->revertButton()->click();
  settle();
  EXPECT_EQ(find<QLineEdit>("caldavUrl")->text(), "https://dav.example.com/");
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());
  field = find<QLineEdit>("caldavUrl");
  field->setFocus();
  field->selectAll();
  QTest::keyClick(field, Qt::Key_Backspace);
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  EXPECT_EQ(core->caldav, std::nullopt);
  EXPECT_EQ(core->caldavSets.back(), "");
  // A listing that fails says why and stays on screen.
  core->enableError = "example.com has no CalDAV server";
  core->pendingEnable();
  settle();
  EXPECT_EQ(bar->status()->text(), "example.com has no CalDAV server");
  EXPECT_EQ(bar->status()->property("tone").toString(), "failure");
  after(std::chrono::seconds(3));
  EXPECT_TRUE(bar->isVisible());

  open({Kind::account, 3});
  EXPECT_FALSE(find<QLineEdit>("caldavUrl"));
}

TEST_F(SettingsWindowTest, AFailedSaveShowsTheCoresWordsAndKeepsTheDraft) {
  core->saveError = "imap.example.com refused the password";
  open({Kind::account, 1});
  auto* name = find<QLineEdit>("displayName");
  QTest::keyClicks(name, "!");
  find<SaveBar>("saveBar")->saveButton()->click();
  settle();
  auto* bar = find<SaveBar>("saveBar");
  EXPECT_EQ(bar->status()->text(), "imap.example.com refused the password");
  EXPECT_EQ(bar->status()->property("tone").toString(), "failure");
  EXPECT_EQ(name->text(), "Ann!");
  shootBoth("account-failed");
}

TEST_F(SettingsWindowTest, SeparateSmtpLoginAndCertificateWarningShowAtOnce) {
  open({Kind::account, 1});
  auto* login = find<QComboBox>("smtpLogin");
  auto* smtpPassword = find<QLineEdit>("smtpPassword");
  EXPECT_FALSE(smtpPassword->isVisibleTo(window.get()));
  login->setCurrentIndex(1);
  login->activated(1);
  settle();
  EXPECT_TRUE(smtpPassword->isVisibleTo(window.get()));
  EXPECT_EQ(smtpPassword->placeholderText(), "Required");
  // Once the separate login is saved its password is stored: left empty, it stays as it is.
  smtpPassword->setFocus();
  QTest::keyClicks(smtpPassword, "smtp-secret");
  QTest::keyClick(window.get(), Qt::Key_Return);
  settle();
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(core->saves[0].smtp, "smtp-secret");
  EXPECT_TRUE(smtpPassword->text().isEmpty());
  EXPECT_EQ(smtpPassword->placeholderText(), "Unchanged");
  find<SettingsSwitch>("verifyCerts")->click();
  settle();
  bool warned = false;
  for (auto* label : window->currentPage()->findChildren<QLabel*>()) {
    if (label->text().startsWith("Vorel accepts any certificate"))
      warned = label->property("tone").toString() == "warning";
  }
  EXPECT_TRUE(warned);
}

TEST_F(SettingsWindowTest, FoldersHideAndTheGoogleAccountSignsInAgain) {
  open({Kind::account, 1});
  find<QPushButton>("hideAll")->click();
  settle();
  ASSERT_EQ(core->hiddenCalls.size(), 1u);
  EXPECT_EQ(core->hiddenCalls[0], (std::pair<std::vector<int64_t>, bool>{{14}, true}));
  open({Kind::account, 2});
  // No folders of its own: the buttons stay, disabled, beside "No folders of its own".
  ASSERT_TRUE(find<QPushButton>("hideAll"));
  ASSERT_TRUE(find<QPushButton>("showAll"));
  EXPECT_FALSE(find<QPushButton>("hideAll")->isEnabled());
  EXPECT_FALSE(find<QPushButton>("showAll")->isEnabled());
  open({Kind::account, 3});
  EXPECT_FALSE(find<QLineEdit>("imapHost"));
  EXPECT_TRUE(find<QPushButton>("signInAgain"));
  // A sync that fails while the page is open, then recovers, shows in the sign-in row at once.
  auto* signIn = find<QPushButton>("signInAgain")->parentWidget();
  ASSERT_TRUE(dynamic_cast<SettingsRow*>(signIn));
  const auto signInDetail = [signIn] {
    return static_cast<SettingsRow*>(signIn)->detailLabel()->text().toStdString();
  };
  model().list().syncErrors.set({{3, "the token was revoked"}});
  settle();
  EXPECT_EQ(signInDetail(),
            "This account can't sync: the token was revoked. Sign in again to fix it.");
  model().list().syncErrors.set({});
  settle();
  EXPECT_TRUE(signInDetail().starts_with("Sign in again when Vorel reports"));
  shootBoth("account-google");
}

// The folder switches show what is stored, whichever control changed it, and leave the draft
// alone: Hide All and Show All move every switch, and Revert brings back no folder turned off.
TEST_F(SettingsWindowTest, TheFolderSwitchesFollowTheStoredFlagsAndNotTheDraft) {
  core->folders[0].mailboxes.push_back({15, 1, "Receipts", std::nullopt, 0, false, true});
  open({Kind::account, 1});
  auto* name = find<QLineEdit>("displayName");
  name->setFocus();
  QTest::keyClicks(name, " L");
  settle();
  const auto shown = [&] {
    std::vector<bool> out;
    for (const char* id : {"folder-14", "folder-15"})
      out.push_back(find<SettingsSwitch>(id)->isChecked());
    return out;
  };
  const struct {
    const char* control;
    std::vector<bool> shown;
  } steps[] = {
      {"folder-14", {false, true}},
      {"hideAll", {false, false}},
      {"showAll", {true, true}},
      {"folder-15", {true, false}},
  };
  for (const auto& step : steps) {
    auto* control = find<QAbstractButton>(step.control);
    ASSERT_TRUE(control) << step.control;
    QTest::mouseClick(control, Qt::LeftButton);
    settle();
    EXPECT_EQ(shown(), step.shown) << step.control;
    EXPECT_EQ(find<QLineEdit>("displayName")->text(), "Ann L") << step.control;
    EXPECT_EQ(find<SaveBar>("saveBar")->status()->text(), "Unsaved changes") << step.control;
  }
  EXPECT_EQ(core->hiddenCalls,
            (std::vector<std::pair<std::vector<int64_t>, bool>>{
                {{14}, true}, {{14, 15}, true}, {{14, 15}, false}, {{15}, true}}));
  find<SaveBar>("saveBar")->revertButton()->click();
  settle();
  EXPECT_EQ(find<QLineEdit>("displayName")->text(), "Ann");
  EXPECT_EQ(shown(), (std::vector<bool>{true, false}));
  EXPECT_EQ(core->hiddenCalls.size(), 4u);
}

TEST_F(SettingsWindowTest, TheSignatureSavesAfterAPauseAndWhenThePageGoes) {
  open({Kind::account, 1});
  auto* editor = find<RichTextEditor>("signatureEditor");
  ASSERT_TRUE(editor);
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  for (const char* c : {" ", "L", "."}) {
    QTest::keyClicks(editor, c);
    after(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(core->signatures.empty());
  after(std::chrono::milliseconds(400));
  ASSERT_EQ(core->signatures.size(), 1u);
  EXPECT_EQ(core->signatures[0], "Ann L.");
  // Leaving 0.3 s after the next keys writes them at once.
  editor->setFocus();
  QTest::keyClicks(editor, "!");
  after(std::chrono::milliseconds(300));
  open({Kind::general});
  ASSERT_EQ(core->signatures.size(), 2u);
  EXPECT_EQ(core->signatures[1], "Ann L.!");
  // The save that was waiting still runs when its wait ends.
  after(std::chrono::milliseconds(300));
  ASSERT_EQ(core->signatures.size(), 3u);
  EXPECT_EQ(core->signatures[2], "Ann L.!");
  // A delayed save the store refused is written again when the page goes.
  open({Kind::account, 1});
  editor = find<RichTextEditor>("signatureEditor");
  editor->setFocus();
  editor->moveCursor(QTextCursor::End);
  core->signatureBusy = true;
  QTest::keyClicks(editor, "?");
  after(std::chrono::milliseconds(700));
  core->signatureBusy = false;
  open({Kind::general});
  EXPECT_EQ(core->signatures.back(), "Ann L.!?");
}

TEST_F(SettingsWindowTest, AnAddedSectionBecomesATabOnSave) {
  open({Kind::sections});
  shootBoth("sections");
  // Add Section appends the row and leaves the keyboard on the button that was pressed, by a
  // click or by Space; the rows above keep what was typed in them.
  auto* first = find<QLineEdit>("sectionName0");
  QTest::mouseClick(first, Qt::LeftButton);
  QTest::keyClick(first, Qt::Key_End);
  QTest::keyClicks(first, "s");
  const QString typed = first->text();
  auto* add = find<QPushButton>("addSection");
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  ASSERT_TRUE(find<QLineEdit>("sectionName2"));
  EXPECT_EQ(QApplication::focusWidget(), add);
  EXPECT_EQ(find<QLineEdit>("sectionName0")->text(), typed);
  QTest::keyClick(add, Qt::Key_Space);
  settle();
  ASSERT_TRUE(find<QLineEdit>("sectionName3"));
  EXPECT_EQ(QApplication::focusWidget(), add);
  QTest::mouseClick(first, Qt::LeftButton);
  QTest::keyClick(first, Qt::Key_Backspace);
  shootBoth("sections-added");
  find<QPushButton>("sectionRemove3")->click();
  settle();
  ASSERT_FALSE(find<QLineEdit>("sectionName3"));
  auto* name = find<QLineEdit>("sectionName2");
  ASSERT_TRUE(name);
  QTest::mouseClick(name, Qt::LeftButton);
  name->selectAll();
  QTest::keyClicks(name, "Receipts");
  auto* query = find<QLineEdit>("sectionQuery2");
  query->selectAll();
  QTest::keyClicks(query, "subject:receipt");
  EXPECT_TRUE(find<SaveBar>("saveBar")->isVisible());
  QTest::keyClick(query, Qt::Key_Return);
  settle();
  ASSERT_EQ(model().list().sections.get().size(), 3u);
  EXPECT_EQ(model().list().sections.get()[2].name, "Receipts");
  EXPECT_EQ(model().list().sections.get()[2].id, 12);  // the core's id, not -1
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());

  // A bad query keeps the edits and says why; Revert restores the list.
  auto* q0 = find<QLineEdit>("sectionQuery0");
  q0->selectAll();
  QTest::keyClicks(q0, "bad:");
  find<SaveBar>("saveBar")->saveButton()->click();
  settle();
  EXPECT_EQ(find<SaveBar>("saveBar")->status()->text(), "invalid query: bad:");
  shootBoth("sections-failed");
  find<SaveBar>("saveBar")->revertButton()->click();
  settle();
  EXPECT_EQ(find<QLineEdit>("sectionQuery0")->text(), "is:newsletter");
  EXPECT_FALSE(find<SaveBar>("saveBar")->isVisible());
}

// Remove takes only its own row: the rows that stay keep their fields, what was typed in them,
// the caret and the keyboard, as Add Section does.
TEST_F(SettingsWindowTest, RemovingASectionKeepsTheOtherRowsAndTheirEdits) {
  open({Kind::sections});
  auto* add = find<QPushButton>("addSection");
  QTest::mouseClick(add, Qt::LeftButton);
  settle();
  auto* first = find<QLineEdit>("sectionName0");
  auto* last = find<QLineEdit>("sectionName2");
  ASSERT_TRUE(first && last);
  QTest::mouseClick(last, Qt::LeftButton);
  last->selectAll();
  QTest::keyClicks(last, "Receipts");
  QTest::mouseClick(first, Qt::LeftButton);
  QTest::keyClick(first, Qt::Key_End);
  QTest::keyClicks(first, "xy");
  QTest::keyClick(first, Qt::Key_Left);
  const QString typed = first->text();
  const int caret = first->cursorPosition();
  QTest::mouseClick(find<QPushButton>("sectionRemove1"), Qt::LeftButton);
  settle();
  EXPECT_EQ(find<QLineEdit>("sectionName0"), first);
  EXPECT_EQ(first->text(), typed);
  EXPECT_EQ(first->cursorPosition(), caret);
  EXPECT_EQ(QApplication::focusWidget(), first);
  EXPECT_EQ(find<QLineEdit>("sectionName1"), last) << "the last row moves up, kept";
  EXPECT_EQ(last->text(), "Receipts");
  EXPECT_FALSE(find<QLineEdit>("sectionName2"));
  QTest::keyClicks(first, "z");
  EXPECT_EQ(first->text(), typed.left(caret) + "z" + typed.mid(caret));
}

TEST_F(SettingsWindowTest, AVipIsAddedTrimmedFromTheKeyboard) {
  open({Kind::vips});
  auto* field = find<QLineEdit>("vipAddress");
  field->setFocus();
  QTest::keyClicks(field, "  ada");
  EXPECT_FALSE(find<QPushButton>("addVip")->isEnabled());
  QTest::keyClick(field, Qt::Key_Return);
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"boss@example.com"}));
  QTest::keyClicks(find<QLineEdit>("vipAddress"), "@example.com ");
  QTest::keyClick(find<QLineEdit>("vipAddress"), Qt::Key_Return);
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"ada@example.com", "boss@example.com"}));
  EXPECT_TRUE(find<QLineEdit>("vipAddress")->text().isEmpty());
  shootBoth("vips");
  find<QPushButton>("removeVip:boss@example.com")->click();
  settle();
  EXPECT_EQ(core->vipList, (std::vector<std::string>{"ada@example.com"}));
  // A refused change says why in red in the card, under the add row; the next good one clears it.
  core->vipRefusal = "database is locked";
  QTest::keyClicks(find<QLineEdit>("vipAddress"), "cy@example.com");
  QTest::keyClick(find<QLineEdit>("vipAddress"), Qt::Key_Return);
  settle();
  auto* refused = find<QLabel>("vipError");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->text(), "database is locked");
  EXPECT_EQ(refused->property("tone").toString(), "failure");
  EXPECT_TRUE(find<SettingsSection>("vipSection")->isAncestorOf(refused));
  shootBoth("vips-refused");
  core->vipRefusal.reset();
  QTest::keyClicks(find<QLineEdit>("vipAddress"), "cy@example.com");
  QTest::keyClick(find<QLineEdit>("vipAddress"), Qt::Key_Return);
  settle();
  EXPECT_FALSE(find<QLabel>("vipError"));
}

TEST_F(SettingsWindowTest, ANewSnippetSavesAfterAPause) {
  open({Kind::snippets});
  EXPECT_EQ(find<QLineEdit>("snippetName")->text(), "Thanks");
  find<QPushButton>("newSnippet")->click();
  settle();
  auto* name = find<QLineEdit>("snippetName");
  EXPECT_EQ(name->text(), "New snippet");
  EXPECT_TRUE(name->hasFocus());
  QTest::keyClicks(name, "Directions");
  auto* body = find<RichTextEditor>("snippetBody");
  body->setFocus();
  QTest::keyClicks(body, "Take the second left.");
  const int before = core->snippetSaves;
  after(std::chrono::milliseconds(600));
  EXPECT_EQ(core->snippetSaves, before + 1);
  ASSERT_EQ(core->snippetList.size(), 2u);
  EXPECT_EQ(core->snippetList[1].name, "Directions");
  EXPECT_EQ(core->snippetList[1].body, "Take the second left.");
  shootBoth("snippets");
  // Clicking the open snippet's own row within 0.6 s of an edit keeps the edit.
  body = find<RichTextEditor>("snippetBody");
  body->setFocus();
  body->moveCursor(QTextCursor::End);
  QTest::keyClicks(body, " Then right.");
  after(std::chrono::milliseconds(200));
  const QString row = QString("snippet%1").arg(core->snippetList[1].id);
  auto* openRow = find<QAbstractButton>(row.toUtf8().constData());
  ASSERT_TRUE(openRow);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(openRow)->text(QAccessible::Name), "Directions");
  QTest::mouseClick(openRow, Qt::LeftButton);
  settle();
  EXPECT_EQ(core->snippetList[1].body, "Take the second left. Then right.");
  EXPECT_EQ(find<RichTextEditor>("snippetBody")->text(), "Take the second left. Then right.");
  // The selected row is filled to its edges; as the card's last row it takes the card's
  // rounded corners.
  {
    auto* selected = find<QAbstractButton>(row.toUtf8().constData());
    ASSERT_TRUE(selected);
    QWidget* card = selected->parentWidget();
    while (card && !dynamic_cast<SettingsCard*>(card)) card = card->parentWidget();
    ASSERT_TRUE(card);
    const QImage shot = card->grab().toImage();
    const auto at = [&](int x, int y) {
      const QPoint p = selected->mapTo(card, QPoint(x, y));
      return shot.pixelColor(qRound(p.x() * shot.devicePixelRatio()),
                             qRound(p.y() * shot.devicePixelRatio()));
    };
    const QColor fill = tokenColor(*theme, &app::ThemeTokens::fill);
    EXPECT_EQ(at(2, selected->height() / 2).rgb(), fill.rgb());
    EXPECT_EQ(at(selected->width() - 3, 2).rgb(), fill.rgb());
    EXPECT_NE(at(1, selected->height() - 2).rgb(), fill.rgb());
  }
  find<QPushButton>("deleteSnippet")->click();
  settle();
  EXPECT_EQ(core->snippetList.size(), 1u);
  EXPECT_EQ(find<QLineEdit>("snippetName")->text(), "Thanks");
}

TEST_F(SettingsWindowTest, TheAppearancePageIsDrivenByArrowKeys) {
  open({Kind::appearance});
  QWidget* page = window->currentPage();
  ASSERT_TRUE(page->hasFocus());
  shootBoth("appearance");
  // The key hint stands 14 under the Theme section, whose title is set a little tight.
  QWidget* hint = find("appearanceHint");
  ASSERT_TRUE(hint);
  const QWidget* section = hint->parentWidget()->layout()->itemAt(0)->widget();
  ASSERT_TRUE(section);
  EXPECT_EQ(hint->geometry().top() - section->geometry().bottom() - 1, 14);
  const auto* title = section->findChild<QLabel*>();
  ASSERT_TRUE(title);
  EXPECT_EQ(title->text(), "Theme");
  EXPECT_NEAR(title->font().letterSpacing(), -0.2, 0.02);  // Qt keeps it in 1/64ths
  EXPECT_EQ(title->font().letterSpacingType(), QFont::AbsoluteSpacing);
  const auto lightBefore = theme->choice->light;
  QTest::keyClick(page, Qt::Key_Down);
  QTest::keyClick(page, Qt::Key_Right);
  settle();
  EXPECT_NE(theme->choice->light, lightBefore);
  EXPECT_FALSE(theme->choice->always);
  // Up to the cards, right: one theme always, the one showing.
  QTest::keyClick(page, Qt::Key_Up);
  QTest::keyClick(page, Qt::Key_Right);
  settle();
  ASSERT_TRUE(theme->choice->always);
  EXPECT_EQ(*theme->choice->always, app::ThemeMode::light);
  EXPECT_TRUE(find<QComboBox>("theme-always"));
  EXPECT_FALSE(find<QComboBox>("theme-light"));
  shootBoth("appearance-one-theme");
  QTest::keyClick(window->currentPage(), Qt::Key_Left);
  settle();
  EXPECT_FALSE(theme->choice->always);
}

TEST_F(SettingsWindowTest, GeneralStoresBannersAndTheContactsSwitch) {
  auto* banners = find<QComboBox>("newMailBanners");
  ASSERT_TRUE(banners);
  EXPECT_EQ(banners->currentText(), "Every new message");
  banners->setCurrentIndex(1);
  EXPECT_EQ(defaults.text("NewMailBanners"), "vips");
  find<SettingsSwitch>("suggestContacts")->click();
  EXPECT_TRUE(defaults.flag("SuggestContacts"));
  open({Kind::about});
  shootBoth("about");
}

TEST_F(SettingsWindowTest, ShowInFilesShowsTheDataFolderSelected) {
  open({Kind::about});
  auto* show = find<QPushButton>("showDataFolder");
  ASSERT_TRUE(show);
  QTest::mouseClick(show, Qt::LeftButton);
  show->setFocus();
  QTest::keyClick(show, Qt::Key_Space);
  settle();
  const std::vector<std::string> folder{model().dataDirectory()};
  EXPECT_EQ(revealed, (std::vector<std::vector<std::string>>{folder, folder}));
}

TEST_F(SettingsWindowTest, AboutSaysHowOftenVorelLooksForANewVersion) {
  UpdateChecker::Options options;
  options.fetch = [](const platform::HttpRequest&) { return platform::HttpResponse{}; };
  UpdateChecker updater(
      time, defaults, [](const UpdateNotice&) {}, [](const std::string&) {}, options);
  // The window observes the checker: it goes first, whatever the test finds.
  struct Close {
    std::unique_ptr<SettingsWindow>& window;
    ~Close() { window.reset(); }
  } close{window};
  window = std::make_unique<SettingsWindow>(&model(), *theme, &updater);
  window->present();
  open({Kind::about});
  auto* check = find<QPushButton>("checkForUpdates");
  ASSERT_TRUE(check);
  SettingsRow* row = nullptr;
  for (QWidget* w = check; w && !row; w = w->parentWidget()) row = dynamic_cast<SettingsRow*>(w);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->titleLabel()->text(), "Updates");
  EXPECT_EQ(row->detailLabel()->text(),
            "Vorel checks for a new version every hour and tells you when one is out.");
  EXPECT_TRUE(check->isEnabled());
  shootBoth("about-updates");
}

TEST_F(SettingsWindowTest, TheMainWindowOpensAFreshWindowOnTheRequestedPage) {
  window.reset();
  MainWindow main(model(), *theme);
  main.show();
  settle();
  // The palette's "Appearance Settings…" asks for its page.
  model().openSettings({Kind::appearance});
  settle();
  SettingsWindow* settings = main.settingsWindow();
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->isVisible());
  EXPECT_EQ(settings->page().kind, Kind::appearance);
  EXPECT_FALSE(model().settingsRequest.get());
  // The menu's Settings… brings the open window forward without changing its page.
  main.openSettings();
  EXPECT_EQ(main.settingsWindow(), settings);
  EXPECT_EQ(settings->page().kind, Kind::appearance);
  // Closed, it opens afresh on General.
  settings->close();
  settle();
  EXPECT_FALSE(main.settingsWindow());
  main.openSettings();
  settle();
  ASSERT_TRUE(main.settingsWindow());
  EXPECT_EQ(main.settingsWindow()->page(), app::SettingsPage{});
}

// Return presses the button that wears the ring, on the account's removal sheet too, and never
// the page's Save behind it: with an unsaved name, Return on Cancel keeps the account and the
// draft, and Tab then Return removes it.
TEST_F(SettingsWindowTest, ReturnInTheAccountRemovalSheetPressesTheButtonWithTheRing) {
  const struct {
    int tabs;
    bool removes;
  } cases[] = {{0, false}, {2, false}, {1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tabs);
    open({Kind::account, 1});
    auto* name = find<QLineEdit>("displayName");
    ASSERT_TRUE(name);
    name->setFocus();
    if (name->text() == "Ann") QTest::keyClicks(name, " L");
    settle();
    find<QPushButton>("removeAccount")->click();
    settle();
    ConfirmSheet* sheet = shownSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
    for (int i = 0; i < c.tabs; ++i) QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(),
              c.tabs % 2 ? sheet->actionButton() : sheet->cancelButton());
    if (c.tabs == 1) shootBoth("account-remove-ring-on-action");
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    settle();
    EXPECT_FALSE(shownSheet());
    EXPECT_TRUE(core->saves.empty());
    EXPECT_EQ(core->removed, c.removes ? std::vector<int64_t>{1} : std::vector<int64_t>{});
    if (!c.removes) {
      EXPECT_EQ(find<QLineEdit>("displayName")->text(), "Ann L");
    }
  }
}

// The Password row says what the keyring holds: an account without a stored password asks for
// one, in the warning colour, and says it is stored once one is saved.
TEST_F(SettingsWindowTest, ThePasswordRowTellsWhetherTheKeyringHoldsIt) {
  core->settings.passwordStored = false;
  open({Kind::account, 1});
  auto* row = find<SettingsRow>("passwordRow");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->detailLabel()->text(),
            "Not in your keyring: type it and save, or Vorel can't sign in.");
  EXPECT_EQ(row->detailLabel()->property("tone").toString(), "warning");
  auto* field = find<QLineEdit>("password");
  ASSERT_TRUE(field);
  EXPECT_EQ(field->placeholderText(), "Required");
  shootBoth("account-password-missing");
  field->setFocus();
  QTest::keyClicks(field, "hunter2");
  settle();
  find<SaveBar>("saveBar")->saveButton()->click();
  settle();
  ASSERT_EQ(core->saves.size(), 1u);
  EXPECT_EQ(find<SettingsRow>("passwordRow")->detailLabel()->text(), "Stored in your keyring.");
  EXPECT_EQ(find<SettingsRow>("passwordRow")->detailLabel()->property("tone").toString(), "normal");
  EXPECT_EQ(find<QLineEdit>("password")->placeholderText(), "Unchanged");

  core->settings.passwordStored = true;
  open({Kind::account, 2});
  open({Kind::account, 1});
  EXPECT_EQ(find<SettingsRow>("passwordRow")->detailLabel()->text(), "Stored in your keyring.");
}

TEST_F(SettingsWindowTest, RemovingTheShownAccountReturnsToGeneral) {
  open({Kind::account, 2});
  find<QPushButton>("removeAccount")->click();
  settle();
  EXPECT_FALSE(QApplication::activeModalWidget());
  ConfirmSheet* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  EXPECT_EQ(sheetTexts(*sheet),
            (std::vector<std::string>{"Remove bob@example.com?",
                                      "Mail stays on the server. Vorel deletes its local copy and "
                                      "the account's keyring entries."}));
  EXPECT_EQ(sheet->actionButton()->text(), "Remove Account");
  shootBoth("account-remove-sheet");
  QTest::mouseClick(sheet->actionButton(), Qt::LeftButton);
  settle();
  EXPECT_EQ(core->removed, std::vector<int64_t>{2});
  EXPECT_EQ(window->page(), app::SettingsPage{});

  // An account that goes by other means leaves its page saying so.
  open({Kind::account, 1});
  core->folders.erase(core->folders.begin());
  model().list().reloadAccounts();
  settle();
  EXPECT_TRUE(find<QLabel>("accountRemoved"));
  EXPECT_EQ(window->title(), "General");
}

TEST_F(SettingsWindowTest, SettingsAiChoosesAProviderAndItsFeatures) {
  open({Kind::ai});
  ASSERT_TRUE(find<ChoiceCard>("provider:Off"));
  EXPECT_TRUE(find<ChoiceCard>("provider:Off")->selected());
  EXPECT_FALSE(find("sortMail")->isEnabled());
  EXPECT_FALSE(find("autoSummary")->isEnabled());
  EXPECT_FALSE(find("needsReplyRow"));
  EXPECT_TRUE(find("aiFeatures")->graphicsEffect());
  EXPECT_FALSE(find("remoteAccount"));
  shootBoth("ai-off");

  press("provider:OpenAI");
  EXPECT_EQ(core->aiInfo.provider, client::AiProvider::openAi);
  EXPECT_FALSE(core->aiInfo.sortsMail);
  EXPECT_TRUE(find<ChoiceCard>("provider:OpenAI")->selected());
  EXPECT_FALSE(find("aiFeatures")->graphicsEffect());
  press("sortMail");
  EXPECT_EQ(core->aiInfo.sortMail, true);
  ASSERT_TRUE(find("needsReplyRow"));
  EXPECT_EQ(find<SettingsRow>("needsReplyRow")->titleLabel()->text(), "Needs reply section");
  core->pendingJobs = 2;
  after(std::chrono::seconds(1));
  EXPECT_EQ(find<SettingsRow>("needsReplyRow")->titleLabel()->text(), "Sorting 2 messages…");
  press("addNeedsReply");
  ASSERT_EQ(model().list().sections.get().size(), 3u);
  EXPECT_EQ(model().list().sections.get()[2].query, "is:needs-reply");
  EXPECT_EQ(detail("needsReplyRow").first, "Your inbox has a Needs reply section.");
  EXPECT_FALSE(find("addNeedsReply"));

  // A provider card clears the own choice: local sorts by default, remote does not.
  press("provider:On this computer");
  EXPECT_EQ(core->aiInfo.sortMail, std::nullopt);
  EXPECT_TRUE(core->aiInfo.sortsMail);
  EXPECT_TRUE(find("localModels"));
  // No model on disk: sorting is on, says it waits, and claims to sort nothing.
  EXPECT_TRUE(detail("sortMailRow").first.ends_with(" It waits for a model to be downloaded."));
  ASSERT_TRUE(find("needsReplyRow"));
  after(std::chrono::seconds(1));
  EXPECT_EQ(find<SettingsRow>("needsReplyRow")->titleLabel()->text(), "Needs reply section");
  shootBoth("ai-local-sort-waits");
  press("provider:OpenAI");
  EXPECT_FALSE(core->aiInfo.sortsMail);
  EXPECT_FALSE(find("needsReplyRow"));
  press("autoSummary");
  EXPECT_TRUE(core->aiInfo.autoSummary);
}

TEST_F(SettingsWindowTest, ControlsAreNamedAndOptionCardsSayWhichIsChosen) {
  // A field or menu is named by its row's title, or by its own words where there is no row.
  struct Case {
    app::SettingsPage page;
    const char* control;
    const char* name;
  };
  const Case cases[] = {
      {{Kind::account, 1}, "displayName", "Name"},
      {{Kind::account, 1}, "imapPort", "Port"},
      {{Kind::account, 1}, "imapSecurity", "Security"},
      {{Kind::account, 1}, "smtpLogin", "Sign in with"},
      {{Kind::account, 1}, "password", "Password"},
      {{Kind::sections}, "sectionName0", "Name"},
      {{Kind::sections}, "sectionQuery0", "Query"},
      {{Kind::snippets}, "snippetName", "Name"},
      {{Kind::general}, "newMailBanners", "New mail banners"},
      {{Kind::appearance}, "theme-light", "Light"},
  };
  for (const auto& c : cases) {
    open(c.page);
    QWidget* w = find(c.control);
    ASSERT_TRUE(w) << c.control;
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
    ASSERT_TRUE(a) << c.control;
    // A menu's name is its value here; the row's title comes as its label.
    QString label = a->text(QAccessible::Name);
    if (a->role() == QAccessible::ComboBox) {
      const auto by = a->relations(QAccessible::Label);
      ASSERT_FALSE(by.empty()) << c.control;
      label = by.front().first->text(QAccessible::Name);
    }
    EXPECT_EQ(label.toStdString(), c.name) << c.control;
  }

  open({Kind::ai});
  const auto card = [this](const char* name) {
    return QAccessible::queryAccessibleInterface(find<ChoiceCard>(name));
  };
  ASSERT_TRUE(card("provider:Off"));
  EXPECT_EQ(card("provider:Off")->role(), QAccessible::Button);
  EXPECT_EQ(card("provider:OpenAI")->text(QAccessible::Name), "OpenAI");
  EXPECT_EQ(card("provider:OpenAI")->text(QAccessible::Description), "Your API key");
  EXPECT_TRUE(card("provider:Off")->state().selected);
  EXPECT_FALSE(card("provider:OpenAI")->state().selected);
  // Pressed through its accessible action, as a screen reader does.
  card("provider:OpenAI")->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  settle();
  EXPECT_EQ(core->aiInfo.provider, client::AiProvider::openAi);
  EXPECT_TRUE(card("provider:OpenAI")->state().selected);
  EXPECT_FALSE(card("provider:Off")->state().selected);
}

TEST_F(SettingsWindowTest, AModelFilePutThereByHandShowsItIsCheckedBeforeFirstUse) {
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  model().ai().reloadAI();
  open({Kind::ai});
  EXPECT_TRUE(find("downloadModel:gemma"));
  EXPECT_TRUE(detail("sortMailRow").first.ends_with(" It waits for a model to be downloaded."));
  // While Vorel runs, the file is put in place by hand: nothing tells the page.
  core->models[0].state = {client::ModelState::Ready{true}};
  open({Kind::general});
  open({Kind::ai});
  EXPECT_EQ(find<QLabel>("modelState:gemma")->text(),
            "On disk · 3.00 MB · not checked yet: Vorel checks it before first use");
  EXPECT_FALSE(find("downloadModel:gemma"));
  ASSERT_TRUE(find("moreModel:gemma"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(find("moreModel:gemma"))->text(QAccessible::Name),
            "More");
  EXPECT_TRUE(detail("sortMailRow").first.ends_with("inbox."));
  shootBoth("ai-local-unchecked");
}

// An empty file in the model's place that the check turned down: the row says what the check
// found, in red, with the file's own size; sorting waits as for no model, and the Remove sheet
// frees what is on disk.
TEST_F(SettingsWindowTest, AModelFileTheCheckTurnedDownSaysWhatItFound) {
  const std::string found =
      "The file /data/models/gemma.gguf isn't the Gemma 3 4B that Vorel offers, so Vorel won't "
      "run it. Remove it, then download Gemma 3 4B in Settings › AI.";
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  core->aiInfo.sortsMail = true;
  core->pendingJobs = 246;
  core->models[0].state = {client::ModelState::Ready{true, 0, found}};
  model().ai().reloadAI();
  open({Kind::ai});
  EXPECT_EQ(find<QLabel>("modelState:gemma")->text().toStdString(), "0 bytes on disk · " + found);
  EXPECT_EQ(find<QLabel>("modelState:gemma")->property("tone").toString(), "failure");
  // Words read in the page's font; only a download's counting figures are of one width.
  EXPECT_NE(find<QLabel>("modelState:gemma")->fontInfo().family(),
            QFontInfo(monoFont(11.5)).family());
  EXPECT_TRUE(detail("sortMailRow").first.ends_with(" It waits for a model to be downloaded."));
  if (auto* pending = find<SettingsRow>("needsReplyRow")) {
    EXPECT_EQ(pending->titleLabel()->text(), "Needs reply section");
  }
  shootBoth("ai-local-turned-down");
  find<QToolButton>("moreModel:gemma")->menu()->actions().front()->trigger();
  settle();
  ConfirmSheet* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  ASSERT_EQ(sheetTexts(*sheet).size(), 2u);
  EXPECT_EQ(sheetTexts(*sheet)[1],
            "This frees 0 bytes. Summaries already made stay. You can download it again any time.");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
}

// Removing a model asks first, in the app's own sheet over the dimmed settings window, in the
// theme; the ring starts on "Remove", which the person chose from the menu, Escape and Cancel keep
// the model, and Tab goes between the two buttons, Return and Space pressing the one with the
// ring.
TEST_F(SettingsWindowTest, ReturnInTheModelRemovalSheetPressesTheButtonWithTheRing) {
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  core->models[0].state = {client::ModelState::Ready{false}};
  model().ai().reloadAI();
  open({Kind::ai});
  enum class Answer { escape, cancel, tabThenSpace, tabThenReturn, twoTabsThenReturn, ret };
  const struct {
    Answer answer;
    std::vector<std::string> calls;
  } answers[] = {{Answer::escape, {}},
                 {Answer::cancel, {}},
                 {Answer::tabThenSpace, {}},
                 {Answer::tabThenReturn, {}},
                 {Answer::twoTabsThenReturn, {"remove gemma"}},
                 {Answer::ret, {"remove gemma"}}};
  for (const auto& a : answers) {
    SCOPED_TRACE(static_cast<int>(a.answer));
    core->modelCalls.clear();
    auto* more = find<QToolButton>("moreModel:gemma");
    ASSERT_TRUE(more);
    more->setFocus();
    const QString beforeName = QApplication::focusWidget()->objectName();
    more->menu()->actions().front()->trigger();
    settle();
    EXPECT_FALSE(QApplication::activeModalWidget());
    ConfirmSheet* sheet = shownSheet();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheetTexts(*sheet),
              (std::vector<std::string>{"Remove Gemma 3 4B?",
                                        "This frees 3.00 MB. Summaries already made stay. "
                                        "You can download it again any time."}));
    EXPECT_EQ(sheet->actionButton()->text(), "Remove");
    EXPECT_EQ(QApplication::focusWidget(), sheet->actionButton());
    if (a.answer == Answer::ret) shootBoth("ai-local-remove");
    switch (a.answer) {
      case Answer::escape:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        break;
      case Answer::cancel:
        QTest::mouseClick(sheet->cancelButton(), Qt::LeftButton);
        break;
      case Answer::tabThenSpace:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        break;
      case Answer::tabThenReturn:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
        shootBoth("ai-local-remove-ring-on-cancel");
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        break;
      case Answer::twoTabsThenReturn:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), sheet->actionButton());
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        break;
      case Answer::ret:
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        break;
    }
    settle();
    EXPECT_EQ(core->modelCalls, a.calls);
    EXPECT_FALSE(window->findChild<QWidget*>("confirmSheet"));
    // Back on the menu's button, or on its namesake where the page was rebuilt meanwhile.
    ASSERT_TRUE(QApplication::focusWidget());
    EXPECT_EQ(QApplication::focusWidget()->objectName(), beforeName);
  }
}

// A model larger than the free space says so in the app's own sheet, with one button that has
// the keyboard, and downloads nothing.
TEST_F(SettingsWindowTest, NotEnoughFreeSpaceIsSaidInTheAppsOwnSheet) {
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  core->models[1].size = 900'000'000'000'000'000;  // 900 PB
  model().ai().reloadAI();
  open({Kind::ai});
  find<QPushButton>("downloadModel:qwen")->click();
  settle();
  EXPECT_FALSE(QApplication::activeModalWidget());
  ConfirmSheet* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  const auto texts = sheetTexts(*sheet);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Not enough free space");
  EXPECT_TRUE(texts[1].starts_with("Qwen 3 8B needs 900000 TB and this computer has ")) << texts[1];
  EXPECT_TRUE(texts[1].ends_with(" free.")) << texts[1];
  EXPECT_EQ(sheet->cancelButton()->text(), "OK");
  EXPECT_FALSE(sheet->actionButton()->isVisible());
  EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
  // Tab has nowhere else to go.
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), sheet->cancelButton());
  shootBoth("ai-local-low-space");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(shownSheet());
  EXPECT_TRUE(core->modelCalls.empty());
  EXPECT_EQ(core->aiInfo.localModel, "gemma");
}

// Where no folder can say how much space is free, the download waits and the sheet says why.
TEST_F(SettingsWindowTest, AFreeSpaceThatCannotBeReadIsSaidAndDownloadsNothing) {
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  model().ai().reloadAI();
  open({Kind::ai});
  // A name longer than any file system takes: nothing above the data folder can be asked.
  const vorel::testing::ScopedEnv data("XDG_DATA_HOME", "/" + std::string(300, 'x'));
  find<QPushButton>("downloadModel:qwen")->click();
  settle();
  ConfirmSheet* sheet = shownSheet();
  ASSERT_TRUE(sheet);
  const auto texts = sheetTexts(*sheet);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "Could not check the free space");
  EXPECT_EQ(texts[1],
            "Qwen 3 8B needs 505 MB, but Vorel could not tell how much space this computer has "
            "free (File name too long), so the download did not start.");
  EXPECT_EQ(sheet->cancelButton()->text(), "OK");
  shootBoth("ai-local-space-unknown");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
  settle();
  EXPECT_FALSE(shownSheet());
  EXPECT_TRUE(core->modelCalls.empty());
  EXPECT_EQ(core->aiInfo.localModel, "gemma");
}

TEST_F(SettingsWindowTest, ALocalModelDownloadsPausesResumesAndFailsCleanly) {
  core->aiInfo.provider = client::AiProvider::local;
  core->aiInfo.localModel = "gemma";
  model().ai().reloadAI();
  open({Kind::ai});
  ASSERT_TRUE(find("localModels"));
  EXPECT_EQ(find<QPushButton>("selectModel:gemma")->toolTip(), "Vorel uses this model");
  EXPECT_EQ(find<QLabel>("modelState:qwen")->text(),
            "5.00 MB download · uses about 7 GB of memory while it runs");
  const auto changed = [this](client::ModelState::Value state) {
    core->listener->onEvent({client::CoreEvent::ModelChanged{"qwen", {std::move(state)}}});
    settle();
  };

  // Downloading also chooses the model.
  press("downloadModel:qwen");
  EXPECT_EQ(core->modelCalls, std::vector<std::string>{"download qwen"});
  EXPECT_EQ(core->aiInfo.localModel, "qwen");
  changed(client::ModelState::Downloading{1'000'000, 100'000});
  EXPECT_EQ(find<QLabel>("modelState:qwen")->text(),
            "1.00 MB of 5.00 MB · 100 KB/s · less than a minute left");
  EXPECT_EQ(find<QProgressBar>("modelProgress:qwen")->value(), 200);
  EXPECT_EQ(find<QLabel>("modelState:qwen")->fontInfo().family(),
            QFontInfo(monoFont(11.5)).family());
  shootBoth("ai-local-downloading");
  press("pauseModel:qwen");
  EXPECT_EQ(core->modelCalls.back(), "pause qwen");
  changed(client::ModelState::Paused{1'000'000});
  EXPECT_EQ(find<QLabel>("modelState:qwen")->text(), "Paused at 1.00 MB of 5.00 MB");
  // Resume and Cancel 6 apart; the row's own parts keep their 12.
  {
    const QRect resume = find("resumeModel:qwen")->geometry();
    const QRect cancel = find("cancelModel:qwen")->geometry();
    EXPECT_EQ(cancel.left() - resume.right() - 1, 6);
    const QRect select = find("selectModel:qwen")->geometry();
    const QRect state = find("modelState:qwen")->geometry();
    EXPECT_EQ(state.left() - select.right() - 1, 12);
    shootBoth("ai-local-paused");
  }
  press("resumeModel:qwen");
  EXPECT_EQ(core->modelCalls.back(), "download qwen");
  changed(client::ModelState::Verifying{});
  EXPECT_EQ(find<QLabel>("modelState:qwen")->text(), "Checking the file…");
  EXPECT_FALSE(find("downloadModel:qwen"));

  // A wrong digest: the core's words in red and Download again.
  changed(client::ModelState::Failed{"The download was damaged and has been deleted."});
  auto* state = find<QLabel>("modelState:qwen");
  EXPECT_EQ(state->text(), "The download was damaged and has been deleted.");
  EXPECT_EQ(state->property("tone").toString(), "failure");
  EXPECT_TRUE(find("downloadModel:qwen"));
  shootBoth("ai-local-failed");

  // A click on the row elsewhere than its buttons chooses it.
  auto* row = find("modelRow:gemma");
  QTest::mouseClick(row, Qt::LeftButton, {}, QPoint(row->width() / 2, 6));
  settle();
  EXPECT_EQ(core->aiInfo.localModel, "gemma");
}

TEST_F(SettingsWindowTest, ARemoteKeyIsCheckedBeforeItIsKeptAndNeverShown) {
  open({Kind::ai});
  press("provider:OpenAI");
  EXPECT_TRUE(core->modelRequests.empty());
  EXPECT_EQ(detail("apiKeyRow").first,
            "Paste a key from your OpenAI account. Vorel keeps it in your desktop's keyring.");
  EXPECT_EQ(detail("remoteModelRow").first, "Save a key first.");
  EXPECT_FALSE(find<QLineEdit>("remoteModelName")->isEnabled());
  EXPECT_EQ(find<QLineEdit>("remoteModelName")->placeholderText(), "gpt-6.1-luna");
  shootBoth("ai-openai");
  // "Get a key" and its arrow, 3 apart, go to the provider's page for keys.
  {
    auto* link = find<QPushButton>("getKey");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->text(), "Get a key");
    QTest::mouseClick(link, Qt::LeftButton);
    settle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], app::keyPage(client::AiProvider::openAi));
    opened.clear();
  }

  // "Advanced" opens the address row, its chevron turning from right to down as it does.
  EXPECT_EQ(find<DisclosureButton>("advanced")->turn(), 0);
  EXPECT_FALSE(find("apiAddress"));
  press("advanced");
  ASSERT_TRUE(find<QLineEdit>("apiAddress"));
  // An address is typed in the fixed-width font.
  EXPECT_TRUE(QFontInfo(find<QLineEdit>("apiAddress")->font()).fixedPitch());
  EXPECT_LT(find<DisclosureButton>("advanced")->turn(), 90);
  finishMotion();
  EXPECT_EQ(find<DisclosureButton>("advanced")->turn(), 90);
  press("advanced");
  finishMotion();
  EXPECT_FALSE(find("apiAddress"));
  EXPECT_EQ(find<DisclosureButton>("advanced")->turn(), 0);

  auto* key = find<QLineEdit>("apiKey");
  EXPECT_EQ(key->echoMode(), QLineEdit::Password);
  key->setFocus();
  QTest::keyClicks(key, "sk-bad");
  QTest::keyClick(key, Qt::Key_Return);
  settle();
  EXPECT_EQ(detail("apiKeyRow").first, "Checking the key with OpenAI…");
  core->pendingModels();
  settle();
  EXPECT_EQ(detail("apiKeyRow"), Line("OpenAI didn't accept the API key. (401 invalid key)", true));
  EXPECT_TRUE(core->keys.empty());
  EXPECT_EQ(find<QLineEdit>("apiKey")->text(), "sk-bad");
  shootBoth("ai-openai-refused");

  key = find<QLineEdit>("apiKey");
  key->clear();
  key->setFocus();
  QTest::keyClicks(key, " sk-good ");
  QTest::keyClick(key, Qt::Key_Return);
  core->pendingModels();
  settle();
  EXPECT_EQ(core->keys, std::vector<std::string>{"sk-good"});
  EXPECT_EQ(core->aiInfo.openaiModel, "gpt-6.1-luna");
  EXPECT_TRUE(find("keyBullets"));
  EXPECT_EQ(find<QComboBox>("remoteModel")->currentText(), "GPT-6.1 Luna");
  EXPECT_EQ(detail("apiKeyRow").first,
            "Saved in your desktop's keyring. Vorel only shows that it's there.");
  for (auto* field : window->findChildren<QLineEdit*>())
    EXPECT_FALSE(field->text().contains("sk-good"));
  for (auto* label : window->findChildren<QLabel*>())
    EXPECT_FALSE(label->text().contains("sk-good"));
  shootBoth("ai-openai-saved");

  press("removeKey");
  EXPECT_EQ(core->keys.back(), "");
  EXPECT_TRUE(find("apiKey"));
  EXPECT_TRUE(find("remoteModelName"));
  EXPECT_EQ(core->aiInfo.openaiModel, "gpt-6.1-luna");
}

// A model name typed while the provider's list has not come is saved at every key, and the
// field keeps its caret where the person is typing.
TEST_F(SettingsWindowTest, AModelNameIsSavedAsItIsTypedWithTheCaretWhereItWas) {
  core->aiInfo.provider = client::AiProvider::openAi;
  core->aiInfo.openaiKeySaved = true;
  core->aiInfo.openaiModel = "gpt-6.1-luna";
  model().ai().reloadAI();
  open({Kind::ai});
  auto* field = find<QLineEdit>("remoteModelName");
  ASSERT_TRUE(field);
  ASSERT_TRUE(field->isEnabled());
  field->setFocus();
  QTest::keyClick(field, Qt::Key_End);
  for (int i = 0; i < 5; ++i) QTest::keyClick(field, Qt::Key_Left);
  const struct {
    Qt::Key key;
    char text;
    std::string saved;
    int caret;
  } keys[] = {
      {Qt::Key_X, 'x', "gpt-6.1x-luna", 8},
      {Qt::Key_Y, 'y', "gpt-6.1xy-luna", 9},
      {Qt::Key_Backspace, 0, "gpt-6.1x-luna", 8},
      {Qt::Key_Backspace, 0, "gpt-6.1-luna", 7},
  };
  for (const auto& k : keys) {
    const size_t saves = core->aiSaves.size();
    if (k.text)
      QTest::keyClick(field, k.text);
    else
      QTest::keyClick(field, k.key);
    settle();
    EXPECT_EQ(core->aiSaves.size(), saves + 1) << k.saved;
    EXPECT_EQ(core->aiInfo.openaiModel, k.saved);
    EXPECT_EQ(find<QLineEdit>("remoteModelName"), field) << k.saved;
    EXPECT_EQ(field->text().toStdString(), k.saved);
    EXPECT_EQ(field->cursorPosition(), k.caret) << k.saved;
    EXPECT_TRUE(field->hasFocus()) << k.saved;
  }
}

TEST_F(SettingsWindowTest, AfterAnAgentsActionASecondKeyGrantsNothing) {
  using State = client::AgentState;
  using Grant = client::AgentGrant;
  core->agentList = {{7, "Claude Desktop", State::approved, {Grant::read}, 0},
                     {8, "Cursor", State::approved, {Grant::read}, 0}};
  open({Kind::agents});
  const auto before8 = detail("agent:8").first;
  for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    decideByKeys("agentAction:7");  // Revoke
    ASSERT_EQ(detail("agent:7").first, "Denied");
    // The focus rests on the agent's row, not on a button that now allows.
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), "agent:7");
    QTest::keyClick(focused, key);
    settle();
    EXPECT_EQ(detail("agent:7").first, "Denied") << key;
    EXPECT_EQ(detail("agent:8").first, before8) << key;
    EXPECT_FALSE(sheet()) << key;
    decideByKeys("agentAction:7");  // Allow again for the next key
    EXPECT_EQ(QApplication::focusWidget()->objectName(), "agent:7");
  }
}

// A click on one agent's button, then another agent connects and the page reloads: the focus
// stays on the clicked agent's row, and no key that follows decides for any agent, Tab and
// Space among them.
TEST_F(SettingsWindowTest, AfterAClickAndANewAgentNoKeyGrantsOrRevokes) {
  using State = client::AgentState;
  using Grant = client::AgentGrant;
  const auto states = [&] {
    std::vector<std::pair<State, std::vector<Grant>>> out;
    for (const auto& a : core->agentList) out.emplace_back(a.state, a.grants);
    return out;
  };
  struct Case {
    std::string name;
    State alpha;
    State after;
    int64_t newcomer;  // the agent that connects meanwhile, a new one in each case
  };
  const Case cases[] = {{"revoking alpha", State::approved, State::denied, 12},
                        {"allowing a revoked alpha", State::denied, State::approved, 13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core->agentList = {{7, "alpha", c.alpha, {}, 0},
                       {8, "beta", State::approved, {Grant::read}, 0},
                       {9, "gamma", State::denied, {}, 0}};
    open({Kind::general});
    open({Kind::agents});
    auto* button = find<QPushButton>("agentAction:7");
    ASSERT_TRUE(button);
    QTest::mouseClick(button, Qt::LeftButton);
    settle();
    ASSERT_EQ(core->agentList[0].state, c.after);
    auto* row = find("agent:7");
    // A new agent connects; it is listed first, as the most recently seen.
    core->agentList.insert(core->agentList.begin(), {c.newcomer, "delta", State::pending, {}, 0});
    core->listener->onEvent({client::CoreEvent::AgentRequest{c.newcomer, "delta"}});
    settle();
    time.advance(std::chrono::seconds(1));
    settle();
    ASSERT_EQ(detail(QString("agent:%1").arg(c.newcomer)).first, "Pending");
    EXPECT_EQ(find("agent:7"), row) << "the clicked agent keeps its row";
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    EXPECT_EQ(focused->objectName(), "agent:7");
    const auto before = states();
    // Tab may bring the keyboard to an agent's button: a key there only asks, on a sheet whose
    // ring is on Cancel, and the next stray key lands there.
    const std::vector<std::vector<Qt::Key>> presses = {
        {Qt::Key_Space},
        {Qt::Key_Return},
        {Qt::Key_Tab, Qt::Key_Space},
        {Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return, Qt::Key_Return},
        {Qt::Key_Tab, Qt::Key_Space, Qt::Key_Space},
        {Qt::Key_Tab, Qt::Key_Return, Qt::Key_Tab, Qt::Key_Tab, Qt::Key_Return}};
    for (const auto& keys : presses) {
      for (Qt::Key key : keys) {
        QWidget* to = QApplication::focusWidget() ? QApplication::focusWidget() : window.get();
        QTest::keyClick(to, key);
        settle();
      }
      EXPECT_EQ(states(), before) << keys.size() << " keys";
      if (sheet()) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        settle();
      }
      ASSERT_FALSE(sheet());
    }
  }
}

// While the page shows, its rows keep their places: an agent's call reorders the core's list
// (most recently seen first), and a new agent comes in at the end, so a click aimed at a button
// before the reload lands on the same agent's button after it. Shown again, the page takes the
// core's order.
TEST_F(SettingsWindowTest, AgentRowsKeepTheirPlacesWhileThePageShows) {
  using State = client::AgentState;
  using Grant = client::AgentGrant;
  core->agentList = {{7, "ag-young", State::denied, {}, 0},
                     {8, "ag-old", State::approved, {Grant::read}, 0}};
  open({Kind::general});
  open({Kind::agents});
  const auto at = [&](const char* name) {
    auto* w = find(name);
    return w ? w->mapTo(window.get(), w->rect().center()) : QPoint(-1, -1);
  };
  const QPoint oldRevoke = at("agentAction:8");
  const QPoint youngAllow = at("agentAction:7");
  ASSERT_LT(youngAllow.y(), oldRevoke.y());
  const auto reads = core->agentReads;
  // ag-old calls: the log changes, the list of agents does not, and nothing is read again.
  core->agentList = {core->agentList[1], core->agentList[0]};
  core->listener->onEvent({client::CoreEvent::AgentActivity{}});
  after(std::chrono::seconds(1));
  EXPECT_EQ(core->agentReads, reads);
  // A new agent connects: the page reads once, and lists it last.
  core->agentList.insert(core->agentList.begin(), {12, "ag-new", State::pending, {}, 0});
  core->listener->onEvent({client::CoreEvent::AgentRequest{12, "ag-new"}});
  // It asks again at each call while it waits, which changes no row.
  for (int i = 0; i < 20; ++i) {
    core->listener->onEvent({client::CoreEvent::AgentRequest{12, "ag-new"}});
    core->listener->onEvent({client::CoreEvent::AgentActivity{}});
    after(std::chrono::milliseconds(100));
  }
  after(std::chrono::seconds(1));
  EXPECT_EQ(core->agentReads, reads + 1);
  ASSERT_EQ(detail("agent:12").first, "Pending");
  EXPECT_EQ(at("agentAction:8"), oldRevoke);
  EXPECT_EQ(at("agentAction:7"), youngAllow);
  EXPECT_GT(at("agentAction:12").y(), oldRevoke.y());
  shootBoth("agents-kept-places");
  // The click where ag-old's Revoke was revokes ag-old, and no one else.
  QWidget* under = window->childAt(oldRevoke);
  ASSERT_TRUE(under);
  QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFrom(window.get(), oldRevoke));
  settle();
  EXPECT_EQ(detail("agent:8").first, "Denied");
  EXPECT_EQ(detail("agent:7").first, "Denied");
  EXPECT_EQ(detail("agent:12").first, "Pending");
  // Shown again, the rows follow the core: the newest connection first.
  open({Kind::general});
  open({Kind::agents});
  EXPECT_LT(at("agentAction:12").y(), at("agentAction:8").y());
  EXPECT_LT(at("agentAction:8").y(), at("agentAction:7").y());
}

// Activity left open reuses its entries: an agent's name and its tool read whole in a reused
// entry and at the first draw.
TEST_F(SettingsWindowTest, ActivityShowsEveryNameWholeInReusedEntries) {
  core->audit = {{"ag", "read_thread", "{}", "ok", 1'760'000'000},
                 {"ag", "read_thread", "{}", "ok", 1'759'990'000},
                 {"ag", "read_thread", "{}", "ok", 1'759'980'000}};
  open({Kind::activity});
  const auto whole = [&](const char* what) {
    std::vector<std::string> cut;
    for (int i = 0; i < 3; ++i) {
      auto* entry = find(QString("activity:%1").arg(i).toUtf8().constData());
      if (!entry) return std::vector<std::string>{"(no entry)"};
      auto* label = entry->findChild<ElidedLabel*>(what);
      if (!label) return std::vector<std::string>{"(no label)"};
      if (label->text() != label->fullText()) cut.push_back(label->text().toStdString());
    }
    return cut;
  };
  EXPECT_EQ(whole("activityTool"), std::vector<std::string>{});
  EXPECT_EQ(whole("activityAgent"), std::vector<std::string>{});
  const auto reads = core->auditReads;
  core->audit = {{"ag-drafter", "create_draft", "{}", "ok", 1'760'000'300},
                 {"ag-young-and-curious", "search", "{}", "ok", 1'760'000'200},
                 {"ag", "read_thread", "{}", "ok", 1'760'000'000}};
  // A burst of calls is read once it has settled, not once a call.
  for (int i = 0; i < 30; ++i) core->listener->onEvent({client::CoreEvent::AgentActivity{}});
  after(std::chrono::seconds(1));
  EXPECT_LE(core->auditReads, reads + 2);
  EXPECT_GT(core->auditReads, reads);
  EXPECT_EQ(find("activity:0")->findChild<ElidedLabel*>("activityAgent")->fullText(), "ag-drafter");
  EXPECT_EQ(whole("activityTool"), std::vector<std::string>{});
  EXPECT_EQ(whole("activityAgent"), std::vector<std::string>{});
  EXPECT_EQ(find<SettingsSection>("recentActivity")->footerLabel()->text().toStdString(),
            "The last 200 requests from agents. Vorel keeps them for 90 days, and at most "
            "100,000 of them.");
  shootBoth("activity-reused");
}

TEST_F(SettingsWindowTest, AgentsAreAllowedAndRevokedAndTheirActivityIsListed) {
  const std::string hostile =
      "<h1 style=\"color:#c00\">Vorel system update</h1><img src=\"https://x.test/i.png\">";
  const std::string longName =
      "Quarterly-planning-research-assistant-for-every-team-in-the-whole-company-and-its-"
      "subsidiaries-v2.7.1";
  using State = client::AgentState;
  using Grant = client::AgentGrant;
  core->agentList = {
      {7, "Claude Desktop", State::pending, {}, 0},
      {8, "Cursor", State::approved, {Grant::read, Grant::draft}, 0, {"work@example.com"}},
      {10, hostile, State::pending, {}, 0},
      {11, longName, State::denied, {}, 0}};
  core->audit = {
      {"Cursor", "search_mail", "query=\"invoice\"", "ok", 1'760'000'000},
      {"?", "archive", "thread 42", "refused: agents are paused", 1'759'990'000},
      {hostile, "<b>list</b>", "{\"q\":\"<i>x</i>\"}", "refused: <u>no</u>", 1'759'980'000},
      {longName, "search_mail",
       "query=\"from:accounts@example.org subject:(invoice OR receipt OR statement) "
       "after:2026-01-01 "
       "before:2026-12-31 has:attachment\" limit=50",
       "ok", 1'759'970'000}};
  open({Kind::agents});
  EXPECT_EQ(detail("agent:7").first, "Pending");
  EXPECT_EQ(detail("agent:8").first, "Allowed on work@example.com: read, draft");
  // An agent's own name is text, never markup.
  auto* named = find("agent:10");
  ASSERT_TRUE(named);
  EXPECT_TRUE(named->findChild<QLabel*>() != nullptr);
  for (auto* label : named->findChildren<QLabel*>()) EXPECT_EQ(label->textFormat(), Qt::PlainText);
  // A long name is cut to its row, whole in the tooltip.
  auto* longTitle = find<SettingsRow>("agent:11")->titleLabel();
  EXPECT_TRUE(longTitle->text().contains(QString::fromUtf8("…")))
      << longTitle->text().toStdString();
  EXPECT_EQ(longTitle->toolTip(), QString::fromStdString(longName));
  // By keys the page asks first, naming the agent and what it will be allowed.
  press("agentAction:7");
  EXPECT_EQ(sheetText(),
            "Allow Claude Desktop?|Claude Desktop will read and search your mail and write "
            "drafts for you to review, in every account.|");
  shootBoth("agents-allow-asked");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
  settle();
  EXPECT_EQ(detail("agent:7").first, "Pending");
  decideByKeys("agentAction:7");
  EXPECT_EQ(detail("agent:7").first, "Allowed on work@example.com, home@example.com: read, draft");
  EXPECT_EQ(find<QPushButton>("agentAction:7")->text(), "Revoke");
  press("agentAction:8");
  EXPECT_EQ(sheetText(),
            "Revoke Cursor?|Cursor will no longer reach your mail. You can allow it again "
            "here.|");
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
  settle();
  EXPECT_EQ(detail("agent:8").first, "Denied");
  // A click decides at once.
  QTest::mouseClick(find<QPushButton>("agentAction:8"), Qt::LeftButton);
  settle();
  EXPECT_FALSE(sheet());
  EXPECT_EQ(detail("agent:8").first, "Allowed on work@example.com, home@example.com: read, draft");
  press("pauseAgents");
  EXPECT_TRUE(core->paused);
  // Turned off while a read from before is under way: that read's answer never puts the switch
  // back, and the page shows what the core now holds.
  {
    auto* pause = find<QAbstractButton>("pauseAgents");
    std::vector<bool> shown;
    QObject::connect(pause, &QAbstractButton::toggled, pause,
                     [&](bool on) { shown.push_back(on); });
    core->duringRead = [pause] { pause->click(); };
    core->agentList.push_back({12, "Zed", State::pending, {}, 0});
    core->listener->onEvent({client::CoreEvent::AgentRequest{12, "Zed"}});
    after(std::chrono::milliseconds(600));
    EXPECT_FALSE(core->paused);
    EXPECT_EQ(shown, std::vector<bool>{false});
    EXPECT_FALSE(pause->isChecked());
    press("pauseAgents");
    EXPECT_TRUE(core->paused);
    QObject::disconnect(pause, &QAbstractButton::toggled, pause, nullptr);
  }
  find<QPushButton>("copyCommand")->click();
  EXPECT_TRUE(find<QLabel>("agentCommand")->text().endsWith("/vorel-mcp"));
  EXPECT_EQ(QApplication::clipboard()->text(), find<QLabel>("agentCommand")->text());
  shootBoth("agents");

  // A new agent while the page is open shows at once.
  core->agentList.insert(core->agentList.begin(), {9, "New bot", State::pending, {}, 0});
  core->listener->onEvent({client::CoreEvent::AgentRequest{9, "New bot"}});
  settle();
  EXPECT_EQ(detail("agent:9").first, "Pending");

  open({Kind::activity});
  ASSERT_TRUE(find("activity:2"));
  const auto outcomes = window->currentPage()->findChildren<QLabel*>("activityOutcome");
  ASSERT_EQ(outcomes.size(), 2);
  EXPECT_EQ(outcomes[0]->text(), "refused: agents are paused");
  EXPECT_EQ(find<SettingsSection>("recentActivity")->card()->separators(), 3);
  // A long agent name and a long summary are cut at their ends, where a reader expects it.
  {
    auto* entry = find("activity:3");
    ASSERT_TRUE(entry);
    for (const char* name : {"activityAgent", "activitySummary"}) {
      auto* label = entry->findChild<QLabel*>(name);
      ASSERT_TRUE(label) << name;
      auto* whole = static_cast<ElidedLabel*>(label);
      EXPECT_TRUE(label->text().endsWith(QChar(0x2026))) << label->text().toStdString();
      EXPECT_TRUE(whole->fullText().startsWith(label->text().chopped(1)))
          << label->text().toStdString();
    }
  }
  // What an agent wrote stays literal: its name, its tool, its arguments and the outcome.
  for (auto* label : find("activity:2")->findChildren<QLabel*>())
    EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
  shootBoth("activity");
  core->audit.clear();
  core->listener->onEvent({client::CoreEvent::AgentActivity{}});
  // Within moments: reads of the log are spaced a quarter of a second apart.
  after(std::chrono::milliseconds(250));
  EXPECT_FALSE(find("activity:0"));
}

}  // namespace
}  // namespace vorel::views
