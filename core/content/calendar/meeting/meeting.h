// Online meetings found in events: which service hosts a meeting, its join link, id, passcode,
// dial-in numbers and further links, read from the provider's conference entries, the event's URL,
// location and description; and the links that open a service's desktop app directly.
// Only https links are taken, recognised by a fixed table of the services' public hosts and paths.
// Nothing here fails: what cannot be read gives none or an empty list.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/data/calendar/model/calendar.h"
#include "core/data/calendar/model/event.h"

namespace vorel::calendar::meeting {

using model::Meeting;
using model::MeetingProvider;

// One conference entry point offered by the event's source.
struct Entry {
  std::string uri;  // a join link, or a phone number or "tel:" link
  std::optional<std::string> code;
  std::optional<std::string> passcode;  // passcode, password or PIN
  bool phone = false;                   // a dial-in number, not a link
  bool operator==(const Entry&) const = default;
};

// One recognised link.
struct Hit {
  std::string join_url;  // the link after cleaning
  std::optional<std::string> meeting_id;
  std::optional<std::string> passcode;
  std::optional<MeetingProvider> provider;  // none for a host the table does not know
  bool operator==(const Hit&) const = default;
};

// An https link taken apart. Nothing is percent-decoded.
struct Link {
  std::string host;      // lower case, without a trailing "."
  std::string path;      // "/" when the link has none
  std::string query;     // after "?" up to "#"
  std::string fragment;  // after "#"
  bool operator==(const Link&) const = default;
};

// A rule on a link's host.
struct Host {
  enum class Kind {
    Exact,   // the host is the text
    Domain,  // the host is the text or a subdomain of it
    Prefix,  // the text, then one or more labels of lower-case ASCII letters ("meeting.zoho." +
             // "eu")
  };
  Kind kind;
  std::string_view text;
  bool matches(std::string_view host) const;
};

// A rule on a link's path, query and fragment; a match gives an id text.
struct Shape {
  enum class Kind {
    Prefix,    // path starts with `path`; id: the non-empty text after it up to the next "/"
    Segment,   // path is "/S" or "/S/"; id: S
    Code,      // as Segment, S being lower-case letters in groups of 3, 4 and 3 joined by "-"
    Query,     // path ends with `path` and the query piece `key`= has a value; id: the path
    Fragment,  // path is `path` and the fragment is not empty; id: the fragment
  };
  Kind kind;
  std::string_view path;
  std::string_view key;
  std::optional<std::string> matches(const Link& link) const;
};

// The kind of desktop-app link a service offers.
enum class AppLink { None, Zoom, Teams };

// One row of the host table.
struct Row {
  MeetingProvider provider;
  Host host;
  Shape shape;
  bool id_is_meeting_id;          // the shape's id is the meeting id
  std::string_view passcode_key;  // query key of the passcode; empty when none
  AppLink app;
};

// The host table, tried in order.
std::span<const Row> host_table();

// A row of the table with the id its shape gave.
struct Known {
  const Row* row;
  std::string id;
};

// Real meeting links, even wrapped twice by link protection, stay far below this; longer texts
// are not taken as links.
inline constexpr std::size_t kMaxLinkBytes = 8192;

// Takes an https link apart; none for any other text, an empty or malformed host, a port that is
// not a number, a link holding spaces or control characters, or one longer than kMaxLinkBytes.
std::optional<Link> parse(std::string_view text);
// The link with white space trimmed, "&amp;" read as "&" and the mail provider's link-protection
// wrapper removed; none when it is no https link.
std::optional<std::string> clean(std::string_view text);
// The first row whose host and shape rules match.
std::optional<Known> known(const Link& link);
// The cleaned link, with provider, meeting id and passcode when the table knows it.
std::optional<Hit> hit(std::string_view text);

// The known services' links in the text, in order, each join link once.
std::vector<Hit> meeting_links(std::string_view text);
// The text of an HTML description without tags, block tags read as line breaks.
std::string plain_text(std::string_view html);
// The rest of the line after the first of the labels (lower case, in order) that is followed by
// ":" (a remark in parentheses may come between); none when no label gives a value.
std::optional<std::string> after_label(std::string_view text,
                                       std::span<const std::string_view> labels);
// The digits of the value's leading run of digits and white space; none without any.
std::optional<std::string> digits(std::string_view value);
// A phone number as a "tel:" link of digits, with its dialling suffix or ",,PIN#"; none for fewer
// than 7 digits.
std::optional<std::string> tel(std::string_view number, std::optional<std::string_view> pin);
// The "+digits,,code#" numbers of the text as "tel:" links, in order.
std::vector<std::string> one_tap_numbers(std::string_view text);

inline constexpr std::string_view kMeetingIdLabels[] = {"meeting id", "meeting number",
                                                        "webinar id"};
inline constexpr std::string_view kPasscodeLabels[] = {"passcode", "password"};
inline constexpr std::string_view kConferenceIdLabels[] = {"conference id", "access code",
                                                           "participant code"};

// The event's online meeting, from the source's conference entries (empty when it has none), the
// URL, the location and the description (plain or HTML).
std::optional<Meeting> detect(const std::vector<Entry>& entries,
                              const std::optional<std::string>& url, std::string_view location,
                              std::string_view description);

// The link that opens the meeting in the service's desktop app: "msteams:" for Teams and
// "zoommtg://" for Zoom (only with a meeting id); none for other services. Every value taken into
// it is percent-encoded, so no text of the event can add parameters of its own.
std::optional<std::string> app_url(const Meeting& meeting);

}  // namespace vorel::calendar::meeting
