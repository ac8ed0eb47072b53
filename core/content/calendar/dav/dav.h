// The reader of the XML that WebDAV and CalDAV servers send back: an owned element tree with
// namespaces resolved, the responses of a multistatus reply with their 2xx properties, the code
// of an HTTP status line, and the key under which two hrefs of one resource compare equal.
// No I/O and no state; the tree, its depth and the reply's size are bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/error/error.h"

namespace vorel::calendar::sources::dav {

// The namespace name of WebDAV's own elements.
inline constexpr std::string_view kDav = "DAV:";
// The namespace name of CalDAV's elements.
inline constexpr std::string_view kCalDav = "urn:ietf:params:xml:ns:caldav";

// What a reply may hold. Past these the reply fails instead of growing without end.
inline constexpr std::size_t kMaxReplyBytes = 64u << 20;
inline constexpr std::size_t kMaxDepth = 100;
// Elements and attributes together: each costs far more memory than the bytes that wrote it.
inline constexpr std::size_t kMaxItems = 500'000;

// One XML element, owned.
struct Node {
  // The namespace name the element's prefix (or the default namespace) is bound to there;
  // empty when it is bound to none.
  std::string ns;
  // The local name: what follows the first ':' of the tag name, or the whole name.
  std::string name;
  // (local name, normalised value) in document order; a namespace declaration of the prefix d
  // is kept under d, a default one under "xmlns".
  std::vector<std::pair<std::string, std::string>> attrs;
  // All character data directly inside the element, the runs between children included.
  std::string text;
  std::vector<Node> children;

  bool operator==(const Node&) const = default;

  // The node of a start or empty-element tag: the namespace resolved for it, the tag name and
  // its attributes (qualified name, normalised value); empty text and children.
  static Node open(std::string ns, std::string_view tag,
                   const std::vector<std::pair<std::string_view, std::string_view>>& attrs);

  // The first child with that namespace and local name.
  const Node* child(std::string_view ns, std::string_view name) const;
  // The trimmed text of that first child; none when there is none or it is blank.
  std::optional<std::string_view> child_text(std::string_view ns, std::string_view name) const;
  // The children with that namespace and local name, in document order.
  auto all(std::string_view ns, std::string_view name) const {
    return children |
           std::views::filter([ns, name](const Node& n) { return n.ns == ns && n.name == name; });
  }
  // The value of the first attribute with that local name, whatever its namespace.
  std::optional<std::string_view> attr(std::string_view name) const;
};

// One usable response of a multistatus reply.
struct Response {
  // The trimmed text of the first DAV: href, as the server wrote it (never decoded); never
  // empty.
  std::string href;
  // The properties of every 2xx propstat, in document order.
  std::vector<Node> props;
  // The code of the response's own DAV: status, for members a sync report lists as removed.
  std::optional<uint16_t> status;

  bool operator==(const Response&) const = default;

  const Node* prop(std::string_view ns, std::string_view name) const;
  // The trimmed text of the property; none when it is missing or blank.
  std::optional<std::string_view> prop_text(std::string_view ns, std::string_view name) const;
  // The trimmed text of the property's first DAV: href; none when the property is missing, has
  // no DAV: href or the first one is blank.
  std::optional<std::string_view> prop_href(std::string_view ns, std::string_view name) const;
};

struct MultiStatus {
  std::vector<Response> responses;
  // The trimmed text of the root's own DAV: sync-token; none when missing or blank.
  std::optional<std::string> sync_token;

  bool operator==(const MultiStatus&) const = default;
};

// The document's first top-level element; what follows it is read and dropped. A document type
// declaration is ignored (nothing it declares is expanded or fetched) and a repeated attribute
// is left out. Fails with "WebDAV reply: …" on malformed XML (an end tag with nothing open is
// "unbalanced XML") and on replies past the size, depth or element bounds above.
Result<Node> parse(std::string_view text);
// The multistatus reply in the text; fails as parse does, or with "WebDAV reply: expected
// multistatus, got {}" when the root is another element.
Result<MultiStatus> multistatus(std::string_view text);
// The code of an HTTP status line ("HTTP/1.1 207 Multi-Status" gives 207); none when its second
// word is not a decimal number within 16 bits.
std::optional<uint16_t> status_code(std::string_view line);
// The text under which two hrefs of one resource compare equal: the path (query and fragment
// included) without scheme and host, every "%" with two hex digits decoded, bytes that are not
// UTF-8 as U+FFFD. A key is a plain path, so path_escape of it gives the resource's address
// again.
std::string href_key(std::string_view href);

}  // namespace vorel::calendar::sources::dav
