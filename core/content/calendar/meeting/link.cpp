// Meeting links one at a time: taking an https link apart, removing the link-protection wrapper
// of Microsoft 365 mail, the table of the services' hosts and paths, and the desktop-app links.
#include <array>
#include <cstdint>

#include "core/base/text/escapes.h"
#include "core/base/text/unicode.h"
#include "core/content/calendar/meeting/meeting.h"

namespace vorel::calendar::meeting {

namespace {

using Kind = Host::Kind;
using Path = Shape::Kind;
using P = MeetingProvider;

// Recognizes the meeting links of known services in a piece of text and turns them into a join
// link, a meeting id, a passcode and a desktop-app link. hit() has clean() trim and unwrap the
// text, parse() split it into host, path, query and fragment, and known() look for a row of kTable
// whose host and path shape both fit. app_url() later starts again from a stored join link through
// the same parse() and known(). parse() is the gate for all of this: what it refuses yields no
// link, and the matchers rely on the lower-case host it produces. The only shared data is the
// constant table.
constexpr std::string_view kHttps = "https://";
// Microsoft 365 mail rewrites links as https://<region>.safelinks.protection.outlook.com/?url=...
constexpr Host kLinkProtection{Kind::Domain, "safelinks.protection.outlook.com"};
// A wrapper inside a wrapper happens when protected mail is forwarded; deeper nesting is no
// link anyone sent, and unwrapping it would only cost time.
constexpr int kMaxUnwrap = 4;

// Each row gives the provider, the host, the path shape, whether the matched piece is a meeting
// id, the query key of the passcode ("" for none) and the desktop app. The size must follow the
// number of rows: too small does not compile, too large leaves default-filled rows at the end.
// Zoom's "/my/" row yields no meeting id, so app_url() can serve such a link only when the Meeting
// has an id from elsewhere.
constexpr std::array<Row, 21> kTable{{
    {P::Zoom, {Kind::Domain, "zoom.us"}, {Path::Prefix, "/j/", ""}, true, "pwd", AppLink::Zoom},
    {P::Zoom, {Kind::Domain, "zoom.us"}, {Path::Prefix, "/w/", ""}, true, "pwd", AppLink::Zoom},
    {P::Zoom, {Kind::Domain, "zoom.us"}, {Path::Prefix, "/my/", ""}, false, "", AppLink::Zoom},
    {P::Zoom, {Kind::Domain, "zoomgov.com"}, {Path::Prefix, "/j/", ""}, true, "pwd", AppLink::Zoom},
    {P::Teams,
     {Kind::Exact, "teams.microsoft.com"},
     {Path::Prefix, "/l/meetup-join/", ""},
     false,
     "",
     AppLink::Teams},
    {P::Teams,
     {Kind::Exact, "teams.microsoft.com"},
     {Path::Prefix, "/meet/", ""},
     true,
     "p",
     AppLink::Teams},
    {P::Teams,
     {Kind::Exact, "teams.live.com"},
     {Path::Prefix, "/meet/", ""},
     true,
     "p",
     AppLink::None},
    {P::Meet, {Kind::Exact, "meet.google.com"}, {Path::Code, "", ""}, false, "", AppLink::None},
    {P::Meet,
     {Kind::Exact, "meet.google.com"},
     {Path::Prefix, "/lookup/", ""},
     false,
     "",
     AppLink::None},
    {P::Webex, {Kind::Domain, "webex.com"}, {Path::Prefix, "/meet/", ""}, false, "", AppLink::None},
    {P::Webex,
     {Kind::Domain, "webex.com"},
     {Path::Query, "/j.php", "MTID"},
     false,
     "",
     AppLink::None},
    {P::GoTo, {Kind::Exact, "meet.goto.com"}, {Path::Segment, "", ""}, true, "", AppLink::None},
    {P::GoTo,
     {Kind::Exact, "global.gotomeeting.com"},
     {Path::Prefix, "/join/", ""},
     true,
     "",
     AppLink::None},
    {P::Whereby, {Kind::Exact, "whereby.com"}, {Path::Segment, "", ""}, false, "", AppLink::None},
    {P::Jitsi, {Kind::Exact, "meet.jit.si"}, {Path::Segment, "", ""}, false, "", AppLink::None},
    {P::Chime, {Kind::Exact, "chime.aws"}, {Path::Segment, "", ""}, true, "", AppLink::None},
    {P::Slack,
     {Kind::Exact, "app.slack.com"},
     {Path::Prefix, "/huddle/", ""},
     false,
     "",
     AppLink::None},
    {P::FaceTime,
     {Kind::Exact, "facetime.apple.com"},
     {Path::Fragment, "/join", ""},
     false,
     "",
     AppLink::None},
    {P::RingCentral,
     {Kind::Exact, "meetings.ringcentral.com"},
     {Path::Prefix, "/j/", ""},
     true,
     "",
     AppLink::None},
    {P::RingCentral,
     {Kind::Exact, "v.ringcentral.com"},
     {Path::Prefix, "/join/", ""},
     true,
     "",
     AppLink::None},
    {P::Zoho, {Kind::Prefix, "meeting.zoho."}, {Path::Prefix, "/", ""}, false, "", AppLink::None},
}};

// These tests use plain ASCII ranges, so the locale has no say and bytes of non-ASCII characters
// fail them whether char is signed or not.
bool is_lower_alpha(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_host_char(char c) {
  return is_lower_alpha(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.';
}
bool is_unreserved(char c) {
  return is_lower_alpha(c) || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' ||
         c == '_' || c == '~';
}
bool is_escape(std::string_view s, std::size_t i) { return text::percent_byte(s, i) >= 0; }

// Takes an unsigned char so that the shift gives an index from 0 to 15; a negative char would
// index outside kHex. Byte 0xE9 becomes "%E9".
void append_escaped(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// The whole value as one query value: every byte but the unreserved ones escaped, so that no
// "&", "#" or "=" in it can start a parameter of its own.
std::string encode_value(std::string_view value) {
  std::string out;
  // "%" is escaped as well, so the input must be a plain value: "a&b" gives "a%26b", but an
  // already escaped "%20" would become "%2520".
  for (char c : value) {
    if (is_unreserved(c)) {
      out += c;
    } else {
      append_escaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// A piece of a link carried into another link: its escapes and the characters a URI allows stay
// as they are; anything else (non-ASCII, quotes, brackets, a stray "%") and the characters in
// `also` are escaped.
std::string encode_uri_part(std::string_view part, std::string_view also) {
  static constexpr std::string_view kAllowed = "!$&'()*+,;=:@/?";
  std::string out;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    // `also` is asked first and so overrides the allowed characters. A "%" stays only when it
    // begins a valid escape, whose two hex digits then pass as unreserved: "a%20b%zz" becomes
    // "a%20b%25zz".
    const bool keep =
        also.find(c) == std::string_view::npos &&
        (is_unreserved(c) || kAllowed.find(c) != std::string_view::npos || is_escape(part, i));
    if (keep) {
      out += c;
    } else {
      append_escaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The value of the first query piece that starts with key and "=" (possibly empty); none when no
// piece does.
std::optional<std::string_view> query_value(std::string_view query, std::string_view key) {
  std::size_t at = 0;
  // "<=" lets the empty piece after a final "&", or an empty query, be looked at once; `at` then
  // passes the size and the loop ends.
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(at, end - at);
    // The piece must be longer than the key, so that piece[key.size()] exists. Requiring "=" right
    // there keeps "pwd" from matching "pwdx=1". The result is a view into the query, still
    // percent-escaped.
    if (piece.size() > key.size() && piece.starts_with(key) && piece[key.size()] == '=')
      return piece.substr(key.size() + 1);
    at = end + 1;
  }
  return std::nullopt;
}

// "/S" or "/S/" with S not empty and free of "/".
std::optional<std::string> one_segment(std::string_view path) {
  if (path.size() < 2 || path[0] != '/') return std::nullopt;
  std::string_view segment = path.substr(1);
  // Only one closing slash is forgiven: "/abc/" gives "abc", while "/abc//" still holds a slash
  // after this and is refused.
  if (segment.ends_with('/')) segment.remove_suffix(1);
  if (segment.empty() || segment.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(segment);
}

// Lower-case letters in groups of 3, 4 and 3 joined by "-", as Meet's room codes are.
bool is_meet_code(std::string_view s) {
  // 3 + 1 + 4 + 1 + 3 = 12 characters, with the dashes at 3 and 8, as in "abc-defg-hij". The
  // length is tested first, so the fixed indexes are in range.
  if (s.size() != 12 || s[3] != '-' || s[8] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i != 3 && i != 8 && !is_lower_alpha(s[i])) return false;
  }
  return true;
}

bool starts_with_https(std::string_view s) {
  return s.size() >= kHttps.size() && text::ascii_iequals(s.substr(0, kHttps.size()), kHttps);
}

}  // namespace

std::span<const Row> host_table() { return kTable; }

// Compares byte for byte, so the host must already be in lower case and without closing dots, as
// parse() leaves it.
bool Host::matches(std::string_view host) const {
  switch (kind) {
    case Kind::Exact:
      return host == text;
    case Kind::Domain:
      // The character before the suffix must be a dot: "us02web.zoom.us" matches "zoom.us", while
      // "notzoom.us" has a "t" there and does not.
      return host == text || (host.size() > text.size() && host.ends_with(text) &&
                              host[host.size() - text.size() - 1] == '.');
    case Kind::Prefix: {
      if (!host.starts_with(text)) return false;
      const std::string_view rest = host.substr(text.size());
      // What follows the prefix must be dot-separated labels of lower-case letters, such as "com"
      // or "com.au". Refusing a leading dot here also means that rest[i - 1] below is never read
      // at i = 0.
      if (rest.empty() || rest.front() == '.' || rest.back() == '.') return false;
      for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] == '.' ? rest[i - 1] == '.' : !is_lower_alpha(rest[i])) return false;
      }
      return true;
    }
  }
  return false;
}

// Returns the piece that identifies the meeting, or none when the path does not fit. Whether that
// piece may be shown as a meeting id is for the row to say, not this method.
std::optional<std::string> Shape::matches(const Link& link) const {
  const std::string_view p = link.path;
  switch (kind) {
    case Path::Prefix: {
      if (!p.starts_with(path)) return std::nullopt;
      std::string_view id = p.substr(path.size());
      // Cuts at the next slash, so "/j/123/extra" gives "123"; without one, find() returns npos
      // and the whole rest is kept.
      id = id.substr(0, id.find('/'));
      if (id.empty()) return std::nullopt;
      return std::string(id);
    }
    case Path::Segment:
      return one_segment(p);
    case Path::Code: {
      auto segment = one_segment(p);
      if (!segment || !is_meet_code(*segment)) return std::nullopt;
      return segment;
    }
    case Path::Query: {
      // Only the end of the path is compared, so a site name may stand before it, as in
      // "/site/j.php". The path returned just reports a match: the row that uses this shape does
      // not treat it as a meeting id.
      if (!p.ends_with(path)) return std::nullopt;
      const auto value = query_value(link.query, key);
      if (!value || value->empty()) return std::nullopt;
      return link.path;
    }
    case Path::Fragment:
      // The path must be equal, not just begin alike, and what identifies the meeting is in the
      // fragment, so a link without one is no match.
      if (p != path || link.fragment.empty()) return std::nullopt;
      return link.fragment;
  }
  return std::nullopt;
}

std::optional<Link> parse(std::string_view text) {
  if (!starts_with_https(text) || text.size() > kMaxLinkBytes) return std::nullopt;
  // A link never holds spaces or control characters; one that does is text around a link, or a
  // wrapper's target decoded into something that is no link.
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters, refusing every link with non-ASCII text in its path.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7F) return std::nullopt;
  }
  const std::string_view rest = text.substr(kHttps.size());
  const std::size_t authority_end = std::min(rest.find_first_of("/\\?#"), rest.size());
  const std::string_view authority = rest.substr(0, authority_end);

  Link link;
  std::string_view host_port = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    host_port = authority.substr(at + 1);
  std::string_view host = host_port;
  // The port is checked and then dropped; the Link keeps only the host. An empty port, as in
  // "host:", is accepted.
  if (const std::size_t colon = host_port.find(':'); colon != std::string_view::npos) {
    host = host_port.substr(0, colon);
    const std::string_view port = host_port.substr(colon + 1);
    // Browsers refuse a port that is no number, so such a link leads nowhere.
    if (port.size() > 5) return std::nullopt;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
    }
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  // Closing dots are gone by now, so a host made of dots alone ends up here as well.
  if (host.empty()) return std::nullopt;
  for (char c : host) {
    if (!is_host_char(c)) return std::nullopt;
  }
  // The one place where case is evened out; Host::matches() depends on it.
  link.host = text::ascii_lower(host);

  std::string_view tail = rest.substr(authority_end);
  // The fragment has to be cut off before the query, because a "?" after "#" belongs to the
  // fragment: "/a#b?c" has path "/a", fragment "b?c" and no query.
  if (const std::size_t hash = tail.find('#'); hash != std::string_view::npos) {
    link.fragment = tail.substr(hash + 1);
    tail = tail.substr(0, hash);
  }
  if (const std::size_t question = tail.find('?'); question != std::string_view::npos) {
    link.query = tail.substr(question + 1);
    tail = tail.substr(0, question);
  }
  link.path = tail.empty() ? "/" : std::string(tail);
  return link;
}

std::optional<std::string> clean(std::string_view text) {
  // Links copied out of HTML source still carry "&amp;"; left as it is, the parameter after it
  // would be named "amp;pwd" and query_value() would miss it.
  std::string cleaned = text::replace_all(text::trim(text), "&amp;", "&");
  for (int depth = 0;; ++depth) {
    const auto link = parse(cleaned);
    if (!link) return std::nullopt;
    // `depth` counts the wrappers already removed. Rounds 0 to 3 may each remove one; in round 4
    // the link is returned as it stands, even if it is still wrapped.
    if (!kLinkProtection.matches(link->host) || depth == kMaxUnwrap) return cleaned;
    const auto target = query_value(link->query, "url");
    if (!target) return cleaned;
    // The wrapper's query is split at "&" before this decoding, so an escaped "%26" inside the
    // target stays part of the target. The next round parses the result afresh, and a target that
    // is not an https link makes the whole call return none.
    cleaned = text::replace_all(text::trim(text::lossy_utf8(text::percent_decode(*target))),
                                "&amp;", "&");
  }
}

std::optional<Known> known(const Link& link) {
  // A host may have several rows, so a path that does not fit moves on to the next row instead of
  // ending the search. The first full match wins. The Row pointer handed out refers to the
  // constant table and stays valid.
  for (const Row& row : kTable) {
    if (!row.host.matches(link.host)) continue;
    if (auto id = row.shape.matches(link)) return Known{&row, std::move(*id)};
  }
  return std::nullopt;
}

std::optional<Hit> hit(std::string_view text) {
  auto cleaned = clean(text);
  if (!cleaned) return std::nullopt;
  const auto link = parse(*cleaned);
  if (!link) return std::nullopt;
  Hit result{.join_url = std::move(*cleaned)};
  auto found = known(*link);
  // An https link of no known service is still a hit, with only its join_url filled in.
  if (!found) return result;
  result.provider = found->row->provider;
  if (found->row->id_is_meeting_id) result.meeting_id = std::move(found->id);
  if (!found->row->passcode_key.empty()) {
    const auto value = query_value(link->query, found->row->passcode_key);
    // Stored as it stands in the link, with its escapes; an empty "pwd=" leaves the passcode
    // unset.
    if (value && !value->empty()) result.passcode = std::string(*value);
  }
  return result;
}

// Expects a link that clean() has already unwrapped: one still in its wrapper has a host that no
// row lists and gives none.
std::optional<std::string> app_url(const Meeting& meeting) {
  const auto link = parse(meeting.join_url);
  if (!link) return std::nullopt;
  const auto found = known(*link);
  if (!found) return std::nullopt;
  switch (found->row->app) {
    case AppLink::None:
      return std::nullopt;
    case AppLink::Teams: {
      std::string url = "msteams:" + encode_uri_part(link->path, "");
      if (!link->query.empty()) url += "?" + encode_uri_part(link->query, "");
      if (!link->fragment.empty()) url += "#" + encode_uri_part(link->fragment, "#");
      return url;
    }
    case AppLink::Zoom: {
      // The id comes from the Meeting, not from the matched path, since the piece after "/my/" is
      // no meeting id and confno cannot be filled from it.
      if (!meeting.meeting_id || meeting.meeting_id->empty()) return std::nullopt;
      std::string url =
          "zoommtg://" + link->host + "/join?confno=" + encode_value(*meeting.meeting_id);
      if (const auto pwd = query_value(link->query, "pwd")) {
        url += "&pwd=" + encode_uri_part(*pwd, "&#");
      } else if (meeting.passcode && !meeting.passcode->empty()) {
        url += "&pwd=" + encode_value(*meeting.passcode);
      }
      return url;
    }
  }
  return std::nullopt;
}

}  // namespace vorel::calendar::meeting
