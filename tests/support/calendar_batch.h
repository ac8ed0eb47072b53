// Stores one sync run's batch the way the calendar sync does: every removal, then every upsert,
// then the cursor, in one write.
#pragma once

#include <map>
#include <string>

#include "core/data/calendar/series/series.h"
#include "core/data/store/calendar/calendar.h"
#include "core/data/store/calendar/item_batch.h"
#include "core/data/store/db/store.h"
#include "core/protocols/calendar/sources/source.h"

namespace vorel::testing {

// Each upserted item with whether the store wrote it (false: its version was stored already).
inline Result<std::map<std::string, bool>> apply_batch(const store::Store& store,
                                                       calendar::model::CalendarId calendar,
                                                       const calendar::sources::SyncBatch& batch,
                                                       const calendar::series::Horizon& horizon) {
  using namespace calendar::sources;
  std::map<std::string, bool> written;
  auto done = store.write([&](store::Connection& c) -> Result<void> {
    store::calendar::ItemBatch items(c, calendar, horizon);
    for (const auto& change : batch.changes)
      if (const auto* gone = std::get_if<Remove>(&change))
        VOREL_TRY(items.remove(gone->remote_id, gone->removal == Removal::Vanished));
    for (const auto& change : batch.changes)
      if (const auto* up = std::get_if<Upsert>(&change)) {
        VOREL_ASSIGN(bool wrote, items.apply(up->remote_id, up->etag, up->events, std::nullopt));
        written[up->remote_id] = wrote;
      }
    VOREL_TRY(items.finish());
    return store::calendar::set_calendar_cursor(c, calendar, batch.cursor, batch.refresh);
  });
  if (!done) return std::unexpected(std::move(done).error());
  return written;
}

}  // namespace vorel::testing
