// Reads an agent's answer that frames outside text: the lead that names the boundary, the opening
// tag, the text, the one closing tag with that boundary and the closing words. Shared by the
// tests and the frame's fuzz target.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorel::testing {

struct AgentFrame {
  std::string boundary;
  std::string inner;  // what stands between the tags
  std::string after;  // what follows the closing tag's line
};

inline std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The frame, or none unless the answer holds exactly the one frame Vorel opened: a boundary of 32
// lowercase hex digits, named twice in the lead and once in each tag and nowhere else, and no
// other tag of the frame's name in any letter case before the closing words.
inline std::optional<AgentFrame> agent_frame(std::string_view answer) {
  const std::string_view lead = "follows, in a block whose boundary is ";
  const auto named = answer.find(lead);
  if (named == std::string_view::npos) return std::nullopt;
  AgentFrame frame;
  frame.boundary = std::string(answer.substr(named + lead.size(), 32));
  if (frame.boundary.size() != 32 ||
      frame.boundary.find_first_not_of("0123456789abcdef") != std::string::npos)
    return std::nullopt;
  if (occurrences(answer, frame.boundary) != 4) return std::nullopt;
  const std::string open = "\n<untrusted-email boundary=\"" + frame.boundary + "\">\n";
  const std::string close = "\n</untrusted-email boundary=\"" + frame.boundary + "\">\n";
  const auto opened = answer.find(open);
  const auto closed = answer.find(close);
  if (opened == std::string_view::npos || closed == std::string_view::npos || closed < opened)
    return std::nullopt;
  if (answer.substr(0, opened).find('\n') != std::string_view::npos) return std::nullopt;
  frame.inner = std::string(answer.substr(opened + open.size(), closed - opened - open.size()));
  frame.after = std::string(answer.substr(closed + close.size()));
  std::string lower(answer.substr(0, closed + close.size()));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (occurrences(lower, "<untrusted-email") != 1 || occurrences(lower, "</untrusted-email") != 1)
    return std::nullopt;
  return frame;
}

}  // namespace vorel::testing
