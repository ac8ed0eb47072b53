// The HTML sanitiser for mail: gumbo parses the HTML as the content of a div; our walk keeps the
// allowed elements and attributes, drops script and style with their content, checks addresses,
// runs the attribute filter and writes HTML5 back out. Its output runs no script, loads nothing
// except through the reader's cid: and x-remote: schemes, and writes every attribute as
// ` name="value"` with names in lowercase, which the renderer's text searches rely on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorel::render {

// The sanitiser with the reader's configuration. It holds no state of its own; one serves any
// number of messages, on one thread at a time.
class Sanitizer {
 public:
  // The HTML with everything not allowed removed, serialised. Never fails: broken HTML is
  // repaired the way a browser would repair it. Sanitising the result again gives the same text,
  // except that remote image addresses (already rewritten to x-remote:) are removed then, as
  // mail may not write x-remote: itself.
  std::string clean(std::string_view html) const;
};

Sanitizer sanitizer();

// The attribute filter, run after the allow-lists and the scheme check: the value to write (as
// it was, or replaced), or none to remove the attribute. `element` and `attribute` are lowercase.
std::optional<std::string> filter_attribute(std::string_view element, std::string_view attribute,
                                            std::string_view value);

}  // namespace vorel::render
