// The codes of the agent frame's folded reading, one byte per item, shared by the frame and by
// tools/foldgen, which writes the table fold.inc in them: a letter or digit of the name's
// alphabet ('a'-'z', '0'-'9', look-alikes taken as one), a set of letters one character may read
// as, or a symbol that reads as letters (kSet and up, the table's sets), or one of these.
#pragma once

#include <cstddef>

namespace vorel::mcp::fold {

inline constexpr char kNothing = 1;    // markup, marks, invisible characters
inline constexpr char kSeparator = 2;  // blanks, plain punctuation, letters used as dashes
inline constexpr char kBracket = 3;    // anything else that shows: other brackets, symbols
inline constexpr char kWord = 4;       // a letter or digit of no other reading
inline constexpr char kBar = 5;        // "|" and its kin: an "l" within the name
inline constexpr char kOpen = 6;       // "<" and what reads as it: a tag's opening
inline constexpr char kSlash = 7;      // "/", "\\" and what reads as them: a closing tag's slash
inline constexpr unsigned char kSet = 0x80;
inline constexpr std::size_t kSets = 0x80;  // how many sets of letters the codes have room for

}  // namespace vorel::mcp::fold
