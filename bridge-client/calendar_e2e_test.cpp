// The calendar through the front end's Core over the real libvorel_core.so: an account whose
// CalDAV calendars live on Radicale (tests/peers/radicale) turned on, and one of them subscribed
// as a feed. The account's password is kept in the Secret Service, so this runs inside
// tests/peers/keyring; its rows are written with Python's sqlite3, the test having no SQLite of
// its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "bridge-client/core.h"
#include "tests/support/files.h"
#include "tests/support/peers.h"
#include "tests/support/standin.h"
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

TEST(ClientKeyringCalendar, CalDavCalendarsAndAFeedFromRadicaleThroughTheLibrary) {
  if (std::getenv("VOREL_KEYRING_PEER") == nullptr)
    VOREL_PEER_MISSING("no private Secret Service: run through tests/peers/keyring");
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
  // ann's password in the keyring, and her account with its typed CalDAV address.
  ASSERT_TRUE(
      run("printf pw | secret-tool store --label='Vorel test' service app.vorel.mac "
          "account ann-calendar"));
  const std::string insert =
      "INSERT INTO account (id, kind, address, username, secret_ref, created, imap_host, "
      "imap_port, caldav_url) VALUES (1, 'imap', 'ann@example.org', 'ann', 'ann-calendar', 0, "
      "'127.0.0.1', 1, '" +
      server + "')";
  ASSERT_TRUE(
      run("/usr/bin/python3 -c \"import sqlite3, sys; c = sqlite3.connect(sys.argv[1]); "
          "c.execute(sys.argv[2]); c.commit()\" '" +
          (dir / "data" / "vorel.sqlite").string() + "' \"" + insert + "\""));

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

}  // namespace
}  // namespace vorel::client
