// Zone rules from TZif files: the table of transitions, and the POSIX TZ rule in the file's
// footer for moments after the last of them. Everything read from a file is bounds-checked; a
// file that does not hold together gives no zone rather than a wrong one.
#include "core/data/when/zone.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/data/when/when.h"

namespace vorel::when {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
// Zone files are a few kilobytes; anything far larger is not one.
constexpr std::size_t kMaxFile = std::size_t{1} << 20;
// UTC offsets a zone may have, as TZif allows them: -25 h to +26 h, exclusive.
constexpr int64_t kMinOffset = -89999;
constexpr int64_t kMaxOffset = 93599;
// Yearly rules are evaluated within about 3,000 years of 1970; beyond, the edge's offset holds.
constexpr int64_t kRuleSpan = 100'000'000'000;

int64_t floor_divide(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// --- POSIX TZ rules ("CET-1CEST,M3.5.0,M10.5.0/3") ---

using Change = PosixChange;

class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}
  bool done() const { return pos_ == s_.size(); }
  bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos_;
    return true;
  }
  // A run of up to `max` digits; none when there is no digit.
  std::optional<int64_t> number(std::size_t max) {
    std::size_t n = 0;
    int64_t v = 0;
    while (n < max && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      v = v * 10 + (s_[pos_++] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    return v;
  }
  // A zone abbreviation: three or more letters, or anything of letters, digits, "+" and "-"
  // between "<" and ">"; none when there is none.
  std::optional<std::string_view> name() {
    if (eat('<')) {
      const auto close = s_.find('>', pos_);
      if (close == std::string_view::npos || close == pos_) return std::nullopt;
      const auto inside = s_.substr(pos_, close - pos_);
      for (char c : inside) {
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-';
        if (!ok) return std::nullopt;
      }
      pos_ = close + 1;
      return inside;
    }
    const std::size_t from = pos_;
    while (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (pos_ - from < 3) return std::nullopt;
    return s_.substr(from, pos_ - from);
  }
  // [+-]hh[:mm[:ss]] with up to 167 hours, as seconds.
  std::optional<int64_t> hms() {
    int64_t sign = 1;
    if (eat('-')) {
      sign = -1;
    } else {
      eat('+');
    }
    auto h = number(3);
    if (!h || *h > 167) return std::nullopt;
    int64_t seconds = *h * 3600;
    for (int64_t unit : {int64_t{60}, int64_t{1}}) {
      if (!eat(':')) break;
      auto part = number(2);
      if (!part || *part > 59) return std::nullopt;
      seconds += *part * unit;
    }
    return sign * seconds;
  }
  std::optional<Change> change() {
    Change c;
    if (eat('J')) {
      auto n = number(3);
      if (!n || *n < 1 || *n > 365) return std::nullopt;
      c.kind = Change::Day::Julian1;
      c.day = static_cast<int>(*n);
    } else if (eat('M')) {
      auto m = number(2);
      if (!m || *m < 1 || *m > 12 || !eat('.')) return std::nullopt;
      auto w = number(1);
      if (!w || *w < 1 || *w > 5 || !eat('.')) return std::nullopt;
      auto d = number(1);
      if (!d || *d > 6) return std::nullopt;
      c.kind = Change::Day::MonthWeek;
      c.month = static_cast<int>(*m);
      c.week = static_cast<int>(*w);
      c.day = static_cast<int>(*d);
    } else {
      auto n = number(3);
      if (!n || *n > 365) return std::nullopt;
      c.kind = Change::Day::Julian0;
      c.day = static_cast<int>(*n);
    }
    if (eat('/')) {
      auto t = hms();
      if (!t) return std::nullopt;
      c.time = *t;
    }
    return c;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

bool sound_offset(int64_t offset) { return offset >= kMinOffset && offset <= kMaxOffset; }

}  // namespace

// Offsets in the text count west, so they are negated.
std::optional<PosixRule> parse_posix(std::string_view text) {
  Cursor in(text);
  PosixRule r;
  const auto std_name = in.name();
  if (!std_name) return std::nullopt;
  r.std_name = *std_name;
  auto std_west = in.hms();
  if (!std_west || !sound_offset(-*std_west)) return std::nullopt;
  r.std_offset = -*std_west;
  if (in.done()) return r;
  const auto dst_name = in.name();
  if (!dst_name) return std::nullopt;
  r.dst_name = *dst_name;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (!in.peek(',') && !in.done()) {
    auto dst_west = in.hms();
    if (!dst_west || !sound_offset(-*dst_west)) return std::nullopt;
    r.dst_offset = -*dst_west;
  }
  // Zone files always give the rule with a daylight name; without one there is no change.
  if (in.done()) {
    r.has_dst = false;
    return r;
  }
  if (!in.eat(',')) return std::nullopt;
  auto start = in.change();
  if (!start || !in.eat(',')) return std::nullopt;
  auto end = in.change();
  if (!end || !in.done()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  return r;
}

namespace {

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

int64_t change_day(const PosixChange& c, int64_t year) {
  const int64_t jan1 = *days_from_civil(year, 1, 1);
  switch (c.kind) {
    case Change::Day::Julian1:
      return jan1 + c.day - 1 + (leap_year(year) && c.day >= 60 ? 1 : 0);
    case Change::Day::Julian0:
      return jan1 + c.day;
    case Change::Day::MonthWeek:
      break;
  }
  const int64_t first = *days_from_civil(year, c.month, 1);
  const int64_t next_month = *days_from_civil(year, c.month + 1, 1);
  const int64_t first_weekday = ((first + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
  int64_t day = first + (c.day - first_weekday + 7) % 7 + (c.week - 1) * 7;
  while (day >= next_month) day -= 7;
  return day;
}

namespace {

// Whether the rule's daylight time is in force at `moment`.
bool posix_daylight(const PosixRule& r, int64_t moment) {
  if (!r.has_dst) return false;
  const int64_t t = std::clamp(moment, -kRuleSpan, kRuleSpan);
  const int64_t year = year_of_day(floor_divide(t + r.std_offset, kSecondsPerDay));
  const int64_t start = change_day(r.start, year) * kSecondsPerDay + r.start.time - r.std_offset;
  const int64_t end = change_day(r.end, year) * kSecondsPerDay + r.end.time - r.dst_offset;
  // Southern zones (and Ireland, whose "daylight" time is its winter) run over the new year.
  return start < end ? (t >= start && t < end) : !(t >= end && t < start);
}

int64_t posix_offset_at(const PosixRule& r, int64_t moment) {
  return posix_daylight(r, moment) ? r.dst_offset : r.std_offset;
}

// The moments around `moment` in which the rule gives the same offset as at `moment`.
std::pair<int64_t, int64_t> posix_span(const PosixRule& r, int64_t moment) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!r.has_dst) return {kMin, kMax};
  // Beyond the span the rule is read at its ends, so only the moment itself is known.
  if (moment < -kRuleSpan || moment > kRuleSpan) return {moment, moment + 1};
  const int64_t year = year_of_day(floor_divide(moment + r.std_offset, kSecondsPerDay));
  // The year is read the same from its first moment to its last; within it the offset changes
  // only at the year's two changes.
  int64_t from = *days_from_civil(year, 1, 1) * kSecondsPerDay - r.std_offset;
  int64_t until = *days_from_civil(year + 1, 1, 1) * kSecondsPerDay - r.std_offset;
  const int64_t start = change_day(r.start, year) * kSecondsPerDay + r.start.time - r.std_offset;
  const int64_t end = change_day(r.end, year) * kSecondsPerDay + r.end.time - r.dst_offset;
  for (const int64_t change : {start, end}) {
    if (change <= moment) {
      from = std::max(from, change);
    } else {
      until = std::min(until, change);
    }
  }
  return {std::max(from, -kRuleSpan), std::min(until, kRuleSpan + 1)};
}

// --- TZif ---

class Bytes {
 public:
  explicit Bytes(std::string_view data) : data_(data) {}
  std::size_t pos() const { return pos_; }
  bool skip(std::size_t n) {
    if (n > data_.size() - pos_) return false;
    pos_ += n;
    return true;
  }
  std::optional<uint64_t> be(std::size_t width) {
    if (width > data_.size() - pos_) return std::nullopt;
    uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
      v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
    return v;
  }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

struct Header {
  char version = 0;
  uint64_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;

  // The size of the data block that follows, with `width`-byte times; counts are at most
  // 2^32, so the sum cannot overflow.
  uint64_t block(uint64_t width) const {
    return timecnt * width + timecnt + typecnt * 6 + charcnt + leapcnt * (width + 4) + isstdcnt +
           isutcnt;
  }
};

std::optional<Header> header(Bytes& in) {
  const auto magic = in.rest().substr(0, 4);
  if (magic != "TZif" || !in.skip(4)) return std::nullopt;
  Header h;
  auto version = in.be(1);
  if (!version) return std::nullopt;
  h.version = static_cast<char>(*version);
  if (h.version != 0 && (h.version < '2' || h.version > '4')) return std::nullopt;
  if (!in.skip(15)) return std::nullopt;
  for (uint64_t* count :
       {&h.isutcnt, &h.isstdcnt, &h.leapcnt, &h.timecnt, &h.typecnt, &h.charcnt}) {
    auto v = in.be(4);
    if (!v) return std::nullopt;
    *count = *v;
  }
  if (h.typecnt == 0 || h.charcnt == 0) return std::nullopt;
  return h;
}

}  // namespace

struct Zone::Rules {
  std::vector<int64_t> transitions;  // strictly ascending
  std::vector<int32_t> offsets;      // in force from each transition on
  std::vector<std::string> names;    // the abbreviation in force from each transition on
  int32_t initial = 0;               // before the first transition
  std::string initial_name;
  std::optional<PosixRule> footer;  // after the last transition
};

namespace {

// The transition table of one data block.
std::optional<Zone::Rules> block(Bytes& in, const Header& h, std::size_t width) {
  if (h.block(width) > in.rest().size()) return std::nullopt;
  Zone::Rules rules;
  rules.transitions.reserve(h.timecnt);
  for (uint64_t i = 0; i < h.timecnt; ++i) {
    const uint64_t raw = *in.be(width);
    const int64_t t =
        width == 8 ? static_cast<int64_t>(raw) : static_cast<int64_t>(static_cast<int32_t>(raw));
    if (!rules.transitions.empty() && t <= rules.transitions.back()) return std::nullopt;
    rules.transitions.push_back(t);
  }
  std::vector<uint8_t> index(h.timecnt);
  for (auto& i : index) {
    i = static_cast<uint8_t>(*in.be(1));
    if (i >= h.typecnt) return std::nullopt;
  }
  std::vector<int32_t> type_offsets(h.typecnt);
  std::vector<uint8_t> name_at(h.typecnt);
  for (uint64_t t = 0; t < h.typecnt; ++t) {
    const auto utoff = static_cast<int64_t>(static_cast<int32_t>(*in.be(4)));
    if (!sound_offset(utoff)) return std::nullopt;
    type_offsets[t] = static_cast<int32_t>(utoff);
    in.skip(1);  // isdst
    name_at[t] = static_cast<uint8_t>(*in.be(1));
    if (name_at[t] >= h.charcnt) return std::nullopt;
  }
  // The abbreviations: NUL-terminated texts, indexed by their first byte.
  const std::string_view chars = in.rest().substr(0, h.charcnt);
  std::vector<std::string> type_names(h.typecnt);
  for (uint64_t t = 0; t < h.typecnt; ++t) {
    const auto text = chars.substr(name_at[t]);
    type_names[t] = std::string(text.substr(0, text.find('\0')));
  }
  in.skip(h.charcnt + h.leapcnt * (width + 4) + h.isstdcnt + h.isutcnt);
  rules.initial = type_offsets[0];
  rules.initial_name = type_names[0];
  rules.offsets.reserve(index.size());
  rules.names.reserve(index.size());
  for (uint8_t i : index) {
    rules.offsets.push_back(type_offsets[i]);
    rules.names.push_back(type_names[i]);
  }
  return rules;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec || size > kMaxFile) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return std::nullopt;
  return data;
}

// Zone names are relative paths of plain parts, never leaving the zone database.
bool sound_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t from = 0;
  while (from <= name.size()) {
    auto slash = name.find('/', from);
    if (slash == std::string_view::npos) slash = name.size();
    const auto part = name.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    for (char c : part) {
      const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                      c == '+' || c == '.';
      if (!ok) return false;
    }
    from = slash + 1;
  }
  return true;
}

}  // namespace

Zone Zone::fixed(int32_t utc_offset) { return Zone(utc_offset); }

std::optional<Zone> Zone::from_tzif(std::string_view data) {
  if (data.size() > kMaxFile) return std::nullopt;
  Bytes in(data);
  auto first = header(in);
  if (!first) return std::nullopt;
  if (first->version == 0) {
    auto rules = block(in, *first, 4);
    if (!rules) return std::nullopt;
    return Zone(std::make_shared<const Rules>(std::move(*rules)));
  }
  // Version 2 and later repeat the data with 64-bit times, then add the footer.
  if (!in.skip(first->block(4))) return std::nullopt;
  auto second = header(in);
  if (!second) return std::nullopt;
  auto rules = block(in, *second, 8);
  if (!rules) return std::nullopt;
  const std::string_view footer = in.rest();
  if (footer.size() < 2 || footer.front() != '\n') return std::nullopt;
  const auto end = footer.find('\n', 1);
  if (end == std::string_view::npos) return std::nullopt;
  const auto tz = footer.substr(1, end - 1);
  if (!tz.empty()) {
    rules->footer = parse_posix(tz);
    if (!rules->footer) return std::nullopt;
  }
  return Zone(std::make_shared<const Rules>(std::move(*rules)));
}

std::optional<Zone> Zone::posix(std::string_view rule) {
  auto footer = parse_posix(rule);
  if (!footer) return std::nullopt;
  Rules rules;
  rules.initial = static_cast<int32_t>(footer->std_offset);
  rules.initial_name = footer->std_name;
  rules.footer = std::move(footer);
  return Zone(std::make_shared<const Rules>(std::move(rules)));
}

std::optional<Zone> Zone::named(std::string_view name) {
  if (!sound_name(name)) return std::nullopt;
  const char* dir = std::getenv("TZDIR");
  const std::filesystem::path root = dir && *dir ? dir : "/usr/share/zoneinfo";
  auto data = read_file(root / std::string(name));
  if (!data) return std::nullopt;
  return from_tzif(*data);
}

int32_t Zone::offset_at(int64_t moment) const {
  if (!rules_) return offset_;
  const Rules& r = *rules_;
  if (r.transitions.empty() || moment > r.transitions.back()) {
    if (r.footer) return static_cast<int32_t>(posix_offset_at(*r.footer, moment));
    return r.transitions.empty() ? r.initial : r.offsets.back();
  }
  const auto after = std::upper_bound(r.transitions.begin(), r.transitions.end(), moment);
  if (after == r.transitions.begin()) return r.initial;
  return r.offsets[static_cast<std::size_t>(after - r.transitions.begin()) - 1];
}

std::string Zone::abbreviation_at(int64_t moment) const {
  if (!rules_) {
    const int32_t east = offset_ < 0 ? -offset_ : offset_;
    std::string out = offset_ < 0 ? "-" : "+";
    const auto two = [&](int32_t n) {
      out += static_cast<char>('0' + n / 10);
      out += static_cast<char>('0' + n % 10);
    };
    two(east / 3600);
    if (east % 3600 != 0) two(east % 3600 / 60);
    return out;
  }
  const Rules& r = *rules_;
  if (r.transitions.empty() || moment > r.transitions.back()) {
    if (r.footer)
      return posix_daylight(*r.footer, moment) ? r.footer->dst_name : r.footer->std_name;
    return r.transitions.empty() ? r.initial_name : r.names.back();
  }
  const auto after = std::upper_bound(r.transitions.begin(), r.transitions.end(), moment);
  if (after == r.transitions.begin()) return r.initial_name;
  return r.names[static_cast<std::size_t>(after - r.transitions.begin()) - 1];
}

Zone::OffsetSpan Zone::offset_span(int64_t moment) const {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (!rules_) return {offset_, kMin, kMax};
  const Rules& r = *rules_;
  if (r.transitions.empty() || moment > r.transitions.back()) {
    const int64_t after_table = r.transitions.empty() ? kMin : r.transitions.back() + 1;
    if (!r.footer) return {offset_at(moment), after_table, kMax};
    const auto [from, until] = posix_span(*r.footer, moment);
    return {offset_at(moment), std::max(from, after_table), until};
  }
  const auto after = std::upper_bound(r.transitions.begin(), r.transitions.end(), moment);
  if (after == r.transitions.begin()) return {r.initial, kMin, r.transitions.front()};
  const auto k = static_cast<std::size_t>(after - r.transitions.begin());
  // The last transition's offset holds at that moment only; the footer takes over after it.
  const int64_t until = k < r.transitions.size() ? r.transitions[k] : r.transitions.back() + 1;
  return {r.offsets[k - 1], r.transitions[k - 1], until};
}

std::optional<int64_t> Zone::moment_of(int64_t wall) const {
  auto at = [&](int64_t offset) -> std::optional<int64_t> {
    int64_t r;
    if (__builtin_sub_overflow(wall, offset, &r)) return std::nullopt;
    return r;
  };
  if (!rules_) return at(offset_);
  // The offsets in force a day either side bound every reading of the wall time: it is the
  // moment one of them gives, when that offset is in force then.
  constexpr int64_t kLow = std::numeric_limits<int64_t>::min() + 2 * kSecondsPerDay;
  constexpr int64_t kHigh = std::numeric_limits<int64_t>::max() - 2 * kSecondsPerDay;
  const int64_t probe = std::clamp(wall, kLow, kHigh);
  const int32_t before = offset_at(probe - kSecondsPerDay);
  const int32_t after = offset_at(probe + kSecondsPerDay);
  const auto earlier = at(before);
  if (earlier && offset_at(*earlier) == before) return earlier;
  const auto later = at(after);
  if (later && offset_at(*later) == after) return later;
  // Skipped by a forward change: read with the offset from before it.
  return earlier;
}

}  // namespace vorel::when
