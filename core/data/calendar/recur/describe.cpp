/*
 * Turns a repeat rule into two separate results: a map of canonical parts for deciding whether two
 * repeats match, and an English phrase for showing one. Both read the event's span as well as the
 * rule, because the start date supplies the weekday, day or month that a rule leaves out. For
 * comparison, same_repeat passes each rule through normal_rule, which works on the text parts and
 * calls real_until to run a trial expansion for UNTIL. For display, describe works from the parsed
 * Rule instead, picks a phrase by frequency, and adds a count or end date last. A repeat without
 * suitable wording gives none rather than an approximate text.
 */
#include "core/data/calendar/recur/describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "core/base/text/unicode.h"
#include "core/data/calendar/recur/expand.h"
#include "core/data/calendar/tz/tz.h"

namespace vorel::calendar::recur {
namespace {

using model::Date;
using model::Instant;
using model::Span;
using model::WallTime;
using model::Zone;

// Indexed by weekday number with Monday as 0, the numbering weekday_of returns; kDayNames must
// keep the same order.
constexpr std::array<const char*, 7> kCodes{"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
constexpr std::array<const char*, 7> kDayNames{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                               "Friday", "Saturday", "Sunday"};
constexpr std::array<const char*, 12> kMonths{"January",   "February", "March",    "April",
                                              "May",       "June",     "July",     "August",
                                              "September", "October",  "November", "December"};

// Blanks around a rule's parts; a vertical tab or form feed is not one.
constexpr std::string_view kBlanks = " \t\r\n";

// Day number 0, a Thursday, gives 3. The second modulo keeps earlier dates in range: day -4 gives
// -1, then 6, Sunday.
int weekday_of(Date date) { return static_cast<int>(((date.days() + 3) % 7 + 7) % 7); }

// The series' first date: for a timed span the date of its start in its own zone.
Date start_date(const Span& span) {
  if (const auto* d = std::get_if<Span::AllDay>(&span.value)) return d->start;
  return std::get<Span::Timed>(span.value).start.wall.date;
}

// Covers the positions that have a word here; for another one, such as -3 or 6, the caller gets
// none and gives up its phrase.
std::optional<const char*> ordinal_word(int32_t position) {
  switch (position) {
    case -2:
      return "second to last";
    case -1:
      return "last";
    case 1:
      return "first";
    case 2:
      return "second";
    case 3:
      return "third";
    case 4:
      return "fourth";
    case 5:
      return "fifth";
    default:
      return std::nullopt;
  }
}

std::string utc_text(Instant at) {
  const WallTime w = at.utc();
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", w.date.year, w.date.month, w.date.day,
                     w.hour, w.minute, w.second);
}

// UNTIL as the start of the last occurrence before it; none when no window finds one.
std::optional<std::string> real_until(std::string_view text, const std::string& value,
                                      const Span& span, Zone zone) {
  // The value is read apart from the rule so that an unreadable UNTIL ends here, and normal_rule
  // then keeps it as written.
  const auto until = read_until(value);
  if (!until) return std::nullopt;
  std::optional<Instant> limit;
  // An all-day series ends by date, so each form of UNTIL is first reduced to one; a UTC moment
  // becomes the date it falls on in `zone`.
  if (span.is_all_day()) {
    Date last;
    if (const auto* d = std::get_if<Until::Date>(&until->value)) {
      last = d->date;
    } else if (const auto* f = std::get_if<Until::Floating>(&until->value)) {
      last = f->wall.date;
    } else {
      last = tz::wall(Instant::at_utc(std::get<Until::Utc>(until->value).wall), zone, zone).date;
    }
    const auto next = Date::from_days(last.days() + 1);
    if (!next) return std::nullopt;
    // The window's end is exclusive, so the midnight after the last allowed day still lets that
    // whole day in.
    limit = midnight(*next, zone);
  } else {
    const model::Local& start = std::get<Span::Timed>(span.value).start;
    // A floating start has no zone of its own and is read on the clock of `zone`; the UNTIL forms
    // without a zone follow the same clock.
    const Zone series_zone = start.zone.is_floating() ? zone : start.zone;
    Instant at;
    if (const auto* d = std::get_if<Until::Date>(&until->value)) {
      // A bare date allows starts up to the end of that day, as expand also reads it.
      at = tz::instant(WallTime{d->date, 23, 59, 59, 0}, series_zone);
    } else if (const auto* f = std::get_if<Until::Floating>(&until->value)) {
      at = tz::instant(f->wall, series_zone);
    } else {
      at = Instant::at_utc(std::get<Until::Utc>(until->value).wall);
    }
    // One second is added because a start equal to the window's end is left out. With UNTIL at
    // 09:00:00 the limit is 09:00:01, so an occurrence starting at 09:00:00 is still found.
    limit = Instant::from_unix(at.seconds + 1, at.nanos);
  }
  if (!limit) return std::nullopt;
  model::EventData probe;
  // The probe holds this one rule and no RDATEs or EXDATEs, so the result depends on the rule and
  // its start alone.
  probe.span = span;
  probe.recurrence = model::Recurrence{{std::string(text)}, {}, {}};
  // Looks back from the limit in growing windows, so a frequent rule is settled by a small
  // expansion. One day is enough for a daily rule, 35 for a monthly one on the 14th, 800 for a
  // plain yearly date; 11000 days, about 30 years, is the last try.
  for (const int64_t days : {1, 35, 800, 11000}) {
    const auto from = Instant::from_unix(limit->seconds - days * 86400, limit->nanos);
    if (!from) return std::nullopt;
    const auto found = expand(probe, {}, Window{*from, *limit}, zone);
    if (found.empty()) continue;
    // expand returns occurrences ordered by start, so the last one has the latest start before the
    // limit.
    const Span& last = found.back().span;
    // All-day results are written as a date and timed ones as a UTC moment, so UNTIL values
    // written in different ways end up as equal text.
    if (const auto* d = std::get_if<Span::AllDay>(&last.value)) {
      return fmt::format("{:04}{:02}{:02}", d->start.year, d->start.month, d->start.day);
    }
    return utc_text(std::get<Span::Timed>(last.value).start.instant(zone));
  }
  return std::nullopt;
}

// The last digit picks the suffix except for 11 to 13, which take "th": 22 gives "22nd", but 13
// gives "13th" and not "13rd".
std::string ordinal_of(int32_t n) {
  const int32_t last = n % 10;
  const bool teen = n % 100 >= 11 && n % 100 <= 13;
  const char* suffix = teen ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  return fmt::format("{}{}", n, suffix);
}

// "Daily" for an interval of 1, else "Every 3 days".
std::string word_form(uint32_t n, const char* word, const char* unit) {
  if (n == 1) return word;
  return fmt::format("Every {} {}s", n, unit);
}

}  // namespace

NormalRule normal_rule(std::string_view text, const Span& span, Zone zone) {
  std::string_view rest = text::trim_ascii(text, kBlanks);
  if (rest.size() > 5 && rest.starts_with("RRULE:")) rest.remove_prefix(6);
  NormalRule form;
  std::size_t from = 0;
  // After the last part `from` becomes size + 1, which ends the loop. A trailing semicolon still
  // yields one empty part, dropped below for having no equals sign.
  while (from <= rest.size()) {
    const std::size_t semi = rest.find(';', from);
    const std::string_view part =
        rest.substr(from, semi == std::string_view::npos ? std::string_view::npos : semi - from);
    from = semi == std::string_view::npos ? rest.size() + 1 : semi + 1;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = text::ascii_upper(text::trim_ascii(part.substr(0, eq), kBlanks));
    if (name.starts_with("X-")) continue;
    // Assigning through the map sorts the parts by name, and a name given twice keeps its last
    // value.
    form[std::move(name)] = text::ascii_upper(text::trim_ascii(part.substr(eq + 1), kBlanks));
  }
  // The order and repetition of a BY list carry no meaning, so "MO,MO,TU" and "TU,MO" both become
  // "MO,TU". The sort is by text, so 15 comes before 2; that is enough for equality but not for
  // display.
  for (auto& [name, value] : form) {
    if (!name.starts_with("BY")) continue;
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
      const std::size_t comma = value.find(',', at);
      pieces.push_back(
          value.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
    std::sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    value = fmt::format("{}", fmt::join(pieces, ","));
  }
  // An interval of 1 is the default. It has to go before the WKST step, which takes a remaining
  // INTERVAL to mean that weeks are skipped.
  if (const auto it = form.find("INTERVAL"); it != form.end() && it->second == "1") form.erase(it);

  const Date start = start_date(span);
  const auto freq = form.find("FREQ");
  const std::string f = freq == form.end() ? "" : freq->second;
  // Taken before any default is filled in, so it tells only what the rule itself says about days.
  const bool day_given = form.contains("BYDAY") || form.contains("BYMONTHDAY") ||
                         form.contains("BYYEARDAY") || form.contains("BYWEEKNO");
  // Writes out the day that the start implies, so a weekly rule starting on a Tuesday equals one
  // with BYDAY=TU. A yearly rule keeps a month it names: BYMONTH=3 with a start on 14 May gets
  // BYMONTHDAY=14 and stays in March.
  if (f == "WEEKLY" && !form.contains("BYDAY")) {
    form["BYDAY"] = kCodes[static_cast<std::size_t>(weekday_of(start))];
  } else if (f == "MONTHLY" && !day_given) {
    form["BYMONTHDAY"] = std::to_string(start.day);
  } else if (f == "YEARLY" && !day_given) {
    if (!form.contains("BYMONTH")) form["BYMONTH"] = std::to_string(start.month);
    form["BYMONTHDAY"] = std::to_string(start.day);
  }
  // Monday is the default week start, and another one changes the dates only when weeks are
  // numbered or skipped. WKST=SU therefore stays with INTERVAL=2 on a weekly rule and is dropped
  // without it.
  if (const auto it = form.find("WKST"); it != form.end()) {
    const bool keep = it->second != "MO" &&
                      (form.contains("BYWEEKNO") || (f == "WEEKLY" && form.contains("INTERVAL")));
    if (!keep) form.erase(it);
  }
  if (const auto it = form.find("UNTIL"); it != form.end()) {
    // Gets the original text, not the form, since expand parses the rule itself. When no
    // occurrence can be found, the upper-cased value stays and is compared as text.
    if (auto real = real_until(text, it->second, span, zone)) it->second = std::move(*real);
  }
  return form;
}

bool same_repeat(const std::optional<model::Recurrence>& a, const Span& a_span,
                 const std::optional<model::Recurrence>& b, const Span& b_span, Zone zone) {
  // A recurrence holding nothing but EXDATEs counts as no repeat, the same as an absent one.
  const auto present = [](const std::optional<model::Recurrence>& r) {
    return r && (!r->rules.empty() || !r->rdates.empty());
  };
  // When either side has no repeat, they are equal only if both have none; past this point both
  // can be dereferenced.
  if (!present(a) || !present(b)) return present(a) == present(b);
  // Moments compare as written: the same day, or the same wall time in the same zone.
  if (a->rdates != b->rdates) return false;
  // Each rule is normalised against its own event's span, so two bare weekly rules differ when one
  // starts on a Tuesday and the other on a Wednesday. Sorting the forms makes the order of the
  // rules irrelevant.
  const auto forms = [&](const model::Recurrence& r, const Span& span) {
    std::vector<NormalRule> out;
    for (const auto& rule : r.rules) out.push_back(normal_rule(rule, span, zone));
    std::sort(out.begin(), out.end());
    return out;
  };
  return forms(*a, a_span) == forms(*b, b_span);
}

// Takes its argument by value because it sorts and removes duplicates; the caller's list keeps its
// order.
bool is_weekdays(std::vector<uint8_t> weekdays) {
  std::sort(weekdays.begin(), weekdays.end());
  weekdays.erase(std::unique(weekdays.begin(), weekdays.end()), weekdays.end());
  return weekdays == std::vector<uint8_t>{0, 1, 2, 3, 4};
}

std::optional<std::string> month_day(int32_t day) {
  if (day >= 1 && day <= 31) return ordinal_of(day);
  if (day == -1) return "last day";
  if (day == -2) return "second to last day";
  return std::nullopt;
}

// Everything but the last item is joined with commas and the last gets "and" without a comma
// before it. The items keep the order given, and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
  if (items.empty()) return {};
  if (items.size() == 1) return items[0];
  std::string head;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i > 0) head += ", ";
    head += items[i];
  }
  return fmt::format("{} and {}", head, items.back());
}

// Returns the words that follow "the" in a sentence. The cases run from no day parts at all, where
// the start's day is used, through month days alone, to weekdays picked by position.
std::optional<std::string> day_in_period(const std::vector<WeekdayNum>& by_day,
                                         const std::vector<int8_t>& by_month_day,
                                         const std::vector<int16_t>& by_set_pos, bool weekdays,
                                         Date start) {
  if (by_day.empty() && by_month_day.empty() && by_set_pos.empty()) return month_day(start.day);
  if (by_day.empty() && by_set_pos.empty()) {
    std::vector<std::string> days;
    for (const int8_t d : by_month_day) {
      const auto text = month_day(d);
      // One day without a word makes the whole phrase none, since leaving it out would describe a
      // different repeat.
      if (!text) return std::nullopt;
      days.push_back(*text);
    }
    return join(days);
  }
  const auto one_position = [&]() -> std::optional<const char*> {
    if (by_set_pos.size() != 1) return std::nullopt;
    return ordinal_word(by_set_pos[0]);
  };
  if (by_day.size() == 1 && by_month_day.empty()) {
    const WeekdayNum& d = by_day[0];
    // BYDAY=FR with BYSETPOS=-1 and BYDAY=-1FR both read "last Friday". A plain BYDAY=MO without a
    // position means every Monday of the period and falls through to none.
    if (d.ordinal == 0) {
      if (const auto word = one_position()) {
        return fmt::format("{} {}", *word, kDayNames[d.weekday]);
      }
    } else if (by_set_pos.empty()) {
      if (const auto word = ordinal_word(d.ordinal)) {
        return fmt::format("{} {}", *word, kDayNames[d.weekday]);
      }
    }
  }
  if (by_month_day.empty() && weekdays) {
    if (const auto word = one_position()) return fmt::format("{} weekday", *word);
  }
  return std::nullopt;
}

std::optional<std::string> describe(const model::Recurrence& recurrence, const Span& span) {
  // The phrase covers a single rule, so further rules or extra dates give none. EXDATEs are not
  // looked at and do not show in the text.
  if (recurrence.rules.size() != 1 || !recurrence.rdates.empty()) return std::nullopt;
  const auto parsed = Rule::parse(recurrence.rules[0]);
  if (!parsed) return std::nullopt;
  const RuleParts& r = parsed->rule;
  if (!r.by_hour.empty() || !r.by_minute.empty() || !r.by_second.empty() ||
      !r.by_year_day.empty() || !r.by_week_no.empty()) {
    return std::nullopt;
  }
  const uint32_t n = r.interval == 0 ? 1 : r.interval;
  const Date start = start_date(span);
  // The weekdays are copied without their ordinals, so `numbered` must be checked beside them:
  // 1MO,TU,WE,TH,FR would otherwise pass for plain weekdays.
  std::vector<uint8_t> plain_days;
  bool numbered = false;
  for (const auto& d : r.by_day) {
    plain_days.push_back(d.weekday);
    numbered = numbered || d.ordinal != 0;
  }
  std::optional<std::string> phrase;
  switch (r.freq) {
    case Freq::Yearly: {
      int32_t month = start.month;
      if (r.by_month.size() > 1) return std::nullopt;
      if (r.by_month.size() == 1) month = r.by_month[0];
      if (month < 1 || month > 12) return std::nullopt;
      const char* month_name = kMonths[static_cast<std::size_t>(month - 1)];
      std::string day;
      if (!r.by_day.empty() || !r.by_set_pos.empty()) {
        if (!r.by_month_day.empty() || is_weekdays(plain_days)) return std::nullopt;
        const auto in_period = day_in_period(r.by_day, {}, r.by_set_pos, false, start);
        if (!in_period) return std::nullopt;
        day = fmt::format("the {} of {}", *in_period, month_name);
      } else {
        int32_t d = start.day;
        if (r.by_month_day.size() > 1) return std::nullopt;
        if (r.by_month_day.size() == 1) {
          const int8_t month_day = r.by_month_day[0];
          d = month_day;
        }
        // The "14 March" form needs a day counted from the start of the month, so BYMONTHDAY=-1
        // has no yearly wording.
        if (d <= 0) return std::nullopt;
        day = fmt::format("{} {}", d, month_name);
      }
      const std::string lead = n == 1 ? "Every year" : fmt::format("Every {} years", n);
      phrase = fmt::format("{} on {}", lead, day);
      break;
    }
    case Freq::Monthly: {
      if (!r.by_month.empty()) return std::nullopt;
      const bool weekdays = !numbered && is_weekdays(plain_days);
      const auto in_period = day_in_period(r.by_day, r.by_month_day, r.by_set_pos, weekdays, start);
      if (!in_period) return std::nullopt;
      phrase = fmt::format("{} on the {}", word_form(n, "Monthly", "month"), *in_period);
      break;
    }
    case Freq::Weekly: {
      if (!r.by_month.empty() || !r.by_month_day.empty() || !r.by_set_pos.empty() || numbered) {
        return std::nullopt;
      }
      std::vector<uint8_t> days = plain_days;
      // Without BYDAY a weekly rule falls on the weekday of its start.
      if (days.empty()) days.push_back(static_cast<uint8_t>(weekday_of(start)));
      if (is_weekdays(days)) {
        phrase =
            n == 1 ? std::string("Every weekday") : fmt::format("Every {} weeks on weekdays", n);
      } else {
        std::vector<std::string> names;
        for (const uint8_t d : days) names.emplace_back(kDayNames[d]);
        phrase = fmt::format("{} on {}", word_form(n, "Weekly", "week"), join(names));
      }
      break;
    }
    case Freq::Daily:
      if (!r.by_month.empty() || !r.by_month_day.empty() || !r.by_set_pos.empty()) {
        return std::nullopt;
      }
      if (r.by_day.empty()) {
        phrase = word_form(n, "Daily", "day");
      } else if (!numbered && is_weekdays(plain_days) && n == 1) {
        phrase = "Every weekday";
      } else {
        return std::nullopt;
      }
      break;
    case Freq::Hourly:
    case Freq::Minutely:
    case Freq::Secondly: {
      if (!r.by_month.empty() || !r.by_month_day.empty() || !r.by_day.empty()) return std::nullopt;
      if (r.freq == Freq::Hourly) phrase = word_form(n, "Hourly", "hour");
      if (r.freq == Freq::Minutely) phrase = word_form(n, "Every minute", "minute");
      if (r.freq == Freq::Secondly) phrase = word_form(n, "Every second", "second");
      break;
    }
  }
  // Each case that did not return has set `phrase`, so it can be dereferenced from here on. A rule
  // with both COUNT and UNTIL gets no text.
  if (r.count && parsed->until) return std::nullopt;
  if (r.count) {
    if (*r.count == 1) return *phrase + ", once";
    return fmt::format("{}, {} times", *phrase, *r.count);
  }
  // Shows the day of UNTIL as written, not the last occurrence as normal_rule does: a weekday
  // repeat until Saturday 14 March 2026 names the 14th although it last occurs on the 13th.
  if (parsed->until) {
    Date date;
    if (const auto* d = std::get_if<Until::Date>(&parsed->until->value)) {
      date = d->date;
    } else if (const auto* f = std::get_if<Until::Floating>(&parsed->until->value)) {
      date = f->wall.date;
    } else {
      const WallTime utc = std::get<Until::Utc>(parsed->until->value).wall;
      date = utc.date;
      // A UTC end is shown as a date in the series' own zone; all-day and floating series have no
      // zone to convert to and keep the UTC date.
      if (const auto* t = std::get_if<Span::Timed>(&span.value);
          t && !t->start.zone.is_floating()) {
        date = tz::wall(Instant::at_utc(utc), t->start.zone, t->start.zone).date;
      }
    }
    return fmt::format("{}, until {} {} {}", *phrase, date.day,
                       kMonths[static_cast<std::size_t>(date.month - 1)], date.year);
  }
  return phrase;
}

}  // namespace vorel::calendar::recur
