// The calendar through the front end's Core over the real libvorel_core.so: an account whose
// CalDAV calendars live on Radicale (tests/peers/servers/radicale) turned on, and one of them
// subscribed as a feed. The account's password is kept in the Secret Service, so this runs inside
// tests/peers/servers/keyring; its rows are written with Python's sqlite3, the test having no
// SQLite of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge-client/core.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/peers/standin.h"
#include "tests/support/temp_dir.h"

namespace vorel::client {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class QuietCalendarListener : public CoreListener {
 public:
  void onEvent(CoreEvent) override {}
};

// The outcome of an asynchronous call, waited for at most a minute.
template <class T>
Outcome<T> outcomeOf(std::function<void(std::function<void(Outcome<T>)>)> call) {
  std::promise<Outcome<T>> promise;
  auto future = promise.get_future();
  call([&](Outcome<T> r) { promise.set_value(std::move(r)); });
  if (future.wait_for(60s) != std::future_status::ready) throw std::runtime_error("no completion");
  return future.get();
}

template <class T>
std::string failureOf(const Outcome<T>& outcome) {
  if (outcome) return "";
  return std::visit([](const auto& e) { return std::string(e.what()); }, outcome.error());
}

// A Radicale collection of ann's, stored on disk the way Radicale keeps it.
void collection(const fs::path& root, const std::string& name, const std::string& title,
                const std::string& color, const std::vector<std::string>& events) {
  const fs::path dir = root / "collections" / "collection-root" / "ann" / name;
  testing::write_file(dir / ".Radicale.props",
                      "{\"tag\": \"VCALENDAR\", \"D:displayname\": \"" + title +
                          "\", \"ICAL:calendar-color\": \"" + color +
                          "\", \"C:supported-calendar-component-set\": \"VEVENT\"}");
  int n = 0;
  for (const std::string& e : events)
    testing::write_file(dir / ("event" + std::to_string(++n) + ".ics"), e);
}

std::string vevent(const std::string& uid, const std::string& day, const std::string& summary) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Vorel tests//EN\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART;VALUE=DATE:" + day +
         "\r\nSUMMARY:" + summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// Runs a command and says whether it succeeded.
bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Runs SQL statements on the data folder's database with Python's sqlite3.
bool sql(const fs::path& data, const std::string& statements) {
  const fs::path script = data / "statements.sql";
  testing::write_file(script, statements);
  return run(
      "/usr/bin/python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
      "c.executescript(open(sys.argv[2]).read()); c.commit()\" '" +
      (data / "vorel.sqlite").string() + "' '" + script.string() + "'");
}

// ann's account (id 1) with its typed CalDAV address and its password in the keyring.
bool annsAccount(const fs::path& data, const std::string& server) {
  return run("printf pw | secret-tool store --label='Vorel test' service app.vorel.mac "
             "account ann-calendar") &&
         sql(data,
             "INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host, "
             "imap_port, caldav_url) VALUES (1, 'imap', 'ann@example.org', 'ann', 'ann-calendar', "
             "0, '127.0.0.1', 1, '" +
                 server + "');");
}

TEST(ClientKeyringCalendar, CalDavCalendarsAndAFeedFromRadicaleThroughTheLibrary) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
  testing::StandIn radicale;
  collection(radicale.dir.path(), "work", "Work", "#3366CCFF",
             {vevent("review@example.org", "20270115", "Review")});
  collection(radicale.dir.path(), "holidays", "Holidays", "#CC3333FF",
             {vevent("new-year@example.org", "20270101", "New Year"),
              vevent("spring@example.org", "20270405", "Spring")});
  if (std::string why = radicale.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
  const std::string server = "http://127.0.0.1:" + std::to_string(radicale.port) + "/";

  testing::TempDir dir;
  std::shared_ptr<Core> core =
      Core::open((dir / "data").string(), std::make_shared<QuietCalendarListener>());
  ASSERT_TRUE(annsAccount(dir / "data", server));

  CalendarList before = core->calendars();
  ASSERT_EQ(before.accounts.size(), 1u);
  EXPECT_FALSE(before.accounts[0].calendarOn);
  EXPECT_FALSE(before.accounts[0].needsConsent);
  EXPECT_TRUE(before.otherCalendars.empty());

  auto on = outcomeOf<std::vector<CalendarInfo>>(
      [&](auto done) { core->setCalendarEnabled(1, true, done); });
  ASSERT_TRUE(on) << failureOf(on);
  ASSERT_EQ(on->size(), 2u);
  EXPECT_EQ((*on)[0].name, "Holidays");
  EXPECT_EQ((*on)[1].name, "Work");
  for (const CalendarInfo& c : *on) {
    EXPECT_EQ(c.accountId, 1);
    EXPECT_EQ(c.kind, CalendarKind::calDav);
    EXPECT_TRUE(c.color.has_value());
  }

  auto feed = outcomeOf<CalendarInfo>([&](auto done) {
    core->subscribeCalendar(
        "http://ann:pw@127.0.0.1:" + std::to_string(radicale.port) + "/ann/holidays/", done);
  });
  ASSERT_TRUE(feed) << failureOf(feed);
  EXPECT_EQ(feed->accountId, std::nullopt);
  EXPECT_EQ(feed->kind, CalendarKind::webcal);
  EXPECT_EQ(feed->syncError, std::nullopt);
  EXPECT_EQ(feed->events, 2u);
  EXPECT_TRUE(feed->synced.has_value());

  CalendarList after = core->calendars();
  ASSERT_EQ(after.accounts.size(), 1u);
  EXPECT_TRUE(after.accounts[0].calendarOn);
  EXPECT_EQ(after.accounts[0].calendars, *on);
  ASSERT_EQ(after.otherCalendars.size(), 1u);
  EXPECT_EQ(after.otherCalendars[0].id, feed->id);
  // The feed's password went to the keyring, not into the list.
  EXPECT_EQ(after.otherCalendars[0].name.find("pw"), std::string::npos);

  // Its two days, through the occurrences the views read.
  const std::vector<OccurrenceRecord> spring =
      core->calendarOccurrences(1'806'800'000, 1'806'800'000 + 30 * 86'400);
  ASSERT_EQ(spring.size(), 1u);
  EXPECT_EQ(spring[0].title, "Spring");
  EXPECT_EQ(spring[0].time, (OccurrenceTime{OccurrenceTime::AllDay{"2027-04-05", "2027-04-05"}}));

  // An account that is not there is not found.
  auto unknown = outcomeOf<std::vector<CalendarInfo>>(
      [&](auto done) { core->setCalendarEnabled(7, true, done); });
  ASSERT_FALSE(unknown);
  EXPECT_EQ(failureOf(unknown), "not found: account 7");
}

// A mail message in ann's inbox thread, its raw text in the blob store under its SHA-256.
bool storeMail(const fs::path& data, int64_t id, const std::string& raw) {
  const fs::path file = data / ("mail-" + std::to_string(id) + ".eml");
  testing::write_file(file, raw);
  return run(
      "/usr/bin/python3 -c \"import hashlib, os, sqlite3, sys\n"
      "data, id, raw = sys.argv[1], int(sys.argv[2]), open(sys.argv[3], 'rb').read()\n"
      "name = hashlib.sha256(raw).hexdigest()\n"
      "os.makedirs(os.path.join(data, 'blobs', name[:2]), exist_ok=True)\n"
      "open(os.path.join(data, 'blobs', name[:2], name), 'wb').write(raw)\n"
      "c = sqlite3.connect(os.path.join(data, 'vorel.sqlite'))\n"
      "c.execute('INSERT OR IGNORE INTO thread (id, account_id) VALUES (1, 1)')\n"
      "c.execute('INSERT INTO message (id, account_id, remote_id, thread_id, date, blob, "
      "from_addr) VALUES (?, 1, ?, 1, ?, ?, ?)', (id, 'r%d' % id, id, name, "
      "'olga@example.net'))\n"
      "c.commit()\" '" +
      data.string() + "' " + std::to_string(id) + " '" + file.string() + "'");
}

class CalendarEvents : public CoreListener {
 public:
  void onEvent(CoreEvent event) override {
    std::lock_guard lock(mutex);
    if (const auto* changed = std::get_if<CoreEvent::CalendarChanged>(&event.value))
      calendars.push_back(changed->calendarIds);
  }
  std::vector<std::vector<int64_t>> heard() {
    std::lock_guard lock(mutex);
    return calendars;
  }
  std::mutex mutex;
  std::vector<std::vector<int64_t>> calendars;
};

// Olga's lunch, invited or cancelled by mail.
std::string lunchMail(const std::string& method, int sequence) {
  return "From: Olga Organizer <olga@example.net>\r\nTo: ann@example.org\r\nSubject: Lunch\r\n"
         "MIME-Version: 1.0\r\nContent-Type: text/calendar; method=" +
         method +
         "; charset=UTF-8\r\n\r\nBEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Organizer//EN\r\n"
         "METHOD:" +
         method + "\r\nBEGIN:VEVENT\r\nUID:lunch-client@example.net\r\nSEQUENCE:" +
         std::to_string(sequence) +
         "\r\nDTSTAMP:20261208T100000Z\r\nDTSTART:20270120T120000Z\r\n"
         "DTEND:20270120T130000Z\r\nSUMMARY:Lunch\r\n" +
         (method == "CANCEL" ? "STATUS:CANCELLED\r\n" : "") +
         "ORGANIZER;CN=Olga Organizer:mailto:olga@example.net\r\n"
         "ATTENDEE;CN=Ann;PARTSTAT=NEEDS-ACTION:mailto:ann@example.org\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The menu lists ann's writable calendars, the meeting goes into the one she picks as an object
// under its own UID, and Olga's cancellation takes it out again; the views hear of each change.
TEST(ClientKeyringCalendar, AnInvitationIsAddedToAChosenRadicaleCalendarAndRemovedWhenCancelled) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/servers/keyring");
  testing::StandIn radicale;
  collection(radicale.dir.path(), "work", "Work", "#3366CCFF", {});
  collection(radicale.dir.path(), "team", "Team", "#33CC66FF", {});
  if (std::string why = radicale.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
  const std::string server = "http://127.0.0.1:" + std::to_string(radicale.port) + "/";
  testing::TempDir dir;
  const fs::path data = dir / "data";
  auto events = std::make_shared<CalendarEvents>();
  std::shared_ptr<Core> core = Core::open(data.string(), events);
  ASSERT_TRUE(annsAccount(data, server));
  auto on = outcomeOf<std::vector<CalendarInfo>>(
      [&](auto done) { core->setCalendarEnabled(1, true, done); });
  ASSERT_TRUE(on) << failureOf(on);
  ASSERT_EQ(on->size(), 2u);
  const int64_t team = (*on)[0].name == "Team" ? (*on)[0].id : (*on)[1].id;
  // Both shown: the menu lists only calendars the user sees.
  for (const CalendarInfo& c : *on) core->setCalendarShown(c.id, true);
  ASSERT_TRUE(storeMail(data, 20, lunchMail("REQUEST", 0)));

  auto choices = outcomeOf<std::vector<AddChoice>>([&](auto done) { core->addChoices(20, done); });
  ASSERT_TRUE(choices) << failureOf(choices);
  std::vector<std::string> names;
  int defaults = 0;
  for (const AddChoice& c : *choices) {
    names.push_back(c.name);
    EXPECT_EQ(c.account, "ann@example.org");
    defaults += c.isDefault ? 1 : 0;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Team", "Work"}));
  EXPECT_EQ(defaults, 1);

  auto changes = [&] {
    const auto heard = events->heard();
    return std::count(heard.begin(), heard.end(), std::vector<int64_t>{team});
  };
  const auto before = changes();
  auto added = outcomeOf<std::string>([&](auto done) { core->addToCalendar(20, team, done); });
  ASSERT_TRUE(added) << failureOf(added);
  EXPECT_EQ(*added, "Added to Team.");
  EXPECT_EQ(changes(), before + 1);
  // Radicale keeps the object under the name Vorel gave it: the UID's SHA-256.
  const fs::path teamDir = radicale.dir.path() / "collections" / "collection-root" / "ann" / "team";
  std::vector<fs::path> objects;
  for (const auto& entry : fs::directory_iterator(teamDir))
    if (entry.path().extension() == ".ics") objects.push_back(entry.path());
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].filename().string().rfind("vorel-", 0), 0u);
  const std::string stored = testing::read_file(objects[0]);
  EXPECT_NE(stored.find("UID:lunch-client@example.net"), std::string::npos) << stored;
  EXPECT_NE(stored.find("SUMMARY:Lunch"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("METHOD"), std::string::npos) << stored;
  const auto lunch = core->calendarOccurrences(1'800'000'000, 1'800'000'000 + 14 * 86'400);
  ASSERT_EQ(lunch.size(), 1u);
  EXPECT_EQ(lunch[0].title, "Lunch");
  EXPECT_EQ(lunch[0].calendarId, team);
  // Added once: the card offers it no more.
  auto again = outcomeOf<std::string>([&](auto done) { core->addToCalendar(20, team, done); });
  EXPECT_EQ(failureOf(again), "This message has no invitation to add.");

  ASSERT_TRUE(storeMail(data, 21, lunchMail("CANCEL", 1)));
  auto removed = outcomeOf<std::string>([&](auto done) { core->removeCancelled(21, done); });
  ASSERT_TRUE(removed) << failureOf(removed);
  EXPECT_EQ(*removed, "Removed from your calendar.");
  EXPECT_FALSE(fs::exists(objects[0]));
  EXPECT_TRUE(core->calendarOccurrences(1'800'000'000, 1'800'000'000 + 14 * 86'400).empty());
  EXPECT_EQ(changes(), before + 2);
}

}  // namespace
}  // namespace vorel::client
