// Meeting details read from an event's texts: the links in a description, the values after
// labels such as "Meeting ID:", dial-in numbers, and the choice of the one meeting an event has.
// Descriptions can be large and come from anyone, so every scan here is one pass over the text
// with plain searches, and links and results are capped.
#include <unordered_set>

#include "core/base/text/unicode.h"
#include "core/content/calendar/meeting/meeting.h"

namespace vorel::calendar::meeting {

namespace {

constexpr std::string_view kHttpsScheme = "https://";
// Links looked at within one run of text without spaces. A link inside another link's query is
// read again, so without a cap a long run of "https://https://..." would cost the square of its
// length; with it, each run costs at most this many times its length.
constexpr std::size_t kMaxLinksPerRun = 16;
// Dial-in numbers and further links kept per meeting.
constexpr std::size_t kMaxPhones = 64;
constexpr std::size_t kMaxOtherLinks = 64;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The White_Space character at s[i], as its length; 0 when s[i] starts none.
std::size_t space_at(std::string_view s, std::size_t i) {
  const text::Utf8Char c = text::decode_utf8(s, i);
  return text::is_space(c.value) && c.valid ? c.length : 0;
}

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size()) {
    const std::size_t n = space_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return i;
}

// Where a link starting at `from` ends: at white space, a quote, a bracket or a backquote.
std::size_t link_end(std::string_view s, std::size_t from) {
  static constexpr std::string_view kStops = "\"'<>`";
  std::size_t i = from;
  while (i < s.size() && kStops.find(s[i]) == std::string_view::npos && space_at(s, i) == 0) ++i;
  return i;
}

bool is_block_tag(std::string_view tag) {
  std::size_t i = 0;
  while (i < tag.size() && tag[i] == '/') ++i;
  std::size_t end = i;
  while (end < tag.size() && (is_ascii_digit(tag[end]) || (tag[end] >= 'a' && tag[end] <= 'z') ||
                              (tag[end] >= 'A' && tag[end] <= 'Z')))
    ++end;
  const std::string_view name = tag.substr(i, end - i);
  for (std::string_view block : {"p", "br", "tr", "li", "div", "table"}) {
    if (text::ascii_iequals(name, block)) return true;
  }
  return false;
}

// Adds the text when it is not in the list yet and the list has room.
void add_once(std::vector<std::string>& list, std::unordered_set<std::string>& seen,
              std::string value, std::size_t limit) {
  if (list.size() < limit && seen.insert(value).second) list.push_back(std::move(value));
}

}  // namespace

std::vector<Hit> meeting_links(std::string_view text) {
  std::vector<Hit> hits;
  std::unordered_set<std::string> seen;
  const std::string lower = text::ascii_lower(text);
  // Links found inside a longer run of text end where the run ends, so each run is walked once.
  std::size_t run_end = 0;
  std::size_t in_run = 0;
  for (std::size_t at = lower.find(kHttpsScheme); at != std::string::npos;
       at = lower.find(kHttpsScheme, at + 1)) {
    if (at >= run_end) {
      run_end = link_end(text, at + kHttpsScheme.size());
      in_run = 0;
    }
    if (run_end - at > kMaxLinkBytes || in_run == kMaxLinksPerRun) continue;
    ++in_run;
    std::string_view link = text.substr(at, run_end - at);
    while (!link.empty() &&
           std::string_view(".,!?)]}*:;").find(link.back()) != std::string_view::npos)
      link.remove_suffix(1);
    auto found = hit(link);
    if (!found || !found->provider || !seen.insert(found->join_url).second) continue;
    hits.push_back(std::move(*found));
  }
  return hits;
}

std::string plain_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t at = 0;
  while (at < html.size()) {
    const std::size_t open = html.find('<', at);
    if (open == std::string_view::npos) {
      out.append(html.substr(at));
      break;
    }
    out.append(html.substr(at, open - at));
    const std::size_t close = html.find('>', open + 1);
    if (close == std::string_view::npos) {
      out.append(html.substr(open));
      break;
    }
    if (is_block_tag(html.substr(open + 1, close - open - 1))) out += '\n';
    at = close + 1;
  }
  return text::replace_all(text::replace_all(out, "&nbsp;", " "), "&amp;", "&");
}

std::optional<std::string> after_label(std::string_view text,
                                       std::span<const std::string_view> labels) {
  const std::string lower = text::ascii_lower(text);
  for (std::string_view label : labels) {
    // The next ")" at or after `close_from`; occurrences come in order, so each ")" is searched
    // for once and a text full of "(" without ")" is not walked again for every one.
    std::size_t close = std::string::npos;
    bool close_searched = false;
    for (std::size_t at = lower.find(label); at != std::string::npos;
         at = lower.find(label, at + 1)) {
      std::size_t i = skip_space(text, at + label.size());
      if (i < text.size() && text[i] == '(') {
        if (!close_searched || (close != std::string::npos && close <= i)) {
          close = lower.find(')', i + 1);
          close_searched = true;
        }
        if (close == std::string::npos) continue;
        i = skip_space(text, close + 1);
      }
      if (i >= text.size() || text[i] != ':') continue;
      i = skip_space(text, i + 1);
      std::string_view value = text.substr(i);
      value = value.substr(0, value.find('\n'));
      if (value.ends_with('\r')) value.remove_suffix(1);
      if (!value.empty()) return std::string(value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> digits(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size();) {
    if (is_ascii_digit(value[i])) {
      out += value[i++];
      continue;
    }
    const std::size_t n = space_at(value, i);
    if (n == 0) break;
    i += n;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> tel(std::string_view number, std::optional<std::string_view> pin) {
  std::string_view s = text::trim(number);
  if (s.starts_with("tel:")) s.remove_prefix(4);
  s = s.substr(0, s.find(';'));
  const std::size_t comma = s.find(',');
  const std::string_view main = s.substr(0, comma);
  const std::string_view dialling = comma == std::string_view::npos ? "" : s.substr(comma);

  std::string number_digits;
  for (char c : main) {
    if (is_ascii_digit(c)) number_digits += c;
  }
  if (number_digits.size() < 7) return std::nullopt;
  std::string suffix;
  for (char c : dialling) {
    if (is_ascii_digit(c) || c == ',' || c == '#' || c == '*') suffix += c;
  }
  while (suffix.ends_with(',')) suffix.pop_back();
  if (pin && suffix.empty()) {
    std::string pin_digits;
    for (char c : *pin) {
      if (is_ascii_digit(c)) pin_digits += c;
    }
    if (!pin_digits.empty()) suffix = ",," + pin_digits + "#";
  }
  const std::string_view prefix = text::trim_start(main).starts_with('+') ? "+" : "";
  return "tel:" + std::string(prefix) + number_digits + suffix;
}

std::vector<std::string> one_tap_numbers(std::string_view text) {
  std::vector<std::string> numbers;
  for (std::size_t plus = text.find('+'); plus != std::string_view::npos;
       plus = text.find('+', plus + 1)) {
    std::size_t i = plus + 1;
    while (i < text.size() && (is_ascii_digit(text[i]) || text[i] == ' ' || text[i] == '-')) ++i;
    if (text.substr(i, 2) != ",,") continue;
    i += 2;
    while (i < text.size() &&
           (is_ascii_digit(text[i]) || text[i] == ',' || text[i] == '#' || text[i] == '*'))
      ++i;
    if (auto number = tel(text.substr(plus, i - plus), std::nullopt))
      numbers.push_back(std::move(*number));
  }
  return numbers;
}

std::optional<Meeting> detect(const std::vector<Entry>& entries,
                              const std::optional<std::string>& url, std::string_view location,
                              std::string_view description) {
  const std::vector<Hit> description_links = meeting_links(description);

  struct EntryHit {
    Hit hit;
    const Entry* entry;
  };
  std::vector<EntryHit> entry_hits;
  for (const Entry& entry : entries) {
    if (entry.phone) continue;
    if (auto found = hit(entry.uri)) entry_hits.push_back({std::move(*found), &entry});
  }

  std::optional<Hit> chosen;
  const Entry* chosen_entry = nullptr;
  for (const EntryHit& candidate : entry_hits) {
    if (candidate.hit.provider) {
      chosen = candidate.hit;
      chosen_entry = candidate.entry;
      break;
    }
  }
  if (!chosen && !entry_hits.empty()) {
    chosen = entry_hits.front().hit;
    chosen_entry = entry_hits.front().entry;
  }
  if (!chosen && url) {
    if (auto found = hit(*url); found && found->provider) chosen = std::move(found);
  }
  if (!chosen) {
    const std::string_view trimmed = text::trim(location);
    if (!trimmed.empty() && text::split_space(trimmed).size() == 1) chosen = hit(trimmed);
  }
  if (!chosen) {
    auto in_location = meeting_links(location);
    if (!in_location.empty()) chosen = std::move(in_location.front());
  }
  if (!chosen && !description_links.empty()) chosen = description_links.front();
  if (!chosen) return std::nullopt;

  Meeting meeting;
  std::string text;
  if (chosen->provider && *chosen->provider != MeetingProvider::Other) {
    meeting.provider = *chosen->provider;
    text = plain_text(description);
  }
  meeting.join_url = chosen->join_url;

  if (chosen_entry && chosen_entry->code) {
    meeting.meeting_id = chosen_entry->code;
  } else if (auto label = after_label(text, kMeetingIdLabels)) {
    meeting.meeting_id = digits(*label);
  }
  if (!meeting.meeting_id) meeting.meeting_id = chosen->meeting_id;

  if (chosen_entry && chosen_entry->passcode) {
    meeting.passcode = chosen_entry->passcode;
  } else if (auto label = after_label(text, kPasscodeLabels)) {
    const auto words = text::split_space(*label);
    if (!words.empty()) meeting.passcode = std::string(words.front());
  }
  if (!meeting.passcode) meeting.passcode = chosen->passcode;

  std::optional<std::string> pin;
  if (auto label = after_label(text, kConferenceIdLabels)) pin = digits(*label);
  if (!pin) pin = meeting.meeting_id;

  std::unordered_set<std::string> seen;
  for (const Entry& entry : entries) {
    if (!entry.phone) continue;
    const std::optional<std::string>& entry_pin = entry.passcode ? entry.passcode
                                                  : entry.code   ? entry.code
                                                                 : pin;
    if (auto number = tel(entry.uri, entry_pin))
      add_once(meeting.phones, seen, *number, kMaxPhones);
  }
  for (std::string& number : one_tap_numbers(description))
    add_once(meeting.phones, seen, std::move(number), kMaxPhones);

  for (const Hit& link : description_links) {
    if (meeting.other_links.size() == kMaxOtherLinks) break;
    if (link.join_url != meeting.join_url) meeting.other_links.push_back(link.join_url);
  }
  return meeting;
}

}  // namespace vorel::calendar::meeting
