// Subscribed iCalendar feeds: the read-only source that fetches one feed with conditional GETs,
// names and colours its calendar from the feed's header, and versions each UID's events itself so
// that the store skips every UID that did not change. Also the colour reading the CalDAV listing
// shares.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/sources/http.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::calendar::sources::webcal {

// How often a feed is fetched when it names no interval of its own: six hours.
inline constexpr int64_t kDefaultRefresh = 21600;

// A colour as servers and feeds write it, reduced to "#RRGGBB" in the case given: a trailing
// alpha pair is dropped. None unless it is "#" and at least six hexadecimal digits.
std::optional<std::string> hex_color(std::string_view text);

// What the feed's own header says about its calendar: only properties directly inside the
// outermost component count, never those of its events, zones or alarms.
struct FeedHeader {
  std::optional<std::string> name;   // NAME or X-WR-CALNAME, whichever comes first, unescaped
  std::optional<std::string> color;  // X-APPLE-CALENDAR-COLOR through hex_color
  std::optional<int64_t> refresh;    // REFRESH-INTERVAL in seconds, always above zero
  std::optional<std::string> zone;   // X-WR-TIMEZONE as written

  // One pass over the lines; a malformed line or value leaves its field absent. Never fails.
  static FeedHeader read(std::string_view text);
  bool operator==(const FeedHeader&) const = default;
};

// A REFRESH-INTERVAL value in seconds: weeks and days before "T", hours, minutes and seconds
// after it, an optional leading "+". None for anything else, for a total of zero, and for a total
// past a signed 64-bit number of seconds.
std::optional<int64_t> refresh_seconds(std::string_view value);

// The validators of the last answer that carried the whole feed, stored as the calendar's cursor.
struct Cursor {
  std::optional<std::string> etag;
  std::optional<std::string> modified;

  // Compact JSON, both members always, in the order etag then modified; null for an absent one.
  std::string write() const;
  // Members in any order, unknown ones ignored, a missing one absent. None for text that is not
  // such an object, a member of the wrong type, or a member given twice.
  static std::optional<Cursor> read(std::string_view text);
  bool operator==(const Cursor&) const = default;
};

// The address fetched for what the user typed: trimmed; "http" and "https" addresses unchanged,
// "webcal" and "webcals" (any case) read as https. Fails with "not a calendar feed address: {}".
Result<std::string> feed_address(std::string_view typed);

// The name a feed without one of its own is shown under: its address's host with the port, and
// never the user name or password, path, query or fragment.
std::string host_name(std::string_view url);

// One Upsert per UID, in the order of each UID's first event, then a Remove for every known
// remote id the feed no longer holds. A UID's events keep the feed's order, and its version is
// the SHA-256 (lowercase hex) of their JSON in that order. Of several events with one UID and one
// recurrence id only one is kept, in the place of the first: the highest SEQUENCE, the first of
// equals. No cursor, no refresh.
SyncBatch split(std::vector<model::EventData> events, const Known& known);

// The feed source of one calendar, built for one operation.
class Webcal final : public Provider {
 public:
  // The source for a typed or stored address, with a client of its own that follows redirects;
  // its requests run on `pool`, which must outlive it.
  static Result<Webcal> make(std::string_view address, asio::thread_pool& pool);

  // The normalised address: the feed calendar's remote id.
  const std::string& url() const { return url_; }
  // The client's limits and trust, for a caller that tightens them.
  HttpClient& client() { return client_; }

  // A conditional GET with the stored validators. 304: no changes, the stored cursor unchanged,
  // no refresh. 2xx: the feed split against `known`, its validators as the new cursor, its
  // refresh interval or six hours. Fails with "the feed answered {}" for any other status.
  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar,
                                          const Known& known) override;
  // The feed's one calendar, read-only and shown, named from its header or its host.
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override;
  // A feed takes no writes.
  asio::awaitable<Result<Created>> create(const model::Calendar& calendar,
                                          const NewCopy& copy) override;
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                std::string_view remote_id) override;

 private:
  Webcal(std::string url, HttpClient client) : url_(std::move(url)), client_(client) {}

  std::string url_;
  HttpClient client_;
};

// A `Source` of the feed kind for the address.
Result<Source> source(std::string_view address, asio::thread_pool& pool);

}  // namespace vorel::calendar::sources::webcal
