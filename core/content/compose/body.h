// The body of a message being written, as three regions in this order: what the user wrote,
// the signature block ("\n\n" and the signature) and the quoted block (an attribution line or a
// forward header and what follows). These text functions find and change the regions; with the
// subject prefixes and snippet placeholders they are everything the compose window asks of a
// body besides rendering. None of them fails: malformed input gives the text back unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::compose {

// The first line of a forwarded block.
inline constexpr std::string_view kForwardedLine = "---------- Forwarded message ----------";

// The body of a new message: the signature block, then the quoted block, each after "\n\n";
// empty when both are.
std::string opening(std::string_view signature, std::string_view quoted);

// Where the quoted block starts: the earliest "\n\n" before the forward header or before an
// "On ... wrote:" line; none when there is neither.
std::optional<size_t> quote_start(std::string_view body);

// Where the written part ends: at the signature block when it is found before the quoted
// block, else at the quote start, else at the end.
size_t written_end(std::string_view body, std::string_view signature);

// The written part, trimmed.
std::string written(std::string_view body, std::string_view signature);

// The body with its written part replaced by `text` (trailing blanks removed); the signature and
// quoted blocks stay as they are.
std::string with_written(std::string_view body, std::string_view signature, std::string_view text);

// The body with the old signature block replaced by the new signature (removed when the new one
// is empty); a new signature goes before the quoted block or at the end.
std::string swap_signature(std::string_view body, std::string_view old_signature,
                           std::string_view new_signature);

// The snippet with "{first name}", "{first_name}", "{name}" and "{email}" filled from the first
// mailbox of the To field, each value escaped for the markup.
std::string expand_snippet(std::string_view snippet, std::string_view to);

// The subject with "{prefix}: " in front, unless it already starts with that prefix and a colon
// in any letter case; an empty subject stays empty.
std::string prefixed(std::string_view subject, std::string_view prefix);

// Text quoted for a reply: each line escaped and after "> ", an empty line as ">".
std::string quote(std::string_view text);

}  // namespace vorel::compose
