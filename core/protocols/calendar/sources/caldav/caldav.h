// The CalDAV source of one mail account: its server, login and HTTP client, the one request
// primitive every CalDAV request runs through (redirects followed here, the password only to
// the account's own server and only once it asks, 401 worded for the user, rate limits waited
// out), discovery of the principal, own addresses and calendars, and sync of one calendar by
// sync report or ETag listing with multiget fetches.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/base/model/account.h"
#include "core/base/runtime/clock.h"
#include "core/content/calendar/dav/dav.h"
#include "core/data/calendar/model/calendar.h"
#include "core/data/store/calendar/calendar.h"
#include "core/protocols/calendar/sources/http.h"
#include "core/protocols/calendar/sources/source.h"
#include "core/protocols/secrets/secrets.h"

namespace vorel::calendar::sources::caldav {

// The CalendarServer extension (getctag, shared) and Apple's iCal properties (calendar-color).
inline constexpr std::string_view kCalendarServer = "http://calendarserver.org/ns/";
inline constexpr std::string_view kAppleIcal = "http://apple.com/ns/ical/";

// The answer to one exchange: every final status but a redirect, a 401 and a 429 or 503 still
// being retried.
struct Reply {
  // Where the answer came from, after any redirects.
  std::string url;
  uint16_t status = 0;
  // The ETag exactly as sent (quotes, weak prefix); none when missing or not visible ASCII.
  std::optional<std::string> etag;
  // The body as UTF-8, from the charset its Content-Type names.
  std::string text;
  bool operator==(const Reply&) const = default;
};

// A calendar's stored sync position, as compact JSON {"token":…,"ctag":…}.
struct Cursor {
  std::optional<std::string> token;
  std::optional<std::string> ctag;
  bool operator==(const Cursor&) const = default;

  // Missing or unreadable text gives the empty cursor. Other keys are ignored, such as the list
  // of skipped objects that cursors stored by earlier versions carry.
  static Cursor read(const std::optional<std::string>& text);
  std::string write() const;
};

// What a listing hands to the fetch step.
struct Listing {
  // (href as the server wrote it, ETag) of objects present or changed, in reply order.
  std::vector<std::pair<std::string, std::optional<std::string>>> items;
  // Hrefs the sync report lists as gone.
  std::vector<std::string> removed;
  std::optional<std::string> token;
  std::optional<std::string> ctag;
  // Names every object of the collection: known items missing from it are gone.
  bool full = false;

  // Takes in one sync report reply; true when the server marked the result truncated (507 on
  // the collection's own response, keyed `own_key`).
  bool absorb(const std::vector<dav::Response>& responses, std::string_view own_key);
};

// How one sync_collection ended.
struct Listed {
  Listing listing;
};
struct TokenRefused {};
struct Unsupported {};
using SyncOutcome = std::variant<Listed, TokenRefused, Unsupported>;

// A path-absolute or absolute href, or a relative one, resolved against `base` as browsers do.
// Only http and https results are accepted. Fails with "CalDAV href {}: {}".
Result<std::string> join(std::string_view base, std::string_view href);

// The text of an absolute URL as the parser writes it, or the parser's reason.
std::expected<std::string, std::string> absolute_url(std::string_view text);

// The key an object at that absolute URL is stored under: its path as an href key.
Result<std::string> url_key(std::string_view url);

// A resource name as one (or, with '/', several) path segments: every byte but letters, digits
// and - . _ ~ ! $ & ' ( ) * + , ; = : @ / written as %XX.
std::string path_escape(std::string_view name);

// "No CalDAV server answered for {domain}. Enter its CalDAV address under Advanced."
Error no_server(std::string_view address);

// A status the server refused a request with, as a sentence for a person: "Couldn't {doing}:
// the server answered {status}", then the first line of its own words as plain text (cut short,
// none when it sent markup), then ".".
Error server_refused(std::string_view doing, const Reply& reply);

// A CalDAV address as the user typed it, to be kept for the account: spaces around it dropped,
// none when nothing is left, else an absolute http or https address without a user name or
// password (the account's own login is used). Fails with "CalDAV address {}: {}".
Result<std::optional<std::string>> typed_address(std::string_view text);

// Whether the response's first DAV: resourcetype has a DAV: collection child.
bool is_collection(const dav::Response& response);

// The calendars of a calendar-home PROPFIND reply (`home` is the address that answered it),
// event calendars only, with the default calendar (or the first owned, else writable one) shown.
Result<std::vector<store::calendar::RemoteCalendar>> calendars(
    std::string_view home, const dav::MultiStatus& reply,
    const std::optional<std::string>& default_calendar, std::string_view principal);

// Whether a calendar-home PROPFIND reply is whole: it answers for the home itself, and not with
// an error such as 507 (truncated), so calendars it leaves out are not there.
bool answers_for_home(std::string_view home, const dav::MultiStatus& reply);

// The mailto: addresses of an own-addresses reply, "mailto:" removed, those with an "@" only.
std::vector<std::string> mail_addresses(const dav::MultiStatus& reply);

// The account's address, then each found address not already there (ASCII case ignored).
std::vector<std::string> with_aliases(std::string_view address, std::vector<std::string> found);

// The CalDAV source of one account. Immutable once made; requests may run concurrently.
class CalDav final : public Provider {
 public:
  // The account's source: the typed CalDAV address, else the iCloud or Fastmail preset that
  // its IMAP host names, else https://{mail domain}/ as a guess. Reads the password from
  // `keychain` now. Fails with no_server, "CalDAV address {}: {}", the client's error, or the
  // Keychain error.
  static Result<CalDav> make(const vorel::model::Account& account,
                             std::optional<std::string_view> typed, secrets::Store& keychain,
                             asio::thread_pool& pool, std::shared_ptr<runtime::Clock> clock);

  const std::string& login() const { return login_; }
  const std::vector<std::string>& servers() const { return servers_; }
  const std::string& address() const { return address_; }
  bool fastmail() const { return fastmail_; }
  bool guessed() const { return guessed_; }
  // The client's limits (timeouts, body size) may be narrowed; redirects stay off.
  HttpClient& client() { return client_; }

  // Whether the password may go to `url`: a candidate server's scheme and host, or https
  // within iCloud from an https iCloud candidate.
  bool trusted(std::string_view url) const;
  // The sign-in error's text for a 401 at `url`.
  std::string refused(std::string_view url) const;

  // One request with up to ten hops (redirects, the repeat with the password once a trusted
  // server asks, retries of 429 and 503). Fails with "CalDAV {}: too many redirects",
  // "CalDAV {}: redirect without an address", "CalDAV redirect to {}: {}", the sign-in error,
  // and transport failures.
  asio::awaitable<Result<Reply>> exchange(std::string method, std::string url,
                                          std::vector<Header> headers, std::string body) const;
  // exchange with Depth and "Content-Type: application/xml; charset=utf-8".
  asio::awaitable<Result<Reply>> send(std::string method, std::string url, std::string depth,
                                      std::string body) const;
  // A PROPFIND that must answer 207: (the address that answered, its multistatus). Fails with
  // "Couldn't read {address}: the server answered {status}." or the reader's error.
  asio::awaitable<Result<std::pair<std::string, dav::MultiStatus>>> propfind(
      std::string url, std::string depth, std::string body) const;
  // The object's (text, ETag), or none when it is gone. `action` ("Answer it", "Update it",
  // "Remove it", "Add it") ends the error for an object without an ETag.
  asio::awaitable<Result<std::optional<std::pair<std::string, std::string>>>> versioned(
      std::string url, std::string action) const;
  // DELETE with If-Match: Removed when gone (now or before), Gone::Changed on 412.
  asio::awaitable<Result<RemoveOutcome>> delete_object(std::string url, std::string etag) const;

  // The principal's URL, found from each candidate (its /.well-known/caldav first when it is a
  // bare server address). A 401 stops the search at once.
  asio::awaitable<Result<std::string>> principal() const;
  // The account's own addresses, its address first; cached for the process per login and
  // server. A failed look-up is not cached and fails with "the CalDAV addresses of {}: {}".
  asio::awaitable<Result<std::vector<std::string>>> addresses() const;
  // addresses(), where a failed look-up gives the account's address alone (logged).
  asio::awaitable<std::vector<std::string>> me() const;
  asio::awaitable<Result<std::vector<std::string>>> own_addresses() override { return addresses(); }
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override;

  // One sync run of a calendar (its remote_id is the collection URL) against `known`.
  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar,
                                          const Known& known) override;
  // The sync report from `token` (none: a full listing), following truncation.
  asio::awaitable<Result<SyncOutcome>> sync_collection(std::string collection,
                                                       std::optional<std::string> token) const;
  // The getctag check, then a Depth 1 listing of every object with its ETag when it changed.
  asio::awaitable<Result<Listing>> etag_listing(std::string collection, Cursor cursor) const;
  // The objects behind `hrefs`, fetched in calendar-multiget reports of at most fifty.
  asio::awaitable<Result<std::vector<Change>>> multiget(std::string collection,
                                                        std::vector<std::string> hrefs,
                                                        std::vector<std::string> own) const;

  // A copy of the invitation as "vorel-{sha256 of the UID}.ics", written only where no object
  // of that name exists (If-None-Match: *); when one does, the object already there is read and
  // handed back instead, unchanged.
  asio::awaitable<Result<Created>> create(const model::Calendar& calendar,
                                          const NewCopy& copy) override;
  // Deletes the object under the version just read: AlreadyGone when there was none, Changed
  // when it changed in between.
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                std::string_view remote_id) override;
  // Removes the stored copy, or one occurrence of it, under the version stored (or just read):
  // an occurrence is taken out of the series, which is written back and handed back as
  // Rewritten; a whole copy is quieted first, so the server tells nobody, then deleted.
  asio::awaitable<Result<RemoveOutcome>> remove_target(const model::Calendar& calendar,
                                                       const rsvp::Target& target) override;
  // Writes the user's PARTSTAT into the stored object under If-Match, every other line as it
  // was. A 412 reads the object afresh and tries once more; a second 412 fails with
  // "CalDAV PUT {}: 412 {}". The change is the object as written, to store at once.
  asio::awaitable<Result<Answered>> answer(const model::Calendar& calendar,
                                           const rsvp::Target& target,
                                           const rsvp::Rsvp& rsvp) override;
  // Rewrites the added copy from the newer invitation under If-Match: Changed, and nothing
  // written, when the server's object is no longer the stored version.
  asio::awaitable<Result<ReplaceOutcome>> replace(const model::Calendar& calendar,
                                                  const rsvp::Stored& master,
                                                  std::span<const rsvp::Stored> items,
                                                  const NewCopy& copy) override;
  // PUT of an object with Content-Type text/calendar and one precondition header.
  asio::awaitable<Result<Reply>> put(std::string url, std::string precondition, std::string value,
                                     std::string body) const;

 private:
  CalDav() = default;

  std::string login_;
  std::string password_;
  std::vector<std::string> servers_;
  std::string address_;
  HttpClient client_;
  bool fastmail_ = false;
  bool guessed_ = false;
  std::shared_ptr<runtime::Clock> clock_;
  // Shared by this source's requests: once its server has asked for the password, a sync's
  // further requests carry it instead of each being refused first.
  std::shared_ptr<AskedOrigins> asked_ = std::make_shared<AskedOrigins>();
};

}  // namespace vorel::calendar::sources::caldav
