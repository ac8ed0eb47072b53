// Writes of added copies, their occurrences, answers and follow, all through Api::request.
#include "core/protocols/calendar/sources/graph/graph_add.h"

#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "core/content/calendar/card/card.h"
#include "core/data/calendar/series/series.h"
#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/http.h"
#include "core/protocols/net/base64.h"

namespace vorel::calendar::sources::graph {

namespace {

std::string utc_text(model::Instant at) {
  const model::WallTime w = at.utc();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", w.date.year, w.date.month, w.date.day,
                     w.hour, w.minute, w.second);
}

std::string wall_text(const model::WallTime& w) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", w.date.year, w.date.month, w.date.day,
                     w.hour, w.minute, w.second);
}

bool ok(uint16_t status) { return status >= 200 && status <= 299; }

// The Graph id an answer, follow or removal goes to; a lookup for an occurrence known only by
// its recurrence id.
asio::awaitable<Result<std::string>> target_id(const Api& api, const Part& target) {
  if (const auto* own = std::get_if<Copy>(&target.occurrence)) co_return own->remote_id;
  if (const auto* at = std::get_if<model::Moment>(&target.occurrence)) {
    VOREL_CO_ASSIGN(auto found, co_await instance(api, target.stored, *at));
    co_return std::move(found.first);
  }
  co_return target.stored.remote_id;
}

std::string_view action(Answering::Word word) {
  switch (word) {
    case Answering::Word::Accept:
      return "accept";
    case Answering::Word::Maybe:
      return "tentativelyAccept";
    default:
      return "decline";
  }
}

std::string_view shows_as(Answering::Word word) {
  switch (word) {
    case Answering::Word::Accept:
      return "busy";
    case Answering::Word::Maybe:
      return "tentative";
    default:
      return "free";
  }
}

}  // namespace

asio::awaitable<Result<std::pair<std::string, std::optional<std::string>>>> instance(
    const Api& api, const Copy& series, const model::Moment& recurrence_id) {
  const model::Zone here = api.local_zone();
  GraphEvent record;
  if (series.raw)
    if (auto read = read_event_text(*series.raw)) record = std::move(*read);
  const model::Zone zone = series_zone(record, api.local_zone());
  model::Instant t;
  if (recurrence_id.is_date())
    t = tz::instant(model::WallTime{recurrence_id.date()}, zone);
  else
    t = std::get<model::Local>(recurrence_id.value).instant(here);
  const std::string path = fmt::format(
      "/me/events/{}/"
      "instances?startDateTime={}Z&endDateTime={}Z&$select=id,originalStart,changeKey",
      encode(series.remote_id), utc_text({t.seconds - 129600, 0}),
      utc_text({t.seconds + 129600, 0}));
  VOREL_CO_ASSIGN(json list, co_await get_ok(api, path));
  if (list.is_object() && list.contains("value") && list["value"].is_array())
    for (const json& item : list["value"]) {
      if (!item.is_object() || !item.contains("originalStart")) continue;
      auto start = read_event(json{{"originalStart", item["originalStart"]}});
      if (!start || !start->original_start) continue;
      const model::Instant at = start->original_start->instant();
      const bool same =
          recurrence_id.is_date()
              ? tz::wall(at, zone, zone).date == recurrence_id.date()
              : model::Moment{model::Local{at.utc(), tz::zone("UTC").value_or(model::Zone{})}}
                    .names(recurrence_id, here);
      if (!same) continue;
      if (!item.contains("id") || !item["id"].is_string()) break;
      std::optional<std::string> key;
      if (item.contains("changeKey") && item["changeKey"].is_string())
        key = item["changeKey"].get<std::string>();
      co_return std::make_pair(item["id"].get<std::string>(), std::move(key));
    }
  co_return std::unexpected(
      Error::not_found("Microsoft 365 has no occurrence of this series at that time"));
}

json answer_body(const Answering& answer) {
  json body = {{"sendResponse", answer.notify}};
  if (!answer.notify) return body;
  if (answer.comment) body["comment"] = *answer.comment;
  if (answer.proposed && answer.word != Answering::Word::Accept)
    body["proposedNewTime"] = {
        {"start", {{"dateTime", utc_text(answer.proposed->first)}, {"timeZone", "UTC"}}},
        {"end", {{"dateTime", utc_text(answer.proposed->second)}, {"timeZone", "UTC"}}}};
  return body;
}

bool takes_proposals(std::string_view raw) { return card::graph_takes_proposals(raw); }

asio::awaitable<Result<std::string>> answer(const Api& api, const Part& target,
                                            const Answering& answer) {
  VOREL_CO_ASSIGN(std::string id, co_await target_id(api, target));
  const json body = answer_body(answer);
  VOREL_CO_ASSIGN(
      Reply reply,
      co_await api.request("POST", fmt::format("/me/events/{}/{}", encode(id), action(answer.word)),
                           {}, &body));
  if (!ok(reply.status)) co_return std::unexpected(api.failure(reply.status, reply.body));
  co_return id;
}

asio::awaitable<Result<std::string>> follow(const Api& api, const Part& target,
                                            Answering::Word word) {
  VOREL_CO_ASSIGN(std::string id, co_await target_id(api, target));
  const json body = {{"showAs", std::string(shows_as(word))}};
  VOREL_CO_ASSIGN(Reply reply, co_await api.request(
                                   "PATCH", fmt::format("/me/events/{}", encode(id)), {}, &body));
  if (!ok(reply.status)) co_return std::unexpected(api.failure(reply.status, reply.body));
  co_return id;
}

namespace add {

json when(const model::Span& span, bool start, model::Zone fallback) {
  model::WallTime wall;
  model::Zone zone = fallback;
  if (const auto* day = std::get_if<model::Span::AllDay>(&span.value)) {
    wall = model::WallTime{start ? day->start : day->end};
  } else {
    const auto& timed = std::get<model::Span::Timed>(span.value);
    const model::Local& at = start ? timed.start : timed.end;
    wall = at.wall;
    if (!at.zone.is_floating()) zone = at.zone;
  }
  return {{"dateTime", wall_text(wall)}, {"timeZone", std::string(zone.name())}};
}

Result<json> event_body(const model::EventData& event, std::optional<CopyAnswer> answer,
                        model::Zone fallback) {
  std::string_view show = "tentative";
  if (answer == CopyAnswer::Accept) show = "busy";
  if (answer == CopyAnswer::Decline) show = "free";
  json body = {{"subject", event.title},
               {"body",
                {{"contentType", event.description_html ? "html" : "text"},
                 {"content", with_join_link(event)}}},
               {"start", when(event.span, true, fallback)},
               {"end", when(event.span, false, fallback)},
               {"isAllDay", event.span.is_all_day()},
               {"location", {{"displayName", event.location}}},
               {"showAs", std::string(show)}};
  if (event.recurrence) {
    auto recurrence = pattern(*event.recurrence, event.span, fallback);
    if (!recurrence) return std::unexpected(Error::other(std::string(kCannotRepeat)));
    body["recurrence"] = std::move(*recurrence);
  }
  return body;
}

std::string transaction_id(std::string_view calendar, std::string_view uid) {
  const std::string text = fmt::format("{}\n{}", calendar, uid);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string global_object_id(std::string_view uid) {
  const std::string hex = wrap_uid(uid);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return net::base64(bytes);
}

std::string if_match(std::string_view key) {
  if (key.size() >= 2 && key.starts_with("W/")) return std::string(key);
  return fmt::format("W/\"{}\"", key);
}

std::vector<OccurrenceWrite> occurrence_writes(const model::EventData& master, const NewCopy& copy,
                                               std::span<const model::EventData> dated) {
  std::vector<OccurrenceWrite> writes;
  if (master.recurrence)
    for (const model::Moment& excluded : master.recurrence->exdates)
      writes.push_back({&excluded, nullptr});
  const std::vector<const model::EventData*> overrides = copy.overrides();
  for (const model::EventData* o : overrides)
    if (o->status == model::EventStatus::Cancelled) writes.push_back({&*o->recurrence_id, nullptr});
  for (const model::EventData* o : overrides)
    if (o->status != model::EventStatus::Cancelled) writes.push_back({&*o->recurrence_id, o});
  for (const model::EventData& d : dated) writes.push_back({&*d.recurrence_id, &d, true});
  return writes;
}

std::optional<model::EventData> moved_to(const NewCopy& copy, const model::Moment& kept,
                                         model::Zone here) {
  const model::EventData* master = copy.master();
  if (!master || !master->recurrence) return std::nullopt;
  std::optional<model::Moment> start;
  if (const auto* timed = std::get_if<model::Span::Timed>(&master->span.value)) {
    const model::Local& first = timed->start;
    const model::Zone zone = first.zone.is_floating() ? here : first.zone;
    const model::Date day =
        kept.is_date()
            ? kept.date()
            : tz::wall(std::get<model::Local>(kept.value).instant(here), zone, zone).date;
    auto wall =
        model::WallTime::from_fields(day, first.wall.hour, first.wall.minute, first.wall.second);
    if (wall) start = model::Moment{model::Local{*wall, first.zone}};
  } else {
    start = model::Moment{kept.date()};
  }
  const std::vector<model::EventData> events(copy.events.begin(), copy.events.end());
  if (!start || !series::has_occurrence(events, *start, here)) return std::nullopt;
  return series::occurrence(events, *start, here);
}

asio::awaitable<Result<Occurred>> occurrences(const Api& api,
                                              const std::vector<OccurrenceWrite>& writes,
                                              std::optional<std::string> initial_key,
                                              const Copy& series, const NewCopy& copy,
                                              model::Zone fallback) {
  Occurred out;
  for (const OccurrenceWrite& write : writes) {
    auto found = co_await instance(api, series, *write.recurrence_id);
    // A date answered alone that cannot be written is counted; the other dates still go.
    auto missed = [&](std::string_view why) {
      spdlog::warn("Microsoft 365 did not take the answer of one date: {}", why);
      ++out.unwritten;
    };
    if (!found) {
      if (write.answered) {
        missed(found.error().text());
        continue;
      }
      if (found.error().kind() == Error::Kind::NotFound) continue;
      co_return std::unexpected(std::move(found).error());
    }
    // Only the first write may use the key the caller read; later ones read their own.
    std::optional<std::string> key = std::exchange(initial_key, std::nullopt);
    if (!key) key = found->second;
    if (!key)
      co_return std::unexpected(Error::other(
          "Microsoft 365 listed an occurrence of this meeting without its change key."));
    const std::string path = fmt::format("/me/events/{}", encode(found->first));
    std::vector<std::string> headers;
    headers.push_back("If-Match: " + if_match(*key));
    Result<Reply> sent;
    if (write.event) {
      VOREL_CO_ASSIGN(json body,
                      event_body(*write.event, copy.answer_for(*write.event, fallback), fallback));
      body.erase("recurrence");
      sent = co_await api.request("PATCH", path, std::move(headers), &body);
    } else {
      sent = co_await api.request("DELETE", path, std::move(headers), nullptr);
      if (sent && sent->status == 404) continue;
    }
    if (write.answered && (!sent || (sent->status != 412 && !ok(sent->status)))) {
      missed(sent ? api.failure(sent->status, sent->body).text() : sent.error().text());
      continue;
    }
    if (!sent) co_return std::unexpected(std::move(sent).error());
    if (sent->status == 412) co_return Occurred{Outcome::Changed, out.unwritten};
    if (!ok(sent->status)) co_return std::unexpected(api.failure(sent->status, sent->body));
  }
  co_return out;
}

asio::awaitable<Result<Made>> create(const Api& api, std::string_view calendar,
                                     const NewCopy& copy) {
  const model::Zone zone = api.local_zone();
  const model::EventData* master = copy.master();
  const model::EventData* sent =
      master ? master : (copy.events.empty() ? nullptr : &copy.events[0]);
  if (!sent) co_return std::unexpected(Error::other("The invitation has no event to add."));
  VOREL_CO_ASSIGN(json body, event_body(*sent, copy.answer, zone));
  body["transactionId"] = transaction_id(calendar, copy.uid);
  const std::string goid = global_object_id(copy.uid);
  body["singleValueExtendedProperties"] = {
      {{"id", "Binary {6ED8DA90-450B-101B-98DA-00AA003F1305} Id 0x0003"}, {"value", goid}},
      {{"id", "Binary {6ED8DA90-450B-101B-98DA-00AA003F1305} Id 0x0023"}, {"value", goid}}};
  VOREL_CO_ASSIGN(Reply reply,
                  co_await api.request(
                      "POST", fmt::format("/me/calendars/{}/events", encode(calendar)), {}, &body));
  if (!ok(reply.status)) co_return std::unexpected(api.failure(reply.status, reply.body));
  if (!reply.body.is_object() || !reply.body.contains("id") || !reply.body["id"].is_string())
    co_return std::unexpected(Error::other("Microsoft 365 returned no id for the new event."));
  std::string id = reply.body["id"].get<std::string>();
  if (!master || !master->recurrence) co_return Made{std::move(id)};
  const Copy series{id, *master, std::nullopt, compact(reply.body)};
  const std::vector<model::EventData> dated = copy.answered_dates(zone);
  const std::vector<OccurrenceWrite> writes = occurrence_writes(*master, copy, dated);
  VOREL_CO_ASSIGN(Occurred done,
                  co_await occurrences(api, writes, std::nullopt, series, copy, zone));
  co_return Made{std::move(id), done.outcome == Outcome::Done, done.unwritten};
}

asio::awaitable<Result<Occurred>> replace(const Api& api, const Copy& stored, const NewCopy& copy,
                                          std::span<const Copy> items) {
  const model::Zone zone = api.local_zone();
  if (!stored.change_key)
    co_return std::unexpected(Error::other(
        "Vorel hasn't read this copy back from Microsoft 365 yet. Try again in a minute."));
  const bool series = stored.event.recurrence.has_value();
  const model::EventData* master = copy.master();
  std::vector<OccurrenceWrite> writes;
  const std::vector<model::EventData> dated = copy.answered_dates(zone);
  if (series) writes = occurrence_writes(master ? *master : stored.event, copy, dated);
  // An exception kept at a start the newer series no longer has would keep its old time and
  // answer in place of that date's occurrence: it takes the new occurrence, or goes.
  std::vector<model::EventData> moved;
  moved.reserve(items.size());
  if (series && master && master->recurrence) {
    const std::vector<model::EventData> events(copy.events.begin(), copy.events.end());
    for (const Copy& item : items) {
      const auto& kept = item.event.recurrence_id;
      if (!kept || series::has_occurrence(events, *kept, zone)) continue;
      auto occurrence = moved_to(copy, *kept, zone);
      if (occurrence) moved.push_back(std::move(*occurrence));
      writes.push_back({&*kept, occurrence ? &moved.back() : nullptr});
    }
  }
  const model::EventData* sent = master;
  if (!sent && !copy.events.empty() && !series) sent = &copy.events[0];
  std::optional<std::string> initial = stored.change_key;
  if (sent) {
    VOREL_CO_ASSIGN(json body, event_body(*sent, copy.answer, zone));
    // Named, not braced in the call: GCC cannot keep an initializer list across a suspension.
    std::vector<std::string> headers;
    headers.push_back("If-Match: " + if_match(*stored.change_key));
    const std::string path = fmt::format("/me/events/{}", encode(stored.remote_id));
    VOREL_CO_ASSIGN(Reply reply, co_await api.request("PATCH", path, std::move(headers), &body));
    if (reply.status == 412) co_return Occurred{Outcome::Changed};
    if (!ok(reply.status)) co_return std::unexpected(api.failure(reply.status, reply.body));
    initial.reset();
  }
  co_return co_await occurrences(api, writes, std::move(initial), stored, copy, zone);
}

asio::awaitable<Result<bool>> remove(const Api& api, const Part& target) {
  auto id = co_await target_id(api, target);
  if (!id) {
    if (id.error().kind() == Error::Kind::NotFound) co_return false;
    co_return std::unexpected(std::move(id).error());
  }
  const std::string path = fmt::format("/me/events/{}", encode(*id));
  VOREL_CO_ASSIGN(Reply check,
                  co_await api.request("GET", path + "?$select=isCancelled", {}, nullptr));
  if (graph_gone(check.status, check.body)) co_return false;
  if (!ok(check.status)) co_return std::unexpected(api.failure(check.status, check.body));
  VOREL_CO_ASSIGN(Reply reply, co_await api.request("DELETE", path, {}, nullptr));
  if (ok(reply.status) || reply.status == 404) co_return true;
  co_return std::unexpected(api.failure(reply.status, reply.body));
}

}  // namespace add

}  // namespace vorel::calendar::sources::graph
