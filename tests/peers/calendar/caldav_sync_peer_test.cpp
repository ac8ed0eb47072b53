// CalDAV sync against a real server, Radicale on loopback (tests/peers/servers/radicale), seen
// through a forwarding proxy that counts what the sync asks: a first sync, then one change made by
// another client costs one sync report and one multiget; many objects come fifty to a multiget; a
// token the server refuses leads to a full listing; an object that gives no event is fetched again
// by every listing that names it.
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/content/calendar/dav/dav.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/net/http.h"
#include "core/protocols/secrets/secrets.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/peers/scripted_http.h"
#include "tests/support/peers/standin.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources::caldav {
namespace {

using testing::ScriptedHttpServer;
using testing::ScriptedReply;
using testing::SeenRequest;

// One request the proxy passed on, with the status that came back.
struct CalDavPeerSeen {
  std::string kind;  // "sync", "multiget" or "other"
  std::string body;
  long status = 0;
};

std::string caldav_peer_ics(const std::string& uid, int hour) {
  char start[32], end[32];
  std::snprintf(start, sizeof start, "20250601T%02d0000Z", hour % 24);
  std::snprintf(end, sizeof end, "20250601T%02d3000Z", hour % 24);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\nUID:" +
         uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start + "\r\nDTEND:" + end +
         "\r\nSUMMARY:Event " + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

class CalDavSyncRadicalePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = radicale_.start("radicale"); !why.empty()) VOREL_PEER_MISSING(why);
    direct_ = "http://127.0.0.1:" + std::to_string(radicale_.port);
    ASSERT_EQ(call("MKCALENDAR", "/ann/work/", {}, std::nullopt), 201);
    proxy_ = std::make_unique<ScriptedHttpServer>(
        [this](const SeenRequest& r, int) { return forward(r); });
    keychain_ = platform::secrets::memory_store();
    ASSERT_TRUE(secrets::set_password(*keychain_, "ann-ref", "pw"));
  }

  // A request of the other client, straight to Radicale; its status.
  long call(const std::string& method, const std::string& path, std::vector<std::string> headers,
            std::optional<std::string_view> body) {
    net::Request r;
    r.method = method;
    r.url = direct_ + path;
    r.headers = std::move(headers);
    r.headers.push_back("Authorization: Basic YW5uOnB3");  // ann:pw
    r.body = body;
    auto answer = net::perform(r);
    EXPECT_TRUE(answer && answer->code == CURLE_OK);
    return answer && answer->code == CURLE_OK ? answer->status : 0;
  }
  void put(const std::string& name, int hour) {
    const std::string text = caldav_peer_ics(name, hour);
    ASSERT_EQ(call("PUT", "/ann/work/" + name + ".ics",
                   {"Content-Type: text/calendar; charset=utf-8"}, text),
              201);
  }

  Result<SyncBatch> sync(std::optional<std::string> cursor, const Known& known) {
    vorel::model::Account account;
    account.address = "ann@example.com";
    account.username = "ann";
    account.imap_host = "imap.example.com";
    account.secret_ref = "ann-ref";
    auto dav = CalDav::make(account, proxy_->url("/"), *keychain_, pool_, runtime::system_clock());
    if (!dav) return std::unexpected(dav.error());
    model::Calendar calendar;
    calendar.source = model::CalendarSource::CalDav;
    calendar.remote_id = proxy_->url("/ann/work/");
    calendar.cursor = std::move(cursor);
    return testing::run_sync(dav->sync(calendar, known));
  }

  // What the proxy passed on of one kind that the server did not answer with 401 (a request
  // the client repeats with its password once asked).
  std::vector<CalDavPeerSeen> answered(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<CalDavPeerSeen> out;
    for (const auto& s : seen_)
      if (s.kind == kind && s.status != 401) out.push_back(s);
    return out;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

  // What the store would know after the batch: an object left without events keeps no row.
  static Known known_after(const SyncBatch& batch, Known known = {}) {
    for (const Change& c : batch.changes) {
      if (const auto* u = std::get_if<Upsert>(&c); u && !u->events.empty())
        known[u->remote_id] = u->etag;
      else if (u)
        known.erase(u->remote_id);
      if (const auto* r = std::get_if<Remove>(&c)) known.erase(r->remote_id);
    }
    return known;
  }

  static std::size_t hrefs_in(const std::string& body) {
    auto doc = dav::parse(body);
    if (!doc) return 0;
    return static_cast<std::size_t>(std::ranges::distance(doc->all(dav::kDav, "href")));
  }

 private:
  ScriptedReply forward(const SeenRequest& in) {
    net::Request r;
    r.method = in.method;
    r.url = direct_ + in.target;
    for (const auto& [name, value] : in.headers) {
      const std::string lower = [&] {
        std::string l = name;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return l;
      }();
      if (lower == "host" || lower == "content-length" || lower == "connection" ||
          lower == "expect")
        continue;
      r.headers.push_back(name + ": " + value);
    }
    if (!in.body.empty()) r.body = in.body;
    r.timeout_seconds = 60;
    auto answer = net::perform(r);
    CalDavPeerSeen seen;
    seen.kind = in.body.find("sync-collection") != std::string::npos     ? "sync"
                : in.body.find("calendar-multiget") != std::string::npos ? "multiget"
                                                                         : "other";
    seen.body = in.body;
    seen.status = answer && answer->code == CURLE_OK ? answer->status : 0;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    if (!seen.status) return ScriptedReply::answer("502 Bad Gateway");
    std::string extra;
    for (const auto& [name, value] : answer->headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
        continue;
      extra += name + ": " + value + "\r\n";
    }
    return ScriptedReply::answer(std::to_string(answer->status) + " Relayed", answer->body, extra);
  }

  testing::StandIn radicale_;
  std::string direct_;
  std::unique_ptr<platform::secrets::Store> keychain_;
  asio::thread_pool pool_{2};
  std::mutex mutex_;
  std::vector<CalDavPeerSeen> seen_;
  std::unique_ptr<ScriptedHttpServer> proxy_;
};

TEST_F(CalDavSyncRadicalePeer, OneChangeByAnotherClientCostsOneReportAndOneMultiget) {
  for (int i = 0; i < 3; ++i) put("first-" + std::to_string(i), i);
  auto first = sync(std::nullopt, {});
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->changes.size(), 3u);
  const Cursor cursor = Cursor::read(first->cursor);
  ASSERT_TRUE(cursor.token);
  EXPECT_FALSE(cursor.ctag);
  Known known = known_after(*first);
  for (const auto& [key, etag] : known) {
    EXPECT_TRUE(key.starts_with("/ann/work/first-")) << key;
    EXPECT_TRUE(etag) << key;
  }

  // Nothing changed: one report, nothing fetched.
  forget();
  auto quiet = sync(first->cursor, known);
  ASSERT_TRUE(quiet) << quiet.error().text();
  EXPECT_TRUE(quiet->changes.empty());
  EXPECT_EQ(answered("sync").size(), 1u);
  EXPECT_EQ(answered("multiget").size(), 0u);

  put("added", 9);
  forget();
  auto second = sync(quiet->cursor, known);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(answered("sync").size(), 1u);
  ASSERT_EQ(answered("multiget").size(), 1u);
  EXPECT_EQ(hrefs_in(answered("multiget").front().body), 1u);
  ASSERT_EQ(second->changes.size(), 1u);
  const auto* added = std::get_if<Upsert>(&second->changes.front());
  ASSERT_TRUE(added);
  EXPECT_EQ(added->remote_id, "/ann/work/added.ics");
  ASSERT_EQ(added->events.size(), 1u);
  EXPECT_EQ(added->events.front().uid, "added");
  EXPECT_EQ(added->events.front().title, "Event added");
  known = known_after(*second, known);

  // A removal by the other client comes back as the removal of that object.
  ASSERT_EQ(call("DELETE", "/ann/work/first-1.ics", {}, std::nullopt), 200);
  forget();
  auto third = sync(second->cursor, known);
  ASSERT_TRUE(third) << third.error().text();
  ASSERT_EQ(third->changes.size(), 1u);
  EXPECT_EQ(std::get<Remove>(third->changes.front()),
            (Remove{"/ann/work/first-1.ics", Removal::Cancelled}));
  EXPECT_EQ(answered("multiget").size(), 0u);
}

TEST_F(CalDavSyncRadicalePeer, ManyObjectsComeFiftyToAMultiget) {
  for (int i = 0; i < 120; ++i) put("many-" + std::to_string(i), i);
  auto batch = sync(std::nullopt, {});
  ASSERT_TRUE(batch) << batch.error().text();
  EXPECT_EQ(batch->changes.size(), 120u);
  std::vector<std::size_t> sizes;
  for (const auto& m : answered("multiget")) sizes.push_back(hrefs_in(m.body));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
  EXPECT_EQ(answered("sync").size(), 1u);
}

TEST_F(CalDavSyncRadicalePeer, ARefusedTokenListsTheCalendarAgain) {
  for (int i = 0; i < 2; ++i) put("kept-" + std::to_string(i), i);
  const Known known = {{"/ann/work/vanished.ics", "\"old\""}};
  auto batch = sync(R"({"token":"http://radicale.org/ns/sync/bogus","ctag":null})", known);
  ASSERT_TRUE(batch) << batch.error().text();
  const auto reports = answered("sync");
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, 403);
  EXPECT_NE(reports[0].body.find("bogus"), std::string::npos);
  EXPECT_EQ(reports[1].status, 207);
  EXPECT_NE(reports[1].body.find("<d:sync-token></d:sync-token>"), std::string::npos);
  std::map<std::string, int> kinds;
  for (const Change& c : batch->changes) {
    if (std::holds_alternative<Upsert>(c)) ++kinds["upsert"];
    if (const auto* r = std::get_if<Remove>(&c)) {
      EXPECT_EQ(*r, (Remove{"/ann/work/vanished.ics", Removal::Vanished}));
      ++kinds["remove"];
    }
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"remove", 1}, {"upsert", 2}}));
  EXPECT_TRUE(Cursor::read(batch->cursor).token);
}

// An event whose components nest deeper than the reader goes is left out with a warning and its
// neighbour kept. The object it leaves without events stores no version, so every listing that
// names it fetches it again; the cursor holds the token and the ctag only.
TEST_F(CalDavSyncRadicalePeer, AnObjectLeftWithoutEventsIsFetchedAgainByEveryListing) {
  put("plain", 1);
  const auto deep_ics = [](const std::string& title) {
    std::string nested;
    for (int i = 0; i < 40; ++i) nested += "BEGIN:X-DEEP\r\n";
    for (int i = 0; i < 40; ++i) nested += "END:X-DEEP\r\n";
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other client//EN\r\nBEGIN:VEVENT\r\n"
           "UID:deep\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250601T090000Z\r\nSUMMARY:" +
           title + "\r\n" + nested + "END:VEVENT\r\nEND:VCALENDAR\r\n";
  };
  const std::vector<std::string> ics = {"Content-Type: text/calendar; charset=utf-8"};
  ASSERT_EQ(call("PUT", "/ann/work/deep.ics", ics, deep_ics("One")), 201);
  testing::LogCapture log;
  auto first = sync(std::nullopt, {});
  ASSERT_TRUE(first) << first.error().text();
  const Known known = known_after(*first);
  EXPECT_EQ(known.size(), 1u);
  EXPECT_TRUE(known.contains("/ann/work/plain.ics"));
  EXPECT_NE(log.text().find("skipping \"deep\": its components are nested more than 32 deep"),
            std::string::npos)
      << log.text();
  EXPECT_NE(log.text().find("skipping /ann/work/deep.ics: it holds no readable event with a UID"),
            std::string::npos)
      << log.text();
  const Cursor cursor = Cursor::read(first->cursor);
  ASSERT_TRUE(cursor.token);
  EXPECT_EQ(first->cursor, cursor.write());

  // A cursor stored with the list of skipped objects an older version kept still reads: its
  // token goes out, and with nothing changed nothing is fetched.
  const std::string older = R"({"token":)" + nlohmann::json(*cursor.token).dump() +
                            R"(,"ctag":null,"skipped":{"/ann/work/deep.ics":"\"1\""}})";
  forget();
  auto unchanged = sync(older, known);
  ASSERT_TRUE(unchanged) << unchanged.error().text();
  ASSERT_EQ(answered("sync").size(), 1u);
  EXPECT_EQ(answered("sync").front().status, 207);
  EXPECT_EQ(answered("multiget").size(), 0u);
  EXPECT_EQ(unchanged->cursor, cursor.write());

  // A refused token lists the whole calendar: the object without events is fetched and warned
  // about again, the one stored with its version is not.
  forget();
  auto again = sync(Cursor{"http://radicale.org/ns/sync/bogus", std::nullopt}.write(), known);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(answered("sync").size(), 2u);
  ASSERT_EQ(answered("multiget").size(), 1u);
  EXPECT_EQ(hrefs_in(answered("multiget").front().body), 1u);
  ASSERT_EQ(again->changes.size(), 1u);
  const auto* deep = std::get_if<Upsert>(&again->changes.front());
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->remote_id, "/ann/work/deep.ics");
  EXPECT_TRUE(deep->events.empty());
  const std::string warning = "skipping /ann/work/deep.ics: it holds no readable event with a UID";
  EXPECT_NE(log.text().find(warning), log.text().rfind(warning)) << log.text();
}

}  // namespace
}  // namespace vorel::calendar::sources::caldav
