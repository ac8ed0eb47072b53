// CalDAV sync: the WebDAV sync report when the server keeps sync tokens, else a ctag check and an
// ETag listing; then the changed objects fetched in calendar-multiget batches. Everything that
// lasts between runs is the cursor text the caller stores.
#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>
#include <span>

#include "core/content/calendar/dav/dav.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/model/json_keys.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/net/http.h"

namespace vorel::calendar::sources::caldav {
namespace {

constexpr std::size_t kMultigetBatch = 50;
// Bounds the loop that follows truncated reports: when the hundredth reply is still truncated, the
// run fails instead of asking on for ever.
constexpr int kMaxSyncReports = 100;

// Statuses with which a server turns a sync report down: the token it was given, or the report
// itself when none was given.
bool refuses_report(uint16_t status) {
  // Statuses not named here, such as 401 or 500, are no refusal. sync_collection turns them into
  // an error, so a passing server failure neither throws away a good token nor sets off a full
  // listing.
  switch (status) {
    case 400:
    case 403:
    case 404:
    case 405:
    case 409:
    case 412:
    case 415:
    case 422:
    case 501:
      return true;
    default:
      return false;
  }
}

Error sync_failure(std::string_view collection, std::string_view why) {
  return Error::other(fmt::format("CalDAV sync of {}: {}", collection, why));
}

// XML text with the five predefined entities, and a carriage return kept as a reference so
// that the reader's end-of-line handling leaves it alone.
std::string xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Works on one source character at a time, so the ampersand of an entity just written is not
    // escaped again: t<1> becomes t&lt;1&gt;.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '\r':
        out += "&#13;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The trimmed text of the first DAV: getetag; none when missing or blank.
std::optional<std::string> etag_of(const dav::Response& response) {
  const auto etag = response.prop_text(dav::kDav, "getetag");
  if (!etag) return std::nullopt;
  return std::string(*etag);
}

// Null reads as none. Any other non-string clears `ok`, which is never set back to true here, so
// one flag can serve several fields in a row.
std::optional<std::string> json_text(const nlohmann::json& value, bool& ok) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) {
    ok = false;
    return std::nullopt;
  }
  return value.get<std::string>();
}

// The replace handler puts U+FFFD in place of bytes that are not UTF-8; the library's default
// would throw out of Cursor::write.
std::string json_value(const std::optional<std::string>& text) {
  if (!text) return "null";
  return nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Without a token the sync-token element still goes out, but empty, which asks for everything in
// the collection. Level 1 keeps the report to direct members.
std::string sync_report_body(const std::optional<std::string>& token) {
  return "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>" + xml_text(token.value_or("")) +
         "</d:sync-token><d:sync-level>1</d:sync-level><d:prop><d:getetag/></d:prop>"
         "</d:sync-collection>";
}

std::string ctag_body() {
  return fmt::format(
      "<d:propfind xmlns:d=\"DAV:\" xmlns:cs=\"{}\"><d:prop><cs:getctag/></d:prop></d:propfind>",
      kCalendarServer);
}

// The resource type is asked for only so that etag_listing can drop nested collections.
constexpr std::string_view kEtagListingBody =
    "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:resourcetype/><d:getetag/></d:prop></d:propfind>";

// The hrefs must be the server's own spelling, percent-encoding included; only XML escaping is
// added here.
std::string multiget_body(std::span<const std::string> hrefs) {
  std::string out =
      "<c:calendar-multiget xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
      "<d:prop><d:getetag/><c:calendar-data/></d:prop>";
  for (const std::string& href : hrefs) out += "<d:href>" + xml_text(href) + "</d:href>";
  out += "</c:calendar-multiget>";
  return out;
}

// The path of an absolute URL, still percent-encoded.
Result<std::string> url_path(std::string_view text) {
  // curl needs a NUL-terminated string, which a string_view does not promise, hence the copy. The
  // string curl hands back is its own allocation and must go back through curl_free.
  const net::Url url(curl_url());
  const std::string copy(text);
  char* raw = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw)
    return std::unexpected(Error::other(fmt::format("calendar address {}: not a URL", text)));
  std::string out(raw);
  curl_free(raw);
  return out;
}

void skip(std::string_view key, std::string_view why) { spdlog::warn("skipping {}: {}", key, why); }

// Reads one multiget reply into `changes`, noting in `answered` the key of every response it
// holds, whatever became of it.
Result<void> read_multiget(const dav::MultiStatus& reply, std::string_view collection,
                           const std::vector<std::string>& own, std::vector<Change>& changes,
                           std::set<std::string>& answered) {
  for (const dav::Response& response : reply.responses) {
    std::string key = dav::href_key(response.href);
    // Noted before any branch below, so a removed or unreadable object counts as answered and does
    // not hold the cursor back. It is a copy, as `key` is moved from later.
    answered.insert(key);
    if (response.status == 404) {
      changes.emplace_back(Remove{std::move(key), Removal::Cancelled});
      continue;
    }
    const dav::Node* data = response.prop(dav::kCalDav, "calendar-data");
    // A response that is no 404 and carries no data fails the whole run. No batch is returned
    // then, so the caller gets no new cursor to store.
    if (!data)
      return std::unexpected(Error::other(fmt::format(
          "CalDAV multiget on {}: no data for {} ({})", collection, key,
          response.status ? fmt::format("Some({})", *response.status) : std::string("None"))));
    std::optional<std::string> etag = etag_of(response);
    auto read = ical::read_all(data->text, own);
    // An unreadable object yields no change at all: what was stored for it stays, and the other
    // objects of the reply are still read.
    if (!read) {
      skip(key, read.error().text());
      continue;
    }
    std::vector<model::EventData> events;
    for (ical::Sent& sent : *read)
      if (sent.has_start) events.push_back(std::move(sent.event));
    // An object left without events still goes in, so that events it held before go.
    if (events.empty())
      skip(key,
           read->empty() ? "it holds no readable event with a UID" : "no event in it has a start");
    // `key` is used here and moved from only in the next statement; keep that order.
    events = one_per_row(key, std::move(events));
    changes.emplace_back(Upsert{std::move(key), std::move(events), std::move(etag), data->text});
  }
  return {};
}

}  // namespace

// Returns the address as curl writes it after parsing. With flags of 0 curl refuses text without a
// scheme rather than guessing one. The error is bare text, to which sync adds the address.
std::expected<std::string, std::string> absolute_url(std::string_view text) {
  const net::Url url(curl_url());
  if (!url) return std::unexpected("out of memory");
  const std::string copy(text);
  if (const CURLUcode code = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
      code != CURLUE_OK)
    return std::unexpected(curl_url_strerror(code));
  char* raw = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK || !raw)
    return std::unexpected("no address");
  std::string out(raw);
  curl_free(raw);
  return out;
}

// Gives the collection's address the same form as the keys of response hrefs, so that the
// collection's own response can be told from its members by plain comparison.
Result<std::string> url_key(std::string_view url) {
  auto path = url_path(url);
  if (!path) return std::unexpected(path.error());
  return dav::href_key(*path);
}

// Never fails: text that is absent, malformed, not an object, has a repeated key or holds a wrong
// type gives an empty cursor, which leads to a full listing. One bad field discards the other too,
// and unknown keys are ignored.
Cursor Cursor::read(const std::optional<std::string>& text) {
  if (!text) return {};
  std::optional<std::string> repeated;
  const nlohmann::json doc = calendar::model::parse_noting_repeats(*text, repeated);
  if (doc.is_discarded() || repeated || !doc.is_object()) return {};
  Cursor out;
  bool ok = true;
  if (const auto it = doc.find("token"); it != doc.end()) out.token = json_text(*it, ok);
  if (const auto it = doc.find("ctag"); it != doc.end()) out.ctag = json_text(*it, ok);
  if (!ok) return {};
  return out;
}

// Put together by hand because the library's default object sorts its keys, which would place ctag
// before token.
std::string Cursor::write() const {
  return "{\"token\":" + json_value(token) + ",\"ctag\":" + json_value(ctag) + "}";
}

// Appends to what is already held, so the pages of a truncated report add up in one listing.
// Returns whether this page was truncated.
bool Listing::absorb(const std::vector<dav::Response>& responses, std::string_view own_key) {
  bool truncated = false;
  for (const dav::Response& response : responses) {
    // Tested first, so that the collection's own response never becomes an item or a removal,
    // whatever its status. Only a 507 on it means that more is to come.
    if (dav::href_key(response.href) == own_key) {
      truncated = truncated || response.status == 507;
      continue;
    }
    if (response.status == 404) {
      removed.push_back(response.href);
      continue;
    }
    // The sync report does not ask for the resource type, so a trailing slash is what marks a
    // nested collection here.
    if (response.href.ends_with('/')) continue;
    items.emplace_back(response.href, etag_of(response));
  }
  return truncated;
}

bool is_collection(const dav::Response& response) {
  const dav::Node* type = response.prop(dav::kDav, "resourcetype");
  return type && type->child(dav::kDav, "collection");
}

// Asks again with each new token until a reply is not truncated, gathering all pages in one
// listing. A refusal is judged by `token`, the one the caller gave, not by `current`: if the
// caller gave none, a refusal on any page means Unsupported.
asio::awaitable<Result<SyncOutcome>> CalDav::sync_collection(
    std::string collection, std::optional<std::string> token) const {
  auto own = url_key(collection);
  if (!own) co_return std::unexpected(own.error());
  Listing listing;
  // Without a token the report names everything, so a stored object missing from it is gone. With
  // one it names changes only, and absence says nothing.
  listing.full = !token;
  std::optional<std::string> current = token;
  for (int reports = 1;; ++reports) {
    auto reply = co_await send("REPORT", collection, "0", sync_report_body(current));
    if (!reply) co_return std::unexpected(reply.error());
    if (reply->status != 207) {
      if (refuses_report(reply->status))
        co_return token ? SyncOutcome{TokenRefused{}} : SyncOutcome{Unsupported{}};
      // A sentence with the server's own words, not the bare status.
      co_return std::unexpected(
          server_refused(fmt::format("sync the calendar at {}", collection), *reply));
    }
    auto status = dav::multistatus(reply->text);
    if (!status) co_return std::unexpected(status.error());
    const bool truncated = listing.absorb(status->responses, *own);
    // Without a new token there is no position to store, so the items just gathered are dropped
    // and the caller turns to the ETag listing.
    if (!status->sync_token) co_return SyncOutcome{Unsupported{}};
    // A truncated answer that hands back the token it was asked with would only repeat itself.
    const bool stuck = truncated && status->sync_token == current;
    // Must come after the comparison above, which needs the token this report was asked with.
    current = std::move(status->sync_token);
    if (!truncated) {
      listing.token = std::move(current);
      co_return SyncOutcome{Listed{std::move(listing)}};
    }
    if (stuck || reports >= kMaxSyncReports)
      co_return std::unexpected(sync_failure(collection, "the server kept truncating"));
  }
}

// Reads the ctag first and lists the members only if it differs from the cursor's. As the ctag is
// read before the listing, a change between the two leaves the older ctag stored, and the next run
// lists again instead of missing it.
asio::awaitable<Result<Listing>> CalDav::etag_listing(std::string collection, Cursor cursor) const {
  auto own = url_key(collection);
  if (!own) co_return std::unexpected(own.error());
  auto tagged = co_await propfind(collection, "0", ctag_body());
  if (!tagged) co_return std::unexpected(tagged.error());
  Listing listing;
  if (!tagged->second.responses.empty())
    if (auto ctag = tagged->second.responses.front().prop_text(kCalendarServer, "getctag"))
      listing.ctag = std::string(*ctag);
  // `full` stays unset on this way out. Were it set, the empty item list would make sync report
  // every stored object as vanished.
  if (listing.ctag && listing.ctag == cursor.ctag) co_return listing;

  auto listed = co_await propfind(collection, "1", std::string(kEtagListingBody));
  if (!listed) co_return std::unexpected(listed.error());
  for (const dav::Response& response : listed->second.responses) {
    if (dav::href_key(response.href) == *own || is_collection(response)) continue;
    listing.items.emplace_back(response.href, etag_of(response));
  }
  listing.full = true;
  co_return listing;
}

namespace {

// The objects behind `hrefs`, fifty to a multiget, appended to `changes`; `answered` gains the
// key of every response the server sent.
asio::awaitable<Result<void>> fetch(const CalDav& source, const std::string& collection,
                                    std::span<const std::string> hrefs,
                                    const std::vector<std::string>& own,
                                    std::vector<Change>& changes, std::set<std::string>& answered) {
  changes.reserve(changes.size() + hrefs.size());
  // 120 hrefs give chunks starting at 0, 50 and 100, the last of them 20 long.
  for (std::size_t at = 0; at < hrefs.size(); at += kMultigetBatch) {
    const auto chunk = hrefs.subspan(at, std::min(kMultigetBatch, hrefs.size() - at));
    auto reply = co_await source.send("REPORT", collection, "1", multiget_body(chunk));
    if (!reply) co_return std::unexpected(reply.error());
    // One failed batch fails the run; both callers then drop the changes gathered from earlier
    // batches.
    if (reply->status != 207)
      co_return std::unexpected(
          Error::other(fmt::format("CalDAV multiget on {}: {}", collection, reply->status)));
    auto status = dav::multistatus(reply->text);
    if (!status) co_return std::unexpected(status.error());
    auto read = read_multiget(*status, collection, own, changes, answered);
    if (!read) co_return std::unexpected(read.error());
  }
  co_return Result<void>{};
}

}  // namespace

// Drops the set of answered keys, so an object the server leaves out is simply missing from the
// result.
asio::awaitable<Result<std::vector<Change>>> CalDav::multiget(std::string collection,
                                                              std::vector<std::string> hrefs,
                                                              std::vector<std::string> own) const {
  std::vector<Change> changes;
  std::set<std::string> answered;
  auto fetched = co_await fetch(*this, collection, hrefs, own, changes, answered);
  if (!fetched) co_return std::unexpected(fetched.error());
  co_return changes;
}

asio::awaitable<Result<SyncBatch>> CalDav::sync(const model::Calendar& calendar,
                                                const Known& known) {
  const Cursor cursor = Cursor::read(calendar.cursor);
  auto collection = absolute_url(calendar.remote_id);
  if (!collection)
    co_return std::unexpected(Error::other(
        fmt::format("calendar address {}: {}", calendar.remote_id, collection.error())));

  // Where the listing started. A server's multiget may leave out an object it listed; moving on
  // to the new token would then lose that object for good, since no later report names it again
  // until it changes. Such a run stores this starting point instead, so the next run lists it
  // once more.
  Cursor start{cursor.token, std::nullopt};
  Listing listing;
  auto outcome = co_await sync_collection(*collection, cursor.token);
  if (!outcome) co_return std::unexpected(outcome.error());
  if (std::holds_alternative<TokenRefused>(*outcome)) {
    // The refused token must not be stored again if objects are left out below; the next run then
    // starts with a full listing.
    start.token.reset();
    outcome = co_await sync_collection(*collection, std::nullopt);
    if (!outcome) co_return std::unexpected(outcome.error());
  }
  if (auto* listed = std::get_if<Listed>(&*outcome)) {
    listing = std::move(listed->listing);
  } else {
    // Keeps the old ctag as the starting point. If the new one were stored after a left-out
    // object, the next run would find it unchanged and stop before listing.
    start = Cursor{std::nullopt, cursor.ctag};
    auto by_etag = co_await etag_listing(*collection, cursor);
    if (!by_etag) co_return std::unexpected(by_etag.error());
    listing = std::move(*by_etag);
  }

  std::vector<std::string> wanted;
  std::set<std::string> wanted_keys;
  for (const auto& [href, etag] : listing.items) {
    std::string key = dav::href_key(href);
    // An item without an ETag can't be compared and is always fetched, as is one whose stored
    // version is none.
    if (etag) {
      const auto stored = known.find(key);
      if (stored != known.end() && stored->second == etag) continue;
    }
    // Two forms are kept: the href as the server wrote it for the multiget, and its key for
    // comparison with the answers.
    wanted_keys.insert(std::move(key));
    wanted.push_back(href);
  }

  SyncBatch batch;
  std::set<std::string> answered;
  if (!wanted.empty()) {
    // Asked only when something is to be fetched, so an idle run makes no request for the
    // account's own addresses.
    const std::vector<std::string> own = co_await me();
    auto fetched = co_await fetch(*this, *collection, wanted, own, batch.changes, answered);
    if (!fetched) co_return std::unexpected(fetched.error());
  }
  for (const std::string& href : listing.removed)
    batch.changes.emplace_back(Remove{dav::href_key(href), Removal::Cancelled});
  if (listing.full) {
    std::set<std::string> seen;
    // Built from what was listed, not from what was fetched, so an object the multiget left out is
    // not taken for vanished.
    for (const auto& item : listing.items) seen.insert(dav::href_key(item.first));
    for (Change& change : vanished(known, seen)) batch.changes.push_back(std::move(change));
  }

  const auto left_out = std::ranges::count_if(
      wanted_keys, [&](const std::string& key) { return !answered.contains(key); });
  if (left_out > 0) {
    spdlog::info("CalDAV multiget on {} left out {} of {} objects; they are fetched next time",
                 *collection, left_out, wanted.size());
    batch.cursor = start.write();
  } else {
    // At most one of the two is set: a report listing carries only a token, an ETag listing only a
    // ctag.
    batch.cursor = Cursor{listing.token, listing.ctag}.write();
  }
  co_return batch;
}

}  // namespace vorel::calendar::sources::caldav
