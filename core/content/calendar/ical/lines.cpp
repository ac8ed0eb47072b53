// Reading an iCalendar text into views, by the line editor's rules for physical lines, folding,
// property lines, parameters and component nesting, and lowering the editor's tree into the
// same form. Whatever the editor would not read as a complete text is left to the editor.
#include "core/content/calendar/ical/lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/base/text/unicode.h"

namespace vorel::calendar::ical {

namespace {

// Appends components, properties and parameters to a Lines in document order; the spans of
// parameters and values are set by finish(), once the vectors no longer grow.
class Builder {
 public:
  explicit Builder(Lines& out) : out_(out) {}

  struct Mark {
    std::size_t params;
    std::size_t values;
  };
  Mark mark() const { return {out_.params.size(), out_.values.size()}; }
  void rollback(Mark m) {
    out_.params.resize(m.params);
    value_begin_.resize(m.params);
    out_.values.resize(m.values);
  }

  void param(std::string_view name) {
    value_begin_.push_back(static_cast<uint32_t>(out_.values.size()));
    out_.params.push_back({name, {}});
  }
  void value(std::string_view v) { out_.values.push_back(v); }

  // Adds the property whose parameters were added since `m` to the innermost open component;
  // one at the root or in a component left out is dropped, since no reading looks at them.
  void prop(std::string_view name, std::string_view value, Mark m) {
    if (open_.empty() || open_.back().comp == kNoIndex) {
      rollback(m);
      return;
    }
    const auto index = static_cast<uint32_t>(out_.props.size());
    out_.props.push_back({name, {}, value});
    out_.next_prop.push_back(kNoIndex);
    param_begin_.push_back(static_cast<uint32_t>(m.params));
    Open& top = open_.back();
    if (top.last_prop == kNoIndex) {
      out_.comps[top.comp].first_prop = index;
    } else {
      out_.next_prop[top.last_prop] = index;
    }
    top.last_prop = index;
  }

  void open(std::string_view name, bool nested_too_deep = false) {
    if (!open_.empty() && open_.back().comp == kNoIndex) {
      open_.push_back({kNoIndex, kNoIndex, kNoIndex, name});
      return;
    }
    const auto index = static_cast<uint32_t>(out_.comps.size());
    out_.comps.push_back({name});
    out_.comps.back().nested_too_deep = nested_too_deep;
    if (open_.empty()) {
      if (is_name(name, "VCALENDAR")) {
        out_.calendars.push_back(index);
        out_.events.emplace_back();
      }
    } else {
      Open& top = open_.back();
      if (top.last_child == kNoIndex) {
        out_.comps[top.comp].first_child = index;
      } else {
        out_.comps[top.last_child].next_sibling = index;
      }
      top.last_child = index;
    }
    open_.push_back({index, kNoIndex, kNoIndex, name});
  }
  // Opens a component that is only checked, not kept: it and everything inside it.
  void open_left_out(std::string_view name) {
    open_.push_back({kNoIndex, kNoIndex, kNoIndex, name});
  }
  void close() { open_.pop_back(); }
  // Marks every open component kept as holding one nested past the depth.
  void mark_too_deep() {
    for (const Open& o : open_)
      if (o.comp != kNoIndex) out_.comps[o.comp].nested_too_deep = true;
  }
  std::size_t depth() const { return open_.size(); }
  std::string_view top_name() const { return open_.back().name; }
  // Whether the innermost open component is kept.
  bool keeping() const { return open_.empty() || open_.back().comp != kNoIndex; }
  bool is_open(std::string_view name) const {
    return std::ranges::any_of(open_,
                               [&](const Open& o) { return text::ascii_iequals(o.name, name); });
  }

  void finish() {
    const std::size_t params = out_.params.size(), props = out_.props.size();
    for (std::size_t i = 0; i < params; ++i) {
      const std::size_t end = i + 1 < params ? value_begin_[i + 1] : out_.values.size();
      out_.params[i].values = std::span<const std::string_view>(
          out_.values.data() + value_begin_[i], end - value_begin_[i]);
    }
    for (std::size_t i = 0; i < props; ++i) {
      const std::size_t end = i + 1 < props ? param_begin_[i + 1] : params;
      out_.props[i].params =
          std::span<const ParamView>(out_.params.data() + param_begin_[i], end - param_begin_[i]);
    }
  }

 private:
  struct Open {
    uint32_t comp;  // kNoIndex for one left out
    uint32_t last_prop;
    uint32_t last_child;
    std::string_view name;
  };
  Lines& out_;
  std::vector<Open> open_;
  std::vector<uint32_t> value_begin_;  // per param
  std::vector<uint32_t> param_begin_;  // per prop
};

enum class PropRead { Unreadable, Read, Crowded };

// s.find_first_of(set, from) for a set of two or three bytes, without the library's search of
// the set for every byte.
std::size_t find_any(std::string_view s, std::size_t from, char a, char b, char c) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (s[i] == a || s[i] == b || s[i] == c) return i;
  return std::string_view::npos;
}

// A builder that keeps nothing, for reading a line only to know what it is.
struct NoBuilder {
  struct Mark {};
  static Mark mark() { return {}; }
  static void rollback(Mark /*unused*/) {}
  static void param(std::string_view /*unused*/) {}
  static void value(std::string_view /*unused*/) {}
};

// The line editor's reading of a logical line as a property, its parameters and values added to
// the builder (and taken back when the line does not read).
template <class B>
PropRead read_prop(std::string_view line, std::size_t max_params, B& b, std::string_view& name_out,
                   std::string_view& value_out) {
  const auto m = b.mark();
  const auto unreadable = [&] {
    b.rollback(m);
    return PropRead::Unreadable;
  };
  std::size_t items = 0;
  const std::size_t delim = find_any(line, 0, ':', ';', ';');
  if (delim == std::string_view::npos) return PropRead::Unreadable;
  std::string_view name = line.substr(0, delim);
  while (name.starts_with("\xEF\xBB\xBF")) name.remove_prefix(3);
  if (name.empty()) return PropRead::Unreadable;
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80) {
      // The ASCII White_Space characters: tab to carriage return, and space.
      if ((byte >= 0x09 && byte <= 0x0D) || byte == 0x20) return PropRead::Unreadable;
      ++i;
      continue;
    }
    const text::Utf8Char c = text::decode_utf8(name, i);
    if (c.valid && text::is_space(c.value)) return PropRead::Unreadable;
    i += c.length;
  }
  std::size_t pos = delim;
  while (line[pos] == ';') {
    const std::size_t start = pos + 1;
    const std::size_t name_end = find_any(line, start, '=', ':', ';');
    if (name_end == std::string_view::npos) return unreadable();
    if (++items > max_params) {
      b.rollback(m);
      return PropRead::Crowded;
    }
    b.param(line.substr(start, name_end - start));
    pos = name_end;
    if (line[pos] == '=') {
      while (true) {
        if (++items > max_params) {
          b.rollback(m);
          return PropRead::Crowded;
        }
        const std::size_t value_start = pos + 1;
        if (value_start < line.size() && line[value_start] == '"') {
          const std::size_t close = line.find('"', value_start + 1);
          if (close == std::string_view::npos || close + 1 >= line.size()) return unreadable();
          const char next = line[close + 1];
          if (next != ',' && next != ';' && next != ':') return unreadable();
          b.value(line.substr(value_start + 1, close - value_start - 1));
          pos = close + 1;
        } else {
          const std::size_t end = find_any(line, value_start, ',', ':', ';');
          if (end == std::string_view::npos) return unreadable();
          b.value(line.substr(value_start, end - value_start));
          pos = end;
        }
        if (line[pos] != ',') break;
      }
    }
  }
  name_out = name;
  value_out = line.substr(pos + 1);
  return PropRead::Read;
}

}  // namespace

const PropView* CompRef::prop(std::string_view upper_name) const {
  for (uint32_t i = lines_->comps[index_].first_prop; i != kNoIndex; i = lines_->next_prop[i])
    if (lines_->props[i].is(upper_name)) return &lines_->props[i];
  return nullptr;
}

namespace {

// The editor's reason for stopping at a limit, in its words.
Error past(std::string_view what, std::size_t limit) {
  if (what == "lines")
    return Error::other(
        fmt::format("iCalendar text has more than {} lines; the rest was not read", limit));
  if (what == "components")
    return Error::other(
        fmt::format("iCalendar text has more than {} components; the rest was not read", limit));
  if (what == "params")
    return Error::other(fmt::format(
        "an iCalendar line has more than {} parameters and parameter values; the rest was not "
        "read",
        limit));
  return Error::other(
      fmt::format("an iCalendar line is longer than {} bytes; the rest was not read", limit));
}

// Gathers the text's physical lines into logical ones as the editor does, and hands each to
// `take(line, unfolded, begin, end)`: `unfolded` is the line's own text when it was folded, which
// `take` may move away, else null; the line stands from `begin` to `end` (past its break) in the
// text. False when `take` gives false, or with `too_long()` at a line longer than `max_line`.
template <class Take, class TooLong>
bool each_logical_line(std::string_view text, std::size_t max_line, Take&& take,
                       TooLong&& too_long) {
  std::size_t start = 0, source_end = 0, end = 0;
  std::string unfolded;
  bool folded = false, have = false;
  const auto flush = [&] {
    if (!folded) return take(text.substr(start, source_end - start), nullptr, start, end);
    return take(std::string_view(unfolded), &unfolded, start, end);
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t lf = text.find('\n', pos);
    const std::size_t p_start = pos;
    std::size_t p_content_end, p_end;
    if (lf == std::string_view::npos) {
      p_content_end = p_end = text.size();
    } else {
      p_content_end = lf > pos && text[lf - 1] == '\r' ? lf - 1 : lf;
      p_end = lf + 1;
    }
    pos = p_end;
    const bool continuation = have && p_content_end > p_start &&
                              (text[p_start] == ' ' || text[p_start] == '\t') && end > source_end;
    if (continuation) {
      if (!folded) {
        unfolded.assign(text.substr(start, source_end - start));
        folded = true;
      }
      unfolded.append(text.substr(p_start + 1, p_content_end - p_start - 1));
      source_end = p_content_end;
      end = p_end;
      if (unfolded.size() > max_line) return too_long();
      continue;
    }
    if (have && !flush()) return false;
    have = true;
    start = p_start;
    source_end = p_content_end;
    end = p_end;
    folded = false;
    if (source_end - start > max_line) return too_long();
  }
  return !have || flush();
}

// lex into `out`, which is cleared first. With `outline`, the VEVENTs right inside a root
// VCALENDAR are checked but left out of `out`: only where each stands is kept, in `out.events`.
// `past_limit`, when given, gets the editor's reason when reading stopped at one of its limits.
bool lex_into(std::string_view text, Lines& out, bool outline, std::optional<Error>* past_limit) {
  const ical_edit::Limits limits;
  out.comps.clear();
  out.props.clear();
  out.next_prop.clear();
  out.params.clear();
  out.values.clear();
  out.calendars.clear();
  out.events.clear();
  out.texts.clear();
  outline = outline && text.size() <= UINT32_MAX;
  Builder b(out);
  std::size_t lines = 0, components = 0;
  std::size_t event_begin = 0;  // where the VEVENT left out began
  const auto stop = [&](std::string_view what, std::size_t limit) {
    if (past_limit) *past_limit = past(what, limit);
    return false;
  };

  // Takes one logical line, which runs from `begin` to `end` in the text (past its break);
  // false when the editor would not read the text as complete.
  const auto take = [&](std::string_view line, std::string* unfolded, std::size_t begin,
                        std::size_t end) {
    // Only a line that is kept needs its unfolded text to stay.
    if (unfolded && b.keeping()) {
      out.texts.push_back(std::move(*unfolded));
      unfolded->clear();
      line = out.texts.back();
    }
    const Builder::Mark m = b.mark();
    std::string_view name, value;
    const PropRead read = read_prop(line, limits.params, b, name, value);
    if (read == PropRead::Crowded) return stop("params", limits.params);
    if (++lines > limits.lines) return stop("lines", limits.lines);
    if (read == PropRead::Unreadable) return true;
    if (is_name(name, "BEGIN")) {
      if (std::string_view component = text::trim(value); !component.empty()) {
        b.rollback(m);
        if (b.depth() >= limits.depth) return false;
        if (++components > limits.components) return stop("components", limits.components);
        // The editor ends an unclosed component there instead of nesting.
        if (ical_edit::never_nests(component) && b.is_open(component)) return false;
        // The name is compared until the component closes: it stays, even from a line left out.
        if (unfolded && !b.keeping()) {
          const std::size_t at = static_cast<std::size_t>(component.data() - line.data());
          out.texts.push_back(std::move(*unfolded));
          unfolded->clear();
          component = std::string_view(out.texts.back()).substr(at, component.size());
        }
        if (outline && b.depth() == 1 && b.keeping() && is_name(component, "VEVENT") &&
            is_name(b.top_name(), "VCALENDAR")) {
          event_begin = begin;
          b.open_left_out(component);
        } else {
          b.open(component);
        }
        return true;
      }
    } else if (is_name(name, "END")) {
      // Only an END of the innermost open component keeps the text well nested.
      const std::string_view component = text::trim(value);
      if (component.empty() || b.depth() == 0 || !text::ascii_iequals(b.top_name(), component))
        return false;
      b.rollback(m);
      if (outline && b.depth() == 2 && !b.keeping())
        out.events.back().push_back(
            {static_cast<uint32_t>(event_begin), static_cast<uint32_t>(end - event_begin)});
      b.close();
      return true;
    }
    b.prop(name, value, m);
    return true;
  };

  if (!each_logical_line(text, limits.line, take, [&] { return stop("line", limits.line); }))
    return false;
  if (b.depth() != 0) return false;
  b.finish();
  return true;
}

// The line editor's nesting of components, as its tree builder nests them, over the names
// alone: which line opens or closes which component, which lines go unread past the depth, where
// reading stops at a limit. What it reads it adds to `out` (when given): only what is inside a
// root VCALENDAR, the one thing read from it. To `next` (when given) it hands its lines again as
// the editor writes its tree back with what is left open closed, an END line made at each
// component closed without one, so that `next` reads that text without it being written.
class Nesting {
 public:
  Nesting(const ical_edit::Limits& limits, Lines* out, Nesting* next)
      : limits_(limits), out_(out), next_(next) {
    // A line moved into `out` could not be handed on.
    assert(!out_ || !next_);
    if (out_) b_.emplace(*out_);
  }

  // The break after a line: none only after the text's last line.
  enum class Ending { None, Lf, CrLf };

  // One logical line; `unfolded` is its own text when it was folded (`line` views it), which may
  // be moved into `out`. False once reading stopped at a limit.
  bool take(std::string_view line, std::string* unfolded, Ending ending) {
    if (cut_) return false;
    std::string_view name, value;
    NoBuilder none;
    const PropRead read = read_prop(line, limits_.params, none, name, value);
    if (read == PropRead::Crowded) return stop(past("params", limits_.params));
    if (++lines_ > limits_.lines) return stop(past("lines", limits_.lines));
    std::string_view begin, end;
    if (read == PropRead::Read && is_name(name, "BEGIN")) begin = text::trim(value);
    if (read == PropRead::Read && is_name(name, "END")) end = text::trim(value);
    const std::string begin_name = text::ascii_upper(begin);
    const std::string end_name = text::ascii_upper(end);
    if (!skipped_.empty() && still_skipping(begin_name, end_name))
      return pass_on(line, unfolded, ending);
    if (!begin.empty()) {
      if (ical_edit::never_nests(begin_name)) close_through(begin_name);
      if (open_.size() >= limits_.depth) {
        // Too deep to read: left unread up to its END, every component around it marked.
        if (b_) b_->mark_too_deep();
        skipped_.push_back({begin_name, 1});
        return pass_on(line, unfolded, ending);
      }
      if (++components_ > limits_.components) return stop(past("components", limits_.components));
      open(begin_name, begin, line, unfolded);
      return pass_on(line, unfolded, ending);
    }
    if (!end.empty()) {
      for (std::size_t i = open_.size(); i-- > 0;) {
        if (open_[i] != end_name) continue;
        while (open_.size() > i + 1) close_unended();
        open_.pop_back();
        if (b_) b_->close();
        return pass_on(line, unfolded, ending);
      }
    }
    if (b_ && b_->depth() > 0 && b_->keeping()) {
      const std::string_view kept = keep(line, unfolded);
      const Builder::Mark m = b_->mark();
      if (read_prop(kept, limits_.params, *b_, name, value) == PropRead::Read)
        b_->prop(name, value, m);
    }
    return pass_on(line, unfolded, ending);
  }

  // The end of the text: what is still open is closed without END lines.
  void finish() {
    while (!cut_ && !open_.empty()) close_unended();
    if (next_ && !cut_) next_->finish();
    if (b_) b_->finish();
  }

  const std::optional<Error>& cut() const { return cut_; }
  bool stop(Error why) {
    cut_ = std::move(why);
    return false;
  }
  // Whether a component was closed without an END line of its own.
  bool closed_unended() const { return closed_unended_; }

 private:
  // Components of one name left unread one inside the other, innermost last.
  struct Skipped {
    std::string name;
    std::size_t count;
  };

  bool pass_on(std::string_view line, std::string* unfolded, Ending ending) {
    if (next_ && ending == Ending::None && !open_.empty() && newline_ == Ending::Lf &&
        line.ends_with('\r')) {
      // The last line, written back without a break, gets one before the END lines made after
      // it: a line feed that makes its last carriage return part of the break.
      std::string shorter(line.substr(0, line.size() - 1));
      next_->take(shorter, &shorter, Ending::Lf);
    } else if (next_) {
      next_->take(line, unfolded, ending);
    }
    if (newline_ == Ending::None) newline_ = ending;
    return true;
  }

  // The line as it stays in `out`: a folded one moved there (then `line` no longer holds).
  std::string_view keep(std::string_view line, std::string* unfolded) {
    if (!unfolded) return line;
    out_->texts.push_back(std::move(*unfolded));
    unfolded->clear();
    return out_->texts.back();
  }

  void open(const std::string& name, std::string_view as_written, std::string_view line,
            std::string* unfolded) {
    open_.push_back(name);
    if (!b_) return;
    // Only what is inside a root VCALENDAR is ever read.
    if (b_->depth() == 0 && name != "VCALENDAR") {
      b_->open_left_out(as_written);
      return;
    }
    if (!b_->keeping()) {
      b_->open(as_written);
      return;
    }
    const auto at = static_cast<std::size_t>(as_written.data() - line.data());
    b_->open(keep(line, unfolded).substr(at, as_written.size()));
  }

  void close_unended() {
    std::string made = "END:" + open_.back();
    open_.pop_back();
    closed_unended_ = true;
    if (b_) b_->close();
    if (next_) next_->take(made, &made, Ending::Lf);
  }

  void close_through(const std::string& name) {
    for (std::size_t i = open_.size(); i-- > 0;) {
      if (open_[i] != name) continue;
      while (open_.size() > i) close_unended();
      return;
    }
  }

  bool is_open(const std::string& name) const {
    return std::ranges::find(open_, name) != open_.end();
  }

  // Whether a line (its BEGIN or END name, if any) still belongs to what is left unread for
  // being too deep: what would end an open component's reading ends the skipping instead.
  bool still_skipping(const std::string& begin, const std::string& end) {
    if (!begin.empty()) {
      if (ical_edit::never_nests(begin) && is_open(begin)) {
        skipped_.clear();
        return false;
      }
      if (skipped_.back().name == begin) {
        ++skipped_.back().count;
      } else {
        skipped_.push_back({begin, 1});
      }
      return true;
    }
    if (end.empty()) return true;
    for (std::size_t i = skipped_.size(); i-- > 0;) {
      if (skipped_[i].name != end) continue;
      skipped_.resize(i + 1);
      if (--skipped_[i].count == 0) skipped_.pop_back();
      return true;
    }
    if (!is_open(end)) return true;
    skipped_.clear();
    return false;
  }

  const ical_edit::Limits& limits_;
  Lines* out_;
  Nesting* next_;
  std::optional<Builder> b_;
  std::vector<std::string> open_;  // names upper-cased, innermost last
  std::vector<Skipped> skipped_;
  std::size_t lines_ = 0, components_ = 0;
  bool closed_unended_ = false;
  Ending newline_ = Ending::None;  // the first line's break, which the editor writes with
  std::optional<Error> cut_;
};

// The text read through a Nesting (and those it hands on to); why reading stopped, if it did.
std::optional<Error> nest(std::string_view text, const ical_edit::Limits& limits, Nesting& first) {
  const bool whole = each_logical_line(
      text, limits.line,
      [&](std::string_view line, std::string* unfolded, std::size_t begin, std::size_t end) {
        using Ending = Nesting::Ending;
        const Ending ending = text[end - 1] != '\n'                       ? Ending::None
                              : end >= begin + 2 && text[end - 2] == '\r' ? Ending::CrLf
                                                                          : Ending::Lf;
        return first.take(line, unfolded, ending);
      },
      [&] { return first.stop(past("line", limits.line)); });
  if (whole) first.finish();
  return first.cut();
}

}  // namespace

Result<Lines> mend(std::string_view text) {
  const ical_edit::Limits limits;
  {
    Lines again;
    Nesting second(limits, &again, nullptr);
    Nesting first(limits, nullptr, &second);
    if (std::optional<Error> cut = nest(text, limits, first))
      return std::unexpected(std::move(*cut));
    // The closed text is read instead when it holds a calendar and stays within the limits.
    if (!first.closed_unended() || (!again.calendars.empty() && !second.cut())) return again;
  }
  Lines once;
  Nesting alone(limits, &once, nullptr);
  nest(text, limits, alone);
  return once;
}

std::optional<Lines> lex(std::string_view text) {
  Lines out;
  if (!lex_into(text, out, false, nullptr)) return std::nullopt;
  return out;
}

std::optional<Lines> outline(std::string_view text, std::optional<Error>* past_limit) {
  Lines out;
  if (!lex_into(text, out, true, past_limit)) return std::nullopt;
  return out;
}

bool lex_event(std::string_view text, Lines& out) {
  // Room for a property on every logical line (a break not followed by a fold): a list grown by
  // doubling holds up to three times its size while it moves, and an event of many lines is
  // mostly its properties.
  std::size_t lines = 1;
  for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
    lines += at + 1 < text.size() && text[at + 1] != ' ' && text[at + 1] != '\t' ? 1 : 0;
  out.props.reserve(lines);
  out.next_prop.reserve(lines);
  return lex_into(text, out, false, nullptr);
}

Lines lower(std::span<const Component> roots) {
  Lines out;
  Builder b(out);
  // The children still to visit of each open component, innermost last.
  struct Frame {
    const std::vector<ical_edit::Node>* nodes;
    std::size_t next;
  };
  std::vector<Frame> stack;
  for (const Component& root : roots) {
    b.open(root.name, root.nested_too_deep);
    stack.push_back({&root.children, 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next == f.nodes->size()) {
        stack.pop_back();
        b.close();
        continue;
      }
      const ical_edit::Node& n = (*f.nodes)[f.next++];
      if (const Component* c = n.component()) {
        b.open(c->name, c->nested_too_deep);
        stack.push_back({&c->children, 0});
      } else if (const ical_edit::Line* l = n.line(); l && l->prop) {
        const Builder::Mark m = b.mark();
        for (const Param& p : l->prop->params) {
          b.param(p.name);
          for (const std::string& v : p.values) b.value(v);
        }
        b.prop(l->prop->name, l->prop->value, m);
      }
    }
  }
  b.finish();
  return out;
}

LoweredProp lower(const Prop& prop) {
  LoweredProp out;
  std::size_t count = 0;
  for (const Param& p : prop.params) count += p.values.size();
  out.values.reserve(count);
  out.params.reserve(prop.params.size());
  for (const Param& p : prop.params) {
    const std::size_t first = out.values.size();
    for (const std::string& v : p.values) out.values.emplace_back(v);
    out.params.push_back(
        {p.name, std::span<const std::string_view>(out.values.data() + first, p.values.size())});
  }
  out.view = PropView{prop.name, out.params, prop.value};
  return out;
}

bool same_reading(const Lines& a, const Lines& b) {
  const auto same_prop = [](const PropView& x, const PropView& y) {
    if (!text::ascii_iequals(x.name, y.name) || x.value != y.value ||
        x.params.size() != y.params.size())
      return false;
    for (std::size_t i = 0; i < x.params.size(); ++i) {
      const ParamView &p = x.params[i], &q = y.params[i];
      if (!text::ascii_iequals(p.name, q.name) || p.values.size() != q.values.size()) return false;
      for (std::size_t k = 0; k < p.values.size(); ++k)
        if (p.values[k] != q.values[k]) return false;
    }
    return true;
  };
  if (a.calendars.size() != b.calendars.size()) return false;
  // Pairs of components to compare, walked without recursion.
  std::vector<std::pair<uint32_t, uint32_t>> todo;
  for (std::size_t i = 0; i < a.calendars.size(); ++i)
    todo.emplace_back(a.calendars[i], b.calendars[i]);
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    const Lines::Comp &cx = a.comps[x], &cy = b.comps[y];
    if (!text::ascii_iequals(cx.name, cy.name) || cx.nested_too_deep != cy.nested_too_deep)
      return false;
    uint32_t px = cx.first_prop, py = cy.first_prop;
    for (; px != kNoIndex && py != kNoIndex; px = a.next_prop[px], py = b.next_prop[py])
      if (!same_prop(a.props[px], b.props[py])) return false;
    if (px != py) return false;  // one has more
    uint32_t kx = cx.first_child, ky = cy.first_child;
    for (; kx != kNoIndex && ky != kNoIndex;
         kx = a.comps[kx].next_sibling, ky = b.comps[ky].next_sibling)
      todo.emplace_back(kx, ky);
    if (kx != ky) return false;
  }
  return true;
}

}  // namespace vorel::calendar::ical
