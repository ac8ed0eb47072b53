// Feeds arbitrary text to the Google event reader and mapping: an events page read from the
// text, or the text as one event, must map without crashing, and every event that reads must
// give at most one change per item with the item's id.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/protocols/calendar/sources/google/google.h"

namespace {

using namespace vorel::calendar::sources;

void map_items(std::vector<google::json> items, bool full) {
  google::Listing listing;
  listing.items = std::move(items);
  listing.full = full;
  const Known known = {{"a", std::nullopt}, {"a_1", std::string("x")}};
  const std::string own[] = {"me@example.com"};
  const SyncBatch batch = google::batch(listing, known, {{"m", "uid"}}, own);
  if (batch.changes.size() > listing.items.size() + known.size()) __builtin_trap();
  for (const Change& c : batch.changes)
    if (const auto* u = std::get_if<Upsert>(&c); u && u->events.size() != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto page = google::read_events_page(text)) map_items(std::move(page->items), true);
  google::json value = google::json::parse(text, nullptr, false);
  if (!value.is_discarded()) {
    if (auto event = google::read_event(value)) {
      if (event->start) (void)google::moment(*event->start, vorel::calendar::model::Zone());
      (void)google::recurrence(event->recurrence, vorel::calendar::model::Zone());
    }
    map_items({value}, false);
  }
  return 0;
}
