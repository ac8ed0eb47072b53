// The event record's JSON: our own writer, for the key order and the escaping that the stored
// bytes depend on, and a reader over nlohmann-json's SAX events, which see every key, so that
// duplicates can be refused where a document model would keep only one of them.
#include "core/data/calendar/model/json.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "core/data/calendar/model/json_keys.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::model {
namespace {

// ---- Writing ----

void put_string(std::string& out, std::string_view s) {
  // Bytes of 0x80 and above, so any UTF-8 sequence, are copied as they are, and so are '/' and
  // 0x7f. The text is not checked for valid UTF-8 here.
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// No space follows the colon, and none is written after commas elsewhere; adding one would change
// the stored bytes.
void put_key(std::string& out, std::string_view key) {
  put_string(out, key);
  out += ':';
}

void put_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

// An empty optional becomes null and its key stays in the record. Fields that must vanish when
// empty, such as master_id, are tested by the caller instead.
template <class T, class F>
void put_optional(std::string& out, const std::optional<T>& value, F&& put) {
  if (value) {
    put(out, *value);
  } else {
    out += "null";
  }
}

// The comma goes before each element but the first, so an empty vector gives "[]" with no special
// case.
template <class T, class F>
void put_list(std::string& out, const std::vector<T>& items, F&& put) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

void put_text(std::string& out, const std::string& s) { put_string(out, s); }

// A floating zone is a bare string, while a named one is an object with a single key: "Floating"
// against {"Tz":"Europe/Berlin"}. These are the two forms that read_variant takes apart again in
// read_zone.
void put_zone(std::string& out, Zone zone) {
  if (zone.is_floating()) {
    out += "\"Floating\"";
    return;
  }
  out += "{\"Tz\":";
  put_string(out, zone.name());
  out += '}';
}

// Gives for example {"wall":"2026-03-14T09:30:00","zone":"Floating"}. The wall time carries no
// offset; its zone stands beside it.
void put_local(std::string& out, const Local& local) {
  out += "{\"wall\":";
  put_string(out, wall_text(local.wall));
  out += ",\"zone\":";
  put_zone(out, local.zone);
  out += '}';
}

// The outer key names the alternative held, so that the reader knows which type to build:
// {"Date":"2026-03-14"} for a day, {"Time":{...}} for a wall time with its zone.
void put_moment(std::string& out, const Moment& moment) {
  if (const auto* d = std::get_if<Date>(&moment.value)) {
    out += "{\"Date\":";
    put_string(out, date_text(*d));
  } else {
    out += "{\"Time\":";
    put_local(out, std::get<Local>(moment.value));
  }
  out += '}';
}

// Both branches leave two objects open, the tag's and the one with start and end, and the shared
// "}}" at the bottom closes them. A new branch has to end at the same depth.
void put_span(std::string& out, const Span& span) {
  if (const auto* a = std::get_if<Span::AllDay>(&span.value)) {
    out += "{\"AllDay\":{\"start\":";
    put_string(out, date_text(a->start));
    out += ",\"end\":";
    put_string(out, date_text(a->end));
  } else {
    const auto& t = std::get<Span::Timed>(span.value);
    out += "{\"Timed\":{\"start\":";
    put_local(out, t.start);
    out += ",\"end\":";
    put_local(out, t.end);
  }
  out += "}}";
}

void put_person(std::string& out, const Person& p) {
  out += "{\"address\":";
  put_string(out, p.address);
  out += ",\"name\":";
  put_string(out, p.name);
  out += '}';
}

void put_attendee(std::string& out, const Attendee& a) {
  out += "{\"person\":";
  put_person(out, a.person);
  out += ",\"role\":";
  put_string(out, text(a.role));
  out += ",\"response\":";
  put_string(out, text(a.response));
  out += ",\"comment\":";
  put_string(out, a.comment);
  out += ",\"is_me\":";
  put_bool(out, a.is_me);
  out += '}';
}

// The trigger is tagged like a moment: {"MinutesBefore":15} holds a plain number,
// {"At":"2026-03-14T09:30:00Z"} a UTC instant. The key names must match the variants in
// read_trigger.
void put_alarm(std::string& out, const Alarm& a) {
  out += "{\"trigger\":";
  if (const auto* m = std::get_if<AlarmTrigger::MinutesBefore>(&a.trigger.value)) {
    out += "{\"MinutesBefore\":" + std::to_string(m->minutes) + "}";
  } else {
    out += "{\"At\":";
    put_string(out, instant_text(std::get<AlarmTrigger::At>(a.trigger.value).instant));
    out += '}';
  }
  out += ",\"email\":";
  put_bool(out, a.email);
  out += '}';
}

// A meeting without an id or passcode still has both keys, holding null; the two lists are written
// as "[]" when empty.
void put_meeting(std::string& out, const Meeting& m) {
  out += "{\"provider\":";
  put_string(out, text(m.provider));
  out += ",\"join_url\":";
  put_string(out, m.join_url);
  out += ",\"meeting_id\":";
  put_optional(out, m.meeting_id, put_text);
  out += ",\"passcode\":";
  put_optional(out, m.passcode, put_text);
  out += ",\"phones\":";
  put_list(out, m.phones, put_text);
  out += ",\"other_links\":";
  put_list(out, m.other_links, put_text);
  out += '}';
}

void put_period(std::string& out, const Period& p) {
  out += "{\"start\":";
  put_local(out, p.start);
  out += ",\"end\":";
  put_local(out, p.end);
  out += '}';
}

// The first three lists are written even when empty, because read_recurrence requires their keys.
void put_recurrence(std::string& out, const Recurrence& r) {
  out += "{\"rules\":";
  put_list(out, r.rules, put_text);
  out += ",\"rdates\":";
  put_list(out, r.rdates, put_moment);
  out += ",\"exdates\":";
  put_list(out, r.exdates, put_moment);
  // Written only when there are some, so records without them keep their bytes.
  if (!r.periods.empty()) {
    out += ",\"periods\":";
    put_list(out, r.periods, put_period);
  }
  // An absent length is left out altogether, not written as null, so that records without one keep
  // their bytes. read_recurrence accepts the missing key.
  if (r.length) {
    out += ",\"length\":{\"days\":" + std::to_string(r.length->days) +
           ",\"seconds\":" + std::to_string(r.length->seconds) + "}";
  }
  out += '}';
}

// The order of the calls below is the key order of the stored bytes, so moving one changes the
// output for every event, although read_event would accept any order. A key written here without a
// condition also changes the bytes of every record; one that must leave existing records alone
// needs a test like the one for master_id at the end.
void put_event(std::string& out, const EventData& e) {
  out += '{';
  put_key(out, "uid");
  put_string(out, e.uid);
  out += ',';
  put_key(out, "recurrence_id");
  put_optional(out, e.recurrence_id, put_moment);
  out += ',';
  put_key(out, "this_and_future");
  put_bool(out, e.this_and_future);
  out += ',';
  put_key(out, "span");
  put_span(out, e.span);
  out += ',';
  put_key(out, "recurrence");
  put_optional(out, e.recurrence, put_recurrence);
  out += ',';
  put_key(out, "title");
  put_string(out, e.title);
  out += ',';
  put_key(out, "location");
  put_string(out, e.location);
  out += ',';
  put_key(out, "description");
  put_string(out, e.description);
  out += ',';
  put_key(out, "description_html");
  put_bool(out, e.description_html);
  out += ',';
  put_key(out, "url");
  put_optional(out, e.url, put_text);
  out += ',';
  put_key(out, "status");
  put_string(out, text(e.status));
  out += ',';
  put_key(out, "show_as");
  put_string(out, text(e.show_as));
  out += ',';
  put_key(out, "visibility");
  put_string(out, text(e.visibility));
  out += ',';
  put_key(out, "organizer");
  put_optional(out, e.organizer, put_person);
  out += ',';
  put_key(out, "attendees");
  put_list(out, e.attendees, put_attendee);
  out += ',';
  put_key(out, "sequence");
  out += std::to_string(e.sequence);
  out += ',';
  put_key(out, "alarms");
  put_list(out, e.alarms, put_alarm);
  out += ',';
  put_key(out, "meeting");
  put_optional(out, e.meeting, put_meeting);
  out += ',';
  put_key(out, "categories");
  put_list(out, e.categories, put_text);
  out += ',';
  put_key(out, "color");
  put_optional(out, e.color, put_text);
  // Unlike the optionals above, an absent master_id writes no key at all, comma included.
  if (e.master_id) {
    out += ',';
    put_key(out, "master_id");
    put_string(out, *e.master_id);
  }
  out += '}';
}

// ---- Reading: SAX events into a small tree that keeps every member ----

struct Node {
  // Which of the members below holds the value depends on kind; the others keep their defaults. It
  // has to stay the first member, since TreeBuilder makes nodes with Node{kind}.
  enum class Kind { Null, Bool, Int, Unsigned, Float, String, Array, Object } kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  uint64_t unsigned_integer = 0;
  double real = 0;
  std::string string;
  // keys[i] belongs to items[i]. The two grow separately, the key on its own event and the value
  // once it is complete, and are equally long when the object closes.
  std::vector<std::string> keys;  // objects: in order, repeats kept
  std::vector<Node> items;        // arrays: elements; objects: the keys' values
};

// Deeper values are refused, so that no input can exhaust the stack when the tree is freed.
constexpr size_t kMaxDepth = 64;

// Turns the parser's events into a Node tree. stack_ holds the containers still open, outermost
// first; a finished value goes into the last of them, or becomes the root if none is open. For
// {"a":[1]} the object is pushed, "a" joins its keys, the array is pushed and takes 1, then is
// popped into the object's items, and the object is popped into root. A handler that returns false
// stops the parse.
class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Node{}); }
  bool boolean(bool b) override {
    Node n{Node::Kind::Bool};
    n.boolean = b;
    return add(std::move(n));
  }
  // The parser sends integers with a minus sign here and the others to number_unsigned, so readers
  // of integers must handle both kinds.
  bool number_integer(number_integer_t v) override {
    Node n{Node::Kind::Int};
    n.integer = v;
    return add(std::move(n));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Node n{Node::Kind::Unsigned};
    n.unsigned_integer = v;
    return add(std::move(n));
  }
  // Takes numbers with a fraction or exponent, and also integers too large for 64 bits. No reader
  // below accepts this kind, so 1.0 is refused where an integer is expected.
  bool number_float(number_float_t v, const string_t&) override {
    Node n{Node::Kind::Float};
    n.real = v;
    return add(std::move(n));
  }
  // The parser hands over its own buffer and allows it to be moved from, which spares a copy;
  // key() does the same.
  bool string(string_t& s) override {
    Node n{Node::Kind::String};
    n.string = std::move(s);
    return add(std::move(n));
  }
  // JSON text has no binary values, but the interface demands a handler.
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Node::Kind::Object); }
  // A key arrives only inside an object, so stack_ has an entry here. Repeats are kept without
  // complaint; read_record refuses them later, when it knows which keys matter.
  bool key(string_t& k) override {
    stack_.back().keys.push_back(std::move(k));
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Node::Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    // nlohmann's messages start with "[json.exception.parse_error.101] ".
    if (const auto at = error_.find("] ");
        error_.starts_with("[json.") && at != std::string::npos) {
      // The two extra characters are the "] " itself, so the message starts at its first word.
      error_.erase(0, at + 2);
    }
    return false;
  }

  // Empty until the outermost value is complete. The text "null" still sets it, to a node of kind
  // Null, so an empty root means that no value was finished.
  std::optional<Node> root;
  const std::string& error() const { return error_; }

 private:
  bool open(Node::Kind kind) {
    // The test runs before the push and counts containers already open: the 64th nested array
    // still opens, the 65th is refused. Scalars open nothing and do not count.
    if (stack_.size() >= kMaxDepth) return fail("JSON nested deeper than 64 levels");
    stack_.push_back(Node{kind});
    return true;
  }
  // The container must leave the stack before add() runs: add() appends to the last entry, which
  // then is the parent. With the container still on top, it would be added to itself.
  bool close() {
    Node done = std::move(stack_.back());
    stack_.pop_back();
    return add(std::move(done));
  }
  bool add(Node n) {
    if (stack_.empty()) {
      root = std::move(n);
    } else {
      stack_.back().items.push_back(std::move(n));
    }
    return true;
  }
  bool fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  std::vector<Node> stack_;
  std::string error_;
};

// Strict parsing refuses anything but whitespace after the value, so "{} x" fails. Errors come
// back as text, and the fixed "not JSON" stands in when the builder recorded none.
std::expected<Node, std::string> parse_tree(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json,
                                            /*strict=*/true);
  if (!ok || !builder.root) {
    return std::unexpected(builder.error().empty() ? std::string("not JSON") : builder.error());
  }
  return std::move(*builder.root);
}

// ---- Reading: the tree into records ----

using Fail = std::optional<std::string>;  // none: success

// Names a value for error messages by its kind. Booleans, integers and strings show their content,
// the string in full and unescaped; arrays and objects show their kind alone.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null:
      return "null";
    case Node::Kind::Bool:
      return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Int:
      return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::Unsigned:
      return "integer `" + std::to_string(n.unsigned_integer) + "`";
    case Node::Kind::Float:
      return "floating point";
    case Node::Kind::String:
      return "string \"" + n.string + "\"";
    case Node::Kind::Array:
      return "sequence";
    case Node::Kind::Object:
      return "map";
  }
  return "value";
}

// For instance, the number 5 where text is wanted gives "invalid type: integer `5`, expected a
// string".
std::string invalid(const Node& n, std::string_view expected) {
  return "invalid type: " + describe(n) + ", expected " + std::string(expected);
}

Fail read_string(const Node& n, std::string& out) {
  if (n.kind != Node::Kind::String) return invalid(n, "a string");
  out = n.string;
  return std::nullopt;
}

Fail read_bool(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Bool) return invalid(n, "a boolean");
  out = n.boolean;
  return std::nullopt;
}

// Non-negative numbers arrive as Unsigned and must fit the signed range: 9223372036854775807 is
// accepted, while 9223372036854775808 is an "invalid value". Other kinds are an "invalid type", so
// the message tells a number that is too large from something that is no integer.
Fail read_i64(const Node& n, int64_t& out) {
  if (n.kind == Node::Kind::Int) {
    out = n.integer;
  } else if (n.kind == Node::Kind::Unsigned &&
             n.unsigned_integer <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(n.unsigned_integer);
  } else if (n.kind == Node::Kind::Unsigned) {
    return "invalid value: " + describe(n) + ", expected i64";
  } else {
    return invalid(n, "i64");
  }
  return std::nullopt;
}

// The accepted names are those that parse<Enum> knows, and its error text is passed on unchanged.
// The writers use text() for the same enums, so the two must agree.
template <class Enum>
Fail read_enum(const Node& n, Enum& out) {
  if (n.kind != Node::Kind::String) return invalid(n, "a string");
  auto value = parse<Enum>(n.string);
  if (!value) return value.error();
  out = *value;
  return std::nullopt;
}

// Handles a key that is present with null; a key that is missing never gets here, as read_record
// deals with it. The value is read into a fresh T first, so a failed read leaves out as it was.
template <class T, class F>
Fail read_optional(const Node& n, std::optional<T>& out, F&& read) {
  if (n.kind == Node::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  T value{};
  if (auto f = read(n, value)) return f;
  out = std::move(value);
  return std::nullopt;
}

// Stops at the first bad element, with the earlier ones already in out. That does no harm, because
// read_text drops the whole value on failure.
template <class T, class F>
Fail read_list(const Node& n, std::vector<T>& out, F&& read) {
  if (n.kind != Node::Kind::Array) return invalid(n, "a sequence");
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T value{};
    if (auto f = read(item, value)) return f;
    out.push_back(std::move(value));
  }
  return std::nullopt;
}

// One field of a record: its key, whether it may be missing, and how its value is read.
struct Field {
  // A view of the key, not a copy; the tables below use string literals, which outlive it.
  std::string_view key;
  // Says that the key may be absent, not that its value may be null. Null is up to the reader: the
  // periods of a recurrence may be missing, but null fails there because read_list wants an array.
  bool optional;
  // The lambdas in the tables capture the record being filled by reference, so a table is valid
  // only while that record is.
  std::function<Fail(const Node&)> read;
};

// Reads the members of an object in their order, skipping unknown keys; then settles missing
// keys in the fields' order.
Fail read_record(const Node& n, std::string_view expected, std::span<const Field> fields) {
  if (n.kind != Node::Kind::Object) return invalid(n, expected);
  // Runs parallel to fields: seen[f] is set once the key of fields[f] has turned up.
  std::vector<bool> seen(fields.size(), false);
  for (size_t m = 0; m < n.keys.size(); ++m) {
    for (size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].key != n.keys[m]) continue;
      // Checked before the value is read, so the second value never overwrites the first. Only
      // known keys are compared; an unknown key may repeat unnoticed.
      if (seen[f]) return "duplicate field `" + n.keys[m] + "`";
      seen[f] = true;
      if (auto fail = fields[f].read(n.items[m])) return fail;
      break;
    }
  }
  // This runs after all members have been read, so a duplicate or a bad value is reported ahead of
  // a missing key. For a person given as {} the message names `address`, the first in the table.
  for (size_t f = 0; f < fields.size(); ++f) {
    if (!seen[f] && !fields[f].optional)
      return "missing field `" + std::string(fields[f].key) + "`";
  }
  return std::nullopt;
}

// An externally tagged enum: {"Variant": value}, or "Variant" for one that carries nothing.
struct Variant {
  std::string_view name;
  // More than message text: read_variant compares it with "unit variant" to decide whether a value
  // is expected, so the spelling matters.
  std::string_view kind;  // "unit variant" (carries nothing), "newtype variant", "struct variant"
  std::function<Fail(const Node&)> read;
};

// Two names read "`Date` or `Time`"; any other number reads "one of `A`, `B`, `C`".
std::string expected_variants(std::span<const Variant> variants) {
  std::string out = variants.size() == 2 ? "" : "one of ";
  for (size_t i = 0; i < variants.size(); ++i) {
    if (i) out += variants.size() == 2 ? " or " : ", ";
    out += "`" + std::string(variants[i].name) + "`";
  }
  return out;
}

// Accepts a bare string, which leaves value null, or an object with exactly one member. Repeats
// count as members, so {} and an object naming "Date" twice are both refused as a map. The name is
// then looked up in the table, and the variant's own reader gets the value.
Fail read_variant(const Node& n, std::string_view expected, std::span<const Variant> variants) {
  const Node* value = nullptr;
  std::string_view name;
  if (n.kind == Node::Kind::String) {
    name = n.string;
  } else if (n.kind == Node::Kind::Object && n.keys.size() == 1) {
    name = n.keys[0];
    value = &n.items[0];
  } else {
    return invalid(n, expected);
  }
  for (const auto& v : variants) {
    if (v.name != name) continue;
    if (v.kind == "unit variant") {
      // Both "Floating" and {"Floating":null} pass, while {"Floating":1} does not. Nothing is
      // stored on this path and read is not called, so the caller has to set the result
      // beforehand.
      if (value && value->kind != Node::Kind::Null) return invalid(*value, "unit variant");
      return std::nullopt;
    }
    // A bare name for a variant that needs a value, such as "Tz" alone, ends here; without this
    // test the call below would dereference null.
    if (!value) return "invalid type: unit variant, expected " + std::string(v.kind);
    return v.read(*value);
  }
  return "unknown variant `" + std::string(name) + "`, expected " + expected_variants(variants);
}

// The kind is checked here and the text by parse_date_text, whose message is passed on as it is.
Fail read_date(const Node& n, Date& out) {
  if (n.kind != Node::Kind::String) return invalid(n, "a date");
  auto d = parse_date_text(n.string);
  if (!d) return d.error();
  out = *d;
  return std::nullopt;
}

Fail read_instant(const Node& n, Instant& out) {
  if (n.kind != Node::Kind::String) return invalid(n, "an RFC 3339 date-time");
  auto i = parse_instant_text(n.string);
  if (!i) return i.error();
  out = *i;
  return std::nullopt;
}

// A name that tz::named does not find is an error; it does not fall back to floating.
Fail read_zone(const Node& n, Zone& out) {
  const Variant variants[] = {
      {"Tz", "newtype variant",
       [&](const Node& v) -> Fail {
         if (v.kind != Node::Kind::String) return invalid(v, "a zone name");
         auto z = tz::named(v.string);
         if (!z) return "unknown time zone `" + v.string + "`";
         out = *z;
         return std::nullopt;
       }},
      {"Floating", "unit variant", nullptr},
  };
  // Set before the table is used, because the "Floating" variant has no reader that could store
  // it. "Tz" then replaces the value once its name has been found.
  out = Zone::floating();
  return read_variant(n, "enum Zone", variants);
}

// Both keys are required, so a wall time without a zone is refused and not taken as floating.
Fail read_local(const Node& n, Local& out) {
  const Field fields[] = {
      {"wall", false,
       [&](const Node& v) -> Fail {
         if (v.kind != Node::Kind::String) return invalid(v, "a wall time");
         auto w = parse_wall_text(v.string);
         if (!w) return w.error();
         out.wall = *w;
         return std::nullopt;
       }},
      {"zone", false, [&](const Node& v) { return read_zone(v, out.zone); }},
  };
  return read_record(n, "struct Local", fields);
}

Fail read_moment(const Node& n, Moment& out) {
  const Variant variants[] = {
      {"Date", "newtype variant",
       [&](const Node& v) -> Fail {
         Date d;
         if (auto f = read_date(v, d)) return f;
         out.value = d;
         return std::nullopt;
       }},
      {"Time", "newtype variant",
       [&](const Node& v) -> Fail {
         Local l;
         if (auto f = read_local(v, l)) return f;
         out.value = l;
         return std::nullopt;
       }},
  };
  return read_variant(n, "enum Moment", variants);
}

// Each variant has a field table of its own, bound to a local that is assigned to out once both
// ends have been read. An all-day span takes dates and a timed one takes wall times with zones, so
// the two ends cannot be of different sorts.
Fail read_span(const Node& n, Span& out) {
  const Variant variants[] = {
      {"AllDay", "struct variant",
       [&](const Node& v) -> Fail {
         Span::AllDay a;
         const Field fields[] = {
             {"start", false, [&](const Node& x) { return read_date(x, a.start); }},
             {"end", false, [&](const Node& x) { return read_date(x, a.end); }},
         };
         if (auto f = read_record(v, "struct variant Span::AllDay", fields)) return f;
         out.value = a;
         return std::nullopt;
       }},
      {"Timed", "struct variant",
       [&](const Node& v) -> Fail {
         Span::Timed t;
         const Field fields[] = {
             {"start", false, [&](const Node& x) { return read_local(x, t.start); }},
             {"end", false, [&](const Node& x) { return read_local(x, t.end); }},
         };
         if (auto f = read_record(v, "struct variant Span::Timed", fields)) return f;
         out.value = t;
         return std::nullopt;
       }},
  };
  return read_variant(n, "enum Span", variants);
}

// The minutes go through read_i64, so a fraction such as 7.5 is refused, not rounded. "At" takes a
// full date-time with its offset, through read_instant.
Fail read_trigger(const Node& n, AlarmTrigger& out) {
  const Variant variants[] = {
      {"MinutesBefore", "newtype variant",
       [&](const Node& v) -> Fail {
         AlarmTrigger::MinutesBefore m;
         if (auto f = read_i64(v, m.minutes)) return f;
         out.value = m;
         return std::nullopt;
       }},
      {"At", "newtype variant",
       [&](const Node& v) -> Fail {
         AlarmTrigger::At a;
         if (auto f = read_instant(v, a.instant)) return f;
         out.value = a;
         return std::nullopt;
       }},
  };
  return read_variant(n, "enum AlarmTrigger", variants);
}

// Both keys must be present, but an empty string is accepted for either.
Fail read_person(const Node& n, Person& out) {
  const Field fields[] = {
      {"address", false, [&](const Node& v) { return read_string(v, out.address); }},
      {"name", false, [&](const Node& v) { return read_string(v, out.name); }},
  };
  return read_record(n, "struct Person", fields);
}

// All five keys are required. The table's order decides which missing key is reported first; the
// members themselves may come in any order.
Fail read_attendee(const Node& n, Attendee& out) {
  const Field fields[] = {
      {"person", false, [&](const Node& v) { return read_person(v, out.person); }},
      {"role", false, [&](const Node& v) { return read_enum(v, out.role); }},
      {"response", false, [&](const Node& v) { return read_enum(v, out.response); }},
      {"comment", false, [&](const Node& v) { return read_string(v, out.comment); }},
      {"is_me", false, [&](const Node& v) { return read_bool(v, out.is_me); }},
  };
  return read_record(n, "struct Attendee", fields);
}

Fail read_alarm(const Node& n, Alarm& out) {
  const Field fields[] = {
      {"trigger", false, [&](const Node& v) { return read_trigger(v, out.trigger); }},
      {"email", false, [&](const Node& v) { return read_bool(v, out.email); }},
  };
  return read_record(n, "struct Alarm", fields);
}

// The id and passcode may be missing or null, with the same result. The lists must be present as
// arrays, though they may be empty.
Fail read_meeting(const Node& n, Meeting& out) {
  const Field fields[] = {
      {"provider", false, [&](const Node& v) { return read_enum(v, out.provider); }},
      {"join_url", false, [&](const Node& v) { return read_string(v, out.join_url); }},
      {"meeting_id", true,
       [&](const Node& v) { return read_optional(v, out.meeting_id, read_string); }},
      {"passcode", true,
       [&](const Node& v) { return read_optional(v, out.passcode, read_string); }},
      {"phones", false, [&](const Node& v) { return read_list(v, out.phones, read_string); }},
      {"other_links", false,
       [&](const Node& v) { return read_list(v, out.other_links, read_string); }},
  };
  return read_record(n, "struct Meeting", fields);
}

Fail read_period(const Node& n, Period& out) {
  const Field fields[] = {
      {"start", false, [&](const Node& v) { return read_local(v, out.start); }},
      {"end", false, [&](const Node& v) { return read_local(v, out.end); }},
  };
  return read_record(n, "struct Period", fields);
}

// The counterpart of the object that put_recurrence writes in place: {"days":1,"seconds":3600}.
// Both numbers are required and may be negative.
Fail read_length(const Node& n, Length& out) {
  const Field fields[] = {
      {"days", false, [&](const Node& v) { return read_i64(v, out.days); }},
      {"seconds", false, [&](const Node& v) { return read_i64(v, out.seconds); }},
  };
  return read_record(n, "struct Length", fields);
}

// The optional entries are the keys that put_recurrence can leave out. Without them out keeps its
// defaults: no periods and no length.
Fail read_recurrence(const Node& n, Recurrence& out) {
  const Field fields[] = {
      {"rules", false, [&](const Node& v) { return read_list(v, out.rules, read_string); }},
      {"rdates", false, [&](const Node& v) { return read_list(v, out.rdates, read_moment); }},
      {"exdates", false, [&](const Node& v) { return read_list(v, out.exdates, read_moment); }},
      {"periods", true, [&](const Node& v) { return read_list(v, out.periods, read_period); }},
      {"length", true, [&](const Node& v) { return read_optional(v, out.length, read_length); }},
  };
  return read_record(n, "struct Recurrence", fields);
}

// Must be kept in step with put_event, under the same key names. The optional entries are the ones
// written there as null or left out; the rest are required. A field added as required would make
// every record stored without it unreadable, so a new one should be optional here. Unknown keys
// are skipped, and are lost when the record is written again.
Fail read_event(const Node& n, EventData& out) {
  const Field fields[] = {
      {"uid", false, [&](const Node& v) { return read_string(v, out.uid); }},
      {"recurrence_id", true,
       [&](const Node& v) { return read_optional(v, out.recurrence_id, read_moment); }},
      {"this_and_future", false, [&](const Node& v) { return read_bool(v, out.this_and_future); }},
      {"span", false, [&](const Node& v) { return read_span(v, out.span); }},
      {"recurrence", true,
       [&](const Node& v) { return read_optional(v, out.recurrence, read_recurrence); }},
      {"title", false, [&](const Node& v) { return read_string(v, out.title); }},
      {"location", false, [&](const Node& v) { return read_string(v, out.location); }},
      {"description", false, [&](const Node& v) { return read_string(v, out.description); }},
      {"description_html", false,
       [&](const Node& v) { return read_bool(v, out.description_html); }},
      {"url", true, [&](const Node& v) { return read_optional(v, out.url, read_string); }},
      {"status", false, [&](const Node& v) { return read_enum(v, out.status); }},
      {"show_as", false, [&](const Node& v) { return read_enum(v, out.show_as); }},
      {"visibility", false, [&](const Node& v) { return read_enum(v, out.visibility); }},
      {"organizer", true,
       [&](const Node& v) { return read_optional(v, out.organizer, read_person); }},
      {"attendees", false,
       [&](const Node& v) { return read_list(v, out.attendees, read_attendee); }},
      {"sequence", false, [&](const Node& v) { return read_i64(v, out.sequence); }},
      {"alarms", false, [&](const Node& v) { return read_list(v, out.alarms, read_alarm); }},
      {"meeting", true, [&](const Node& v) { return read_optional(v, out.meeting, read_meeting); }},
      {"categories", false,
       [&](const Node& v) { return read_list(v, out.categories, read_string); }},
      {"color", true, [&](const Node& v) { return read_optional(v, out.color, read_string); }},
      {"master_id", true,
       [&](const Node& v) { return read_optional(v, out.master_id, read_string); }},
  };
  return read_record(n, "struct EventData", fields);
}

// Joins the two stages: text to tree, then tree to record. A failure in either comes back as
// Error::other with the reader's message, and a partly filled value is dropped with it.
template <class T, class F>
Result<T> read_text(std::string_view text, F&& read) {
  auto tree = parse_tree(text);
  if (!tree) return std::unexpected(Error::other(tree.error()));
  T value{};
  if (auto fail = read(*tree, value)) return std::unexpected(Error::other(*fail));
  return value;
}

// ---- Texts of dates and times ----

// Up to `max` digits at `at`; none without any.
std::optional<int64_t> digits(std::string_view s, size_t& at, size_t min, size_t max) {
  // Stops at max even if more digits follow, and leaves them for the caller's next check: in
  // "20261-03-14" the year is read as 2026, then expect() finds '1' in place of '-'.
  size_t end = at;
  while (end < s.size() && end - at < max && s[end] >= '0' && s[end] <= '9') ++end;
  // Too few digits give none and leave `at` where it was.
  if (end - at < min) return std::nullopt;
  int64_t value = 0;
  // The result code can go unread: the range holds nothing but digits, and at most ten of them for
  // the callers here, which fits an int64_t.
  std::from_chars(s.data() + at, s.data() + end, value);
  at = end;
  return value;
}

// Moves `at` past the character only on a match, so the calls can be chained one after another.
bool expect(std::string_view s, size_t& at, char c) {
  if (at >= s.size() || s[at] != c) return false;
  ++at;
  return true;
}

// A date at `at`: "2026-03-14", "+10000-01-01", "-0001-12-31".
std::expected<Date, std::string> date_at(std::string_view s, size_t& at) {
  // Quotes the whole text, not just the part from `at`, so the message shows what was passed in.
  const auto bad = [&] { return std::unexpected("invalid date: " + std::string(s)); };
  int sign = 1;
  // Without a sign the year has exactly four digits; with one it may have four to ten. A sign on
  // an ordinary year is accepted too: "+2026-03-14" reads as 2026, and date_text writes it back
  // without the sign.
  bool signed_year = false;
  if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    sign = s[at] == '-' ? -1 : 1;
    signed_year = true;
    ++at;
  }
  // Ten digits bound the number; the range check below refuses what is too far.
  const auto year = digits(s, at, 4, signed_year ? 10 : 4);
  if (!year || !expect(s, at, '-')) return bad();
  const auto month = digits(s, at, 2, 2);
  if (!month || !expect(s, at, '-')) return bad();
  const auto day = digits(s, at, 2, 2);
  if (!day) return bad();
  // Ten digits reach 9999999999, more than 32 bits hold, so the range is checked while the year is
  // still an int64_t and before from_ymd sees it.
  const int64_t y = sign * *year;
  if (y < kFirstYear || y > kLastYear) {
    return std::unexpected("date out of range: " + std::string(s));
  }
  // Month and day are known only to be two digits each at this point; whether they form a real
  // date is left to from_ymd.
  auto date = Date::from_ymd(y, *month, *day);
  if (!date) return bad();
  return *date;
}

// Reads a date, a capital 'T' and the time, and stops after the seconds or the fraction. What may
// follow differs between the callers, so each of them checks the rest. Seconds are required:
// "2026-03-14T09:30" fails.
std::expected<WallTime, std::string> wall_at(std::string_view s, size_t& at) {
  auto date = date_at(s, at);
  if (!date) return std::unexpected(date.error());
  const auto bad = [&] { return std::unexpected("invalid date-time: " + std::string(s)); };
  if (!expect(s, at, 'T')) return bad();
  const auto h = digits(s, at, 2, 2);
  if (!h || !expect(s, at, ':')) return bad();
  const auto m = digits(s, at, 2, 2);
  if (!m || !expect(s, at, ':')) return bad();
  const auto sec = digits(s, at, 2, 2);
  if (!sec) return bad();
  int64_t nanos = 0;
  if (at < s.size() && s[at] == '.') {
    ++at;
    const size_t start = at;
    // At most nine digits are taken. A tenth stays in the text, and both callers refuse it as
    // trailing input, so no precision is dropped silently.
    const auto frac = digits(s, at, 1, 9);
    if (!frac) return bad();
    nanos = *frac;
    // Scales the fraction to nanoseconds by the number of digits read: ".5" is 5 with one digit,
    // and eight multiplications make it 500000000. Leading zeros count as digits, so ".05" gives
    // 50000000.
    for (size_t n = at - start; n < 9; ++n) nanos *= 10;
  }
  auto wall = WallTime::from_fields(*date, *h, *m, *sec, nanos);
  if (!wall) return bad();
  return *wall;
}

// Writes the shortest of three, six or nine digits that loses nothing: 500000000 gives ".500",
// 123456000 gives ".123456" and 1 gives ".000000001". A whole second gets no fraction at all, not
// even the point.
void put_fraction(std::string& out, uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  if (nanos % 1'000'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%03u", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    std::snprintf(buf, sizeof buf, ".%06u", nanos / 1'000);
  } else {
    std::snprintf(buf, sizeof buf, ".%09u", nanos);
  }
  out += buf;
}

}  // namespace

// Years 0 to 9999 have four digits and no sign; others carry one, as date_at needs it to accept a
// longer or negative year. So 10000 gives "+10000-01-01" and -1 gives "-0001-01-01".
std::string date_text(Date date) {
  char buf[32];
  if (date.year >= 0 && date.year <= 9999) {
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", date.year, unsigned{date.month},
                  unsigned{date.day});
  } else {
    std::snprintf(buf, sizeof buf, "%c%04d-%02u-%02u", date.year < 0 ? '-' : '+',
                  date.year < 0 ? -date.year : date.year, unsigned{date.month}, unsigned{date.day});
  }
  return buf;
}

// Gives for example "2026-03-14T09:30:00.500", with neither zone nor offset. parse_wall_text reads
// this form back.
std::string wall_text(const WallTime& wall) {
  std::string out = date_text(wall.date);
  char buf[16];
  std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u", unsigned{wall.hour}, unsigned{wall.minute},
                unsigned{wall.second});
  out += buf;
  put_fraction(out, wall.nanosecond);
  return out;
}

// Written in UTC with "Z", so an instant that was parsed with another offset comes out as the same
// moment but not as the same text.
std::string instant_text(Instant instant) { return wall_text(instant.utc()) + "Z"; }

// date_at stops after the day, so the end of the text is checked here; otherwise
// "2026-03-14T09:30:00" would pass as a date.
std::expected<Date, std::string> parse_date_text(std::string_view text) {
  size_t at = 0;
  auto date = date_at(text, at);
  if (date && at != text.size()) return std::unexpected("invalid date: " + std::string(text));
  return date;
}

// Anything after the time is refused, including "Z" or an offset: a wall time has no place to keep
// them.
std::expected<WallTime, std::string> parse_wall_text(std::string_view text) {
  size_t at = 0;
  auto wall = wall_at(text, at);
  if (wall && at != text.size()) return std::unexpected("invalid date-time: " + std::string(text));
  return wall;
}

// Unlike a wall time, an instant must end in "Z" or an offset such as "+02:00"; without either the
// text is refused.
std::expected<Instant, std::string> parse_instant_text(std::string_view text) {
  size_t at = 0;
  auto wall = wall_at(text, at);
  if (!wall) return std::unexpected(wall.error());
  const auto bad = [&] { return std::unexpected("invalid date-time: " + std::string(text)); };
  int64_t offset = 0;
  if (at < text.size() && text[at] == 'Z') {
    ++at;
  } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    const int sign = text[at] == '-' ? -1 : 1;
    ++at;
    const auto h = digits(text, at, 2, 2);
    if (!h || !expect(text, at, ':')) return bad();
    const auto m = digits(text, at, 2, 2);
    if (!m || *h > 23 || *m > 59) return bad();
    // Seconds east of UTC: "+02:00" gives 7200 and "-05:30" gives -19800.
    offset = sign * (*h * 3600 + *m * 60);
  } else {
    return bad();
  }
  if (at != text.size()) return bad();
  // The fields are first taken as if they were UTC, and the offset is then subtracted:
  // 09:30:00+02:00 becomes 07:30:00Z. Offsets are whole seconds, so the nanoseconds stay as they
  // are. Near the ends of the supported years the shift can leave the range, which is why
  // from_unix's result is checked.
  const Instant local = Instant::at_utc(*wall);
  auto utc = Instant::from_unix(local.seconds - offset, local.nanos);
  if (!utc) return std::unexpected("date-time out of range: " + std::string(text));
  return *utc;
}

std::string to_json(const std::vector<Alarm>& alarms) {
  std::string out;
  put_list(out, alarms, put_alarm);
  return out;
}

std::string to_json(const EventData& event) {
  std::string out;
  // Just saves some regrowth while appending; longer events still fit.
  out.reserve(512);
  put_event(out, event);
  return out;
}

// Has its own loop because put_list takes a vector and this is a span. The format is the same,
// with "[]" for no events.
std::string to_json(std::span<const EventData> events) {
  std::string out = "[";
  for (size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    put_event(out, events[i]);
  }
  out += ']';
  return out;
}

std::string to_json(const Moment& moment) {
  std::string out;
  put_moment(out, moment);
  return out;
}

Result<EventData> event_from_json(std::string_view text) {
  return read_text<EventData>(text, read_event);
}

// One bad event fails the whole list; the good ones before it are not returned.
Result<std::vector<EventData>> events_from_json(std::string_view text) {
  return read_text<std::vector<EventData>>(text, [](const Node& n, std::vector<EventData>& out) {
    return read_list(n, out, read_event);
  });
}

Result<Moment> moment_from_json(std::string_view text) {
  return read_text<Moment>(text, read_moment);
}

// Builds an ordinary nlohmann document, which keeps one value per key, and reports through
// repeated the first key that occurs twice in the outermost object. For {"a":1,"b":{"a":2},"a":3}
// that is "a", found at the third member; the nested one does not count.
nlohmann::json parse_noting_repeats(std::string_view text, std::optional<std::string>& repeated) {
  repeated.reset();
  std::set<std::string> keys;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    // Depth 1 is the inside of the outermost object, so keys of nested objects, or of objects in
    // an outermost array, are not watched. Once a repeat is noted, the test on repeated ends the
    // collecting and the first one stands.
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && !repeated &&
        !keys.insert(parsed.get<std::string>()).second)
      repeated = parsed.get<std::string>();
    // Returning false would drop the value from the document; the callback is here to watch, not
    // to filter.
    return true;
  };
  // With exceptions off, malformed text gives a discarded value, so callers must test
  // is_discarded(). repeated may be set even then, if the repeat came before the error.
  return nlohmann::json::parse(text, watch, false);
}

}  // namespace vorel::calendar::model
