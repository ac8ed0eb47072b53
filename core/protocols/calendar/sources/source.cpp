// The dispatch from a calendar to its provider, and the shared records' helpers.
#include "core/protocols/calendar/sources/source.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "core/data/calendar/series/series.h"

namespace vorel::calendar::sources {

const model::EventData* NewCopy::master() const {
  for (const auto& e : events)
    if (!e.recurrence_id) return &e;
  return nullptr;
}

std::vector<const model::EventData*> NewCopy::overrides() const {
  std::vector<const model::EventData*> out;
  for (const auto& e : events)
    if (e.recurrence_id) out.push_back(&e);
  return out;
}

std::optional<CopyAnswer> NewCopy::answer_at(const std::optional<model::Moment>& recurrence_id,
                                             model::Zone here) const {
  if (recurrence_id)
    for (const OccurrenceAnswer& o : occurrences)
      if (o.at.names(*recurrence_id, here)) return o.answer;
  return answer;
}

std::optional<CopyAnswer> NewCopy::answer_for(const model::EventData& event,
                                              model::Zone here) const {
  return answer_at(event.recurrence_id, here);
}

std::vector<model::EventData> NewCopy::answered_dates(model::Zone here) const {
  std::vector<model::EventData> out;
  if (occurrences.empty()) return out;
  const std::vector<model::EventData> all(events.begin(), events.end());
  for (const OccurrenceAnswer& o : occurrences) {
    const bool overridden = std::ranges::any_of(all, [&](const model::EventData& e) {
      return e.recurrence_id && e.recurrence_id->names(o.at, here);
    });
    if (overridden) continue;
    if (auto placed = series::occurrence(all, o.at, here)) out.push_back(std::move(*placed));
  }
  return out;
}

CopyAnswer copy_answer(rsvp::Answer answer) {
  switch (answer) {
    case rsvp::Answer::Accept:
      return CopyAnswer::Accept;
    case rsvp::Answer::Tentative:
      return CopyAnswer::Tentative;
    case rsvp::Answer::Decline:
      return CopyAnswer::Decline;
  }
  return CopyAnswer::Accept;
}

rsvp::Answer rsvp_answer(CopyAnswer answer) {
  switch (answer) {
    case CopyAnswer::Accept:
      return rsvp::Answer::Accept;
    case CopyAnswer::Tentative:
      return rsvp::Answer::Tentative;
    case CopyAnswer::Decline:
      return rsvp::Answer::Decline;
  }
  return rsvp::Answer::Accept;
}

std::vector<Change> vanished(const Known& known, const std::set<std::string>& seen) {
  std::vector<Change> out;
  for (const auto& [remote_id, etag] : known)
    if (!seen.contains(remote_id)) out.emplace_back(Remove{remote_id, Removal::Vanished});
  return out;
}

std::string row_key(const model::EventData& event) {
  return event.recurrence_id ? store::calendar::moment_text(*event.recurrence_id) : std::string();
}

std::vector<model::EventData> one_per_row(std::string_view item,
                                          std::vector<model::EventData> events) {
  std::vector<model::EventData> out;
  out.reserve(events.size());
  std::map<std::string, std::size_t> rows;
  for (model::EventData& event : events) {
    const auto [row, fresh] = rows.try_emplace(row_key(event), out.size());
    if (fresh) {
      out.push_back(std::move(event));
      continue;
    }
    spdlog::warn(
        "{} has two events with {}; keeping the one with the higher SEQUENCE, else the first", item,
        row->first.empty() ? "no recurrence id" : "the recurrence id " + row->first);
    model::EventData& kept = out[row->second];
    if (event.sequence > kept.sequence) kept = std::move(event);
  }
  return out;
}

namespace {

constexpr std::string_view kFeedCalendar = "A subscribed calendar is read-only.";
constexpr std::string_view kFeedEvent =
    "This event is in a subscribed calendar, which is read-only.";

std::vector<availability::Schedule> not_supported(std::vector<std::string> addresses) {
  std::vector<availability::Schedule> out;
  out.reserve(addresses.size());
  for (std::string& address : addresses)
    out.push_back({std::move(address), availability::Unknown{}});
  return out;
}

}  // namespace

asio::awaitable<Result<Answered>> Provider::answer(const model::Calendar&, const rsvp::Target&,
                                                   const rsvp::Rsvp&) {
  co_return std::unexpected(Error::other("This calendar can't answer invitations."));
}

asio::awaitable<Result<ReplaceOutcome>> Provider::replace(const model::Calendar&,
                                                          const rsvp::Stored&,
                                                          std::span<const rsvp::Stored>,
                                                          const NewCopy&) {
  co_return std::unexpected(Error::other("This calendar can't update a copy of a meeting."));
}

asio::awaitable<Result<RemoveOutcome>> Provider::remove_target(const model::Calendar& calendar,
                                                               const rsvp::Target& target) {
  if (!std::holds_alternative<rsvp::Whole>(target.occurrence))
    co_return std::unexpected(
        Error::other("This calendar can't remove one occurrence of a meeting."));
  co_return co_await remove(calendar, target.stored.remote_id);
}

asio::awaitable<Result<Answered>> Provider::follow(const model::Calendar& calendar,
                                                   const rsvp::Target& target,
                                                   const rsvp::Rsvp& rsvp) {
  co_return co_await answer(calendar, target, rsvp);
}

asio::awaitable<Result<std::vector<availability::Schedule>>> Provider::free_busy(
    std::vector<std::string> addresses, model::Instant, model::Instant) {
  co_return not_supported(std::move(addresses));
}

asio::awaitable<Result<SyncBatch>> Source::sync(const model::Calendar& calendar,
                                                const Known& known) {
  co_return co_await provider_->sync(calendar, known);
}

asio::awaitable<Result<store::calendar::Listing>> Source::list_calendars() {
  co_return co_await provider_->list_calendars();
}

asio::awaitable<Result<Created>> Source::create(const model::Calendar& calendar,
                                                const NewCopy& copy) {
  if (kind_ == Kind::Webcal) co_return std::unexpected(Error::other(std::string(kFeedCalendar)));
  co_return co_await provider_->create(calendar, copy);
}

asio::awaitable<Result<RemoveOutcome>> Source::remove(const model::Calendar& calendar,
                                                      std::string_view remote_id) {
  if (kind_ == Kind::Webcal) co_return std::unexpected(Error::other(std::string(kFeedEvent)));
  co_return co_await provider_->remove(calendar, remote_id);
}

asio::awaitable<Result<RemoveOutcome>> Source::remove(const model::Calendar& calendar,
                                                      const rsvp::Target& target) {
  if (kind_ == Kind::Webcal) co_return std::unexpected(Error::other(std::string(kFeedEvent)));
  co_return co_await provider_->remove_target(calendar, target);
}

asio::awaitable<Result<std::optional<availability::WorkingHours>>> Source::working_hours() {
  if (kind_ != Kind::Graph) co_return std::nullopt;
  co_return co_await provider_->working_hours();
}

asio::awaitable<Result<std::vector<std::string>>> Source::own_addresses() {
  co_return co_await provider_->own_addresses();
}

asio::awaitable<Result<Answered>> Source::answer(const model::Calendar& calendar,
                                                 const rsvp::Target& target,
                                                 const rsvp::Rsvp& rsvp) {
  if (kind_ == Kind::Webcal)
    co_return std::unexpected(Error::other(
        "This event is in a subscribed calendar, which is read-only, so it can't be answered."));
  co_return co_await provider_->answer(calendar, target, rsvp);
}

asio::awaitable<Result<Answered>> Source::follow(const model::Calendar& calendar,
                                                 const rsvp::Target& target,
                                                 const rsvp::Rsvp& rsvp) {
  if (kind_ != Kind::Graph) co_return co_await answer(calendar, target, rsvp);
  co_return co_await provider_->follow(calendar, target, rsvp);
}

asio::awaitable<Result<ReplaceOutcome>> Source::replace(const model::Calendar& calendar,
                                                        const rsvp::Stored& master,
                                                        std::span<const rsvp::Stored> items,
                                                        const NewCopy& copy) {
  if (kind_ == Kind::Webcal) co_return std::unexpected(Error::other(std::string(kFeedCalendar)));
  co_return co_await provider_->replace(calendar, master, items, copy);
}

asio::awaitable<Result<std::vector<availability::Schedule>>> Source::free_busy(
    std::vector<std::string> addresses, model::Instant start, model::Instant end) {
  if (kind_ == Kind::CalDav || kind_ == Kind::Webcal) co_return not_supported(std::move(addresses));
  co_return co_await provider_->free_busy(std::move(addresses), start, end);
}

std::optional<Source::Kind> source_kind(model::CalendarSource source,
                                        std::optional<vorel::model::AccountKind> account) {
  using model::CalendarSource;
  switch (source) {
    case CalendarSource::Webcal:
      return Source::Kind::Webcal;
    case CalendarSource::Graph:
    case CalendarSource::Google:
    case CalendarSource::CalDav:
      break;
    case CalendarSource::Local:
    case CalendarSource::System:
      return std::nullopt;
  }
  if (!account) return std::nullopt;
  switch (*account) {
    case vorel::model::AccountKind::Graph:
      return Source::Kind::Graph;
    case vorel::model::AccountKind::Gmail:
      return Source::Kind::Google;
    case vorel::model::AccountKind::Imap:
      return Source::Kind::CalDav;
  }
  return std::nullopt;
}

}  // namespace vorel::calendar::sources
