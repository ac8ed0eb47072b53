// The IMAP response parser. Framing comes first: a response is one line, except that a line
// ending in a literal announcement ("{N}", "{N+}", "~{N}") is followed by N bytes of literal data
// and the response goes on after them. Only once the whole response is in hand is it parsed, by
// recursive descent over the framed bytes, so the parser never waits in the middle of a value.
#include "core/protocols/imap/response.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

namespace vorel::imap {
namespace {

constexpr size_t kCompactAfter = 4096;

Error malformed(std::string_view why) {
  return Error::imap("the server sent a malformed response (" + std::string(why) + ")");
}

Error line_too_long() {
  return Error::imap("the server sent a response line longer than " +
                     std::to_string(kMaxLineBytes >> 20) + " MiB");
}

Error literal_too_big() {
  return Error::imap("the server announced a literal larger than " +
                     std::to_string(kMaxLiteralBytes >> 20) + " MiB");
}

Error too_deep() {
  return Error::imap("the server sent lists nested deeper than " + std::to_string(kMaxDepth) +
                     " levels");
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The heap bytes a string holds beyond its own object: none while its bytes live inside it.
size_t held(const std::string& s) {
  const auto* self = reinterpret_cast<const char*>(&s);
  const std::less<const char*> before;
  const bool inside = !before(s.data(), self) && before(s.data(), self + sizeof(std::string));
  return inside ? 0 : s.capacity() + 1;
}

bool is_ctl(char c) {
  auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Atom characters as servers really send them: anything but the few bytes that end an atom.
bool is_atom_char(char c) {
  return c != ' ' && c != '(' && c != ')' && c != '{' && c != '"' && !is_ctl(c);
}

// A control byte inside a value, which some servers let slip into a flag: it stays in the atom
// for the reader of the value to judge, rather than failing the whole response. Only line ends
// frame the response.
bool is_stray_ctl(char c) { return is_ctl(c) && c != '\r' && c != '\n'; }

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

template <class T>
std::optional<T> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Each FETCH item: the name it is asked for by, and the names its answer comes under.
struct ItemName {
  FetchItem item;
  std::string_view asked;
  std::array<std::string_view, 2> answered;
};
constexpr ItemName kItemNames[] = {
    {FetchItem::Uid, "UID", {"UID"}},
    {FetchItem::Flags, "FLAGS", {"FLAGS"}},
    {FetchItem::InternalDate, "INTERNALDATE", {"INTERNALDATE"}},
    {FetchItem::Size, "RFC822.SIZE", {"RFC822.SIZE"}},
    {FetchItem::GmMsgid, "X-GM-MSGID", {"X-GM-MSGID"}},
    {FetchItem::GmThrid, "X-GM-THRID", {"X-GM-THRID"}},
    {FetchItem::GmLabels, "X-GM-LABELS", {"X-GM-LABELS"}},
    {FetchItem::Header, "BODY.PEEK[HEADER]", {"BODY[HEADER]", "RFC822.HEADER"}},
    {FetchItem::Body, "BODY.PEEK[]", {"BODY[]", "RFC822"}},
    {FetchItem::Modseq, "", {"MODSEQ"}},
};

// The item an answer's name stands for; none for one we never read. Every answer's every item
// comes through here, so most names are turned away by their length and first letter.
std::optional<FetchItem> item_named(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const char first = ascii_upper(name[0]);
  for (const ItemName& n : kItemNames)
    for (std::string_view answered : n.answered)
      if (answered.size() == name.size() && answered[0] == first && iequals(name, answered))
        return n.item;
  return std::nullopt;
}

// The literal length announced at the end of `line` (one run of non-literal bytes up to, not
// including, its LF); none when the line does not end in an announcement. A count that is not a
// number ("{x}") is no announcement: the parser reports it.
Result<std::optional<size_t>> announced_literal(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.back() != '}') return std::nullopt;
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '+') line.remove_suffix(1);
  size_t digits = 0;
  while (digits < line.size() && is_digit(line[line.size() - 1 - digits])) ++digits;
  if (digits == 0 || digits == line.size() || line[line.size() - 1 - digits] != '{') {
    return std::nullopt;
  }
  auto n = decimal<uint64_t>(line.substr(line.size() - digits));
  if (!n || *n > kMaxLiteralBytes) return std::unexpected(literal_too_big());
  return static_cast<size_t>(*n);
}

// Advances the framing of the response that starts `data`. `scanned`, `segment` and
// `line_bytes` carry the progress between calls (all zero for a fresh response). Returns the
// length of the response once all of it is in `data`, zero while more bytes are needed. With
// `apart`, a literal of at least kApartLiteralBytes that `data` does not yet hold whole stops the
// framing just after its announcement, its length in *apart: its bytes are the caller's to hold
// apart, and the framing goes on after the announcement as if they were not there.
Result<size_t> frame(std::string_view data, size_t& scanned, size_t& segment, size_t& line_bytes,
                     size_t* apart = nullptr) {
  for (;;) {
    if (scanned > data.size()) return 0;  // literal bytes still to come
    size_t lf = data.find('\n', scanned);
    if (lf == std::string_view::npos) {
      if (line_bytes + (data.size() - segment) > kMaxLineBytes) {
        return std::unexpected(line_too_long());
      }
      scanned = data.size();
      return 0;
    }
    line_bytes += lf + 1 - segment;
    if (line_bytes > kMaxLineBytes) return std::unexpected(line_too_long());
    VOREL_ASSIGN(auto literal, announced_literal(data.substr(segment, lf - segment)));
    if (!literal) return lf + 1;
    if (apart && *literal >= kApartLiteralBytes && data.size() - (lf + 1) < *literal) {
      scanned = segment = lf + 1;
      *apart = *literal;
      return 0;
    }
    scanned = segment = lf + 1 + *literal;
  }
}

// Recursive descent over one framed response. The bytes always end in LF, but every read is
// still checked against their end.
// Everything kept of the response counts against `budget` as it is read, before it is built.
class Reader {
 public:
  // `apart`: the big literals held apart from `s` (see Parser::apart_), taken as they are read.
  Reader(std::string_view s, uint64_t budget, const Keep& keep,
         std::span<std::pair<size_t, std::string>> apart = {})
      : s_(s), budget_(budget), keep_(keep), apart_(apart) {}

  // Whether the response failed for holding more than the budget.
  bool over_budget() const { return over_; }

  Result<Response> response() {
    Response r;
    if (s_.empty()) return std::unexpected(malformed("an empty response"));
    if (s_[0] == '+') {
      r.kind = Response::Kind::Continuation;
      ++pos_;
      skip_spaces();
      VOREL_ASSIGN(r.text, rest_of_line());
      VOREL_TRY(at_end());
      return r;
    }
    std::string_view tag = word(false);
    if (tag.empty()) return std::unexpected(malformed("no tag"));
    skip_spaces();
    std::string_view keyword = word(true);
    if (tag == "*") {
      r.kind = Response::Kind::Untagged;
      if (!keyword.empty() && is_digit(keyword[0])) {
        auto n = decimal<uint32_t>(keyword);
        if (!n) return std::unexpected(malformed("a message number out of range"));
        r.number = n;
        skip_spaces();
        keyword = word(true);
      }
    } else {
      r.kind = Response::Kind::Tagged;
      r.tag = std::string(tag);
    }
    if (keyword.empty()) return std::unexpected(malformed("no keyword"));
    r.status = status_of(keyword);
    if (r.status) {
      VOREL_TRY(resp_text(r));
    } else if (r.kind == Response::Kind::Tagged) {
      return std::unexpected(malformed("a tagged response without a status"));
    } else {
      r.keyword = upper(keyword);
      if (r.keyword == "SEARCH" && keep_.search_uids) {
        VOREL_TRY(search(r));
      } else {
        VOREL_TRY(values(r.values, r.number && r.keyword == "FETCH",
                         r.keyword != "FLAGS" || keep_.mailbox_flags, r.keyword));
      }
    }
    VOREL_TRY(at_end());
    return r;
  }

 private:
  bool more() const { return pos_ < s_.size(); }

  void skip_spaces() {
    while (more() && s_[pos_] == ' ') ++pos_;
  }

  // Consumes a CRLF or a bare LF.
  bool line_end() {
    if (more() && s_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    if (pos_ + 1 < s_.size() && s_[pos_] == '\r' && s_[pos_ + 1] == '\n') {
      pos_ += 2;
      return true;
    }
    return false;
  }

  Result<void> at_end() const {
    if (more()) return std::unexpected(malformed("bytes after the end of the response"));
    return {};
  }

  // A run of atom characters; a keyword also stops at "[" so that "OK[ALERT]" reads as OK.
  std::string_view word(bool keyword) {
    size_t begin = pos_;
    while (more() && is_atom_char(s_[pos_]) && !(keyword && s_[pos_] == '[')) ++pos_;
    return s_.substr(begin, pos_ - begin);
  }

  Result<std::string> rest_of_line() {
    size_t lf = s_.find('\n', pos_);
    if (lf == std::string_view::npos) return std::unexpected(malformed("no line end"));
    std::string_view text = s_.substr(pos_, lf - pos_);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    pos_ = lf + 1;
    return std::string(text);
  }

  static std::optional<Status> status_of(std::string_view word) {
    static constexpr std::pair<std::string_view, Status> kStatuses[] = {
        {"OK", Status::Ok},           {"NO", Status::No},   {"BAD", Status::Bad},
        {"PREAUTH", Status::Preauth}, {"BYE", Status::Bye},
    };
    for (const auto& [name, status] : kStatuses) {
      if (iequals(word, name)) return status;
    }
    return std::nullopt;
  }

  // An optional "[code]", then the human text to the end of the line.
  Result<void> resp_text(Response& r) {
    skip_spaces();
    if (more() && s_[pos_] == '[') {
      size_t close = pos_ + 1;
      while (close < s_.size() && s_[close] != ']' && s_[close] != '\r' && s_[close] != '\n') {
        ++close;
      }
      if (close >= s_.size() || s_[close] != ']') {
        return std::unexpected(malformed("an unterminated response code"));
      }
      r.code = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
      pos_ = close + 1;
      skip_spaces();
    }
    VOREL_ASSIGN(r.text, rest_of_line());
    return {};
  }

  // Counts `n` more bytes kept; fails once they pass the budget.
  Result<void> charge(uint64_t n) {
    held_ += n;
    if (held_ <= budget_) return {};
    over_ = true;
    return std::unexpected(Error::imap("the server sent a response that holds more than " +
                                       std::to_string(budget_) + " bytes"));
  }

  // Appends `v` to `out`, counting what it holds; a full vector counts its next block whole, as
  // the old one is held until the new one is filled.
  template <class T>
  Result<void> keep_in(std::vector<T>& out, T v, size_t v_held) {
    if (out.size() == out.capacity()) {
      const size_t grown = std::max<size_t>(1, out.capacity() * 2);
      VOREL_TRY(charge(grown * sizeof(T)));
      out.reserve(grown);
      held_ -= (grown / 2) * sizeof(T);
    }
    VOREL_TRY(charge(v_held));
    out.push_back(std::move(v));
    return {};
  }

  // The values of untagged data; with `fetch`, the first is a FETCH item list (see items()). Of
  // a CAPABILITY list and a LIST's attributes the first few are kept, as many as keep_ says.
  Result<void> values(std::vector<Value>& out, bool fetch, bool keep, std::string_view keyword) {
    const bool capabilities = keyword == "CAPABILITY";
    const bool folder = keyword == "LIST" || keyword == "LSUB";
    for (;;) {
      skip_spaces();
      if (!more()) return std::unexpected(malformed("no line end"));
      if (line_end()) return {};
      const bool item_list = fetch && out.empty() && s_[pos_] == '(';
      const bool attributes = folder && out.empty() && s_[pos_] == '(';
      const bool kept = keep && !(capabilities && out.size() >= keep_.capabilities);
      Value v;
      if (item_list) {
        VOREL_ASSIGN(v, items(1));
      } else if (attributes) {
        VOREL_ASSIGN(v, list(1, kept, keep_.attributes));
      } else {
        VOREL_ASSIGN(v, value(0, kept));
      }
      if (!kept) continue;
      const size_t v_held = held(v.text);
      VOREL_TRY(keep_in(out, std::move(v), v_held));
    }
  }

  // A SEARCH response read straight into its numbers: a trailing "(MODSEQ n)" is checked and
  // dropped, and anything but a UID (a word, 0, a number past 2^32-1) leaves none.
  Result<void> search(Response& r) {
    std::vector<uint32_t> uids;
    bool readable = true;
    bool after_list = false;
    for (;;) {
      skip_spaces();
      if (!more()) return std::unexpected(malformed("no line end"));
      if (line_end()) break;
      const char c = s_[pos_];
      std::optional<uint64_t> n;
      if (c == '(') {
        readable = readable && !after_list;
        after_list = true;
        VOREL_TRY(value(0, false));
        continue;
      }
      if (!is_atom_char(c) && !is_stray_ctl(c)) {
        readable = false;
        VOREL_TRY(value(0, false));
        continue;
      }
      VOREL_ASSIGN(std::string_view word, atom_text());
      n = decimal<uint64_t>(word);
      // UIDs start at 1 (RFC 3501 section 2.3.1).
      if (!n || *n == 0 || *n > UINT32_MAX || after_list) readable = false;
      if (!readable) {
        uids = {};
        continue;
      }
      VOREL_TRY(keep_in(uids, static_cast<uint32_t>(*n), 0));
    }
    if (readable) r.uids = std::move(uids);
    return {};
  }

  // Keep: false only checks the value and gives an empty one of its type, so that a big value
  // nobody reads costs no tree.
  Result<Value> value(int depth, bool keep = true) {
    char c = s_[pos_];
    if (c == '(') return list(depth + 1, keep);
    if (c == ')') return std::unexpected(malformed("unbalanced parentheses"));
    if (c == '"') return quoted(keep);
    if (c == '{' || (c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{')) {
      return literal(keep);
    }
    if (!is_atom_char(c) && !is_stray_ctl(c)) {
      return std::unexpected(malformed("an unexpected control byte"));
    }
    return atom(keep);
  }

  // Past the spaces before a list's next element: true when the list ends there (its ')'
  // taken), an error when the line does first.
  Result<bool> list_ended() {
    skip_spaces();
    if (!more() || s_[pos_] == '\r' || s_[pos_] == '\n') {
      return std::unexpected(malformed("unbalanced parentheses"));
    }
    if (s_[pos_] != ')') return false;
    ++pos_;
    return true;
  }

  // A list; with `most`, the items past that many are only checked.
  Result<Value> list(int depth, bool keep = true, size_t most = SIZE_MAX) {
    if (depth > kMaxDepth) return std::unexpected(too_deep());
    ++pos_;
    Value v;
    v.type = Value::Type::List;
    for (;;) {
      VOREL_ASSIGN(const bool ended, list_ended());
      if (ended) return v;
      const bool kept = keep && v.items.size() < most;
      VOREL_ASSIGN(Value item, value(depth, kept));
      if (!kept) continue;
      const size_t item_held = held(item.text);
      VOREL_TRY(keep_in(v.items, std::move(item), item_held));
    }
  }

  // A FETCH item list, names and values taking turns. Only the items of keep_.fetch are kept; any
  // other, with its value, is checked and left out, so that an ENVELOPE or BODYSTRUCTURE (a dozen
  // times its size as a tree) or a body nobody asked for costs nothing. Where keep_.fetch keeps
  // unknown items too, a list of theirs is left empty all the same, and only the first
  // keep_.fetch_others of them are kept. A name that is no atom is kept, for fetch_of to find the
  // pairs out of step, and nothing after it.
  Result<Value> items(int depth) {
    if (depth > kMaxDepth) return std::unexpected(too_deep());
    ++pos_;
    Value v;
    v.type = Value::Type::List;
    bool in_step = true;
    size_t others = 0;
    // How often each known item but the UID came, and where its last kept value stands in
    // v.items: past the first few, as many as fetch_of can note unreadable and one more, an item
    // sent again takes the last one's place, so that a server repeating one costs no more than
    // its bytes and the last value sent is still read.
    std::array<std::pair<size_t, size_t>, 16> sent{};
    for (;;) {
      VOREL_ASSIGN(const bool ended, list_ended());
      if (ended) return v;
      const char c = s_[pos_];
      const bool literal8 = c == '~' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '{';
      if (!in_step || !(is_atom_char(c) || is_stray_ctl(c)) || literal8) {
        VOREL_ASSIGN(Value odd, value(depth, in_step && c != '('));
        if (!in_step) continue;
        in_step = false;
        const size_t odd_held = held(odd.text);
        VOREL_TRY(keep_in(v.items, std::move(odd), odd_held));
        continue;
      }
      VOREL_ASSIGN(std::string_view name, atom_text());
      const std::optional<FetchItem> item = item_named(name);
      const bool keep =
          item ? keep_.fetch.has(*item) : keep_.fetch.has_others() && others++ < keep_.fetch_others;
      skip_spaces();
      if (!more() || s_[pos_] == '\r' || s_[pos_] == '\n' || s_[pos_] == ')') {
        // A name without a value: kept for fetch_of to note.
        if (keep) VOREL_TRY(keep_atom(v.items, name));
        continue;
      }
      Value value_read;
      if (keep && item == FetchItem::Flags && s_[pos_] == '(' && !keep_.fetch_flags.empty()) {
        VOREL_ASSIGN(value_read, flag_list(depth + 1));
      } else if (keep && item == FetchItem::GmLabels && s_[pos_] == '(') {
        VOREL_ASSIGN(value_read, list(depth + 1, true, keep_.fetch_labels));
      } else {
        VOREL_ASSIGN(value_read, value(depth, keep && (item || s_[pos_] != '(')));
      }
      if (!keep) continue;
      const size_t value_held = held(value_read.text);
      if (item && item != FetchItem::Uid) {
        auto& [count, at] =
            sent[static_cast<size_t>(std::countr_zero(static_cast<unsigned>(*item)))];
        if (++count > kMaxUnreadableNoted + 1) {
          VOREL_TRY(charge(value_held));
          v.items[at] = std::move(value_read);
          continue;
        }
        at = v.items.size() + 1;
      }
      VOREL_TRY(keep_atom(v.items, name));
      VOREL_TRY(keep_in(v.items, std::move(value_read), value_held));
    }
  }

  Result<void> keep_atom(std::vector<Value>& out, std::string_view text) {
    Value v;
    v.text = std::string(text);
    const size_t v_held = held(v.text);
    return keep_in(out, std::move(v), v_held);
  }

  bool kept_flag(std::string_view flag) const {
    for (std::string_view name : keep_.fetch_flags)
      if (iequals(flag, name)) return true;
    return false;
  }

  // A FETCH answer's FLAGS list, of which only the flags of keep_.fetch_flags are kept, each once
  // as first spelt and without the control bytes a server let into it: other flags and repeats
  // are checked and dropped as read, so that countless flags cost no more than their bytes. The
  // first value that no flag can be (a list, NIL) stays, for the reader to find the list
  // unreadable.
  Result<Value> flag_list(int depth) {
    if (depth > kMaxDepth) return std::unexpected(too_deep());
    ++pos_;
    Value v;
    v.type = Value::Type::List;
    bool odd = false;
    for (;;) {
      VOREL_ASSIGN(const bool ended, list_ended());
      if (ended) return v;
      // A flag has no business in a literal: its bytes are only checked.
      const bool literal_next = s_[pos_] == '{' || s_[pos_] == '~';
      VOREL_ASSIGN(Value item, value(depth, s_[pos_] != '(' && !literal_next));
      if (item.is_list() || item.is_nil()) {
        if (!odd) VOREL_TRY(keep_in(v.items, std::move(item), 0));
        odd = true;
        continue;
      }
      std::erase_if(item.text, is_ctl);
      if (!kept_flag(item.text)) continue;
      const bool again = std::any_of(v.items.begin(), v.items.end(),
                                     [&](const Value& f) { return iequals(f.text, item.text); });
      if (again) continue;
      const size_t item_held = held(item.text);
      VOREL_TRY(keep_in(v.items, std::move(item), item_held));
    }
  }

  Result<Value> quoted(bool keep) {
    ++pos_;
    Value v;
    v.type = Value::Type::String;
    while (more()) {
      char c = s_[pos_++];
      if (c == '"') return v;
      if (c == '\r' || c == '\n') break;
      if (c == '\\') {
        if (!more() || s_[pos_] == '\r' || s_[pos_] == '\n') break;
        c = s_[pos_++];
      }
      if (keep) v.text += c;
    }
    return std::unexpected(malformed("an unterminated quoted string"));
  }

  Result<Value> literal(bool keep) {
    if (s_[pos_] == '~') ++pos_;
    ++pos_;  // "{"
    size_t begin = pos_;
    while (more() && is_digit(s_[pos_])) ++pos_;
    auto n = decimal<uint64_t>(s_.substr(begin, pos_ - begin));
    if (more() && s_[pos_] == '+') ++pos_;
    if (!n || !more() || s_[pos_] != '}') {
      return std::unexpected(malformed("a literal with a bad length"));
    }
    ++pos_;
    if (*n > kMaxLiteralBytes) return std::unexpected(literal_too_big());
    if (!line_end()) return std::unexpected(malformed("a literal announced mid-line"));
    Value v;
    v.type = Value::Type::String;
    if (next_apart_ < apart_.size() && apart_[next_apart_].first == pos_) {
      std::string& bytes = apart_[next_apart_++].second;
      if (bytes.size() != *n) return std::unexpected(malformed("a literal cut short"));
      if (keep) v.text = std::move(bytes);
      return v;
    }
    if (s_.size() - pos_ < *n) return std::unexpected(malformed("a literal cut short"));
    if (keep) v.text = std::string(s_.substr(pos_, *n));
    pos_ += *n;
    return v;
  }

  // An atom; one that opens "[" runs through the matching "]", spaces and parentheses included,
  // so that "BODY[HEADER.FIELDS (DATE FROM)]" and "BODY[]<0>" are one atom each.
  Result<std::string_view> atom_text() {
    size_t begin = pos_;
    int brackets = 0;
    while (more()) {
      char c = s_[pos_];
      if (brackets > 0) {
        if (c == '\r' || c == '\n') return std::unexpected(malformed("an unterminated \"[\""));
        if (c == '[') ++brackets;
        if (c == ']') --brackets;
        ++pos_;
        continue;
      }
      if (c == '[') {
        ++brackets;
      } else if (!is_atom_char(c) && !is_stray_ctl(c)) {
        break;
      }
      ++pos_;
    }
    if (brackets > 0) return std::unexpected(malformed("an unterminated \"[\""));
    return s_.substr(begin, pos_ - begin);
  }

  Result<Value> atom(bool keep) {
    VOREL_ASSIGN(std::string_view text, atom_text());
    Value v;
    if (iequals(text, "NIL")) {
      v.type = Value::Type::Nil;
    } else if (keep) {
      v.text = std::string(text);
    }
    return v;
  }

  std::string_view s_;
  size_t pos_ = 0;
  uint64_t budget_;
  const Keep& keep_;
  std::span<std::pair<size_t, std::string>> apart_;
  size_t next_apart_ = 0;
  uint64_t held_ = 0;
  bool over_ = false;
};

Result<Response> parse_framed(std::string_view bytes, uint64_t budget, const Keep& keep,
                              bool* over_budget = nullptr,
                              std::span<std::pair<size_t, std::string>> apart = {}) {
  Reader reader(bytes, budget, keep, apart);
  auto r = reader.response();
  if (over_budget) *over_budget = reader.over_budget();
  return r;
}

// Reads the astrings of a list (FLAGS, X-GM-LABELS); none when it is not a list of them.
std::optional<std::vector<std::string>> astrings(const Value& v) {
  if (!v.is_list()) return std::nullopt;
  std::vector<std::string> out;
  for (const Value& item : v.items) {
    auto s = item.astring();
    if (!s) return std::nullopt;
    out.emplace_back(*s);
  }
  return out;
}

// The flags of a FLAGS list, each without the control bytes a server let into it; a flag of
// nothing else is dropped.
std::optional<std::vector<std::string>> flag_names(const Value& v) {
  auto flags = astrings(v);
  if (!flags) return std::nullopt;
  for (std::string& f : *flags) std::erase_if(f, is_ctl);
  std::erase_if(*flags, [](const std::string& f) { return f.empty(); });
  return flags;
}

// A BODY[...] value: the bytes (moved out of a value that is not const), none for NIL; false
// when it is neither.
template <class V>
bool read_section(V& v, std::optional<std::string>& out) {
  if (v.is_nil()) return true;
  if (!v.is_string() && !v.is_atom()) return false;
  if constexpr (std::is_const_v<V>)
    out = v.text;
  else
    out = std::move(v.text);
  return true;
}

// Reads one FETCH item into `f`; false, leaving the item absent, when its value is not what the
// item needs.
template <class V>
bool read_item(std::string_view name, V& v, Fetch& f) {
  auto number = [&]<class T>(std::optional<T>& out) {
    auto n = v.number();
    if (!n || *n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(*n);
    return true;
  };
  const std::optional<FetchItem> item = item_named(name);
  if (!item) return true;  // an item we did not ask for
  switch (*item) {
    case FetchItem::Uid:
      if (!number(f.uid)) return false;
      // No message has UID 0 (RFC 3501 section 2.3.1.1): an answer naming it names none.
      if (*f.uid != 0) return true;
      f.uid.reset();
      return false;
    case FetchItem::Size:
      return number(f.size);
    case FetchItem::GmMsgid:
      return number(f.gm_msgid);
    case FetchItem::GmThrid:
      return number(f.gm_thrid);
    case FetchItem::Flags:
      return (f.flags = flag_names(v)).has_value();
    case FetchItem::GmLabels:
      if (v.is_list() && v.items.size() > kMostLabels) return false;
      return (f.gm_labels = astrings(v)).has_value();
    case FetchItem::InternalDate: {
      auto s = v.astring();
      if (!s) return false;
      f.internal_date = internal_date(*s);
      return f.internal_date.has_value();
    }
    case FetchItem::Modseq: {
      if (!v.is_list() || v.items.size() != 1) return false;
      auto n = v.items[0].number();
      if (!n) return false;
      f.modseq = n;
      return true;
    }
    case FetchItem::Header:
      return read_section(v, f.header);
    case FetchItem::Body:
      return read_section(v, f.body);
  }
  return true;
}

// An unreadable item for the log: its name and the start of its value as sent.
std::string sent_form(std::string_view name, const Value* v) {
  constexpr size_t kShown = 40;
  std::string out(name.substr(0, kShown));
  if (!v) return out + " (no value)";
  std::string value;
  if (v->is_nil()) {
    value = "NIL";
  } else if (v->is_list()) {
    value = "(...)";
  } else if (v->is_string()) {
    value = "\"" + v->text.substr(0, kShown) + (v->text.size() > kShown ? "...\"" : "\"");
  } else {
    value = v->text.substr(0, kShown) + (v->text.size() > kShown ? "..." : "");
  }
  return out + " " + value;
}

// The heap bytes a value holds beyond its own object.
size_t held_below(const Value& v) {
  size_t n = held(v.text) + v.items.capacity() * sizeof(Value);
  for (const Value& item : v.items) n += held_below(item);
  return n;
}

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date, with no help from the time zone.
int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::string_view> Value::astring() const {
  if (type != Type::Atom && type != Type::String) return std::nullopt;
  return text;
}

std::optional<uint64_t> Value::number() const {
  if (type != Type::Atom) return std::nullopt;
  return decimal<uint64_t>(text);
}

void Parser::feed(std::string_view bytes) {
  if (failed_) return;
  if (apart_due_ > 0) {
    const size_t taken = std::min(apart_due_, bytes.size());
    std::string& apart = apart_.back().second;
    // Room doubles up to the length announced, never past it: a server that announces much and
    // sends little is not given the room for it. A string of its own takes the room asked for
    // exactly, where reserve() would round it up to twice the old.
    if (apart.size() + taken > apart.capacity()) {
      std::string grown;
      grown.reserve(std::min(apart.size() + apart_due_,
                             std::max(apart.size() + taken, 2 * apart.capacity())));
      grown.append(apart);
      apart = std::move(grown);
    }
    apart.append(bytes.substr(0, taken));
    apart_due_ -= taken;
    apart_bytes_ += taken;
    bytes.remove_prefix(taken);
    if (bytes.empty()) return;
  }
  // Dropping consumed bytes only once they outweigh what is left keeps the copying linear.
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ >= kCompactAfter && start_ >= buffer_.size() - start_) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

Result<std::optional<Response>> Parser::next(uint64_t budget, const Keep& keep) {
  if (failed_) return std::unexpected(*failed_);
  if (apart_due_ > 0) return std::nullopt;
  std::string_view data = std::string_view(buffer_).substr(start_);
  size_t apart = 0;
  auto length = frame(data, scanned_, segment_, line_bytes_, &apart);
  if (!length) {
    failed_ = length.error();
    return std::unexpected(*failed_);
  }
  if (apart > 0) {
    // The literal's first bytes end the buffer: they move to its own string, where the rest
    // will go as it comes.
    std::string bytes;
    bytes.reserve(std::min(apart, std::max(kApartLiteralBytes, 2 * (data.size() - scanned_))));
    bytes.append(data.substr(scanned_));
    buffer_.resize(start_ + scanned_);
    apart_due_ = apart - bytes.size();
    apart_bytes_ += bytes.size();
    apart_.emplace_back(scanned_, std::move(bytes));
    return std::nullopt;
  }
  if (*length == 0) return std::nullopt;
  auto r = parse_framed(data.substr(0, *length), budget, keep, &over_budget_, apart_);
  start_ += *length;
  scanned_ = segment_ = line_bytes_ = 0;
  apart_.clear();
  apart_bytes_ = 0;
  if (!r) {
    failed_ = r.error();
    return std::unexpected(*failed_);
  }
  return std::move(*r);
}

Result<Response> parse_response(std::string_view bytes, FetchItems reads) {
  size_t scanned = 0, segment = 0, line_bytes = 0;
  VOREL_ASSIGN(size_t length, frame(bytes, scanned, segment, line_bytes));
  if (length == 0) return std::unexpected(malformed("an incomplete response"));
  if (length != bytes.size()) return std::unexpected(malformed("more than one response"));
  return parse_framed(bytes, UINT64_MAX, Keep{.fetch = reads});
}

std::string FetchItems::text() const {
  std::string out = "(";
  for (const ItemName& n : kItemNames) {
    if (!has(n.item) || n.asked.empty()) continue;
    if (out.size() > 1) out += ' ';
    out += n.asked;
  }
  return out + ")";
}

UidSet UidSet::of(std::span<const uint32_t> uids) {
  std::vector<uint32_t> sorted(uids.begin(), uids.end());
  std::sort(sorted.begin(), sorted.end());
  UidSet set;
  for (uint32_t uid : sorted) {
    // Sorted, so a UID either repeats or extends the last range, or starts one; + 1 cannot wrap
    // where the last range ends below it.
    if (!set.ranges_.empty() && uid <= set.ranges_.back().second) continue;
    if (!set.ranges_.empty() && uid == set.ranges_.back().second + 1)
      set.ranges_.back().second = uid;
    else
      set.ranges_.emplace_back(uid, uid);
  }
  return set;
}

UidSet UidSet::all() {
  UidSet set;
  set.ranges_.emplace_back(1, UINT32_MAX);
  set.to_end_ = true;
  return set;
}

bool UidSet::contains(uint32_t uid) const {
  auto after = std::upper_bound(ranges_.begin(), ranges_.end(), std::pair{uid, UINT32_MAX});
  return after != ranges_.begin() && std::prev(after)->second >= uid;
}

std::string UidSet::text() const {
  std::string out;
  for (size_t i = 0; i < ranges_.size(); ++i) {
    const auto [low, high] = ranges_[i];
    if (!out.empty()) out += ',';
    out += std::to_string(low);
    if (to_end_ && i + 1 == ranges_.size())
      out += ":*";
    else if (high > low)
      out += ':' + std::to_string(high);
  }
  return out;
}

namespace {

template <class R>
std::optional<Fetch> read_fetch(R& r) {
  if (r.kind != Response::Kind::Untagged || r.keyword != "FETCH" || !r.number) return std::nullopt;
  if (r.values.size() != 1 || !r.values[0].is_list()) return std::nullopt;
  auto& items = r.values[0].items;
  Fetch f;
  f.seq = *r.number;
  auto note = [&](std::string_view name, const Value* v) {
    if (f.unreadable.size() < kMaxUnreadableNoted) f.unreadable.push_back(sent_form(name, v));
  };
  for (size_t i = 0; i < items.size(); i += 2) {
    // A name that is no atom leaves the pairs after it out of step: the rest is unread.
    if (!items[i].is_atom()) {
      note("an item name", &items[i]);
      break;
    }
    if (i + 1 == items.size()) {
      note(items[i].text, nullptr);
      break;
    }
    const std::optional<uint32_t> before = f.uid;
    if (!read_item(items[i].text, items[i + 1], f)) note(items[i].text, &items[i + 1]);
    // Two UIDs leave no telling which message the answer is for: none of it is read, so that it
    // loses only itself and the message is asked for again.
    if (before && f.uid && *before != *f.uid) {
      Fetch unread;
      unread.seq = f.seq;
      unread.unreadable.push_back("two UIDs, " + std::to_string(*before) + " and " +
                                  std::to_string(*f.uid));
      return unread;
    }
  }
  return f;
}

}  // namespace

std::optional<Fetch> fetch_of(const Response& r) { return read_fetch(r); }

std::optional<Fetch> fetch_of(Response&& r) { return read_fetch(r); }

size_t parsed_size(const Response& r) {
  size_t n = sizeof(Response) + held(r.tag) + held(r.code) + held(r.text) + held(r.keyword);
  n += r.values.capacity() * sizeof(Value);
  for (const Value& v : r.values) n += held_below(v);
  if (r.uids) n += r.uids->capacity() * sizeof(uint32_t);
  return n;
}

size_t parsed_size(const Fetch& f) {
  size_t n = sizeof(Fetch);
  for (const auto* list : {&f.flags, &f.gm_labels}) {
    if (!*list) continue;
    n += (*list)->capacity() * sizeof(std::string);
    for (const std::string& s : **list) n += held(s);
  }
  for (const auto* text : {&f.header, &f.body})
    if (*text) n += held(**text);
  n += f.unreadable.capacity() * sizeof(std::string);
  for (const std::string& s : f.unreadable) n += held(s);
  return n;
}

std::optional<ListItem> list_item_of(const Response& r) {
  if (r.kind != Response::Kind::Untagged || (r.keyword != "LIST" && r.keyword != "LSUB")) {
    return std::nullopt;
  }
  // Extended LIST may add a list of extra data after the name; it is not ours to read.
  if (r.values.size() < 3) return std::nullopt;
  ListItem item;
  auto attributes = astrings(r.values[0]);
  if (!attributes) return std::nullopt;
  item.attributes = std::move(*attributes);
  if (!r.values[1].is_nil()) {
    auto delimiter = r.values[1].astring();
    if (!delimiter) return std::nullopt;
    item.delimiter = std::string(*delimiter);
  }
  auto name = r.values[2].astring();
  if (!name) return std::nullopt;
  item.name = std::string(*name);
  return item;
}

std::optional<std::vector<uint32_t>> search_of(const Response& r) {
  if (r.kind != Response::Kind::Untagged || r.keyword != "SEARCH") return std::nullopt;
  return r.uids;
}

std::optional<int64_t> internal_date(std::string_view t) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  // Date, time and zone stand apart by white space, however much.
  std::vector<std::string_view> fields;
  for (size_t i = 0; i < t.size();) {
    if (blank(t[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < t.size() && !blank(t[end])) ++end;
    fields.push_back(t.substr(i, end - i));
    i = end;
  }
  if (fields.size() != 3) return std::nullopt;

  // A decimal integer, with a sign if it likes ("07", "+2026", "-1"); none past 32 bits.
  auto integer = [](std::string_view s) -> std::optional<int64_t> {
    bool negative = !s.empty() && s.front() == '-';
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    if (s.empty() || s.size() > 10) return std::nullopt;
    int64_t n = 0;
    for (char c : s) {
      if (!is_digit(c)) return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (negative) n = -n;
    if (n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    return n;
  };
  // Splits at the first two `sep`s; the third piece keeps any later one ("17-Jul--1" is year -1).
  auto three = [](std::string_view s, char sep) -> std::optional<std::array<std::string_view, 3>> {
    size_t first = s.find(sep);
    if (first == std::string_view::npos) return std::nullopt;
    size_t second = s.find(sep, first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    return std::array{s.substr(0, first), s.substr(first + 1, second - first - 1),
                      s.substr(second + 1)};
  };

  auto date = three(fields[0], '-');
  auto time = three(fields[1], ':');
  if (!date || !time) return std::nullopt;
  auto day = integer((*date)[0]);
  auto year = integer((*date)[2]);
  int month = 0;
  for (size_t m = 0; m < kMonths.size(); ++m) {
    if ((*date)[1] == kMonths[m]) month = static_cast<int>(m) + 1;
  }
  auto hour = integer((*time)[0]);
  auto minute = integer((*time)[1]);
  auto second = integer((*time)[2]);
  std::string_view zone = fields[2];
  if (!day || !year || month == 0 || !hour || !minute || !second) return std::nullopt;
  if (zone.size() != 5 || (zone[0] != '+' && zone[0] != '-') ||
      !std::all_of(zone.begin() + 1, zone.end(), is_digit)) {
    return std::nullopt;
  }
  int zone_hours = (zone[1] - '0') * 10 + (zone[2] - '0');
  int zone_minutes = (zone[3] - '0') * 10 + (zone[4] - '0');

  // A date or time that cannot exist is as unreadable as a missing one: the Date header is then a
  // better guess than a day rolled over into the next month.
  if (*day < 1 || *day > days_in_month(*year, month) || *hour < 0 || *hour > 23 || *minute < 0 ||
      *minute > 59 || *second < 0 || *second > 60 || zone_hours > 23 || zone_minutes > 59) {
    return std::nullopt;
  }
  int64_t offset = zone_hours * 3600 + zone_minutes * 60;
  if (zone[0] == '-') offset = -offset;
  return days_from_civil(*year, month, static_cast<int>(*day)) * 86400 + *hour * 3600 +
         *minute * 60 + *second - offset;
}

}  // namespace vorel::imap
