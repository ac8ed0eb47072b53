// The item writes of one sync batch, made inside the caller's write transaction. A series whose
// stored rows are exactly the events an item just wrote is placed from those events at once;
// every other series the batch touches is read back and placed once, when the batch finishes,
// rather than after every item (a series whose overrides arrive as items of their own would
// otherwise be placed again for each of them). Until finish() succeeds those series' occurrence
// rows are stale, and nothing else may write the calendar's events.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/data/store/calendar/calendar.h"

namespace vorel::store::calendar {

class ItemBatch {
 public:
  ItemBatch(Connection& conn, CalendarId calendar, const Horizon& horizon);
  ~ItemBatch();
  ItemBatch(ItemBatch&&) noexcept;

  // apply_item without its rebuild.
  Result<bool> apply(std::string_view remote_id, const std::optional<std::string>& etag,
                     std::span<const EventData> events, const std::optional<std::string>& blob);
  // remove_item without its rebuild.
  Result<bool> remove(std::string_view remote_id, bool item_only);
  // Places every touched series again, in ascending UID order; the first failure ends it.
  Result<void> finish();

 private:
  Connection& conn_;
  CalendarId calendar_;
  Horizon horizon_;
  std::set<std::string, std::less<>> pending_;  // series to read back and place in finish()
  // The batch's insert statements, held from first use to its end rather than fetched from the
  // connection's cache for every row.
  struct Held;
  std::unique_ptr<Held> held_;
  // Whether the calendar held no event when the batch applied its first item; unknown before.
  // If it held none, an item or UID the batch has not written since has no rows to count.
  std::optional<bool> empty_at_start_;
  std::unordered_set<std::string> touched_items_;
  std::unordered_set<std::string> touched_uids_;
};

}  // namespace vorel::store::calendar
