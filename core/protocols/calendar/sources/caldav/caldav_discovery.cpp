// Finding what a CalDAV account has on its server: the principal (well-known address first),
// the user's own addresses (cached for the process), and the calendar home's event calendars
// with their colour, access and the one shown from the start.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/base/text/unicode.h"
#include "core/protocols/calendar/sources/caldav/caldav.h"
#include "core/protocols/calendar/sources/webcal/webcal.h"
#include "core/protocols/net/http.h"

namespace vorel::calendar::sources::caldav {
namespace {

constexpr std::string_view kPrincipalBody =
    R"(<d:propfind xmlns:d="DAV:"><d:prop><d:current-user-principal/></d:prop></d:propfind>)";
constexpr std::string_view kOwnAddressesBody =
    R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
    R"(<c:calendar-user-address-set/></d:prop></d:propfind>)";
// Both properties sit on the principal, so one request serves list_calendars for the home and the
// inbox.
constexpr std::string_view kHomeBody =
    R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
    R"(<c:calendar-home-set/><c:schedule-inbox-URL/></d:prop></d:propfind>)";
constexpr std::string_view kDefaultCalendarBody =
    R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav"><d:prop>)"
    R"(<c:schedule-default-calendar-URL/></d:prop></d:propfind>)";
constexpr std::string_view kCalendarsBody =
    R"(<d:propfind xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav" )"
    R"(xmlns:cs="http://calendarserver.org/ns/" xmlns:a="http://apple.com/ns/ical/"><d:prop>)"
    R"(<d:resourcetype/><d:displayname/><a:calendar-color/><c:supported-calendar-component-set/>)"
    R"(<d:current-user-privilege-set/><d:owner/><cs:getctag/><d:sync-token/></d:prop>)"
    R"(</d:propfind>)";

// Own addresses per "{login} {first server}", for the life of the process. The lock covers one
// look-up or insert, never a request.
struct KnownAddresses {
  std::mutex mutex;
  // Read and written only with the mutex held; a hit is copied out before the lock goes, so no
  // reference into the map outlives it.
  std::map<std::string, std::vector<std::string>> lists;
};

// The function-local static is built on the first call, with initialisation the language makes
// thread-safe, and is then shared by all CalDav objects in the process.
KnownAddresses& known_addresses() {
  static KnownAddresses cache;
  return cache;
}

// The raw (still escaped) path of an address; empty when it does not read.
std::string path_of(std::string_view url) {
  net::Url parsed(curl_url());
  if (!parsed) return {};
  const std::string copy(url);
  // With no flags set, curl refuses text that has no scheme, so a bare path comes back empty
  // rather than as itself.
  if (curl_url_set(parsed.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return {};
  char* raw = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_PATH, &raw, 0) != CURLUE_OK || !raw) return {};
  std::string path(raw);
  curl_free(raw);
  return path;
}

// Walks from the right past empty segments, so trailing slashes do not matter:
// "/cal/ann/my%20cal/" first yields an empty piece, is cut to "/cal/ann/my%20cal" and then yields
// "my%20cal", still escaped. A path of only slashes gives an empty string.
std::string last_segment(std::string_view url) {
  const std::string path = path_of(url);
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto slash = rest.rfind('/');
    const std::string_view segment = rest.substr(slash == std::string_view::npos ? 0 : slash + 1);
    if (!segment.empty()) return std::string(segment);
    if (slash == std::string_view::npos) break;
    // Drops the slash as well as what follows it, so the rest shrinks each round and the loop
    // ends.
    rest = rest.substr(0, slash);
  }
  return {};
}

// For comparing principals and homes, which servers write with or without the last slash. The
// default calendar in calendars() is compared by href_key alone, where the slash counts.
std::string key_without_trailing_slashes(std::string_view href) {
  std::string key = dav::href_key(href);
  while (key.ends_with('/')) key.pop_back();
  return key;
}

using model::Access;

// The order of the checks decides. An owner equal to the principal wins whatever the privileges
// say; after that the widest privilege counts. The principal key must already be stripped of
// trailing slashes, as the owner is stripped here.
Access access_of(const dav::Response& r, std::string_view principal_key, const dav::Node& type) {
  std::vector<std::string> privileges;
  if (const dav::Node* set = r.prop(dav::kDav, "current-user-privilege-set"))
    for (const dav::Node& privilege : set->all(dav::kDav, "privilege"))
      for (const dav::Node& p : privilege.children) privileges.push_back(p.name);
  std::optional<std::string> owner;
  if (auto href = r.prop_href(dav::kDav, "owner")) owner = key_without_trailing_slashes(*href);
  const bool shared = type.child(kCalendarServer, "shared") != nullptr;
  auto holds = [&](std::string_view name) { return std::ranges::count(privileges, name) > 0; };

  if (owner && *owner == principal_key) return Access::Owner;
  // Reached when the server sent no privilege set or an empty one: the calendar was listed, so
  // reading is assumed and nothing more.
  if (privileges.empty()) return Access::Read;
  // "all" makes an owner only if nothing points to somebody else. With the owner given as
  // /principals/bo/, or a "shared" resource type, the same privilege yields Write.
  if (holds("all")) return !owner && !shared ? Access::Owner : Access::Write;
  // "write-properties" is deliberately absent from this test: {"read", "write-properties"} falls
  // through to Read, since it does not allow changing events.
  if (holds("write") || holds("write-content") || holds("bind")) return Access::Write;
  if (holds("read")) return Access::Read;
  // Some privilege was granted, but neither reading nor writing, for example only
  // "read-free-busy".
  return Access::FreeBusy;
}

// An empty set gives false and so excludes the calendar, whereas calendars() accepts one whose set
// is absent altogether. A comp without a name is passed over.
bool holds_events(const dav::Node& components) {
  return std::ranges::any_of(components.all(dav::kCalDav, "comp"), [](const dav::Node& comp) {
    auto name = comp.attr("name");
    return name && text::ascii_iequals(*name, "VEVENT");
  });
}

}  // namespace

// The home must be the address that actually answered, because relative hrefs are joined to it.
// The result keeps the order of the reply, and at most one calendar in it is marked as shown.
Result<std::vector<store::calendar::RemoteCalendar>> calendars(
    std::string_view home, const dav::MultiStatus& reply,
    const std::optional<std::string>& default_calendar, std::string_view principal) {
  const std::string principal_key = key_without_trailing_slashes(principal);
  std::vector<store::calendar::RemoteCalendar> out;
  for (const dav::Response& r : reply.responses) {
    if (r.props.empty()) continue;
    const dav::Node* type = r.prop(dav::kDav, "resourcetype");
    // A Depth 1 reply also holds the home itself, normally a plain collection, which drops out
    // here.
    if (!type || !type->child(dav::kCalDav, "calendar")) continue;
    if (const dav::Node* set = r.prop(dav::kCalDav, "supported-calendar-component-set");
        set && !holds_events(*set))
      continue;
    auto url = join(home, r.href);
    // One href that cannot be joined fails the whole listing instead of quietly leaving a calendar
    // out.
    if (!url) return std::unexpected(std::move(url.error()));

    store::calendar::RemoteCalendar calendar;
    calendar.remote_id = *url;
    if (auto name = r.prop_text(dav::kDav, "displayname"))
      calendar.name = std::string(*name);
    else
      calendar.name = last_segment(*url);
    if (auto color = r.prop_text(kAppleIcal, "calendar-color"))
      calendar.color = webcal::hex_color(*color);
    calendar.access = access_of(r, principal_key, *type);
    out.push_back(std::move(calendar));
  }

  // This iterator points into the vector, so nothing may be added to it from here on. The end
  // position stands for "none chosen yet".
  auto shown = out.end();
  if (default_calendar) {
    const std::string key = dav::href_key(*default_calendar);
    shown =
        std::ranges::find_if(out, [&](const auto& c) { return dav::href_key(c.remote_id) == key; });
  }
  // Runs only while nothing is chosen, so a default that was found stays, even a read-only one.
  // Otherwise the first owned calendar wins, then the first writable: "read", "write", "all" picks
  // the third. With neither, no calendar is shown.
  for (Access access : {Access::Owner, Access::Write})
    if (shown == out.end())
      shown = std::ranges::find_if(out, [&](const auto& c) { return c.access == access; });
  if (shown != out.end()) shown->shown = true;
  return out;
}

bool answers_for_home(std::string_view home, const dav::MultiStatus& reply) {
  const std::string key = key_without_trailing_slashes(home);
  return std::ranges::any_of(reply.responses, [&](const dav::Response& r) {
    // A response without a status of its own counts as 200. A home marked 507 fails the range
    // check, so a truncated listing is not taken for a whole one.
    const uint16_t status = r.status.value_or(200);
    return key_without_trailing_slashes(r.href) == key && status >= 200 && status <= 299;
  });
}

std::vector<std::string> mail_addresses(const dav::MultiStatus& reply) {
  std::vector<std::string> out;
  for (const dav::Response& r : reply.responses) {
    const dav::Node* set = r.prop(dav::kCalDav, "calendar-user-address-set");
    if (!set) continue;
    for (const dav::Node& href : set->all(dav::kDav, "href")) {
      const std::string_view value = text::trim(href.text);
      // "mailto:" is seven characters; the length is checked first so that substr(0, 7) is a full
      // prefix. Principal paths and other address forms are skipped.
      if (value.size() < 7 || !text::ascii_iequals(value.substr(0, 7), "mailto:")) continue;
      const std::string_view address = value.substr(7);
      if (address.find('@') != std::string_view::npos) out.emplace_back(address);
    }
  }
  return out;
}

std::vector<std::string> with_aliases(std::string_view address, std::vector<std::string> found) {
  std::vector<std::string> out{std::string(address)};
  for (std::string& f : found)
    if (std::ranges::none_of(out, [&](const std::string& o) { return text::ascii_iequals(o, f); }))
      out.push_back(std::move(f));
  return out;
}

asio::awaitable<Result<std::string>> CalDav::principal() const {
  std::optional<Error> last;
  for (const std::string& server : servers_) {
    std::vector<std::string> tries;
    // Only a server given without a path is asked at the well-known address first; a deeper
    // address is used as it stands.
    if (path_of(server) == "/") {
      auto well_known = join(server, "/.well-known/caldav");
      if (!well_known) co_return std::unexpected(std::move(well_known.error()));
      tries.push_back(std::move(*well_known));
    }
    tries.push_back(server);
    for (const std::string& at : tries) {
      auto got = co_await propfind(at, "0", std::string(kPrincipalBody));
      if (!got) {
        // Ends the search at once, so refused credentials are not tried on the remaining
        // addresses.
        if (got.error().kind() == Error::Kind::SignInFailed)
          co_return std::unexpected(std::move(got.error()));
        // Kept in case nothing later succeeds. An answer without a principal does not clear it, so
        // the earlier failure is still what gets reported.
        last = std::move(got.error());
        continue;
      }
      for (const dav::Response& r : got->second.responses)
        if (auto href = r.prop_href(dav::kDav, "current-user-principal"))
          co_return join(got->first, *href);
    }
  }
  // Without a stored error, the servers answered but named no principal. For a guessed server,
  // even a real failure only means that the guess was wrong.
  if (!last || guessed_) co_return std::unexpected(no_server(address_));
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<Result<std::vector<std::string>>> CalDav::addresses() const {
  // Needs at least one server in the list, since front() on an empty vector is undefined.
  const std::string key = fmt::format("{} {}", login_, servers_.front());
  {
    std::lock_guard lock(known_addresses().mutex);
    if (auto hit = known_addresses().lists.find(key); hit != known_addresses().lists.end())
      co_return hit->second;
  }
  // The lambda is a coroutine that reaches "this" through the closure object, so the closure has
  // to outlive it; being a local of this frame, awaited below, it does.
  auto lookup = [this]() -> asio::awaitable<Result<std::vector<std::string>>> {
    auto at = co_await principal();
    if (!at) co_return std::unexpected(std::move(at.error()));
    auto got = co_await propfind(*at, "0", std::string(kOwnAddressesBody));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return mail_addresses(got->second);
  };
  auto found = co_await lookup();
  // Returns before the insert, so a failure is not cached and the next call asks the server again.
  if (!found)
    co_return std::unexpected(Error::other(
        fmt::format("the CalDAV addresses of {}: {}", address_, found.error().text())));
  std::vector<std::string> own = with_aliases(address_, std::move(*found));
  {
    std::lock_guard lock(known_addresses().mutex);
    // Two calls that both missed may both arrive here; the later one simply replaces the list.
    known_addresses().lists.insert_or_assign(key, own);
  }
  co_return own;
}

// Cannot report failure: it logs the error and falls back to the account's address alone. Callers
// that must know about the failure use addresses().
asio::awaitable<std::vector<std::string>> CalDav::me() const {
  auto own = co_await addresses();
  if (!own) {
    spdlog::warn("{}", own.error().text());
    co_return std::vector<std::string>{address_};
  }
  co_return std::move(*own);
}

asio::awaitable<Result<store::calendar::Listing>> CalDav::list_calendars() {
  auto principal_url = co_await principal();
  if (!principal_url) co_return std::unexpected(std::move(principal_url.error()));
  auto home_reply = co_await propfind(*principal_url, "0", std::string(kHomeBody));
  if (!home_reply) co_return std::unexpected(std::move(home_reply.error()));
  const auto& [answered, reply] = *home_reply;
  if (reply.responses.empty())
    co_return std::unexpected(Error::other("CalDAV: the principal has no properties"));
  // The request had Depth 0, so the principal's own response is the one expected here.
  const dav::Response& first = reply.responses.front();
  auto home_href = first.prop_href(dav::kCalDav, "calendar-home-set");
  if (!home_href) co_return std::unexpected(Error::other("CalDAV: no calendar home"));
  auto home = join(answered, *home_href);
  if (!home) co_return std::unexpected(std::move(home.error()));

  // The default calendar is a nicety: any failure on the way just leaves none.
  std::optional<std::string> default_calendar;
  if (auto inbox_href = first.prop_href(dav::kCalDav, "schedule-inbox-URL")) {
    auto inbox = join(answered, *inbox_href);
    if (!inbox) co_return std::unexpected(std::move(inbox.error()));
    auto got = co_await propfind(*inbox, "0", std::string(kDefaultCalendarBody));
    if (got && !got->second.responses.empty())
      if (auto href = got->second.responses.front().prop_href(dav::kCalDav,
                                                              "schedule-default-calendar-URL"))
        if (auto url = join(got->first, *href)) default_calendar = std::move(*url);
  }

  // Depth 1 brings the home and its direct children in one reply; answers_for_home needs the
  // home's own entry.
  auto listed = co_await propfind(*home, "1", std::string(kCalendarsBody));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  VOREL_CO_ASSIGN(auto found,
                  calendars(listed->first, listed->second, default_calendar, *principal_url));
  // The flag lets the listing tell an account without calendars from a reply that never spoke for
  // the home.
  co_return store::calendar::Listing::answered(std::move(found),
                                               answers_for_home(listed->first, listed->second));
}

}  // namespace vorel::calendar::sources::caldav
