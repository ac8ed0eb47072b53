// Subscribed feeds: address reading, the header scan, the cursor, the per-UID versions and the
// conditional fetch. A feed is read whole on every change, so the parse and the hashing run on
// the blocking pool rather than on the runtime's threads.
#include "core/protocols/calendar/sources/webcal/webcal.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unicode/ucnv.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "core/base/runtime/runtime.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/ical/ical.h"
#include "core/data/calendar/model/json.h"
#include "core/data/calendar/model/json_keys.h"
#include "core/data/calendar/series/series.h"
#include "core/protocols/net/http.h"

namespace vorel::calendar::sources::webcal {
namespace {

// ---- Header scan ----

// Calls `take` with each logical line of a text: split at line feeds, one carriage return dropped
// at the end, a line starting with a space or tab appended (without that character) to the one
// before it. One pass; only the line being joined is held.
template <class Take>
void each_unfolded(std::string_view text, Take&& take) {
  std::string current;
  bool have = false;
  std::size_t at = 0;
  while (true) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (have && !line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      current.append(line.substr(1));
    } else {
      if (have) take(std::string_view(current));
      current.assign(line);
      have = true;
    }
    if (end == text.size()) break;
    at = end + 1;
  }
  if (have) take(std::string_view(current));
}

std::string unescape_name(std::string_view value) {
  std::string out = text::replace_all(value, "\\,", ",");
  out = text::replace_all(out, "\\;", ";");
  out = text::replace_all(out, "\\n", " ");
  out = text::replace_all(out, "\\N", " ");
  return text::replace_all(out, "\\\\", "\\");
}

// The header, and whether the last calendar the text opens is also closed: a feed that stops
// inside its calendar was cut off on the way, and reading it as whole would remove every event
// after the cut.
struct Scan {
  FeedHeader header;
  bool closed = false;
};

Scan scan(std::string_view text) {
  Scan out;
  FeedHeader& header = out.header;
  int64_t depth = 0;
  each_unfolded(text, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name_part = line.substr(0, colon);
    name_part = name_part.substr(0, name_part.find(';'));
    const std::string name = text::ascii_upper(name_part);
    const std::string_view value = line.substr(colon + 1);
    if (name == "BEGIN" || name == "END") {
      depth += name == "BEGIN" ? 1 : -1;
      if (text::ascii_iequals(text::trim(value), "VCALENDAR")) out.closed = name == "END";
      return;
    }
    if (depth != 1) return;
    if ((name == "NAME" || name == "X-WR-CALNAME") && !header.name)
      header.name = unescape_name(text::trim(value));
    else if (name == "X-WR-TIMEZONE")
      header.zone = std::string(text::trim(value));
    else if (name == "X-APPLE-CALENDAR-COLOR")
      header.color = hex_color(value);
    else if (name == "REFRESH-INTERVAL")
      header.refresh = refresh_seconds(value);
  });
  return out;
}

// ---- Addresses ----

// The authority of an address: after its first "://", up to the first "/", "?" or "#".
std::string_view authority(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

// The address without a user name and password before its host, which errors may carry into
// logs. A user name alone stays.
std::string without_password(std::string_view url) {
  const std::string_view host = authority(url);
  const std::size_t at = host.rfind('@');
  if (at == std::string_view::npos || host.substr(0, at).find(':') == std::string_view::npos)
    return std::string(url);
  const std::size_t start = static_cast<std::size_t>(host.data() - url.data());
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// ---- Answers ----

Error answered(uint16_t status) {
  const std::string_view reason = net::reason_phrase(status);
  return Error::other(reason.empty() ? fmt::format("the feed answered {}", status)
                                     : fmt::format("the feed answered {} {}", status, reason));
}

bool visible_ascii(std::string_view v) {
  return std::ranges::all_of(v, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == '\t' || (b >= 32 && b <= 126);
  });
}

// A validator worth keeping or sending: only visible ASCII and tabs, so that no stored text can
// add a line to a request.
std::optional<std::string> validator(std::optional<std::string_view> value) {
  if (!value || !visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// The charset a Content-Type names, unquoted; empty when none.
std::string charset_of(std::optional<std::string_view> content_type) {
  if (!content_type) return "";
  std::string_view rest = *content_type;
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view param = text::trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos ||
        !text::ascii_iequals(text::trim(param.substr(0, eq)), "charset"))
      continue;
    std::string_view value = text::trim(param.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return "";
}

// The bytes in a charset ICU knows, as UTF-8; none when it does not know the charset.
std::optional<std::string> converted(std::string_view bytes, const std::string& charset) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max() / 4))
    return std::nullopt;
  const auto length = static_cast<int32_t>(bytes.size());
  UErrorCode status = U_ZERO_ERROR;
  const int32_t needed =
      ucnv_convert("UTF-8", charset.c_str(), nullptr, 0, bytes.data(), length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  status = U_ZERO_ERROR;
  const int32_t written =
      ucnv_convert("UTF-8", charset.c_str(), out.data(), static_cast<int32_t>(out.size()),
                   bytes.data(), length, &status);
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

// The body as UTF-8 by the charset the answer names (UTF-8 when it names none or one that is not
// known); malformed bytes become U+FFFD and a leading byte-order mark goes.
std::string decoded_body(const HttpResponse& answer) {
  const std::string charset = charset_of(answer.header("Content-Type"));
  std::optional<std::string> text;
  if (!charset.empty() && !text::ascii_iequals(charset, "utf-8") &&
      !text::ascii_iequals(charset, "utf8") && !text::ascii_iequals(charset, "us-ascii"))
    text = converted(answer.body, charset);
  std::string_view body = text ? std::string_view(*text) : std::string_view(answer.body);
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  return text::valid_utf8(body) ? std::string(body) : text::lossy_utf8(body);
}

// ---- Versions ----

// A GET of the feed. The request is a named value: GCC mishandles a temporary aggregate built
// inside a co_await expression.
asio::awaitable<Result<HttpResponse>> get(const HttpClient& client, const std::string& url,
                                          std::vector<Header> headers) {
  HttpRequest request;
  request.url = url;
  request.headers = std::move(headers);
  co_return co_await client.send(std::move(request));
}

}  // namespace

std::optional<std::string> hex_color(std::string_view text) {
  text = text::trim(text);
  if (text.size() < 7 || text.front() != '#') return std::nullopt;
  const auto digits = text.substr(1);
  if (!std::ranges::all_of(digits, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::nullopt;
  return std::string(text.substr(0, 7));
}

std::optional<int64_t> refresh_seconds(std::string_view value) {
  value = text::trim(value);
  if (value.starts_with('+')) value.remove_prefix(1);
  if (!value.starts_with('P')) return std::nullopt;
  value.remove_prefix(1);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t total = 0;
  bool time_part = false;
  std::string pending;
  for (char c : value) {
    if (c == 'T') {
      time_part = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      pending.push_back(c);
      continue;
    }
    if (pending.empty()) return std::nullopt;
    int64_t unit = 0;
    if (!time_part && c == 'W') unit = 604800;
    if (!time_part && c == 'D') unit = 86400;
    if (time_part && c == 'H') unit = 3600;
    if (time_part && c == 'M') unit = 60;
    if (time_part && c == 'S') unit = 1;
    if (unit == 0) return std::nullopt;
    const std::optional<int64_t> number = text::parse_i64(pending);
    if (!number) return std::nullopt;
    // Parts that overflow a 64-bit count of seconds make the value unusable, not a wrapped one.
    if (*number > (kMax - total) / unit) return std::nullopt;
    total += *number * unit;
    pending.clear();
  }
  if (!pending.empty() || total <= 0) return std::nullopt;
  return total;
}

FeedHeader FeedHeader::read(std::string_view text) { return scan(text).header; }

std::string Cursor::write() const {
  auto member = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
             : std::string("null");
  };
  return fmt::format("{{\"etag\":{},\"modified\":{}}}", member(etag), member(modified));
}

std::optional<Cursor> Cursor::read(std::string_view text) {
  using nlohmann::json;
  std::optional<std::string> repeated;
  const json parsed = calendar::model::parse_noting_repeats(text, repeated);
  if (parsed.is_discarded() || !parsed.is_object() || repeated) return std::nullopt;
  Cursor cursor;
  for (auto [name, into] :
       {std::pair{"etag", &cursor.etag}, std::pair{"modified", &cursor.modified}}) {
    auto found = parsed.find(name);
    if (found == parsed.end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    *into = found->get<std::string>();
  }
  return cursor;
}

Result<std::string> feed_address(std::string_view typed) {
  const std::string_view trimmed = text::trim(typed);
  const auto refused = [&] {
    return std::unexpected(
        Error::other(fmt::format("not a calendar feed address: {}", without_password(trimmed))));
  };
  const std::size_t scheme_end = trimmed.find("://");
  if (scheme_end == std::string_view::npos) return refused();
  const std::string scheme = text::ascii_lower(trimmed.substr(0, scheme_end));
  if (scheme == "http" || scheme == "https") return std::string(trimmed);
  if (scheme == "webcal" || scheme == "webcals")
    return "https://" + std::string(trimmed.substr(scheme_end + 3));
  return refused();
}

std::string host_name(std::string_view url) {
  std::string_view host = authority(url);
  // A password in the address stays out of the name, which is shown and stored in the clear.
  if (const std::size_t at = host.rfind('@'); at != std::string_view::npos)
    host.remove_prefix(at + 1);
  return std::string(host);
}

SyncBatch split(std::vector<model::EventData> events, const Known& known) {
  SyncBatch batch;
  std::set<std::string> seen;
  for (auto& [uid, group] : series::group(std::move(events))) {
    std::vector<model::EventData> kept =
        one_per_row("the feed's UID " + text::debug_quoted(uid), std::move(group));
    std::string version = sha256_hex(model::to_json(std::span<const model::EventData>(kept)));
    seen.insert(uid);
    batch.changes.emplace_back(Upsert{uid, std::move(kept), std::move(version), std::nullopt});
  }
  for (auto& gone : vanished(known, seen)) batch.changes.push_back(std::move(gone));
  return batch;
}

Result<Webcal> Webcal::make(std::string_view address, asio::thread_pool& pool) {
  auto url = feed_address(address);
  if (!url) return std::unexpected(url.error());
  auto client = http_client(true, pool);
  if (!client) return std::unexpected(client.error());
  return Webcal(std::move(*url), *client);
}

asio::awaitable<Result<store::calendar::Listing>> Webcal::list_calendars() {
  std::vector<Header> plain;
  auto answer = co_await get(client_, url_, std::move(plain));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(answered(answer->status));
  const FeedHeader header = FeedHeader::read(decoded_body(*answer));
  store::calendar::RemoteCalendar calendar;
  calendar.refresh = header.refresh.value_or(kDefaultRefresh);
  calendar.remote_id = url_;
  calendar.name = header.name.value_or(host_name(url_));
  calendar.color = header.color;
  calendar.zone = header.zone;
  calendar.shown = true;
  calendar.access = model::Access::Read;
  co_return store::calendar::Listing::listed({std::move(calendar)});
}

asio::awaitable<Result<SyncBatch>> Webcal::sync(const model::Calendar& calendar,
                                                const Known& known) {
  const Cursor stored =
      calendar.cursor ? Cursor::read(*calendar.cursor).value_or(Cursor{}) : Cursor{};
  std::vector<Header> conditions;
  if (auto etag = validator(stored.etag)) conditions.emplace_back("If-None-Match", *etag);
  if (auto modified = validator(stored.modified))
    conditions.emplace_back("If-Modified-Since", *modified);
  auto answer = co_await get(client_, url_, std::move(conditions));
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status == 304) {
    spdlog::debug("{}: not modified", redact(url_));
    co_return SyncBatch{{}, calendar.cursor, std::nullopt};
  }
  if (answer->status < 200 || answer->status > 299)
    co_return std::unexpected(answered(answer->status));
  const Cursor fresh{validator(answer->header("ETag")), validator(answer->header("Last-Modified"))};
  std::string cursor = fresh.write();
  auto work = [&answer, &known, &cursor]() -> Result<SyncBatch> {
    const std::string body = decoded_body(*answer);
    const Scan scanned = scan(body);
    auto events = ical::read(body, {});
    if (!events) return std::unexpected(events.error());
    if (!scanned.closed)
      return std::unexpected(Error::other("the feed was cut short: it ends before END:VCALENDAR"));
    SyncBatch batch = split(std::move(*events), known);
    batch.cursor = std::move(cursor);
    batch.refresh = scanned.header.refresh.value_or(kDefaultRefresh);
    return batch;
  };
  if (!client_.pool) co_return work();
  co_return co_await runtime::run_blocking(*client_.pool, std::move(work));
}

asio::awaitable<Result<Created>> Webcal::create(const model::Calendar&, const NewCopy&) {
  co_return std::unexpected(Error::other("A subscribed calendar is read-only."));
}

asio::awaitable<Result<RemoveOutcome>> Webcal::remove(const model::Calendar&, std::string_view) {
  co_return std::unexpected(
      Error::other("This event is in a subscribed calendar, which is read-only."));
}

Result<Source> source(std::string_view address, asio::thread_pool& pool) {
  auto made = Webcal::make(address, pool);
  if (!made) return std::unexpected(made.error());
  return Source(Source::Kind::Webcal, std::make_unique<Webcal>(std::move(*made)));
}

}  // namespace vorel::calendar::sources::webcal
