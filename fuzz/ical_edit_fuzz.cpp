// Feeds arbitrary text to the iCalendar editor: whatever it reads must write back byte for byte
// (also when a limit stops the reading), and adding the missing END lines must give a text that
// reads again with none missing, unless something nested past the depth.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/calendar/ical_edit/ical_edit.h"

namespace {

using vorel::calendar::ical_edit::Component;
using vorel::calendar::ical_edit::Limits;
using vorel::calendar::ical_edit::Node;
using vorel::calendar::ical_edit::Object;

bool has_lone_cr(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return true;
  return false;
}

// Whether a component went past the depth: the lines kept unread for it hold BEGIN lines that
// closing does not answer, so the closed text may still leave something open.
bool too_deep(const std::vector<Node>& nodes) {
  for (const Node& n : nodes)
    if (const Component* c = n.component(); c && (c->nested_too_deep || too_deep(c->children)))
      return true;
  return false;
}

void check(std::string_view text, const Limits& limits) {
  const Object object = Object::parse(text, limits);
  if (to_string(object) != text) __builtin_trap();
  object.event("", std::nullopt);
  const std::optional<std::string> closed = object.closed();
  if (!closed) return;
  const Object again = Object::parse(*closed, limits);
  // A lone CR that a new line's fold or break lands after reads back as part of the break, so
  // names holding one may not match their END line again.
  if (!object.cut && !again.cut && !has_lone_cr(text) && !too_deep(object.nodes) && again.closed())
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, Limits{});
  // Small limits, so that short inputs reach every way reading stops.
  check(text, Limits{.depth = 3, .line = 40, .params = 5, .components = 6, .lines = 24});
  return 0;
}
