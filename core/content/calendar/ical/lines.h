// The reader's own light form of an iCalendar text: components, properties and parameters as
// views into the text, linked in document order. A calendar feed holds hundreds of thousands of
// lines; the line editor's tree keeps each one as owned strings for writing back, which costs
// more to build and free than reading the events does. `lex` reads a text into this form
// directly and gives up (none) on anything the editor would not read as complete, well-nested
// text within its limits; `lower` gives the same form for the editor's tree, so that both paths
// share one set of reading rules. Names are kept as written: compare them ignoring ASCII case.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/content/calendar/ical/ical.h"

namespace vorel::calendar::ical {

// Whether a name as written is `upper` (upper-case ASCII) ignoring ASCII case; the same answer
// as text::ascii_iequals, inline, since the reader compares names all the time.
inline bool is_name(std::string_view name, std::string_view upper) {
  if (name.size() != upper.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c) != upper[i]) return false;
  }
  return true;
}

struct ParamView {
  std::string_view name;
  std::span<const std::string_view> values;  // enclosing double quotes removed
};

struct PropView {
  std::string_view name;
  std::span<const ParamView> params;
  std::string_view value;  // as after the colon: not unescaped, not trimmed

  bool is(std::string_view upper_name) const { return is_name(name, upper_name); }
};

inline constexpr uint32_t kNoIndex = UINT32_MAX;

struct Lines {
  struct Comp {
    std::string_view name;  // the BEGIN line's value, trimmed
    uint32_t first_prop = kNoIndex;
    uint32_t first_child = kNoIndex;
    uint32_t next_sibling = kNoIndex;
    bool nested_too_deep = false;  // as Component::nested_too_deep
  };
  std::vector<Comp> comps;
  std::vector<PropView> props;
  std::vector<uint32_t> next_prop;  // per prop, its next sibling prop
  std::vector<ParamView> params;
  std::vector<std::string_view> values;
  // The root's VCALENDARs, in document order.
  std::vector<uint32_t> calendars;
  // Read by outline(): per root VCALENDAR, where each VEVENT right inside it stands in the text
  // (from its BEGIN line to past its END line's break), in document order.
  struct Range {
    uint32_t begin = 0;
    uint32_t size = 0;
  };
  std::vector<std::vector<Range>> events;
  // The unfolded texts of folded lines, which the views point into.
  std::deque<std::string> texts;
};

// Whether both read the same: the same components (marked alike for nesting too deep),
// properties, parameters and values in the same order, names compared ignoring ASCII case.
bool same_reading(const Lines& a, const Lines& b);

// One component of a Lines.
class CompRef {
 public:
  CompRef(const Lines& lines, uint32_t index) : lines_(&lines), index_(index) {}

  std::string_view name() const { return lines_->comps[index_].name; }
  bool is(std::string_view upper_name) const { return is_name(name(), upper_name); }
  bool nested_too_deep() const { return lines_->comps[index_].nested_too_deep; }
  // The first direct property of that name (ASCII case ignored).
  const PropView* prop(std::string_view upper_name) const;
  template <class F>
  void each_prop(F&& f) const {
    for (uint32_t i = lines_->comps[index_].first_prop; i != kNoIndex; i = lines_->next_prop[i])
      f(lines_->props[i]);
  }
  template <class F>
  void each_child(F&& f) const {
    for (uint32_t i = lines_->comps[index_].first_child; i != kNoIndex;
         i = lines_->comps[i].next_sibling)
      f(CompRef(*lines_, i));
  }
  const Lines& lines() const { return *lines_; }
  uint32_t index() const { return index_; }

 private:
  const Lines* lines_;
  uint32_t index_;
};

// Blank lines right before a folded continuation, which some producers write and other readers
// fold away with the break: the text without them, or none when it has none. Both ways of
// reading take them out first.
std::optional<std::string> without_blank_folds(std::string_view input);

// The text read as the editor reads it (blank lines before folded continuations already
// removed); none when it holds a component left open, an END that does not close the innermost
// open component, an END without a name, or goes past the editor's default limits. The views
// point into `text`, which must outlive the result.
std::optional<Lines> lex(std::string_view text);
// lex without the VEVENTs right inside each root VCALENDAR, which are checked as lex checks
// everything but only located (Lines::events), so that a feed's events can be read one at a
// time: the calendars' own lines and their other components are kept. When reading stopped at
// one of the editor's limits, `past_limit` (if given) gets the editor's own reason.
std::optional<Lines> outline(std::string_view text, std::optional<Error>* past_limit = nullptr);
// The calendars the editor gives for any text (blank lines before folded continuations already
// removed), without its tree: read once; when that left a component without its END, the text
// with END lines made there, as the editor repairs it, read again and taken when it holds a
// calendar within the limits. Only what is inside the root VCALENDARs is kept. Fails with the
// editor's reason when the first reading stops at a limit.
Result<Lines> mend(std::string_view text);
// One located VEVENT read into `out`, its buffers reused: the component is out.comps[0].
bool lex_event(std::string_view text, Lines& out);

// The same form for components already read; views point into them. `calendars` lists those
// named VCALENDAR.
Lines lower(std::span<const Component> roots);
// One property; the views point into it and into the vectors here, whose buffers stay put when
// this moves.
struct LoweredProp {
  std::vector<std::string_view> values;
  std::vector<ParamView> params;
  PropView view;
};
LoweredProp lower(const Prop& prop);

// The readers of ical.h over views.
std::vector<Value> values(const PropView& prop);
// The same values handed to `f` one by one as they are read: a value takes a few hundred bytes,
// so a list of thousands is not held whole.
void each_value(const PropView& prop, const std::function<void(Value&&)>& f);
// values(prop).front(), without the list.
Value first_value(const PropView& prop);
std::optional<std::string> text(const PropView& prop);
std::optional<std::string> param_text(std::span<const ParamView> params, std::string_view name);
// Whether the first parameter of that name, trimmed, is `upper_value` ignoring ASCII case.
bool param_is(std::span<const ParamView> params, std::string_view name,
              std::string_view upper_value);
std::optional<model::Person> person(const PropView& prop);
std::optional<model::Moment> moment(const PropView& prop, const Value& value, ZoneContext& zones);
std::vector<Observance> observances(CompRef vtimezone);

}  // namespace vorel::calendar::ical
