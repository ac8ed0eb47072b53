// The list preview of a message: its first unquoted words. Both the MIME reader (from a body's
// text) and the Microsoft 365 store steps (from Graph's own preview) make it, so it is plain text
// work with no parsing of mail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorel::text {

// Largest snippet, in bytes.
inline constexpr size_t kMaxSnippet = 200;

// The preview of a body text: its first unquoted words, up to the quoted reply, at most
// kMaxSnippet bytes, never cutting a word.
std::string snippet(std::string_view text);

}  // namespace vorel::text
