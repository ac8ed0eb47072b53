// The Graph calendar client over the mail client's request path, and the sync round: listing,
// master batches, changes and the cursor.
#include "core/protocols/calendar/sources/graph/graph_calendar.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <ctime>

#include "core/base/text/unicode.h"
#include "core/protocols/calendar/sources/graph/graph_add.h"
#include "core/protocols/calendar/sources/graph/graph_freebusy.h"
#include "core/protocols/calendar/sources/http.h"
#include "core/protocols/graph/convert.h"
#include "core/protocols/graph/request.h"

namespace vorel::calendar::sources::graph {

namespace {

std::optional<std::string> text_at(const json& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool removed(const GraphEvent& e) { return e.removed.has_value(); }

std::string month_of(model::Date d) { return fmt::format("{:04}-{:02}", d.year, d.month); }

// A decimal string ("+" allowed) that fits 64 bits.
std::optional<uint64_t> decimal(const json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string_view s = v.get_ref<const std::string&>();
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// A batch member's status: any whole number in range, however the JSON value holds it (a
// parsed 200 is unsigned, one built in code is signed); 0 for anything else.
uint16_t http_status(const json& v) {
  if (v.is_number_unsigned())
    return v.get<uint64_t>() <= 0xFFFF ? static_cast<uint16_t>(v.get<uint64_t>()) : 0;
  if (v.is_number_integer())
    return v.get<int64_t>() >= 0 && v.get<int64_t>() <= 0xFFFF
               ? static_cast<uint16_t>(v.get<int64_t>())
               : 0;
  return 0;
}

bool refusal(uint16_t status) {
  return status == 400 || status == 404 || status == 405 || status == 410 || status == 501;
}

std::string window_query(model::Date today) {
  auto [start, end] = window(today);
  return fmt::format("startDateTime={}&endDateTime={}&$select={}", start, end, kSelect);
}

// Why `method` is not an HTTP method token (one or more token characters); none when it is one.
std::optional<std::string> not_a_method(std::string_view method) {
  if (method.empty()) return "empty";
  constexpr std::string_view kMarks = "!#$%&'*+-.^_`|~";
  for (std::size_t i = 0; i < method.size(); ++i) {
    const char c = method[i];
    const bool token = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       kMarks.find(c) != std::string_view::npos;
    if (!token)
      return fmt::format("byte 0x{:02x} at {} is not a token character",
                         static_cast<unsigned char>(c), i);
  }
  return std::nullopt;
}

// The full address of a request, refused unless it is on the service root's host: for Graph
// itself https on its host, for a stand-in the stand-in's own scheme, host and port.
Result<std::string> guarded(std::string_view base, std::string_view path) {
  const std::string address =
      path.starts_with("/") ? fmt::format("{}{}", base, path) : std::string(path);
  auto root = parse_url(base);
  const std::string host =
      root ? text::ascii_lower(url_part(root->get(), CURLUPART_HOST).value_or("")) : "";
  if (base.starts_with("https://") && root && !url_part(root->get(), CURLUPART_PORT))
    return provider_url(address, host);
  auto parsed = parse_url(address);
  if (!parsed) return std::unexpected(Error::other(fmt::format("{}: {}", address, parsed.error())));
  if (url_part(parsed->get(), CURLUPART_USER) || !same_origin(address, base))
    return std::unexpected(Error::other(fmt::format(
        "Vorel sends this account's sign-in only to https://{}, not to {}.", host, address)));
  return address;
}

// The limits every calendar provider's HTTP client has (15 s to connect, 120 s a request, 8
// redirects), which the Graph calendar keeps too.
const HttpClient kProviderClient;

// The absolute address a Location names, resolved against the address that answered with it; the
// Location as it came when it does not read, for the guard to refuse in its words.
std::string hop_address(const std::string& current, const std::string& location) {
  auto from = parse_url(current);
  if (!from) return location;
  auto next = parse_url(location, from->get());
  if (!next) return location;
  return url_part(next->get(), CURLUPART_URL).value_or(location);
}

}  // namespace

asio::awaitable<Result<Reply>> GraphCalendar::request(std::string_view method,
                                                      std::string_view path,
                                                      std::vector<std::string> headers,
                                                      const json* body) const {
  if (auto why = not_a_method(method))
    co_return std::unexpected(Error::other(fmt::format("HTTP method {}: {}", method, *why)));
  // The token goes only to the host the client was made for, whatever link Graph hands out.
  auto address = guarded(client_.base(), path);
  if (!address) co_return std::unexpected(std::move(address).error());
  // The calendar's requests have the limits and agent every calendar provider's have.
  vorel::graph::Request r{.method = std::string(method),
                          .path = std::move(*address),
                          .timeout_seconds = kProviderClient.timeout_seconds,
                          .connect_timeout_seconds = kProviderClient.connect_timeout_seconds,
                          .user_agent = std::string(kUserAgent)};
  r.transport_error = [](std::string_view what) { return sources::http_error(what); };
  r.prefer = std::string(kPrefer);
  r.headers = std::move(headers);
  r.any_status = true;
  if (body) {
    r.content_type = "application/json";
    r.body = body->dump();
  }
  // Redirects are followed here, not by libcurl, so that every hop passes the host guard before
  // the token or the body goes there; each is asked with the same method, headers and body.
  for (int hops = 0;; ++hops) {
    auto sent = co_await client_.send(r);
    if (!sent) {
      if (vorel::graph::has_status(sent.error(), 401))
        co_return std::unexpected(Error::sign_in_failed(fmt::format(
            "Microsoft refused the sign-in for {}. Sign in again.", client_.account().address)));
      co_return std::unexpected(std::move(sent).error());
    }
    const bool redirect = sent->status >= 300 && sent->status <= 399 && sent->status != 304;
    if (redirect && sent->location) {
      if (hops >= kProviderClient.max_redirects)
        co_return std::unexpected(sources::http_error("too many redirects"));
      auto next = guarded(client_.base(), hop_address(r.path, *sent->location));
      if (!next) co_return std::unexpected(std::move(next).error());
      r.path = std::move(*next);
      continue;
    }
    json parsed = json::parse(sent->body, nullptr, false);
    if (parsed.is_discarded()) parsed = nullptr;
    co_return Reply{sent->status, std::move(parsed)};
  }
}

Error GraphCalendar::failure(uint16_t status, const json& body) const {
  const json error = body.is_object() && body.contains("error") ? body["error"] : json();
  const auto code = text_at(error, "code");
  const auto message = text_at(error, "message");
  if (status == 403 && code == "ErrorAccessDenied")
    return Error::sign_in_failed(fmt::format(
        "Microsoft gave Vorel no calendar access for {}. Turn calendar off and on again for it "
        "to ask.",
        client_.account().address));
  return Error::other(
      fmt::format("Microsoft Graph {}: {}", status, message.value_or(code.value_or(""))));
}

asio::awaitable<void> GraphCalendar::sleep(std::chrono::seconds wait) const {
  co_await client_.wait(wait);
}

asio::awaitable<Result<std::vector<availability::Schedule>>> GraphCalendar::free_busy(
    const std::vector<std::string>& addresses, model::Instant start, model::Instant end) const {
  std::vector<availability::Schedule> out;
  for (size_t from = 0; from < addresses.size(); from += freebusy::kGroup) {
    const std::vector<std::string> group(
        addresses.begin() + static_cast<std::ptrdiff_t>(from),
        addresses.begin() +
            static_cast<std::ptrdiff_t>(std::min(addresses.size(), from + freebusy::kGroup)));
    const json body = freebusy::request(group, start, end);
    VOREL_CO_ASSIGN(Reply reply, co_await request("POST", "/me/calendar/getSchedule", {}, &body));
    if (reply.status != 200) co_return std::unexpected(failure(reply.status, reply.body));
    for (auto& s : freebusy::schedules(reply.body, group)) out.push_back(std::move(s));
  }
  co_return out;
}

asio::awaitable<Result<std::optional<availability::WorkingHours>>> GraphCalendar::working_hours()
    const {
  VOREL_CO_ASSIGN(Reply reply,
                  co_await request("GET", "/me/mailboxSettings/workingHours", {}, nullptr));
  if (reply.status != 200) co_return std::unexpected(failure(reply.status, reply.body));
  co_return freebusy::working_hours(reply.body, local_zone_);
}

asio::awaitable<Result<json>> get_ok(const Api& api, std::string_view path) {
  VOREL_CO_ASSIGN(Reply reply, co_await api.request("GET", path, {}, nullptr));
  if (reply.status < 200 || reply.status > 299)
    co_return std::unexpected(api.failure(reply.status, reply.body));
  co_return std::move(reply.body);
}

std::optional<Cursor> Cursor::read(std::string_view text) {
  // The parsed value keeps one of two equal keys; a cursor that names one of its fields twice is
  // not ours. Other keys are never read, so they may come any number of times.
  static constexpr std::string_view kFields[] = {"mode", "link", "month", "masters"};
  bool twice = false;
  std::vector<std::set<std::string>> seen;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end && !seen.empty()) seen.pop_back();
    if (event == json::parse_event_t::key && depth == 1 && !seen.empty()) {
      const std::string key = parsed.get<std::string>();
      if (std::find(std::begin(kFields), std::end(kFields), key) != std::end(kFields))
        twice = twice || !seen.back().insert(key).second;
    }
    return true;
  };
  json v = json::parse(text.begin(), text.end(), watch, false);
  if (twice) return std::nullopt;
  const auto mode = text_at(v, "mode");
  if (mode == "poll") return Cursor{Poll{}};
  if (mode != "delta") return std::nullopt;
  auto link = text_at(v, "link");
  auto month = text_at(v, "month");
  if (!link || !month || !v.contains("masters") || !v["masters"].is_array()) return std::nullopt;
  Delta d{*link, *month, {}};
  for (const json& m : v["masters"]) {
    if (!m.is_string()) return std::nullopt;
    d.masters.insert(m.get<std::string>());
  }
  return Cursor{std::move(d)};
}

std::string Cursor::write() const {
  if (std::holds_alternative<Poll>(value)) return R"({"mode":"poll"})";
  const Delta& d = std::get<Delta>(value);
  // Written by hand: the keys keep this order rather than the JSON value's sorted one.
  return fmt::format(R"({{"mode":"delta","link":{},"month":{},"masters":{}}})", json(d.link).dump(),
                     json(d.month).dump(), json(d.masters).dump());
}

std::pair<std::string, std::string> window(model::Date today) {
  const int64_t months = int64_t{today.year} * 12 + (today.month - 1);
  auto first = [](int64_t m) {
    return fmt::format("{:04}-{:02}-01T00:00:00Z", m / 12, m % 12 + 1);
  };
  return {first(months - 24), first(months + 36)};
}

asio::awaitable<Result<std::optional<Round>>> pages(const Api& api, std::string first) {
  Round round;
  round.full = first.find("deltatoken") == std::string::npos;
  bool listed = false;  // some page had items, readable or not
  std::optional<std::string> next = std::move(first);
  while (next) {
    const std::string address = std::move(*next);
    next.reset();
    VOREL_CO_ASSIGN(Reply reply, co_await api.request("GET", address, {}, nullptr));
    if (reply.status >= 200 && reply.status <= 299) {
      if (auto value = reply.body.find("value"); value != reply.body.end() && value->is_array()) {
        listed = listed || !value->empty();
        parse_items(*value, round.items);
      }
      round.delta_link = text_at(reply.body, "@odata.deltaLink");
      next = text_at(reply.body, "@odata.nextLink");
      continue;
    }
    if (refusal(reply.status) && !listed) {
      json code = nullptr;
      if (reply.body.is_object() && reply.body.contains("error") &&
          reply.body["error"].is_object() && reply.body["error"].contains("code"))
        code = reply.body["error"]["code"];
      spdlog::info("Graph refused {}: {} {}", address, reply.status, code.dump());
      co_return std::optional<Round>{};
    }
    co_return std::unexpected(api.failure(reply.status, reply.body));
  }
  co_return std::optional<Round>{std::move(round)};
}

asio::awaitable<Result<Round>> poll(const Api& api, const std::string& calendar,
                                    model::Date today) {
  auto [start, end] = window(today);
  const std::string path =
      fmt::format("/me/calendars/{}/calendarView?startDateTime={}&endDateTime={}&$select={}",
                  encode(calendar), start, end, kSelect);
  VOREL_CO_ASSIGN(std::optional<Round> round, co_await pages(api, path));
  if (!round)
    co_return std::unexpected(
        Error::other(fmt::format("Microsoft Graph refused the calendar view of {}", calendar)));
  round->delta_link.reset();
  round->full = true;
  co_return std::move(*round);
}

asio::awaitable<Result<Round>> first_round(const Api& api, const std::string& calendar,
                                           model::Date today) {
  const std::string query = window_query(today);
  VOREL_CO_ASSIGN(std::optional<Round> round,
                  co_await pages(api, fmt::format("/me/calendars/{}/calendarView/delta?{}",
                                                  encode(calendar), query)));
  if (round) co_return std::move(*round);
  VOREL_CO_ASSIGN(json own, co_await get_ok(api, "/me/calendar?$select=id"));
  if (text_at(own, "id") == calendar) {
    VOREL_CO_ASSIGN(round, co_await pages(api, fmt::format("/me/calendarView/delta?{}", query)));
    if (round) co_return std::move(*round);
  }
  spdlog::info("Graph has no delta for calendar {}; polling its window", calendar);
  co_return co_await poll(api, calendar, today);
}

void parse_items(json& items, std::vector<Item>& out) {
  for (json& item : items) {
    Item& read = out.emplace_back();
    if (auto failed = read_event_into(item, read.event)) {
      out.pop_back();
      spdlog::warn("skipping a Graph event: {}", *failed);
      continue;
    }
    read.raw = compact(item);
  }
}

std::vector<Item> parse_items(std::vector<json> items) {
  json list(std::move(items));
  std::vector<Item> out;
  parse_items(list, out);
  return out;
}

std::set<std::string> masters_to_fetch(const std::vector<Item>& items,
                                       const std::set<std::string>& old_masters, bool full) {
  std::set<std::string> ids;
  bool any_removed = false;
  for (const Item& item : items) {
    if (item.event.series_master_id) ids.insert(*item.event.series_master_id);
    any_removed = any_removed || removed(item.event);
  }
  if (any_removed && !full) ids.insert(old_masters.begin(), old_masters.end());
  return ids;
}

asio::awaitable<Result<Masters>> fetch_masters(const Api& api, const std::string& calendar,
                                               const std::set<std::string>& ids) {
  Masters masters;
  const std::vector<std::string> all(ids.begin(), ids.end());
  for (size_t from = 0; from < all.size(); from += kBatchSize) {
    std::vector<std::string> pending(
        all.begin() + static_cast<std::ptrdiff_t>(from),
        all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + kBatchSize)));
    for (int attempt = 1; !pending.empty(); ++attempt) {
      json requests = json::array();
      for (size_t i = 0; i < pending.size(); ++i)
        requests.push_back(
            {{"headers", {{"Prefer", std::string(kPrefer)}}},
             {"id", std::to_string(i)},
             {"method", "GET"},
             {"url", fmt::format("/me/calendars/{}/events/{}?$select={},cancelledOccurrences",
                                 encode(calendar), encode(pending[i]), kSelect)}});
      const json body = {{"requests", std::move(requests)}};
      VOREL_CO_ASSIGN(Reply reply, co_await api.request("POST", "/$batch", {}, &body));
      if (reply.status < 200 || reply.status > 299)
        co_return std::unexpected(api.failure(reply.status, reply.body));
      uint64_t wait = 0;
      std::vector<std::string> retry;
      const json empty = json::array();
      const json& responses = reply.body.is_object() && reply.body.contains("responses") &&
                                      reply.body["responses"].is_array()
                                  ? reply.body["responses"]
                                  : empty;
      for (const json& sub : responses) {
        if (!sub.is_object()) continue;
        auto position = sub.contains("id") ? decimal(sub["id"]) : std::nullopt;
        if (!position || *position >= pending.size()) continue;
        const std::string& id = pending[*position];
        const uint16_t status = sub.contains("status") ? http_status(sub["status"]) : 0;
        const json sub_body = sub.contains("body") ? sub["body"] : json();
        if (status >= 200 && status <= 299) {
          auto record = read_event(sub_body);
          if (record)
            masters[id] = Item{std::move(*record), compact(sub_body)};
          else
            masters[id] = std::nullopt;
        } else if (status == 403 || status == 404) {
          masters[id] = std::nullopt;
        } else if (vorel::graph::throttled(status) && attempt < kBatchAttempts) {
          retry.push_back(id);
          uint64_t after = 2;
          if (sub.contains("headers") && sub["headers"].is_object() &&
              sub["headers"].contains("Retry-After"))
            after = decimal(sub["headers"]["Retry-After"]).value_or(2);
          wait = std::max(wait, after);
        } else {
          co_return std::unexpected(api.failure(status, sub_body));
        }
      }
      if (!retry.empty() && wait > 0)
        co_await api.sleep(std::chrono::seconds(std::min<uint64_t>(wait, 120)));
      pending = std::move(retry);
    }
  }
  co_return masters;
}

Batched batch(std::vector<Item> items, Masters masters, const Known& known, bool full,
              std::span<const std::string> me, model::Zone zone,
              const std::set<std::string>& old_masters) {
  std::set<std::string> referenced;
  for (const Item& item : items)
    if (item.event.series_master_id && !removed(item.event))
      referenced.insert(*item.event.series_master_id);
  Batched out;
  if (!full) out.masters = old_masters;
  std::map<std::string, Removal> removals;
  std::set<std::string> upserted;

  for (auto& [id, master] : masters) {
    if (!master) {
      out.masters.erase(id);
      if (!referenced.contains(id) && !removals.contains(id)) removals[id] = Removal::Vanished;
      continue;
    }
    out.masters.insert(id);
    if (!master->event.ical_uid) continue;
    auto mapped = event(master->event, *master->event.ical_uid, nullptr, me, zone);
    if (!mapped) continue;
    upserted.insert(id);
    out.changes.push_back(Upsert{id, {std::move(*mapped)}, master->event.change_key, master->raw});
  }

  for (Item& item : items) {
    GraphEvent& e = item.event;
    if (removed(e)) {
      removals[e.id] = Removal::Cancelled;
      continue;
    }
    const GraphEvent* master = nullptr;
    if (e.series_master_id)
      if (auto it = masters.find(*e.series_master_id); it != masters.end() && it->second)
        master = &it->second->event;
    std::optional<std::string> uid;
    std::optional<model::EventData> mapped;
    if (master && (e.type == "exception" || (e.type == "occurrence" && e.is_cancelled))) {
      uid = master->ical_uid;
      if (uid) mapped = event(e, *uid, master, me, zone);
    } else if (master && e.type == "occurrence") {
      if (known.contains(e.id) && !removals.contains(e.id)) removals[e.id] = Removal::Vanished;
      continue;
    } else if (e.type == "seriesMaster" || e.type == "singleInstance") {
      uid = e.ical_uid;
      if (uid) mapped = event(e, *uid, nullptr, me, zone);
    } else {
      // An exception or occurrence without its master is kept as a one-off event.
      uid = e.ical_uid;
      GraphEvent alone = e;
      alone.original_start.reset();
      if (uid) mapped = event(alone, *uid, nullptr, me, zone);
    }
    if (!mapped) {
      spdlog::warn("skipping Graph event {}: no UID or start", e.id);
      continue;
    }
    upserted.insert(e.id);
    out.changes.push_back(Upsert{e.id, {std::move(*mapped)}, e.change_key, std::move(item.raw)});
  }

  if (full)
    for (const auto& [id, version] : known)
      if (!upserted.contains(id) && !removals.contains(id)) removals[id] = Removal::Vanished;
  for (const auto& [id, how] : removals)
    if (!upserted.contains(id)) out.changes.push_back(Remove{id, how});
  return out;
}

bool graph_gone(uint16_t status, const json& body) {
  if (status == 404) return true;
  if (status < 200 || status > 299) return false;
  return body.is_object() && body.contains("isCancelled") && body["isCancelled"] == true;
}

asio::awaitable<Result<SyncBatch>> read(const Api& api, const std::string& calendar,
                                        const std::optional<std::string>& cursor_text,
                                        const std::string& address, const Known& known,
                                        model::Date today) {
  const std::string month = month_of(today);
  std::optional<Cursor> cursor = cursor_text ? Cursor::read(*cursor_text) : std::nullopt;
  std::set<std::string> old_masters;
  std::optional<Round> round;
  if (cursor && std::holds_alternative<Cursor::Poll>(cursor->value)) {
    VOREL_CO_ASSIGN(round, co_await poll(api, calendar, today));
  } else if (cursor && std::get<Cursor::Delta>(cursor->value).month == month) {
    const Cursor::Delta& delta = std::get<Cursor::Delta>(cursor->value);
    VOREL_CO_ASSIGN(round, co_await pages(api, delta.link));
    if (round) old_masters = delta.masters;
  }
  if (!round) {
    VOREL_CO_ASSIGN(round, co_await first_round(api, calendar, today));
  }

  std::vector<Item> items = std::move(round->items);
  const std::set<std::string> wanted = masters_to_fetch(items, old_masters, round->full);
  VOREL_CO_ASSIGN(Masters masters, co_await fetch_masters(api, calendar, wanted));
  const std::string me[] = {address};
  Batched batched = batch(std::move(items), std::move(masters), known, round->full, me,
                          api.local_zone(), old_masters);
  Cursor next{Cursor::Poll{}};
  if (round->delta_link)
    next = Cursor{Cursor::Delta{*round->delta_link, month, std::move(batched.masters)}};
  co_return SyncBatch{std::move(batched.changes), next.write(), std::nullopt};
}

asio::awaitable<Result<SyncBatch>> GraphProvider::sync(const model::Calendar& calendar,
                                                       const Known& known) {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  const model::Date today = model::Date::from_ymd(utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday)
                                .value_or(model::Date{});
  co_return co_await read(client_, calendar.remote_id, calendar.cursor, client_.account().address,
                          known, today);
}

store::calendar::RemoteCalendar remote_calendar(const json& c, std::string_view address) {
  store::calendar::RemoteCalendar r;
  r.remote_id = text_at(c, "id").value_or("");
  r.name = text_at(c, "name").value_or("");
  if (auto color = text_at(c, "hexColor"); color && !color->empty() && (*color)[0] == '#')
    r.color = std::move(color);
  r.shown = c.is_object() && c.contains("isDefaultCalendar") && c["isDefaultCalendar"] == true;
  const std::string owner =
      c.is_object() && c.contains("owner") ? text_at(c["owner"], "address").value_or("") : "";
  if (owner.empty() || vorel::text::ascii_iequals(owner, address))
    r.access = model::Access::Owner;
  else if (c.is_object() && c.contains("canEdit") && c["canEdit"] == true)
    r.access = model::Access::Write;
  else
    r.access = model::Access::Read;
  return r;
}

asio::awaitable<Result<store::calendar::Listing>> GraphProvider::list_calendars() {
  std::vector<store::calendar::RemoteCalendar> out;
  std::optional<std::string> next =
      "/me/calendars?$select=id,name,hexColor,isDefaultCalendar,canEdit,owner&$top=100";
  // Whole only when every page carried its list; a page without one proves nothing.
  bool in_full = true;
  while (next) {
    VOREL_CO_ASSIGN(json page, co_await get_ok(client_, *next));
    in_full = in_full && page.contains("value") && page["value"].is_array();
    if (page.contains("value") && page["value"].is_array())
      for (const json& c : page["value"])
        out.push_back(remote_calendar(c, client_.account().address));
    next = text_at(page, "@odata.nextLink");
  }
  co_return store::calendar::Listing::answered(std::move(out), in_full);
}

asio::awaitable<Result<Created>> GraphProvider::create(const model::Calendar& calendar,
                                                       const NewCopy& copy) {
  VOREL_CO_ASSIGN(auto made, co_await add::create(client_, calendar.remote_id, copy));
  // No stored object: the copy's rows, change key and Graph JSON come with the sync that adding
  // runs next.
  co_return Created{Upsert{std::move(made.id), {}, std::nullopt, std::nullopt}, made.exact,
                    made.unwritten};
}

asio::awaitable<Result<RemoveOutcome>> GraphProvider::remove(const model::Calendar&,
                                                             std::string_view remote_id) {
  // Named rather than a temporary in the co_await: GCC 12 frees a braced temporary there twice.
  const Part whole{Copy{std::string(remote_id), {}, {}, {}}, {}};
  VOREL_CO_ASSIGN(bool deleted, co_await add::remove(client_, whole));
  if (deleted) co_return RemoveOutcome{Removed{}};
  co_return RemoveOutcome{Gone{Gone::Kind::AlreadyGone, std::nullopt}};
}

namespace {

Copy copy_of(const rsvp::Stored& stored) {
  return Copy{stored.remote_id, stored.data, stored.etag, stored.raw};
}

Part part_of(const rsvp::Target& target) {
  Part part{copy_of(target.stored), {}};
  if (const auto* own = std::get_if<rsvp::Overridden>(&target.occurrence))
    part.occurrence = copy_of(own->row);
  else if (std::holds_alternative<rsvp::Unstored>(target.occurrence))
    part.occurrence = target.at;
  return part;
}

Answering::Word word_of(rsvp::Answer answer) {
  switch (answer) {
    case rsvp::Answer::Accept:
      return Answering::Word::Accept;
    case rsvp::Answer::Tentative:
      return Answering::Word::Maybe;
    case rsvp::Answer::Decline:
      return Answering::Word::Decline;
  }
  return Answering::Word::Accept;
}

}  // namespace

asio::awaitable<Result<RemoveOutcome>> GraphProvider::remove_target(const model::Calendar&,
                                                                    const rsvp::Target& target) {
  const Part part = part_of(target);
  VOREL_CO_ASSIGN(bool deleted, co_await add::remove(client_, part));
  if (deleted) co_return RemoveOutcome{Removed{}};
  co_return RemoveOutcome{Gone{Gone::Kind::AlreadyGone, std::nullopt}};
}

asio::awaitable<Result<Answered>> GraphProvider::answer(const model::Calendar&,
                                                        const rsvp::Target& target,
                                                        const rsvp::Rsvp& rsvp) {
  const Part part = part_of(target);
  const Answering answering{word_of(rsvp.answer), rsvp.note, rsvp.notify, rsvp.new_time};
  VOREL_CO_ASSIGN(std::string id, co_await graph::answer(client_, part, answering));
  co_return Answered{std::move(id), std::nullopt};
}

asio::awaitable<Result<Answered>> GraphProvider::follow(const model::Calendar&,
                                                        const rsvp::Target& target,
                                                        const rsvp::Rsvp& rsvp) {
  const Part part = part_of(target);
  VOREL_CO_ASSIGN(std::string id, co_await graph::follow(client_, part, word_of(rsvp.answer)));
  co_return Answered{std::move(id), std::nullopt};
}

asio::awaitable<Result<ReplaceOutcome>> GraphProvider::replace(const model::Calendar&,
                                                               const rsvp::Stored& master,
                                                               std::span<const rsvp::Stored> items,
                                                               const NewCopy& copy) {
  const Copy stored = copy_of(master);
  std::vector<Copy> kept;
  kept.reserve(items.size());
  for (const rsvp::Stored& item : items) kept.push_back(copy_of(item));
  VOREL_CO_ASSIGN(add::Occurred done, co_await add::replace(client_, stored, copy, kept));
  if (done.outcome == add::Outcome::Changed) co_return ReplaceOutcome{Changed{}};
  co_return ReplaceOutcome{Written{std::nullopt, done.unwritten}};
}

}  // namespace vorel::calendar::sources::graph
