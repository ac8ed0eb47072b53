// The light markup that bodies, signatures and snippets are written and stored in: plain lines
// with a few inline markers (**bold**, *italic*, _italic_, ~~strike~~, [label](target)) and line
// prefixes (quotes, bulleted and numbered lists). This module alone understands it: it turns
// markup into editor runs, HTML and plain text, and editor runs back into markup. Pure text
// processing: no I/O, no state, no failures.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorel::rich {

// One run of text in one set of styles; the editor's unit.
struct Span {
  std::string text;
  bool bold = false;
  bool italic = false;
  bool strike = false;
  std::optional<std::string> link;  // the target address, when the run is a link
  bool operator==(const Span&) const = default;
};

// The emphasis kinds an inline marker opens and closes.
enum class Mark { Bold, Italic, Strike };

enum class BlockKind { Paragraph, Bulleted, Numbered, Quote };

// Consecutive lines of one kind, without their line prefixes.
struct Block {
  BlockKind kind = BlockKind::Paragraph;
  std::vector<std::string> lines;
  bool operator==(const Block&) const = default;
};

// The runs of one line, parsed starting in `style` (its text is ignored). Markers left open run
// to the end of the line.
std::vector<Span> inline_spans(std::string_view line, const Span& style = {});

// Appends span to runs: empty text is dropped, and a run in the same style and link as the last
// one is joined to it.
void push(std::vector<Span>& runs, Span span);

// The editor's runs of a body: every line's runs, with a plain "\n" run between lines. Line
// prefixes are not interpreted.
std::vector<Span> spans(std::string_view markup);

// Markup for the editor's runs, so that spans(markdown(runs)) gives the runs back.
std::string markdown(const std::vector<Span>& runs);

// Literal text made safe to put into markup: a backslash before every * [ \ ] _ ~.
std::string escape(std::string_view text);

// & < > and the double quote as character references; nothing else changes.
std::string html_escape(std::string_view text);

// The lines of a body grouped into blocks by their prefixes.
std::vector<Block> split_blocks(std::string_view markup);

// The HTML of one line's inline content, with web addresses in plain runs linked.
std::string inline_html(std::string_view line);

// The HTML of a whole body: one div per paragraph line, lists and nested blockquotes.
std::string blocks(std::string_view markup);

// blocks() inside the outgoing mail's font wrapper.
std::string to_html(std::string_view markup);

// The plain-text form: inline markers and escapes gone, line prefixes kept, links written as
// "label (target)" unless the target says nothing more than the label.
std::string to_text(std::string_view markup);

}  // namespace vorel::rich
