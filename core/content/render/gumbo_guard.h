// The HTML parser as shipped here is built with its assertions on, and some mail reaches them
// (a CDATA section in SVG inside a table, random tag soup about once in two thousand): an
// assertion would end the whole program over one message. A parse made through here ends with
// none instead, and the message alone is unreadable.
#pragma once

#include <gumbo.h>

#include <string_view>

namespace vorel::render {

// gumbo_parse_with_options, or null when the parser stopped on one of its own assertions. What it
// allocated by then is not freed: give it an allocator that frees its blocks at once.
GumboOutput* parse_guarded(const GumboOptions& options, std::string_view html);

}  // namespace vorel::render
