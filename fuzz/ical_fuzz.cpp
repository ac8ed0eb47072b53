// Feeds arbitrary text to the iCalendar reader: it must end, never crash, and give only spans
// whose ends do not come before their starts on the same clock; its straight reading of the text
// must take exactly the texts the line editor reads whole, and see in them what the editor sees;
// its repair of any other text must give what the editor's repair gives.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "core/content/calendar/ical/ical.h"
#include "core/content/calendar/ical/lines.h"

namespace {

using namespace vorel::calendar;

void check_span(const model::Span& span) {
  if (const auto* d = std::get_if<model::Span::AllDay>(&span.value)) {
    if (d->end < d->start) __builtin_trap();
    return;
  }
  const auto& t = std::get<model::Span::Timed>(span.value);
  if (t.start.zone == t.end.zone && t.end.wall < t.start.wall) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = ical::read_all(text, {"me@example.com"});
  if (read) {
    for (const ical::Sent& s : *read) {
      if (s.event.uid.empty()) __builtin_trap();
      check_span(s.event.span);
    }
  }
  const auto unblanked = ical::without_blank_folds(text);
  const auto lexed = ical::lex(unblanked ? std::string_view(*unblanked) : text);
  const ical::Parsed parsed = ical::parse(text);
  if (lexed.has_value() != (parsed.complete && !parsed.cut)) __builtin_trap();
  if (lexed && !ical::same_reading(*lexed, ical::lower(parsed.calendars))) __builtin_trap();
  // The outline checks what lex checks, and stops at a limit only where the editor does.
  std::optional<vorel::Error> past_limit;
  const auto outlined = ical::outline(unblanked ? std::string_view(*unblanked) : text, &past_limit);
  if (outlined.has_value() != lexed.has_value()) __builtin_trap();
  if (past_limit && (!parsed.cut || parsed.cut->text() != past_limit->text())) __builtin_trap();
  // The repair over the straight reading gives the editor's repaired calendars, or stops where
  // and why the editor's first reading stops.
  const auto mended = ical::mend(unblanked ? std::string_view(*unblanked) : text);
  if (mended.has_value() == parsed.cut.has_value()) __builtin_trap();
  if (!mended && mended.error().text() != parsed.cut->text()) __builtin_trap();
  if (mended && !ical::same_reading(*mended, ical::lower(ical::calendars(text)))) __builtin_trap();
  ical::method(text);
  ical::producer(text);
  return 0;
}
