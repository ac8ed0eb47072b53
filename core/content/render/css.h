// The CSS filters for mail: inline style declarations, and a message's own style sheets, which
// are cut down to plain rules and rewritten to apply inside that message's element only. All of
// this is plain text processing; nothing here parses CSS into a tree or fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorel::render {

// The declarations of a style attribute or rule body that may stay, each passed through the
// dark-mode adaptation, joined with "; ". Script, bindings, imports, positioning out of the
// message, every resource address but cid: and inline images, and any address written with
// escapes are dropped with their declaration.
std::string filter_declarations(std::string_view declarations);
// The same, appended to `out`.
void append_declarations(std::string& out, std::string_view declarations);

struct ExtractedStyles {
  std::string html;                 // the HTML without its style elements
  std::vector<std::string> styles;  // their texts, in document order
  bool operator==(const ExtractedStyles&) const = default;
};

// Takes the style elements out of mail HTML before it is sanitised.
ExtractedStyles extract_styles(std::string_view html);

// The plain rules of a style sheet, with each selector scoped to `scope` (such as "#m12"), the
// declarations filtered, at-rules other than @media and @supports dropped, and "</" written as
// "<\/" so the result can sit inside a style element.
std::string filter_css(std::string_view css, std::string_view scope);

// Each selector of a selector list rewritten to match inside `scope` only; root selectors (html,
// body, :root) become the scope itself. A selector that would reach the scope's siblings is left
// out; an empty result means none is usable.
std::string scope_selectors(std::string_view selectors, std::string_view scope);

// False when the declaration sets a box size, margin or padding (which the message's root must
// not override).
bool without_layout(std::string_view declaration);

}  // namespace vorel::render
