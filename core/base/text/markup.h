// Where markup begins and ends in HTML, read as a browser's tokenizer reads it: a ">" inside a
// quoted attribute value does not end its tag, a comment runs to its "-->", and a "<" that opens
// nothing is text. Every reader of HTML as text reads tags this one way, so no text a browser
// keeps inside a tag (an alt, a title) reaches a reader as body text.
#pragma once

#include <cstddef>
#include <string_view>

namespace vorel::text {

struct Markup {
  enum class Kind { Text, Tag, Comment };
  Kind kind = Kind::Text;  // Text: the "<" opens nothing and is read as itself
  bool closing = false;    // an end tag ("</p>")
  std::string_view name;   // a tag's name as written
  // Just past the markup; npos when it runs to the end of the text unclosed.
  std::size_t end = std::string_view::npos;
};

// The markup opened by the "<" at html[at]. Linear in the markup's length.
Markup markup_at(std::string_view html, std::size_t at);

}  // namespace vorel::text
