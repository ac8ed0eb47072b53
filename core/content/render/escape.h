// Text escaping for every plain text written into generated HTML (names, dates, snippets, file
// names, card texts, plain-text lines). The result is safe in element content and in quoted or
// unquoted attribute values alike.
#pragma once

#include <string>
#include <string_view>

namespace vorel::render {

// The text with every character that is special in HTML (and the blanks and line breaks an
// unquoted attribute would end at) written as a character reference; NUL becomes U+FFFD. Every
// other byte, invalid UTF-8 included, is copied.
std::string escape(std::string_view text);

// Appends escape(text) to out.
void escape_to(std::string& out, std::string_view text);

}  // namespace vorel::render
