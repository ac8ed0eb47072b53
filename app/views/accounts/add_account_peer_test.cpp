// The IMAP sheet against the real core and a real Dovecot on loopback. The sheet's servers are
// taken on the fixed port 993, so a relay there forwards to Dovecot's TLS port, and the core
// trusts Dovecot's test CA through SSL_CERT_FILE. A refused login stores nothing, so it needs no
// keyring; a stored account's password goes to the Secret Service, so that suite runs inside
// tests/peers/servers/keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <QTimeEdit>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/state/calendar/calendar_model.h"
#include "app/state/compose/compose_model.h"
#include "app/state/invitations/invitations.h"
#include "app/state/invitations/invitations_model.h"
#include "app/state/mail_list/list_model.h"
#include "app/state/palette/palette.h"
#include "app/state/shell/app_model.h"
#include "app/state/theme/theme_store.h"
#include "app/views/accounts/add_account_sheet.h"
#include "app/views/compose/compose_view.h"
#include "app/views/compose/rich_text_editor.h"
#include "app/views/invitations/find_time_view.h"
#include "app/views/kit/qt_main_thread.h"
#include "app/views/settings/settings_kit.h"
#include "app/views/settings/settings_window.h"
#include "app/views/shell/main_window.h"
#include "app/views/testing/mail_core.h"
#include "app/views/testing/real_core.h"
#include "app/views/testing/spin.h"
#include "bridge-client/core.h"
#include "platform/defaults/defaults.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/dovecot.h"
#include "tests/support/peers/relay.h"
#include "tests/support/peers/standin.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace vorel::views {
namespace {

using vorel::testing::Relay;

using vorel::testing::spinUntil;

// The main window over the real core on a fresh data folder, with no account yet.
class RealCoreSheet : public ::testing::Test {
 protected:
  void SetUp() override {
    dovecot_ = vorel::testing::Dovecot::start();
    if (!dovecot_) VOREL_PEER_MISSING(vorel::testing::Dovecot::failure());
    std::string why;
    relay_ = Relay::start(993, dovecot_->imaps_port(), why);
    if (!relay_) VOREL_PEER_MISSING(why);
    ::setenv("SSL_CERT_FILE", dovecot_->ca_file().c_str(), 1);
    const std::string data = (home_.path() / "data").string();
    dataHome_.emplace("XDG_DATA_HOME", data);
    env_ = testing::realCoreEnvironment(main_, clock_, defaults_);
    auto made = app::AppModel::create(env_);
    ASSERT_TRUE(made) << made.error();
    model_ = std::move(*made);
    theme_ = std::make_unique<app::ThemeStore>(defaults_, app::ThemeMode::light);
    window_ = std::make_unique<MainWindow>(*model_, *theme_);
    window_->show();
  }
  void TearDown() override {
    window_.reset();
    model_.reset();
    dataHome_.reset();
    ::unsetenv("SSL_CERT_FILE");
  }

  // Fills the sheet for Dovecot's user carol and presses "Add Account", in the main window or,
  // given one, in the settings window.
  AddAccountSheet& addCarol(const char* password, SettingsWindow* settings = nullptr) {
    AddAccountFlow& flow = settings ? *settings->addAccountFlow() : *window_->addAccountFlow();
    flow.choose(app::AddAccountChoice::imap);
    AddAccountSheet& sheet = *flow.sheet();
    sheet.addressField()->setText("carol@example.com");
    sheet.passwordField()->setText(password);
    EXPECT_TRUE(sheet.serverFieldsShown());  // the core does not know example.com's servers
    sheet.imapField()->setText("localhost");
    EXPECT_TRUE(sheet.addButton()->isEnabled());
    sheet.addButton()->click();
    return sheet;
  }

  // Adds carol with the right password through the settings window it opens.
  void addCarolInSettings(SettingsWindow*& settings, int64_t& id) {
    window_->openSettings();
    settings = window_->settingsWindow();
    addCarol("looking-glass", settings);
    ASSERT_TRUE(spinUntil([&] { return !model_->list().accounts.get().empty(); }));
    id = model_->list().accounts.get()[0].account.id;
  }

  std::unique_ptr<vorel::testing::Dovecot> dovecot_;
  std::unique_ptr<Relay> relay_;
  vorel::testing::TempDir home_;
  std::optional<vorel::testing::ScopedEnv> dataHome_;
  platform::MemoryDefaults defaults_{platform::TextMap{{"VorelTestData", "Sheet"}}};
  QtMainThread main_;
  platform::SystemClock clock_;
  app::AppEnvironment env_;
  std::unique_ptr<app::AppModel> model_;
  std::unique_ptr<app::ThemeStore> theme_;
  std::unique_ptr<MainWindow> window_;
};

TEST_F(RealCoreSheet, ARefusedLoginShowsTheCoresWordsAndStoresNothing) {
  AddAccountSheet& sheet = addCarol("not-the-password");
  ASSERT_TRUE(spinUntil([&] { return !sheet.form().working(); }));
  ASSERT_EQ(window_->addAccountFlow()->sheet(), &sheet);
  EXPECT_TRUE(sheet.failureLabel()->isVisible());
  // The core's own sentence, with the server's words in it.
  EXPECT_EQ(sheet.failureLabel()->text().toStdString(),
            "sign-in failed: localhost refused the password (Authentication failed.)");
  EXPECT_TRUE(model_->core().accounts().empty());
  EXPECT_TRUE(model_->list().accounts.get().empty());
}

TEST_F(RealCoreSheet, TheSettingsWindowsSheetShowsARefusedLogin) {
  window_->openSettings();
  SettingsWindow* settings = window_->settingsWindow();
  ASSERT_TRUE(settings);
  AddAccountSheet& sheet = addCarol("not-the-password", settings);
  ASSERT_TRUE(spinUntil([&] { return !sheet.form().working(); }));
  EXPECT_EQ(sheet.failureLabel()->text().toStdString(),
            "sign-in failed: localhost refused the password (Authentication failed.)");
  EXPECT_EQ(settings->page(), app::SettingsPage{});
  EXPECT_TRUE(model_->core().accounts().empty());
}

// A control of the settings window's page by name.
template <class W = QWidget>
W* onPage(SettingsWindow& settings, const char* name) {
  return settings.currentPage() ? settings.currentPage()->findChild<W*>(name) : nullptr;
}

// A feed subscribed by keys on the Calendar page, against the feed peer (over plain HTTP: the core
// opened as the program opens it trusts only the system's authorities): the core downloads it once,
// the row says what came of it, and the feed is listed under "Subscriptions".
TEST_F(RealCoreSheet, TheCalendarPageSubscribesToAFeedAndKeepsWorkingHours) {
  vorel::testing::StandIn feed;
  if (std::string why = feed.start("webcal-feed", {"--plain"}); !why.empty())
    VOREL_PEER_MISSING(why);
  vorel::testing::write_file(
      feed.dir / "feed.ics",
      "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//feed//EN\r\nX-WR-CALNAME:Holidays\r\n"
      "BEGIN:VEVENT\r\nUID:spring@feed\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART;VALUE=DATE:20260406\r\nSUMMARY:Spring holiday\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:summer@feed\r\nDTSTAMP:20260101T000000Z\r\n"
      "DTSTART;VALUE=DATE:20260803\r\nSUMMARY:Summer holiday\r\nEND:VEVENT\r\n"
      "END:VCALENDAR\r\n");
  window_->openSettings();
  SettingsWindow* settings = window_->settingsWindow();
  ASSERT_TRUE(settings);
  settings->setPage({app::SettingsPage::Kind::calendar});
  auto* url = onPage<QLineEdit>(*settings, "subscribeUrl");
  ASSERT_TRUE(url);
  url->setFocus();
  QTest::keyClicks(url, QString("  http://127.0.0.1:%1/feed.ics ").arg(feed.port));
  QTest::keyClick(url, Qt::Key_Return);
  const auto message = [&] {
    auto* row = onPage<SettingsRow>(*settings, "subscribeRow");
    return row ? row->detailLabel()->text().toStdString() : std::string();
  };
  ASSERT_TRUE(spinUntil([&] { return message().starts_with("Added "); })) << message();
  EXPECT_EQ(message(), "Added Holidays with 2 events.");
  EXPECT_TRUE(url->text().isEmpty());
  ASSERT_TRUE(spinUntil([&] { return onPage(*settings, "calendarGroup:feeds") != nullptr; }));
  const auto& others = model_->calendar().list.get().otherCalendars;
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].name, "Holidays");
  EXPECT_FALSE(others[0].syncError);

  // Working hours on the same page, by keys: the core keeps what the editor sends, on its own
  // zone, and "Use Defaults" forgets it again.
  EXPECT_FALSE(model_->core().workingHours());
  auto* monday = onPage<QPushButton>(*settings, "workingDay:0");
  ASSERT_TRUE(monday);
  monday->setFocus();
  QTest::keyClick(monday, Qt::Key_Space);
  auto* from = onPage<QTimeEdit>(*settings, "workingFrom");
  from->setFocus();
  from->setCurrentSection(QDateTimeEdit::HourSection);
  QTest::keyClick(from, Qt::Key_Up);
  auto expected = model_->core().standardWorkingHours();
  expected.days[0] = false;
  expected.start = 600;
  EXPECT_EQ(model_->core().workingHours(), expected);
  auto* defaults = onPage<QPushButton>(*settings, "workingDefaults");
  defaults->setFocus();
  QTest::keyClick(defaults, Qt::Key_Space);
  EXPECT_FALSE(model_->core().workingHours());
}

// The same, with the account's password stored: only inside tests/peers/servers/keyring.
class ViewKeyringSheet : public RealCoreSheet {
 protected:
  void SetUp() override {
    if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
      VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
    RealCoreSheet::SetUp();
  }
};

TEST_F(ViewKeyringSheet, TheRightPasswordAddsTheAccountAndClosesTheSheet) {
  addCarol("looking-glass");
  ASSERT_TRUE(spinUntil([&] { return !model_->list().accounts.get().empty(); }));
  EXPECT_FALSE(window_->addAccountFlow()->sheet());
  EXPECT_EQ(model_->list().accounts.get()[0].account.address, "carol@example.com");
  EXPECT_EQ(window_->addAccountFlow()->signIn().status.get(),
            "Added carol@example.com. Vorel is syncing it now.");
}

TEST_F(ViewKeyringSheet, TheSettingsWindowAddsTheAccountAndShowsItsPage) {
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));
  EXPECT_EQ(settings->page(), (app::SettingsPage{app::SettingsPage::Kind::account, id}));
  EXPECT_EQ(settings->title(), "carol@example.com");
  EXPECT_EQ(settings->statusLabel()->text(), "Added carol@example.com. Vorel is syncing it now.");
  EXPECT_FALSE(settings->addAccountFlow()->sheet());
}

// What the settings window keeps reaches the message being written: the account's signature in
// a new message, and a snippet through the palette into its body.
TEST_F(ViewKeyringSheet, ASignatureAndASnippetFromSettingsReachANewMessage) {
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));
  ASSERT_EQ(settings->page(), (app::SettingsPage{app::SettingsPage::Kind::account, id}));

  auto* signature = settings->currentPage()->findChild<RichTextEditor*>("signatureEditor");
  ASSERT_TRUE(signature);
  signature->setFocus();
  signature->selectAll();
  QTest::keyClicks(signature, "Carol, from the looking glass");
  ASSERT_TRUE(
      spinUntil([&] { return model_->core().signature(id) == "Carol, from the looking glass"; }));

  settings->setPage({app::SettingsPage::Kind::snippets});
  auto* add = settings->currentPage()->findChild<QPushButton*>("newSnippet");
  ASSERT_TRUE(add);
  add->click();
  ASSERT_TRUE(spinUntil(
      [&] { return settings->currentPage()->findChild<QLineEdit*>("snippetName") != nullptr; }));
  auto* name = settings->currentPage()->findChild<QLineEdit*>("snippetName");
  name->selectAll();
  QTest::keyClicks(name, "Directions");
  auto* body = settings->currentPage()->findChild<RichTextEditor*>("snippetBody");
  body->setFocus();
  QTest::keyClicks(body, "Take the second left.");
  ASSERT_TRUE(spinUntil([&] {
    for (const auto& s : model_->core().snippets())
      if (s.name == "Directions" && s.body == "Take the second left.") return true;
    return false;
  }));

  model_->composer().startCompose();
  ASSERT_TRUE(spinUntil([&] { return ComposeView::messageBody() != nullptr; }));
  ASSERT_TRUE(model_->composer().compose().get());
  EXPECT_NE(model_->composer().compose().get()->body.find("Carol, from the looking glass"),
            std::string::npos);

  app::PaletteServices services;
  services.insertIntoDraft = insertIntoMessageBody;
  bool used = false;
  for (auto& row : app::snippetItems(*model_, services)) {
    if (row.title != "Directions") continue;
    row.run();
    used = true;
  }
  ASSERT_TRUE(used);
  ASSERT_TRUE(spinUntil([&] {
    return model_->composer().compose().get() && model_->composer().compose().get()->body.find(
                                                     "Take the second left.") != std::string::npos;
  }));
}

// Working hours set by keys on the Calendar page change what find-a-time offers for carol's
// account: the core builds the panel's days from them. Looking for the user alone needs no
// calendar of the account.
TEST_F(ViewKeyringSheet, WorkingHoursFromSettingsChangeTheDaysFindATimeOffers) {
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));

  // The days find-a-time looks at now, closing the card by Escape.
  const auto offered = [&] {
    model_->invitations().findTime.set(
        app::FindTimeRequest{app::FindTimeRequest::Availability{id}, 30});
    FindTimeOverlay* overlay = window_->findTimeOverlay();
    const app::FindTimePanel::Ready* ready = nullptr;
    EXPECT_TRUE(spinUntil([&] {
      if (!overlay->card()) return false;
      ready = std::get_if<app::FindTimePanel::Ready>(&overlay->card()->panel().phase().get());
      return ready != nullptr;
    }));
    std::vector<client::WorkingDay> days =
        ready ? ready->info.days : std::vector<client::WorkingDay>{};
    QTest::keyClick(overlay->card(), Qt::Key_Escape);
    EXPECT_TRUE(spinUntil([&] { return !model_->invitations().findTime.get(); }));
    return days;
  };
  const auto standard = offered();
  ASSERT_EQ(standard.size(), app::FindTimePanel::kDays);
  for (const auto& day : standard) {
    EXPECT_EQ(day.end - day.start, 8 * 3600) << day.title;
    EXPECT_FALSE(day.title.starts_with("Sat") || day.title.starts_with("Sun")) << day.title;
  }

  // Saturday and Sunday alone, from 10:00 to 12:00.
  settings->setPage({app::SettingsPage::Kind::calendar});
  const auto key = [&](const char* name, Qt::Key k, int times = 1) {
    auto* w = onPage(*settings, name);
    ASSERT_TRUE(w) << name;
    w->setFocus();
    if (auto* time = qobject_cast<QTimeEdit*>(w))
      time->setCurrentSection(QDateTimeEdit::HourSection);
    for (int i = 0; i < times; ++i) QTest::keyClick(w, k);
  };
  for (const char* day : {"workingDay:0", "workingDay:1", "workingDay:2", "workingDay:3",
                          "workingDay:4", "workingDay:5", "workingDay:6"})
    key(day, Qt::Key_Space);
  key("workingFrom", Qt::Key_Up);
  key("workingTo", Qt::Key_Down, 5);
  auto* status = onPage<QLabel>(*settings, "workingStatus");
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->text().startsWith("Set here, in ")) << status->text().toStdString();

  const auto weekends = offered();
  ASSERT_EQ(weekends.size(), app::FindTimePanel::kDays);
  for (const auto& day : weekends) {
    EXPECT_EQ(day.end - day.start, 2 * 3600) << day.title;
    EXPECT_TRUE(day.title.starts_with("Sat") || day.title.starts_with("Sun")) << day.title;
  }
}

// A request to Radicale as carol's other calendar client makes it (through curl, no shell): the
// status it answered.
int asCarol(const char* method, uint16_t port, const std::string& path, const std::string& body) {
  QProcess curl;
  curl.start("/usr/bin/curl",
             {"-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", method, "-u",
              "carol@example.com:looking-glass", "-H", "Content-Type: application/xml",
              "--data-binary", QString::fromStdString(body),
              QString("http://127.0.0.1:%1%2").arg(port).arg(QString::fromStdString(path))});
  if (!curl.waitForFinished(60'000)) return 0;
  return curl.readAllStandardOutput().toInt();
}

std::string calendarNamed(const char* name) {
  return std::string(
             "<?xml version=\"1.0\"?><C:mkcalendar xmlns:D=\"DAV:\" "
             "xmlns:C=\"urn:ietf:params:xml:ns:caldav\"><D:set><D:prop><D:displayname>") +
         name + "</D:displayname></D:prop></D:set></C:mkcalendar>";
}

// Carol's calendars live on a CalDAV server that her mail domain does not lead to: the address is
// typed under Advanced on her account page and saved with Return, then her switch on the
// Calendar page, pressed with Space, turns the calendar side on and lists the server's calendars.
TEST_F(ViewKeyringSheet, ACalDavAddressTypedUnderAdvancedTurnsTheAccountsCalendarsOn) {
  vorel::testing::StandIn radicale;
  if (std::string why = radicale.start("radicale", {"carol@example.com:looking-glass"});
      !why.empty())
    VOREL_PEER_MISSING(why);
  ASSERT_EQ(asCarol("MKCALENDAR", radicale.port, "/carol@example.com/work/", calendarNamed("Work")),
            201);
  ASSERT_EQ(asCarol("MKCALENDAR", radicale.port, "/carol@example.com/home/", calendarNamed("Home")),
            201);
  SettingsWindow* settings = nullptr;
  int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(addCarolInSettings(settings, id));
  ASSERT_EQ(settings->page(), (app::SettingsPage{app::SettingsPage::Kind::account, id}));

  const std::string address = "http://127.0.0.1:" + std::to_string(radicale.port) + "/";
  auto* field = onPage<QLineEdit>(*settings, "caldavUrl");
  ASSERT_TRUE(field);
  // The save bar's Return is the settings window's own shortcut, so that window has the keys.
  QApplication::setActiveWindow(settings);
  field->setFocus();
  QTest::keyClicks(field, QString::fromStdString(address));
  auto* bar = onPage<SaveBar>(*settings, "saveBar");
  ASSERT_TRUE(bar);
  EXPECT_TRUE(bar->isVisible());
  QTest::keyClick(settings, Qt::Key_Return);
  ASSERT_TRUE(spinUntil([&] { return model_->core().caldavUrl(id) == address; }))
      << bar->status()->text().toStdString();
  EXPECT_EQ(bar->status()->text(), "Saved.");

  settings->setPage({app::SettingsPage::Kind::calendar});
  auto* on = onPage<QAbstractButton>(*settings, ("calendarSwitch:" + std::to_string(id)).c_str());
  ASSERT_TRUE(on);
  EXPECT_FALSE(on->isChecked());
  on->setFocus();
  QTest::keyClick(on, Qt::Key_Space);
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& account : model_->calendar().list.get().accounts)
      if (account.account.id == id && account.calendarOn)
        for (const auto& c : account.calendars) out.push_back(c.name);
    std::sort(out.begin(), out.end());
    return out;
  };
  ASSERT_TRUE(spinUntil([&] { return names().size() == 2; }));
  EXPECT_EQ(names(), (std::vector<std::string>{"Home", "Work"}));
  for (const auto& account : model_->calendar().list.get().accounts)
    for (const auto& c : account.calendars) {
      const std::string row = "calendarRow:" + std::to_string(c.id);
      EXPECT_TRUE(spinUntil([&] { return onPage(*settings, row.c_str()) != nullptr; })) << row;
    }
  for (bool dark : {false, true}) {
    theme_->setSystemDark(dark);
    for (int turn = 0; turn < 3; ++turn) QApplication::processEvents();
    EXPECT_TRUE(testing::writeScreenshot(
        *settings, dark ? "settings-calendar-radicale-dark" : "settings-calendar-radicale-light"));
  }
  theme_->setSystemDark(false);

  // Her calendars move to another server: a new address saved while the calendar side is on
  // lists the calendars there in place of the old server's.
  vorel::testing::StandIn moved;
  if (std::string why = moved.start("radicale", {"carol@example.com:looking-glass"}); !why.empty())
    VOREL_PEER_MISSING(why);
  ASSERT_EQ(
      asCarol("MKCALENDAR", moved.port, "/carol@example.com/travel/", calendarNamed("Travel")),
      201);
  settings->setPage({app::SettingsPage::Kind::account, id});
  field = onPage<QLineEdit>(*settings, "caldavUrl");
  ASSERT_TRUE(field);
  QApplication::setActiveWindow(settings);
  field->setFocus();
  field->selectAll();
  const std::string second = "http://127.0.0.1:" + std::to_string(moved.port) + "/";
  QTest::keyClicks(field, QString::fromStdString(second));
  QTest::keyClick(settings, Qt::Key_Return);
  bar = onPage<SaveBar>(*settings, "saveBar");
  ASSERT_TRUE(bar);
  ASSERT_TRUE(spinUntil([&] { return names() == std::vector<std::string>{"Travel"}; }))
      << bar->status()->text().toStdString();
  EXPECT_EQ(model_->core().caldavUrl(id), second);
  EXPECT_TRUE(spinUntil([&] {
    return bar->status()->text() == "Saved. Calendars now come from the new address.";
  })) << bar->status()->text().toStdString();
}

}  // namespace
}  // namespace vorel::views
