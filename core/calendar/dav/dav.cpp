// The WebDAV reader over expat. Expat runs without its namespace mode: prefixes are resolved
// here from a stack of declarations, so that an undeclared prefix gives an empty namespace
// instead of failing the reply, and names keep their prefixes until the element is opened.
#include "core/calendar/dav/dav.h"

#include <expat.h>
#include <fmt/format.h>

#include <memory>

#include "core/text/unicode.h"

namespace vorel::calendar::sources::dav {
namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";

Error reply_error(std::string_view what) {
  return Error::other(fmt::format("WebDAV reply: {}", what));
}

// What follows the first ':' of a qualified name, or the whole name.
std::string_view local_part(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

class Reader {
 public:
  explicit Reader(std::string_view input) : input_(input) { stack_.emplace_back(); }

  Result<Node> run() {
    // The text is already UTF-8 whatever its declaration says; naming the encoding here makes
    // expat ignore the declaration.
    const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> owner(
        XML_ParserCreate("UTF-8"), &XML_ParserFree);
    if (!owner) return std::unexpected(reply_error("out of memory"));
    parser_ = owner.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    XML_SetCdataSectionHandler(parser_, &Reader::on_cdata_start, &Reader::on_cdata_end);
    // A document type may be there but is never read from elsewhere, and no entity it declares
    // is expanded: a declaration ends the reply, which shuts out entity bombs whatever expat's
    // own amplification guard would allow.
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetEntityDeclHandler(parser_, &Reader::on_entity_decl);
    // With a (foreign) document type assumed, a reference to an entity nobody declared is
    // skipped instead of failing the reply; the handler then drops it.
    XML_UseForeignDTD(parser_, XML_TRUE);
    XML_SetSkippedEntityHandler(parser_, &Reader::on_skipped_entity);

    const auto status =
        XML_Parse(parser_, input_.data(), static_cast<int>(input_.size()), XML_TRUE);
    if (failure_) return std::unexpected(std::move(*failure_));
    if (status == XML_STATUS_ERROR && !root_closed_) {
      const XML_Error code = XML_GetErrorCode(parser_);
      if (code == XML_ERROR_NO_ELEMENTS)
        return std::unexpected(reply_error(stack_.size() > 1 ? "unclosed XML" : "no XML"));
      return std::unexpected(reply_error(
          fmt::format("{} (line {}, column {})", XML_ErrorString(code),
                      XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_) + 1)));
    }
    if (stack_.size() > 1) return std::unexpected(reply_error("unclosed XML"));
    if (stack_.front().children.empty()) return std::unexpected(reply_error("no XML"));
    return std::move(stack_.front().children.front());
  }

 private:
  static Reader& self(void* data) { return *static_cast<Reader*>(data); }

  void fail(std::string what) {
    if (!failure_) failure_ = reply_error(what);
    XML_StopParser(parser_, XML_FALSE);
  }

  std::string_view resolve(std::string_view prefix) const {
    if (prefix == "xml") return kXmlNs;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it)
      if (it->first == prefix) return it->second;
    return {};
  }

  static void on_start(void* data, const XML_Char* tag, const XML_Char** atts) {
    Reader& r = self(data);
    if (r.failure_) return;
    if (r.stack_.size() > kMaxDepth)
      return r.fail(fmt::format("nested deeper than {} elements", kMaxDepth));
    // Only attributes written in the tag count; defaults a document type declares do not.
    const auto specified = static_cast<std::size_t>(XML_GetSpecifiedAttributeCount(r.parser_));
    std::vector<std::pair<std::string_view, std::string_view>> attrs;
    attrs.reserve(specified / 2);
    for (std::size_t i = 0; i + 1 < specified; i += 2) attrs.emplace_back(atts[i], atts[i + 1]);
    r.items_ += 1 + attrs.size();
    if (r.items_ > kMaxItems)
      return r.fail(fmt::format("more than {} elements and attributes", kMaxItems));

    r.marks_.push_back(r.bindings_.size());
    for (const auto& [name, value] : attrs) {
      if (name == "xmlns")
        r.bindings_.emplace_back(std::string(), std::string(value));
      else if (name.starts_with("xmlns:"))
        r.bindings_.emplace_back(std::string(name.substr(6)), std::string(value));
    }
    const std::string_view qname(tag);
    const auto colon = qname.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? "" : qname.substr(0, colon);
    r.stack_.push_back(Node::open(std::string(r.resolve(prefix)), qname, attrs));
  }

  static void on_end(void* data, const XML_Char*) {
    Reader& r = self(data);
    if (r.failure_) return;
    // Expat matches end tags to start tags, so an open element is always there.
    Node node = std::move(r.stack_.back());
    r.stack_.pop_back();
    r.bindings_.resize(r.marks_.back());
    r.marks_.pop_back();
    r.stack_.back().children.push_back(std::move(node));
    if (r.stack_.size() == 1) {
      // Whatever follows the first top-level element is dropped unread.
      r.root_closed_ = true;
      XML_StopParser(r.parser_, XML_FALSE);
    }
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    Reader& r = self(data);
    if (r.failure_) return;
    std::string_view piece(s, static_cast<std::size_t>(len));
    if (r.in_cdata_) {
      // Expat turns a CR LF in a CDATA section into LF; its content is kept as written, so the
      // bytes come from the input itself.
      const auto at = XML_GetCurrentByteIndex(r.parser_);
      const auto count = XML_GetCurrentByteCount(r.parser_);
      if (at >= 0 && count > 0 &&
          static_cast<std::size_t>(at) + static_cast<std::size_t>(count) <= r.input_.size())
        piece = r.input_.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(count));
    }
    r.stack_.back().text.append(piece);
  }

  static void on_cdata_start(void* data) { self(data).in_cdata_ = true; }
  static void on_cdata_end(void* data) { self(data).in_cdata_ = false; }

  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int,
                             const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).fail("entity declarations are refused");
  }

  static void on_skipped_entity(void*, const XML_Char*, int) {}

  std::string_view input_;
  XML_Parser parser_ = nullptr;
  // Open elements below a nameless sentinel that collects the top-level ones.
  std::vector<Node> stack_;
  // Namespace declarations in scope, innermost last, and where each open element's begin.
  std::vector<std::pair<std::string, std::string>> bindings_;
  std::vector<std::size_t> marks_;
  std::size_t items_ = 0;
  bool in_cdata_ = false;
  bool root_closed_ = false;
  std::optional<Error> failure_;
};

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
  if (c <= '9') return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Bytes whose escape must stay: they change how the path splits or how it is read.
bool keeps_escape(unsigned char b) {
  return b < 0x20 || b == 0x7F || b == '/' || b == '?' || b == '#' || b == '%';
}

void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

}  // namespace

Node Node::open(std::string ns, std::string_view tag,
                const std::vector<std::pair<std::string_view, std::string_view>>& attrs) {
  Node node;
  node.ns = std::move(ns);
  node.name = std::string(local_part(tag));
  node.attrs.reserve(attrs.size());
  for (const auto& [name, value] : attrs)
    node.attrs.emplace_back(std::string(local_part(name)), std::string(value));
  return node;
}

const Node* Node::child(std::string_view ns, std::string_view name) const {
  for (const Node& c : children)
    if (c.ns == ns && c.name == name) return &c;
  return nullptr;
}

std::optional<std::string_view> Node::child_text(std::string_view ns, std::string_view name) const {
  const Node* c = child(ns, name);
  if (!c) return std::nullopt;
  const std::string_view t = text::trim(c->text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string_view> Node::attr(std::string_view name) const {
  for (const auto& [key, value] : attrs)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

const Node* Response::prop(std::string_view ns, std::string_view name) const {
  for (const Node& p : props)
    if (p.ns == ns && p.name == name) return &p;
  return nullptr;
}

std::optional<std::string_view> Response::prop_text(std::string_view ns,
                                                    std::string_view name) const {
  const Node* p = prop(ns, name);
  if (!p) return std::nullopt;
  const std::string_view t = text::trim(p->text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string_view> Response::prop_href(std::string_view ns,
                                                    std::string_view name) const {
  const Node* p = prop(ns, name);
  if (!p) return std::nullopt;
  return p->child_text(kDav, "href");
}

Result<Node> parse(std::string_view text) {
  if (text.size() > kMaxReplyBytes)
    return std::unexpected(reply_error(fmt::format("larger than {} MB", kMaxReplyBytes >> 20)));
  return Reader(text).run();
}

Result<MultiStatus> multistatus(std::string_view text) {
  VOREL_ASSIGN(Node root, parse(text));
  if (root.ns != kDav || root.name != "multistatus")
    return std::unexpected(reply_error(fmt::format("expected multistatus, got {}", root.name)));
  MultiStatus out;
  for (Node& r : root.children) {
    if (r.ns != kDav || r.name != "response") continue;
    // Only the first href counts: a blank one makes the response unusable.
    const Node* href = r.child(kDav, "href");
    if (!href) continue;
    const std::string_view h = text::trim(href->text);
    if (h.empty()) continue;
    Response response;
    response.href = std::string(h);
    if (const auto s = r.child_text(kDav, "status")) response.status = status_code(*s);
    for (Node& propstat : r.children) {
      if (propstat.ns != kDav || propstat.name != "propstat") continue;
      const auto s = propstat.child_text(kDav, "status");
      const auto code = s ? status_code(*s) : std::nullopt;
      if (!code || *code < 200 || *code > 299) continue;
      for (Node& prop : propstat.children) {
        if (prop.ns != kDav || prop.name != "prop") continue;
        for (Node& p : prop.children) response.props.push_back(std::move(p));
        break;
      }
    }
    out.responses.push_back(std::move(response));
  }
  if (const auto token = root.child_text(kDav, "sync-token")) out.sync_token = std::string(*token);
  return out;
}

std::optional<uint16_t> status_code(std::string_view line) {
  const auto words = text::split_space(line);
  if (words.size() < 2) return std::nullopt;
  std::string_view word = words[1];
  if (word.starts_with('+')) word.remove_prefix(1);
  if (word.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

std::string href_key(std::string_view href) {
  std::string_view source = href;
  if (const auto scheme = href.find("://"); scheme != std::string_view::npos) {
    const auto slash = href.find('/', scheme + 3);
    source = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  // Bytes as the path means them, each marked with whether it came from an escape.
  std::string bytes;
  std::vector<bool> escaped;
  bytes.reserve(source.size());
  escaped.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '%' && i + 2 < source.size() && is_hex(source[i + 1]) &&
        is_hex(source[i + 2])) {
      bytes += static_cast<char>(hex_value(source[i + 1]) * 16 + hex_value(source[i + 2]));
      escaped.push_back(true);
      i += 2;
      continue;
    }
    bytes += source[i];
    escaped.push_back(false);
  }
  std::string key;
  key.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const text::Utf8Char c = text::decode_utf8(bytes, i);
    if (!c.valid) {
      // Not text: the escaped form names the byte, whether it came escaped or raw.
      append_escape(key, static_cast<unsigned char>(bytes[i]));
      ++i;
      continue;
    }
    if (c.length == 1) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      // A plain '%' that starts no escape means itself, as %25 does.
      const bool plain_percent = b == '%' && !escaped[i];
      if ((escaped[i] && keeps_escape(b)) || plain_percent || b < 0x20 || b == 0x7F)
        append_escape(key, b);
      else
        key += static_cast<char>(b);
      ++i;
      continue;
    }
    key.append(bytes, i, c.length);
    i += c.length;
  }
  return key;
}

}  // namespace vorel::calendar::sources::dav
