// Reading an iCalendar text into lines and components, and writing it back. One pass over the
// text with an explicit stack of open components: nothing recurses on the nesting depth.
#include "core/content/calendar/ical_edit/ical_edit.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "core/base/text/unicode.h"
#include "core/data/calendar/tz/tz.h"
#include "core/data/when/zone.h"

namespace vorel::calendar::ical_edit {

namespace {

// The property of a logical line, or none for an unreadable line. Sets `crowded` (and gives none)
// when the line holds more parameters and parameter values together than `max_params`.
std::optional<Prop> read_prop(std::string_view line, std::size_t max_params, bool& crowded) {
  std::size_t items = 0;
  const std::size_t delim = line.find_first_of(":;");
  if (delim == std::string_view::npos) return std::nullopt;
  std::string_view name = line.substr(0, delim);
  // A byte-order mark before the first name belongs to the text, not the name.
  while (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < name.size();) {
    const text::Utf8Char c = text::decode_utf8(name, i);
    if (c.valid && text::is_space(c.value)) return std::nullopt;
    i += c.length;
  }
  Prop prop;
  prop.name = text::ascii_upper(name);
  std::size_t pos = delim;
  while (line[pos] == ';') {
    const std::size_t start = pos + 1;
    const std::size_t name_end = line.find_first_of("=:;", start);
    if (name_end == std::string_view::npos) return std::nullopt;
    if (++items > max_params) {
      crowded = true;
      return std::nullopt;
    }
    Param param;
    param.name = text::ascii_upper(line.substr(start, name_end - start));
    pos = name_end;
    if (line[pos] == '=') {
      while (true) {
        if (++items > max_params) {
          crowded = true;
          return std::nullopt;
        }
        const std::size_t value_start = pos + 1;
        if (value_start < line.size() && line[value_start] == '"') {
          const std::size_t close = line.find('"', value_start + 1);
          if (close == std::string_view::npos || close + 1 >= line.size()) return std::nullopt;
          const char next = line[close + 1];
          if (next != ',' && next != ';' && next != ':') return std::nullopt;
          param.values.emplace_back(line.substr(value_start + 1, close - value_start - 1));
          pos = close + 1;
        } else {
          const std::size_t end = line.find_first_of(",:;", value_start);
          if (end == std::string_view::npos) return std::nullopt;
          param.values.emplace_back(line.substr(value_start, end - value_start));
          pos = end;
        }
        if (line[pos] != ',') break;
      }
    }
    param.raw = std::string(line.substr(start, pos - start));
    prop.params.push_back(std::move(param));
  }
  prop.value = std::string(line.substr(pos + 1));
  return prop;
}

// The trimmed, upper-cased value of a BEGIN or END line, or empty for any other line.
std::string boundary(const Line& line, std::string_view which) {
  if (!line.prop || line.prop->name != which) return {};
  return text::ascii_upper(text::trim(line.prop->value));
}

}  // namespace

bool never_nests(std::string_view name) {
  static constexpr std::string_view kKinds[] = {"VEVENT",    "VTODO",  "VJOURNAL", "VFREEBUSY",
                                                "VTIMEZONE", "VALARM", "STANDARD", "DAYLIGHT"};
  return std::ranges::any_of(
      kKinds, [&](std::string_view kind) { return text::ascii_iequals(name, kind); });
}

namespace {

// Builds the tree from logical lines in order, with the open components on a stack.
class Builder {
 public:
  Builder(std::vector<Node>& root, const Limits& limits) : root_(root), limits_(limits) {}

  // Takes one logical line; an error when the line goes past a limit (the line is then not
  // taken).
  std::optional<Error> take(Line line) {
    if (++lines_ > limits_.lines)
      return Error::other(fmt::format(
          "iCalendar text has more than {} lines; the rest was not read", limits_.lines));
    std::string begin = boundary(line, "BEGIN");
    const std::string end = begin.empty() ? boundary(line, "END") : std::string();
    if (!skipped_.empty() && still_skipping(begin, end)) {
      keep_unread(std::move(line));
      return std::nullopt;
    }
    if (!begin.empty()) {
      // An unclosed component of a kind that never nests in itself ends where the next one of
      // its kind begins, rather than swallowing it.
      if (never_nests(begin)) close_through(begin);
      if (open_.size() >= limits_.depth) {
        // Too deep to read: kept unread up to its END, and every component around it marked.
        for (Component& c : open_) c.nested_too_deep = true;
        skipped_.push_back(std::move(begin));
        keep_unread(std::move(line));
        return std::nullopt;
      }
      if (++components_ > limits_.components)
        return Error::other(
            fmt::format("iCalendar text has more than {} components; the rest was not read",
                        limits_.components));
      Component c;
      c.name = std::move(begin);
      c.begin = std::move(line);
      open_.push_back(std::move(c));
      return std::nullopt;
    }
    if (!end.empty()) {
      for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i].name != end) continue;
        while (open_.size() > i + 1) close_top();
        open_.back().end = std::move(line);
        close_top();
        return std::nullopt;
      }
    }
    children().emplace_back(std::move(line));
    return std::nullopt;
  }

  // Closes what is still open, without END lines.
  void finish() {
    while (!open_.empty()) close_top();
  }

  std::vector<Node>& children() { return open_.empty() ? root_ : open_.back().children; }

 private:
  void close_top() {
    Component c = std::move(open_.back());
    open_.pop_back();
    children().emplace_back(std::move(c));
  }

  // Closes the innermost open component of that name and everything inside it, if one is open.
  void close_through(const std::string& name) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i].name != name) continue;
      while (open_.size() > i) close_top();
      return;
    }
  }

  bool is_open(const std::string& name) const {
    return std::ranges::any_of(open_, [&](const Component& c) { return c.name == name; });
  }

  // Whether a line (its BEGIN or END name, if any) still belongs to what is skipped for being
  // too deep. What would end an open component's reading ends the skipping instead: an END of a
  // component open outside it, a BEGIN of a kind that never nests while one is open.
  bool still_skipping(const std::string& begin, const std::string& end) {
    if (!begin.empty()) {
      if (never_nests(begin) && is_open(begin)) {
        skipped_.clear();
        return false;
      }
      skipped_.push_back(begin);
      return true;
    }
    if (end.empty()) return true;
    for (std::size_t i = skipped_.size(); i-- > 0;) {
      if (skipped_[i] != end) continue;
      skipped_.resize(i);
      return true;
    }
    if (!is_open(end)) return true;
    skipped_.clear();
    return false;
  }

  void keep_unread(Line line) {
    line.prop.reset();
    children().emplace_back(std::move(line));
  }

  std::vector<Node>& root_;
  const Limits& limits_;
  std::vector<Component> open_;
  // The names of the components open past the depth limit, innermost last.
  std::vector<std::string> skipped_;
  std::size_t lines_ = 0;
  std::size_t components_ = 0;
};

// One physical line of a text: its content and the break after it.
struct Physical {
  std::size_t start = 0;
  std::size_t content_end = 0;
  std::size_t end = 0;  // past the break
};

Physical physical_at(std::string_view text, std::size_t start) {
  const std::size_t lf = text.find('\n', start);
  if (lf == std::string_view::npos) return {start, text.size(), text.size()};
  const std::size_t content_end = lf > start && text[lf - 1] == '\r' ? lf - 1 : lf;
  return {start, content_end, lf + 1};
}

std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  return text::decode_utf8(s, i).length;
}

// Appends s folded: a break and one space before any character that would take the physical
// line past 75 octets, never inside a character.
void append_folded(std::string_view s, std::string_view newline, std::string& out) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (count + n > 75) {
      out += newline;
      out += ' ';
      count = 1;
    }
    out.append(s, i, n);
    count += n;
    i += n;
  }
}

const Line* first_line(const Component& c, std::string_view name) {
  for (const Node& n : c.children)
    if (const Line* l = n.line(); l && l->prop && l->prop->is(name)) return l;
  return nullptr;
}

// The walk of event lookup: VEVENTs at the root or inside VCALENDARs (at any depth), in document
// order, that pass the test; stops at the first unless all are wanted.
std::vector<EventPath> find_events(const std::vector<Node>& root,
                                   const std::function<bool(const Component&)>& test, bool all) {
  std::vector<EventPath> found;
  struct Frame {
    const std::vector<Node>* nodes;
    std::size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  std::vector<std::size_t> path;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.nodes->size()) {
      stack.pop_back();
      if (!path.empty()) path.pop_back();
      continue;
    }
    const std::size_t index = f.next++;
    const Component* c = (*f.nodes)[index].component();
    if (!c) continue;
    if (c->name == "VCALENDAR") {
      path.push_back(index);
      stack.push_back({&c->children, 0});
      continue;
    }
    if (c->name != "VEVENT" || !test(*c)) continue;
    found.push_back({path, index});
    if (!all) break;
  }
  return found;
}

bool has_uid(const Component& c, std::string_view uid) {
  const Line* line = first_line(c, "UID");
  return line && line->prop->text() == uid;
}

bool is_event(const Component& c, std::string_view uid,
              std::optional<std::string_view> recurrence_id) {
  if (!has_uid(c, uid)) return false;
  const Line* rid = first_line(c, "RECURRENCE-ID");
  if (!rid) return !recurrence_id;
  return recurrence_id && text::trim(rid->prop->value) == text::trim(*recurrence_id);
}

// The node sequence that holds the event at `at` (const or not, as the root is).
template <class Nodes>
Nodes& parent_of(Nodes& root, const EventPath& at) {
  Nodes* nodes = &root;
  for (std::size_t i : at.path) nodes = &(*nodes)[i].component()->children;
  return *nodes;
}

}  // namespace

// Param and Prop.

bool Param::is(std::string_view n) const { return text::ascii_iequals(name, n); }

Prop Prop::make(std::string_view name, std::string value) {
  return Prop{text::ascii_upper(name), {}, std::move(value)};
}

Prop Prop::text_value(std::string_view name, std::string_view text) {
  return make(name, escape(text));
}

Prop Prop::moment(std::string_view name, const model::Moment& moment) {
  if (const auto* date = std::get_if<model::Date>(&moment.value))
    return make(name, format_date(*date)).with_param("VALUE", "DATE");
  const auto& local = std::get<model::Local>(moment.value);
  std::string value = format_time(local.wall);
  if (local.zone.is_floating()) return make(name, std::move(value));
  // Only the zone of that exact name takes the "Z" form; its aliases keep their TZID.
  if (local.zone.name() == "UTC") return make(name, value + 'Z');
  return make(name, std::move(value)).with_param("TZID", std::string(local.zone.name()));
}

std::string format_date(const model::Date& date) {
  return fmt::format("{:04}{:02}{:02}", date.year, date.month, date.day);
}

std::string format_time(const model::WallTime& wall) {
  return fmt::format("{}T{:02}{:02}{:02}", format_date(wall.date), wall.hour, wall.minute,
                     wall.second);
}

bool Prop::is(std::string_view n) const { return text::ascii_iequals(name, n); }

std::string Prop::text() const { return unescape(value); }

std::optional<std::string> Prop::param(std::string_view n) const {
  for (const Param& p : params) {
    if (!p.is(n)) continue;
    if (p.values.empty()) return std::nullopt;
    return p.values.front();
  }
  return std::nullopt;
}

void Prop::set_param(std::string_view n, std::string value) {
  for (Param& p : params) {
    if (!p.is(n)) continue;
    if (p.values.size() == 1 && p.values.front() == value) return;
    p = Param{text::ascii_upper(n), {std::move(value)}, std::nullopt};
    return;
  }
  params.push_back(Param{text::ascii_upper(n), {std::move(value)}, std::nullopt});
}

Prop Prop::with_param(std::string_view n, std::string value) && {
  set_param(n, std::move(value));
  return std::move(*this);
}

void Prop::remove_param(std::string_view n) {
  std::erase_if(params, [&](const Param& p) { return p.is(n); });
}

std::optional<std::string> Prop::address() const { return strip_mailto(value); }

std::optional<std::string> strip_mailto(std::string_view value) {
  const std::string_view v = text::trim(value);
  if (v.size() < 7 || !text::ascii_iequals(v.substr(0, 7), "mailto:")) return std::nullopt;
  return std::string(text::trim(v.substr(7)));
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\r':
        if (i + 1 < text.size() && text[i + 1] == '\n') continue;  // CR LF is one break
        break;
      case '\n':
        out += "\\n";
        break;
      case ',':
      case ';':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c != '\\' || i + 1 == value.size()) {
      out += c;
      continue;
    }
    const char next = value[++i];
    out += next == 'n' || next == 'N' ? '\n' : next;
  }
  return out;
}

std::string to_string(const Prop& prop) {
  std::string out = prop.name;
  for (const Param& p : prop.params) {
    out += ';';
    if (p.raw) {
      out += *p.raw;
      continue;
    }
    out += p.name;
    out += '=';
    for (std::size_t i = 0; i < p.values.size(); ++i) {
      if (i > 0) out += ',';
      std::string v = p.values[i];
      // A parameter value cannot hold a double quote at all.
      std::replace(v.begin(), v.end(), '"', '\'');
      if (v.find_first_of(",:;") == std::string::npos) {
        out += v;
      } else {
        out += '"';
        out += v;
        out += '"';
      }
    }
  }
  out += ':';
  out += prop.value;
  return out;
}

// Node.

Node::Node(Component component) : v_(std::make_unique<Component>(std::move(component))) {}

Node::Node(const Node& other) {
  if (const Component* c = other.component()) {
    v_ = std::make_unique<Component>(*c);
  } else {
    v_ = *other.line();
  }
}

Node& Node::operator=(const Node& other) {
  if (this != &other) *this = Node(other);
  return *this;
}

// Component.

Component Component::make(std::string_view name) {
  Component c;
  c.name = text::ascii_upper(name);
  c.begin = Line{Prop::make("BEGIN", c.name), std::nullopt};
  c.end = Line{Prop::make("END", c.name), std::nullopt};
  return c;
}

const Prop* Component::prop(std::string_view name) const {
  const Line* line = first_line(*this, name);
  return line ? &*line->prop : nullptr;
}

std::vector<const Prop*> Component::props(std::string_view name) const {
  std::vector<const Prop*> out;
  for (const Node& n : children)
    if (const Line* l = n.line(); l && l->prop && l->prop->is(name)) out.push_back(&*l->prop);
  return out;
}

void Component::set(std::string_view name, std::string value) {
  for (Node& n : children) {
    Line* line = n.line();
    if (!line || !line->prop || !line->prop->is(name)) continue;
    if (line->prop->value != value) {
      line->prop->value = std::move(value);
      line->raw.reset();
    }
    return;
  }
  add(Prop::make(name, std::move(value)));
}

void Component::set_text(std::string_view name, std::string_view text) { set(name, escape(text)); }

void Component::add(Prop prop) {
  std::size_t at = 0;
  for (std::size_t i = children.size(); i-- > 0;) {
    if (children[i].line()) {
      at = i + 1;
      break;
    }
  }
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(at),
                  Node(Line{std::move(prop), std::nullopt}));
}

void Component::push(Node node) { children.push_back(std::move(node)); }

std::size_t Component::remove(std::string_view name) {
  return std::erase_if(children, [&](const Node& n) {
    const Line* line = n.line();
    return line && line->prop && line->prop->is(name);
  });
}

void Component::add_exdate(std::string value) {
  Prop exdate = Prop::make("EXDATE", std::move(value));
  if (const Prop* start = prop("DTSTART")) exdate.params = start->params;
  add(std::move(exdate));
}

std::size_t Component::update(std::string_view name, const std::function<bool(const Prop&)>& filter,
                              const std::function<void(Prop&)>& edit) {
  std::size_t visited = 0;
  for (Node& n : children) {
    Line* line = n.line();
    if (!line || !line->prop || !line->prop->is(name) || !filter(*line->prop)) continue;
    ++visited;
    const Prop before = *line->prop;
    edit(*line->prop);
    if (*line->prop != before) line->raw.reset();
  }
  return visited;
}

std::vector<const Component*> Component::components() const {
  std::vector<const Component*> out;
  for (const Node& n : children)
    if (const Component* c = n.component()) out.push_back(c);
  return out;
}

std::vector<Component*> Component::components() {
  std::vector<Component*> out;
  for (Node& n : children)
    if (Component* c = n.component()) out.push_back(c);
  return out;
}

// Object.

Object Object::parse(std::string_view text, const Limits& limits) {
  Object object;
  std::optional<std::string> newline;
  Builder builder(object.nodes, limits);

  // The logical line being gathered: its bytes run from start to source_end, then its ending.
  std::size_t start = 0;
  std::size_t source_end = 0;
  std::size_t end = 0;
  std::string unfolded;
  bool folded = false;
  bool have = false;

  // Takes the gathered line; false when it went past a limit.
  auto flush = [&]() -> bool {
    const std::string_view ending = text.substr(source_end, end - source_end);
    const std::string_view logical =
        folded ? std::string_view(unfolded) : text.substr(start, source_end - start);
    bool crowded = false;
    std::optional<Prop> prop = read_prop(logical, limits.params, crowded);
    if (crowded) {
      object.cut = Error::other(fmt::format(
          "an iCalendar line has more than {} parameters and parameter values; the rest was not "
          "read",
          limits.params));
      return false;
    }
    Line line{std::move(prop),
              Raw{std::string(text.substr(start, source_end - start)), std::string(ending)}};
    if (std::optional<Error> over = builder.take(std::move(line))) {
      object.cut = std::move(*over);
      return false;
    }
    if (!newline && !ending.empty()) newline = std::string(ending);
    return true;
  };
  auto too_long = [&] {
    object.cut = Error::other(fmt::format(
        "an iCalendar line is longer than {} bytes; the rest was not read", limits.line));
    return false;
  };
  // Gathers physical lines into logical ones; false when reading stopped at a limit.
  auto read = [&] {
    for (std::size_t pos = 0; pos < text.size();) {
      const Physical p = physical_at(text, pos);
      pos = p.end;
      const bool continuation = have && p.content_end > p.start &&
                                (text[p.start] == ' ' || text[p.start] == '\t') && end > source_end;
      if (continuation) {
        if (!folded) {
          unfolded.assign(text.substr(start, source_end - start));
          folded = true;
        }
        unfolded.append(text.substr(p.start + 1, p.content_end - p.start - 1));
        source_end = p.content_end;
        end = p.end;
        if (unfolded.size() > limits.line) return too_long();
        continue;
      }
      if (have && !flush()) return false;
      have = true;
      start = p.start;
      source_end = p.content_end;
      end = p.end;
      folded = false;
      if (source_end - start > limits.line) return too_long();
    }
    return !have || flush();
  };

  const bool whole = read();
  builder.finish();
  if (!whole && limits.keep_rest) {
    // Everything from the line that went past the limit is kept unread as one last line, so
    // that writing the object back loses nothing.
    const std::string_view rest = text.substr(start);
    std::size_t content = rest.size();
    if (rest.ends_with('\n')) content -= rest.ends_with("\r\n") ? 2 : 1;
    object.nodes.emplace_back(Line{std::nullopt, Raw{std::string(rest.substr(0, content)),
                                                     std::string(rest.substr(content))}});
    if (!newline) {
      const std::size_t lf = rest.find('\n');
      if (lf != std::string_view::npos) newline = lf > 0 && rest[lf - 1] == '\r' ? "\r\n" : "\n";
    }
  }
  if (newline) object.newline = std::move(*newline);
  return object;
}

Object Object::make(Component component) {
  Object o;
  o.nodes.emplace_back(std::move(component));
  o.newline = "\r\n";
  return o;
}

const Component* Object::calendar() const {
  for (const Node& n : nodes)
    if (const Component* c = n.component(); c && c->name == "VCALENDAR") return c;
  return nullptr;
}

Component* Object::calendar_mut() {
  return const_cast<Component*>(std::as_const(*this).calendar());
}

std::optional<EventPath> Object::event_path(std::string_view uid,
                                            std::optional<std::string_view> recurrence_id) const {
  std::vector<EventPath> found = find_events(
      nodes, [&](const Component& c) { return is_event(c, uid, recurrence_id); }, false);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

const Component* Object::event(std::string_view uid,
                               std::optional<std::string_view> recurrence_id) const {
  std::optional<EventPath> at = event_path(uid, recurrence_id);
  if (!at) return nullptr;
  return parent_of(nodes, *at)[at->index].component();
}

Component* Object::event_mut(std::string_view uid, std::optional<std::string_view> recurrence_id) {
  std::optional<EventPath> at = event_path(uid, recurrence_id);
  if (!at) return nullptr;
  return parent_of(nodes, *at)[at->index].component();
}

std::vector<Component*> Object::events_mut(std::string_view uid) {
  std::vector<Component*> out;
  for (const EventPath& at : find_events(
           nodes, [&](const Component& c) { return has_uid(c, uid); }, true))
    out.push_back(parent_of(nodes, at)[at.index].component());
  return out;
}

bool Object::remove_event(std::string_view uid, std::optional<std::string_view> recurrence_id) {
  std::optional<EventPath> at = event_path(uid, recurrence_id);
  if (!at) return false;
  std::vector<Node>& parent = parent_of(nodes, *at);
  parent.erase(parent.begin() + static_cast<std::ptrdiff_t>(at->index));
  return true;
}

bool Object::add_after_master(Component component) {
  const Prop* uid = component.prop("UID");
  if (!uid) return false;
  std::optional<EventPath> at = event_path(uid->text(), std::nullopt);
  if (!at) return false;
  std::vector<Node>& parent = parent_of(nodes, *at);
  parent.insert(parent.begin() + static_cast<std::ptrdiff_t>(at->index + 1),
                Node(std::move(component)));
  // The override may be the first time in a zone of the calendar's own rules.
  add_timezones();
  return true;
}

void Object::add_timezones() {
  for (Node& n : nodes)
    if (Component* c = n.component(); c && c->name == "VCALENDAR") ical_edit::add_timezones(*c);
}

// Zones of a calendar's own rules.

namespace {

constexpr int64_t kDay = 86400;
constexpr int64_t kFirstYear = 1970;
// Changes that no yearly rule can say are listed one by one up to here.
constexpr int64_t kLastListedYear = 2100;

std::string offset_text(int64_t east) {
  const int64_t a = east < 0 ? -east : east;
  std::string out = fmt::format("{}{:02}{:02}", east < 0 ? '-' : '+', a / 3600, a / 60 % 60);
  if (a % 60 != 0) out += fmt::format("{:02}", a % 60);
  return out;
}

// The wall time of a change in `year`.
std::string change_time(const when::PosixChange& c, int64_t year) {
  const int64_t wall = when::change_day(c, year) * kDay + c.time;
  const int64_t day = wall >= 0 ? wall / kDay : (wall - kDay + 1) / kDay;
  const int64_t second = wall - day * kDay;
  const auto date = model::Date::from_days(day).value_or(model::Date{});
  const auto time =
      model::WallTime::from_fields(date, second / 3600, second / 60 % 60, second % 60);
  return format_time(time.value_or(model::WallTime{}));
}

// The yearly rule of a change, when it falls on the day it names.
std::optional<std::string> yearly_rule(const when::PosixChange& c) {
  if (c.time < 0 || c.time >= kDay) return std::nullopt;
  using Day = when::PosixChange::Day;
  switch (c.kind) {
    case Day::MonthWeek: {
      static constexpr std::string_view kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
      return fmt::format("FREQ=YEARLY;BYMONTH={};BYDAY={}{}", c.month, c.week == 5 ? -1 : c.week,
                         kWeekdays[c.day % 7]);
    }
    case Day::Julian1: {
      // Counted without 29 February: the same month and day every year.
      const auto date = model::Date::from_days(when::change_day(c, kFirstYear));
      if (!date) return std::nullopt;
      return fmt::format("FREQ=YEARLY;BYMONTH={};BYMONTHDAY={}", date->month, date->day);
    }
    case Day::Julian0:
      return fmt::format("FREQ=YEARLY;BYYEARDAY={}", c.day + 1);
  }
  return std::nullopt;
}

Component observance(std::string_view kind, int64_t from, int64_t to,
                     const when::PosixChange* change) {
  Component o = Component::make(kind);
  o.add(Prop::make("DTSTART", change ? change_time(*change, kFirstYear) : "19700101T000000"));
  o.add(Prop::make("TZOFFSETFROM", offset_text(from)));
  o.add(Prop::make("TZOFFSETTO", offset_text(to)));
  if (!change) return o;
  if (auto rule = yearly_rule(*change)) {
    o.add(Prop::make("RRULE", std::move(*rule)));
    return o;
  }
  std::string dates;
  for (int64_t year = kFirstYear + 1; year <= kLastListedYear; ++year) {
    if (!dates.empty()) dates += ',';
    dates += change_time(*change, year);
  }
  o.add(Prop::make("RDATE", std::move(dates)));
  return o;
}

}  // namespace

std::optional<Component> vtimezone(model::Zone zone) {
  if (zone.is_floating() || tz::in_database(zone)) return std::nullopt;
  const std::string_view name = zone.name();
  const auto rule = when::parse_posix(name);
  if (!rule) return std::nullopt;
  Component vtz = Component::make("VTIMEZONE");
  vtz.add(Prop::text_value("TZID", name));
  if (!rule->has_dst) {
    vtz.push(observance("STANDARD", rule->std_offset, rule->std_offset, nullptr));
    return vtz;
  }
  vtz.push(observance("STANDARD", rule->dst_offset, rule->std_offset, &rule->end));
  vtz.push(observance("DAYLIGHT", rule->std_offset, rule->dst_offset, &rule->start));
  return vtz;
}

void add_timezones(Component& calendar) {
  std::unordered_set<std::string> defined;
  std::unordered_set<std::string> seen;
  std::vector<std::string> named;  // in the order they first appear
  std::vector<const Component*> stack{&calendar};
  while (!stack.empty()) {
    const Component* c = stack.back();
    stack.pop_back();
    for (const Node& n : c->children) {
      if (const Component* sub = n.component()) {
        if (sub->name != "VTIMEZONE") {
          stack.push_back(sub);
        } else if (const Prop* id = sub->prop("TZID")) {
          defined.insert(id->text());
        }
        continue;
      }
      const Line* line = n.line();
      if (!line || !line->prop) continue;
      // Only a rule's name opens with "<"; database names are left to the reader.
      auto tzid = line->prop->param("TZID");
      if (tzid && tzid->starts_with('<') && seen.insert(*tzid).second)
        named.push_back(std::move(*tzid));
    }
  }
  auto at = std::ranges::find_if(calendar.children, [](const Node& n) { return n.component(); });
  for (const std::string& name : named) {
    if (defined.contains(name)) continue;
    const auto zone = tz::named(name);
    auto vtz = zone ? vtimezone(*zone) : std::nullopt;
    if (vtz) at = calendar.children.insert(at, Node(std::move(*vtz))) + 1;
  }
}

namespace {
void write_tree(const std::vector<Node>& nodes, std::string_view newline, bool close_open,
                std::string& out);
}  // namespace

std::optional<std::string> Object::closed() const {
  // Written with the missing END lines made as it goes, rather than from a copy of the tree.
  bool open = false;
  std::vector<const std::vector<Node>*> stack{&nodes};
  while (!stack.empty() && !open) {
    const std::vector<Node>* level = stack.back();
    stack.pop_back();
    for (const Node& n : *level) {
      const Component* c = n.component();
      if (!c) continue;
      if (!c->end) {
        open = true;
        break;
      }
      stack.push_back(&c->children);
    }
  }
  if (!open) return std::nullopt;
  std::string out;
  write_tree(nodes, newline, true, out);
  return out;
}

// Writing.

void write_line(const Line& line, std::string_view newline, std::string& out) {
  // A last line read without a break gets one once something follows it.
  if (!out.empty() && out.back() != '\n') out += newline;
  if (line.raw) {
    out += line.raw->source;
    out += line.raw->ending;
    return;
  }
  if (line.prop) append_folded(to_string(*line.prop), newline, out);
  out += newline;
}

namespace {

// The nodes as written; with `close_open`, a component without an END line gets a new one.
void write_tree(const std::vector<Node>& nodes, std::string_view newline, bool close_open,
                std::string& out) {
  struct Frame {
    const std::vector<Node>* nodes;
    std::size_t next;
    const Component* owner;
  };
  std::vector<Frame> stack{{&nodes, 0, nullptr}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.nodes->size()) {
      const Component* owner = f.owner;
      stack.pop_back();
      if (owner && owner->end) {
        write_line(*owner->end, newline, out);
      } else if (owner && close_open) {
        write_line(Line{Prop::make("END", owner->name), std::nullopt}, newline, out);
      }
      continue;
    }
    const Node& n = (*f.nodes)[f.next++];
    if (const Line* line = n.line()) {
      write_line(*line, newline, out);
      continue;
    }
    const Component& c = *n.component();
    write_line(c.begin, newline, out);
    stack.push_back({&c.children, 0, &c});
  }
}

}  // namespace

void write_nodes(const std::vector<Node>& nodes, std::string_view newline, std::string& out) {
  write_tree(nodes, newline, false, out);
}

std::string to_string(const Object& object) {
  std::string out;
  write_nodes(object.nodes, object.newline, out);
  return out;
}

}  // namespace vorel::calendar::ical_edit
