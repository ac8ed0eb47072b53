// A line-preserving model of one iCalendar text: read it, change a few properties, write it back
// with every untouched line exactly as it came (case, parameter order and quoting, folding, line
// breaks, and the lines that do not read as properties). It never expands, converts or fails;
// the full reading into events is built on top of it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/error/error.h"
#include "core/data/calendar/model/time.h"

namespace vorel::calendar::ical_edit {

// One parameter of a property line.
struct Param {
  // ASCII letters upper-cased.
  std::string name;
  // The values with their enclosing double quotes removed.
  std::vector<std::string> values;
  // The parameter exactly as read (name, "=", values with their quotes, no leading ";"); absent
  // on parameters written by set_param, which are then written from name and values.
  std::optional<std::string> raw;

  bool is(std::string_view name) const;
  bool operator==(const Param&) const = default;
};

// One property: name, parameters and the value as it stood after the colon (not unescaped, not
// trimmed). Equality is byte-exact, raw parameter texts included; edits use it to tell whether a
// line changed.
struct Prop {
  // ASCII letters upper-cased.
  std::string name;
  std::vector<Param> params;
  std::string value;

  // A prop with the name upper-cased, no parameters and the value as given.
  static Prop make(std::string_view name, std::string value);
  // make() with the text escaped as an iCalendar TEXT value.
  static Prop text_value(std::string_view name, std::string_view text);
  // A date or time property: a date with VALUE=DATE; a time in the zone named exactly "UTC" with
  // a trailing "Z"; a floating time bare; a time in any other zone with its IANA name as TZID.
  static Prop moment(std::string_view name, const model::Moment& moment);

  bool is(std::string_view name) const;
  // The value unescaped as TEXT.
  std::string text() const;
  // The first value of the first parameter of that name (ASCII case ignored); none when there is
  // no such parameter or it has no values.
  std::optional<std::string> param(std::string_view name) const;
  // Sets the parameter to the one value. An existing parameter of that name that already holds
  // exactly that value is left as read; otherwise it is replaced in place (losing its raw text),
  // or a new one is appended.
  void set_param(std::string_view name, std::string value);
  Prop with_param(std::string_view name, std::string value) &&;
  void remove_param(std::string_view name);
  // The address of a "mailto:" value (ASCII case ignored, white space trimmed); none for any
  // other value.
  std::optional<std::string> address() const;

  bool operator==(const Prop&) const = default;
};

// The bytes a line was read from.
struct Raw {
  // All its physical lines with the line breaks between them.
  std::string source;
  // The break after its last physical line: "\r\n", "\n", or "" at the end of a text.
  std::string ending;

  bool operator==(const Raw&) const = default;
};

// One logical line. Whoever changes a line's prop must drop its raw when the prop now differs,
// or the old bytes are written instead of the change.
struct Line {
  // Absent for a line that does not read as a property.
  std::optional<Prop> prop;
  // Present on every line parse() produced, absent on lines made or changed by edits. When
  // present it is what gets written.
  std::optional<Raw> raw;

  bool operator==(const Line&) const = default;
};

struct Node;

// Copying and destroying a component go down its nesting; parse() never nests deeper than
// Limits::depth, and reading, writing and lookups use no recursion at all.
struct Component {
  // The BEGIN line's value, trimmed and with ASCII letters upper-cased.
  std::string name;
  Line begin;
  // Property lines and sub-components in document order, without BEGIN and END.
  std::vector<Node> children;
  // Absent when the text had no END line for it.
  std::optional<Line> end;
  // Set when a component inside it went past Limits::depth: that component's lines, up to its
  // END, are kept in the innermost open one as lines without a prop.
  bool nested_too_deep = false;

  // An empty component with new BEGIN and END lines; the name upper-cased.
  static Component make(std::string_view name);

  // The prop of the first child line of that name (ASCII case ignored).
  const Prop* prop(std::string_view name) const;
  // The props of every child line of that name, in order (ATTENDEE, EXDATE and the like).
  std::vector<const Prop*> props(std::string_view name) const;
  // Gives the first line of that name the value (its raw text stays when the value is the one it
  // had), or adds a new line when there is none.
  void set(std::string_view name, std::string value);
  // set() with the text escaped as an iCalendar TEXT value.
  void set_text(std::string_view name, std::string_view text);
  // Adds a new line after the last child line, ahead of trailing sub-components (VALARMs).
  void add(Prop prop);
  // Appends the node at the end of the children.
  void push(Node node);
  // Removes every child line of that name; unreadable lines and sub-components stay. Answers how
  // many went.
  std::size_t remove(std::string_view name);
  // Adds an EXDATE with the value, carrying a copy of every parameter of the first DTSTART.
  void add_exdate(std::string value);
  // Runs edit on every child line of that name whose prop filter accepts, dropping the raw text
  // of those the edit changed. Answers how many lines it visited.
  std::size_t update(std::string_view name, const std::function<bool(const Prop&)>& filter,
                     const std::function<void(Prop&)>& edit);
  // The children that are components, in order.
  std::vector<const Component*> components() const;
  std::vector<Component*> components();
};

// A component is held apart, so that the many lines of a text each take the size of a line and
// not that of a component with its BEGIN and END lines.
class Node {
 public:
  Node(Component component);
  Node(Line line) : v_(std::move(line)) {}
  Node(const Node& other);
  Node& operator=(const Node& other);
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node() = default;

  const Component* component() const {
    const auto* c = std::get_if<std::unique_ptr<Component>>(&v_);
    return c ? c->get() : nullptr;
  }
  Component* component() {
    auto* c = std::get_if<std::unique_ptr<Component>>(&v_);
    return c ? c->get() : nullptr;
  }
  const Line* line() const { return std::get_if<Line>(&v_); }
  Line* line() { return std::get_if<Line>(&v_); }

 private:
  std::variant<Line, std::unique_ptr<Component>> v_;
};

// How much text parse() takes in before it stops reading structure. Real calendars nest three or
// four deep and hold lines of a few kilobytes; a feed of 10,000 events has about 150,000 lines.
// The limits leave room for large feeds and inline attachments while keeping a hostile text from
// costing unbounded stack or memory: a line costs about 200 bytes of tree however short it is.
struct Limits {
  // Components open inside each other. A component past it does not stop reading: its lines are
  // kept unread and the components around it marked (Component::nested_too_deep).
  std::size_t depth = 32;
  // Bytes of one line after unfolding.
  std::size_t line = 8u << 20;
  // Parameters and parameter values together on one line.
  std::size_t params = 1'000;
  // Components in the whole text.
  std::size_t components = 100'000;
  // Logical lines in the whole text (properties, unreadable lines, BEGIN and END lines).
  std::size_t lines = 1'000'000;
  // Whether the text from a line past a limit on is kept as the last line (Object::cut); a
  // reader that never writes the object back does without the copy.
  bool keep_rest = true;
};

// Whether a component of this kind (name compared ignoring ASCII case) never holds another of
// its kind: a BEGIN of one while one is open ends the open one, left without an END line.
bool never_nests(std::string_view name);

// Where an event sits: the positions of the VCALENDARs passed on the way down from the root, and
// the VEVENT's position among its parent's nodes.
struct EventPath {
  std::vector<std::size_t> path;
  std::size_t index = 0;

  bool operator==(const EventPath&) const = default;
};

struct Object {
  // Normally one VCALENDAR; may hold several components and loose lines.
  std::vector<Node> nodes;
  // The line break of every line written anew: "\r\n" or "\n".
  std::string newline = "\r\n";
  // Set when the text went past a limit other than the depth: why reading stopped. Everything from
  // the line that went past it is then kept, unread, as one last line at the root, so writing the
  // object still gives back the text unchanged; a reader must refuse such an object with this
  // error.
  std::optional<Error> cut;

  // Reads any text; never fails.
  static Object parse(std::string_view text, const Limits& limits = {});
  // An object holding the one component, written with CR LF.
  static Object make(Component component);

  // The first root-level VCALENDAR.
  const Component* calendar() const;
  Component* calendar_mut();
  // The VEVENT of that UID (compared unescaped) inside the root or nested VCALENDARs: the master
  // (no RECURRENCE-ID) when recurrence_id is none, else the override whose RECURRENCE-ID value,
  // trimmed, equals it byte for byte.
  const Component* event(std::string_view uid, std::optional<std::string_view> recurrence_id) const;
  Component* event_mut(std::string_view uid, std::optional<std::string_view> recurrence_id);
  std::optional<EventPath> event_path(std::string_view uid,
                                      std::optional<std::string_view> recurrence_id) const;
  // Every VEVENT of that UID, master and overrides, in document order.
  std::vector<Component*> events_mut(std::string_view uid);
  // Removes the VEVENT event() would give; false when there is none.
  bool remove_event(std::string_view uid, std::optional<std::string_view> recurrence_id);
  // Inserts the component right after the master of its UID; false (the component dropped) when
  // it has no UID line or there is no such master.
  bool add_after_master(Component component);
  // The text with an END line added to every component that lacks one; none when none lacks one.
  std::optional<std::string> closed() const;
  // add_timezones() on every VCALENDAR at the root.
  void add_timezones();
};

// A VTIMEZONE for a zone a calendar defined by its own rules: the zone's name as TZID and its
// STANDARD and DAYLIGHT observances from 1970 on. None for a zone of the database, whose IANA
// name every reader knows, and for floating time.
std::optional<Component> vtimezone(model::Zone zone);
// Gives the VCALENDAR a VTIMEZONE, ahead of its other components, for every zone defined by its
// own rules that a TZID inside it names and none of its VTIMEZONEs defines, so that other
// programs can place those times too.
void add_timezones(Component& calendar);

// Escapes a text as an iCalendar TEXT value: line breaks become "\n", and ",", ";" and "\" get a
// backslash; a lone CR is dropped.
std::string escape(std::string_view text);
// Unescapes a TEXT value.
std::string unescape(std::string_view value);
// The address in a "mailto:" text, trimmed; none when the text is no mailto.
std::optional<std::string> strip_mailto(std::string_view value);

// Appends the nodes' text: raw lines as read, other lines from their props, folded at 75 octets
// and ended with newline.
void write_nodes(const std::vector<Node>& nodes, std::string_view newline, std::string& out);
void write_line(const Line& line, std::string_view newline, std::string& out);

// "%Y%m%dT%H%M%S" and "%Y%m%d": the forms of iCalendar DATE-TIME and DATE values.
std::string format_time(const model::WallTime& wall);
std::string format_date(const model::Date& date);

// The prop as one unfolded line, without a line break.
std::string to_string(const Prop& prop);
// The object's text.
std::string to_string(const Object& object);

}  // namespace vorel::calendar::ical_edit
