// The WebDAV reader over expat. Expat runs without its namespace mode: prefixes are resolved
// here from a stack of declarations, so that an undeclared prefix gives an empty namespace
// instead of failing the reply, and names keep their prefixes until the element is opened.
// Expat reads the reply inside a wrapper element of ours, with the XML declaration and any
// document type declaration blanked out: what follows the first element is read to the end,
// and nothing a document type declares is expanded or fetched. Attributes expat would refuse, or
// read without an unknown entity, are blanked out of the text before it reads it.
#include "core/content/calendar/dav/dav.h"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "core/base/text/escapes.h"
#include "core/base/text/unicode.h"

namespace vorel::calendar::sources::dav {
namespace {

constexpr std::string_view kXmlNs = "http://www.w3.org/XML/1998/namespace";
// Opens the reply for expat; never closed, so expat ends on "no element found" with it open.
constexpr std::string_view kWrapper = "<_>";

Error reply_error(std::string_view what) {
  return Error::other(fmt::format("WebDAV reply: {}", what));
}

// What follows the first ':' of a qualified name, or the whole name.
std::string_view local_part(std::string_view qname) {
  const auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

using Parser = std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)>;

// A parser that takes the text as UTF-8 whatever its declaration says, and never reads a
// document type from elsewhere.
Parser make_parser(void* user) {
  Parser parser(XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!parser) return parser;
  XML_SetUserData(parser.get(), user);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  return parser;
}

// Expat's message for where it stopped; `shift` columns of line 1 are ours, not the reply's.
Error expat_error(XML_Parser parser, std::size_t shift) {
  const XML_Error code = XML_GetErrorCode(parser);
  const auto line = XML_GetCurrentLineNumber(parser);
  auto column = XML_GetCurrentColumnNumber(parser);
  if (line == 1) column = column >= shift ? column - shift : 0;
  return reply_error(
      fmt::format("{} (line {}, column {})", XML_ErrorString(code), line, column + 1));
}

// Where the XML declaration and the document type declaration stand: [begin, end) byte ranges.
struct Prolog {
  std::optional<std::pair<std::size_t, std::size_t>> declaration;
  std::optional<std::pair<std::size_t, std::size_t>> doctype;
};

// Reads the prolog only, stopping at the end of a document type declaration or at the first
// element. A document type declaration that does not read fails with expat's message; any other
// trouble is left for the reading of the whole reply.
class PrologScan {
 public:
  explicit PrologScan(std::string_view input) : input_(input) {}

  Result<Prolog> run() {
    const Parser owner = make_parser(this);
    if (!owner) return std::unexpected(reply_error("out of memory"));
    parser_ = owner.get();
    XML_SetXmlDeclHandler(parser_, &PrologScan::on_declaration);
    XML_SetCommentHandler(parser_, &PrologScan::on_comment);
    XML_SetProcessingInstructionHandler(parser_, &PrologScan::on_instruction);
    XML_SetDoctypeDeclHandler(parser_, &PrologScan::on_doctype_start, &PrologScan::on_doctype_end);
    XML_SetStartElementHandler(parser_, &PrologScan::on_element);
    const auto status =
        XML_Parse(parser_, input_.data(), static_cast<int>(input_.size()), XML_TRUE);
    if (doctype_begin_ && !found_.doctype && status == XML_STATUS_ERROR)
      return std::unexpected(expat_error(parser_, 0));
    return found_;
  }

 private:
  static PrologScan& self(void* data) { return *static_cast<PrologScan*>(data); }

  std::size_t event_end() const {
    return static_cast<std::size_t>(XML_GetCurrentByteIndex(parser_)) +
           static_cast<std::size_t>(XML_GetCurrentByteCount(parser_));
  }
  // Comments and instructions before the document type; those inside it do not count.
  void passed() {
    if (!doctype_begin_) last_end_ = event_end();
  }

  static void on_declaration(void* data, const XML_Char*, const XML_Char*, int) {
    PrologScan& s = self(data);
    s.found_.declaration.emplace(static_cast<std::size_t>(XML_GetCurrentByteIndex(s.parser_)),
                                 s.event_end());
    s.passed();
  }
  static void on_comment(void* data, const XML_Char*) { self(data).passed(); }
  static void on_instruction(void* data, const XML_Char*, const XML_Char*) { self(data).passed(); }
  // Expat reports the start at the internal subset or the closing '>'; only white space stands
  // between the item before and the declaration's own '<'.
  static void on_doctype_start(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    PrologScan& s = self(data);
    s.doctype_begin_ = s.input_.find('<', s.last_end_);
  }
  static void on_doctype_end(void* data) {
    PrologScan& s = self(data);
    if (s.doctype_begin_ && *s.doctype_begin_ != std::string_view::npos)
      s.found_.doctype.emplace(*s.doctype_begin_, s.event_end());
    XML_StopParser(s.parser_, XML_FALSE);
  }
  static void on_element(void* data, const XML_Char*, const XML_Char**) {
    XML_StopParser(self(data).parser_, XML_FALSE);
  }

  std::string_view input_;
  XML_Parser parser_ = nullptr;
  std::size_t last_end_ = 0;
  std::optional<std::size_t> doctype_begin_;
  Prolog found_;
};

bool is_xml_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Spaces over [begin, end), line breaks kept so that expat's line numbers stay the reply's.
void blank(std::string& doc, std::size_t begin, std::size_t end) {
  for (std::size_t i = begin; i < end && i < doc.size(); ++i)
    if (doc[i] != '\n' && doc[i] != '\r') doc[i] = ' ';
}

// The reply as expat reads it: inside the wrapper, declarations blanked.
Result<std::string> wrapped(std::string_view input) {
  VOREL_ASSIGN(const Prolog prolog, PrologScan(input).run());
  std::string doc;
  doc.reserve(kWrapper.size() + input.size());
  doc += kWrapper;
  doc += input;
  for (const auto& range : {prolog.declaration, prolog.doctype})
    if (range) blank(doc, kWrapper.size() + range->first, kWrapper.size() + range->second);
  return doc;
}

// Whether XML would take `c` as a character: a reference to anything else fails.
bool is_xml_char(uint32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
         (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// The reference at the start of `ref` (just past its '&'), when it is a sound character
// reference or one of the five predefined entities; returns its length up to the ';'.
std::optional<std::size_t> usable_reference(std::string_view ref) {
  const auto semi = ref.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view body = ref.substr(0, semi);
  if (body == "lt" || body == "gt" || body == "amp" || body == "apos" || body == "quot")
    return semi;
  // XML writes a hexadecimal reference with a small "x" only.
  if (body.starts_with("#X")) return std::nullopt;
  const auto code = text::numeric_reference(body);
  if (!code || !is_xml_char(*code)) return std::nullopt;
  return semi;
}

// Whether a quoted attribute value normalises: every '&' starts a usable reference, and no '<'
// stands in it.
bool normalisable(std::string_view value) {
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '<') return false;
    if (value[i] != '&') continue;
    const auto length = usable_reference(value.substr(i + 1));
    if (!length) return false;
    i += *length + 1;
  }
  return true;
}

// The start tag's attributes from `at` (just past its name) on, each one that cannot be read
// blanked: a name without a quoted value, a value that does not normalise, a repeat of an
// earlier name. Returns where the scan stopped. A tag this scan cannot follow is left as it is.
std::size_t blank_unusable(std::string& doc, std::size_t at) {
  std::vector<std::string> names;  // copies: blanking changes the text under them
  const std::size_t n = doc.size();
  const auto skip_space = [&] {
    while (at < n && is_xml_space(doc[at])) ++at;
  };
  const auto tag_ends = [&] {
    return at >= n || doc[at] == '>' || (doc[at] == '/' && at + 1 < n && doc[at + 1] == '>');
  };
  while (true) {
    skip_space();
    if (tag_ends()) return at;
    const std::size_t begin = at;
    while (at < n && !is_xml_space(doc[at]) && doc[at] != '=' && !tag_ends()) ++at;
    const std::string_view name(doc.data() + begin, at - begin);
    const std::size_t name_end = at;
    skip_space();
    if (at >= n || doc[at] != '=') {
      blank(doc, begin, name_end);  // a name alone, as in <a b>
      continue;
    }
    ++at;
    skip_space();
    if (at < n && doc[at] != '"' && doc[at] != '\'') {
      while (at < n && !is_xml_space(doc[at]) && !tag_ends()) ++at;
      blank(doc, begin, at);  // an unquoted value
      continue;
    }
    if (at >= n) return at;
    const std::size_t close = doc.find(doc[at], at + 1);
    if (close == std::string::npos) return n;
    const std::string_view value(doc.data() + at + 1, close - at - 1);
    at = close + 1;
    const bool repeat = std::ranges::find(names, name) != names.end();
    if (!repeat) names.emplace_back(name);
    if (repeat || !normalisable(value)) blank(doc, begin, at);
  }
}

// The document with every attribute that cannot be read blanked out of every start tag, the
// first of each name kept. Comments, CDATA sections, instructions and end tags are passed over.
std::string without_unusable_attributes(std::string doc) {
  const auto past = [&](std::string_view close, std::size_t from) {
    const std::size_t end = doc.find(close, from);
    return end == std::string::npos ? doc.size() : end + close.size();
  };
  for (std::size_t at = doc.find('<'); at != std::string::npos; at = doc.find('<', at)) {
    const std::string_view rest = std::string_view(doc).substr(at);
    if (rest.starts_with("<!--")) {
      at = past("-->", at + 4);
    } else if (rest.starts_with("<![CDATA[")) {
      at = past("]]>", at + 9);
    } else if (rest.starts_with("<?")) {
      at = past("?>", at + 2);
    } else if (rest.starts_with("<!") || rest.starts_with("</")) {
      at = past(">", at + 2);
    } else {
      ++at;
      while (at < doc.size() && !is_xml_space(doc[at]) && doc[at] != '>' && doc[at] != '/') ++at;
      at = blank_unusable(doc, at);
    }
  }
  return doc;
}

class Reader {
 public:
  explicit Reader(std::string_view doc) : input_(doc) { stack_.emplace_back(); }

  Result<Node> run() {
    const Parser owner = make_parser(this);
    if (!owner) return std::unexpected(reply_error("out of memory"));
    parser_ = owner.get();
    XML_SetElementHandler(parser_, &Reader::on_start, &Reader::on_end);
    XML_SetCharacterDataHandler(parser_, &Reader::on_text);
    XML_SetCdataSectionHandler(parser_, &Reader::on_cdata_start, &Reader::on_cdata_end);
    // With a (foreign) document type assumed, a reference to an entity nobody declared is
    // skipped instead of failing the reply; the handler then drops it.
    XML_UseForeignDTD(parser_, XML_TRUE);
    XML_SetSkippedEntityHandler(parser_, &Reader::on_skipped_entity);

    const auto status =
        XML_Parse(parser_, input_.data(), static_cast<int>(input_.size()), XML_TRUE);
    if (failure_) return std::unexpected(std::move(*failure_));
    const XML_Error code = status == XML_STATUS_ERROR ? XML_GetErrorCode(parser_) : XML_ERROR_NONE;
    if (code == XML_ERROR_NO_ELEMENTS || code == XML_ERROR_NONE) {
      if (stack_.size() > 1) return std::unexpected(reply_error("unclosed XML"));
      if (stack_.front().children.empty()) return std::unexpected(reply_error("no XML"));
      return std::move(stack_.front().children.front());
    }
    // An end tag with nothing open closes the wrapper: expat sees a mismatch.
    if (code == XML_ERROR_TAG_MISMATCH && stack_.size() == 1)
      return std::unexpected(reply_error("unbalanced XML"));
    return std::unexpected(expat_error(parser_, kWrapper.size()));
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
    if (!r.wrapped_) {
      r.wrapped_ = true;  // the wrapper stands for the sentinel
      return;
    }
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
    // The wrapper is never closed by us: an end tag that reaches it is the reply's own.
    if (r.stack_.size() == 1) return r.fail("unbalanced XML");
    Node node = std::move(r.stack_.back());
    r.stack_.pop_back();
    r.bindings_.resize(r.marks_.back());
    r.marks_.pop_back();
    // Top-level elements after the first are dropped.
    if (r.stack_.size() > 1 || r.stack_.front().children.empty())
      r.stack_.back().children.push_back(std::move(node));
  }

  static void on_text(void* data, const XML_Char* s, int len) {
    Reader& r = self(data);
    // Text outside the top-level element is dropped.
    if (r.failure_ || r.stack_.size() == 1) return;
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
  bool wrapped_ = false;
  std::optional<Error> failure_;
};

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
  VOREL_ASSIGN(std::string doc, wrapped(text));
  // Expat would refuse the reply for a bad attribute, or keep one with an unknown entity left out
  // of its value; an attribute that does not read is left out instead.
  const std::string readable = without_unusable_attributes(std::move(doc));
  return Reader(readable).run();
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
  return text::lossy_utf8(text::percent_decode(source));
}

}  // namespace vorel::calendar::sources::dav
