// The Microsoft 365 calendar source: one client per account over the Graph mail client's one
// HTTP path (token, service root, throttling), sync rounds of a calendar over a window of months
// (delta or poll), series masters read in JSON batches of 20, and the changes a round hands to
// the store.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/availability/schedule.h"
#include "core/data/calendar/availability/working_hours.h"
#include "core/protocols/calendar/sources/graph/graph_event.h"
#include "core/protocols/calendar/sources/source.h"
#include "core/protocols/graph/graph.h"

namespace vorel::calendar::sources::graph {

// Dates in UTC, pages of 200 and ids that survive moves.
inline constexpr std::string_view kPrefer =
    "outlook.timezone=\"UTC\", IdType=\"ImmutableId\", odata.maxpagesize=200";
inline constexpr size_t kBatchSize = 20;
inline constexpr int kBatchAttempts = 4;

struct Reply {
  uint16_t status = 0;
  json body;  // null when the answer was empty or not JSON
};

// What the sync and the master fetch need of a client; tests put a scripted one in its place.
class Api {
 public:
  virtual ~Api() = default;
  // Every final status comes back but 401, which fails with the sign-in error; throttled answers
  // are retried first.
  virtual asio::awaitable<Result<Reply>> request(std::string_view method, std::string_view path,
                                                 std::vector<std::string> headers,
                                                 const json* body) const = 0;
  // The error a non-success answer stands for.
  virtual Error failure(uint16_t status, const json& body) const = 0;
  virtual asio::awaitable<void> sleep(std::chrono::seconds wait) const = 0;
  virtual model::Zone local_zone() const = 0;
};

class GraphCalendar final : public Api {
 public:
  GraphCalendar(vorel::graph::Graph client, model::Zone local_zone)
      : client_(std::move(client)), local_zone_(local_zone) {}

  asio::awaitable<Result<Reply>> request(std::string_view method, std::string_view path,
                                         std::vector<std::string> headers,
                                         const json* body) const override;
  Error failure(uint16_t status, const json& body) const override;
  asio::awaitable<void> sleep(std::chrono::seconds wait) const override;
  model::Zone local_zone() const override { return local_zone_; }

  const vorel::model::Account& account() const { return client_.account(); }

  // One schedule per address, in the order asked, over [start, end): "getSchedule" for each
  // group of 20. Any answer but 200 fails the whole call.
  asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      const std::vector<std::string>& addresses, model::Instant start, model::Instant end) const;
  // The mailbox's working hours, or none when Graph names no days or times.
  asio::awaitable<Result<std::optional<availability::WorkingHours>>> working_hours() const;

 private:
  vorel::graph::Graph client_;
  model::Zone local_zone_;
};

// The body of a successful GET, or the failure of any other answer.
asio::awaitable<Result<json>> get_ok(const Api& api, std::string_view path);

// Where the next round of a calendar starts.
struct Cursor {
  struct Delta {
    std::string link;
    std::string month;  // "%Y-%m" of the window the link belongs to
    std::set<std::string> masters;
    bool operator==(const Delta&) const = default;
  };
  struct Poll {
    bool operator==(const Poll&) const = default;
  };
  std::variant<Delta, Poll> value;

  // Text that does not read gives none.
  static std::optional<Cursor> read(std::string_view text);
  std::string write() const;
  bool operator==(const Cursor&) const = default;
};

// One listing: its items, the delta link of its last page, and whether it names the whole window.
struct Item {
  GraphEvent event;
  std::string raw;
};

// A listing's items, each read as its page arrives so that no page's JSON outlives it.
struct Round {
  std::vector<Item> items;
  std::optional<std::string> delta_link;
  bool full = true;
};

// Two years back and three ahead from the first of the date's month, as "YYYY-MM-DDT00:00:00Z".
std::pair<std::string, std::string> window(model::Date today);
// Every page from `first`; none when Graph refuses the listing before any item.
asio::awaitable<Result<std::optional<Round>>> pages(const Api& api, std::string first);
asio::awaitable<Result<Round>> first_round(const Api& api, const std::string& calendar,
                                           model::Date today);
asio::awaitable<Result<Round>> poll(const Api& api, const std::string& calendar, model::Date today);

// A record with its item's compact JSON, which becomes the change's raw body.
// A fetched master, or none when Graph no longer has it.
using Masters = std::map<std::string, std::optional<Item>>;

// The records of a listing's items, appended to `out`; unreadable items are logged and left out.
void parse_items(json& items, std::vector<Item>& out);
std::vector<Item> parse_items(std::vector<json> items);
std::set<std::string> masters_to_fetch(const std::vector<Item>& items,
                                       const std::set<std::string>& old_masters, bool full);
asio::awaitable<Result<Masters>> fetch_masters(const Api& api, const std::string& calendar,
                                               const std::set<std::string>& ids);

struct Batched {
  std::vector<Change> changes;
  std::set<std::string> masters;
};
Batched batch(std::vector<Item> items, Masters masters, const Known& known, bool full,
              std::span<const std::string> me, model::Zone zone,
              const std::set<std::string>& old_masters);

// Whether a single-event read says the event is gone (404, or cancelled).
bool graph_gone(uint16_t status, const json& body);

// One sync round of a calendar from its stored cursor text.
asio::awaitable<Result<SyncBatch>> read(const Api& api, const std::string& calendar,
                                        const std::optional<std::string>& cursor,
                                        const std::string& address, const Known& known,
                                        model::Date today);

// The Microsoft 365 provider behind a calendar's Source.
// One calendar of the listing as the store keeps it: id and name (empty when missing), the colour
// only when it starts with "#", owner access when it names no owner or the account's address
// (ASCII case ignored), else write when "canEdit" is true and read otherwise, shown when it is the
// default calendar. Never fails: a malformed object gives empty values.
store::calendar::RemoteCalendar remote_calendar(const json& calendar, std::string_view address);

class GraphProvider final : public Provider {
 public:
  explicit GraphProvider(GraphCalendar client) : client_(std::move(client)) {}

  asio::awaitable<Result<SyncBatch>> sync(const model::Calendar& calendar,
                                          const Known& known) override;
  asio::awaitable<Result<store::calendar::Listing>> list_calendars() override;
  asio::awaitable<Result<Created>> create(const model::Calendar& calendar,
                                          const NewCopy& copy) override;
  asio::awaitable<Result<RemoveOutcome>> remove(const model::Calendar& calendar,
                                                std::string_view remote_id) override;
  // The whole copy, an occurrence stored on its own, or one found through instance().
  asio::awaitable<Result<RemoveOutcome>> remove_target(const model::Calendar& calendar,
                                                       const rsvp::Target& target) override;
  // accept, tentativelyAccept or decline on the item `target` names, with the note and a
  // proposed time; nothing to store, the caller syncs.
  asio::awaitable<Result<Answered>> answer(const model::Calendar& calendar,
                                           const rsvp::Target& target,
                                           const rsvp::Rsvp& rsvp) override;
  // The added copy shows the answer as busy, tentative or free; it is not answered itself.
  asio::awaitable<Result<Answered>> follow(const model::Calendar& calendar,
                                           const rsvp::Target& target,
                                           const rsvp::Rsvp& rsvp) override;
  // add::replace under the stored change key: Written with nothing to store, or Changed.
  asio::awaitable<Result<ReplaceOutcome>> replace(const model::Calendar& calendar,
                                                  const rsvp::Stored& master,
                                                  std::span<const rsvp::Stored> items,
                                                  const NewCopy& copy) override;
  asio::awaitable<Result<std::optional<availability::WorkingHours>>> working_hours() override {
    return client_.working_hours();
  }
  asio::awaitable<Result<std::vector<availability::Schedule>>> free_busy(
      std::vector<std::string> addresses, model::Instant start, model::Instant end) override {
    co_return co_await client_.free_busy(addresses, start, end);
  }

  const GraphCalendar& client() const { return client_; }

 private:
  GraphCalendar client_;
};

}  // namespace vorel::calendar::sources::graph
