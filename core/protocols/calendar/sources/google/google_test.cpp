// The Google source's pure parts: reading Google's JSON, mapping events, the sync listing's
// paging rules over a page reader that plays the server, and the host the token may go to.
#include <gtest/gtest.h>

#include <asio/awaitable.hpp>

#include <map>
#include <string>
#include <vector>

#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/google/google.h"
#include "core/protocols/calendar/sources/google/google_add.h"
#include "core/protocols/calendar/sources/google/google_freebusy.h"
#include "tests/support/run.h"

namespace vorel::calendar::sources::google {
namespace {

using testing::run_sync;

// Dereferences the lookup unchecked, so pass a zone name the table is sure to hold, such as "UTC"
// or "Europe/Paris".
model::Zone zone_named(std::string_view name) { return *tz::zone(name); }

// Each row is parsed and handed to read_event. A row that must fail also names a fragment its
// message has to contain, which pins the reason for the failure and not just the fact.
TEST(GoogleRecords, EventFieldsReadOrFailAsGoogleGivesThem) {
  struct Case {
    std::string json;
    bool ok;
    std::string error_part;  // in the message when it fails
  };
  // Null reads for fields declared optional (etag, pin) but fails for plain strings and lists
  // (summary, recurrence). A sequence must be written as an integer that fits int64_t: 10.0 fails
  // though it is whole, and 18446744073709551615 is above the largest int64_t. Keys match by exact
  // case, so "Summary": 5 is dropped without a type check. Records may also come as arrays: the
  // event ["x", null, "confirmed"] fills id, etag and status and defaults the rest, while a When
  // of one element is refused and an attendee of eight values exceeds its seven fields.
  const std::vector<Case> cases = {
      {R"({})", true, ""},
      {R"({"summary": null})", false, "expected a string"},
      {R"({"id": null})", false, "expected a string"},
      {R"({"etag": null})", true, ""},
      {R"({"sequence": 3})", true, ""},
      {R"({"sequence": -1})", true, ""},
      {R"({"sequence": 1.5})", false, "i64"},
      {R"({"sequence": 10.0})", false, "i64"},
      {R"({"sequence": 18446744073709551615})", false, "i64"},
      {R"({"start": {"date": "2025-02-30"}})", false, "calendar date"},
      {R"({"start": "2025-03-01"})", false, "struct When"},
      {R"({"start": ["2025-03-01"]})", false, "struct When with 3 elements"},
      {R"({"organizer": {"email": null}})", false, "expected a string"},
      {R"({"recurrence": null})", false, "a sequence"},
      {R"({"attendees": [{"comment": null}]})", false, "expected a string"},
      {R"({"attendees": [["a@x", "A", false, false, false, "", "", 8]]})", false, "invalid length"},
      {R"({"reminders": {"overrides": null}})", false, "a sequence"},
      {R"({"conferenceData": {"entryPoints": [{"uri": null}]}})", false, "expected a string"},
      {R"({"conferenceData": {"entryPoints": [{"pin": null}]}})", true, ""},
      {R"({"Summary": 5, "timezone": [], "extra": {"deep": null}})", true, ""},
      {R"(["x", null, "confirmed"])", true, ""},
      {R"(5)", false, "struct GoogleEvent"},
  };
  for (const Case& c : cases) {
    auto read = read_event(json::parse(c.json));
    EXPECT_EQ(read.has_value(), c.ok) << c.json;
    // The message is looked at only when the read failed as expected. If it succeeded against
    // expectation, the check above has already reported it, and error() may not be called on a
    // result that holds a value.
    if (!c.ok && !read) {
      EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
    }
  }
}

TEST(GoogleRecords, NestedRecordsTakeTheirDefaults) {
  // Mixes absent keys, empty objects, an unlisted key ("title") and a positional attendee in one
  // event, so that the defaults are seen at each level.
  auto e = read_event(json::parse(R"({
    "sequence": -1, "start": {}, "source": {"url": "https://x.example", "title": "t"},
    "attendees": [{}, ["b@x.example", "Bea"]],
    "reminders": {"useDefault": true},
    "end": {"dateTime": "2025-03-10T09:00:00+01:00", "timeZone": "Europe/Paris"}})"));
  ASSERT_TRUE(e.has_value()) << e.error();
  EXPECT_EQ(e->sequence, -1);
  // An empty object still counts as given: start holds a When with nothing set, which differs from
  // an event without a start.
  EXPECT_EQ(e->start, When{});
  EXPECT_EQ(e->source->url, "https://x.example");
  EXPECT_EQ(e->attendees[0], GoogleAttendee{});
  // The second attendee is an array of two values, taken in declaration order as email and
  // displayName; the other five fields keep their defaults.
  EXPECT_EQ(e->attendees[1].email, "b@x.example");
  EXPECT_EQ(e->attendees[1].displayName, "Bea");
  EXPECT_TRUE(e->reminders->useDefault);
  EXPECT_TRUE(e->reminders->overrides.empty());
  // The offset is kept in seconds as it was written: +01:00 is 1 * 3600.
  EXPECT_EQ(e->end->dateTime->offset_seconds, 3600);
  EXPECT_EQ(e->end->timeZone, "Europe/Paris");
}

TEST(GoogleRecords, PagesFailWholeOrKeepTheirItemsUnread) {
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // Items are held as raw JSON, so 1, "two" and an object with a repeated id all pass, though
  // items itself must be an array. Default reminders are read at once, so a repeated method or
  // minutes given as "10" fails the whole page. In the row with two values the expected fragment
  // is empty, which is found in any message: only the failure itself is checked there. An array
  // page needs all five fields, so [[]] is refused.
  const std::vector<Case> cases = {
      {R"({})", true, ""},
      {R"({"items": [1, "two", {"id": "e"}]})", true, ""},
      {R"({"items": null})", false, "a sequence"},
      {R"({"nextPageToken": null})", true, ""},
      {R"({"nextPageToken": "a", "nextPageToken": "a"})", false, "duplicate field `nextPageToken`"},
      {R"({"defaultReminders": [{"method": "email", "method": "popup"}]})", false,
       "duplicate field `method`"},
      {R"({"defaultReminders": [{"minutes": "10"}]})", false, "i64"},
      {R"({"items": [{"id": "a", "id": "b"}]})", true, ""},
      {R"({} {})", false, ""},
      {R"([[], null, "sync", [], "UTC"])", true, ""},
      {R"([[]])", false, "struct EventsPage with 5 elements"},
  };
  for (const Case& c : cases) {
    auto page = read_events_page(c.text);
    EXPECT_EQ(page.has_value(), c.ok) << c.text;
    if (!c.ok && !page) {
      EXPECT_NE(page.error().find(c.error_part), std::string::npos) << page.error();
    }
  }
  // The five places follow the order of EventsPage: items, nextPageToken, nextSyncToken,
  // defaultReminders, timeZone. The null in the second place leaves nextPageToken unset.
  auto positional = read_events_page(R"([[], null, "sync", [], "UTC"])");
  ASSERT_TRUE(positional.has_value());
  EXPECT_EQ(positional->nextSyncToken, "sync");
  EXPECT_EQ(positional->timeZone, "UTC");
  EXPECT_FALSE(positional->nextPageToken);
  EXPECT_EQ(read_events_page(R"({"items": [1, "two", {"id": "e"}]})")->items.size(), 3u);
}

TEST(GoogleRecords, CalendarListEntriesNeedTheirIdAndAccess) {
  // Unlike event items, list entries are read with their page, so one bad entry fails it all. The
  // string "true" is no boolean. In array form accessRole is the sixth field: six values reach it
  // and leave primary and deleted at false, while five stop short and fail.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"items": [{"id": "a", "accessRole": "owner"}]})", true},
      {R"({"items": [{"id": "a"}]})", false},
      {R"({"items": [{"id": "a", "accessRole": "owner", "primary": "true"}]})", false},
      {R"({"items": [["a", "A", null, null, null, "reader"]]})", true},
      {R"({"items": [["a", "A", null, null, null]]})", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(read_calendar_list(text).has_value(), ok) << text;
  // The message is compared whole, so the wording and the backquotes around the key are fixed
  // here.
  auto missing = read_calendar_list(R"({"items": [{"id": "a"}]})");
  EXPECT_EQ(missing.error(), "missing field `accessRole`");
}

// Only a record's own keys may not repeat, wherever the record stands: in a keyed page or in a
// positional one. Keys the reader skips may come any number of times.
TEST(GoogleRecords, OnlyARecordsOwnKeysMayNotRepeat) {
  struct Case {
    std::string text;
    std::string error;  // "" when the page reads
  };
  // The reminder rows come once under the key defaultReminders and once as the fourth element of
  // an array page, since the check has to find the same place in both forms. A repeated method or
  // minutes fails, a repeated x or y does not. The repeated id stands inside items, whose contents
  // are not read here.
  const std::vector<Case> events = {
      {R"({"etag": "a", "etag": "b", "kind": 1, "kind": 2})", ""},
      {R"({"defaultReminders": [{"method": "email", "x": 1, "x": 2}]})", ""},
      {R"({"defaultReminders": [{"minutes": 1, "minutes": 2}]})", "duplicate field `minutes`"},
      {R"({"timeZone": "UTC", "timeZone": "UTC"})", "duplicate field `timeZone`"},
      {R"([[], null, "s", [{"method": "popup", "method": "email"}], "UTC"])",
       "duplicate field `method`"},
      {R"([[], null, "s", [{"method": "popup", "y": 0, "y": 0}], "UTC"])", ""},
      {R"([[{"id": "a", "id": "b"}], null, "s", [["popup", 10]], "UTC"])", ""},
  };
  for (const Case& c : events) {
    auto page = read_events_page(c.text);
    // A page that reads is turned into "", so one comparison covers both outcomes and a wrong
    // success shows up as a mismatch.
    EXPECT_EQ(page ? "" : page.error(), c.error) << c.text;
  }
  // Here a repeated id inside items does fail, in contrast to the events page, because these items
  // are read as records. The entry's etag and kind are not fields of ListEntry and may repeat.
  const std::vector<Case> lists = {
      {R"({"items": [{"id": "a", "accessRole": "owner", "etag": 1, "etag": 2}]})", ""},
      {R"({"items": [{"id": "a", "id": "b", "accessRole": "owner"}]})", "duplicate field `id`"},
      {R"([[{"id": "a", "accessRole": "owner", "accessRole": "reader"}], null])",
       "duplicate field `accessRole`"},
      {R"([[{"id": "a", "accessRole": "owner", "kind": 1, "kind": 1}], null])", ""},
      {R"({"nextPageToken": "p", "nextPageToken": "q"})", "duplicate field `nextPageToken`"},
  };
  for (const Case& c : lists) {
    auto page = read_calendar_list(c.text);
    EXPECT_EQ(page ? "" : page.error(), c.error) << c.text;
  }
}

TEST(GoogleReplies, FailureAndReasonReadGooglesErrorObject) {
  // The text takes error.message when the body is JSON of that shape; a body that is not, such as
  // an HTML page, is quoted as it came.
  EXPECT_EQ(failure(404, R"({"error": {"code": 404, "message": "Not Found"}})").text(),
            "Google Calendar 404: Not Found");
  EXPECT_EQ(failure(500, "<html>down</html>").text(), "Google Calendar 500: <html>down</html>");
  // With an empty errors list the reason falls back to status; otherwise it is taken from the
  // entry in errors. A body that is not JSON gives no reason and is not an error.
  EXPECT_EQ(reason(R"({"error": {"errors": [], "status": "RESOURCE_EXHAUSTED"}})"),
            "RESOURCE_EXHAUSTED");
  EXPECT_EQ(reason(R"({"error": {"errors": [{"reason": "userRateLimitExceeded"}]}})"),
            "userRateLimitExceeded");
  EXPECT_EQ(reason("not json"), std::nullopt);
  // A delete answered 410 counts as done, since the event is already gone, while 412 means it has
  // changed. Other failures such as 500 leave no value.
  EXPECT_TRUE(std::holds_alternative<Removed>(*deleted(410, "")));
  EXPECT_EQ(std::get<Gone>(*deleted(412, "")).kind, Gone::Kind::Changed);
  EXPECT_FALSE(deleted(500, "x").has_value());
  // A cancelled event can still be answered with 200, so the body's status has to be looked at as
  // well as the code.
  EXPECT_TRUE(google_gone(200, json{{"status", "cancelled"}}));
  EXPECT_FALSE(google_gone(200, json{{"status", "confirmed"}}));
  EXPECT_FALSE(google_gone(403, json{}));
}

TEST(GoogleApiHost, TheTokenGoesOnlyToGooglesHost) {
  struct Case {
    std::string url;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"https://www.googleapis.com/calendar/v3/x", true},
      {"https://www.googleapis.com:443/calendar/v3/x", true},
      {"http://www.googleapis.com/calendar/v3/x", false},
      {"https://www.googleapis.com:8443/calendar/v3/x", false},
      {"https://evil.example/calendar/v3/x", false},
      {"https://www.googleapis.com.evil.example/x", false},
      {"https://user@evil.example/x", false},
  };
  for (const Case& c : cases) {
    auto checked = api_url(c.url);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().text(),
                "Vorel sends this account's sign-in only to https://www.googleapis.com, not to " +
                    c.url + ".");
    }
  }
}

// With a stand-in's base (the context's endpoint) the token goes to its origin alone, and no
// longer to Google's host.
TEST(GoogleApiHost, AStandInTakesTheTokenOnlyOnItsOwnOrigin) {
  const std::string stand_in = "http://127.0.0.1:4001/calendar/v3";
  // A given base is returned unchanged; without one the public address is used.
  EXPECT_EQ(api_base(stand_in), stand_in);
  EXPECT_EQ(api_base(), "https://www.googleapis.com/calendar/v3");
  struct Case {
    std::string url;
    bool ok;
  };
  // Plain http is accepted here because the base itself uses it, and https to the same port is
  // then refused. The row with user@ has the right host and port and still fails, so an address
  // carrying user info does not pass.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4001/calendar/v3/users/me/calendarList", true},
      {"http://127.0.0.1:4002/calendar/v3/x", false},
      {"https://127.0.0.1:4001/calendar/v3/x", false},
      {"http://user@127.0.0.1:4001/calendar/v3/x", false},
      {"https://www.googleapis.com/calendar/v3/x", false},
  };
  for (const Case& c : cases) {
    auto checked = api_url(c.url, stand_in);
    EXPECT_EQ(checked.has_value(), c.ok) << c.url;
    if (!checked) {
      EXPECT_EQ(
          checked.error().text(),
          "Vorel sends this account's sign-in only to https://127.0.0.1, not to " + c.url + ".");
    }
  }
}

TEST(GoogleApiHost, ARequestOffTheHostIsRefusedBeforeATokenIsAsked) {
  asio::thread_pool pool(1);
  int asked = 0;
  // Counts how often a token is asked for. It holds a reference to asked, which run_sync keeps
  // valid by finishing the request inside this test.
  TokenSource tokens = [&]() -> asio::awaitable<Result<std::string>> {
    ++asked;
    co_return std::string("secret");
  };
  Google google(vorel::model::Account{}, tokens, *http_client(true, pool),
                std::make_shared<runtime::VirtualClock>());
  auto reply = run_sync(google.get("https://evil.example/calendar/v3/users/me/calendarList"));
  ASSERT_FALSE(reply.has_value());
  // Checking that the request failed would not be enough: the count shows the address was refused
  // before the token source was called at all.
  EXPECT_EQ(asked, 0);
}

// A server played by a table of answers; every address asked is kept.
struct Pages {
  std::vector<std::string> asked;
  std::vector<Reply> answers;
  PageReader reader() {
    return [this](std::string url) -> asio::awaitable<Result<Reply>> {
      asked.push_back(url);
      // The address is stored first, so its index is size - 1. Once the answers run out the last
      // one is repeated: with two answers, the third request gives min(2, 1) = 1. With no answers
      // at all, size() - 1 would wrap and the index would fall outside the list.
      const size_t i = std::min(asked.size() - 1, answers.size() - 1);
      co_return answers[i];
    };
  }
};

// Builds a successful events page. A token that is not given leaves its key out, so the listing
// sees a missing field and not a null.
Reply page(std::vector<json> items, std::optional<std::string> next,
           std::optional<std::string> sync, std::string zone = "UTC") {
  json body = {{"items", items}, {"timeZone", zone}};
  if (next) body["nextPageToken"] = *next;
  if (sync) body["nextSyncToken"] = *sync;
  return Reply{200, body.dump()};
}

TEST(GoogleListing, TokensAreEncodedAndEveryPageStaysOnTheHost) {
  Pages pages;
  // The first page's next token is shaped like an address on another host, to show that it is
  // treated as plain data.
  pages.answers = {page({json{{"id", "a"}}}, "https://evil.example/?x=1", std::nullopt),
                   page({json{{"id", "b"}}}, std::nullopt, "s/2", "Europe/Paris")};
  auto listed = run_sync(listing("me@example.com", "a/b+c=", pages.reader()));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(pages.asked.size(), 2u);
  const std::string first =
      "https://www.googleapis.com/calendar/v3/calendars/me%40example.com/events?"
      "singleEvents=false&showDeleted=true&maxResults=250&syncToken=a%2Fb%2Bc%3D";
  EXPECT_EQ(pages.asked[0], first);
  // The token is percent-encoded and added to the first request's own query, so the host and the
  // other parameters, syncToken included, stay the same for page two.
  EXPECT_EQ(pages.asked[1], first + "&pageToken=https%3A%2F%2Fevil.example%2F%3Fx%3D1");
  EXPECT_EQ(listed->items.size(), 2u);
  EXPECT_EQ(listed->next_sync_token, "s/2");
  EXPECT_EQ(listed->zone, zone_named("UTC"));  // the first page's zone
  // A listing that began from a sync token and was not refused reports changes only, which is what
  // full = false tells batch.
  EXPECT_FALSE(listed->full);
}

TEST(GoogleListing, ARefusedTokenRelistsFromScratchOnce) {
  Pages pages;
  // The sync token is refused on the second page, after one page was already collected. The third
  // answer is therefore the first page of a new pass.
  pages.answers = {
      page({json{{"id", "a"}}}, "p2", std::nullopt),
      Reply{
          410,
          R"({"error": {"code": 410, "message": "Sync token is no longer valid, a full sync is required."}})"},
      page({json{{"id", "b"}}}, std::nullopt, "fresh")};
  auto listed = run_sync(listing("c", "old", pages.reader()));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(pages.asked.size(), 3u);
  // The new pass must carry neither the refused sync token nor the page token that belonged to the
  // abandoned pass.
  EXPECT_EQ(pages.asked[2].find("syncToken"), std::string::npos);
  EXPECT_EQ(pages.asked[2].find("pageToken"), std::string::npos);
  ASSERT_EQ(listed->items.size(), 1u);  // the first pass's page is dropped
  EXPECT_EQ(listed->items[0]["id"], "b");
  EXPECT_TRUE(listed->full);

  Pages twice;
  // The single 410 is repeated for each request, so the pass with the token and the full pass
  // after it are both refused. The second refusal ends the listing, as there is no token left to
  // drop.
  twice.answers = {Reply{410, "{}"}};
  auto refused = run_sync(listing("c", "old", twice.reader()));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "Google answered 410 to a full listing");
}

TEST(GoogleListing, PagingThatNeverEndsStopsWithAnError) {
  Pages repeated;
  // The first request has no page token and is told "same"; the second asks for "same" and is told
  // it again, so the listing stops after two requests.
  repeated.answers = {page({}, "same", std::nullopt)};
  auto looped = run_sync(listing("c", std::nullopt, repeated.reader()));
  ASSERT_FALSE(looped.has_value());
  EXPECT_NE(looped.error().text().find("same next page twice"), std::string::npos);
  EXPECT_EQ(repeated.asked.size(), 2u);

  int n = 0;
  // Gives a fresh token each time (p0, p1, ...), so the check for a repeated token never applies
  // and the page limit has to stop the listing. n counts the pages served.
  PageReader endless = [&](std::string) -> asio::awaitable<Result<Reply>> {
    co_return page({}, "p" + std::to_string(n++), std::nullopt);
  };
  auto long_one = run_sync(listing("c", std::nullopt, endless));
  ASSERT_FALSE(long_one.has_value());
  EXPECT_EQ(n, kMaxListingPages);
}

TEST(GoogleListing, AnUnreadablePageOrAFailedAnswerEndsTheListing) {
  const std::vector<std::pair<Reply, std::string>> cases = {
      {Reply{200, R"({"items": null})"}, "Google Calendar reply: "},
      {Reply{400, R"({"error": {"message": "Bad Request"}})"}, "Google Calendar 400: Bad Request"},
  };
  for (const auto& [answer, text] : cases) {
    Pages pages;
    // A good first page comes before the bad answer: the listing must fail as a whole and not
    // return the items it already has.
    pages.answers = {page({json{{"id", "a"}}}, "p2", std::nullopt), answer};
    auto listed = run_sync(listing("c", std::nullopt, pages.reader()));
    ASSERT_FALSE(listed.has_value());
    // Only the start is compared, since the first case goes on with the JSON reader's own message.
    EXPECT_TRUE(listed.error().text().starts_with(text)) << listed.error().text();
  }
}

// A listing as batch receives it, in UTC and with "next" as its new sync token. By default it is
// an incremental one.
Listing one(std::vector<json> items, bool full = false, std::vector<Reminder> defaults = {}) {
  Listing l;
  l.items = std::move(items);
  l.full = full;
  l.default_reminders = std::move(defaults);
  l.zone = zone_named("UTC");
  l.next_sync_token = "next";
  return l;
}

// Gives the first event of change i and throws if that change is missing or is no Upsert. The
// reference points into the batch: with a temporary batch, use it within the same full expression.
const model::EventData& only_event(const SyncBatch& b, size_t i = 0) {
  return std::get<Upsert>(b.changes.at(i)).events.at(0);
}

TEST(GoogleBatch, CancelledSeriesTakeTheirOccurrencesAlong) {
  // Known maps remote ids to etags. The listing names X alone, yet the stored occurrence whose id
  // is X plus a start time is removed with it; Y, an unrelated event, stays.
  Known known = {{"X", "1"}, {"X_20250101T090000Z", "2"}, {"Y", "3"}};
  auto b = batch(one({json{{"id", "X"}, {"status", "cancelled"}}}), known, {}, {});
  ASSERT_EQ(b.changes.size(), 2u);
  EXPECT_EQ(std::get<Remove>(b.changes[0]), (Remove{"X", Removal::Cancelled}));
  EXPECT_EQ(std::get<Remove>(b.changes[1]), (Remove{"X_20250101T090000Z", Removal::Cancelled}));
  EXPECT_EQ(b.cursor, "next");
}

TEST(GoogleBatch, AFullListingRemovesOnlyWhatItNoLongerShows) {
  Known known = {{"alive", "1"}, {"gone", "2"}};
  json alive = {
      {"id", "alive"}, {"iCalUID", "u"}, {"etag", "1"}, {"start", {{"date", "2025-03-10"}}}};
  // The null summary makes this item unreadable. It is left out of the changes and does not stop
  // the rest of the batch.
  json bad = {{"id", "bad"}, {"summary", nullptr}};
  auto full = batch(one({alive, bad}, true), known, {}, {});
  // The changes are the upsert of "alive" and the removal of "gone", which is known but absent
  // from a full listing.
  ASSERT_EQ(full.changes.size(), 2u);
  EXPECT_EQ(std::get<Upsert>(full.changes[0]).remote_id, "alive");
  EXPECT_EQ(std::get<Remove>(full.changes[1]), (Remove{"gone", Removal::Vanished}));
  // In a listing by token an absent event just has not changed, so "gone" must not be removed.
  auto by_token = batch(one({alive}, false), known, {}, {});
  EXPECT_EQ(by_token.changes.size(), 1u);
}

TEST(GoogleBatch, EventsMapIntoTheStoredModel) {
  // One event that sets fields against each other: outOfOffice with transparent, an own address
  // with a self flag on another attendee, a known zone with an unknown one, and reminders left to
  // the calendar's defaults.
  json e = {
      {"id", "e1"},
      {"etag", "\"7\""},
      {"iCalUID", "uid-1"},
      {"summary", "Plan"},
      {"description", "<p>hi</p>"},
      {"start", {{"dateTime", "2025-03-10T09:00:00+01:00"}, {"timeZone", "Europe/Paris"}}},
      {"end", {{"dateTime", "2025-03-10T10:00:00+01:00"}, {"timeZone", "Nowhere/Else"}}},
      {"eventType", "outOfOffice"},
      {"transparency", "transparent"},
      {"colorId", "10"},
      {"visibility", "private"},
      {"attendees", json::array({{{"email", "ME@example.com"}},
                                 {{"email", "alias@x.example"}, {"self", true}}})},
      {"reminders", {{"useDefault", true}}},
      {"recurrence", json::array({"RRULE:FREQ=WEEKLY",
                                  "EXDATE;TZID=Europe/Berlin:20250317T090000,20250324T090000",
                                  "RDATE;VALUE=DATE:20250401"})},
  };
  const std::string own[] = {"me@example.com"};
  auto b = batch(one({e}, false, {Reminder{"popup", 10}, Reminder{"email", 30}}), {}, {}, own);
  ASSERT_EQ(b.changes.size(), 1u);
  const Upsert& up = std::get<Upsert>(b.changes[0]);
  // The etag keeps its inner quotes, and raw is the whole item as JSON text, including keys the
  // record does not read.
  EXPECT_EQ(up.etag, "\"7\"");
  EXPECT_EQ(up.raw, e.dump());
  const model::EventData& ev = up.events[0];
  EXPECT_EQ(ev.uid, "uid-1");
  const auto& timed = std::get<model::Span::Timed>(ev.span.value);
  EXPECT_EQ(timed.start.zone, zone_named("Europe/Paris"));
  EXPECT_EQ(timed.start.wall.hour, 9);
  EXPECT_EQ(timed.end.zone, zone_named("UTC"));  // an unknown zone falls back to the listing's
  // 10:00 at +01:00 is 09:00 in UTC: the instant is kept and the wall time is worked out again for
  // the fallback zone.
  EXPECT_EQ(timed.end.wall.hour, 9);
  EXPECT_TRUE(ev.description_html);
  // The event type wins over "transparent", which would otherwise make the event Free.
  EXPECT_EQ(ev.show_as, model::ShowAs::OutOfOffice);
  EXPECT_EQ(ev.color, "#51b749");
  EXPECT_EQ(ev.visibility, model::Visibility::Private);
  // The first attendee matches an own address apart from case, but the second carries Google's
  // self flag, and that flag decides.
  EXPECT_FALSE(ev.attendees[0].is_me);
  EXPECT_TRUE(ev.attendees[1].is_me);
  // The event has no reminders of its own; useDefault brings in the listing's two, popup and
  // email.
  ASSERT_EQ(ev.alarms.size(), 2u);
  EXPECT_TRUE(ev.alarms[1].email);
  ASSERT_TRUE(ev.recurrence);
  // The "RRULE:" prefix is removed before the rule is stored.
  EXPECT_EQ(ev.recurrence->rules, std::vector<std::string>{"FREQ=WEEKLY"});
  // One EXDATE line with two comma-separated times becomes two entries, both in the zone its TZID
  // names and not in the event's.
  ASSERT_EQ(ev.recurrence->exdates.size(), 2u);
  EXPECT_EQ(std::get<model::Local>(ev.recurrence->exdates[0].value).zone,
            zone_named("Europe/Berlin"));
  ASSERT_EQ(ev.recurrence->rdates.size(), 1u);
  EXPECT_TRUE(ev.recurrence->rdates[0].is_date());
}

TEST(GoogleBatch, SpansShowAsAndUidsFollowGooglesShapes) {
  struct Case {
    json event;
    std::string check;
  };
  auto day = [](int d) { return *model::Date::from_ymd(2025, 3, d); };
  // A cancelled single occurrence comes without a UID, start or end. Its UID is looked up through
  // recurringEventId in the map given to batch, and its place comes from originalStartTime.
  json occurrence = {{"id", "m_1"},
                     {"recurringEventId", "m"},
                     {"status", "cancelled"},
                     {"originalStartTime", {{"date", "2025-03-10"}}}};
  auto b = batch(one({occurrence}), {}, {{"m", "series-uid"}}, {});
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_EQ(only_event(b).uid, "series-uid");
  EXPECT_EQ(only_event(b).status, model::EventStatus::Cancelled);
  // Such an occurrence is stored as an event with Cancelled status, not as a Remove, so the series
  // itself stays and this one day is struck out.
  EXPECT_EQ(only_event(b).master_id, "m");
  EXPECT_EQ(std::get<model::Span::AllDay>(only_event(b).span.value),
            (model::Span::AllDay{day(10), day(11)}));

  EXPECT_TRUE(batch(one({occurrence}), {}, {}, {}).changes.empty());  // no UID: skipped

  // The end of an all-day span is exclusive. An end equal to the start would be empty, so it is
  // moved to the next day: 10 March to 11 March covers one day.
  const std::vector<std::pair<json, model::Span>> spans = {
      {{{"date", "2025-03-10"}}, model::Span{model::Span::AllDay{day(10), day(11)}}},
      {{{"date", "2025-03-10"}, {"x", 1}}, model::Span{model::Span::AllDay{day(10), day(11)}}},
  };
  for (const auto& [start, want] : spans) {
    json e = {{"id", "a"}, {"iCalUID", "u"}, {"start", start}, {"end", {{"date", "2025-03-10"}}}};
    EXPECT_EQ(only_event(batch(one({e}), {}, {}, {})).span, want);
  }
  // Transparency decides for focusTime, which is Busy without it; a birthday is Free even when
  // nothing says so.
  const std::vector<std::pair<json, model::ShowAs>> shows = {
      {{{"eventType", "focusTime"}, {"transparency", "transparent"}}, model::ShowAs::Free},
      {{{"eventType", "focusTime"}}, model::ShowAs::Busy},
      {{{"eventType", "birthday"}}, model::ShowAs::Free},
  };
  for (const auto& [extra, want] : shows) {
    json e = {{"id", "a"}, {"iCalUID", "u"}, {"start", {{"date", "2025-03-10"}}}};
    e.update(extra);
    EXPECT_EQ(only_event(batch(one({e}), {}, {}, {})).show_as, want) << extra.dump();
  }
  json hang = {
      {"id", "h"},
      {"iCalUID", "u"},
      {"start", {{"date", "2025-03-10"}}},
      {"hangoutLink", "https://meet.google.com/abc-defg-hij"},
      {"conferenceData",
       {{"entryPoints",
         json::array(
             {{{"entryPointType", "phone"}, {"uri", "tel:+1-555-0100"}, {"pin", "123"}}})}}}};
  auto got = read_event(hang);
  // The hangout link has no entry point of its own here, so it is added ahead of the listed ones.
  // The phone entry has no passcode, and its pin takes that place.
  auto list = entries(got->conferenceData, got->hangoutLink);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uri, "https://meet.google.com/abc-defg-hij");
  EXPECT_TRUE(list[1].phone);
  EXPECT_EQ(list[1].passcode, "123");
}

TEST(GoogleCalendarList, EntriesBecomeRemoteCalendars) {
  // Values follow the field order of ListEntry. The empty summaryOverride falls back to the
  // summary, and "red" is no #rrggbb colour, so no colour is set.
  ListEntry e{"work@x", "Work", "", "red", "Europe/Paris", "reader", false, false};
  auto r = remote_calendar(e);
  EXPECT_EQ(r.name, "Work");
  EXPECT_EQ(r.color, std::nullopt);
  EXPECT_EQ(r.access, model::Access::Read);
  EXPECT_EQ(r.zone, "Europe/Paris");
  e.accessRole = "freeBusyReader";
  // A non-empty override wins over the summary.
  e.summaryOverride = "Mine";
  e.backgroundColor = "#112233";
  e.primary = true;
  r = remote_calendar(e);
  EXPECT_EQ(r.name, "Mine");
  EXPECT_EQ(r.color, "#112233");
  EXPECT_EQ(r.access, model::Access::FreeBusy);
  EXPECT_TRUE(r.shown);
}

TEST(GoogleCopies, TheImportBodyIsAPrivateCopyWithTheUsersAnswer) {
  model::EventData ev;
  ev.uid = "u1";
  ev.title = "Sync";
  ev.span = model::Span{model::Span::Timed{
      model::Local{*model::WallTime::from_fields(*model::Date::from_ymd(2025, 3, 10), 9, 0, 0),
                   model::Zone::floating()},
      model::Local{*model::WallTime::from_fields(*model::Date::from_ymd(2025, 3, 10), 10, 0, 0),
                   model::Zone::floating()}}};
  ev.show_as = model::ShowAs::Free;
  // Differs in case from the address the copy is made for, which must still match for the user's
  // answer to be set on this attendee.
  ev.attendees.push_back({{"Ann@Example.com", "Ann"}, model::Role::Room});
  ev.attendees.push_back(
      {{"bob@example.com", ""}, model::Role::Optional, model::Response::Delegated});
  // The 1 April date is an added one and 12 March an excluded one; the body writes the exclusions
  // first.
  ev.recurrence = model::Recurrence{{"FREQ=DAILY"},
                                    {model::Moment{*model::Date::from_ymd(2025, 4, 1)}},
                                    {model::Moment{*model::Date::from_ymd(2025, 3, 12)}},
                                    {}};
  // The copy holds a view of ev and not its own events, so ev must stay alive and in place while
  // copy is used.
  NewCopy copy{"u1", "", std::span(&ev, 1), "ann@example.com", CopyAnswer::Accept};
  json body = add::event_body(ev, copy, "me@example.com", zone_named("Europe/Paris"));
  EXPECT_EQ(body["iCalUID"], "u1");
  EXPECT_EQ(body["privateCopy"], true);
  EXPECT_EQ(body["transparency"], "transparent");
  // A floating time has no zone, so the wall time is sent without an offset and the zone passed to
  // event_body is named beside it.
  EXPECT_EQ(body["start"],
            (json{{"dateTime", "2025-03-10T09:00:00"}, {"timeZone", "Europe/Paris"}}));
  EXPECT_FALSE(body.contains("organizer"));
  EXPECT_FALSE(body.contains("originalStartTime"));
  // Two attendees become three, as the account's own address was not among them and is appended
  // with the same answer. Delegated has no counterpart in Google's answers and is sent as
  // needsAction.
  ASSERT_EQ(body["attendees"].size(), 3u);
  EXPECT_EQ(body["attendees"][0]["responseStatus"], "accepted");
  EXPECT_EQ(body["attendees"][0]["resource"], true);
  EXPECT_EQ(body["attendees"][1]["responseStatus"], "needsAction");
  EXPECT_EQ(body["attendees"][2],
            (json{{"email", "me@example.com"}, {"responseStatus", "accepted"}}));
  EXPECT_EQ(body["recurrence"],
            (json{"RRULE:FREQ=DAILY", "EXDATE;VALUE=DATE:20250312", "RDATE;VALUE=DATE:20250401"}));
}

TEST(GoogleFreeBusy, RepliesMatchTheAddressesAsked) {
  auto reply = freebusy::read_reply(R"({"calendars": {
    "ann@example.com": {"busy": [{"start": "2025-03-10T09:00:00Z", "end": "2025-03-10T10:00:00Z"}]},
    "bob@example.com": {"busy": [{"start": "2025-03-10T09:00:00Z", "end": "2025-03-10T10:00:00Z"}],
                        "errors": [{"reason": "groupTooBig"}]},
    "zed@example.com": {"errors": [{"domain": "global", "reason": "notFound"}], "busy": []}}})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  const std::vector<std::string> asked = {"Ann@Example.com", "bob@example.com", "zed@example.com",
                                          "nobody@example.com"};
  // The result follows the addresses asked, one schedule each, in their order and spelling; the
  // reply's keys are matched without regard to case.
  auto s = freebusy::schedules(std::move(reply->calendars), asked);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].address, "Ann@Example.com");
  EXPECT_EQ(std::get<std::vector<availability::Busy>>(s[0].availability).size(), 1u);
  using availability::Unknown;
  // An error beside busy times makes the whole answer unknown, since the times listed may be
  // incomplete.
  EXPECT_EQ(std::get<Unknown>(s[1].availability), (Unknown{Unknown::Kind::Failed, "groupTooBig"}));
  EXPECT_EQ(std::get<Unknown>(s[2].availability).kind, Unknown::Kind::NotFound);
  // An address the reply leaves out is reported as failed, so it cannot be taken for a person with
  // no busy time.
  EXPECT_EQ(std::get<Unknown>(s[3].availability),
            (Unknown{Unknown::Kind::Failed, "Google gave no answer"}));
  // A busy time without its end fails the whole reply.
  EXPECT_FALSE(freebusy::read_reply(
      R"({"calendars": {"a": {"busy": [{"start": "2025-03-10T09:00:00Z"}]}}})"));
  // 1741564800 is midnight UTC on 10 March 2025, and 32400 seconds more make 09:00. UTC is written
  // as +00:00, not Z.
  EXPECT_EQ(freebusy::rfc3339(model::Instant{1741597200, 0}), "2025-03-10T09:00:00+00:00");
}

}  // namespace
}  // namespace vorel::calendar::sources::google
