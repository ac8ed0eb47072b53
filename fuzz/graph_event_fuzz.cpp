// Feeds arbitrary text to the Graph event reader: it must never crash, a record read from text
// must read the same again from its compact form, and mapping any record must end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/data/calendar/tz/tz.h"
#include "core/protocols/calendar/sources/graph/graph_event.h"

using namespace vorel::calendar::sources::graph;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const json value = json::parse(text.begin(), text.end(), nullptr, false);
  auto record = read_event_text(text);
  if (record && !value.is_discarded()) {
    // What the sync stores is the compact form; reading it back gives the same record.
    auto again = read_event_text(compact(value));
    if (!again || !(*again == *record)) __builtin_trap();
  }
  if (!value.is_discarded()) {
    if (auto item = read_event(value)) {
      static const vorel::calendar::model::Zone here =
          vorel::calendar::tz::zone("Europe/Amsterdam").value_or(vorel::calendar::model::Zone{});
      const std::string me[] = {"me@example.com"};
      (void)event(*item, item->ical_uid.value_or("uid"), &*item, me, here);
      if (item->recurrence)
        for (bool all_day : {false, true}) (void)rrule(*item->recurrence, all_day, here);
    }
  }
  (void)unpack_uid(text);
  return 0;
}
